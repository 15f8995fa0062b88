/* AMD Zynq UltraScale+ MPSoC and Versal RPU, core 0: the tightly coupled
   memories as the core itself addresses them, 64 KiB each in split mode
   (in lock-step mode each is 128 KiB at the same addresses; the program
   keeps to the first 64 KiB of each). */
MEMORY
{
    ATCM (rwx) : ORIGIN = 0x00000000, LENGTH = 64K
    BTCM (rwx) : ORIGIN = 0x00020000, LENGTH = 64K
}
KEST_STACK_SIZE = 16K;
INCLUDE tcm.ld
