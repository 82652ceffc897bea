// piano~ inside the real Pd: its load line and control report, the pitch of
// a string note and of a treble note measured on the recorded sound, the
// decay of a held and of a released note, and string notes at 48 and 96 kHz
// against 44.1 kHz.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "../../unit/piano/signal_measures.hpp"
#include "../../unit/piano/strike_figures.hpp"
#include "pd_harness.hpp"

using pdtest::Patch;
using pdtest::runPatch;

namespace {

constexpr int kRate = 44100;

TEST(Piano, LoadLineAndReport) {
    Patch patch(1);
    const int piano = patch.obj("piano~");
    const int print = patch.obj("print out");
    const int box = patch.msg("bang");
    patch.connect(patch.loadbang(), 0, box, 0);
    patch.connect(box, 0, piano, 0);
    patch.connect(piano, 0, print, 0);
    const auto result = runPatch(patch);
    EXPECT_EQ(result.exitCode, 0) << result.consoleText();
    EXPECT_EQ(result.linesStartingWith("[orvex] piano~: 0 inputs, 1 outputs").size(), 1u)
        << result.consoleText();
    EXPECT_EQ(result.linesStartingWith("out: "),
              (std::vector<std::string>{
                  "nentry /piano/Basic-Parameters/freq 440 440 20 20000 1",
                  "nentry /piano/Basic-Parameters/gain 1 1 0 1 0.01",
                  "button /piano/Basic-Parameters/gate 0 0 0 1 1",
                  "hslider /piano/Physical-Parameters/Brightness-Factor 0 0 0 1 0.01",
                  "hslider /piano/Physical-Parameters/Detuning-Factor 0.1 0.1 0 1 0.01",
                  "hslider /piano/Physical-Parameters/Hammer-Hardness 0.1 0.1 0 1 0.01",
                  "hslider /piano/Physical-Parameters/Stiffness-Factor 0.28 0.28 0 1 0.01",
              }));
}

// Plays one note from the start, released after releaseMs, and records
// `seconds` of the output.
std::vector<float> playNote(const std::string& freq, double releaseMs, double seconds) {
    const int samples = static_cast<int>(seconds * kRate);
    Patch patch(seconds * 1000.0 + 50.0);
    const int piano = patch.obj("piano~");
    patch.sendAt(0, piano, "freq " + freq + " \\, gate 1");
    patch.sendAt(releaseMs, piano, "gate 0");
    patch.record(piano, 1, "out", samples);
    pdtest::RunOptions options;
    options.rate = kRate;
    const auto result = runPatch(patch, options);
    EXPECT_EQ(result.exitCode, 0) << result.consoleText();
    return result.signal("out");
}

// Decay in dB per second between the 0.1 s windows starting at a and b seconds.
double decayDbPerSecond(const std::vector<float>& x, double a, double b) {
    const auto window = [&](double at) {
        const std::size_t from = static_cast<std::size_t>(at * kRate);
        return pianotest::rms(x, from, from + kRate / 10);
    };
    return 20.0 * std::log10(window(a) / window(b)) / (b - a);
}

// The feedback makes each string loop one sample longer than its tuning, so
// "freq" 440 sounds near 435 Hz. Held, the note dies slowly; after "gate 0"
// the loop gain drops and it dies much faster.
TEST(Piano, StringNoteSoundsNear435AndDecaysFasterOnRelease) {
    const std::vector<float> out = playNote("440", 1500.0, 3.0);
    ASSERT_EQ(out.size(), 3u * kRate);
    const double hz =
        pianotest::dominantFrequency(out, kRate / 10, kRate + kRate / 10, kRate, 400.0, 480.0);
    std::printf("freq 440 at 44100 Hz sounds at %.2f Hz\n", hz);
    EXPECT_GT(hz, 432.0);
    EXPECT_LT(hz, 438.0);

    // Held, the note loses about 20 dB per second; released, several times that.
    const double held = decayDbPerSecond(out, 0.2, 1.2);
    const double released = decayDbPerSecond(out, 1.5, 1.8);
    std::printf("held decay %.1f dB/s, released decay %.1f dB/s\n", held, released);
    EXPECT_GT(held, 5.0);
    EXPECT_LT(held, 40.0);
    EXPECT_GT(released, 2.5 * held);
}

// The treble resonators are tuned to "freq" itself (the resonators in series
// pull the peak a little, well under a hertz here).
TEST(Piano, TrebleResonatorsSoundAtFreq) {
    const std::vector<float> out = playNote("3000", 1200.0, 1.2);
    const double hz =
        pianotest::dominantFrequency(out, kRate / 10, kRate + kRate / 10, kRate, 2700.0, 3300.0);
    std::printf("freq 3000 at 44100 Hz sounds at %.2f Hz\n", hz);
    EXPECT_NEAR(hz, 3000.0, 3.0);  // within 0.1 %; a string note sounds about 1 % low
}

// Strikes of one key, each in its own object, a tenth of a second apart so
// that each starts from another state of its noise generator, held and
// recorded for 4 s from the strike (which begins at its first sound).
pianotest::StrikeAverage strikesInPd(int rate, const std::string& freq, int strikes) {
    constexpr double kApartMs = 100.0;
    constexpr double kSeconds = 4.0;
    const double recordSeconds = kSeconds + strikes * kApartMs / 1000.0 + 0.05;
    Patch patch(recordSeconds * 1000.0 + 50.0);
    for (int i = 0; i < strikes; ++i) {
        const int piano = patch.obj("piano~");
        patch.sendAt(i * kApartMs, piano, "freq " + freq + " \\, gate 1");
        patch.record(piano, 1, "s" + std::to_string(i), static_cast<int>(recordSeconds * rate));
    }
    pdtest::RunOptions options;
    options.rate = rate;
    options.keepFiles = false;  // tens of MB of recordings per run
    const auto result = runPatch(patch, options);
    EXPECT_EQ(result.exitCode, 0) << result.consoleText();
    pianotest::StrikeAverage average(rate, kSeconds);
    for (int i = 0; i < strikes; ++i) {
        const std::vector<float>& x = result.signal("s" + std::to_string(i));
        std::size_t onset = 0;
        while (onset < x.size() && x[onset] == 0.0f) ++onset;
        if (onset + average.samples() > x.size()) {
            ADD_FAILURE() << "strike " << i << " starts too late";
            continue;
        }
        average.add(std::vector<float>(x.begin() + onset, x.begin() + onset + average.samples()));
    }
    return average;
}

// String notes struck in Pd at 48 and 96 kHz sound as at 44.1 kHz (means of
// 32 strikes): power above 2 kHz, centroid, fall and level, where they used to
// be up to 16 dB brighter and ring up to a quarter longer. Every object's
// noise generator starts from the same state, and the hammer's noise goes on
// for seconds, so strikes a tenth of a second apart meet largely the same
// noise: the 32 are only a handful of independent strikes. Key 84, whose
// figures vary most with the noise, is held within 3 dB above 2 kHz and 2 dB
// in level here; the engine's own tests hold it to 2 and 1 dB over 128
// strikes of independent noise.
TEST(Piano, StringNotesAtOtherRatesSoundAsAt44100) {
    constexpr int kStrikes = 32;
    struct Case {
        std::string freq;
        int rate;
        double highBandDb;
        double levelDb;
    };
    const Case cases[] = {
        {"261.63", 48000, 2.0, 1.0}, {"261.63", 96000, 2.0, 1.0}, {"1046.5", 96000, 3.0, 2.0}};
    std::map<std::string, pianotest::StrikeAverage> references;
    for (const Case& c : cases) {
        if (!references.count(c.freq))
            references.emplace(c.freq, strikesInPd(44100, c.freq, kStrikes));
        const pianotest::StrikeAverage& reference = references.at(c.freq);
        const pianotest::StrikeAverage at = strikesInPd(c.rate, c.freq, kStrikes);
        const double drop = reference.telling();
        const double fall = at.fallSeconds(drop) / reference.fallSeconds(drop) - 1.0;
        const double centroid = at.centroidHz() / reference.centroidHz() - 1.0;
        std::printf(
            "freq %s at %d Hz: above 2 kHz %+.1f dB, centroid %+.1f %%, %.0f dB fall "
            "%+.1f %%, level %+.1f dB\n",
            c.freq.c_str(), c.rate, at.highBandDb() - reference.highBandDb(), 100.0 * centroid,
            drop, 100.0 * fall, at.levelDb() - reference.levelDb());
        SCOPED_TRACE("freq " + c.freq + " at " + std::to_string(c.rate));
        EXPECT_NEAR(at.highBandDb(), reference.highBandDb(), c.highBandDb);
        EXPECT_LT(std::fabs(centroid), 0.1);
        EXPECT_LT(std::fabs(fall), 0.1);
        EXPECT_NEAR(at.levelDb(), reference.levelDb(), c.levelDb);
    }
}

}  // namespace
