# The Cortex-R5F: target.cmake's start-up, fault handling and cycle counter,
# with the floating-point unit turned on at reset, before newlib's start-up.
set(KEST_START_UP ${CMAKE_CURRENT_LIST_DIR}/fpu_start.S)
set(KEST_RESET_ENTRY kest_fpu_reset)
include(${CMAKE_CURRENT_LIST_DIR}/target.cmake)
