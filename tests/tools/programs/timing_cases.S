/* Instruction sequences whose Cortex-R5 cycles the Technical Reference
   Manual gives, one per build: TIMING_CASE names the macro that forms the
   body of the run loop. Each run executes
       mov r11, #0        (a filler, so that the sequence never starts a
                           fetch after the loop's branch)
       <the sequence>
       subs r12, r12, #1
       bne 1b
   and the "baseline" case has no sequence, so the cycles of a case minus
   the baseline's are the sequence's own. The sequences use no register of
   the loop. Builds differ in data only through BUFFER_OFFSET (where r0
   points into the buffer), DATA_A and DATA_B (in r8, r9). */
    .syntax unified

#ifndef BUFFER_OFFSET
#define BUFFER_OFFSET 0
#endif
#ifndef DATA_A
#define DATA_A 0
#endif
#ifndef DATA_B
#define DATA_B 0
#endif

    .macro baseline
    .endm

/* Register interlocks (Table 14-2 and 14.3.3), counted with dual issue off. */
    .macro ldr_add_independent
    ldr r1, [r2]
    add r6, r5, r4
    .endm
    .macro add_add_dependent
    add r1, r2, r3
    add r9, r6, r1
    .endm
    .macro add_ldr_independent
    add r6, r5, r4
    ldr r1, [r2]
    .endm
    .macro ldr_add_dependent
    ldr r1, [r2]
    add r6, r5, r1
    .endm
    .macro add_then_address
    add r2, r5, r6
    ldr r1, [r2]
    .endm
/* An ALU result as a load's offset register (r4, r6 and so r1 are 0). */
    .macro add_then_offset
    add r1, r4, r6
    ldr r7, [r2, r1]
    .endm
/* A loaded value as a multiplier's input, an Early Reg. */
    .macro ldr_then_mul_operand
    ldr r1, [r2]
    mul r4, r1, r5
    .endm
/* Two loads, then a call to the next instruction: the second load can go
   first in a pair (two loads never pair), the call second only if a BL
   may (r2 points into the buffer). */
    .macro loads_then_call
    ldr r1, [r2]
    ldr r4, [r2]
    bl 2f
2:
    .endm
/* A branch taken every other run after seven never taken and one always
   taken (CMP never overflows: BVS, BVC), which fill a global history of
   eight outcomes alike every run, a history no other branch meets. */
    .macro pattern_behind_branches
    add r10, r10, #1
    and r9, r10, #1
    cmp r9, #1
    .rept 7
    bvs 2f
2:
    .endr
    bvc 2f
2:
    beq 2f
2:
    .endm
    .macro ldr_then_address
    ldr r1, [r2]
    ldr r5, [r1]
    .endm
    .macro ldr_then_store_data
    ldr r1, [r2]
    str r1, [r3]
    .endm
    .macro shifted_operand
    add r1, r2, r3
    add r4, r5, r1, lsl #1
    .endm
    .macro unshifted_operand
    add r1, r2, r3
    add r4, r1, r9, lsl #1
    .endm
    .macro shift_amount
    add r1, r2, r3
    add r4, r2, r4, lsl r1
    .endm

/* Load and store multiples (14.13.3). */
    .macro ldm_last_register_used
    ldmia r0, {r1-r7}
    add r10, r10, r7
    .endm
    .macro ldm_early_register_used
    ldmia r0, {r1-r7}
    add r10, r10, r3
    .endm
    .macro stm_then_write
    stmia r0, {r1-r7}
    add r7, r10, r11
    .endm
    .macro ldm_four
    ldmia r0, {r1-r4}
    .endm
    .macro ldrd_pair
    ldrd r4, r5, [r0]
    .endm

/* Multiplies (the R5's Table B.9 and B.7). */
    .macro ldr_then_smla_accumulator
    ldr r1, [r2]
    smlabb r4, r5, r6, r1
    .endm
    .macro ldr_then_mla_accumulator
    ldr r1, [r2]
    mla r4, r5, r6, r1
    .endm
    .macro smul_then_smla_accumulator
    smulbb r1, r5, r6
    smlabb r4, r5, r6, r1
    .endm
    .macro mul_then_add
    mul r1, r5, r6
    add r4, r1, r7
    .endm
    .macro muls_then_conditional
    muls r1, r5, r6
    moveq r4, #1
    .endm
    .macro muls_then_flag_setting
    muls r1, r5, r6
    adds r4, r5, #1
    .endm
    .macro muls_then_muls
    muls r1, r5, r6
    muls r4, r5, r6
    mov r7, #0  @ not flag-setting: the loop's SUBS after it does not wait
    .endm

/* A load multiple's written-back base used as the next address, and
   dual-issue pairs the manual's table would settle. */
    .macro ldm_writeback_then_address
    ldmia r0!, {r1, r2}
    ldr r3, [r0]
    sub r0, r0, #8
    .endm
    .macro ldm_then_independent_add
    ldmia r0, {r1-r4}
    add r6, r5, r7
    .endm
    .macro add_add_independent
    add r1, r2, r3
    add r4, r5, r6
    .endm
    .macro thumb_it
    blx thumb_it_block
    .endm

/* Two branches that one hint of the history table serves: after a branch
   not taken and eight taken, the next is taken and the one after it is
   not, both after eight taken outcomes (r11 is 0, so Z is set). */
    .macro shared_hint
    cmp r11, r11
    bne 2f
2:
    .rept 8
    beq 2f
2:
    .endr
    beq 2f
2:
    bne 2f
2:
    .endm

/* Divides (14.8): the result used at once. */
    .macro udiv_used
    udiv r1, r8, r9
    add r4, r1, #1
    .endm
    .macro sdiv_used
    sdiv r1, r8, r9
    add r4, r1, #1
    .endm
    .macro udiv_failed
    cmp r11, #0
    udivne r1, r8, r9
    add r4, r1, #1
    .endm

/* Branches (Table 14-10). */
    .macro branch_taken
    b 2f
2:
    .endm
    .macro call_and_return
    bl leaf
    .endm
    .macro return_not_on_stack
    adr lr, 2f
    bx lr
2:
    .endm
    .macro call_register
    adr r4, leaf
    blx r4
    .endm
    .macro table_branch
    blx thumb_table_branch
    .endm

/* Interworking (Table 14-10 gives BLX <label> and BX <Rm> their cycles in
   both instruction sets): a Thumb routine that calls an ARM one; a call
   through a GNU ld Thumb-to-ARM veneer (bx pc; nop; b <ARM routine>), whose
   BX of the PC is no return. */
    .macro thumb_calls_arm
    blx thumb_calls_leaf
    .endm
    .macro veneer_call
    blx thumb_calls_veneer
    .endm

/* A read of the system control coprocessor: the cycle counter. */
    .macro cp15_read
    mrc p15, 0, r1, c9, c13, 0
    .endm

#ifdef TIMING_FPU
    .fpu vfpv3-d16
/* The floating-point unit (vfp_timing.py): results, the divider, loads,
   compares read by VMRS, transfers to the core. s1-s15 hold normal numbers. */
    .macro vfp_add_chain
    vadd.f32 s0, s1, s2
    vadd.f32 s3, s0, s2
    .endm
/* vfp_integer_pairs: a VADD.F32 and an independent ADD, a pair or not. */
    .macro vfp_add_beside_add
    vadd.f32 s4, s5, s6
    add r4, r5, r6
    .endm
    .macro vfp_convert_then_add
    vcvt.f32.s32 s0, s1
    vadd.f32 s3, s0, s2
    .endm
    .macro vfp_divide_then_add
    vdiv.f32 s0, s1, s2
    vadd.f32 s3, s0, s2
    .endm
    .macro vfp_divides_dependent
    vdiv.f32 s0, s1, s2
    vdiv.f32 s3, s0, s2
    .endm
    .macro vfp_divide_then_independent_add
    vdiv.f32 s0, s1, s2
    vadd.f32 s4, s5, s6
    .endm
    .macro vfp_load_then_add
    vldr s0, [r2]
    vadd.f32 s3, s0, s2
    .endm
    .macro vfp_double_load_then_add
    vldr d8, [r2]
    vadd.f64 d9, d8, d1
    .endm
    .macro vfp_compare_then_vmrs
    vcmp.f32 s1, s2
    vmrs APSR_nzcv, fpscr
    .endm
    .macro vfp_to_core
    vadd.f32 s0, s1, s2
    vmov r1, s0
    add r4, r1, #1
    .endm
    .macro vfp_multiply_accumulate
    vmla.f32 s0, s1, s2
    vmla.f32 s0, s3, s4
    .endm
    .macro vfp_accumulate_feeds_multiply
    vmla.f32 s0, s1, s2
    vmla.f32 s3, s0, s4
    .endm
    .macro vfp_load_multiple
    vldmia r0, {s8-s11}
    vadd.f32 s12, s11, s11
    .endm
    .macro vfp_double_add
    vadd.f64 d8, d1, d2
    .endm
    .macro vmrs_waits_for_divide
    vdiv.f32 s0, s1, s2
    vmrs r1, fpscr
    .endm
#endif

/* Loads into the PC (Table 14-13): [r3] holds the address after the load. */
    .macro load_pc
    ldr pc, [r3]
pc_load_target:
    .endm

/* The predictor: a conditional branch taken when (run & DATA_A) == DATA_A,
   and a chain of DATA_A nested calls. */
    .macro branch_pattern
    add r10, r10, #1
    and r9, r10, r8
    cmp r9, r8
    beq 2f
2:
    .endm
    .macro call_chain
    mov r0, r8
    bl chain
    .endm

    .data
    .balign 8
buffer:
    .rept 64
    .word buffer
    .endr

    .text
    .arm
    .weak pc_load_target
    .global timing_loop
    .type timing_loop, %function
timing_loop:
    push {r4-r11, lr}
    mov r12, r0
    ldr r2, =buffer
    add r0, r2, #BUFFER_OFFSET
    add r3, r2, #128
    mov r5, r2
    mov r6, #0
    mov r4, #0
    mov r1, #0
    mov r7, #0
    mov r10, #0
    ldr r8, =DATA_A
    ldr r9, =DATA_B
    ldr r7, =pc_load_target  @ 0 in the builds without that case
    str r7, [r3]
    mov r7, #0
#ifdef TIMING_FPU
    vmov.f32 s1, #1.5
    vmov.f32 s2, #1.25
    vmov.f32 s3, #0.75
    vmov.f32 s4, #2.5
    vmov.f32 s5, #3.0
    vmov.f32 s6, #0.5
#endif
    cmp r12, #0
    ble 3f
1:
    mov r11, #0
    TIMING_CASE
    subs r12, r12, #1
    bne 1b
3:
    pop {r4-r11, pc}
    .size timing_loop, . - timing_loop

    .type leaf, %function
leaf:
    bx lr
    .size leaf, . - leaf

    @ r0 nested calls in all, counting the caller's.
    .type chain, %function
chain:
    push {r4, lr}
    subs r0, r0, #1
    blne chain
    pop {r4, pc}
    .size chain, . - chain

    .thumb
    .type thumb_it_block, %function
thumb_it_block:
    cmp r6, #0  @ r6 is 0
    it eq
    moveq r1, #1
    bx lr
    .size thumb_it_block, . - thumb_it_block

    .type thumb_calls_leaf, %function
thumb_calls_leaf:
    push {r4, lr}
    blx leaf
    pop {r4, pc}
    .size thumb_calls_leaf, . - thumb_calls_leaf

    .type thumb_calls_veneer, %function
thumb_calls_veneer:
    push {r4, lr}
    bl __leaf_from_thumb
    pop {r4, pc}
    .size thumb_calls_veneer, . - thumb_calls_veneer

    @ As GNU ld writes a Thumb-to-ARM veneer.
    .balign 4
    .type __leaf_from_thumb, %function
__leaf_from_thumb:
    bx pc
    nop
    .arm
    b leaf
    .thumb
    .size __leaf_from_thumb, . - __leaf_from_thumb

    .type thumb_table_branch, %function
thumb_table_branch:
    tbb [pc, r6]  @ r6 is 0
1:
    .byte (2f - 1b) / 2, 0
2:
    bx lr
    .size thumb_table_branch, . - thumb_table_branch
