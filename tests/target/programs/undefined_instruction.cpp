// Executes an undefined instruction: the fault handler must stop the
// program with its one line and a non-zero status.
#include <stdio.h>

int main()
{
    printf("before the fault\n");
    __builtin_trap();
    printf("after the fault\n");
    return 0;
}
