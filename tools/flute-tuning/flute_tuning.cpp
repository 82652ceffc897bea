// Computes the pitch table of [aulette-mono~]: for a grid of sample rates
// and note pitches, how many cents above the note its "freq" must be for the
// flute to sound the note. The engine's pitch follows its loop lengths, its
// 2000 Hz low-pass and its nonlinear jet in a way no closed formula gives, so
// the tool plays the engine itself, with the breath the abstraction gives the
// note (velocity 100), and corrects "freq" until the sounding pitch (the peak
// of a long FFT of the held tone) is the note's. The abstraction interpolates
// the table linearly between rates and between pitches.
//
// Usage: orvex_flute_tuning PATCH   rewrites the table line of PATCH
//        (abstractions/aulette-mono~.pd) and prints the table.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "aulette/aulette.hpp"
#include "pitch_analysis.hpp"
#include "voice_mapping.hpp"

namespace {

// The grid, as the abstraction reads it: kRateSteps + 1 rates evenly from
// kLowRate to kHighRate, and the pitches kLowPitch to kLowPitch + kPitches - 1
// (wide enough for keys 60 to 96 under any reference pitch from 300 to 600 Hz).
constexpr double kLowRate = 44100, kHighRate = 96000;
constexpr int kRateSteps = 7;
constexpr int kLowPitch = 52, kPitches = 53;
constexpr double kVelocity = 100;
constexpr double kHeldFromS = 0.7, kHeldToS = 2.5;  // after the attack and the vibrato's rise

// The sounding pitch of `freq` played with `pressure` at `rate`, in Hz, or 0
// when no tone near `targetHz` stands out.
double soundingHz(int rate, double freq, double pressure, double targetHz) {
    std::unique_ptr<aulette> engine(new aulette);
    engine->init(rate);
    engine->frequency = static_cast<float>(freq);
    engine->pressure = static_cast<float>(pressure);
    engine->gate = 1.0f;
    const int samples = static_cast<int>(kHeldToS * rate);
    std::vector<float> out(samples);
    for (int at = 0; at < samples; at += 64) {
        float* outputs[1] = {&out[at]};
        engine->compute(std::min(64, samples - at), nullptr, outputs);
    }
    const auto s = keyboardtest::spectrumOf(out, static_cast<std::size_t>(kHeldFromS * rate),
                                            out.size(), rate);
    const double hz = s.peakHz(targetHz * 0.85, targetHz * 1.15);
    const double tone = s.powerBetween(hz * 0.97, hz * 1.03);
    return tone > 0.5 * s.powerBetween(0.5 * hz, 1.5 * hz) ? hz : 0.0;
}

// Cents above the note that "freq" needs; NAN where the note does not sound.
double correctionCents(int rate, int pitch) {
    const double target = 440.0 * std::pow(2.0, (pitch - 69) / 12.0);
    const double pressure = keyboardtest::fluteBreath(pitch, kVelocity).pressure;
    double freq = target;
    for (int step = 0; step < 8; ++step) {
        const double hz = soundingHz(rate, freq, pressure, target);
        if (hz <= 0) return NAN;
        const double off = 1200.0 * std::log2(hz / target);
        if (std::fabs(off) < 0.1) break;
        freq *= target / hz;
    }
    return 1200.0 * std::log2(freq / target);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PATCH (abstractions/aulette-mono~.pd)\n", argv[0]);
        return 2;
    }
    std::vector<double> table((kRateSteps + 1) * kPitches);
    std::vector<std::thread> workers;
    for (int r = 0; r <= kRateSteps; ++r) {
        workers.emplace_back([r, &table] {
            const int rate =
                static_cast<int>(std::lround(kLowRate + r * (kHighRate - kLowRate) / kRateSteps));
            for (int p = 0; p < kPitches; ++p)
                table[r * kPitches + p] = correctionCents(rate, kLowPitch + p);
        });
    }
    for (std::thread& worker : workers) worker.join();
    // Pitches the breath cannot sound (at the edges of the grid) take the
    // value of the nearest one that sounds.
    for (int r = 0; r <= kRateSteps; ++r) {
        double* row = &table[r * kPitches];
        for (int p = 0; p < kPitches; ++p) {
            if (!std::isnan(row[p])) continue;
            for (int d = 1; d < kPitches; ++d) {
                if (p - d >= 0 && !std::isnan(row[p - d])) {
                    row[p] = row[p - d];
                    break;
                }
                if (p + d < kPitches && !std::isnan(row[p + d])) {
                    row[p] = row[p + d];
                    break;
                }
            }
        }
    }

    std::ostringstream line;
    line << "#A 0";
    char value[32];
    for (double cents : table) {
        std::snprintf(value, sizeof value, " %.2f", cents);
        line << value;
    }
    line << ";";
    for (int r = 0; r <= kRateSteps; ++r) {
        std::printf("rate %.0f:", kLowRate + r * (kHighRate - kLowRate) / kRateSteps);
        for (int p = 0; p < kPitches; ++p) std::printf(" %.1f", table[r * kPitches + p]);
        std::printf("\n");
    }

    // The table line is the one after the array's definition.
    std::ifstream in(argv[1]);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    in.close();
    bool replaced = false;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        if (lines[i].find("array define -k \\$0-pitch ") != std::string::npos &&
            lines[i + 1].rfind("#A ", 0) == 0) {
            lines[i + 1] = line.str();
            replaced = true;
        }
    }
    if (!replaced) {
        std::fprintf(stderr, "%s: no [array define -k \\$0-pitch] with its #A line\n", argv[1]);
        return 1;
    }
    std::ofstream out(argv[1]);
    for (const std::string& l : lines) out << l << "\n";
    return out ? 0 : 1;
}
