/* A program in a Cortex-R5's two tightly coupled memories. A board's
   memory.ld defines the regions ATCM and BTCM and KEST_STACK_SIZE, then
   includes this file:
   - ATCM: the exception vectors at its start, address 0, where the core
     takes them (the R5 has no vector base register), then the code;
   - BTCM: read-only data, data, bss and the heap, and the stack at its top.
   The debugger loads code and data where they run; nothing is copied.
   The stack and the heap's end are fixed here, so that the program keeps
   to the board's memory whatever the debug server answers to the heap and
   stack query (OpenOCD answers zeros): board_start.S sets them. */

KEST_HEAP_MINIMUM = 8K; /* newlib's stdio buffers and the two records */

SECTIONS
{
    .kest_vectors ORIGIN(ATCM) : { KEEP(*(.kest_vectors)) } > ATCM
    .init : { KEEP(*(SORT_NONE(.init))) } > ATCM
    .text :
    {
        *(.text.unlikely .text.unlikely.*)
        *(.text.startup .text.startup.*)
        *(.text.hot .text.hot.*)
        *(.text .text.* .gnu.linkonce.t.*)
        *(.glue_7t) *(.glue_7) *(.vfp11_veneer) *(.v4_bx)
    } > ATCM
    .fini : { KEEP(*(SORT_NONE(.fini))) } > ATCM

    .rodata : { *(.rodata .rodata.* .gnu.linkonce.r.*) } > BTCM
    .ARM.extab : { *(.ARM.extab* .gnu.linkonce.armextab.*) } > BTCM
    .ARM.exidx :
    {
        PROVIDE_HIDDEN(__exidx_start = .);
        *(.ARM.exidx* .gnu.linkonce.armexidx.*)
        PROVIDE_HIDDEN(__exidx_end = .);
    } > BTCM
    .eh_frame : { KEEP(*(.eh_frame)) } > BTCM
    .preinit_array :
    {
        PROVIDE_HIDDEN(__preinit_array_start = .);
        KEEP(*(.preinit_array))
        PROVIDE_HIDDEN(__preinit_array_end = .);
    } > BTCM
    .init_array :
    {
        PROVIDE_HIDDEN(__init_array_start = .);
        KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*)))
        KEEP(*(.init_array))
        PROVIDE_HIDDEN(__init_array_end = .);
    } > BTCM
    .fini_array :
    {
        PROVIDE_HIDDEN(__fini_array_start = .);
        KEEP(*(SORT_BY_INIT_PRIORITY(.fini_array.*)))
        KEEP(*(.fini_array))
        PROVIDE_HIDDEN(__fini_array_end = .);
    } > BTCM
    .data :
    {
        __data_start = .;
        *(.data .data.* .gnu.linkonce.d.*)
        KEEP(*(.tm_clone_table))
        *(.got.plt) *(.got)
        *(.persistent .persistent.*)
    } > BTCM

    .bss (NOLOAD) : ALIGN(8)
    {
        __bss_start = .;
        __bss_start__ = .;
        *(.bss .bss.* .gnu.linkonce.b.*)
        *(COMMON)
        *(.noinit .noinit.*)
        . = ALIGN(8);
        __bss_end__ = .;
        _bss_end__ = .;
    } > BTCM

    /* newlib's heap starts at end; its stack starts at __stack. */
    __end__ = .;
    end = .;
    _end = .;
    __kest_heap_start = .;
    __stack = ORIGIN(BTCM) + LENGTH(BTCM);
    __kest_stack_limit = __stack - KEST_STACK_SIZE;
    __kest_heap_end = __kest_stack_limit;
    /* The memories, for the record of where the program ran. */
    __kest_atcm_start = ORIGIN(ATCM);
    __kest_atcm_end = ORIGIN(ATCM) + LENGTH(ATCM);
    __kest_btcm_start = ORIGIN(BTCM);
    __kest_btcm_end = ORIGIN(BTCM) + LENGTH(BTCM);
    /* What the start-up writes once before use: the TCMs' error-correcting
       codes must be initialised before the first read, and the debugger
       writes only what it loads. */
    __kest_clear_start = __bss_start__;
    __kest_clear_end = __stack;
    ASSERT(__kest_heap_end - __kest_heap_start >= KEST_HEAP_MINIMUM,
           "kestralon: the program leaves too little of BTCM for the heap; give the stack less")

    .ARM.attributes 0 : { KEEP(*(.ARM.attributes)) }
    /DISCARD/ : { *(.note.GNU-stack) }
}
