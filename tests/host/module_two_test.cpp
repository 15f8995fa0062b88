// Unit tests of module two's routines: Proc_6, Proc_7, Proc_8, Func_1,
// Func_2 and Func_3.
#include <array>
#include <climits>
#include <cstring>
#include <ostream>

#include <gtest/gtest.h>

#include "kest_test_support.h"

namespace {

using kest_test::operator<<;
using kest_test::GlobalsTest;
using kest_test::GlobalsTestWithParam;
using kest_test::kFirstString;
using kest_test::kSecondString;
using kest_test::kSomeString;

constexpr auto Byte(int value) { return static_cast<Enumeration>(value); }

// ---------------------------------------------------------------------------
// Func_3

TEST(Func3, IsTrueForIdent3OnlyOverEveryByteValue)
{
    for (int v = 0; v <= 255; ++v) {
        SCOPED_TRACE(v);
        EXPECT_EQ(Func_3(Byte(v)), v == Ident_3 ? 1 : 0);
    }
}

// ---------------------------------------------------------------------------
// Proc_6

struct Proc6Case {
    const char *name;
    Enumeration value;
    int int_glob;
    Enumeration expected;
};

const Proc6Case kProc6Cases[] = {
    {"Ident1", Ident_1, 5, Ident_1},
    {"Ident1LargeIntGlob", Ident_1, 101, Ident_1},
    // Only Ident_2 depends on Int_Glob, compared as a signed int.
    {"Ident2IntGlob100", Ident_2, 100, Ident_4},
    {"Ident2IntGlob101", Ident_2, 101, Ident_1},
    {"Ident2IntGlobMinus1", Ident_2, -1, Ident_4},
    {"Ident2IntGlobMin", Ident_2, INT_MIN, Ident_4},
    {"Ident2IntGlobMax", Ident_2, INT_MAX, Ident_1},
    {"Ident3", Ident_3, 5, Ident_2},
    {"Ident3LargeIntGlob", Ident_3, 101, Ident_2},
    {"Ident4", Ident_4, 5, Ident_4},
    {"Ident4LargeIntGlob", Ident_4, 101, Ident_4},
    {"Ident5", Ident_5, 5, Ident_3},
    {"Ident5LargeIntGlob", Ident_5, 101, Ident_3},
    {"Byte5", Byte(5), 101, Ident_4},
    {"Byte255", Byte(255), 101, Ident_4},
};

using Proc6Test = GlobalsTestWithParam<Proc6Case>;

TEST_P(Proc6Test, StoresTheValueItsSelectionGives)
{
    const Proc6Case &c = GetParam();
    Int_Glob = c.int_glob;
    // The neighbours show that the store is one byte wide.
    const auto sentinel = Byte(0x77);
    std::array<Enumeration, 3> bytes{sentinel, sentinel, sentinel};

    Proc_6(c.value, &bytes[1]);

    EXPECT_EQ(bytes[1], c.expected);
    EXPECT_EQ(bytes[0], sentinel);
    EXPECT_EQ(bytes[2], sentinel);
    EXPECT_EQ(Int_Glob, c.int_glob);
}

INSTANTIATE_TEST_SUITE_P(Cases, Proc6Test, ::testing::ValuesIn(kProc6Cases));

// ---------------------------------------------------------------------------
// Proc_7

struct Proc7Case {
    const char *name;
    One_Fifty first;
    One_Fifty second;
    One_Fifty expected;
};

const Proc7Case kProc7Cases[] = {
    {"TwoAndThree", 2, 3, 7},
    {"TenAndFive", 10, 5, 17},
    {"Negative", -10, 3, -5},
    {"Zeroes", 0, 0, 2},
};

using Proc7Test = GlobalsTestWithParam<Proc7Case>;

TEST_P(Proc7Test, StoresSumPlusTwo)
{
    const Proc7Case &c = GetParam();
    One_Fifty result = -999;

    Proc_7(c.first, c.second, &result);

    EXPECT_EQ(result, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, Proc7Test, ::testing::ValuesIn(kProc7Cases));

// Both values are taken at the call, so the reference may name the variable
// either came from; Proc_1 does this.
TEST(Proc7, ReferenceMayAliasEitherValue)
{
    One_Fifty x = 6;
    Proc_7(x, 10, &x);
    EXPECT_EQ(x, 18);

    One_Fifty y = 6;
    Proc_7(10, y, &y);
    EXPECT_EQ(y, 18);

    One_Fifty z = 4;
    Proc_7(z, z, &z);
    EXPECT_EQ(z, 10);
}

// ---------------------------------------------------------------------------
// Proc_8

// The arrays sit inside larger buffers with one guard element (first array)
// or one guard row (second array) on each side, so a write outside the 50
// elements or rows lands in storage the test can still check.
class Proc8Test : public GlobalsTest {
protected:
    void SetUp() override
    {
        GlobalsTest::SetUp();
        // Distinct non-zero contents: an increment shows as one more than a
        // known value, and any stray write as a changed element.
        for (int i = 0; i < 52; ++i)
            arr_1_buf_[i] = 1000 + i;
        for (int r = 0; r < 52; ++r)
            for (int c = 0; c < 50; ++c)
                arr_2_buf_[r][c] = 100000 + 100 * r + c;
        Int_Glob = 42;
    }

    int *arr_1() { return arr_1_buf_ + 1; }
    int (*arr_2())[50] { return arr_2_buf_ + 1; }

    struct Arrays {
        int arr_1[52];
        int arr_2[52][50];
    };

    Arrays Snapshot() const
    {
        Arrays a;
        std::memcpy(a.arr_1, arr_1_buf_, sizeof a.arr_1);
        std::memcpy(a.arr_2, arr_2_buf_, sizeof a.arr_2);
        return a;
    }

    // Reports each element (indexed as Proc_8 sees it, guards at -1 and 50)
    // that differs from `want`.
    void ExpectArrays(const Arrays &want) const
    {
        for (int i = 0; i < 52; ++i)
            if (arr_1_buf_[i] != want.arr_1[i])
                ADD_FAILURE() << "first array [" << i - 1 << "] is " << arr_1_buf_[i]
                              << ", expected " << want.arr_1[i];
        for (int r = 0; r < 52; ++r)
            for (int c = 0; c < 50; ++c)
                if (arr_2_buf_[r][c] != want.arr_2[r][c])
                    ADD_FAILURE() << "second array [" << r - 1 << "][" << c << "] is "
                                  << arr_2_buf_[r][c] << ", expected " << want.arr_2[r][c];
    }

    int arr_1_buf_[52];
    int arr_2_buf_[52][50];
};

struct Set1 {
    int index;
    int value;
};

// A change to one element of the second array: a new value, or one added.
struct Change2 {
    int row;
    int col;
    bool increment;
    int value;
};

struct Proc8Case {
    const char *name;
    int int_1;
    int int_2;
    std::array<Set1, 3> arr_1;
    std::array<Change2, 4> arr_2;
};

const Proc8Case kProc8Cases[] = {
    // The program's call: Int_Loc 8.
    {"ProgramArguments", 3, 7,
     {{{8, 7}, {9, 7}, {38, 8}}},
     {{{8, 8, false, 8}, {8, 9, false, 8}, {8, 7, true, 0}, {28, 8, false, 7}}}},
    // Lowest index: the increment reaches column 0 of row 1.
    {"LowestIndex", -4, 11,
     {{{1, 11}, {2, 11}, {31, 1}}},
     {{{1, 1, false, 1}, {1, 2, false, 1}, {1, 0, true, 0}, {21, 1, false, 11}}}},
    // Highest index: element 49 of the first array, row 39 of the second.
    {"HighestIndex", 14, -3,
     {{{19, -3}, {20, -3}, {49, 19}}},
     {{{19, 19, false, 19}, {19, 20, false, 19}, {19, 18, true, 0}, {39, 19, false, -3}}}},
};

class Proc8TableTest : public Proc8Test, public ::testing::WithParamInterface<Proc8Case> {};

TEST_P(Proc8TableTest, WritesItsSevenElementsAndNothingElse)
{
    const Proc8Case &c = GetParam();
    Arrays want = Snapshot();
    for (const Set1 &s : c.arr_1)
        want.arr_1[s.index + 1] = s.value;
    for (const Change2 &ch : c.arr_2) {
        int &e = want.arr_2[ch.row + 1][ch.col];
        e = ch.increment ? e + 1 : ch.value;
    }

    Proc_8(arr_1(), arr_2(), c.int_1, c.int_2);

    ExpectArrays(want);
    EXPECT_EQ(Int_Glob, 5);
}

INSTANTIATE_TEST_SUITE_P(Cases, Proc8TableTest, ::testing::ValuesIn(kProc8Cases));

// A repeated call rewrites the same values, so only the incremented element
// moves, by one each time.
TEST_F(Proc8Test, RepeatedCallChangesOnlyTheIncrementedElement)
{
    Proc_8(arr_1(), arr_2(), 3, 7);
    Arrays want = Snapshot();

    for (int call = 2; call <= 4; ++call) {
        SCOPED_TRACE(call);
        Int_Glob = 42;
        Proc_8(arr_1(), arr_2(), 3, 7);
        want.arr_2[8 + 1][7] += 1;
        ExpectArrays(want);
        EXPECT_EQ(Int_Glob, 5);
    }
}

// With the program's own arrays, which start at zero except [8][7] at 10,
// that element counts the calls.
TEST_F(Proc8Test, OnProgramArraysCountsCallsInElement8_7)
{
    Arr_2_Glob[8][7] = 10;
    for (int call = 1; call <= 3; ++call) {
        Proc_8(Arr_1_Glob, Arr_2_Glob, 3, 7);
        EXPECT_EQ(Arr_2_Glob[8][7], 10 + call);
    }
    EXPECT_EQ(Arr_1_Glob[8], 7);
    EXPECT_EQ(Arr_1_Glob[9], 7);
    EXPECT_EQ(Arr_1_Glob[38], 8);
    EXPECT_EQ(Arr_2_Glob[28][8], 7);
}

// ---------------------------------------------------------------------------
// Func_1

struct Func1Case {
    const char *name;
    char first;
    char second;
    Enumeration result;
    char ch_1_glob_after;
};

constexpr char kUnset = '#';

const Func1Case kFunc1Cases[] = {
    {"EqualA", 'A', 'A', Ident_2, 'A'},
    {"EqualZ", 'Z', 'Z', Ident_2, 'Z'},
    {"EqualHighByte", static_cast<char>(0xC8), static_cast<char>(0xC8), Ident_2,
     static_cast<char>(0xC8)},
    {"AThenB", 'A', 'B', Ident_1, kUnset},
    {"BThenA", 'B', 'A', Ident_1, kUnset},
    // All eight bits are compared.
    {"AAgainstAWithTopBit", 'A', static_cast<char>('A' | 0x80), Ident_1, kUnset},
};

using Func1Test = GlobalsTestWithParam<Func1Case>;

TEST_P(Func1Test, YieldsIdent2AndSetsCh1GlobOnlyForEqualLetters)
{
    const Func1Case &c = GetParam();
    Ch_1_Glob = kUnset;

    EXPECT_EQ(Func_1(c.first, c.second), c.result);
    EXPECT_EQ(Ch_1_Glob, c.ch_1_glob_after);
}

INSTANTIATE_TEST_SUITE_P(Cases, Func1Test, ::testing::ValuesIn(kFunc1Cases));

// ---------------------------------------------------------------------------
// Func_2

struct Func2Case {
    const char *name;
    const char *first;
    const char *second;
    Boolean result;
};

// Every pair differs between the first string's character 2 and the second
// string's character 3, as callers guarantee.
const Func2Case kFunc2Cases[] = {
    {"FirstBelowSecond", kFirstString, kSecondString, 0},
    {"FirstAboveSecond", kSecondString, kFirstString, 1},
    {"Equal", kSomeString, kSomeString, 0},
    // A shorter string sorts before any longer one it begins.
    {"PrefixBelowLonger", "KESTRALON", kSomeString, 0},
    {"LongerAbovePrefix", kSomeString, "KESTRALON", 1},
    // Characters compare as unsigned bytes: 0xC9 sorts after 'S'.
    {"HighByteAboveLetter", "KESTRALON PROGRAM, \xC9OME STRING", kSomeString, 1},
};

using Func2Test = GlobalsTestWithParam<Func2Case>;

TEST_P(Func2Test, IsTrueAndSetsIntGlobTo10OnlyWhenFirstIsGreater)
{
    const Func2Case &c = GetParam();
    Str_30 first{};
    Str_30 second{};
    std::memcpy(first, c.first, std::strlen(c.first));
    std::memcpy(second, c.second, std::strlen(c.second));
    constexpr int kBefore = -7;
    Int_Glob = kBefore;
    Ch_1_Glob = kUnset;

    EXPECT_EQ(Func_2(first, second), c.result);

    EXPECT_EQ(Int_Glob, c.result ? 10 : kBefore);
    // The characters compared first differ, so Func_1's rule changes nothing.
    EXPECT_EQ(Ch_1_Glob, kUnset);
    EXPECT_STREQ(first, c.first);
    EXPECT_STREQ(second, c.second);
}

INSTANTIATE_TEST_SUITE_P(Cases, Func2Test, ::testing::ValuesIn(kFunc2Cases));

} // namespace
