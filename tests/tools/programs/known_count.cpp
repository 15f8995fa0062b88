// A program whose instructions per run are known from its source: the run
// loop is count_loop.S, 15 instructions and 1 call of count_tick per run.
#include <stdio.h>

extern "C" void count_loop(int runs);

int main()
{
    int runs = 0;
    printf("runs: ");
    scanf("%d", &runs);
    count_loop(runs);
    // The same length for run counts of the same number of digits.
    printf("\n%d runs done\n", runs);
    return 0;
}
