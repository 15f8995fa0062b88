// Unit tests of module one's procedures, Proc_1 to Proc_5, and of the shared
// types they work on.
#include <array>
#include <cstring>
#include <ostream>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "kest_test_support.h"

namespace {

using kest_test::operator<<;
using kest_test::GlobalsTest;
using kest_test::GlobalsTestWithParam;
using kest_test::kFirstString;
using kest_test::kSomeString;
using kest_test::kThirdString;

// ---------------------------------------------------------------------------
// Types

TEST(Types, EnumerationIsOneUnsignedByteEverywhere)
{
    EXPECT_EQ(sizeof(Enumeration), 1u);
    EXPECT_TRUE(std::is_unsigned_v<std::underlying_type_t<Enumeration>>);

    record r{};
    EXPECT_EQ(sizeof r.Discr, 1u);
    EXPECT_EQ(sizeof r.variant.var_1.Enum_Comp, 1u);
    EXPECT_EQ(sizeof r.variant.var_2.E_Comp_2, 1u);

    EXPECT_EQ(Ident_1, 0);
    EXPECT_EQ(Ident_2, 1);
    EXPECT_EQ(Ident_3, 2);
    EXPECT_EQ(Ident_4, 3);
    EXPECT_EQ(Ident_5, 4);
}

TEST(Types, StringsHoldThirtyCharactersAndTheTerminator)
{
    EXPECT_EQ(sizeof(Str_30), 31u);
    record r{};
    EXPECT_EQ(sizeof r.variant.var_1.Str_Comp, 31u);
    EXPECT_EQ(sizeof r.variant.var_2.Str_2_Comp, 31u);
}

// ---------------------------------------------------------------------------
// Proc_1
//
// Each case lays out up to four records, calls Proc_1 and states every field
// of every record afterwards. The roles of the slots:
//   kVal  - the record passed as Ptr_Val_Par;
//   kNext - the record its Ptr_Comp points to on entry (unless it points to
//           itself);
//   kGlob - Ptr_Glob's record when that is not the record passed;
//   kFar  - the record Ptr_Glob's Ptr_Comp points to when that is neither.
// In the program's own data Ptr_Glob is the record passed, so kVal plays both
// roles.

enum Slot : int { kVal, kNext, kGlob, kFar, kSlots };

const char *const kSlotNames[kSlots] = {"kVal", "kNext", "kGlob", "kFar"};

// A record's contents on entry.
struct Entry {
    bool arbitrary; // filled with 0xA5 bytes; the fields below are unused
    Slot link;
    Enumeration discr;
    Enumeration enum_comp;
    int int_comp;
    const char *str_comp;
};

constexpr Entry kArbitrary{true, kVal, Ident_1, Ident_1, 0, nullptr};

constexpr Entry Holds(Slot link, Enumeration discr, Enumeration enum_comp, int int_comp,
                      const char *str_comp)
{
    return {false, link, discr, enum_comp, int_comp, str_comp};
}

// A record's contents on return.
struct Exit {
    bool untouched; // byte for byte as on entry; the fields below are unused
    Slot link;
    Enumeration discr;
    Enumeration enum_comp;
    int int_comp;
    // The record whose entry contents the rest of the variant holds: the
    // string and the spare bytes, which only whole-record copies move.
    Slot rest_of;
};

constexpr Exit kUntouched{true, kVal, Ident_1, Ident_1, 0, kVal};

constexpr Exit Ends(Slot link, Enumeration discr, Enumeration enum_comp, int int_comp,
                    Slot rest_of)
{
    return {false, link, discr, enum_comp, int_comp, rest_of};
}

struct Proc1Case {
    const char *name;
    std::array<Entry, kSlots> entry;
    Slot val;  // passed as Ptr_Val_Par
    Slot glob; // Ptr_Glob's record
    int int_glob;
    int calls;
    std::array<Exit, kSlots> exit;
};

constexpr auto kAboveIdent5 = static_cast<Enumeration>(200);

const Proc1Case kProc1Cases[] = {
    // The program's data: Ptr_Glob's record linked to a second record that
    // holds whatever the allocator left there.
    {"ProgramDataFirstCall",
     {Holds(kNext, Ident_1, Ident_3, 40, kSomeString), kArbitrary, kArbitrary, kArbitrary},
     kVal, kVal, 5, 1,
     {Ends(kNext, Ident_1, Ident_3, 17, kVal), Ends(kNext, Ident_1, Ident_2, 18, kVal),
      kUntouched, kUntouched}},
    // The second call is entered with Int_Comp 17 and the second record
    // already linked to itself, and must leave the same state.
    {"ProgramDataSecondCall",
     {Holds(kNext, Ident_1, Ident_3, 40, kSomeString), kArbitrary, kArbitrary, kArbitrary},
     kVal, kVal, 5, 2,
     {Ends(kNext, Ident_1, Ident_3, 17, kVal), Ends(kNext, Ident_1, Ident_2, 18, kVal),
      kUntouched, kUntouched}},
    // Second arm: copying the second record back over the first replaces the
    // 17 that Proc_3 stored there.
    {"ProgramDataDiscrIdent2",
     {Holds(kNext, Ident_2, Ident_3, 40, kSomeString), kArbitrary, kArbitrary, kArbitrary},
     kVal, kVal, 5, 1,
     {Ends(kNext, Ident_2, Ident_3, 5, kVal), Ends(kNext, Ident_2, Ident_3, 5, kVal),
      kUntouched, kUntouched}},
    // Any Discr other than Ident_1 takes the second arm, not only Ident_2..5.
    {"ProgramDataDiscrAboveIdent5",
     {Holds(kNext, kAboveIdent5, Ident_3, 40, kSomeString), kArbitrary, kArbitrary, kArbitrary},
     kVal, kVal, 5, 1,
     {Ends(kNext, kAboveIdent5, Ident_3, 5, kVal), Ends(kNext, kAboveIdent5, Ident_3, 5, kVal),
      kUntouched, kUntouched}},
    // A record V linked to itself, with Ptr_Glob at another self-linked record
    // G. The second arm copies from V's Ptr_Comp as Proc_3 left it, which is
    // G, so V ends an exact copy of G, 17 included.
    {"SelfLinkedDiscrIdent2",
     {Holds(kVal, Ident_1, Ident_5, 99, kFirstString), kArbitrary,
      Holds(kGlob, Ident_2, Ident_3, 40, kSomeString), kArbitrary},
     kVal, kGlob, 5, 1,
     {Ends(kGlob, Ident_2, Ident_3, 17, kGlob), kUntouched, Ends(kGlob, Ident_2, Ident_3, 17, kGlob),
      kUntouched}},
    // The same with G's Discr Ident_1: V is G's copy worked on by the first
    // arm; Proc_6 reads V's own Enum_Comp, which the copy made Ident_3.
    {"SelfLinkedDiscrIdent1",
     {Holds(kVal, Ident_1, Ident_5, 99, kFirstString), kArbitrary,
      Holds(kGlob, Ident_1, Ident_3, 40, kSomeString), kArbitrary},
     kVal, kGlob, 5, 1,
     {Ends(kGlob, Ident_1, Ident_2, 18, kGlob), kUntouched, Ends(kGlob, Ident_1, Ident_3, 17, kGlob),
      kUntouched}},
    // Ptr_Glob is the record passed and links to itself, so both whole-record
    // copies have the same record as source and destination and leave it as
    // it is.
    {"PtrGlobSelfLinkedDiscrIdent1",
     {Holds(kVal, Ident_1, Ident_3, 40, kSomeString), kArbitrary, kArbitrary, kArbitrary},
     kVal, kVal, 5, 1,
     {Ends(kVal, Ident_1, Ident_2, 18, kVal), kUntouched, kUntouched, kUntouched}},
    {"PtrGlobSelfLinkedDiscrIdent2",
     {Holds(kVal, Ident_2, Ident_3, 40, kSomeString), kArbitrary, kArbitrary, kArbitrary},
     kVal, kVal, 5, 1,
     {Ends(kVal, Ident_2, Ident_3, 17, kVal), kUntouched, kUntouched, kUntouched}},
    // Four separate records. Proc_6 must read the Enum_Comp of the record
    // passed (Ident_5 gives Ident_3), the arm must be chosen by the copied
    // Discr and not the passed record's, and Proc_3 must use Int_Glob.
    {"SeparateRecordsFirstArm",
     {Holds(kNext, Ident_4, Ident_5, 99, kFirstString), kArbitrary,
      Holds(kFar, Ident_1, Ident_3, 40, kSomeString),
      Holds(kFar, Ident_1, Ident_4, 33, kThirdString)},
     kVal, kGlob, 20, 1,
     {Ends(kNext, Ident_4, Ident_5, 5, kVal), Ends(kFar, Ident_1, Ident_3, 18, kGlob),
      Ends(kFar, Ident_1, Ident_3, 32, kGlob), kUntouched}},
    // The second arm copies the linked record, as Proc_3 rewrote it, over the
    // record passed; Ptr_Glob's record keeps Proc_3's update.
    {"SeparateRecordsSecondArm",
     {Holds(kNext, Ident_1, Ident_5, 99, kFirstString), kArbitrary,
      Holds(kFar, Ident_2, Ident_3, 40, kSomeString),
      Holds(kFar, Ident_1, Ident_4, 33, kThirdString)},
     kVal, kGlob, 20, 1,
     {Ends(kFar, Ident_2, Ident_3, 5, kGlob), Ends(kFar, Ident_2, Ident_3, 5, kGlob),
      Ends(kFar, Ident_2, Ident_3, 32, kGlob), kUntouched}},
};

// The bytes of a record's variant other than Enum_Comp and Int_Comp.
std::vector<unsigned char> RestOfVariant(const record &r)
{
    const auto *base = reinterpret_cast<const unsigned char *>(&r.variant);
    const auto *enum_at = reinterpret_cast<const unsigned char *>(&r.variant.var_1.Enum_Comp);
    const auto *int_at = reinterpret_cast<const unsigned char *>(&r.variant.var_1.Int_Comp);
    std::vector<unsigned char> rest;
    for (const auto *p = base; p != base + sizeof r.variant; ++p) {
        const bool in_enum = p == enum_at;
        const bool in_int = p >= int_at && p < int_at + sizeof r.variant.var_1.Int_Comp;
        if (!in_enum && !in_int)
            rest.push_back(*p);
    }
    return rest;
}

using Proc1Test = GlobalsTestWithParam<Proc1Case>;

TEST_P(Proc1Test, LeavesEveryRecordAsTheStepsDetermine)
{
    const Proc1Case &c = GetParam();

    std::array<record, kSlots> recs;
    for (int s = 0; s < kSlots; ++s) {
        const Entry &e = c.entry[s];
        // A filler byte of the record's own, so that the spare bytes of a
        // variant tell where its contents came from.
        std::memset(&recs[s], e.arbitrary ? 0xA5 : 0x10 + s, sizeof(record));
        if (e.arbitrary)
            continue;
        recs[s].Ptr_Comp = &recs[e.link];
        recs[s].Discr = e.discr;
        recs[s].variant.var_1.Enum_Comp = e.enum_comp;
        recs[s].variant.var_1.Int_Comp = e.int_comp;
        std::strcpy(recs[s].variant.var_1.Str_Comp, e.str_comp);
    }
    const std::array<record, kSlots> on_entry = recs;

    // Next_Ptr_Glob stays null: Proc_1 must reach the second record only
    // through the links.
    Ptr_Glob = &recs[c.glob];
    Int_Glob = c.int_glob;
    for (int i = 0; i < c.calls; ++i)
        Proc_1(&recs[c.val]);

    EXPECT_EQ(Ptr_Glob, &recs[c.glob]);
    EXPECT_EQ(Next_Ptr_Glob, nullptr);
    EXPECT_EQ(Int_Glob, c.int_glob);

    for (int s = 0; s < kSlots; ++s) {
        SCOPED_TRACE(kSlotNames[s]);
        const Exit &want = c.exit[s];
        const record &got = recs[s];
        if (want.untouched) {
            EXPECT_EQ(std::memcmp(&got, &on_entry[s], sizeof(record)), 0);
            continue;
        }
        EXPECT_EQ(got.Ptr_Comp, &recs[want.link]);
        EXPECT_EQ(got.Discr, want.discr);
        EXPECT_EQ(got.variant.var_1.Enum_Comp, want.enum_comp);
        EXPECT_EQ(got.variant.var_1.Int_Comp, want.int_comp);
        EXPECT_EQ(RestOfVariant(got), RestOfVariant(on_entry[want.rest_of]));
        EXPECT_STREQ(got.variant.var_1.Str_Comp, on_entry[want.rest_of].variant.var_1.Str_Comp);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Proc1Test, ::testing::ValuesIn(kProc1Cases));

// ---------------------------------------------------------------------------
// Proc_2

struct Proc2Case {
    const char *name;
    char ch_1_glob;
    int value;
    int int_glob;
    int expected;
};

const Proc2Case kProc2Cases[] = {
    {"LetterAAddsNineMinusIntGlob", 'A', 7, 5, 11},
    {"LetterAWithLargeIntGlobLowersValue", 'A', 7, 20, -4},
    {"LetterAWithNegativeIntGlobRaisesValue", 'A', -3, -6, 12},
    {"LetterZLeavesValue", 'Z', 7, 5, 7},
    {"LetterBLeavesValue", 'B', 7, 5, 7},
    // All eight bits count: A with the top bit set is not A.
    {"LetterAWithTopBitLeavesValue", static_cast<char>('A' | 0x80), 7, 5, 7},
};

using Proc2Test = GlobalsTestWithParam<Proc2Case>;

TEST_P(Proc2Test, AdjustsIntegerOnlyForLetterA)
{
    const Proc2Case &c = GetParam();
    Ch_1_Glob = c.ch_1_glob;
    Int_Glob = c.int_glob;
    One_Fifty value = c.value;

    Proc_2(&value);

    EXPECT_EQ(value, c.expected);
    EXPECT_EQ(Int_Glob, c.int_glob);
    EXPECT_EQ(Ch_1_Glob, c.ch_1_glob);
}

INSTANTIATE_TEST_SUITE_P(Cases, Proc2Test, ::testing::ValuesIn(kProc2Cases));

// ---------------------------------------------------------------------------
// Proc_3

class Proc3Test : public GlobalsTest {
protected:
    // P, Ptr_Glob's record, is linked to N.
    void SetUp() override
    {
        GlobalsTest::SetUp();
        p_.Ptr_Comp = &n_;
        p_.variant.var_1.Int_Comp = 40;
        n_.Ptr_Comp = nullptr;
        n_.variant.var_1.Int_Comp = 99;
        Ptr_Glob = &p_;
    }

    record p_{};
    record n_{};
};

TEST_F(Proc3Test, StoresLinkAndSetsIntCompOfPtrGlobsRecord)
{
    struct {
        int int_glob;
        int int_comp;
    } const cases[] = {{5, 17}, {-12, 0}, {100, 112}};

    for (const auto &c : cases) {
        SCOPED_TRACE(c.int_glob);
        p_.variant.var_1.Int_Comp = 40;
        Int_Glob = c.int_glob;
        Rec_Pointer target = &p_;

        Proc_3(&target);

        EXPECT_EQ(target, &n_);
        EXPECT_EQ(p_.variant.var_1.Int_Comp, c.int_comp);
        EXPECT_EQ(n_.variant.var_1.Int_Comp, 99);
        EXPECT_EQ(Ptr_Glob, &p_);
        EXPECT_EQ(p_.Ptr_Comp, &n_);
        EXPECT_EQ(Int_Glob, c.int_glob);
    }
}

// Ptr_Glob is read again after the store, so the update lands on the record
// Ptr_Glob has just been moved to.
TEST_F(Proc3Test, GivenPtrGlobItselfUpdatesTheRecordItNowPointsTo)
{
    Int_Glob = 5;

    Proc_3(&Ptr_Glob);

    EXPECT_EQ(Ptr_Glob, &n_);
    EXPECT_EQ(n_.variant.var_1.Int_Comp, 17);
    EXPECT_EQ(n_.Ptr_Comp, nullptr);
    EXPECT_EQ(p_.variant.var_1.Int_Comp, 40);
    EXPECT_EQ(p_.Ptr_Comp, &n_);
}

TEST_F(Proc3Test, WithoutFirstRecordStoresNothing)
{
    Ptr_Glob = nullptr;
    Int_Glob = 5;
    Rec_Pointer target = &p_;

    Proc_3(&target);

    EXPECT_EQ(target, &p_);
    EXPECT_EQ(p_.variant.var_1.Int_Comp, 40);
    EXPECT_EQ(n_.variant.var_1.Int_Comp, 99);
}

// ---------------------------------------------------------------------------
// Proc_4 and Proc_5

struct Proc4Case {
    const char *name;
    char ch_1_glob;
    Boolean bool_before;
    Boolean bool_after;
};

const Proc4Case kProc4Cases[] = {
    // OR sets the lowest bit only: 2 becomes 3, not 1.
    {"LetterAOrsIntoTwo", 'A', 2, 3},
    {"LetterASetsFalseToTrue", 'A', 0, 1},
    {"LetterAKeepsTrue", 'A', 1, 1},
    {"LetterZKeepsTwo", 'Z', 2, 2},
    {"LetterBKeepsFalse", 'B', 0, 0},
};

using Proc4Test = GlobalsTestWithParam<Proc4Case>;

TEST_P(Proc4Test, OrsLetterATestIntoBoolGlobAndSetsChar2ToB)
{
    const Proc4Case &c = GetParam();
    Ch_1_Glob = c.ch_1_glob;
    Bool_Glob = c.bool_before;
    Ch_2_Glob = '?';

    Proc_4();

    EXPECT_EQ(Bool_Glob, c.bool_after);
    EXPECT_EQ(Ch_2_Glob, 'B');
    EXPECT_EQ(Ch_1_Glob, c.ch_1_glob);
}

INSTANTIATE_TEST_SUITE_P(Cases, Proc4Test, ::testing::ValuesIn(kProc4Cases));

struct LetterState {
    const char *name;
    char ch_1_glob;
    Boolean bool_glob;
    char ch_2_glob;
};

const LetterState kPriorStates[] = {
    {"FromZeroes", 0, 0, 0},
    {"FromOtherLetters", 'Z', 2, 'Q'},
    {"FromRunState", 'A', 1, 'B'},
    {"FromAllBitsSet", static_cast<char>(0xFF), -1, static_cast<char>(0xFF)},
};

using Proc5Test = GlobalsTestWithParam<LetterState>;

// The run's opening pair: whatever came before, it ends at A, true and B.
TEST_P(Proc5Test, ThenProc4GivesAOneB)
{
    const LetterState &prior = GetParam();
    Ch_1_Glob = prior.ch_1_glob;
    Bool_Glob = prior.bool_glob;
    Ch_2_Glob = prior.ch_2_glob;

    Proc_5();
    EXPECT_EQ(Ch_1_Glob, 'A');
    EXPECT_EQ(Bool_Glob, 0);
    EXPECT_EQ(Ch_2_Glob, prior.ch_2_glob);

    Proc_4();
    EXPECT_EQ(Ch_1_Glob, 'A');
    EXPECT_EQ(Bool_Glob, 1);
    EXPECT_EQ(Ch_2_Glob, 'B');
}

INSTANTIATE_TEST_SUITE_P(Cases, Proc5Test, ::testing::ValuesIn(kPriorStates));

} // namespace
