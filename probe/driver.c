/* The driver of a probe kernel: reads the iteration count, then runs the
   kernel's loop that many times between two readings of the clock, which
   the platform layer's counter (counter.c) turns into the core's cycles
   between them. Its output has one length for counts of one number of
   digits, so that the tools' traces at several counts cancel out all but
   the iterations. */
#include <stdio.h>
#include <time.h>

extern void probe_loop(int iterations);

int main(void)
{
    int iterations = 0;
    printf("iterations: ");
    if (scanf("%d", &iterations) != 1 || iterations < 1) {
        printf("\nno iteration count\n");
        return 2;
    }
    time(NULL);
    probe_loop(iterations);
    time(NULL);
    printf("\n%d iterations\n", iterations);
    return 0;
}
