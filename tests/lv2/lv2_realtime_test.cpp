// What run() must never do, watched from inside the host while it runs: no
// call of the malloc family, no mutex, no page fault after the first block,
// whatever it is sent (notes, chords over every voice, the pedal, any MIDI
// bytes, any control value, the enable switch) at any block length.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "lv2_host.hpp"

#if !defined(__SANITIZE_ADDRESS__)
// The allocator and the mutexes, counted while run() runs on this thread;
// glibc's own entry points do the work.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace {
// Per thread, so calls made by other threads during a run() are not counted. Constant initialisers
// matter as well: the hooks below are entered from the first allocation of the process, before any
// dynamic initialisation.
thread_local bool inRun = false;
thread_local long forbiddenCalls = 0;
void counted() {
    if (inRun) ++forbiddenCalls;
}
}  // namespace

extern "C" {
void* malloc(std::size_t size) {
    counted();
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
    counted();
    return __libc_calloc(count, size);
}
void* realloc(void* memory, std::size_t size) {
    counted();
    return __libc_realloc(memory, size);
}
void* memalign(std::size_t alignment, std::size_t size) {
    counted();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** memory, std::size_t alignment, std::size_t size) {
    counted();
    *memory = __libc_memalign(alignment, size);
    return *memory != nullptr ? 0 : 12;  // ENOMEM
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
    counted();
    return __libc_memalign(alignment, size);
}
void free(void* memory) {
    counted();
    __libc_free(memory);
}
int pthread_mutex_lock(pthread_mutex_t* mutex) {
    using Lock = int (*)(pthread_mutex_t*);
    // RTLD_NEXT finds the next definition after this one, the library's own; the static keeps it,
    // so the lookup happens on the first call only.
    static const Lock next = reinterpret_cast<Lock>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    counted();
    return next(mutex);
}
int pthread_mutex_trylock(pthread_mutex_t* mutex) {
    using Lock = int (*)(pthread_mutex_t*);
    static const Lock next = reinterpret_cast<Lock>(dlsym(RTLD_NEXT, "pthread_mutex_trylock"));
    counted();
    return next(mutex);
}
}

namespace {

using lv2test::Host;
using lv2test::MidiEvent;
using lv2test::Signal;

long minorFaults = 0, majorFaults = 0;
int runs = 0;

// The kernel's counters only grow and belong to the calling thread, so callers subtract two
// readings; the member pointer picks minor or major faults.
long threadFaults(long rusage::*field) {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.*field;
}

// Brackets one run(). Entering, the readings are taken before inRun is set, and leaving, inRun is
// cleared before they are taken again, so the watcher's own work never counts as a forbidden call.
// The first block is excused from the fault count only: its allocations and locks still count.
void watchRun(bool entering) {
    static long minorBefore = 0, majorBefore = 0;
    if (entering) {
        minorBefore = threadFaults(&rusage::ru_minflt);
        majorBefore = threadFaults(&rusage::ru_majflt);
        inRun = true;
        return;
    }
    inRun = false;
    // The first block may meet pages for the first time.
    if (runs++ == 0) return;
    minorFaults += threadFaults(&rusage::ru_minflt) - minorBefore;
    majorFaults += threadFaults(&rusage::ru_majflt) - majorBefore;
}

// Pedal down and twenty notes, 30 to 87 in steps of three, on frames 0 to 19, then one to five
// arbitrary bytes every 97 frames. The seed is fixed, so each call with the same length gives the
// same events. The pedal's release is appended last though its frame is the middle one: the list
// is not sorted by frame.
std::vector<MidiEvent> busyMidi(uint32_t frames) {
    std::vector<MidiEvent> events = {{0, {0xB0, 64, 127}}};
    for (int v = 0; v < 20; ++v)
        events.push_back({static_cast<uint32_t>(v), {0x90, static_cast<uint8_t>(30 + 3 * v), 100}});
    std::mt19937 random(5);
    std::uniform_int_distribution<int> byte(0, 255);
    for (uint32_t frame = 100; frame < frames; frame += 97) {
        std::vector<uint8_t> bytes(1 + byte(random) % 5);
        for (uint8_t& b : bytes) b = static_cast<uint8_t>(byte(random));
        events.push_back({frame, bytes});
    }
    events.push_back({frames / 2, {0xB0, 64, 0}});
    return events;
}

TEST(Realtime, RunAllocatesNothingLocksNothingAndTakesNoPageFault) {
    constexpr uint32_t kFrames = 12000;
    for (const char* name : {"piano", "aulette", "lentra", "halvo"}) {
        for (uint32_t block : {1u, 64u, 1000u}) {
            Host host;
            ASSERT_TRUE(host.instantiate(name, 48000));
            const std::vector<Signal> input(host.inputs(), Signal(kFrames, 0.25f));
            const std::vector<MidiEvent> events = busyMidi(kFrames);
            host.aroundRun = watchRun;
            // Each plug-in and block length starts from zero; resetting runs also excuses the
            // first block of the new instance.
            forbiddenCalls = minorFaults = majorFaults = runs = 0;
            host.render(input, kFrames, block, events);
            host.setControl("enabled", 0.0f);
            host.render(input, kFrames, block, events);
            host.setControl("enabled", 1.0f);
            for (const std::string& symbol : host.controlSymbols()) {
                // One control at a time takes each extreme, the enable switch among them.
                for (float value : {NAN, INFINITY, -1e30f}) {
                    host.setControl(symbol, value);
                    host.render(input, 1000, block, events);
                }
                // Leaves a finite value behind, and the plug-in switched on, so that the next
                // symbol's extremes are met by a running engine.
                host.setControl(symbol, symbol == "enabled" ? 1.0f : 0.5f);
            }
            host.aroundRun = nullptr;
            EXPECT_EQ(forbiddenCalls, 0) << name << " in blocks of " << block;
            // Faults are summed from the second run() on, so with fewer than two the fault check
            // would pass having measured nothing.
            EXPECT_GT(runs, 1);
#if !defined(ORVEX_EMULATED_TARGET)
            // Under the emulator its own faults are the thread's too.
            EXPECT_EQ(minorFaults + majorFaults, 0) << name << " in blocks of " << block;
#endif
        }
    }
}

}  // namespace
#else
TEST(Realtime, RunAllocatesNothingLocksNothingAndTakesNoPageFault) {
    GTEST_SKIP() << "the sanitizer's allocator is not interposed";
}
#endif
