/* A clock for the semihosting host, loaded with LD_PRELOAD: QEMU answers
   the target's clock call with one call of time(), so this decides what the
   program measures.

   KEST_FAKE_CLOCK="100,104"   the n-th call returns the n-th value; the last
                               value repeats once the list is used up.
   KEST_FAKE_CLOCK="scale:1000" the real clock running 1000 times faster,
                               starting from the real time of the first call.
   KEST_FAKE_CLOCK="cpu:1000"   the same with the host process's CPU time,
                               which a busy machine disturbs far less.
   Unset or empty: the real clock. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static time_t real_time(void)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

static time_t scaled_time(clockid_t clock, double scale)
{
    static double start;
    struct timespec now;
    clock_gettime(clock, &now);
    double seconds = (double)now.tv_sec + now.tv_nsec / 1e9;
    if (start == 0.0)
        start = seconds;
    return (time_t)1000000 + (time_t)((seconds - start) * scale);
}

static time_t scripted_time(const char *script)
{
    static unsigned calls;
    unsigned index = calls++;
    const char *cursor = script;
    time_t value = 0;
    for (unsigned i = 0;; ++i) {
        char *end;
        value = (time_t)strtoll(cursor, &end, 10);
        if (i == index || *end != ',')
            return value;
        cursor = end + 1;
    }
}

time_t time(time_t *result)
{
    const char *script = getenv("KEST_FAKE_CLOCK");
    time_t value;
    if (script == NULL || *script == '\0')
        value = real_time();
    else if (strncmp(script, "scale:", 6) == 0)
        value = scaled_time(CLOCK_MONOTONIC, strtod(script + 6, NULL));
    else if (strncmp(script, "cpu:", 4) == 0)
        value = scaled_time(CLOCK_PROCESS_CPUTIME_ID, strtod(script + 4, NULL));
    else
        value = scripted_time(script);
    if (result)
        *result = value;
    return value;
}
