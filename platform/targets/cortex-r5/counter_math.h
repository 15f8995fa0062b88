/* Arithmetic of the cycle counter's report, apart from the registers so
   that it can be tested on the build machine. */
#ifndef KEST_COUNTER_MATH_H
#define KEST_COUNTER_MATH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The cycle counter with its divider counts every 64th cycle. */
#define KEST_COUNTER_DIVIDER 64u
#define KEST_DECIMAL_DIGITS 20u /* of the largest 64-bit value */

/* The cycles between two readings, from CYCLES_LOW, the difference of a
   counter of every cycle taken modulo 2^32, and TICKS, the difference of
   a counter of every 64th cycle (the cycle counter with PMCR.D set), also
   modulo 2^32. The coarse count fixes how often the fine one wrapped:
   exact for up to 2^38 cycles, which is what TICKS can hold. */
uint64_t kest_cycles_between(uint32_t cycles_low, uint32_t ticks);

/* The 20 decimal digits of VALUE into DIGITS, leading zeros included;
   returns the index of the first one worth printing. The same
   instructions run whatever VALUE is, so that traced runs, which count
   instructions, do not depend on the figure. */
unsigned kest_decimal_digits(uint64_t value, char digits[KEST_DECIMAL_DIGITS]);

#ifdef __cplusplus
}
#endif

#endif
