/* The probe kernels: each a short sequence that isolates one behaviour the
   Cortex-R5 manual leaves open (tools/kestralon/model/timing_parameters.py),
   run many times between the program's two clock readings so that the
   core's counter measures it. PROBE_KERNEL names the macro that forms the
   body of the loop, one per build; kernels.json says what each isolates and
   which instructions one iteration executes. Each iteration runs
       <the kernel>
       subs ip, ip, #1
       bne 1b
   and executes every instruction of the kernel once: a branch inside it
   goes to the next instruction whether it is taken or not, so that its
   outcome changes the cycles and never the instructions. PROBE_THUMB builds
   the loop as Thumb code. The kernels use no register of the loop; the
   set-up gives r0 and r2 the address of an aligned buffer of addresses, r3
   that address plus 128, sl 1 (the pattern counters count down from it),
   the others 0. */
    .syntax unified

/* taken_branch_bubble: sixteen taken branches, each to the next one. */
    .macro taken_branches
    .rept 16
    b 2f
2:
    .endr
    .endm

/* pair_at_branch_target: a load and an independent ADD at each branch's
   target, a pair only if the target's first instruction can pair; the
   second ADD then pairs with the branch that follows it either way. */
    .macro branch_target_pairs
    .rept 8
    b 2f
2:
    ldr r1, [r2]
    add r4, r5, r6
    add r7, r8, r9
    .endr
    .endm

/* dual_issue_data_pairs: independent data-processing instructions two by
   two, with register operands and with immediates. */
    .macro add_pairs
    .rept 8
    add r1, r2, r3
    add r4, r5, r6
    .endr
    .endm
    .macro move_pairs
    .rept 8
    mov r1, #1
    mov r4, #2
    .endr
    .endm

/* dual_issue_multi_cycle_first: a two-cycle load multiple, then a
   two-cycle multiply, each followed by an independent instruction that
   could issue in its last cycle. */
    .macro multiple_then_add
    .rept 8
    ldm r0, {r1, r2, r3, r4}
    add r6, r5, r7
    .endr
    .endm
    .macro multiply_then_load
    .rept 8
    mul r1, r5, r6
    ldr r7, [r2]
    .endr
    .endm

/* multiple_base_latency: the base a load multiple writes back used at once
   as the next address; a push and a pop, each the other's stack pointer. */
    .macro multiple_base_address
    .rept 8
    ldm r0!, {r1, r2}
    ldr r3, [r0]
    sub r0, r0, #8
    .endr
    .endm
    .macro push_pop
    .rept 8
    push {r4, r5}
    pop {r6, r7}
    .endr
    .endm

/* pc_write_cycles: data-processing writes to the PC, each to the next
   instruction (the PC reads as the instruction's address plus 8). */
    .macro pc_writes
    .rept 8
    sub pc, pc, #4
    .endr
    .endm

/* it_cycles (Thumb): IT instructions, each making the move after it
   conditional; the condition passes. */
    .macro it_blocks
    cmp r6, #0
    .rept 16
    it eq
    moveq r1, #1
    .endr
    .endm

/* history_bits: a branch taken once every PERIOD iterations. With the
   loop's branch, each iteration puts two outcomes into the global history:
   a pattern is learned only if the history reaches back to its last taken
   outcome, so a period of 4 needs at least 6 bits, one of 5 at least 8. */
    .macro period_branch period
    subs sl, sl, #1
    moveq sl, #\period
    cmp sl, #\period
    beq 2f
2:
    .endm
    .macro period_4
    period_branch 4
    .endm
    .macro period_5
    period_branch 5
    .endm

/* history_all_branches: the same patterns with two unconditional branches
   in each iteration, which shorten the reach of the history if they enter it. */
    .macro period_with_jumps period
    period_branch \period
    b 2f
2:
    b 2f
2:
    .endm
    .macro period_3_jumps
    period_with_jumps 3
    .endm
    .macro period_4_jumps
    period_with_jumps 4
    .endm

/* thrash_hysteresis and index_hash: two branches after the same history
   (a branch not taken, then eight taken), the first taken and the second
   not, which share one hint when the history alone indexes the table. */
    .macro shared_hint
    cmp fp, fp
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

/* index_hash: a branch taken after eight not taken, and one not taken four
   instructions later whose history differs from the first's by the same
   bits as their addresses: the two share a hint when the table is indexed
   by the history hashed with the address (the address's bits 1-8 XOR the
   history), not by the history alone. The loop starts 64-byte aligned, so
   the first is at 36 bytes into it; the taken branch after the second
   keeps the loop's own history apart from the others'. */
    .macro hashed_alias
    cmp fp, fp
    .rept 8
    bne 2f
2:
    .endr
    beq 2f
2:
    .rept 3
    bne 2f
2:
    .endr
    bne 2f
2:
    beq 2f
2:
    .endm

/* cp15_read_cycles: reads of the cycle counter (PMCCNTR), eight a row. */
    .macro cp15_reads
    .rept 8
    mrc p15, 0, r1, c9, c13, 0
    .endr
    .endm

/* cp15_read_cycles, in the shape of TI's published measurement on the
   AM263x R5F (Thumb): a block of 32 back-to-back loads or stores to one
   word, timed by reading the cycle counter through an ARM-state routine
   (read_cycle_counter, below) called from Thumb. An iteration is one
   window from one reading of the counter to the next. */
    .macro counter_call
    blx read_cycle_counter
    .endm
    .macro ldr_block
    counter_call
    .rept 32
    ldr r1, [r2]
    .endr
    .endm
    .macro str_block
    counter_call
    .rept 32
    str r1, [r2]
    .endr
    .endm
    .macro ldrd_block
    counter_call
    .rept 32
    ldrd r4, r5, [r2]
    .endr
    .endm
    .macro strd_block
    counter_call
    .rept 32
    strd r4, r5, [r2]
    .endr
    .endm

/* veneer_branch (Thumb): calls through a GNU ld Thumb-to-ARM veneer
   (bx pc; nop; then ARM code), whose ARM side returns with bx lr. */
    .macro veneer_calls
    .rept 4
    bl 3f
    b 4f
    .balign 4
3:
    bx pc
    nop
    .arm
    bx lr
    .thumb
4:
    .endr
    .endm

/* jump_table_branch: jumps through a table, each to the next instruction,
   the same target every time: TBB (Thumb; r1 is 0, its table's one entry
   the distance past the table) and, in ARM, LDR pc of the word after it. */
    .macro table_jumps
    .rept 8
    tbb [pc, r1]
5:
    .byte (6f - 5b) / 2, 0  @ (not 1: the loop's own label)
6:
    .endr
    .endm
    .macro load_pc_jumps
    .rept 8
    ldr pc, [pc, #-4]
    .word 2f
2:
    .endr
    .endm

#ifdef PROBE_FPU
    .fpu vfpv3-d16
/* vfp_divide_blocks: two independent divides, each followed by four
   independent additions that could issue while it runs. */
    .macro vfp_divides
    vdiv.f32 s0, s1, s2
    .rept 4
    vadd.f32 s4, s5, s6
    .endr
    vdiv.f32 s8, s9, s10
    .rept 4
    vadd.f32 s12, s13, s14
    .endr
    .endm
/* vfp_integer_pairs: a VADD.F32 and an independent ADD, eight times. */
    .macro vfp_beside_integer
    .rept 8
    vadd.f32 s0, s1, s2
    add r4, r5, r6
    .endr
    .endm
#endif

/* address_offset_register: an ADD's result used at once as a load's offset
   register (r4 and r6 are 0, so the address is r2's). */
    .macro offset_address
    .rept 8
    add r1, r4, r6
    ldr r7, [r2, r1]
    .endr
    .endm

/* load_to_early_register: a loaded value used at once as a multiplier's
   input, an Early Reg (r5 is 0). */
    .macro load_then_multiply
    .rept 8
    ldr r1, [r2]
    mul r4, r1, r5
    .endr
    .endm

/* paired_branches: a call to the next instruction after two loads, the
   second of which can go first in a pair (two loads never pair), so that
   the BL pairs with it only if a call can be the second of a pair. */
    .macro load_then_call
    .rept 8
    ldr r1, [r2]
    ldr r4, [r2]
    bl 2f
2:
    .endr
    .endm

/* pattern_history: a branch taken once every 3 iterations, then seven
   branches never taken and one always taken (BVS, BVC: the flags of CMP
   never overflow), so that the global history before it (those and the
   loop's branch) is the same every time: only the branch's own outcomes
   tell its pattern. Placed first, its own histories hashed with its
   address (index_hash gshare) meet no other branch's hint of the other
   direction. */
    .macro pattern_behind_branches
    subs sl, sl, #1
    moveq sl, #3
    cmp sl, #3
    beq 2f
2:
    .rept 7
    bvs 2f
2:
    .endr
    bvc 2f
2:
    .endm

/* A rule the manual states (Table 14-2), for a check of the counter and the
   model together: a load whose result the next instruction uses. */
    .macro load_use
    .rept 8
    ldr r1, [r2]
    add r4, r5, r1
    .endr
    .endm

    .data
    .balign 8
buffer:
    .rept 64
    .word buffer
    .endr

    .text
    @ The counter read of the published measurements' shape: an ARM-state
    @ routine, before the loop so that its instructions come first in an
    @ iteration's listing.
    .arm
    .type read_cycle_counter, %function
read_cycle_counter:
    mrc p15, 0, r1, c9, c13, 0
    bx lr
    .size read_cycle_counter, . - read_cycle_counter

#ifdef PROBE_THUMB
    .thumb
    .thumb_func
#else
    .arm
#endif
    .global probe_loop
    .type probe_loop, %function
probe_loop:
    push {r3-r11, lr}  @ ten registers: the stack stays doubleword aligned
    mov ip, r0
    ldr r2, =buffer
    mov r0, r2
    add r3, r2, #128
    mov r1, #0
    mov r4, #0
    mov r5, #0
    mov r6, #0
    mov r7, #0
    mov r8, #0
    mov r9, #0
    mov sl, #1
    mov fp, #0
#ifdef PROBE_FPU
    vmov.f32 s1, #1.5
    vmov.f32 s2, #1.25
    vmov.f32 s5, #0.75
    vmov.f32 s6, #2.5
    vmov.f32 s9, #3.0
    vmov.f32 s10, #0.5
    vmov.f32 s13, #1.75
    vmov.f32 s14, #2.0
#endif
    .balign 64  @ the kernels' addresses as hashed_alias needs them
1:
    PROBE_KERNEL
    subs ip, ip, #1
    bne 1b
    pop {r3-r11, pc}
    .ltorg
    .size probe_loop, . - probe_loop
