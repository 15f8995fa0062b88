@ Exception vectors for the Cortex-R5, linked at address 0 (the R5 has no
@ VBAR). Reset enters KEST_RESET_ENTRY (target.cmake): newlib's semihosting
@ start-up, or a target's own start-up that ends there; every other exception
@ reports itself and ends the program instead of running into empty memory.
@ Semihosting calls are caught by the host before the SVC vector is taken.

    .syntax unified
    .arm

    .section .kest_vectors, "ax", %progbits
    .global kest_vectors
kest_vectors:
    ldr pc, vector_reset
    ldr pc, vector_undefined
    ldr pc, vector_svc
    ldr pc, vector_prefetch_abort
    ldr pc, vector_data_abort
    ldr pc, vector_reserved
    ldr pc, vector_irq
    ldr pc, vector_fiq
vector_reset:          .word KEST_RESET_ENTRY
vector_undefined:      .word kest_undefined
vector_svc:            .word kest_svc
vector_prefetch_abort: .word kest_prefetch_abort
vector_data_abort:     .word kest_data_abort
vector_reserved:       .word kest_reserved
vector_irq:            .word kest_irq
vector_fiq:            .word kest_fiq

    .text
    .arm
@ r0: which exception (see kest_fault_names), r1: address of the
@ instruction that caused it, r2: the interrupted mode's CPSR.
@ The return address offset depends on the state the exception came from.
kest_undefined:
    mov r0, #1
    mrs r2, spsr
    tst r2, #0x20          @ Thumb state: the instruction is 2 bytes back
    subne r1, lr, #2
    subeq r1, lr, #4
    b kest_fault
kest_svc:
    mov r0, #2
    mrs r2, spsr
    tst r2, #0x20
    subne r1, lr, #2
    subeq r1, lr, #4
    b kest_fault
kest_prefetch_abort:
    mov r0, #3
    sub r1, lr, #4
    b kest_fault
kest_data_abort:
    mov r0, #4
    sub r1, lr, #8
    b kest_fault
kest_reserved:
    mov r0, #5
    mov r1, lr
    b kest_fault
kest_irq:
    mov r0, #6
    sub r1, lr, #4
    b kest_fault
kest_fiq:
    mov r0, #7
    sub r1, lr, #4
    b kest_fault

kest_fault:
    mrs r2, spsr
    ldr sp, =kest_fault_stack_top   @ the faulting mode's stack was never set up
    bl kest_report_fault
1:  b 1b

    .bss
    .balign 8
    .space 1024
kest_fault_stack_top:
