/* A program that reads no run count but reads the host's clock, and whose
   instructions depend on it: it reads clock() until the reading changes,
   so that no two runs execute the same instructions. */
#include <stdio.h>
#include <time.h>

int main(void)
{
    clock_t start = clock();
    unsigned readings = 1;
    while (clock() == start)
        readings++;
    printf("the clock moved after %u readings\n", readings);
    return 0;
}
