/* The run loop of known_count.cpp, in assembly so that no compiler can
   change it. count_loop(runs) executes, per run, 10 nops, the call of
   count_tick and its own subs and bne: 13 instructions. count_tick
   executes 2. One run: 15 instructions and 1 call. */
    .syntax unified
    .text
    .arm

    .global count_loop
    .type count_loop, %function
count_loop:
    push {r4, lr}
    mov r4, r0
    cmp r4, #0
    ble 2f
1:
    .rept 10
    nop
    .endr
    bl count_tick
    subs r4, r4, #1
    bne 1b
2:
    pop {r4, pc}
    .size count_loop, . - count_loop

    .global count_tick
    .type count_tick, %function
count_tick:
    nop
    bx lr
    .size count_tick, . - count_tick
