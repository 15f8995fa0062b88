/* Routines of known instructions per call (per_call_routines.S), called
   from C: one the same on every call, a recursive chain, and one whose
   calls differ. Built with the project's start-up and, as a foreign
   program, with newlib's stock layout alone. */
extern int loop_routine(int iterations);
extern int chain(int depth);
extern int varying(int iterations);

int main(void)
{
    int sum = 0;
    for (int i = 0; i < 5; i++)
        sum += loop_routine(8);
    for (int i = 0; i < 4; i++)
        sum += chain(3);
    for (int n = 1; n <= 5; n++)
        sum += varying(n);
    return sum == 0 ? 0 : 0;
}
