/* A QEMU TCG plug-in that counts the instructions the guest executes and
   writes, at each semihosting call, how many had run by then and where the
   call is. The tools read the file it writes to learn how many instructions
   ran between the program's two clock readings, from QEMU itself and not
   from anything the program says (tools/kestralon/program/host_count.py).

       -plugin libkest_count_traps.so,log=FILE

   FILE gets one line per executed semihosting call, "COUNT ADDRESS TIME"
   (COUNT the instructions executed up to and including the call, decimal;
   ADDRESS hexadecimal; TIME the host's clock, CLOCK_REALTIME, as the call
   is made, in seconds with nine decimals: the clock QEMU's SYS_TIME
   answers from), "conditional" after it for an ARM call that has a
   condition (counted whether or not it is taken), and at QEMU's exit the
   line "end TOTAL". Past LOG_LIMIT calls it writes "overflow" and stops
   listing them.

   It counts with one inline add a translation block (of the block's length),
   not a callback an instruction, so QEMU runs at nearly its own pace.

   QEMU 7.2's plug-in API (version 1) lets a plug-in see each instruction's
   bytes when it is translated, and run code when it executes, but not read
   registers: the call's operation (in r0) is unknown here, so the tools
   tell the clock readings by where the call is. Semihosting calls are, as
   QEMU serves them on an A- or R-profile core: ARM SVC 0x123456 and HLT
   0xF000 under any condition, Thumb SVC 0xAB and HLT 0x3C (inside an IT
   block too, which the bytes do not show: such a call is listed whether
   or not it is taken). Every instruction QEMU could serve as a call is
   listed, so a call can be listed that was not made, never the reverse.

   Debian ships no qemu-plugin.h: what is used of the API is declared here,
   from QEMU's documented plug-in interface. */
#include <inttypes.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#define EXPORTED __attribute__((visibility("default")))

/* The plug-in API: version 1 (QEMU 6.0 to 8.x) by default, version 2 (QEMU
   9.0 on, the least that 10.x takes; they refuse version 1) with
   KEST_PLUGIN_API=2. The calls made here differ only in how an inline
   counter is named and how an instruction's bytes are read. */
#ifndef KEST_PLUGIN_API
#define KEST_PLUGIN_API 1
#endif
typedef uint64_t qemu_plugin_id_t;
struct qemu_plugin_tb;
struct qemu_plugin_insn;
typedef struct {
    const char *target_name;
    struct {
        int min;
        int cur;
    } version;
    bool system_emulation;
} qemu_info_t;
enum qemu_plugin_cb_flags { QEMU_PLUGIN_CB_NO_REGS };
enum qemu_plugin_op { QEMU_PLUGIN_INLINE_ADD_U64 };
typedef void (*qemu_plugin_tb_trans_cb_t)(qemu_plugin_id_t id, struct qemu_plugin_tb *tb);
typedef void (*qemu_plugin_vcpu_udata_cb_t)(unsigned int vcpu_index, void *userdata);
typedef void (*qemu_plugin_udata_cb_t)(qemu_plugin_id_t id, void *userdata);

void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, qemu_plugin_tb_trans_cb_t cb);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, qemu_plugin_udata_cb_t cb,
                                    void *userdata);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb *tb);
struct qemu_plugin_insn *qemu_plugin_tb_get_insn(const struct qemu_plugin_tb *tb, size_t idx);
size_t qemu_plugin_insn_size(const struct qemu_plugin_insn *insn);
uint64_t qemu_plugin_insn_vaddr(const struct qemu_plugin_insn *insn);
void qemu_plugin_register_vcpu_insn_exec_cb(struct qemu_plugin_insn *insn,
                                            qemu_plugin_vcpu_udata_cb_t cb,
                                            enum qemu_plugin_cb_flags flags, void *userdata);
#if KEST_PLUGIN_API == 1
const void *qemu_plugin_insn_data(const struct qemu_plugin_insn *insn);
void qemu_plugin_register_vcpu_tb_exec_inline(struct qemu_plugin_tb *tb, enum qemu_plugin_op op,
                                              void *ptr, uint64_t imm);
#else
/* From 9.0: a counter is an entry of a scoreboard (one per vCPU), and an
   instruction's bytes are copied out. */
struct qemu_plugin_scoreboard;
typedef struct {
    struct qemu_plugin_scoreboard *score;
    size_t offset;
} qemu_plugin_u64;
size_t qemu_plugin_insn_data(const struct qemu_plugin_insn *insn, void *dest, size_t len);
struct qemu_plugin_scoreboard *qemu_plugin_scoreboard_new(size_t element_size);
uint64_t qemu_plugin_u64_get(qemu_plugin_u64 entry, unsigned int vcpu_index);
void qemu_plugin_register_vcpu_tb_exec_inline_per_vcpu(struct qemu_plugin_tb *tb,
                                                       enum qemu_plugin_op op,
                                                       qemu_plugin_u64 entry, uint64_t imm);
#endif

EXPORTED int qemu_plugin_version = KEST_PLUGIN_API;

#define LOG_LIMIT 1000000u
/* A call's callback data: its address with the flag of a conditional one,
   and above bit 32 how many instructions of its block follow it. */
#define CONDITIONAL_FLAG 1u
#define AFTER_SHIFT 32

/* The target has one core: one count. Each block adds its length when it
   starts (one inline add a block, not one an instruction), so at a call the
   instructions after it in its block are taken off. A block left early by a
   fault counts whole; such a run ends in the fault handler, a failure. */
#if KEST_PLUGIN_API == 1
static uint64_t executed;
#define EXECUTED() executed
#else
static qemu_plugin_u64 executed;
#define EXECUTED() qemu_plugin_u64_get(executed, 0)
#endif
static FILE *log_file;
static unsigned logged;

/* Whether the instruction of SIZE bytes at BYTES is a semihosting call;
   *CONDITIONAL set for an ARM one with a condition. */
static bool is_semihosting_call(const uint8_t *bytes, size_t size, bool *conditional)
{
    *conditional = false;
    if (size == 2) {
        uint16_t half = (uint16_t)(bytes[0] | bytes[1] << 8);
        return half == 0xdfab /* SVC 0xAB */ || half == 0xbabc /* HLT 0x3C */;
    }
    if (size == 4) {
        /* No 32-bit Thumb instruction starts with the low half of these,
           which are 16-bit encodings: a four-byte match is an ARM one. */
        uint32_t word = (uint32_t)bytes[0] | (uint32_t)bytes[1] << 8 |
                        (uint32_t)bytes[2] << 16 | (uint32_t)bytes[3] << 24;
        uint32_t body = word & 0x0fffffffu, condition = word >> 28;
        /* SVC 0x123456, HLT 0xF000; condition 0xF is another instruction. */
        if ((body == 0x0f123456u || body == 0x010f0070u) && condition != 0xfu) {
            *conditional = condition != 0xeu;
            return true;
        }
        return false;
    }
    return false;
}

static void on_call(unsigned int vcpu_index, void *userdata)
{
    uintptr_t data = (uintptr_t)userdata;
    uintptr_t site = data & 0xffffffffu;
    uint64_t count = EXECUTED() - (data >> AFTER_SHIFT);
    (void)vcpu_index;
    if (log_file == NULL)
        return;
    if (logged == LOG_LIMIT) {
        fputs("overflow\n", log_file);
        logged++;
    }
    if (logged > LOG_LIMIT)
        return;
    logged++;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    fprintf(log_file, "%" PRIu64 " %" PRIxPTR " %lld.%09ld%s\n", count,
            site & ~(uintptr_t)CONDITIONAL_FLAG, (long long)now.tv_sec, (long)now.tv_nsec,
            site & CONDITIONAL_FLAG ? " conditional" : "");
}

static void on_translation(qemu_plugin_id_t id, struct qemu_plugin_tb *tb)
{
    size_t count = qemu_plugin_tb_n_insns(tb);
    (void)id;
#if KEST_PLUGIN_API == 1
    qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &executed, count);
#else
    qemu_plugin_register_vcpu_tb_exec_inline_per_vcpu(tb, QEMU_PLUGIN_INLINE_ADD_U64, executed,
                                                      count);
#endif
    for (size_t i = 0; i < count; i++) {
        struct qemu_plugin_insn *insn = qemu_plugin_tb_get_insn(tb, i);
        size_t size = qemu_plugin_insn_size(insn);
#if KEST_PLUGIN_API == 1
        const uint8_t *bytes = qemu_plugin_insn_data(insn);
#else
        uint8_t bytes[4] = {0};
        if (size <= sizeof bytes)
            qemu_plugin_insn_data(insn, bytes, size);
#endif
        bool conditional;
        if (is_semihosting_call(bytes, size, &conditional)) {
            /* Instructions are aligned to two bytes: bit 0 carries the flag. */
            uintptr_t site = (uintptr_t)(qemu_plugin_insn_vaddr(insn) & 0xffffffffu) |
                             (conditional ? CONDITIONAL_FLAG : 0u) |
                             (uintptr_t)(count - 1 - i) << AFTER_SHIFT;
            qemu_plugin_register_vcpu_insn_exec_cb(insn, on_call, QEMU_PLUGIN_CB_NO_REGS,
                                                   (void *)site);
        }
    }
}

static void at_exit(qemu_plugin_id_t id, void *userdata)
{
    (void)id;
    (void)userdata;
    if (log_file == NULL)
        return;
    fprintf(log_file, "end %" PRIu64 "\n", EXECUTED());
    fclose(log_file);
    log_file = NULL;
}

EXPORTED int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t *info, int argc,
                                 char **argv)
{
    const char *path = NULL;
    (void)info;
    for (int i = 0; i < argc; i++) {
        if (strncmp(argv[i], "log=", 4) == 0)
            path = argv[i] + 4;
    }
    if (path == NULL) {
        fprintf(stderr, "kest_count_traps: give the file to write with log=FILE\n");
        return -1;
    }
    log_file = fopen(path, "w");
    if (log_file == NULL) {
        fprintf(stderr, "kest_count_traps: cannot write %s\n", path);
        return -1;
    }
#if KEST_PLUGIN_API != 1
    executed.score = qemu_plugin_scoreboard_new(sizeof(uint64_t));
    executed.offset = 0;
#endif
    qemu_plugin_register_vcpu_tb_trans_cb(id, on_translation);
    qemu_plugin_register_atexit_cb(id, at_exit, NULL);
    return 0;
}
