/* TI Sitara AM263x and AM243x R5F subsystems, core 0 in lock-step (or
   single-core) mode: the tightly coupled memories as the core itself
   addresses them, 64 KiB each. In split (dual-core) mode each core has
   32 KiB of each, too little for the program with newlib's stdio. */
MEMORY
{
    ATCM (rwx) : ORIGIN = 0x00000000, LENGTH = 64K
    BTCM (rwx) : ORIGIN = 0x00080000, LENGTH = 64K
}
KEST_STACK_SIZE = 16K;
INCLUDE tcm.ld
