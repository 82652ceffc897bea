// The plug-ins in Debian 13's Pds beside Debian 12's: the same performance of
// every object in Debian 13's Pd 0.55 sounds as in Debian 12's Pd 0.53 (other
// C libraries: within the tolerance of another build), and each plug-in in
// its double-precision Pd bit for bit as in its 32-bit Pd (the engines compute
// in float from the same float inputs); there a switched-off effect passes
// its double input through to the last bit. Skipped without the Debian 13
// sysroot (pdtest::PdHost).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "pd_harness.hpp"
#include "performance.hpp"

namespace {

// A performance of one object in one host, or why the host cannot run.
struct HostRun {
    pdtest::RunResult result;
    std::string missing;  // why the host cannot run
};

HostRun runIn(const std::string& host, const pdtest::PluginCase& plugin) {
    const pdtest::PdHost pd = pdtest::pdHost(host);
    if (!pd.missing.empty()) return {{}, pd.missing};
    pdtest::Patch patch = pdtest::performance({&plugin});
    pdtest::RunOptions options;
    options.pd = pd.command;
    options.extraArgs = {"-verbose"};
    return {pdtest::runPatch(patch, options), ""};
}

// Lines of the console that the objects write: the load line and the report.
std::vector<std::string> objectLines(const pdtest::RunResult& run,
                                     const pdtest::PluginCase& plugin) {
    std::vector<std::string> lines = run.linesStartingWith("[orvex] " + plugin.name + "~: ");
    for (const std::string& line : run.linesStartingWith(pdtest::reportPrefix(plugin)))
        lines.push_back(line);
    return lines;
}

void expectCleanRun(const pdtest::RunResult& run) {
    EXPECT_EQ(run.exitCode, 0) << run.consoleText();
    EXPECT_FALSE(run.consoleContains("couldn't create")) << run.consoleText();
    EXPECT_FALSE(run.consoleContains("error:")) << run.consoleText();
}

class Debian13 : public ::testing::TestWithParam<pdtest::PluginCase> {};

TEST_P(Debian13, PdsSoundAsDebian12sAndPd64BitForBitAsThe32BitPd) {
    const pdtest::PluginCase& plugin = GetParam();
    const HostRun debian12 = runIn("debian12", plugin);
    const HostRun debian13 = runIn("debian13", plugin);
    const HostRun pd64 = runIn("debian13-64", plugin);
    if (!pd64.missing.empty()) GTEST_SKIP() << pd64.missing;
    for (const HostRun* run : {&debian12, &debian13, &pd64}) expectCleanRun(run->result);
    // Each Pd took the build's plug-in for its float size (the voices of an
    // abstraction are plug-ins too).
    const std::string plugin32 = plugin.name == "piano-poly"     ? "piano"
                                 : plugin.name == "aulette-mono" ? "aulette"
                                                                 : plugin.name;
    for (const auto& [run, host] : {std::pair{&debian13, "debian13"}, {&pd64, "debian13-64"}}) {
        EXPECT_TRUE(run->result.consoleContains(pdtest::pluginDir() + "/" + plugin32 + "~" +
                                                pdtest::pdHost(host).pluginFile + " and succeeded"))
            << host << "\n"
            << run->result.consoleText();
    }

    if (!plugin.isAbstraction()) {
        EXPECT_FALSE(objectLines(pd64.result, plugin).empty());
    }
    EXPECT_EQ(objectLines(debian13.result, plugin), objectLines(debian12.result, plugin));
    EXPECT_EQ(objectLines(pd64.result, plugin), objectLines(debian13.result, plugin));
    pdtest::expectSameRecordings(plugin, debian13.result, debian12.result, "Debian 13 Pd");
    // An abstraction's own arithmetic (pitch, level, the sum of the voices)
    // runs in Pd's precision: only the plug-ins match to the bit.
    pdtest::expectSameRecordings(plugin, pd64.result, debian13.result, "pd64 - 32-bit Pd",
                                 plugin.isAbstraction() ? pdtest::kPerformanceTolerance : 0.0f);
}

std::vector<pdtest::PluginCase> everyObject() {
    std::vector<pdtest::PluginCase> all = pdtest::pluginCases();
    for (const pdtest::PluginCase& c : pdtest::abstractionCases()) all.push_back(c);
    return all;
}

INSTANTIATE_TEST_SUITE_P(Objects, Debian13, ::testing::ValuesIn(everyObject()));

// An effect switched off in pd64: its output is its double input, every bit,
// once the fade is over; the input holds doubles that no float holds.
TEST(Pd64, SwitchedOffEffectsPassTheirDoubleInputBitForBit) {
    const pdtest::PdHost pd64 = pdtest::pdHost("debian13-64");
    if (!pd64.missing.empty()) GTEST_SKIP() << pd64.missing;
    constexpr int kSamples = 9600;          // 0.2 s at 48 kHz
    constexpr std::size_t kFadeEnd = 4864;  // the 0.1 s fade, in whole blocks of 64, and a block
    pdtest::Patch patch(250);
    const int tone = patch.obj("osc~ 441");
    const int source = patch.obj("+~ 0.1");
    patch.connect(tone, 0, source, 0);
    patch.record(source, 0, "in", kSamples);
    patch.keepDoubles("in");
    const int off = patch.msg("active 0");
    patch.connect(patch.loadbang(), 0, off, 0);
    std::vector<std::string> outputs;
    for (const pdtest::PluginCase& effect : pdtest::pluginCases()) {
        if (effect.inputs == 0) continue;
        const int object = patch.obj(effect.name + "~ " + effect.arguments);
        patch.connect(off, 0, object, 0);
        for (int input = 0; input < effect.inputs; ++input)
            patch.connect(source, 0, object, 1 + input);
        for (int output = 0; output < effect.outputs; ++output) {
            const std::string name = pdtest::recordingName(effect, output);
            patch.record(object, 1 + output, name, kSamples);
            patch.keepDoubles(name);
            outputs.push_back(name);
        }
    }
    pdtest::RunOptions options;
    options.pd = pd64.command;
    const pdtest::RunResult run = pdtest::runPatch(patch, options);
    expectCleanRun(run);
    ASSERT_EQ(run.recordedDoubles.count("in"), 1u) << run.consoleText();
    const std::vector<double>& in = run.recordedDoubles.at("in");
    ASSERT_EQ(in.size(), static_cast<std::size_t>(kSamples));
    std::size_t notFloats = 0;
    for (double sample : in) notFloats += static_cast<double>(static_cast<float>(sample)) != sample;
    EXPECT_GT(notFloats, in.size() / 2);  // a pass through float would show
    for (const std::string& name : outputs) {
        SCOPED_TRACE(name);
        ASSERT_EQ(run.recordedDoubles.count(name), 1u) << run.consoleText();
        const std::vector<double>& out = run.recordedDoubles.at(name);
        ASSERT_EQ(out.size(), in.size());
        EXPECT_EQ(std::memcmp(out.data() + kFadeEnd, in.data() + kFadeEnd,
                              sizeof(double) * (in.size() - kFadeEnd)),
                  0);
        EXPECT_NE(out[kFadeEnd / 2], in[kFadeEnd / 2]);  // still fading there
    }
}

}  // namespace
