// Shared by the host unit tests: module one's procedures and globals, which
// kest.h does not declare, and a fixture that puts the globals into a known
// state around every test.
#ifndef KEST_TEST_SUPPORT_H
#define KEST_TEST_SUPPORT_H

#include <cstring>

#include <gtest/gtest.h>

#include "kest.h"

// Module one.
void Proc_1(Rec_Pointer Ptr_Val_Par);
void Proc_2(One_Fifty *Int_Par_Ref);
void Proc_3(Rec_Pointer *Ptr_Ref_Par);
void Proc_4();
void Proc_5();

extern Rec_Pointer Ptr_Glob;
extern Rec_Pointer Next_Ptr_Glob;
extern int Int_Glob;
extern Boolean Bool_Glob;
extern char Ch_1_Glob;
extern char Ch_2_Glob;
extern int Arr_1_Glob[50];
extern int Arr_2_Glob[50][50];

namespace kest_test {

inline constexpr char kSomeString[] = "KESTRALON PROGRAM, SOME STRING";
inline constexpr char kFirstString[] = "KESTRALON PROGRAM, 1'ST STRING";
inline constexpr char kSecondString[] = "KESTRALON PROGRAM, 2'ND STRING";
inline constexpr char kThirdString[] = "KESTRALON PROGRAM, 3'RD STRING";

// The globals persist between tests; every test starts from the state the
// program starts from (all zero, no records) and leaves no pointer behind to
// records that lived in the test.
class GlobalsTest : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }

    static void Reset()
    {
        Ptr_Glob = nullptr;
        Next_Ptr_Glob = nullptr;
        Int_Glob = 0;
        Bool_Glob = 0;
        Ch_1_Glob = 0;
        Ch_2_Glob = 0;
        std::memset(Arr_1_Glob, 0, sizeof Arr_1_Glob);
        std::memset(Arr_2_Glob, 0, sizeof Arr_2_Glob);
    }
};

// Table rows carry a name; printing a row as its name gives the tests
// readable names in CTest.
template <typename Case>
auto operator<<(std::ostream &os, const Case &c) -> decltype(os << c.name)
{
    return os << c.name;
}

// Parameterised tests over a table of cases share the same reset.
template <typename Case>
class GlobalsTestWithParam : public GlobalsTest, public ::testing::WithParamInterface<Case> {};

} // namespace kest_test

#endif
