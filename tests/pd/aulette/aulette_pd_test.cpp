// aulette~ inside the real Pd: load line, control report, the pitch a note
// plays, and switching the object off.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdio>
#include <string>
#include <vector>

#include "pd_harness.hpp"

namespace {

using pdtest::Patch;
using pdtest::RunOptions;
using pdtest::runPatch;

constexpr int kSignalOutlet = 1;  // outlet 0 is the control outlet

TEST(AulettePd, LoadLineAndControlReport) {
    Patch patch(50);
    const int flute = patch.obj("aulette~");
    const int print = patch.obj("print report");
    patch.connect(flute, 0, print, 0);
    const int writeThenRead =
        patch.msg("/flute/Basic-Parameters/gate 1 \\, gate \\, freq 330 \\, freq");
    patch.connect(patch.loadbang(), 0, flute, 0);
    patch.connect(patch.loadbang(), 0, writeThenRead, 0);
    patch.connect(writeThenRead, 0, flute, 0);
    const auto result = runPatch(patch);
    ASSERT_EQ(result.exitCode, 0) << result.consoleText();
    EXPECT_TRUE(result.consoleContains("[orvex] aulette~: 0 inputs, 1 outputs"))
        << result.consoleText();

    const std::string basic = "/flute/Basic-Parameters/";
    const std::string global = "/flute/Envelopes-and-Vibrato/Global-Envelope-Parameters/";
    const std::string breath = "/flute/Envelopes-and-Vibrato/Pressure-Envelope-Parameters/";
    const std::string vibrato = "/flute/Envelopes-and-Vibrato/Vibrato-Parameters/";
    const std::string physical = "/flute/Physical-and-Nonlinearity/Physical-Parameters/";
    const std::vector<std::string> expected = {
        "nentry " + basic + "freq 440 440 20 20000 1",
        "nentry " + basic + "gain 1 1 0 1 0.01",
        "button " + basic + "gate 0 0 0 1 1",
        "hslider " + global + "Glob-Env-Attack 0.1 0.1 0 2 0.01",
        "hslider " + global + "Glob-Env-Release 0.1 0.1 0 2 0.01",
        "hslider " + breath + "Press-Env-Attack 0.05 0.05 0 2 0.01",
        "hslider " + breath + "Press-Env-Decay 0.2 0.2 0 2 0.01",
        "hslider " + breath + "Press-Env-Release 1 1 0 2 0.01",
        "checkbox " + breath + "Pressure-Env 0 0 0 1 1",
        "hslider " + vibrato + "Vibrato-Attack 0.5 0.5 0 2 0.01",
        "hslider " + vibrato + "Vibrato-Begin 0.1 0.1 0 2 0.01",
        "hslider " + vibrato + "Vibrato-Freq 5 5 1 15 0.1",
        "hslider " + vibrato + "Vibrato-Gain 0.1 0.1 0 1 0.01",
        "hslider " + vibrato + "Vibrato-Release 0.2 0.2 0 2 0.01",
        "hslider " + physical + "Noise-Gain 0.1 0.1 0 1 0.01",
        "hslider " + physical + "Pressure 0.9 0.9 0 1.5 0.01",
        // the replies to the reads after the writes
        basic + "gate 1",
        basic + "freq 330",
    };

    EXPECT_EQ(result.linesStartingWith("report: "), expected) << result.consoleText();
}

// A patch that plays "freq" 440 from the first block and records `seconds`.
pdtest::RunResult playNote(int rate, double seconds, const std::string& flute,
                           double switchOffMs = -1) {
    const int samples = static_cast<int>(rate * seconds);
    Patch patch(seconds * 1000.0 + 20.0);
    const int object = patch.obj(flute);
    const int note = patch.msg("freq 440 \\, gate 1");
    patch.connect(patch.loadbang(), 0, note, 0);
    patch.connect(note, 0, object, 0);
    if (switchOffMs >= 0) {
        const int wait = patch.obj("delay " + std::to_string(switchOffMs));
        const int off = patch.msg("active 0");
        patch.connect(patch.loadbang(), 0, wait, 0);
        patch.connect(wait, 0, off, 0);
        patch.connect(off, 0, object, 0);
    }
    patch.record(object, kSignalOutlet, "flute", samples);
    RunOptions options;
    options.rate = rate;
    return runPatch(patch, options);
}

// Mean period, in samples, over [from, to): upward zero crossings,
// interpolated linearly, with hysteresis against the breath noise. The
// vibrato also reaches the output as a slow swing, which would hide
// crossings: two 100 Hz one-pole highpasses take it out first.
double meanPeriod(const std::vector<float>& recorded, std::size_t from, std::size_t to, double fs) {
    std::vector<double> x(recorded.begin(), recorded.end());
    const double pole = std::exp(-2 * M_PI * 100 / fs);
    for (int pass = 0; pass < 2; ++pass) {
        double previousIn = x[0], previousOut = 0;
        for (double& sample : x) {
            const double out = pole * (previousOut + sample - previousIn);
            previousIn = sample;
            sample = previousOut = out;
        }
    }
    double power = 0;
    for (std::size_t i = from; i < to; ++i) power += x[i] * x[i];
    const double hysteresis = 0.25 * std::sqrt(power / static_cast<double>(to - from));
    std::vector<double> crossings;
    bool armed = false;
    for (std::size_t i = from + 1; i < to; ++i) {
        if (x[i - 1] < -hysteresis) armed = true;
        if (armed && x[i - 1] < 0 && x[i] >= 0) {
            crossings.push_back(static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]));
            armed = false;
        }
    }
    if (crossings.size() < 2) return 0;
    return (crossings.back() - crossings.front()) / static_cast<double>(crossings.size() - 1);
}

// The pitch the waveguide should play, from its line lengths alone: the
// frequency at which the loop's phase is a whole turn, in the small-signal
// model. Around the loop, the bore output (read at fs / f - 1 samples) is
// scaled by 0.4 and reaches the lowpass twice: directly, and through the jet
// line (fs / 2f - 2 samples) and the cubic, whose slope 1 - 3 J^2 is taken at
// the jet's resting level J. With breath P (pressure 0.9 times sustain 0.9
// times 1.1) that level solves J^3 + J / 2 - 3P / 2 = 0.
double predictedPitch(int rate, double frequency) {
    const double fs = rate;
    auto read = [](double ratio) {  // two-tap weights and delays, as the lines are read
        const double x = ratio - 2, whole = std::floor(x);
        const int n = static_cast<int>(x);
        return std::array<double, 4>{(3 - ratio) + whole, x - whole, double(n), double(n + 1)};
    };
    const auto bore = read(fs / frequency);
    const auto jet = read(fs / 2 / frequency);
    const double c = 1 / std::tan(M_PI * 2000 / fs);
    const double breath = 0.9 * 0.9 * 1.1;
    double level = 1;
    for (int i = 0; i < 50; ++i) {
        level -= (level * level * level + level / 2 - 1.5 * breath) / (3 * level * level + 0.5);
    }
    const double slope = 1 - 3 * level * level;
    auto loopPhase = [&](double w) {
        const std::complex<double> z = std::polar(1.0, w);
        const auto boreRead =
            bore[0] * std::pow(z, -(bore[2] + 1)) + bore[1] * std::pow(z, -(bore[3] + 1));
        const auto jetRead = jet[0] * std::pow(z, -jet[2]) + jet[1] * std::pow(z, -jet[3]);
        const auto lowpass = (1.0 + 1.0 / z) / ((1 + c) + (1 - c) / z);
        return std::arg(0.4 * boreRead * (1.0 + slope * jetRead) * lowpass);
    };
    // The phase falls through 0 once near the nominal pitch: bisect for it.
    double lo = 2 * M_PI * frequency / fs * 0.95, hi = 2 * M_PI * frequency / fs * 1.01;
    for (int i = 0; i < 60; ++i) {
        const double mid = (lo + hi) / 2;
        (loopPhase(mid) > 0 ? lo : hi) = mid;
    }
    return lo * fs / (2 * M_PI);
}

// "freq" 440 sounds, stays finite (no non-finite report), settles to a steady
// pitch, and that pitch is what the loop's lengths predict.
TEST(AulettePd, NotePlaysThePitchTheWaveguidePredicts) {
    for (int rate : {44100, 48000}) {
        const auto result = playNote(rate, 1.6, "aulette~");
        ASSERT_EQ(result.exitCode, 0) << result.consoleText();
        EXPECT_FALSE(result.consoleContains("non-finite")) << result.consoleText();
        const auto& out = result.signal("flute");
        ASSERT_EQ(out.size(), static_cast<std::size_t>(rate * 1.6));
        float peak = 0;
        for (std::size_t i = rate; i < out.size(); ++i) peak = std::max(peak, std::abs(out[i]));
        EXPECT_GT(peak, 0.05f) << rate;

        // Windows of two whole vibrato periods (5 Hz) each, after the attacks.
        const std::size_t window = rate * 2 / 5;
        const std::size_t start = rate * 3 / 4;
        const double first = rate / meanPeriod(out, start, start + window, rate);
        const double second = rate / meanPeriod(out, start + window, start + 2 * window, rate);
        const double predicted = predictedPitch(rate, 440);
        std::printf("rate %d: played %.2f Hz then %.2f Hz, predicted %.2f Hz\n", rate, first,
                    second, predicted);
        EXPECT_NEAR(first, second, first * 5e-4) << rate << ": pitch not steady";
        EXPECT_NEAR(second, predicted, predicted * 1e-3) << rate;
    }
}

// "active 0" fades the flute out over a tenth of a second (75 blocks of 64 at
// 48000), after which the engine no longer runs and the output is exactly 0.
TEST(AulettePd, ActiveZeroFadesToSilence) {
    constexpr int kRate = 48000;
    const auto result = playNote(kRate, 1.0, "aulette~ 48000", 500);
    ASSERT_EQ(result.exitCode, 0) << result.consoleText();
    const auto& out = result.signal("flute");
    ASSERT_EQ(out.size(), static_cast<std::size_t>(kRate));
    auto peakIn = [&](std::size_t from, std::size_t to) {
        float p = 0;
        for (std::size_t i = from; i < to; ++i) p = std::max(p, std::abs(out[i]));
        return p;
    };
    const std::size_t fadeStart = kRate / 2, fadeLength = 4800;
    EXPECT_GT(peakIn(fadeStart - 4800, fadeStart), 0.05f);
    const float early = peakIn(fadeStart, fadeStart + fadeLength / 4);
    const float late = peakIn(fadeStart + fadeLength * 3 / 4, fadeStart + fadeLength);
    EXPECT_GT(early, 0.0f);
    EXPECT_LT(late, early * 0.5f);
    for (std::size_t i = fadeStart + fadeLength + 64; i < out.size(); ++i) {
        ASSERT_EQ(out[i], 0.0f) << i;
    }
}

}  // namespace
