/* 100 dependent floating-point divides, and 100 dependent additions:
   s0 = s0 / s1 (or s0 + s1) a hundred times, the result in s0. */
    .syntax unified
    .fpu vfpv3-d16
    .arm
    .text
    .global divide_chain
    .type divide_chain, %function
divide_chain:
    .rept 100
    vdiv.f32 s0, s0, s1
    .endr
    bx lr
    .size divide_chain, . - divide_chain

    .global add_chain
    .type add_chain, %function
add_chain:
    .rept 100
    vadd.f32 s0, s0, s1
    .endr
    bx lr
    .size add_chain, . - add_chain
