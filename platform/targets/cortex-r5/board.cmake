# A board of the Cortex-R5 family: the program in the board's tightly coupled
# memories (its memory.ld, which includes tcm.ld), entered through the
# board start-up, then the family's own files (target.cmake). A board's
# folder holds target.json, memory.ld and the recipe of its debug server.
set(kest_family_dir ${CMAKE_CURRENT_LIST_DIR})
set(KEST_PLACEMENT -Wl,-L,${kest_family_dir} -Wl,-T,${kest_target_dir}/memory.ld)
set(KEST_PLACEMENT_FILES ${kest_target_dir}/memory.ld ${kest_family_dir}/tcm.ld)
set(KEST_START_UP ${kest_family_dir}/board_start.S)
set(KEST_RESET_ENTRY kest_board_reset)
include(${kest_family_dir}/target.cmake)
