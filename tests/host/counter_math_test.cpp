// Unit tests of the cycle counter's arithmetic (platform/targets/cortex-r5/
// counter_math.c): the wraps of the 32-bit counters over a long run, and
// the decimal figure the program prints.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "counter_math.h"

namespace {

constexpr uint64_t kWrap = UINT64_C(1) << 32;

// What the two counters read over CYCLES, with SKEW cycles between reading
// the divided one and the fine one, and the divider's PHASE at the start.
struct Readings {
    uint32_t cycles_low;
    uint32_t ticks;
};

Readings Counted(uint64_t cycles, uint64_t phase = 0, int64_t skew = 0)
{
    const uint64_t ticks = (phase + cycles) / 64 - phase / 64;
    return {static_cast<uint32_t>(cycles + skew), static_cast<uint32_t>(ticks)};
}

TEST(CyclesBetween, RecoversEveryCountUpTheDividedCounterRange)
{
    const uint64_t cases[] = {0, 1, 63, 64, 279027, kWrap - 1, kWrap, kWrap + 1,
                              3 * kWrap + 12345,  // a 10 s run at 1.3 GHz wraps thrice
                              UINT64_C(4000000000) * 10,  // 400 MHz for 100 s
                              (UINT64_C(1) << 38) - 64};
    for (uint64_t cycles : cases) {
        for (uint64_t phase : {UINT64_C(0), UINT64_C(1), UINT64_C(63)}) {
            SCOPED_TRACE(cycles);
            SCOPED_TRACE(phase);
            const Readings read = Counted(cycles, phase);
            EXPECT_EQ(kest_cycles_between(read.cycles_low, read.ticks), cycles);
        }
    }
}

TEST(CyclesBetween, ToleratesTheCyclesBetweenReadingTheTwoCounters)
{
    // The fine counter is read a few instructions after the coarse one.
    for (uint64_t cycles : {kWrap - 2, kWrap + 2, 5 * kWrap}) {
        SCOPED_TRACE(cycles);
        for (int64_t skew : {-8, 8}) {
            const Readings read = Counted(cycles, 0, skew);
            EXPECT_EQ(kest_cycles_between(read.cycles_low, read.ticks), cycles + skew);
        }
    }
}

TEST(CyclesBetween, TakesTheDifferencesOfCountersThatWrappedThemselves)
{
    // Readings taken as unsigned differences: counters that passed 2^32
    // between the readings still give the cycles between them.
    const uint32_t start_fine = 0xFFFFFF00u, start_ticks = 0xFFFFFFF0u;
    const uint64_t cycles = 2 * kWrap + 5000;
    const uint32_t stop_fine = static_cast<uint32_t>(start_fine + cycles);
    const uint32_t stop_ticks = static_cast<uint32_t>(start_ticks + cycles / 64);
    EXPECT_EQ(kest_cycles_between(stop_fine - start_fine, stop_ticks - start_ticks), cycles);
}

std::string Decimal(uint64_t value)
{
    char digits[KEST_DECIMAL_DIGITS];
    const unsigned first = kest_decimal_digits(value, digits);
    return std::string(digits + first, digits + KEST_DECIMAL_DIGITS);
}

TEST(DecimalDigits, PrintsEveryValueWithoutLeadingZeros)
{
    const uint64_t cases[] = {0, 7, 10, 279027, 1000000000, kWrap, UINT64_MAX};
    for (uint64_t value : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(Decimal(value), std::to_string(value));
    }
}

}  // namespace
