/*
 * Builds one Pd patch that feeds, drives and records a list of objects, and later judges the
 * recordings of one run against those of another. The case tables supply each object's channel
 * counts and messages; performance() turns them into boxes and wires hung on a single loadbang,
 * and the caller runs the patch. expectSameRecordings then looks the arrays up by the names
 * recordingName gave them when the patch was made, so both sides must go through that function.
 * The input is computed from fixed constants, so two runs can be compared sample by sample.
 */
#include "performance.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>

namespace pdtest {

namespace {

// Must exceed the recording length: 14400 samples at 48000 Hz last 300 ms, which leaves 20 ms, or
// 15 blocks of 64 samples, before Pd quits.
constexpr double kRunMs = 320;     // the recordings plus a few blocks
// Halfway through the 300 ms, at about sample 7200, so each set of messages shapes half of the
// recording.
constexpr double kChangeMs = 150;  // when the second set of messages arrives
constexpr double kTwoPi = 6.283185307179586;

// The fixed test input: two different channels of a decaying tone, a click
// and noise from a 32-bit LCG, identical on every machine.
std::vector<float> testInput(int channel) {
    std::vector<float> samples(kPerformanceSamples);
    uint32_t noise = 22222u + static_cast<uint32_t>(channel);
    const double frequency = channel == 0 ? 440.0 : 660.0;
    for (int i = 0; i < kPerformanceSamples; ++i) {
        // Unsigned arithmetic wraps modulo 2^32, which is the generator's modulus.
        noise = noise * 1103515245u + 12345u;
        const double t = static_cast<double>(i) / kPerformanceRate;
        const double tone = 0.5 * std::sin(kTwoPi * frequency * t) * std::exp(-8.0 * t);
        // Dropping the low 8 bits leaves 24, so the quotient lies in [0, 1) and the hiss between
        // -0.025 and 0.025.
        const double hiss = 0.05 * (static_cast<double>(noise >> 8) / (1u << 24) - 0.5);
        // Channel 0 clicks at sample 4800 (100 ms) and channel 1 at 4900, so swapped channels
        // would show.
        const double click = i == 4800 + 100 * channel ? 0.8 : 0.0;
        samples[i] = static_cast<float>(tone + hiss + click);
    }
    return samples;
}

constexpr int kInputChannels = 2;

}  // namespace

const std::vector<PluginCase>& pluginCases() {
    const std::string rate = std::to_string(kPerformanceRate);
    // Built once and kept for the whole run, so pointers to its entries, which performance()
    // takes, stay valid.
    static const std::vector<PluginCase> cases = {
        {"lentra", 2, 2, 3, "/lentra/",
         "/lentra/delay 2, /lentra/feedback 50, /lentra/interpolation 5", "/lentra/delay 0.5",
         rate},
        {"halvo", 8, 8, 4, "/Halvo-Rev-Internal-FDN-Reverb/", "Mid-RT60 1.5, HF-Damping 3000",
         "LF-X 400", rate},
        {"aulette", 0, 1, 16, "/flute/",
         "/flute/Basic-Parameters/freq 440, /flute/Basic-Parameters/gate 1",
         "/flute/Basic-Parameters/gate 0", rate},
        {"piano", 0, 1, 7, "/piano/",
         "/piano/Basic-Parameters/freq 220, /piano/Basic-Parameters/gate 1",
         "/piano/Basic-Parameters/gate 0", rate},
    };
    return cases;
}

const std::vector<PluginCase>& abstractionCases() {
    // A control count of 0 is what marks these as abstractions. Their messages are note and
    // velocity pairs: the piano's two notes are released by velocity 0, while the flute's 72
    // arrives with 69 still held.
    static const std::vector<PluginCase> cases = {
        {"piano-poly", 0, 1, 0, "", "60 100, 67 90", "60 0, 67 0", "4"},
        {"aulette-mono", 0, 1, 0, "", "69 100", "72 100", ""},
    };
    return cases;
}

std::string recordingName(const PluginCase& plugin, int output) {
    return plugin.name + "-out" + std::to_string(output);
}

// [print name] puts "name: " before what it prints, so this matches the box made in performance().
std::string reportPrefix(const PluginCase& plugin) { return "report-" + plugin.name + ": "; }

Patch performance(const std::vector<const PluginCase*>& plugins, const std::string& classPrefix,
                  const std::string& inputDir, const std::string& pdInputDir) {
    Patch patch(kRunMs);
    const int start = patch.loadbang();
    std::vector<int> players;
    // Without effects there are no files, arrays or players, and `players` stays empty; it is only
    // indexed for objects that have signal inputs.
    if (std::any_of(plugins.begin(), plugins.end(),
                    [](const PluginCase* p) { return p->inputs > 0; })) {
        const std::string dir = inputDir.empty() ? makeTempDir() : inputDir;
        const std::string pdDir = pdInputDir.empty() ? dir : pdInputDir;
        const int files = patch.obj("soundfiler");
        // [t b b] fires its right outlet first: outlet 1 loads the arrays, then outlet 0 starts
        // the players. The other way round, playback would start on arrays not yet filled.
        const int order = patch.obj("t b b");
        patch.connect(start, 0, order, 0);
        for (int channel = 0; channel < kInputChannels; ++channel) {
            const std::string array = "in" + std::to_string(channel);
            const std::string file = array + ".raw";
            writeRawFloats(dir + "/" + file, testInput(channel));
            patch.obj("array define " + array + " " + std::to_string(kPerformanceSamples));
            // No header, 1 channel, 4 bytes a sample, little-endian: the layout writeRawFloats
            // produces. The path is the one Pd sees, which can differ from the one written to
            // above.
            const int read = patch.msg("read -raw 0 1 4 l " + pdDir + "/" + file + " " + array);
            patch.connect(order, 1, read, 0);
            patch.connect(read, 0, files, 0);
            players.push_back(patch.obj("tabplay~ " + array));
            patch.connect(order, 0, players.back(), 0);
        }
    }
    const int later = patch.obj("delay " + std::to_string(kChangeMs));
    patch.connect(start, 0, later, 0);
    for (const PluginCase* plugin : plugins) {
        const int object = patch.obj(classPrefix + plugin->name + "~ " + plugin->arguments);
        // A plug-in's inlet 0 takes messages and its outlet 0 gives the report, so its signals
        // start at 1; an abstraction's signal outlets start at 0.
        const int firstSignal = plugin->isAbstraction() ? 0 : 1;
        for (int input = 0; input < plugin->inputs; ++input) {
            // Objects with more inlets than players reuse them in turn: halvo's eight get channels
            // 0, 1, 0, 1 and so on.
            patch.connect(players[input % players.size()], 0, object, input + firstSignal);
        }
        // The commas make one box send several messages in order, so the bang arrives ahead of the
        // settings.
        const int first = patch.msg(plugin->isAbstraction() ? plugin->startMessages
                                                            : "bang, " + plugin->startMessages);
        patch.connect(start, 0, first, 0);
        patch.connect(first, 0, object, 0);
        const int second = patch.msg(plugin->laterMessages);
        patch.connect(later, 0, second, 0);
        patch.connect(second, 0, object, 0);
        if (!plugin->isAbstraction()) {
            const int report = patch.obj("print report-" + plugin->name);
            patch.connect(object, 0, report, 0);
        }
        for (int output = 0; output < plugin->outputs; ++output) {
            patch.record(object, output + firstSignal, recordingName(*plugin, output),
                         kPerformanceSamples);
        }
    }
    return patch;
}

float peak(const std::vector<float>& signal) {
    float largest = 0;
    for (float sample : signal) largest = std::max(largest, std::fabs(sample));
    return largest;
}

// Compares only the length both share, so callers must check the sizes first; an empty signal
// gives 0.
float largestDifference(const std::vector<float>& a, const std::vector<float>& b) {
    float largest = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        largest = std::max(largest, std::fabs(a[i] - b[i]));
    }
    return largest;
}

void expectSameRecordings(const PluginCase& plugin, const RunResult& run, const RunResult& native,
                          const std::string& label, float tolerance) {
    for (int output = 0; output < plugin.outputs; ++output) {
        const std::string name = recordingName(plugin, output);
        SCOPED_TRACE(name);
        // A failed ASSERT leaves this function at once, so the lookups below only happen for names
        // that exist, and later outlets go unchecked.
        ASSERT_EQ(run.recorded.count(name), 1u) << run.consoleText();
        ASSERT_EQ(native.recorded.count(name), 1u) << native.consoleText();
        const auto& signal = run.signal(name);
        const auto& nativeSignal = native.signal(name);
        ASSERT_EQ(signal.size(), static_cast<std::size_t>(kPerformanceSamples));
        ASSERT_EQ(nativeSignal.size(), static_cast<std::size_t>(kPerformanceSamples));
        const float level = peak(nativeSignal);
        // Two silent recordings would match perfectly, so the reference has to be audible for the
        // comparison to mean anything.
        EXPECT_GT(level, kAudibleLevel);
        const float difference = largestDifference(signal, nativeSignal);
        std::cout << plugin.name << "~ outlet " << output + 1 << ": peak " << level << ", largest |"
                  << label << " - build tree| " << difference << " (" << difference / level
                  << " of the peak)\n";
        // The bound scales with the reference: a peak of 0.5 allows 0.00005 at the default
        // tolerance.
        EXPECT_LE(difference, tolerance * level);
    }
}

}  // namespace pdtest
