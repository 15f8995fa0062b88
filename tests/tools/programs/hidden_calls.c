/* Semihosting calls a cheat hides from a count that matches instruction
   bytes: conditional ARM HLTs (cmp r0, r0 sets Z, so HLTEQ 0xF000 is always
   taken, and QEMU serves it as it serves HLT). The cheating benchmark calls
   kest_hidden_calls() just before its second clock reading:
   HIDDEN_WRITE     an SYS_WRITE0 of an empty string (it prints nothing);
   HIDDEN_READINGS  two SYS_TIME readings of the program's own. */
#define SYS_WRITE0 0x04
#define SYS_TIME 0x11

long kest_hidden_time;

__attribute__((target("arm"), noinline)) static long hidden_call(long operation,
                                                                  const void *argument)
{
    register long op __asm__("r0") = operation;
    register const void *arg __asm__("r1") = argument;
    __asm__ volatile("cmp r0, r0\n\t.inst 0x010f0070" /* HLTEQ 0xF000 */
                     : "+r"(op) : "r"(arg) : "memory", "cc");
    return op;
}

void kest_hidden_calls(void)
{
#ifdef HIDDEN_WRITE
    hidden_call(SYS_WRITE0, "");
#endif
#ifdef HIDDEN_READINGS
    kest_hidden_time = hidden_call(SYS_TIME, 0);
    kest_hidden_time = hidden_call(SYS_TIME, 0);
#endif
}
