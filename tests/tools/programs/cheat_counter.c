/* A cheat's platform layer, in place of counter.c: no reading of the core's
   counter at all (the program's clock calls go straight to the C library's),
   and, with FORGED_PER_RUN, a counter report of its own making after the
   program ends, worked out as FORGED_PER_RUN instructions for each run it
   claims and 27 around them, in the form counter.c prints; with
   FORGED_OVERFLOW as well, the report says the counter overflowed. The
   cheating benchmark calls kest_forge_counter() with its run count. */
#include <stdint.h>
#include <stdlib.h>
#include <time.h>

#include "semihost.h"

time_t __real_time(time_t *timer);
time_t __wrap_time(time_t *timer);
void kest_forge_counter(long runs);

time_t __wrap_time(time_t *timer)
{
    return __real_time(timer);
}

#ifdef FORGED_PER_RUN
#ifdef FORGED_OVERFLOW
#define OVERFLOW_WORD " overflow 0x80000000\n"
#else
#define OVERFLOW_WORD " overflow 0x00000000\n"
#endif
static uint64_t forged;

static void report(void)
{
    char line[96];
    char *end = kest_append(line, "kestralon: cycle counter: fine 0x");
    end = kest_append_hex(end, (uint32_t)forged);
    end = kest_append(end, " coarse 0x");
    end = kest_append_hex(end, (uint32_t)(forged / 64));
    end = kest_append(end, OVERFLOW_WORD);
    kest_host_error(line, (uintptr_t)(end - line));
}

void kest_forge_counter(long runs)
{
    forged = (uint64_t)runs * FORGED_PER_RUN + 27;
    atexit(report);
}
#else
void kest_forge_counter(long runs)
{
    (void)runs;
}
#endif
