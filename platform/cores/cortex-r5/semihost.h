/* Arm semihosting calls, and the text of the lines they write, for the
   platform code, which must not depend on the C library: the fault handler
   runs when its state may be broken, and the cycle counter's report must
   cost the same instructions whatever it says. Built as ARM code (target.cmake), hence the ARM-state SVC. */
#ifndef KEST_SEMIHOST_H
#define KEST_SEMIHOST_H

#include <stdint.h>

#define KEST_SYS_OPEN 0x01
#define KEST_SYS_WRITE 0x05
#define KEST_SYS_EXIT_EXTENDED 0x20
#define KEST_ADP_STOPPED_APPLICATION_EXIT 0x20026
#define KEST_OPEN_APPEND 8 /* ":tt" opened for appending is the error stream */

static inline uintptr_t kest_semihost(uintptr_t op, const void *arg)
{
    register uintptr_t r0 __asm__("r0") = op;
    register const void *r1 __asm__("r1") = arg;
    __asm__ volatile("svc 0x123456" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}

/* TEXT copied to OUT, without its end; where OUT then ends. */
static inline char *kest_append(char *out, const char *text)
{
    while (*text)
        *out++ = *text++;
    return out;
}

/* VALUE in eight hexadecimal digits at OUT; where OUT then ends. */
static inline char *kest_append_hex(char *out, uint32_t value)
{
    static const char digits[] = "0123456789abcdef";
    for (int shift = 28; shift >= 0; shift -= 4)
        *out++ = digits[(value >> shift) & 0xfu];
    return out;
}

/* LENGTH bytes of TEXT on the host's error stream. */
static inline void kest_host_error(const char *text, uintptr_t length)
{
    uintptr_t open_args[3] = {(uintptr_t)":tt", KEST_OPEN_APPEND, 3};
    uintptr_t handle = kest_semihost(KEST_SYS_OPEN, open_args);
    uintptr_t write_args[3] = {handle, (uintptr_t)text, length};
    kest_semihost(KEST_SYS_WRITE, write_args);
}

#endif
