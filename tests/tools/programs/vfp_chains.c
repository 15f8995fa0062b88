/* Routines of known floating-point work, called ten times each: 100
   dependent VDIV.F32, and 100 dependent VADD.F32 (vfp_chains.S). */
#include <stdio.h>

float divide_chain(float x, float y);
float add_chain(float x, float y);

int main(void)
{
    volatile float x = 1.5f, y = 1.0009765625f;
    float sum = 0.0f;
    for (int call = 0; call < 10; call++) {
        sum += divide_chain(x, y);
        sum += add_chain(x, y);
    }
    printf("%d\n", (int)sum);
    return 0;
}
