/* See counter_math.h. */
#include "counter_math.h"

uint64_t kest_cycles_between(uint32_t cycles_low, uint32_t ticks)
{
    /* The coarse count is within one tick, plus the few cycles between
       reading the two counters, of the true one; the wraps of the fine
       count are the whole number of 2^32 nearest to their difference. */
    const uint64_t coarse = (uint64_t)ticks * KEST_COUNTER_DIVIDER;
    const uint64_t nearest = coarse + (UINT64_C(1) << 31);
    uint64_t wraps = (nearest - cycles_low) >> 32;
    /* A fine count ahead of the coarse one by more than half a wrap
       cannot happen; without this it would read as 2^32 wraps. */
    wraps &= -(uint64_t)(nearest >= cycles_low);
    return (wraps << 32) + cycles_low;
}

unsigned kest_decimal_digits(uint64_t value, char digits[KEST_DECIMAL_DIGITS])
{
    /* Long division by ten in 16-bit pieces: each step divides a 32-bit
       number by a constant, which compiles to a multiplication, not to a
       library call whose length depends on the operands. */
    uint32_t pieces[4] = {(uint32_t)(value >> 48), (uint32_t)(value >> 32) & 0xffffu,
                          (uint32_t)(value >> 16) & 0xffffu, (uint32_t)value & 0xffffu};
    unsigned first = KEST_DECIMAL_DIGITS - 1;
    for (int at = KEST_DECIMAL_DIGITS - 1; at >= 0; --at) {
        uint32_t remainder = 0;
        for (int piece = 0; piece < 4; ++piece) {
            uint32_t part = (remainder << 16) | pieces[piece];
            pieces[piece] = part / 10u;
            remainder = part - pieces[piece] * 10u;
        }
        digits[at] = (char)('0' + remainder);
        /* The leftmost non-zero digit, chosen without a branch. */
        const unsigned nonzero = -(unsigned)(remainder != 0);
        first ^= (first ^ (unsigned)at) & nonzero;
    }
    return first;
}
