/* Routines whose instructions per call are known from their argument n:
   loop_routine and varying 2n + 1, chain 4 per level of its recursion. */
    .syntax unified
    .arm
    .text

    .global loop_routine
    .type loop_routine, %function
loop_routine:
1:  subs r0, r0, #1
    bne 1b
    bx lr
    .size loop_routine, . - loop_routine

    .global varying
    .type varying, %function
varying:
1:  subs r0, r0, #1
    bne 1b
    bx lr
    .size varying, . - varying

    @ chain(n): n nested calls in all, counting the caller's.
    .global chain
    .type chain, %function
chain:
    push {r4, lr}
    subs r0, r0, #1
    blne chain
    pop {r4, pc}
    .size chain, . - chain
