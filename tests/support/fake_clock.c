/* A clock for the semihosting host, loaded with LD_PRELOAD: QEMU answers
   the target's clock call with one call of time(), so this decides what the
   program measures.

   KEST_FAKE_CLOCK="100,104"   the n-th call returns the n-th value; the last
                               value repeats once the list is used up.
   KEST_FAKE_CLOCK="scale:1000" the real clock running 1000 times faster,
                               starting from the real time of the first call.
   KEST_FAKE_CLOCK="cpu:1000"   the same with the host process's CPU time,
                               which a busy machine disturbs far less.
   Unset or empty: the real clock.

   The host's own reading of its clock beside each call (QEMU's counting
   plug-in takes CLOCK_REALTIME as each semihosting call is made) sees the
   same fake clock: clock_gettime(CLOCK_REALTIME) gives the time the next
   time() call will return, without using up a scripted value, so that the
   host's time and the program's agree as they do on a real clock. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

typedef int clock_function(clockid_t, struct timespec *);

static int real_clock(clockid_t clock, struct timespec *now)
{
    static clock_function *real;
    if (real == NULL)
        real = (clock_function *)dlsym(RTLD_NEXT, "clock_gettime");
    return real(clock, now);
}

static time_t real_time(void)
{
    struct timespec now;
    real_clock(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

static double scaled_seconds(clockid_t clock, double scale)
{
    static double start;
    struct timespec now;
    real_clock(clock, &now);
    double seconds = (double)now.tv_sec + now.tv_nsec / 1e9;
    if (start == 0.0)
        start = seconds;
    return 1000000.0 + (seconds - start) * scale;
}

static unsigned calls;

/* The scripted value of the next time() call; USE moves on to the one after. */
static time_t scripted_time(const char *script, int use)
{
    unsigned index = use ? calls++ : calls;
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
        value = (time_t)scaled_seconds(CLOCK_MONOTONIC, strtod(script + 6, NULL));
    else if (strncmp(script, "cpu:", 4) == 0)
        value = (time_t)scaled_seconds(CLOCK_PROCESS_CPUTIME_ID, strtod(script + 4, NULL));
    else
        value = scripted_time(script, 1);
    if (result)
        *result = value;
    return value;
}

int clock_gettime(clockid_t clock, struct timespec *now)
{
    const char *script = getenv("KEST_FAKE_CLOCK");
    double seconds;
    if (clock != CLOCK_REALTIME || script == NULL || *script == '\0')
        return real_clock(clock, now);
    if (strncmp(script, "scale:", 6) == 0)
        seconds = scaled_seconds(CLOCK_MONOTONIC, strtod(script + 6, NULL));
    else if (strncmp(script, "cpu:", 4) == 0)
        seconds = scaled_seconds(CLOCK_PROCESS_CPUTIME_ID, strtod(script + 4, NULL));
    else
        seconds = (double)scripted_time(script, 0);
    now->tv_sec = (time_t)seconds;
    now->tv_nsec = (long)((seconds - (double)now->tv_sec) * 1e9);
    return 0;
}
