// Creation and deletion churn in real Pd while audio runs: every round
// clears a subpatch and builds it again by dynamic patching, with a new
// [block~] size, objects of every kind of this build (fed by noise, sent
// messages), a non-finite detector and its positive control; DSP goes off and
// on in each round. Resident memory must not grow over hundreds of rounds,
// and under valgrind's memcheck no invalid access and no leak may come from
// the plug-ins.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "pd_harness.hpp"
#include "soak_support.hpp"

namespace {

using soak::ObjectKind;

constexpr int kObjectsPerKindPerRound = 2;
constexpr int kBlockSizes[] = {64, 1, 16, 128, 2, 256, 32, 512, 8, 1024, 4, 64};
constexpr int kRoundMs = 45;  // every round runs audio for longer than the largest block
constexpr long kPageBytes = 4096;
// Allowed growth of resident memory from the end of the first round to the end
// of the last: the allocator settles in over the first rounds (about 1.6 MiB
// here), far below one leaked engine (lentra alone is 8 MiB).
constexpr long kRssMarginBytes = 4L << 20;
// Allowed growth over the last three quarters of the rounds, once settled:
// a leak of a hundred bytes per object would exceed it.
constexpr long kSettledMarginBytes = 256L << 10;

const char* const kCounterAbstraction = "nonfinite-counter";

// Creation arguments of every sort: rates usable or not, names, both, junk.
const char* const kCreationArgs[] = {"",    "48000",          "44100 c", "c",
                                     "0 c", "-5 x c 96000.7", "22050",   "c 8000"};

struct Churn {
    std::string dir;
    double runMs = 0;
};

// Writes the abstraction that counts the non-finite samples at its inlet and
// sends the count out when "churn-report" gets a bang.
void writeCounterAbstraction(const std::string& dir) {
    pdtest::Canvas counter;
    const int in = counter.obj("inlet~");
    const int detector = counter.obj(soak::kNonFiniteDetector);
    const int sum = counter.obj("rpole~ 1");
    const int snapshot = counter.obj("snapshot~");
    const int report = counter.obj("r churn-report");
    const int out = counter.obj("outlet");
    counter.connect(in, 0, detector, 0);
    counter.connect(detector, 0, sum, 0);
    counter.connect(sum, 0, snapshot, 0);
    counter.connect(report, 0, snapshot, 0);
    counter.connect(snapshot, 0, out, 0);
    std::ofstream(dir + "/" + kCounterAbstraction + ".pd") << counter.text(true);
}

// Writes the counter abstraction and the round script into a fresh folder.
Churn writeChurn(const std::vector<ObjectKind>& kinds, int rounds) {
    Churn churn;
    churn.dir = pdtest::makeTempDir();
    writeCounterAbstraction(churn.dir);

    std::mt19937 random(2);
    std::ostringstream lines;
    double elapsed = 0;
    auto at = [&](int delayMs, const std::string& message) {
        lines << (delayMs > 0 ? std::to_string(delayMs) + " " : "") << message << ";\n";
        elapsed += delayMs;
    };
    for (int round = 0; round < rounds; ++round) {
        const int block = kBlockSizes[round % std::size(kBlockSizes)];
        at(round == 0 ? 0 : 1, "pd-churn clear");
        at(0, "pd-churn obj 10 10 block~ " + std::to_string(block));
        at(0, "pd-churn obj 10 30 noise~");
        at(0, "pd-churn obj 10 50 r churn-msg");
        at(0, std::string("pd-churn obj 10 70 ") + kCounterAbstraction);
        at(0, "pd-churn obj 10 90 print churn-bad");
        at(0, std::string("pd-churn obj 10 110 ") + soak::kNanSource);
        at(0, std::string("pd-churn obj 10 130 ") + kCounterAbstraction);
        at(0, "pd-churn obj 10 150 print churn-control");
        at(0, "pd-churn connect 3 0 4 0");
        at(0, "pd-churn connect 5 0 6 0");
        at(0, "pd-churn connect 6 0 7 0");
        int next = 8;
        int argsIndex = round;
        for (const ObjectKind& kind : kinds) {
            for (int j = 0; j < kObjectsPerKindPerRound; ++j) {
                const std::string args = kCreationArgs[argsIndex++ % std::size(kCreationArgs)];
                const int object = next++;
                at(0, "pd-churn obj 100 " + std::to_string(10 + 30 * object) + " " + kind.name +
                          "~ " + args);
                at(0, "pd-churn connect 2 0 " + std::to_string(object) + " 0");
                for (int in = 0; in < kind.inputs; ++in)
                    at(0, "pd-churn connect 1 0 " + std::to_string(object) + " " +
                              std::to_string(1 + in));
                for (int out = 0; out < kind.outputs; ++out) {
                    const int scaler = next++;
                    at(0, "pd-churn obj 300 " + std::to_string(10 + 30 * scaler) + " " +
                              soak::kSumScaler);
                    at(0, "pd-churn connect " + std::to_string(object) + " " +
                              std::to_string(1 + out) + " " + std::to_string(scaler) + " 0");
                    at(0, "pd-churn connect " + std::to_string(scaler) + " 0 3 0");
                }
            }
        }
        at(10, "churn-msg bang");
        at(0, std::string("churn-msg active ") + (round % 2 ? "1" : "0"));
        for (const ObjectKind& kind : kinds) {
            if (kind.controls.empty()) continue;
            const soak::ControlInfo& control = kind.controls[random() % kind.controls.size()];
            const float share = std::uniform_real_distribution<float>(0.001f, 0.999f)(random);
            const float value = control.twoState
                                    ? 1.0f
                                    : control.minimum + (control.maximum - control.minimum) * share;
            std::ostringstream write;
            write.precision(9);
            write << "churn-msg " << control.tail << " " << value;
            at(0, write.str());
        }
        at(10, "pd dsp 0");
        at(0, "pd dsp 1");
        at(0, "churn-msg active 1");
        at(kRoundMs - 20, "churn-report bang");
        at(0, "statm bang");
    }
    at(1, "pd-churn clear");
    at(0, "statm bang");
    std::ofstream(churn.dir + "/churn.txt") << lines.str();
    churn.runMs = elapsed + 100;
    return churn;
}

// The patch: the empty subpatch the script fills, the script's player, the
// memory probe and, when asked, one object of each kind that lives to the end.
pdtest::RunResult runChurn(const std::vector<ObjectKind>& kinds, int rounds, double timeoutSeconds,
                           bool keepOneOfEach = false) {
    const Churn churn = writeChurn(kinds, rounds);
    pdtest::Patch patch(churn.runMs);
    patch.subpatch("churn");
    for (const ObjectKind& kind : kinds) {
        if (keepOneOfEach) patch.obj(kind.name + "~ alive");
    }
    const int player = patch.obj("qlist");
    const int start = patch.msg("read " + churn.dir + "/churn.txt, bang");
    patch.connect(patch.loadbang(), 0, start, 0);
    patch.connect(start, 0, player, 0);
    soak::addStatmProbe(patch, "statm");
    pdtest::RunOptions options;
    options.timeoutSeconds = timeoutSeconds;
    options.extraArgs = {"-path", churn.dir};
    return pdtest::runPatch(patch, options);
}

// Checks the console of a churn run: the load lines, one detector report and
// one positive control per round, the memory lines, and nothing else.
void expectCleanConsole(const pdtest::RunResult& result, const std::vector<ObjectKind>& kinds,
                        int rounds) {
    EXPECT_EQ(result.linesStartingWith("churn-bad: "), std::vector<std::string>(rounds, "0"));
    const std::vector<std::string> control = result.linesStartingWith("churn-control: ");
    ASSERT_EQ(control.size(), static_cast<std::size_t>(rounds));
    for (int round = 0; round < rounds; ++round)
        EXPECT_GT(std::stod(control[round]), 0.0) << "round " << round;
    EXPECT_EQ(soak::residentPages(result).size(), static_cast<std::size_t>(rounds + 1));
    std::vector<std::string> unexpected;
    for (const std::string& line : result.console) {
        bool known = line.rfind("churn-bad: ", 0) == 0 || line.rfind("churn-control: ", 0) == 0 ||
                     line.rfind("statm: ", 0) == 0;
        for (const ObjectKind& kind : kinds) known |= line == soak::loadLine(kind);
        if (!known) unexpected.push_back(line);
    }
    EXPECT_TRUE(unexpected.empty())
        << unexpected.size() << " unexpected lines; first: " << unexpected[0];
}

TEST(Churn, HundredsOfRoundsKeepMemoryFlat) {
    const std::vector<ObjectKind> kinds = soak::probeBuiltKinds();
    ASSERT_FALSE(kinds.empty()) << "no plug-in of this build answered the probe";
    constexpr int kRounds = 400;
    const pdtest::RunResult result = runChurn(kinds, kRounds, 600);
    ASSERT_EQ(result.exitCode, 0) << result.consoleText().substr(0, 4000);
    expectCleanConsole(result, kinds, kRounds);

    const std::vector<long> pages = soak::residentPages(result);
    ASSERT_EQ(pages.size(), static_cast<std::size_t>(kRounds + 1));
    const long first = pages.front() * kPageBytes, last = pages[kRounds - 1] * kPageBytes;
    long peak = 0;
    for (long p : pages) peak = std::max(peak, p * kPageBytes);
    const long settled = pages[kRounds / 4] * kPageBytes;
    EXPECT_LE(last - first, kRssMarginBytes)
        << "resident memory grew from " << first << " to " << last << " bytes";
    EXPECT_LE(last - settled, kSettledMarginBytes)
        << "resident memory grew from " << settled << " to " << last << " bytes after round "
        << kRounds / 4;
    std::cout << kRounds << " rounds, " << kRounds * kObjectsPerKindPerRound * kinds.size()
              << " objects created and deleted; resident memory after round 1: " << first / 1024
              << " KiB, after round " << kRounds << ": " << last / 1024 << " KiB, peak "
              << peak / 1024 << " KiB, after the last clear: " << pages.back() * kPageBytes / 1024
              << " KiB\n";
}

// Valgrind's summary numbers: "ERROR SUMMARY: N errors", "definitely lost: N bytes".
long summaryNumber(const std::string& log, const std::string& label) {
    const std::size_t at = log.rfind(label);
    if (at == std::string::npos) return -1;
    std::string digits;
    for (std::size_t i = at + label.size();
         i < log.size() && (std::isdigit(log[i]) || log[i] == ','); ++i) {
        if (log[i] != ',') digits += log[i];
    }
    return digits.empty() ? -1 : std::stol(digits);
}

TEST(Churn, UnderMemcheckNoInvalidAccessAndNoPluginLeak) {
    const std::vector<ObjectKind> kinds = soak::probeBuiltKinds();
    ASSERT_FALSE(kinds.empty()) << "no plug-in of this build answered the probe";
    constexpr int kRounds = 120;
    const std::string logDir = pdtest::makeTempDir();
    const std::string log = logDir + "/memcheck.log";
    const char* previous = std::getenv("ORVEX_PD");
    const std::string valgrind =
        "valgrind --tool=memcheck --leak-check=full --show-leak-kinds=all "
        "--num-callers=40 --error-limit=no --log-file=" +
        log + " " + (previous != nullptr ? previous : "pd");
    setenv("ORVEX_PD", valgrind.c_str(), 1);
    const pdtest::RunResult result = runChurn(kinds, kRounds, 900, true);
    if (previous != nullptr) {
        setenv("ORVEX_PD", previous, 1);
    } else {
        unsetenv("ORVEX_PD");
    }
    ASSERT_EQ(result.exitCode, 0) << result.consoleText().substr(0, 4000);
    expectCleanConsole(result, kinds, kRounds);

    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    const std::string report = text.str();
    ASSERT_NE(report.find("ERROR SUMMARY"), std::string::npos) << "no memcheck summary in " << log;
    EXPECT_EQ(report.find("Invalid read"), std::string::npos) << log;
    EXPECT_EQ(report.find("Invalid write"), std::string::npos) << log;
    EXPECT_EQ(report.find("Invalid free"), std::string::npos) << log;

    // Every error or loss record whose stack passes through a plug-in's code
    // (records are separated by lines holding only valgrind's "==PID==" prefix).
    // Memory still reachable at exit is fine (the objects kept alive hold
    // theirs, since "pd quit" frees nothing), and shows that valgrind sees the
    // plug-ins' frames at all.
    std::vector<std::string> pluginRecords;
    int reachableThroughPlugins = 0;
    std::istringstream lines(report);
    std::string line, record;
    while (std::getline(lines, line)) {
        const std::size_t prefixEnd = line.find("== ");
        const std::string body = prefixEnd == std::string::npos ? line : line.substr(prefixEnd + 3);
        if (body.find_first_not_of(' ') != std::string::npos) {
            record += line + "\n";
            continue;
        }
        if (record.find(".pd_linux") != std::string::npos ||
            record.find("orvex") != std::string::npos) {
            if (record.find(" are still reachable in loss record ") != std::string::npos) {
                ++reachableThroughPlugins;
            } else {
                pluginRecords.push_back(record);
            }
        }
        record.clear();
    }
    EXPECT_GE(reachableThroughPlugins, static_cast<int>(kinds.size()))
        << "valgrind shows no plug-in frames";
    EXPECT_TRUE(pluginRecords.empty())
        << pluginRecords.size() << " memcheck records through the plug-ins; first:\n"
        << pluginRecords[0];
    std::cout << "memcheck, " << kRounds << " rounds: " << summaryNumber(report, "ERROR SUMMARY: ")
              << " errors; "
              << "definitely lost " << summaryNumber(report, "definitely lost: ")
              << " bytes, indirectly lost " << summaryNumber(report, "indirectly lost: ")
              << " bytes, possibly lost " << summaryNumber(report, "possibly lost: ")
              << " bytes, still reachable " << summaryNumber(report, "still reachable: ")
              << " bytes (" << log << ")\n";
}

}  // namespace
