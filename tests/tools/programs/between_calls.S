/* Windows between the calls of one routine, as a benchmark that reads a
   counter before and after its code makes them: windows calls
   counter_read before and after spin(4) three times, so the windows
   from one return of counter_read to the next entry hold, in turn, 12
   instructions (mov, bl, spin's 2 * 4 + 1, bl) and 3 (subs, bne, bl):
   12, 3, 12, 3, 12. */
    .syntax unified
    .arm
    .text

    .global counter_read
    .type counter_read, %function
counter_read:
    bx lr
    .size counter_read, . - counter_read

    .global spin
    .type spin, %function
spin:
1:  subs r0, r0, #1
    bne 1b
    bx lr
    .size spin, . - spin

    .global windows
    .type windows, %function
windows:
    push {r4, lr}
    mov r4, #3
1:  bl counter_read
    mov r0, #4
    bl spin
    bl counter_read
    subs r4, r4, #1
    bne 1b
    pop {r4, pc}
    .size windows, . - windows
