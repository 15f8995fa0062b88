@ Reset entry of a board target (tcm.ld): runs before any C code.
@ - Writes every doubleword of the memory the program uses but the debugger
@   does not load (bss, heap, stack), so that a TCM with error-correcting
@   codes never reads a word whose code was never written. The debugger's
@   own writes set the codes of what it loads.
@ - Turns on the floating-point unit and the performance monitors.
@ - Makes exceptions use the vectors at address 0 (SCTLR.V clear).
@ Caches and the MPU stay as reset leaves them (off): the program runs from
@ the TCMs, which need neither.
#include "start_up.inc"

    .syntax unified
    .arm
    .fpu vfpv3-d16

    .text
    .global kest_board_reset
    .type kest_board_reset, %function
kest_board_reset:
    @ SCTLR.V clear: exceptions to the vectors at 0, whatever the part's
    @ VINITHI input chose at reset (an RPU may start with high vectors).
    mrc p15, 0, r0, c1, c0, 0
    bic r0, r0, #(1 << 13)
    mcr p15, 0, r0, c1, c0, 0
    isb
    ldr r0, =__kest_clear_start
    ldr r1, =__kest_clear_end
    mov r2, #0
    mov r3, #0
1:  cmp r0, r1
    strdlo r2, r3, [r0], #8
    blo 1b
    kest_enable_fpu r0
    kest_enable_pmu r0
    b _start
    .size kest_board_reset, . - kest_board_reset

@ newlib's start-up calls this weak hook right after setting the stack from
@ the host's answer to SYS_HEAPINFO. A board's program keeps to the board's
@ memory whatever the answer: the stack at the top of BTCM, the heap up to
@ the stack's limit. Only the stack pointer and __heap_limit change; the
@ exception handlers set their own stack (vectors.S).
    .global _stack_init
    .type _stack_init, %function
_stack_init:
    ldr sp, =__stack
    ldr r0, =__heap_limit
    ldr r1, =__kest_heap_end
    str r1, [r0]
    bx lr
    .size _stack_init, . - _stack_init
