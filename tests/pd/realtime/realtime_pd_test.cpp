// What the objects promise in the audio thread, checked inside the real Pd by
// the probe preloaded into it (probe/orvex_probe.cpp): no allocation, no
// lock, no system call, no page fault after the first block, whatever a
// patch does to them. The probe's self-test plants each of those once, with
// the test-only object [rtplant~], and must see exactly that.
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pd_harness.hpp"

using pdtest::Patch;

namespace {

// One perform call as the probe logged it.
struct Call {
    int instance;
    int phase;
    unsigned block;  // the instance's own count of calls before this one
    unsigned mallocs;
    unsigned locks;
    unsigned syscalls;
    int firstSyscall;
    unsigned faults;
    unsigned cpuNanoseconds;
};

struct ProbeLog {
    std::string dispatch;  // "on" when system calls were trapped
    int dispatchErrno = 0;
    unsigned trappedOutsidePerform = 0;
    unsigned dropped = 0;
    std::map<int, std::string> instances;
    std::map<int, std::string> phases;
    std::vector<Call> calls;
};

ProbeLog readProbeLog(const std::string& path) {
    ProbeLog log;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string kind;
        fields >> kind;
        if (kind == "dispatch") {
            fields >> log.dispatch >> log.dispatchErrno;
        } else if (kind == "trapped-outside-perform") {
            fields >> log.trappedOutsidePerform;
        } else if (kind == "dropped") {
            fields >> log.dropped;
        } else if (kind == "instance" || kind == "phase") {
            int index;
            std::string name;
            fields >> index >> name;
            (kind == "instance" ? log.instances : log.phases)[index] = name;
        } else if (kind == "call") {
            Call c{};
            fields >> c.instance >> c.phase >> c.block >> c.mallocs >> c.locks >> c.syscalls >>
                c.firstSyscall >> c.faults >> c.cpuNanoseconds;
            log.calls.push_back(c);
        }
    }
    return log;
}

// Runs the patch in Pd with the probe preloaded, wrapping the plug-ins of the
// folders in `wrapped`, and reads what it logged.
ProbeLog runProbed(Patch& patch, const std::vector<std::string>& wrapped,
                   const std::vector<std::string>& extraPath, pdtest::RunResult* result) {
    const std::string logPath = pdtest::makeTempDir() + "/probe.log";
    std::string folders;
    for (const std::string& folder : wrapped) folders += (folders.empty() ? "" : ":") + folder;
    // Pd's -lib takes the name without the extension; the probe's file is
    // named for the host's float size as the plug-ins are.
    const std::string library = std::string(ORVEX_PROBE_DIR) + "/orvex_probe";
    const std::string file =
        library + (pdtest::pdHost().floatSize == 64 ? ".linux-amd64-64.so" : ".pd_linux");
    pdtest::RunOptions options;
    options.environment = {"LD_PRELOAD=" + file, "ORVEX_PROBE_WRAP=" + folders,
                           "ORVEX_PROBE_LOG=" + logPath};
    options.extraArgs = {"-lib", library};
    for (const std::string& folder : extraPath) {
        options.extraArgs.push_back("-path");
        options.extraArgs.push_back(folder);
    }
    *result = pdtest::runPatch(patch, options);
    return readProbeLog(logPath);
}

// At `ms` after load: label what follows as phase `phase` and send `message`
// to object `target`.
void at(Patch& patch, int ms, const std::string& phase, int target, const std::string& message) {
    const int timer = patch.obj("delay " + std::to_string(ms));
    const int label = patch.msg("\\; orvex-probe phase " + phase);
    const int send = patch.msg(message);
    patch.connect(patch.loadbang(), 0, timer, 0);
    patch.connect(timer, 0, label, 0);
    patch.connect(timer, 0, send, 0);
    patch.connect(send, 0, target, 0);
}

TEST(ProbeSelfTest, SeesEachKindPlantedOnceAndNothingElse) {
    const struct Planted {
        const char* kind;
        unsigned mallocs, locks, syscalls, faults;
    } planted[] = {
        {"malloc", 2, 0, 0, 0},   // malloc and free
        {"lock", 0, 2, 0, 0},     // lock and unlock
        {"cond", 0, 1, 0, 0},     // one signal
        {"syscall", 0, 0, 1, 0},  // getppid
        {"fault", 0, 0, 0, 1},    // one never-touched page written
    };
    Patch patch(300);
    const int plant = patch.obj("rtplant~");
    int ms = 20;
    for (const Planted& p : planted) {
        at(patch, ms, p.kind, plant, p.kind);
        ms += 20;
    }
    at(patch, ms, "after", plant, "check");
    pdtest::RunResult result;
    const ProbeLog log = runProbed(patch, {ORVEX_PLANT_DIR}, {ORVEX_PLANT_DIR}, &result);
    ASSERT_EQ(result.exitCode, 0) << result.consoleText();
    ASSERT_EQ(log.dispatch, "on") << "syscall user dispatch unavailable, errno "
                                  << log.dispatchErrno;
    ASSERT_EQ(log.instances.size(), 1u);
    EXPECT_EQ(log.instances.at(0), "rtplant~");
    EXPECT_EQ(log.dropped, 0u);
    // Pd's own code between perform calls runs with system calls let through.
    EXPECT_EQ(log.trappedOutsidePerform, 0u);

    // Phase: the calls that counted anything (a first block may fault).
    std::map<std::string, std::vector<Call>> seen;
    for (const Call& c : log.calls) {
        const unsigned faults = c.block == 0 ? 0 : c.faults;
        if (c.mallocs + c.locks + c.syscalls + faults > 0)
            seen[log.phases.at(c.phase)].push_back(c);
    }
    for (const Planted& p : planted) {
        SCOPED_TRACE(p.kind);
        const auto found = seen.find(p.kind);
        ASSERT_NE(found, seen.end());
        ASSERT_EQ(found->second.size(), 1u);  // in one block, and only when planted in it
        const Call& c = found->second[0];
        EXPECT_EQ(c.mallocs, p.mallocs);
        EXPECT_EQ(c.locks, p.locks);
        EXPECT_EQ(c.syscalls, p.syscalls);
        EXPECT_EQ(c.faults, p.faults);
        if (p.syscalls > 0) {
            EXPECT_EQ(c.firstSyscall, SYS_getppid);
        }
        seen.erase(found);
    }
    for (const auto& [phase, calls] : seen) {
        for (const Call& c : calls)
            ADD_FAILURE() << "counted in phase " << phase << ", block " << c.block << ": "
                          << c.mallocs << " malloc, " << c.locks << " lock, " << c.syscalls
                          << " system calls, " << c.faults << " page faults";
    }

    // The trapped call was carried out: it returned what it returns outside.
    const auto reply = result.linesStartingWith("rtplant~: planted getppid ");
    ASSERT_EQ(reply.size(), 1u) << result.consoleText();
    long inside = 0, outside = 0;
    ASSERT_EQ(std::sscanf(reply[0].c_str(), "%ld, outside %ld", &inside, &outside), 2);
    EXPECT_GT(inside, 0);
    EXPECT_EQ(inside, outside);
}

// The events patch (realtime-events.pd, played by the score
// realtime-events.txt): every object through steady audio, note-ons, every
// control changed every block, "active" fades, delay changes, a NaN for one
// block and for many, feedback 1000 %, out-of-range values and DSP restarts.
struct EventsRun {
    pdtest::RunResult result;
    ProbeLog log;
};

const EventsRun& eventsRun() {
    static const EventsRun run = [] {
        EventsRun r;
        const std::string patchPath = ORVEX_EVENTS_PATCH;
        const std::string folder = patchPath.substr(0, patchPath.rfind('/'));
        Patch patch(20000);  // the score quits by itself after 2.8 s of audio
        patch.obj("realtime-events");
        r.log = runProbed(patch, {pdtest::pluginDir()}, {folder}, &r.result);
        return r;
    }();
    return run;
}

// Sums of one kind of count over the calls of each object in each phase.
using Totals = std::map<std::string, unsigned>;  // "object in phase": total

template <class Count>
Totals totalsBy(const ProbeLog& log, Count count) {
    Totals totals;
    for (const Call& c : log.calls)
        totals[log.instances.at(c.instance) + " in " + log.phases.at(c.phase)] += count(c);
    return totals;
}

TEST(Realtime, EventsPatchRanEveryObjectThroughEveryEvent) {
    const EventsRun& run = eventsRun();
    ASSERT_EQ(run.result.exitCode, 0) << run.result.consoleText();
    EXPECT_FALSE(run.result.consoleContains("couldn't create")) << run.result.consoleText();
    EXPECT_EQ(run.log.dropped, 0u);
    const std::vector<std::string> phases = {"start",    "steady",       "note-on", "controls",
                                             "fade",     "delay",        "clear",   "bad-repeat",
                                             "feedback", "out-of-range", "restart", "end"};
    std::set<std::string> objects;
    for (const auto& instance : run.log.instances) objects.insert(instance.second);
    for (const char* name : {"aulette", "piano", "halvo", "lentra"}) {
        const std::string object = std::string(name) + "~";
        if (!pdtest::pluginBuilt(name)) continue;
        EXPECT_EQ(objects.count(object), 1u) << object;
        // The bad blocks were bad: the guard cleared every object at least once.
        EXPECT_TRUE(run.result.consoleContains("error: [orvex] " + object + ": non-finite output"))
            << object;
        const Totals calls = totalsBy(run.log, [](const Call&) { return 1u; });
        for (const std::string& phase : phases) {
            const auto found = calls.find(object + " in " + phase);
            EXPECT_TRUE(found != calls.end() && found->second >= 70) << object << " in " << phase;
        }
    }
}

TEST(Realtime, NoAllocationLockOrSystemCallInAnyPerformCall) {
    const EventsRun& run = eventsRun();
    ASSERT_EQ(run.log.dispatch, "on")
        << "syscall user dispatch unavailable, errno " << run.log.dispatchErrno;
    ASSERT_FALSE(run.log.calls.empty());
    EXPECT_EQ(run.log.trappedOutsidePerform, 0u);
    const struct {
        const char* what;
        Totals totals;
    } kinds[] = {
        {"malloc-family calls", totalsBy(run.log, [](const Call& c) { return c.mallocs; })},
        {"lock calls", totalsBy(run.log, [](const Call& c) { return c.locks; })},
        {"system calls", totalsBy(run.log, [](const Call& c) { return c.syscalls; })},
    };
    for (const auto& kind : kinds) {
        for (const auto& [where, total] : kind.totals)
            EXPECT_EQ(total, 0u) << kind.what << ": " << where;
    }
}

TEST(Realtime, NoPageFaultAfterTheFirstBlock) {
    const EventsRun& run = eventsRun();
    ASSERT_FALSE(run.log.calls.empty());
    const Totals faults =
        totalsBy(run.log, [](const Call& c) { return c.block == 0 ? 0u : c.faults; });
    for (const auto& [where, total] : faults) EXPECT_EQ(total, 0u) << "page faults: " << where;
}

}  // namespace
