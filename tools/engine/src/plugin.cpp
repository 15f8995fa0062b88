// The model inside QEMU (9.0 on), as a TCG plug-in, in place of reading
// QEMU's text trace:
//
//   -plugin libkestralon-engine-plugin.so,table=TABLE,out=FILE
//
// It builds, for every executed instruction, the record the trace reader
// builds from the text trace, and hands it to the same model (model.hpp),
// so the two paths give the same figures; FILE gets the same JSON when
// QEMU exits. A record holds only the registers the model reads of that
// instruction, read when it executes: the flags of a conditional one (and
// the state of one the table does not list), a load or store's base and
// offset registers, a divide's operands, and SP and LR at a measured
// routine's entry and return. Which ones is decided once, at translation.
//
// Debian ships no qemu-plugin.h: what is used of the API (version 2, QEMU
// 9.0's, the least that QEMU 10 takes) is declared here, from QEMU's
// documented plug-in interface, with the two GLib types it passes.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <unordered_map>

#include "model.hpp"
#include "table.hpp"

extern "C" {

using qemu_plugin_id_t = uint64_t;
struct qemu_plugin_tb;
struct qemu_plugin_insn;
struct qemu_plugin_register;
struct qemu_info_t {
    const char* target_name;
    struct {
        int min;
        int cur;
    } version;
    bool system_emulation;
};
enum qemu_plugin_cb_flags { QEMU_PLUGIN_CB_NO_REGS, QEMU_PLUGIN_CB_R_REGS };
struct qemu_plugin_reg_descriptor {
    qemu_plugin_register* handle;
    const char* name;
    const char* feature;
};
struct GArray {
    char* data;
    unsigned len;
};
struct GByteArray {
    uint8_t* data;
    unsigned len;
};
using qemu_plugin_tb_trans_cb_t = void (*)(qemu_plugin_id_t, qemu_plugin_tb*);
using qemu_plugin_vcpu_udata_cb_t = void (*)(unsigned int, void*);
using qemu_plugin_udata_cb_t = void (*)(qemu_plugin_id_t, void*);
using qemu_plugin_vcpu_simple_cb_t = void (*)(qemu_plugin_id_t, unsigned int);

void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t, qemu_plugin_tb_trans_cb_t);
void qemu_plugin_register_vcpu_init_cb(qemu_plugin_id_t, qemu_plugin_vcpu_simple_cb_t);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t, qemu_plugin_udata_cb_t, void*);
size_t qemu_plugin_tb_n_insns(const qemu_plugin_tb*);
qemu_plugin_insn* qemu_plugin_tb_get_insn(const qemu_plugin_tb*, size_t);
size_t qemu_plugin_insn_size(const qemu_plugin_insn*);
uint64_t qemu_plugin_insn_vaddr(const qemu_plugin_insn*);
void qemu_plugin_register_vcpu_insn_exec_cb(qemu_plugin_insn*, qemu_plugin_vcpu_udata_cb_t,
                                            qemu_plugin_cb_flags, void*);
GArray* qemu_plugin_get_registers(void);
int qemu_plugin_read_register(qemu_plugin_register*, GByteArray*);
GByteArray* g_byte_array_new(void);
GByteArray* g_byte_array_set_size(GByteArray*, unsigned);

__attribute__((visibility("default"))) extern const int qemu_plugin_version;
const int qemu_plugin_version = 2;
__attribute__((visibility("default"))) int qemu_plugin_install(qemu_plugin_id_t, const qemu_info_t*,
                                                               int, char**);
}

namespace {

using namespace engine;

constexpr int kSp = 13, kLr = 14, kPsr = 16;
constexpr uint32_t kThumb = 0x20;
constexpr int kMostReads = 3;

// One translated instruction, and what its record needs read.
struct Site {
    uint32_t pc = 0;
    const Instruction* instruction = nullptr;  // null: unlisted, found by the state read
    bool read_psr = false;
    int reads = 0;
    int8_t read[kMostReads] = {};
};

struct Plugin {
    std::unique_ptr<Table> table;
    std::unique_ptr<Engine> engine;
    std::string out;
    qemu_plugin_register* registers[17] = {};
    GByteArray* buffer = nullptr;
    std::unordered_map<uint32_t, Site*> sites;  // one per address, kept across retranslations
    std::deque<Site> storage;
    uint64_t records = 0;
    bool failed = false;
};

// Never destroyed: QEMU calls at_exit from exit(), after the destructors of
// a library loaded later than its own exit handler was registered.
Plugin& plugin = *new Plugin;

uint32_t read_register(int number) {
    g_byte_array_set_size(plugin.buffer, 0);
    int got = qemu_plugin_read_register(plugin.registers[number], plugin.buffer);
    uint32_t value = 0;
    if (got >= 4) std::memcpy(&value, plugin.buffer->data, 4);  // the host is little-endian
    return value;
}

void add_read(Site& site, int number) {
    if (number < 0 || number >= kPc) return;  // the PC is the record's own address
    for (int k = 0; k < site.reads; ++k)
        if (site.read[k] == number) return;
    if (site.reads < kMostReads) site.read[site.reads++] = static_cast<int8_t>(number);
}

Site* site_for(uint32_t pc) {
    auto found = plugin.sites.find(pc);
    if (found != plugin.sites.end()) return found->second;
    Site& site = plugin.storage.emplace_back();
    site.pc = pc;
    site.instruction = plugin.table->listed(pc);
    const Instruction* i = site.instruction;
    if (i == nullptr) {
        site.read_psr = true;
    } else {
        site.read_psr = i->condition >= 0;
        if (is_memory(i->kind)) {
            add_read(site, i->base);
            add_read(site, i->offset_register);
        }
        if (i->kind == Kind::Divide) {
            add_read(site, i->normal[0] & 15);
            add_read(site, i->normal[1] & 15);
        }
    }
    plugin.sites.emplace(pc, &site);
    return &site;
}

void on_instruction(unsigned int, void* data) {
    const Site& site = *static_cast<const Site*>(data);
    Record record{};
    record.r[kPc] = site.pc;
    for (int k = 0; k < site.reads; ++k) record.r[site.read[k]] = read_register(site.read[k]);
    const Instruction* i = site.instruction;
    if (site.read_psr) {
        record.psr = read_register(kPsr);
        if (i == nullptr) i = &plugin.table->at(site.pc, record.psr & kThumb);
    } else if (i->thumb) {
        record.psr = kThumb;
    }
    if (plugin.engine->wants_stack(site.pc)) {
        record.r[kSp] = read_register(kSp);
        record.r[kLr] = read_register(kLr);
    }
    ++plugin.records;
    plugin.engine->record(record, *i);
}

void on_translation(qemu_plugin_id_t, qemu_plugin_tb* tb) {
    size_t count = qemu_plugin_tb_n_insns(tb);
    for (size_t n = 0; n < count; ++n) {
        qemu_plugin_insn* insn = qemu_plugin_tb_get_insn(tb, n);
        Site* site = site_for(static_cast<uint32_t>(qemu_plugin_insn_vaddr(insn)));
        // Registers are read right in a callback that says so (R_REGS);
        // SP and LR may be wanted at any instruction of a measured call.
        bool reads = site->read_psr || site->reads > 0 || plugin.table->function_entry >= 0;
        qemu_plugin_register_vcpu_insn_exec_cb(
            insn, on_instruction, reads ? QEMU_PLUGIN_CB_R_REGS : QEMU_PLUGIN_CB_NO_REGS, site);
    }
}

void on_vcpu_init(qemu_plugin_id_t, unsigned int) {
    static const char* const names[17] = {"r0", "r1",  "r2",  "r3",  "r4", "r5", "r6", "r7",  "r8",
                                          "r9", "r10", "r11", "r12", "sp", "lr", "pc", "cpsr"};
    GArray* all = qemu_plugin_get_registers();
    auto* descriptors = reinterpret_cast<qemu_plugin_reg_descriptor*>(all->data);
    for (unsigned n = 0; n < all->len; ++n)
        for (int r = 0; r < 17; ++r)
            if (std::strcmp(descriptors[n].name, names[r]) == 0)
                plugin.registers[r] = descriptors[n].handle;
    for (int r = 0; r < 17; ++r)
        if (plugin.registers[r] == nullptr) {
            std::fprintf(stderr, "kestralon-engine-plugin: QEMU names no register %s\n", names[r]);
            plugin.failed = true;
        }
}

void at_exit(qemu_plugin_id_t, void*) {
    std::FILE* out = std::fopen(plugin.out.c_str(), "w");
    if (out == nullptr) {
        std::fprintf(stderr, "kestralon-engine-plugin: cannot write %s\n", plugin.out.c_str());
        return;
    }
    if (!plugin.failed) {
        plugin.engine->finish();
        plugin.engine->write(plugin.records, plugin.records, out);
    }
    std::fclose(out);
}

}  // namespace

int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t*, int argc, char** argv) {
    std::string table;
    for (int n = 0; n < argc; ++n) {
        if (std::strncmp(argv[n], "table=", 6) == 0) table = argv[n] + 6;
        if (std::strncmp(argv[n], "out=", 4) == 0) plugin.out = argv[n] + 4;
    }
    if (table.empty() || plugin.out.empty()) {
        std::fprintf(stderr, "kestralon-engine-plugin: give table=TABLE,out=FILE\n");
        return -1;
    }
    try {
        plugin.table = std::make_unique<Table>(table);
        plugin.engine = std::make_unique<Engine>(*plugin.table);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kestralon-engine-plugin: %s\n", error.what());
        return -1;
    }
    plugin.buffer = g_byte_array_new();
    qemu_plugin_register_vcpu_init_cb(id, on_vcpu_init);
    qemu_plugin_register_vcpu_tb_trans_cb(id, on_translation);
    qemu_plugin_register_atexit_cb(id, at_exit, nullptr);
    return 0;
}
