@ Reset entry of a Cortex-R5F target: the floating-point unit on, then
@ newlib's semihosting start-up, whose C library is built for hard float
@ and may use VFP instructions from its first function on.
#include "start_up.inc"

    .syntax unified
    .arm
    .fpu vfpv3-d16

    .text
    .global kest_fpu_reset
    .type kest_fpu_reset, %function
kest_fpu_reset:
    kest_enable_fpu r0
    b _start
    .size kest_fpu_reset, . - kest_fpu_reset
