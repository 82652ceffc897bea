// [rtplant~]: a test-only Pd object that does, inside its perform routine,
// exactly what the audio path must never do, once per request, so that the
// probe's self-test can see each kind counted. The message "malloc", "lock",
// "cond", "syscall" or "fault" arms the next perform call and also does the
// same thing at once, outside the perform routine, where it must not count.
// "check" posts what the last planted system call returned next to what the
// same call returns outside.
#include <m_pd.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

enum Plant { kNone, kMalloc, kLock, kCond, kSyscall, kFault };

constexpr int kFaultPages = 64;

struct t_rtplant {
    t_object header;
    int armed;
    long plantedSyscallResult;
    char* untouched;  // pages never touched, one taken per planted fault
    int pagesUsed;
    long pageSize;
};

t_class* rtplant_class;
pthread_mutex_t plantMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t plantCondition = PTHREAD_COND_INITIALIZER;

// Memory the compiler may not optimise away.
void* volatile keep;

long doPlant(t_rtplant* x, int plant) {
    switch (plant) {
        case kMalloc:
            keep = std::malloc(64);
            std::free(keep);
            return 0;
        case kLock:
            pthread_mutex_lock(&plantMutex);
            pthread_mutex_unlock(&plantMutex);
            return 0;
        case kCond:
            pthread_cond_signal(&plantCondition);
            return 0;
        case kSyscall:
            return syscall(SYS_getppid);
        case kFault:
            if (x->untouched != nullptr && x->pagesUsed < kFaultPages)
                x->untouched[x->pageSize * x->pagesUsed++] = 1;
            return 0;
        default:
            return 0;
    }
}

t_int* rtplant_perform(t_int* w) {
    auto* x = reinterpret_cast<t_rtplant*>(w[1]);
    auto* out = reinterpret_cast<t_sample*>(w[2]);
    const int n = static_cast<int>(w[3]);
    if (x->armed != kNone) {
        const long result = doPlant(x, x->armed);
        if (x->armed == kSyscall) x->plantedSyscallResult = result;
        x->armed = kNone;
    }
    for (int i = 0; i < n; ++i) out[i] = 0;
    return w + 4;
}

void rtplant_dsp(t_rtplant* x, t_signal** sp) {
    dsp_add(rtplant_perform, 3, x, sp[0]->s_vec, static_cast<t_int>(sp[0]->s_n));
}

void rtplant_arm(t_rtplant* x, int plant) {
    x->armed = plant;
    // Outside the perform routine the same thing must not count. A fault
    // here would take a page from the planted ones: skipped.
    if (plant != kFault) doPlant(x, plant);
}

void rtplant_malloc(t_rtplant* x) { rtplant_arm(x, kMalloc); }
void rtplant_lock(t_rtplant* x) { rtplant_arm(x, kLock); }
void rtplant_cond(t_rtplant* x) { rtplant_arm(x, kCond); }
void rtplant_syscall(t_rtplant* x) { rtplant_arm(x, kSyscall); }
void rtplant_fault(t_rtplant* x) { rtplant_arm(x, kFault); }

void rtplant_check(t_rtplant* x) {
    post("rtplant~: planted getppid %ld, outside %ld", x->plantedSyscallResult,
         static_cast<long>(getppid()));
}

void* rtplant_new() {
    auto* x = reinterpret_cast<t_rtplant*>(pd_new(rtplant_class));
    x->pageSize = sysconf(_SC_PAGESIZE);
    void* pages = mmap(nullptr, x->pageSize * kFaultPages, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    x->untouched = pages == MAP_FAILED ? nullptr : static_cast<char*>(pages);
    x->plantedSyscallResult = -1;
    outlet_new(&x->header, &s_signal);
    return x;
}

void rtplant_free(t_rtplant* x) {
    if (x->untouched != nullptr) munmap(x->untouched, x->pageSize * kFaultPages);
}

template <class Function>
t_method asMethod(Function function) {
    return reinterpret_cast<t_method>(reinterpret_cast<void (*)()>(function));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void rtplant_tilde_setup() {
    rtplant_class =
        class_new(gensym("rtplant~"),
                  reinterpret_cast<t_newmethod>(reinterpret_cast<void (*)()>(rtplant_new)),
                  asMethod(rtplant_free), sizeof(t_rtplant), CLASS_DEFAULT, A_NULL);
    class_addmethod(rtplant_class, asMethod(rtplant_dsp), gensym("dsp"), A_CANT, A_NULL);
    const struct {
        const char* name;
        void (*method)(t_rtplant*);
    } plants[] = {{"malloc", rtplant_malloc},   {"lock", rtplant_lock},   {"cond", rtplant_cond},
                  {"syscall", rtplant_syscall}, {"fault", rtplant_fault}, {"check", rtplant_check}};
    for (const auto& plant : plants)
        class_addmethod(rtplant_class, asMethod(plant.method), gensym(plant.name), A_NULL);
}
