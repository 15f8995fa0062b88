/* A program that never ends and prints nothing: its trace would grow until
   the disk is full. */
int main(void)
{
    for (;;)
        __asm__ volatile("nop");
}
