/*
 * A TCG plug-in for qemu-user (qemu-arm, qemu-aarch64 from Debian's
 * qemu-user, 7.2) that counts the guest instructions a program executes and
 * charges them to the files of the guest's address space:
 *
 *   qemu-arm -plugin insn-count.so,out=FILE,detail=TEXT -L SYSROOT PROGRAM ...
 *
 * Every translated block gets its own counter, raised by the block's length
 * each time it runs (an inline add: exact, and nearly free). At exit the
 * counters are charged to the mappings of qemu's own address space
 * (/proc/self/maps), which hold the guest's at the guest base (a block's host
 * address less its guest address). FILE (default: stderr) receives
 *
 *   total INSTRUCTIONS
 *   file INSTRUCTIONS PATH              one line per mapped file, and
 *                                       "[anonymous]" for code outside files
 *   block ADDRESS INSTRUCTIONS PATH     per block start, for the files whose
 *                                       path contains TEXT; ADDRESS is the
 *                                       address inside the ELF file, in decimal
 *
 * No QEMU header ships with Debian: the few calls of plug-in API version 1
 * used here are declared below as QEMU 7.2 defines them.
 */
#include <inttypes.h>
#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* ---- QEMU 7.2 plug-in API, version 1 (the parts used) ---- */
typedef uint64_t qemu_plugin_id_t;
typedef struct {
    const char* target_name;
    struct {
        int min;
        int cur;
    } version;
    bool system_emulation;
    union {
        struct {
            int smp_vcpus;
            int max_vcpus;
        } system;
    };
} qemu_info_t;
struct qemu_plugin_tb;
struct qemu_plugin_insn;
enum qemu_plugin_op { QEMU_PLUGIN_INLINE_ADD_U64 };
typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t id, struct qemu_plugin_tb* tb);
typedef void (*qemu_plugin_udata_cb_t)(qemu_plugin_id_t id, void* userdata);

void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_tb_trans_cb_t cb);
void qemu_plugin_register_vcpu_tb_exec_inline(struct qemu_plugin_tb* tb, enum qemu_plugin_op op,
                                              void* ptr, uint64_t imm);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb* tb);
struct qemu_plugin_insn* qemu_plugin_tb_get_insn(const struct qemu_plugin_tb* tb, size_t idx);
void* qemu_plugin_insn_haddr(const struct qemu_plugin_insn* insn);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, qemu_plugin_udata_cb_t cb, void* userdata);

#define EXPORTED __attribute__((visibility("default")))
EXPORTED int qemu_plugin_version = 1;

/* ---- the counters ---- */

/* One translated block: its host address and the instructions it ran. The
 * same guest code may be translated more than once; each copy counts apart. */
typedef struct {
    uint64_t executed; /* raised inline by the generated code */
    uint64_t host_address;
} Block;

/* Blocks live in fixed chunks, never moved: the generated code holds
 * pointers to their counters. */
enum { kBlocksPerChunk = 16384 };
typedef struct Chunk {
    Block blocks[kBlocksPerChunk];
    int used;
    struct Chunk* next;
} Chunk;

static Chunk* chunks;
static pthread_mutex_t chunks_lock = PTHREAD_MUTEX_INITIALIZER;
static const char* out_path;
static const char* detail_text;

static Block* new_block(uint64_t host_address) {
    pthread_mutex_lock(&chunks_lock);
    if (chunks == NULL || chunks->used == kBlocksPerChunk) {
        Chunk* chunk = calloc(1, sizeof(Chunk));
        if (chunk == NULL) {
            fputs("insn-count: out of memory\n", stderr);
            abort();
        }
        chunk->next = chunks;
        chunks = chunk;
    }
    Block* block = &chunks->blocks[chunks->used++];
    block->host_address = host_address;
    pthread_mutex_unlock(&chunks_lock);
    return block;
}

static void on_translation(qemu_plugin_id_t id, struct qemu_plugin_tb* tb) {
    (void)id;
    const size_t insns = qemu_plugin_tb_n_insns(tb);
    if (insns == 0) return;
    /* In user mode a guest address maps to host address + guest base; the
     * first instruction's host address gives it for this block. */
    const uint64_t host =
        (uint64_t)(uintptr_t)qemu_plugin_insn_haddr(qemu_plugin_tb_get_insn(tb, 0));
    Block* block = new_block(host);
    qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &block->executed,
                                             insns);
}

/* ---- charging blocks to files at exit ---- */

typedef struct {
    uint64_t start, end, offset;
    char path[512];
    uint64_t executed;
} Mapping;

static int by_address(const void* a, const void* b) {
    const Block* x = a;
    const Block* y = b;
    return x->host_address < y->host_address ? -1 : x->host_address > y->host_address;
}

static void on_exit_report(qemu_plugin_id_t id, void* userdata) {
    (void)id;
    (void)userdata;
    size_t count = 0;
    for (Chunk* c = chunks; c != NULL; c = c->next) count += (size_t)c->used;
    Block* all = malloc((count ? count : 1) * sizeof(Block));
    size_t n = 0;
    for (Chunk* c = chunks; c != NULL; c = c->next) {
        memcpy(all + n, c->blocks, (size_t)c->used * sizeof(Block));
        n += (size_t)c->used;
    }
    qsort(all, n, sizeof(Block), by_address);

    size_t mapping_count = 0, mapping_capacity = 256;
    Mapping* maps = malloc(mapping_capacity * sizeof(Mapping));
    FILE* proc = fopen("/proc/self/maps", "r");
    char line[1024];
    while (proc != NULL && fgets(line, sizeof line, proc) != NULL) {
        Mapping m = {0};
        int path_at = 0;
        if (sscanf(line, "%" SCNx64 "-%" SCNx64 " %*s %" SCNx64 " %*s %*s %n", &m.start, &m.end,
                   &m.offset, &path_at) < 3) {
            continue;
        }
        const char* path = line + path_at;
        size_t length = strcspn(path, "\n");
        if (length == 0 || path[0] != '/') continue;
        if (length >= sizeof m.path) length = sizeof m.path - 1;
        memcpy(m.path, path, length);
        if (mapping_count == mapping_capacity) {
            mapping_capacity *= 2;
            maps = realloc(maps, mapping_capacity * sizeof(Mapping));
        }
        maps[mapping_count++] = m;
    }
    if (proc != NULL) fclose(proc);

    FILE* out = out_path != NULL ? fopen(out_path, "w") : stderr;
    if (out == NULL) {
        perror(out_path);
        out = stderr;
    }
    uint64_t total = 0, anonymous = 0;
    size_t m = 0;
    for (size_t i = 0; i < n; ++i) {
        const Block* b = &all[i];
        total += b->executed;
        while (m < mapping_count && maps[m].end <= b->host_address) ++m;
        if (m < mapping_count && maps[m].start <= b->host_address) {
            maps[m].executed += b->executed;
        } else {
            anonymous += b->executed;
        }
    }
    fprintf(out, "total %" PRIu64 "\n", total);
    /* A file mapped in several executable pieces is reported once. */
    for (size_t i = 0; i < mapping_count; ++i) {
        if (maps[i].executed == 0) continue;
        uint64_t sum = maps[i].executed;
        for (size_t j = i + 1; j < mapping_count; ++j) {
            if (strcmp(maps[j].path, maps[i].path) == 0) {
                sum += maps[j].executed;
                maps[j].executed = 0;
            }
        }
        fprintf(out, "file %" PRIu64 " %s\n", sum, maps[i].path);
    }
    if (anonymous != 0) fprintf(out, "file %" PRIu64 " [anonymous]\n", anonymous);

    if (detail_text != NULL && *detail_text != '\0') {
        m = 0;
        for (size_t i = 0; i < n;) {
            const Block* b = &all[i];
            uint64_t executed = 0;
            size_t j = i;
            while (j < n && all[j].host_address == b->host_address) executed += all[j++].executed;
            while (m < mapping_count && maps[m].end <= b->host_address) ++m;
            if (executed != 0 && m < mapping_count && maps[m].start <= b->host_address &&
                strstr(maps[m].path, detail_text) != NULL) {
                fprintf(out, "block %" PRIu64 " %" PRIu64 " %s\n",
                        b->host_address - maps[m].start + maps[m].offset, executed, maps[m].path);
            }
            i = j;
        }
    }
    if (out != stderr) fclose(out);
    free(maps);
    free(all);
}

EXPORTED int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t* info, int argc,
                                 char** argv) {
    if (info->system_emulation) {
        fputs("insn-count: for qemu-user only\n", stderr);
        return -1;
    }
    for (int i = 0; i < argc; ++i) {
        /* Both "out=FILE" and the older "arg=out=FILE" spelling. */
        const char* option = strncmp(argv[i], "arg=", 4) == 0 ? argv[i] + 4 : argv[i];
        if (strncmp(option, "out=", 4) == 0) {
            out_path = option + 4;
        } else if (strncmp(option, "detail=", 7) == 0) {
            detail_text = option + 7;
        } else {
            fprintf(stderr, "insn-count: unknown option %s\n", argv[i]);
            return -1;
        }
    }
    qemu_plugin_register_vcpu_tb_trans_cb(id, on_translation);
    qemu_plugin_register_atexit_cb(id, on_exit_report, NULL);
    return 0;
}
