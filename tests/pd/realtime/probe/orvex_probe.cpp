// A probe of the audio path, preloaded into Pd (LD_PRELOAD). It wraps the
// perform routine of every plug-in that Pd loads from the folders named in
// ORVEX_PROBE_WRAP and counts, only while such a routine runs: calls of the
// malloc family, of mutexes, condition variables and other locks, system calls
// (from any code, libc's own included: Linux syscall user dispatch), page
// faults (getrusage of the thread) and the thread's CPU time. One line per
// perform call goes to the file ORVEX_PROBE_LOG when Pd exits (room for
// ORVEX_PROBE_CALLS calls, 200000 by default). ORVEX_PROBE_SYSCALLS=0 leaves
// system calls uncounted (under valgrind, which carries them out itself).
//
// How a routine is wrapped: Pd's executable defines dsp_add itself, so a
// preloaded definition cannot take its place. Instead the probe interposes
// dlopen and, in each plug-in it wraps, points the plug-in's own GOT slot of
// dsp_add at a replacement that puts the wrapper in the chain in front of
// the plug-in's routine.
//
// Loaded as a Pd library as well (`-lib DIR/orvex_probe`), it binds the
// receiver "orvex-probe": "phase NAME" labels the perform calls that follow,
// so that a patch can say which event it is going through.
//
// x86-64 Linux only (raw system calls and the signal frame's registers).
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <m_pd.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#ifndef PR_SET_SYSCALL_USER_DISPATCH
#define PR_SET_SYSCALL_USER_DISPATCH 59
#define PR_SYS_DISPATCH_OFF 0
#define PR_SYS_DISPATCH_ON 1
#define SYSCALL_DISPATCH_FILTER_ALLOW 0
#define SYSCALL_DISPATCH_FILTER_BLOCK 1
#endif

#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

// ------------------------------------------------------------ exempt region
// System calls made from these few instructions always pass, whatever the
// selector says: the SIGSYS handler carries out the trapped call here, and
// returns from the signal through its own restorer here (glibc's restorer
// lies outside and would be trapped again). The kernel checks the address
// after the syscall instruction, hence the ud2 that ends the region.
extern "C" {
long orvex_probe_raw_syscall(long number, long a1, long a2, long a3, long a4, long a5, long a6);
void orvex_probe_restorer();
extern const char orvex_probe_exempt_begin[];
extern const char orvex_probe_exempt_end[];
}
asm(R"(
    .text
    .p2align 4
    .hidden orvex_probe_exempt_begin
    .hidden orvex_probe_exempt_end
    .hidden orvex_probe_raw_syscall
    .hidden orvex_probe_restorer
orvex_probe_exempt_begin:
orvex_probe_raw_syscall:
    movq %rdi, %rax
    movq %rsi, %rdi
    movq %rdx, %rsi
    movq %rcx, %rdx
    movq %r8, %r10
    movq %r9, %r8
    movq 8(%rsp), %r9
    syscall
    ret
orvex_probe_restorer:
    movq $15, %rax
    syscall
    ud2
orvex_probe_exempt_end:
)");

namespace {

// ----------------------------------------------------------------- counters
struct Counts {
    uint32_t mallocs;
    uint32_t locks;
    uint32_t syscalls;
    int32_t firstSyscall;  // number of the first system call, or -1
};

// Per thread: whether a wrapped perform routine runs, and what it did so far.
thread_local bool tlsInPerform __attribute__((tls_model("initial-exec")));
thread_local Counts tlsCounts __attribute__((tls_model("initial-exec")));

// The dispatch selector: BLOCK only while a wrapped routine runs.
volatile char selector = SYSCALL_DISPATCH_FILTER_ALLOW;

enum DispatchState { kDispatchUntried, kDispatchOn, kDispatchOff, kDispatchFailed };
DispatchState dispatchState = kDispatchUntried;
int dispatchErrno = 0;
std::atomic<uint32_t> trappedOutsidePerform{0};

inline void countMalloc() {
    if (tlsInPerform) ++tlsCounts.mallocs;
}
inline void countLock() {
    if (tlsInPerform) ++tlsCounts.locks;
}

// ------------------------------------------------------ per-call record log
constexpr int kMaxInstances = 256;
constexpr int kMaxPhases = 64;
constexpr int kNameLength = 48;

struct Instance {
    t_perfroutine routine;
    t_int object;
    char name[kNameLength];
    uint32_t calls;
};

struct CallRecord {
    uint32_t block;  // the instance's own call count before this call
    uint16_t instance;
    uint16_t phase;
    uint32_t mallocs;
    uint32_t locks;
    uint32_t syscalls;
    int32_t firstSyscall;
    uint32_t faults;
    uint32_t cpuNanoseconds;
};

Instance instances[kMaxInstances];
int instanceCount = 0;
char phaseNames[kMaxPhases][kNameLength] = {"start"};
int phaseCount = 1;
int currentPhase = 0;

CallRecord* records = nullptr;
std::size_t recordCapacity = 0;
std::size_t recordCount = 0;
std::size_t droppedRecords = 0;
const char* logPath = nullptr;
bool syscallsWanted = true;

// Folders whose plug-ins are wrapped (from ORVEX_PROBE_WRAP, ':'-separated).
char wrapFolders[4096];

void (*realDspAddv)(t_perfroutine, int, t_int*) = nullptr;
void* (*realDlopen)(const char*, int) = nullptr;

// ----------------------------------------------------- the SIGSYS handler
// Counts the trapped call and carries it out, so that the program goes on as
// if nothing had happened. It calls nothing that could make a system call.
void onTrappedSyscall(int, siginfo_t* info, void* context) {
    auto* registers = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
    const long number = info->si_syscall;
    if (tlsInPerform) {
        if (tlsCounts.syscalls++ == 0) tlsCounts.firstSyscall = static_cast<int32_t>(number);
    } else {
        trappedOutsidePerform.fetch_add(1, std::memory_order_relaxed);
    }
    registers[REG_RAX] =
        orvex_probe_raw_syscall(number, registers[REG_RDI], registers[REG_RSI], registers[REG_RDX],
                                registers[REG_R10], registers[REG_R8], registers[REG_R9]);
}

// The kernel's own sigaction record: glibc's sigaction would put its own
// restorer in, outside the exempt region.
struct KernelSigaction {
    void (*handler)(int, siginfo_t*, void*);
    unsigned long flags;
    void (*restorer)();
    uint64_t mask;
};
constexpr unsigned long kSaRestorer = 0x04000000;

// Switches dispatch on for the calling thread (the one that runs the chain).
void enableDispatch() {
    if (!syscallsWanted) {
        dispatchState = kDispatchOff;
        return;
    }
    KernelSigaction action{};
    action.handler = onTrappedSyscall;
    action.flags = SA_SIGINFO | kSaRestorer;
    action.restorer = orvex_probe_restorer;
    if (syscall(SYS_rt_sigaction, SIGSYS, &action, nullptr, sizeof(action.mask)) != 0) {
        dispatchErrno = errno;
        dispatchState = kDispatchFailed;
        return;
    }
    sigset_t sigsys;
    sigemptyset(&sigsys);
    sigaddset(&sigsys, SIGSYS);
    pthread_sigmask(SIG_UNBLOCK, &sigsys, nullptr);
    const auto begin = reinterpret_cast<unsigned long>(orvex_probe_exempt_begin);
    const auto length = reinterpret_cast<unsigned long>(orvex_probe_exempt_end) - begin;
    if (prctl(PR_SET_SYSCALL_USER_DISPATCH, PR_SYS_DISPATCH_ON, begin, length, &selector) != 0) {
        dispatchErrno = errno;
        dispatchState = kDispatchFailed;
        return;
    }
    dispatchState = kDispatchOn;
}

uint64_t threadCpuNanoseconds() {
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

long threadFaults() {
    rusage usage;
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt + usage.ru_majflt;
}

// --------------------------------------------------------------- the wrapper
// In the chain: w[1] the plug-in's routine, w[2] the instance, then the
// routine's own arguments. The routine sees w + 2 as its argument vector and
// returns the end of this whole entry.
t_int* probePerform(t_int* w) {
    const auto routine = reinterpret_cast<t_perfroutine>(w[1]);
    Instance& instance = instances[w[2]];
    if (dispatchState == kDispatchUntried) enableDispatch();

    const long faultsBefore = threadFaults();
    const uint64_t cpuBefore = threadCpuNanoseconds();
    tlsCounts = Counts{0, 0, 0, -1};
    tlsInPerform = true;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    selector = SYSCALL_DISPATCH_FILTER_BLOCK;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    t_int* next = routine(w + 2);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    selector = SYSCALL_DISPATCH_FILTER_ALLOW;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    tlsInPerform = false;
    const uint64_t cpuAfter = threadCpuNanoseconds();
    const long faultsAfter = threadFaults();

    if (recordCount < recordCapacity) {
        CallRecord& record = records[recordCount++];
        record.block = instance.calls;
        record.instance = static_cast<uint16_t>(w[2]);
        record.phase = static_cast<uint16_t>(currentPhase);
        record.mallocs = tlsCounts.mallocs;
        record.locks = tlsCounts.locks;
        record.syscalls = tlsCounts.syscalls;
        record.firstSyscall = tlsCounts.firstSyscall;
        record.faults = static_cast<uint32_t>(faultsAfter - faultsBefore);
        const uint64_t spent = cpuAfter - cpuBefore;
        record.cpuNanoseconds = spent > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(spent);
    } else if (records != nullptr) {
        ++droppedRecords;
    }
    ++instance.calls;
    return next;
}

// The plug-in's name: its file name without folder and extension.
void libraryName(const void* address, char* name) {
    Dl_info info;
    const char* file = "?";
    if (dladdr(address, &info) != 0 && info.dli_fname != nullptr) file = info.dli_fname;
    const char* base = std::strrchr(file, '/');
    base = base != nullptr ? base + 1 : file;
    std::snprintf(name, kNameLength, "%s", base);
    char* dot = std::strchr(name, '.');
    if (dot != nullptr) *dot = '\0';
}

// What a wrapped plug-in's calls of dsp_add reach instead of Pd's.
void probeDspAdd(t_perfroutine routine, int n, ...) {
    constexpr int kMaxArguments = 64;
    t_int vector[kMaxArguments + 2];
    if (n < 0 || n > kMaxArguments) n = 0;
    va_list arguments;
    va_start(arguments, n);
    for (int i = 0; i < n; ++i) vector[2 + i] = va_arg(arguments, t_int);
    va_end(arguments);
    const t_int object = n > 0 ? vector[2] : 0;
    int index = 0;
    while (index < instanceCount &&
           (instances[index].routine != routine || instances[index].object != object))
        ++index;
    if (index == instanceCount && instanceCount < kMaxInstances) {
        Instance& fresh = instances[instanceCount++];
        fresh.routine = routine;
        fresh.object = object;
        fresh.calls = 0;
        libraryName(reinterpret_cast<const void*>(routine), fresh.name);
    }
    if (index == kMaxInstances) {  // table full: not wrapped
        realDspAddv(routine, n, vector + 2);
        return;
    }
    vector[0] = reinterpret_cast<t_int>(routine);
    vector[1] = index;
    realDspAddv(probePerform, n + 2, vector);
}

// ------------------------------------------------------ GOT slot of dsp_add
bool inWrappedFolder(const char* path) {
    if (path == nullptr || wrapFolders[0] == '\0') return false;
    const char* folder = wrapFolders;
    while (*folder != '\0') {
        const char* end = std::strchr(folder, ':');
        const std::size_t length =
            end != nullptr ? static_cast<std::size_t>(end - folder) : std::strlen(folder);
        if (length > 0 && std::strncmp(path, folder, length) == 0 && path[length] == '/' &&
            std::strchr(path + length + 1, '/') == nullptr)
            return true;
        if (end == nullptr) break;
        folder = end + 1;
    }
    return false;
}

void redirectSlot(void** slot) {
    const long page = sysconf(_SC_PAGESIZE);
    auto* start = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(slot) & ~(page - 1));
    mprotect(start, page, PROT_READ | PROT_WRITE);  // the slot may lie in RELRO
    *slot = reinterpret_cast<void*>(probeDspAdd);
    // Left writable: the plug-in's GOT is not written by anyone else.
}

// Points every relocation of `dsp_add` in the loaded library at probeDspAdd.
void wrapLibrary(void* handle) {
    link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return;
    const ElfW(Sym)* symbols = nullptr;
    const char* strings = nullptr;
    const ElfW(Rela) * tables[2] = {nullptr, nullptr};
    std::size_t sizes[2] = {0, 0};
    for (const ElfW(Dyn)* entry = map->l_ld; entry->d_tag != DT_NULL; ++entry) {
        switch (entry->d_tag) {
            case DT_SYMTAB:
                symbols = reinterpret_cast<const ElfW(Sym)*>(entry->d_un.d_ptr);
                break;
            case DT_STRTAB:
                strings = reinterpret_cast<const char*>(entry->d_un.d_ptr);
                break;
            case DT_JMPREL:
                tables[0] = reinterpret_cast<const ElfW(Rela)*>(entry->d_un.d_ptr);
                break;
            case DT_PLTRELSZ:
                sizes[0] = entry->d_un.d_val;
                break;
            case DT_RELA:
                tables[1] = reinterpret_cast<const ElfW(Rela)*>(entry->d_un.d_ptr);
                break;
            case DT_RELASZ:
                sizes[1] = entry->d_un.d_val;
                break;
            default:
                break;
        }
    }
    if (symbols == nullptr || strings == nullptr) return;
    for (int t = 0; t < 2; ++t) {
        if (tables[t] == nullptr) continue;
        for (std::size_t i = 0; i < sizes[t] / sizeof(ElfW(Rela)); ++i) {
            const ElfW(Rela)& relocation = tables[t][i];
            const auto type = ELF64_R_TYPE(relocation.r_info);
            if (type != R_X86_64_JUMP_SLOT && type != R_X86_64_GLOB_DAT) continue;
            const char* name = strings + symbols[ELF64_R_SYM(relocation.r_info)].st_name;
            if (std::strcmp(name, "dsp_add") == 0)
                redirectSlot(reinterpret_cast<void**>(map->l_addr + relocation.r_offset));
        }
    }
}

// ------------------------------------------------------------- the log file
// Set in the Pd process, once it loads the probe as a library or a wrapped
// plug-in: other programs that inherit the preload (timeout, a shell) write
// no log over Pd's.
bool inPd = false;

void writeLog() {
    if (logPath == nullptr || !inPd) return;
    FILE* out = std::fopen(logPath, "w");
    if (out == nullptr) return;
    const char* dispatch[] = {"untried", "on", "off", "failed"};
    std::fprintf(out, "dispatch %s %d\n", dispatch[dispatchState], dispatchErrno);
    std::fprintf(out, "trapped-outside-perform %u\n", trappedOutsidePerform.load());
    std::fprintf(out, "dropped %zu\n", droppedRecords);
    for (int i = 0; i < instanceCount; ++i)
        std::fprintf(out, "instance %d %s\n", i, instances[i].name);
    for (int i = 0; i < phaseCount; ++i) std::fprintf(out, "phase %d %s\n", i, phaseNames[i]);
    std::fprintf(
        out, "# call instance phase block mallocs locks syscalls first-syscall faults cpu-ns\n");
    for (std::size_t i = 0; i < recordCount; ++i) {
        const CallRecord& r = records[i];
        std::fprintf(out, "call %u %u %u %u %u %u %d %u %u\n", r.instance, r.phase, r.block,
                     r.mallocs, r.locks, r.syscalls, r.firstSyscall, r.faults, r.cpuNanoseconds);
    }
    std::fclose(out);
}

__attribute__((constructor)) void startProbe() {
    const char* folders = std::getenv("ORVEX_PROBE_WRAP");
    if (folders != nullptr) std::snprintf(wrapFolders, sizeof(wrapFolders), "%s", folders);
    const char* syscalls = std::getenv("ORVEX_PROBE_SYSCALLS");
    syscallsWanted = syscalls == nullptr || std::strcmp(syscalls, "0") != 0;
    logPath = std::getenv("ORVEX_PROBE_LOG");
    if (logPath == nullptr) return;
    const char* calls = std::getenv("ORVEX_PROBE_CALLS");
    recordCapacity = calls != nullptr ? std::strtoul(calls, nullptr, 10) : 200000;
    // Faulted in now, so that writing a record never faults inside the
    // measured stretch of the next call.
    void* memory = mmap(nullptr, recordCapacity * sizeof(CallRecord), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (memory == MAP_FAILED) {
        recordCapacity = 0;
        return;
    }
    records = static_cast<CallRecord*>(memory);
    std::memset(records, 0, recordCapacity * sizeof(CallRecord));
}

__attribute__((destructor)) void stopProbe() { writeLog(); }

// ------------------------------------------------- the "orvex-probe" receiver
t_class* receiverClass = nullptr;

void receivePhase(t_pd*, t_symbol* name) {
    int index = 0;
    while (index < phaseCount && std::strcmp(phaseNames[index], name->s_name) != 0) ++index;
    if (index == phaseCount) {
        if (phaseCount == kMaxPhases) return;
        std::snprintf(phaseNames[phaseCount++], kNameLength, "%s", name->s_name);
    }
    currentPhase = index;
}

}  // namespace

// ------------------------------------------------------------- interposers
PROBE_EXPORT void* dlopen(const char* file, int mode) {
    if (realDlopen == nullptr)
        realDlopen = reinterpret_cast<void* (*)(const char*, int)>(dlsym(RTLD_NEXT, "dlopen"));
    void* handle = realDlopen(file, mode);
    if (handle != nullptr && inWrappedFolder(file)) {
        if (realDspAddv == nullptr)
            realDspAddv = reinterpret_cast<void (*)(t_perfroutine, int, t_int*)>(
                dlsym(RTLD_DEFAULT, "dsp_addv"));
        if (realDspAddv != nullptr) {
            inPd = true;
            wrapLibrary(handle);
        }
    }
    return handle;
}

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
void* __libc_memalign(size_t, size_t);
void* __libc_valloc(size_t);
void* __libc_pvalloc(size_t);
}

PROBE_EXPORT void* malloc(size_t size) {
    countMalloc();
    return __libc_malloc(size);
}
PROBE_EXPORT void* calloc(size_t count, size_t size) {
    countMalloc();
    return __libc_calloc(count, size);
}
PROBE_EXPORT void* realloc(void* pointer, size_t size) {
    countMalloc();
    return __libc_realloc(pointer, size);
}
PROBE_EXPORT void free(void* pointer) {
    countMalloc();
    __libc_free(pointer);
}
PROBE_EXPORT void* memalign(size_t alignment, size_t size) {
    countMalloc();
    return __libc_memalign(alignment, size);
}
PROBE_EXPORT void* aligned_alloc(size_t alignment, size_t size) {
    countMalloc();
    return __libc_memalign(alignment, size);
}
PROBE_EXPORT void* valloc(size_t size) {
    countMalloc();
    return __libc_valloc(size);
}
PROBE_EXPORT void* pvalloc(size_t size) {
    countMalloc();
    return __libc_pvalloc(size);
}
PROBE_EXPORT int posix_memalign(void** result, size_t alignment, size_t size) {
    countMalloc();
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* memory = __libc_memalign(alignment, size);
    if (memory == nullptr) return ENOMEM;
    *result = memory;
    return 0;
}

// Lock calls: counted, then passed on to the next definition (libc's).
// (No function-local static: its guard could itself take a lock.)
#define PROBE_FORWARD_LOCK(name, signature, arguments)                                 \
    namespace {                                                                        \
    int(*real_##name) signature = nullptr;                                             \
    }                                                                                  \
    PROBE_EXPORT int name signature {                                                  \
        if (real_##name == nullptr)                                                    \
            real_##name = reinterpret_cast<int(*) signature>(dlsym(RTLD_NEXT, #name)); \
        countLock();                                                                   \
        return real_##name arguments;                                                  \
    }

PROBE_FORWARD_LOCK(pthread_mutex_lock, (pthread_mutex_t * m), (m))
PROBE_FORWARD_LOCK(pthread_mutex_trylock, (pthread_mutex_t * m), (m))
PROBE_FORWARD_LOCK(pthread_mutex_timedlock, (pthread_mutex_t * m, const timespec* t), (m, t))
PROBE_FORWARD_LOCK(pthread_mutex_unlock, (pthread_mutex_t * m), (m))
PROBE_FORWARD_LOCK(pthread_cond_wait, (pthread_cond_t * c, pthread_mutex_t* m), (c, m))
PROBE_FORWARD_LOCK(pthread_cond_timedwait,
                   (pthread_cond_t * c, pthread_mutex_t* m, const timespec* t), (c, m, t))
PROBE_FORWARD_LOCK(pthread_cond_signal, (pthread_cond_t * c), (c))
PROBE_FORWARD_LOCK(pthread_cond_broadcast, (pthread_cond_t * c), (c))
PROBE_FORWARD_LOCK(pthread_rwlock_rdlock, (pthread_rwlock_t * l), (l))
PROBE_FORWARD_LOCK(pthread_rwlock_wrlock, (pthread_rwlock_t * l), (l))
PROBE_FORWARD_LOCK(pthread_rwlock_unlock, (pthread_rwlock_t * l), (l))
PROBE_FORWARD_LOCK(pthread_spin_lock, (pthread_spinlock_t * l), (l))
PROBE_FORWARD_LOCK(pthread_spin_unlock, (pthread_spinlock_t * l), (l))
PROBE_FORWARD_LOCK(sem_wait, (sem_t * s), (s))
PROBE_FORWARD_LOCK(sem_timedwait, (sem_t * s, const timespec* t), (s, t))
PROBE_FORWARD_LOCK(sem_post, (sem_t * s), (s))

// Pd's setup call of the library (`-lib DIR/orvex_probe`).
PROBE_EXPORT void orvex_probe_setup() {
    inPd = true;
    receiverClass =
        class_new(gensym("orvex-probe"), nullptr, nullptr, sizeof(t_pd), CLASS_PD, A_NULL);
    class_addmethod(receiverClass,
                    reinterpret_cast<t_method>(reinterpret_cast<void (*)()>(receivePhase)),
                    gensym("phase"), A_SYMBOL, A_NULL);
    t_pd* receiver = pd_new(receiverClass);
    pd_bind(receiver, gensym("orvex-probe"));
}
