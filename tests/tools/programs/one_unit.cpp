// The benchmark's two modules compiled as one unit, so the compiler can
// inline module two into module one: the build the verdict must reject.
#include "kest_1.cpp"
#include "kest_2.cpp"
