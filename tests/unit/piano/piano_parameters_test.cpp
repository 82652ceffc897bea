// The piano's controls, lifecycle, rate constants and note parameters.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "pd_ui.hpp"
#include "piano/piano.hpp"
#include "piano/piano_tables.hpp"
#include "piano_test_support.hpp"

namespace {

using pianotest::keyFrequency;
using pianotest::makePiano;
using pianotest::Player;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(PianoControls, RegistryPathsKindsAndRanges) {
    auto engine = makePiano(44100);
    PdUI registry("piano", nullptr);
    engine->buildUserInterface(&registry);
    struct Expected {
        const char* path;
        ControlKind kind;
        float* value;
        float initial, minimum, maximum, step;
    };
    const Expected expected[] = {
        {"/piano/Basic-Parameters/freq", kNumEntry, &engine->freq, 440, 20, 20000, 1},
        {"/piano/Basic-Parameters/gain", kNumEntry, &engine->gain, 1, 0, 1, 0.01f},
        {"/piano/Basic-Parameters/gate", kButton, &engine->gate, 0, 0, 1, 1},
        {"/piano/Physical-Parameters/Brightness-Factor", kHorizontalSlider,
         &engine->brightnessFactor, 0, 0, 1, 0.01f},
        {"/piano/Physical-Parameters/Detuning-Factor", kHorizontalSlider, &engine->detuningFactor,
         0.1f, 0, 1, 0.01f},
        {"/piano/Physical-Parameters/Hammer-Hardness", kHorizontalSlider, &engine->hammerHardness,
         0.1f, 0, 1, 0.01f},
        {"/piano/Physical-Parameters/Stiffness-Factor", kHorizontalSlider, &engine->stiffnessFactor,
         0.28f, 0, 1, 0.01f},
    };
    ASSERT_EQ(registry.elementCount, 7);
    EXPECT_EQ(registry.level, 0);  // boxes balanced
    for (int i = 0; i < 7; ++i) {
        const ControlElement& element = registry.elements[i];
        const Expected& e = expected[i];
        EXPECT_STREQ(element.path, e.path);
        EXPECT_EQ(element.kind, e.kind) << e.path;
        EXPECT_EQ(element.value, e.value) << e.path;
        if (e.kind == kButton) continue;  // a button carries no range
        EXPECT_EQ(element.initial, e.initial) << e.path;
        EXPECT_EQ(element.minimum, e.minimum) << e.path;
        EXPECT_EQ(element.maximum, e.maximum) << e.path;
        EXPECT_EQ(element.step, e.step) << e.path;
    }
}

TEST(PianoControls, MetadataMakesTwentyNineDeclarations) {
    struct Counting : Meta {
        void declare(const char* key, const char* value) override {
            ++calls;
            pairs[key] = value;
        }
        int calls = 0;
        std::map<std::string, std::string> pairs;
    } meta;
    auto engine = makePiano(44100);
    engine->metadata(&meta);
    EXPECT_EQ(meta.calls, 29);
    EXPECT_EQ(meta.pairs.size(), 29u);
    EXPECT_EQ(meta.pairs["name"], "piano");
    EXPECT_EQ(meta.pairs["description"], "WaveGuide Commuted Piano");
    EXPECT_EQ(meta.pairs["filename"], "piano");
    EXPECT_EQ(meta.pairs["version"], "1.0");
}

void setOddControls(piano& engine) {
    engine.freq = 123.0f;
    engine.gain = 0.3f;
    engine.gate = 1.0f;
    engine.brightnessFactor = 0.7f;
    engine.detuningFactor = 0.9f;
    engine.hammerHardness = 0.6f;
    engine.stiffnessFactor = 0.5f;
}

TEST(PianoControls, ResetRestoresDefaultsAndKeepsTheState) {
    auto engine = makePiano(44100);
    setOddControls(*engine);
    Player(*engine).run(1000);
    const uint32_t writeIndex = engine->state.writeIndex;
    engine->instanceResetUserInterface();
    EXPECT_EQ(engine->freq, 440.0f);
    EXPECT_EQ(engine->gain, 1.0f);
    EXPECT_EQ(engine->gate, 0.0f);
    EXPECT_EQ(engine->brightnessFactor, 0.0f);
    EXPECT_EQ(engine->detuningFactor, 0.1f);
    EXPECT_EQ(engine->hammerHardness, 0.1f);
    EXPECT_EQ(engine->stiffnessFactor, 0.28f);
    EXPECT_EQ(engine->state.writeIndex, writeIndex);
}

TEST(PianoControls, ClearZeroesTheStateAndKeepsTheControls) {
    auto engine = makePiano(44100);
    setOddControls(*engine);
    Player(*engine).run(5000);
    ASSERT_FALSE(pianotest::stateBeforeTheLinesIsZero(*engine));
    engine->instanceClear();
    EXPECT_TRUE(pianotest::stateBeforeTheLinesIsZero(*engine));
    EXPECT_EQ(engine->freq, 123.0f);
    EXPECT_EQ(engine->gain, 0.3f);
    EXPECT_EQ(engine->gate, 1.0f);
    EXPECT_EQ(engine->brightnessFactor, 0.7f);
    EXPECT_EQ(engine->detuningFactor, 0.9f);
    EXPECT_EQ(engine->hammerHardness, 0.6f);
    EXPECT_EQ(engine->stiffnessFactor, 0.5f);
}

// A second init on a played engine, even after another rate, leaves it as one
// init does: same constants, controls and state, and the same sound after.
TEST(PianoControls, InitTwiceEqualsInitOnce) {
    auto twice = makePiano(96000);
    setOddControls(*twice);
    Player(*twice).note(keyFrequency(100), 0.05, 0.01);
    twice->init(44100);
    auto once = makePiano(44100);
    EXPECT_EQ(std::memcmp(&twice->state, &once->state, sizeof(once->state)), 0);
    Player a(*twice), b(*once);
    a.note(keyFrequency(40), 0.2, 0.1);
    b.note(keyFrequency(40), 0.2, 0.1);
    EXPECT_EQ(a.recording, b.recording);
    EXPECT_EQ(std::memcmp(twice.get(), once.get(), sizeof(piano)), 0);
}

TEST(PianoConstants, RatesAreClampedForTheConstantsOnly) {
    struct Case {
        int rate;
        int clampedTo;
    };
    const Case cases[] = {{250000, 192000},
                          {std::numeric_limits<int>::max(), 192000},
                          {0, 1},
                          {-44100, 1},
                          {std::numeric_limits<int>::min(), 1}};
    for (const Case& c : cases) {
        auto given = makePiano(c.rate);
        auto reference = makePiano(c.clampedTo);
        EXPECT_EQ(given->getSampleRate(), c.rate);
        // Every constant sits between sampleRate and the note parameters.
        const auto* first = reinterpret_cast<const unsigned char*>(&given->invFsSquared);
        const auto* last = reinterpret_cast<const unsigned char*>(&given->decayRateScale + 1);
        EXPECT_EQ(std::memcmp(first, &reference->invFsSquared, last - first), 0) << c.rate;
    }
    auto engine = makePiano(44100);
    EXPECT_FLOAT_EQ(engine->hammerLengthScale, 4410.0f);
    EXPECT_FLOAT_EQ(engine->releasePole, std::exp(-5.0f / 44100.0f));
    EXPECT_FLOAT_EQ(engine->smoothPole, 1.0f - 44.1f / 44100.0f);
}

int keyNumberOf(float frequency) {
    auto engine = makePiano(44100);
    engine->freq = frequency;
    engine->updateNoteParameters();
    return engine->note.keyNumber;
}

TEST(PianoNoteParameters, KeyNumbers) {
    struct Case {
        float freq;
        int key;
    };
    const Case cases[] = {{440.0f, 69}, {261.63f, 60}, {466.16f, 70}, {20.0f, 15}, {20000.0f, 135}};
    for (const Case& c : cases) EXPECT_EQ(keyNumberOf(c.freq), c.key) << c.freq;
    // Across the range: each key's own frequency, and a little less than half
    // a semitone either side of it, give that key.
    for (int key = 15; key <= 135; ++key) {
        for (double offset : {-0.45, 0.0, 0.45}) {
            const float hz = static_cast<float>(440.0 * std::pow(2.0, (key + offset - 69) / 12.0));
            EXPECT_EQ(keyNumberOf(hz), key) << hz;
        }
    }
}

// The logarithm of an unusable freq is -inf or NaN: the key number saturates
// to the lowest integer for 0, is 0 for NaN and negative values, and is the
// highest integer for +inf. Each goes through the same flat lookups, and the
// read offsets stay inside the strings.
TEST(PianoNoteParameters, UnusableFrequenciesSaturateTheKeyNumber) {
    struct Case {
        float freq;
        int key;
        bool strings;
    };
    const Case cases[] = {
        {0.0f, std::numeric_limits<int32_t>::min(), true},
        {-0.0f, std::numeric_limits<int32_t>::min(), true},
        {-440.0f, 0, true},
        {kNaN, 0, true},
        {-kInf, 0, true},
        {kInf, std::numeric_limits<int32_t>::max(), false},
        {1e-30f, -1231, true},  // truncated toward zero
        {1e30f, 1160, false},
    };
    for (const Case& c : cases) {
        auto engine = makePiano(44100);
        engine->freq = c.freq;
        engine->updateNoteParameters();
        const piano::NoteParameters& p = engine->note;
        EXPECT_EQ(p.keyNumber, c.key) << c.freq;
        EXPECT_EQ(p.stringDrive != 0.0f, c.strings) << c.freq;
        const float lowest = getValueSustainPedalLevel(21.0f);
        const float highest = getValueSustainPedalLevel(108.0f);
        EXPECT_EQ(p.hammerLevel, (c.strings ? lowest : highest) * 0.2f) << c.freq;
        for (const piano::DelayRead& read : {p.strings.string1, p.strings.string2}) {
            EXPECT_GE(read.nearOffset, 0);
            EXPECT_LE(read.farOffset, piano::kMaxDelayOffset);
        }
    }
}

TEST(PianoNoteParameters, DefaultsAt44100) {
    auto engine = makePiano(44100);
    engine->updateNoteParameters();
    const piano::NoteParameters& p = engine->note;
    EXPECT_EQ(p.keyNumber, 69);
    EXPECT_EQ(p.hammerLength, 441.0f);
    EXPECT_EQ(p.detuneHz, 0.5f * getValueDetuningHz(69.0f));
    EXPECT_FLOAT_EQ(p.detuneHz, 0.5f * 0.28444159f);  // 0.27 + 0.03 x 3 / 6.232
    EXPECT_EQ(p.eqInputGain, getValueEQGain(69.0f));
    EXPECT_EQ(p.gateOn, 0);
    EXPECT_EQ(p.gateBelowOne, 1);
    // Both strings are read one period (100.2 samples) behind, less the delay
    // of the loop filter and the dispersion sections.
    EXPECT_GE(p.strings.string1.nearOffset, 90);
    EXPECT_LT(p.strings.string1.nearOffset, 100);
    EXPECT_EQ(p.strings.string1.farOffset, p.strings.string1.nearOffset + 1);
    EXPECT_FLOAT_EQ(p.strings.string1.nearWeight + p.strings.string1.farWeight, 1.0f);
    EXPECT_GE(p.strings.string2.nearOffset, p.strings.string1.nearOffset);  // the lower string
}

TEST(PianoNoteParameters, RoutingAt87And88) {
    struct Case {
        int key;
        bool strings;
    };
    for (const Case& c : {Case{87, true}, Case{88, false}}) {
        auto engine = makePiano(44100);
        engine->freq = keyFrequency(c.key);
        engine->updateNoteParameters();
        const piano::NoteParameters& p = engine->note;
        ASSERT_EQ(p.keyNumber, c.key);
        if (c.strings) {
            EXPECT_EQ(p.stringDrive, p.hammerGain * 1.3969839e-09f);
            EXPECT_EQ(p.trebleDriveGain, 0.0f);
            EXPECT_EQ(p.trebleHalfGain, 0.0f);
        } else {
            EXPECT_EQ(p.stringDrive, 0.0f);
            EXPECT_EQ(p.trebleDriveGain, 2.3283064e-10f);
            EXPECT_EQ(p.trebleHalfGain, 1.1641532e-10f);
        }
    }
}

// The dispersion coefficient stays below 1 in magnitude for every key and
// stiffness; where the formula already gives less than the limit it is unchanged.
TEST(PianoNoteParameters, DispersionCoefficientIsLimitedBelowOne) {
    auto engine = makePiano(44100);
    int limited = 0;
    for (int key = 15; key <= 135; ++key) {
        for (int step = 0; step <= 100; ++step) {
            engine->freq = keyFrequency(key);
            engine->stiffnessFactor = static_cast<float>(step) / 100.0f;
            engine->updateNoteParameters();
            const float formula = engine->stiffnessFactor *
                                  getValueStiffnessCoefficient(static_cast<float>(key)) * 3.7f;
            const float coefficient = engine->note.strings.allpassCoefficient;
            ASSERT_LT(std::fabs(coefficient), 1.0f) << key << " " << step;
            if (std::fabs(formula) < piano::kMaxAllpassMagnitude) {
                ASSERT_EQ(coefficient, formula) << key << " " << step;
            } else {
                ASSERT_NEAR(std::fabs(coefficient), piano::kMaxAllpassMagnitude, 1e-6f);
                ++limited;
            }
        }
    }
    EXPECT_GT(limited, 0);
    // The delay tuning reads the limited value too: two stiffnesses that are
    // both beyond the limit tune the strings alike.
    engine->freq = keyFrequency(30);
    engine->stiffnessFactor = 0.6f;
    engine->updateNoteParameters();
    const piano::StringTuning moderate = engine->note.strings;
    engine->stiffnessFactor = 1.0f;
    engine->updateNoteParameters();
    EXPECT_EQ(std::memcmp(&moderate, &engine->note.strings, sizeof(moderate)), 0);
}

// Values outside the ranges (and the range ends that divide by zero) run
// without undefined behaviour (the sanitizer build checks that) and keep the
// read offsets inside the strings.
TEST(PianoNoteParameters, AnyControlValueKeepsTheReadsInside) {
    const float values[] = {kNaN, kInf, -kInf, 1e30f, -1e30f, 0.0f, -1.0f, 2.0f};
    float piano::*const controls[] = {&piano::freq,           &piano::gain,
                                      &piano::gate,           &piano::brightnessFactor,
                                      &piano::detuningFactor, &piano::hammerHardness,
                                      &piano::stiffnessFactor};
    // At other rates the taps may lie further apart and reach the whole line back.
    const int rates[] = {44100, 22050, 192000};
    for (int rate : rates) {
        const int32_t longest = rate == 44100 ? piano::kMaxDelayOffset : piano::kLongestReadAtRate;
        for (float piano::*control : controls) {
            for (float value : values) {
                auto engine = makePiano(rate);
                engine->gate = 1.0f;
                (*engine).*control = value;
                Player player(*engine, 37);
                player.run(300);
                engine->gate = 0.0f;
                player.run(300);
                for (const piano::StringTuning* t :
                     {&engine->note.strings, &engine->stringTuning}) {
                    for (const piano::DelayRead& read : {t->string1, t->string2}) {
                        EXPECT_GE(read.nearOffset, 0) << rate;
                        EXPECT_LE(read.nearOffset, read.farOffset) << rate;
                        EXPECT_LE(read.farOffset, longest) << rate;
                    }
                }
            }
        }
    }
}

// gain 0 and Hammer_Hardness 0 are inside their ranges: the divisions by zero
// give poles of 0 and no contact phase, and the note still sounds finite.
TEST(PianoNoteParameters, ZeroGainAndZeroHardnessStillPlay) {
    auto engine = makePiano(44100);
    engine->gain = 0.0f;
    engine->hammerHardness = 0.0f;
    engine->updateNoteParameters();
    EXPECT_EQ(engine->note.dryTapPole, 0.0f);
    EXPECT_EQ(engine->note.hammerAttackPole, 0.0f);
    EXPECT_EQ(engine->note.hammerLength, 0.0f);
    Player player(*engine);
    player.note(440.0f, 0.5, 0.5);
    EXPECT_TRUE(pianotest::allFinite(player.recording));
    EXPECT_GT(pianotest::peak(player.recording), 0.0f);
}

// Reusing the note parameters while no control changes is invisible: an
// engine forced to derive them afresh at every block plays the same samples,
// through a sequence that changes controls and crosses between the paths.
TEST(PianoNoteParameters, ReuseGivesTheSameSamples) {
    auto cached = makePiano(48000);
    auto fresh = makePiano(48000);
    Player reusing(*cached), deriving(*fresh);
    deriving.beforeBlock = [](piano& engine) { engine.invalidateNoteParameters(); };
    std::mt19937 random(7);
    std::uniform_int_distribution<int> key(21, 108);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (int n = 0; n < 12; ++n) {
        const int k = key(random);
        const float physical[4] = {unit(random), unit(random), unit(random), unit(random)};
        for (piano* engine : {cached.get(), fresh.get()}) {
            engine->brightnessFactor = physical[0];
            engine->detuningFactor = physical[1];
            engine->hammerHardness = physical[2];
            engine->stiffnessFactor = physical[3];
        }
        reusing.note(keyFrequency(k), 0.1, 0.03);
        deriving.note(keyFrequency(k), 0.1, 0.03);
    }
    ASSERT_EQ(reusing.recording.size(), deriving.recording.size());
    EXPECT_EQ(std::memcmp(reusing.recording.data(), deriving.recording.data(),
                          reusing.recording.size() * sizeof(float)),
              0);
}

// A call with no samples derives the note parameters and touches nothing else.
TEST(PianoNoteParameters, EmptyBlockDerivesOnly) {
    auto engine = makePiano(44100);
    engine->gate = 1.0f;
    Player(*engine).run(3000);
    const auto before = std::make_unique<piano::SignalState>(engine->state);
    engine->freq = keyFrequency(50);
    float sentinel = 123.0f;
    float* outputs[1] = {&sentinel};
    for (int count : {0, -1, std::numeric_limits<int>::min()}) {
        engine->compute(count, nullptr, outputs);
        EXPECT_EQ(engine->note.keyNumber, 50);
        EXPECT_EQ(sentinel, 123.0f);
        EXPECT_EQ(std::memcmp(before.get(), &engine->state, sizeof(piano::SignalState)), 0);
    }
}

}  // namespace
