@ The entry of preflight's program: Thumb code that branches to the reset
@ entry in the state that entry is in. Its first two halfwords, read as one
@ ARM instruction, are permanently undefined (0xe7fb20f0, UDF), so that a
@ debugger that starts a program of a session in ARM state here faults at
@ once, at the entry, rather than running on through code it misreads.
    .syntax unified
    .thumb

    .text
    .type kest_thumb_onward, %function
    .thumb_func
kest_thumb_onward:
    ldr r0, =KEST_RESET_ENTRY
    bx r0
    .size kest_thumb_onward, . - kest_thumb_onward

    .global kest_thumb_entry
    .type kest_thumb_entry, %function
    .thumb_func
kest_thumb_entry:
    movs r0, #0xf0  @ 0x20f0: with the next, the ARM word 0xe7fb20f0
    b.n kest_thumb_onward  @ 0xe7fb
    .size kest_thumb_entry, . - kest_thumb_entry
    .ltorg
