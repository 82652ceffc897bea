// A short performance of each object of the package, recorded, for the tests
// that run the objects in another Pd (an ARM Pd, or a Pd with the package
// installed) and compare with the build tree's plug-ins in the native Pd.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "pd_harness.hpp"

namespace pdtest {

constexpr int kPerformanceRate = 48000;
constexpr int kPerformanceSamples = 14400;  // 0.3 s: emulated Pd runs 15-30 times slower
constexpr float kAudibleLevel = 1e-3f;      // peak that counts as sound

// Largest |other - native| difference allowed in a recorded sample, as a
// share of the native recording's peak (-80 dB). Both builds use the same
// relaxed floating-point flags, but other compilers' code and C libraries
// round differently in the last place, and feedback loops carry that on.
// Measured with these patches run for 3 s on armhf: lentra~ and halvo~
// bit-exact, piano~ 5.5e-8 and aulette~ 1.5e-5 of the peak (its nonlinear
// bore loop), so the bound leaves a margin of 6 while any real fault shows at
// the signal's level. On arm64 (0.3 s): lentra~ and piano~ bit-exact, halvo~
// 6e-7 and aulette~ 2.8e-5 of the peak.
constexpr float kPerformanceTolerance = 1e-4f;

// One object and a short performance of it.
struct PluginCase {
    std::string name;  // "lentra"; the class is "lentra~"
    int inputs;
    int outputs;
    int controls;               // lines of its bang report; 0: an abstraction, which has none
    std::string pathRoot;       // every reported path begins with this
    std::string startMessages;  // sent at load, after "bang" for a plug-in
    std::string laterMessages;  // sent a little later
    std::string arguments;      // its creation arguments

    // An abstraction has no control outlet: its signal outlets come first.
    bool isAbstraction() const { return controls == 0; }
};

// Test names and messages show the object's name only.
inline void PrintTo(const PluginCase& plugin, std::ostream* out) { *out << plugin.name; }

// The four plug-ins, and the two abstractions built on them.
const std::vector<PluginCase>& pluginCases();
const std::vector<PluginCase>& abstractionCases();

std::string recordingName(const PluginCase& plugin, int output);
std::string reportPrefix(const PluginCase& plugin);

// A patch that plays every object of `plugins`, each written as
// `classPrefix` + its class ("orvex/" gives [orvex/lentra~]): effects get a
// fixed test input on their signal inlets, every object gets its messages,
// each plug-in prints its bang report, and every signal outlet is recorded.
// `inputDir` receives the input files, as the Pd that plays it sees the folder
// when `pdInputDir` is given (a Pd chrooted elsewhere).
Patch performance(const std::vector<const PluginCase*>& plugins,
                  const std::string& classPrefix = "", const std::string& inputDir = "",
                  const std::string& pdInputDir = "");

float peak(const std::vector<float>& signal);
float largestDifference(const std::vector<float>& a, const std::vector<float>& b);

// Every signal outlet of `plugin` in `run` sounds and stays within
// `tolerance` (a share of the peak) of `native`'s; each difference is
// printed, named by `label`.
void expectSameRecordings(const PluginCase& plugin, const RunResult& run, const RunResult& native,
                          const std::string& label, float tolerance = kPerformanceTolerance);

}  // namespace pdtest
