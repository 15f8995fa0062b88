/* Reports a CPU exception through semihosting and ends the program with a
   non-zero status. Runs on its own stack in the exception's mode, so it uses
   nothing of the C library, whose state may be what went wrong. */
#include <stdint.h>

#include "semihost.h"

#define FAULT_EXIT_STATUS 70

static const char *const kest_fault_names[] = {
    "unknown exception",
    "undefined instruction",
    "unexpected supervisor call",
    "prefetch abort",
    "data abort",
    "reserved exception",
    "unexpected IRQ",
    "unexpected FIQ",
};

void kest_report_fault(uint32_t kind, uint32_t address, uint32_t cpsr)
    __attribute__((noreturn));
void kest_exit(uintptr_t status) __attribute__((noreturn, noinline));

void kest_report_fault(uint32_t kind, uint32_t address, uint32_t cpsr)
{
    char line[160];
    char *end = line;
    if (kind >= sizeof kest_fault_names / sizeof kest_fault_names[0])
        kind = 0;
    end = kest_append(end, "kestralon: target fault: ");
    end = kest_append(end, kest_fault_names[kind]);
    end = kest_append(end, " at 0x");
    end = kest_append_hex(end, address);
    end = kest_append(end, " (cpsr 0x");
    end = kest_append_hex(end, cpsr);
    end = kest_append(end, "); the program was stopped\n");

    kest_host_error(line, (uintptr_t)(end - line));
    kest_exit(FAULT_EXIT_STATUS);
}

/* The program's end when it does not return through the C library's exit:
   a debugger that gets no exit event from its server stops here, on a
   symbol of its own, and reads the status from r0. */
void kest_exit(uintptr_t status)
{
    uintptr_t exit_args[2] = {KEST_ADP_STOPPED_APPLICATION_EXIT, status};
    for (;;)
        kest_semihost(KEST_SYS_EXIT_EXTENDED, exit_args);
}
