# A board with a Cortex-R5: the program in the board's tightly coupled
# memories (the target folder's memory.ld, which includes tcm.ld from here),
# entered through the board start-up, then the core's own files
# (target.cmake). A board's folder holds target.json, memory.ld and the
# recipe of its debug server.
set(kest_core_dir ${CMAKE_CURRENT_LIST_DIR})
set(KEST_PLACEMENT -Wl,-L,${kest_core_dir} -Wl,-T,${kest_target_dir}/memory.ld)
set(KEST_PLACEMENT_FILES ${kest_target_dir}/memory.ld ${kest_core_dir}/tcm.ld)
set(KEST_START_UP ${kest_core_dir}/board_start.S)
set(KEST_RESET_ENTRY kest_board_reset)
include(${kest_core_dir}/target.cmake)
