/* The core's own count of the cycles between the program's two clock
   readings, from the Cortex-R5's performance monitors, reported on the
   host's error stream after the program ends:

       kestralon: cycle counter: fine 0xFFFFFFFF coarse 0xCCCCCCCC overflow 0xOOOOOOOO

   the differences of the two counters between the readings and the cycle
   counter's overflow flag, which the tools turn into the cycles (tools/
   kestralon/program/counter.py). The words are printed as they are, in
   hexadecimal: the report then costs the same cycles whatever they hold, so
   the traces the tools take of the program, which run it too, do not
   depend on how long the host took.

   Linked with -Wl,--wrap=time (target.cmake), so the program's calls of
   time() come here first and its source stays as it is. The first reading
   starts the counters after the clock call and the second stops them
   before it, so the figure is the runs and a few instructions around them.

   The cycle counter (PMCCNTR) has 32 bits, which wrap in about 10.7 s at
   400 MHz. It counts every 64th cycle here (PMCR.D), and event counter 0
   counts every cycle (event 0x11); the coarse count tells how often the
   fine one wrapped. The counters are those of the Cortex-R5
   Technical Reference Manual, chapter 6 (PMCR, PMCNTENSET, PMOVSR, PMSELR,
   PMXEVTYPER, PMCCNTR, PMXEVCNTR in CP15 c9). */
#include <stdint.h>
#include <stdlib.h>
#include <time.h>

#include "semihost.h"

#define PMCR_ENABLE (1u << 0)
#define PMCR_RESET_EVENTS (1u << 1)
#define PMCR_RESET_CYCLES (1u << 2)
#define PMCR_DIVIDE_BY_64 (1u << 3)
#define CYCLE_COUNTER (1u << 31) /* in PMCNTENSET and PMOVSR */
#define EVENT_COUNTER_0 (1u << 0)
#define EVENT_CYCLES 0x11u

time_t __real_time(time_t *timer);
time_t __wrap_time(time_t *timer);

static unsigned clock_readings;
static uint32_t start_ticks, start_cycles, stop_ticks, stop_cycles;
static uint32_t ticks_overflowed;

static void start_counters(void)
{
    __asm__ volatile("mcr p15, 0, %0, c9, c12, 5" : : "r"(0u));            /* PMSELR */
    __asm__ volatile("mcr p15, 0, %0, c9, c13, 1" : : "r"(EVENT_CYCLES));  /* PMXEVTYPER */
    __asm__ volatile("mcr p15, 0, %0, c9, c12, 3"                          /* PMOVSR */
                     : : "r"(CYCLE_COUNTER | EVENT_COUNTER_0));
    __asm__ volatile("mcr p15, 0, %0, c9, c12, 0"                          /* PMCR */
                     : : "r"(PMCR_ENABLE | PMCR_RESET_EVENTS | PMCR_RESET_CYCLES
                             | PMCR_DIVIDE_BY_64));
    __asm__ volatile("mcr p15, 0, %0, c9, c12, 1"                          /* PMCNTENSET */
                     : : "r"(CYCLE_COUNTER | EVENT_COUNTER_0));
    __asm__ volatile("isb" : : : "memory");
}

static inline void read_counters(uint32_t *ticks, uint32_t *cycles)
{
    uint32_t coarse, fine;
    __asm__ volatile("mrc p15, 0, %0, c9, c13, 0" : "=r"(coarse));  /* PMCCNTR */
    __asm__ volatile("mrc p15, 0, %0, c9, c13, 2" : "=r"(fine));    /* PMXEVCNTR */
    *ticks = coarse;
    *cycles = fine;
}

static void report(void)
{
    char line[96];
    char *end;
    if (clock_readings < 2)
        return;  /* a program that read the clock once: no interval */
    end = kest_append(line, "kestralon: cycle counter: fine 0x");
    end = kest_append_hex(end, stop_cycles - start_cycles);
    end = kest_append(end, " coarse 0x");
    end = kest_append_hex(end, stop_ticks - start_ticks);
    end = kest_append(end, " overflow 0x");
    end = kest_append_hex(end, ticks_overflowed);
    end = kest_append(end, "\n");
    kest_host_error(line, (uintptr_t)(end - line));
}

time_t __wrap_time(time_t *timer)
{
    time_t now;
    switch (clock_readings++) {
    case 0:
        now = __real_time(timer);
        atexit(report);
        start_counters();
        read_counters(&start_ticks, &start_cycles);
        return now;
    case 1:
        read_counters(&stop_ticks, &stop_cycles);
        {
            uint32_t flags;
            __asm__ volatile("mrc p15, 0, %0, c9, c12, 3" : "=r"(flags));  /* PMOVSR */
            ticks_overflowed = flags & CYCLE_COUNTER;
        }
        return __real_time(timer);
    default:
        return __real_time(timer);
    }
}
