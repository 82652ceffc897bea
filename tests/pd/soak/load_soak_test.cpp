// Real Pd under load: 50 objects of each kind of this build in one patch,
// every one of them sent a message every block for 60 s of audio (control
// writes inside the ranges; for a few "wild" objects also far outside them;
// "active" toggles), plus bad messages of every shape. The console must hold
// exactly the errors those messages call for, and no non-finite sample may
// leave any object.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "pd_harness.hpp"
#include "soak_support.hpp"

namespace {

using soak::ObjectKind;

constexpr int kObjectsPerKind = 50;
// The last 10 of each kind's 50 are wild, so the tame ones still outnumber them four to one.
constexpr int kWildPerKind = 10;  // of the 50, these also get values outside the ranges
constexpr int kRate = 48000;
constexpr int kBlockLength = 64;
constexpr int kSeconds = 60;
// 60 s x 48000 samples / 64 samples per block gives 45000 blocks, and the division leaves no
// remainder.
constexpr int kBlocks = kSeconds * kRate / kBlockLength;
// 45000 blocks over 1000 groups play the schedule 45 times, so the errors of one group fall due on
// each pass.
constexpr int kDistinctGroups = 1000;  // blocks of messages, then the schedule repeats
constexpr int kBadPerBlock = 2;
constexpr int kNoiseSources = 8;

// The kind pointer refers into the caller's vector of kinds, which must outlive the instances and
// must not be resized meanwhile.
struct Instance {
    const ObjectKind* kind;
    std::string name;  // instance name: "t3" (tame) or "w3" (wild)
    bool wild;
    // One "/name/tail" path per control, from which the number of controls that a message selector
    // names is worked out.
    std::vector<std::string> fullPaths;

    std::string displayName() const { return kind->name + "~ " + name; }
    std::string receiver() const { return "rx-" + kind->name + "-" + name; }
};

// The errors are those due each time the group is played, not once per run.
struct Group {
    std::vector<std::string> lines;
    std::vector<std::string> errors;  // console lines these messages must print
};

// Nine significant digits are enough for a 32-bit float to survive the trip through text
// unchanged.
std::string number(float value) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.9g", value);
    return text;
}

// Draws the random messages together with the errors they must cause. The fixed seed makes the
// schedule repeatable, but every choice takes from the one generator, so adding or moving a draw
// changes all messages after it. It keeps a reference to the instances, which must be complete
// before the first group and outlive the writer.
class ScheduleWriter {
  public:
    explicit ScheduleWriter(const std::vector<Instance>& instances)
        : instances_(instances), random_(60) {}

    Group group() {
        Group g;
        for (const Instance& instance : instances_)
            g.lines.push_back(instance.receiver() + " " + everyBlock(instance));
        // The bad messages come on top of the target's regular one, so an object may get two or
        // three messages in one block. Both may hit the same object.
        for (int i = 0; i < kBadPerBlock; ++i) {
            const Instance& target = instances_[random_() % instances_.size()];
            addBadMessage(target, g);
        }
        return g;
    }

  private:
    float uniform() { return std::uniform_real_distribution<float>(0.0f, 1.0f)(random_); }

    // A write inside the range; the printed value stays inside even after the
    // report's six-digit rounding of the bounds.
    std::string inRangeWrite(const soak::ControlInfo& control) {
        if (control.twoState) return control.tail + (random_() % 2 ? " 1" : " 0");
        // The share runs from 0.001 to 0.999: for a range of 0 to 10 the values written lie
        // between about 0.01 and 9.99.
        const float share = 0.001f + 0.998f * uniform();
        return control.tail + " " +
               number(control.minimum + (control.maximum - control.minimum) * share);
    }

    // One roll picks the sort of message. Below 0.04 it is an "active" toggle; from 0.04 to 0.3 a
    // wild object gets a value from the outside list, about 26 % of its messages; the rest are
    // writes inside the range. A tame object goes straight from the toggle to the inside write.
    std::string everyBlock(const Instance& instance) {
        static const char* const kActive[] = {"0", "1", "0.9", "-1", "3"};
        // Kept as text so that Pd does the parsing: 1e+39 is beyond the largest 32-bit float and
        // 1e-39 is below the smallest normal one. Small entries such as 0 and -1 may lie inside
        // some control's range.
        static const char* const kOutside[] = {"1e+30",   "-1e+30", "1e+38",  "-1e+38",
                                               "3.4e+38", "1e+39",  "-1e+39", "0",
                                               "-1",      "1e+09",  "-5000",  "1e-39"};
        const std::vector<soak::ControlInfo>& controls = instance.kind->controls;
        const float roll = uniform();
        // A kind without controls must leave here, since the pick below takes a remainder by the
        // number of controls.
        if (roll < 0.04f || controls.empty())
            return std::string("active ") + kActive[random_() % 5];
        const soak::ControlInfo& control = controls[random_() % controls.size()];
        if (instance.wild && roll < 0.3f)
            return control.tail + " " + kOutside[random_() % std::size(kOutside)];
        return inRangeWrite(control);
    }

    // A message of one of the shapes a patch may get wrong, and the errors due.
    void addBadMessage(const Instance& target, Group& g) {
        const std::vector<soak::ControlInfo>& controls = target.kind->controls;
        const std::string tail =
            controls.empty() ? "nosuch" : controls[random_() % controls.size()].tail;
        std::string manyNumbers = tail;
        // Sends the 300 numbers 0 to 299 to a control, to try a very long argument list.
        for (int i = 0; i < 300; ++i) manyNumbers += " " + std::to_string(i);
        struct Shape {
            std::string message;
            // The selector is what Pd gives the message, not always its first word: "1 2 3"
            // arrives as a list and "7" as a float.
            std::string selector;
            bool unusable;  // arguments no control accepts
        };
        const Shape shapes[] = {
            {tail + " foo", tail, true},
            {tail + " 1 2", tail, true},
            {manyNumbers, tail, true},
            {"nosuch-control 5", "nosuch-control", false},
            {"active foo", "active", true},
            {"active 1 2", "active", true},
            {tail, tail, false},
            {"bang", "bang", false},
            {"caf\xc3\xa9 3", "caf\xc3\xa9", false},
            {"1 2 3", "list", true},
            {"7", "float", false},
            {"symbol foo", "symbol", true},
        };
        const Shape& shape = shapes[random_() % std::size(shapes)];
        g.lines.push_back(target.receiver() + " " + shape.message);
        // Shapes not marked unusable must stay silent: nothing is added for them, so an error line
        // they caused would show up as a surplus in the final comparison.
        if (!shape.unusable || shape.selector == "bang") return;
        // One line is due per control the selector names: a count of 3 adds the same line three
        // times, a count of 0 adds none.
        const int named = soak::namedCount(shape.selector, target.fullPaths);
        for (int i = 0; i < named; ++i)
            g.errors.push_back(soak::badArgumentLine(target.displayName(), shape.selector));
    }

    const std::vector<Instance>& instances_;
    std::mt19937 random_;
};

// Every instance with its receive, noise on its inputs and its outlets summed
// into its kind's detector; and the detector's positive control.
void addObjects(pdtest::Patch& patch, const std::vector<ObjectKind>& kinds,
                const std::vector<Instance>& instances) {
    std::vector<int> noise;
    for (int i = 0; i < kNoiseSources; ++i) noise.push_back(patch.obj("noise~"));
    std::map<std::string, int> detectors;
    for (const ObjectKind& kind : kinds)
        detectors[kind.name] = soak::addDetectorCounter(patch, "bad-" + kind.name, "report");
    for (std::size_t i = 0; i < instances.size(); ++i) {
        const Instance& instance = instances[i];
        // Alternates between creation with a rate and a name and creation with the name alone. As
        // 50 is even, each kind gets 25 of both.
        const std::string rate = i % 2 == 0 ? " 48000 " : " ";
        const int object = patch.obj(instance.kind->name + "~" + rate + instance.name);
        patch.connect(patch.obj("r " + instance.receiver()), 0, object, 0);
        // Inlet 0 takes the messages, so signal inputs start at inlet 1. Inputs beyond the eighth
        // reuse the noise sources from the first.
        for (int in = 0; in < instance.kind->inputs; ++in)
            patch.connect(noise[in % kNoiseSources], 0, object, 1 + in);
        // Signal outlets start at 1 as well. Each passes through its own scaler, and Pd adds up
        // all signals connected to the detector's one inlet.
        for (int out = 0; out < instance.kind->outputs; ++out) {
            const int scaler = patch.obj(soak::kSumScaler);
            patch.connect(object, 1 + out, scaler, 0);
            patch.connect(scaler, 0, detectors[instance.kind->name], 0);
        }
    }
    patch.connect(patch.obj(soak::kNanSource), 0,
                  soak::addDetectorCounter(patch, "control", "report"), 0);
}

// Each block: the next group of messages from the schedule, until the stop a
// minute in, which prints the number of groups sent and the detector counts.
void addSequencer(pdtest::Patch& patch, const std::string& schedule) {
    const int sequencer = patch.obj("qlist");
    const int read = patch.msg("read " + schedule + ", rewind");  // read leaves it at the end
    patch.connect(patch.loadbang(), 0, read, 0);
    patch.connect(read, 0, sequencer, 0);
    const int rewind = patch.msg("rewind");
    // At the end of the list qlist bangs its right outlet. The rewind makes the next step start
    // again at the first group.
    patch.connect(sequencer, 1, rewind, 0);
    patch.connect(rewind, 0, sequencer, 0);
    const int everyBlock = patch.obj("bang~");
    const int gate = patch.obj("spigot 1");
    // A trigger fires from right to left, so the block is counted before its messages go out.
    const int step = patch.obj("t b b");
    const int next = patch.msg("next");
    patch.connect(everyBlock, 0, gate, 0);
    patch.connect(gate, 0, step, 0);
    patch.connect(step, 0, next, 0);
    patch.connect(next, 0, sequencer, 0);
    // The counter starts at 0. On each bang it sends n to the adder, and n + 1 goes into the right
    // inlets of both boxes, which store it without output. After the first block, "latest"
    // therefore holds 1.
    const int count = patch.obj("f");
    const int increment = patch.obj("+ 1");
    const int latest = patch.obj("f");
    patch.connect(step, 1, count, 0);
    patch.connect(count, 0, increment, 0);
    patch.connect(increment, 0, count, 1);
    patch.connect(increment, 0, latest, 1);
    const int stopAt = patch.obj("delay " + std::to_string(kSeconds * 1000));
    // Right to left again: the gate closes first, then the report goes out, so no group is sent
    // once the count has been reported.
    const int stop = patch.obj("t b b");
    const int close = patch.msg("0");
    // One bang to "report" reaches all receivers of that name, here the detector counters and the
    // group count.
    const int report = patch.msg("\\; report bang");
    patch.connect(patch.loadbang(), 0, stopAt, 0);
    patch.connect(stopAt, 0, stop, 0);
    patch.connect(stop, 1, close, 0);
    patch.connect(close, 0, gate, 1);
    patch.connect(stop, 0, report, 0);
    const int reportGroups = patch.obj("r report");
    const int printGroups = patch.obj("print groups");
    patch.connect(reportGroups, 0, latest, 0);
    patch.connect(latest, 0, printGroups, 0);
}

TEST(Soak, FiftyObjectsOfEachKindUnderMessagesForAMinute) {
    const std::vector<ObjectKind> kinds = soak::probeBuiltKinds();
    ASSERT_FALSE(kinds.empty()) << "no plug-in of this build answered the probe";

    std::vector<Instance> instances;
    for (const ObjectKind& kind : kinds) {
        // A kind with no outputs would have nothing connected to its detector, and its zero count
        // would prove nothing.
        ASSERT_GT(kind.outputs, 0) << kind.name << ": no load line in the probe";
        for (int i = 0; i < kObjectsPerKind; ++i) {
            // Indices 0 to 39 are tame and 40 to 49 wild, so the names run from t0 to t39 and from
            // w40 to w49.
            const bool wild = i >= kObjectsPerKind - kWildPerKind;
            Instance instance{&kind, (wild ? "w" : "t") + std::to_string(i), wild, {}};
            for (const soak::ControlInfo& control : kind.controls)
                instance.fullPaths.push_back("/" + instance.name + "/" + control.tail);
            instances.push_back(instance);
        }
    }

    ScheduleWriter writer(instances);
    std::vector<Group> groups;
    std::vector<std::vector<std::string>> lines;
    for (int g = 0; g < kDistinctGroups; ++g) {
        // The groups are kept after their lines are written to the file, because their errors are
        // needed to check the console.
        groups.push_back(writer.group());
        lines.push_back(groups.back().lines);
    }
    const std::string dir = pdtest::makeTempDir();
    const std::string schedule = dir + "/schedule.txt";
    soak::writeQlist(schedule, lines);

    // The extra 100 ms lets the reports sent at 60 s reach the console before Pd quits.
    pdtest::Patch patch(kSeconds * 1000.0 + 100);
    addObjects(patch, kinds, instances);
    addSequencer(patch, schedule);

    pdtest::RunOptions options;
    options.rate = kRate;
    options.timeoutSeconds = 900;
    const auto started = std::chrono::steady_clock::now();
    const pdtest::RunResult result = pdtest::runPatch(patch, options);
    const double wallSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_EQ(result.exitCode, 0) << result.consoleText().substr(0, 4000);

    // A minute of audio, every block with its messages.
    const std::vector<std::string> groupLines = result.linesStartingWith("groups: ");
    ASSERT_EQ(groupLines.size(), 1u);
    const int executed = std::stoi(groupLines[0]);
    // The stop and the block clock need not line up exactly, so two blocks either way are allowed
    // around 45000.
    EXPECT_NEAR(executed, kBlocks, 2);

    // No kind let a non-finite sample out; the detector does see a NaN.
    for (const ObjectKind& kind : kinds)
        EXPECT_EQ(result.linesStartingWith("bad-" + kind.name + ": "),
                  std::vector<std::string>{"0"})
            << kind.name;
    const std::vector<std::string> control = result.linesStartingWith("control: ");
    ASSERT_EQ(control.size(), 1u);
    // The source gives a NaN for every sample, so 45000 blocks should count 2880000, give or take
    // two blocks of 64.
    EXPECT_NEAR(std::stod(control[0]), executed * kBlockLength, 2 * kBlockLength);

    // The console: load lines, the errors the schedule calls for, non-finite
    // reports from wild objects only, the reports above, and nothing else.
    std::vector<std::string> expectedErrors;
    // Follows the groups as the sequencer played them: block 1000 used group 0 again. The number
    // executed, not the nominal 45000, decides how many errors are due.
    for (int g = 0; g < executed; ++g) {
        const Group& group = groups[g % kDistinctGroups];
        expectedErrors.insert(expectedErrors.end(), group.errors.begin(), group.errors.end());
    }
    // Both maps are keyed by the whole console line, so a non-finite report is matched to its
    // exact object.
    std::map<std::string, bool> wildReports, tameReports;
    for (const Instance& instance : instances)
        (instance.wild ? wildReports : tameReports)[soak::nonFiniteLine(instance.displayName())] =
            true;
    std::vector<std::string> errors, unexpected;
    int loadLines = 0, wildEpisodes = 0, tameEpisodes = 0;
    for (const std::string& line : result.console) {
        bool isLoadLine = false;
        for (const ObjectKind& kind : kinds) isLoadLine |= line == soak::loadLine(kind);
        if (isLoadLine) {
            ++loadLines;
        } else if (wildReports.count(line) != 0) {
            ++wildEpisodes;
        } else if (tameReports.count(line) != 0) {
            if (tameEpisodes++ == 0) std::cout << "first in-range episode: " << line << "\n";
        } else if (line.rfind("error: ", 0) == 0) {
            errors.push_back(line);
        } else if (line.rfind("groups: ", 0) != 0 && line.rfind("bad-", 0) != 0 &&
                   line.rfind("control: ", 0) != 0) {
            unexpected.push_back(line);
        }
    }
    EXPECT_EQ(loadLines, static_cast<int>(kinds.size()));
    EXPECT_EQ(tameEpisodes, 0)
        << "an object with every control inside its range computed a non-finite sample";
    // Compares how often each line occurs, not the order, so a missing, extra or repeated error
    // shows up.
    EXPECT_EQ(soak::difference(soak::countLines(errors), soak::countLines(expectedErrors)), "")
        << errors.size() << " error lines, " << expectedErrors.size() << " expected";
    EXPECT_TRUE(unexpected.empty())
        << unexpected.size() << " unexpected lines; first: " << unexpected[0];

    const double objectSeconds = static_cast<double>(instances.size()) * kSeconds;
    std::cout << instances.size() << " objects x " << kSeconds << " s = " << objectSeconds
              << " object-seconds in " << wallSeconds << " s of wall time (real-time factor "
              << kSeconds / wallSeconds << "); " << executed * (instances.size() + kBadPerBlock)
              << " messages, " << expectedErrors.size() << " bad-argument errors, " << wildEpisodes
              << " non-finite episodes of wild objects\n";
    RecordProperty("real_time_factor", std::to_string(kSeconds / wallSeconds));
}

}  // namespace
