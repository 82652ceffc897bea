// halvo~ inside the real Pd: its load line and controls, the decay of its
// tail per band as measured on the recorded sound, and its bypass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "pd_harness.hpp"

using pdtest::Patch;
using pdtest::runPatch;

namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 8;
constexpr const char* kBox = "/Halvo-Rev-Internal-FDN-Reverb/";

std::vector<std::string> replies(const pdtest::RunResult& result) {
    std::vector<std::string> lines;
    for (const std::string& line : result.console) {
        if (line.rfind("out: ", 0) == 0 || line.rfind("error: ", 0) == 0) lines.push_back(line);
    }
    return lines;
}

TEST(Halvo, LoadLineAndControls) {
    Patch patch(1);
    const int reverb = patch.obj("halvo~ 48000");
    const int print = patch.obj("print out");
    const int box = patch.msg(
        "bang \\, Mid-RT60 4.5 \\, Mid-RT60 \\, /Halvo-Rev-Internal-FDN-Reverb/LF-X \\, "
        "HF-Damping 1 2 \\, active");
    patch.connect(patch.loadbang(), 0, box, 0);
    patch.connect(box, 0, reverb, 0);
    patch.connect(reverb, 0, print, 0);
    const auto result = runPatch(patch);
    EXPECT_EQ(result.exitCode, 0) << result.consoleText();
    EXPECT_EQ(result.linesStartingWith("[orvex] halvo~: 8 inputs, 8 outputs").size(), 1u)
        << result.consoleText();
    EXPECT_EQ(replies(result),
              (std::vector<std::string>{
                  "out: vslider /Halvo-Rev-Internal-FDN-Reverb/Low-RT60 3 3 1 8 0.1",
                  "out: vslider /Halvo-Rev-Internal-FDN-Reverb/LF-X 200 200 50 1000 1",
                  "out: vslider /Halvo-Rev-Internal-FDN-Reverb/Mid-RT60 2 2 1 8 0.1",
                  "out: vslider /Halvo-Rev-Internal-FDN-Reverb/HF-Damping 6000 6000 1500 23520 1",
                  "out: /Halvo-Rev-Internal-FDN-Reverb/Mid-RT60 4.5",
                  "out: /Halvo-Rev-Internal-FDN-Reverb/LF-X 200",
                  "error: [orvex] halvo~: bad control argument: HF-Damping",
                  "out: active 1",
              }));
}

// A second-order section (direct form I), for band-limiting the tail.
struct Biquad {
    double b0, b1, b2, a1, a2;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    double step(double x) {
        const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};

// Band-pass of unit peak gain at centre (Hz), bandwidth centre/q.
Biquad bandPass(double centre, double q) {
    const double w = 2.0 * M_PI * centre / kRate;
    const double alpha = std::sin(w) / (2.0 * q);
    const double a0 = 1.0 + alpha;
    return {alpha / a0, 0.0, -alpha / a0, -2.0 * std::cos(w) / a0, (1.0 - alpha) / a0};
}

// The decay time of one band of the tail: the eight outputs pass two
// band-pass sections each, their energies are summed, and the backward
// integral of that energy (the energy decay curve) is fitted by a straight
// line in dB between firstDb and lastDb below its start. T60 = 60 dB / slope.
double bandT60(const std::vector<std::vector<float>>& outputs, double centre, double q,
               double firstDb, double lastDb) {
    const std::size_t length = outputs[0].size();
    std::vector<double> energy(length, 0.0);
    for (const auto& channel : outputs) {
        Biquad first = bandPass(centre, q), second = bandPass(centre, q);
        for (std::size_t n = 0; n < length; ++n) {
            const double y = second.step(first.step(channel[n]));
            energy[n] += y * y;
        }
    }
    std::vector<double> decay(length);
    double sum = 0.0;
    for (std::size_t n = length; n-- > 0;) {
        sum += energy[n];
        decay[n] = sum;
    }
    double st = 0, sd = 0, stt = 0, std_ = 0, count = 0;
    for (std::size_t n = 0; n < length; ++n) {
        const double db = 10.0 * std::log10(decay[n] / decay[0]);
        if (db > firstDb || db < lastDb) continue;
        const double t = static_cast<double>(n) / kRate;
        st += t;
        sd += db;
        stt += t * t;
        std_ += t * db;
        count += 1;
    }
    const double slope = (count * std_ - st * sd) / (count * stt - st * st);
    return -60.0 / slope;
}

// Runs one halvo~ at 48000 Hz fed by a unit impulse at sample 0 of input
// `input`, with the control messages `controls`, and returns all eight
// outputs over `seconds`.
std::vector<std::vector<float>> impulseResponse(const std::string& controls, int input,
                                                double seconds) {
    const int samples = static_cast<int>(seconds * kRate);
    Patch patch(seconds * 1000.0 + 50.0);
    const int reverb = patch.obj("halvo~ 48000");
    patch.obj("array define pulse 1");
    const int pulse = patch.obj("tabplay~ pulse");
    const int setup = patch.msg("\\; pulse 0 1");
    const int settings = patch.msg(controls);
    patch.connect(patch.loadbang(), 0, setup, 0);
    patch.connect(patch.loadbang(), 0, settings, 0);
    patch.connect(settings, 0, reverb, 0);
    patch.connect(patch.loadbang(), 0, pulse, 0);
    patch.connect(pulse, 0, reverb, 1 + input);
    for (int j = 0; j < kChannels; ++j)
        patch.record(reverb, 1 + j, "out" + std::to_string(j), samples);
    const auto result = runPatch(patch);
    EXPECT_EQ(result.exitCode, 0) << result.consoleText();
    std::vector<std::vector<float>> outputs;
    for (int j = 0; j < kChannels; ++j) outputs.push_back(result.signal("out" + std::to_string(j)));
    return outputs;
}

// How closely a measured decay time can follow its control:
// - Lengths: each loop's gain per pass is set for its nominal length N_k, the
//   loop time rounded to whole samples, while the loop really is N_k + 1
//   samples long; that shifts a T60 by less than 0.03 %.
// - Loop filters: the bands measured here sit where the shelf and damping
//   filters give the loops within 2 % of the control's gain per pass (40 Hz and
//   above the shelf leaves the low band, at 1 kHz its tail still lifts the
//   gain slightly, and the damping filter starts to pull it down).
// - Allpass dispersion: a Schroeder allpass of length M and coefficient 0.6
//   delays between M/4 and 4M depending on frequency, M on average. Passes
//   through the loop thus take longer where the tail has more modes; averaged
//   over the modes, the decay time comes out longer than set, by a factor of
//   up to 1 + 1.125 (M/N)^2: 7 % for channel 2, about 3 % over the eight.
// So a measured T60 may lie 3 % below to 10 % above its control. Measured at
// 48000 Hz on the Schroeder-integrated energy of all eight outputs: 1 kHz
// band 1.602 s for 1.5 s, 25 Hz band 3.053 s for 3 s; at the damping
// frequency 0.864 s for 1.6 s, a ratio of 0.54 where the filter alone gives
// 0.5 (the same dispersion).
TEST(Halvo, BandDecayTimesFollowTheControls) {
    const auto outputs =
        impulseResponse("Low-RT60 3 \\, Mid-RT60 1.5 \\, LF-X 200 \\, HF-Damping 20000", 0, 2.5);
    const double mid = bandT60(outputs, 1000.0, 2.0, -5.0, -35.0);
    const double low = bandT60(outputs, 25.0, 2.0, -5.0, -25.0);
    std::printf("measured T60: 1 kHz band %.4f s (control 1.5), 25 Hz band %.4f s (control 3)\n",
                mid, low);
    EXPECT_GT(mid / 1.5, 0.97);
    EXPECT_LT(mid / 1.5, 1.10);
    EXPECT_GT(low / 3.0, 0.97);
    EXPECT_LT(low / 3.0, 1.10);
}

// At "HF Damping" the decay time is half the middle-band one, and shorter
// still above it.
TEST(Halvo, TailAboveTheDampingFrequencyDecaysTwiceAsFast) {
    const auto outputs =
        impulseResponse("Low-RT60 1.6 \\, Mid-RT60 1.6 \\, LF-X 100 \\, HF-Damping 4000", 3, 1.5);
    const double mid = bandT60(outputs, 700.0, 2.0, -5.0, -35.0);
    const double atDamping = bandT60(outputs, 4000.0, 4.0, -5.0, -35.0);
    const double above = bandT60(outputs, 8000.0, 4.0, -5.0, -35.0);
    std::printf("measured T60: 700 Hz %.4f s, 4 kHz %.4f s, 8 kHz %.4f s (Mid RT60 1.6)\n", mid,
                atDamping, above);
    EXPECT_GT(atDamping / 1.6, 0.5 * 0.97);
    EXPECT_LT(atDamping / 1.6, 0.5 * 1.10);
    EXPECT_LT(atDamping, 0.6 * mid);
    EXPECT_LT(above, 0.8 * atDamping);
}

// "active 0" to one of two identical reverbs fed by the same noise: until the
// message both agree exactly; then the switched one fades linearly from the
// reverberated to the dry signal over fadeBlocks = 75 blocks of 64 (a tenth
// of a second at 48000 Hz) and afterwards passes all eight inputs unchanged.
TEST(Halvo, BypassFadesToTheDryInputs) {
    const int samples = 16000;
    const int fadeSamples = 75 * 64;
    Patch patch(samples * 1000.0 / kRate + 20.0);
    const int switched = patch.obj("halvo~ 48000");
    const int reference = patch.obj("halvo~ 48000");
    const int timer = patch.obj("delay 100");
    const int off = patch.msg("active 0");
    patch.connect(patch.loadbang(), 0, timer, 0);
    patch.connect(timer, 0, off, 0);
    patch.connect(off, 0, switched, 0);
    for (int k = 0; k < kChannels; ++k) {
        const int source = patch.obj("noise~");
        patch.connect(source, 0, switched, 1 + k);
        patch.connect(source, 0, reference, 1 + k);
        patch.record(source, 0, "in" + std::to_string(k), samples);
        patch.record(switched, 1 + k, "a" + std::to_string(k), samples);
        patch.record(reference, 1 + k, "b" + std::to_string(k), samples);
    }
    const auto result = runPatch(patch);
    ASSERT_EQ(result.exitCode, 0) << result.consoleText();

    // The fade starts at the block boundary where the message lands, 100 ms in.
    const int start = 4800;
    for (int k = 0; k < kChannels; ++k) {
        SCOPED_TRACE("channel " + std::to_string(k));
        const auto& dry = result.signal("in" + std::to_string(k));
        const auto& a = result.signal("a" + std::to_string(k));
        const auto& b = result.signal("b" + std::to_string(k));
        ASSERT_EQ(a.size(), static_cast<std::size_t>(samples));
        for (int n = 0; n < start; ++n) ASSERT_EQ(a[n], b[n]) << n;
        for (int n = start; n < start + fadeSamples; ++n) {
            const float wet = 1.0f - static_cast<float>(n - start) / fadeSamples;
            const float expected = wet * b[n] + (1.0f - wet) * dry[n];
            ASSERT_NEAR(a[n], expected, 1e-4f * (std::fabs(b[n]) + std::fabs(dry[n])) + 1e-6f) << n;
        }
        for (int n = start + fadeSamples; n < samples; ++n) ASSERT_EQ(a[n], dry[n]) << n;
        // The reference goes on reverberating: the two really differ.
        EXPECT_NE(b[samples - 1], dry[samples - 1]);
    }
}

}  // namespace
