// Reads from an address where no memory is mapped: the abort must stop
// the program instead of letting it run on.
#include <stdio.h>

int main()
{
    volatile int *nowhere = (volatile int *)0xf0000000u;
    printf("before the fault\n");
    printf("%d\n", *nowhere);
    return 0;
}
