// The keyboard abstractions inside the real Pd, driven by NOTE VELOCITY
// messages in place of a MIDI device: [piano-poly~] against single [piano~]
// objects struck at the same moment (a chord, stealing, release, the sustain
// pedal, a repeated note), and [aulette-mono~] holding, joining and releasing
// notes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "../../unit/piano/signal_measures.hpp"
#include "pd_harness.hpp"
#include "voice_mapping.hpp"

using pdtest::Patch;

namespace {

constexpr int kRate = 48000;

// Enough digits to give Pd the float nearest to `value`.
std::string exact(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

std::size_t sampleAt(double ms) { return static_cast<std::size_t>(ms * kRate / 1000.0); }

// A single [piano~] struck as a voice of [piano-poly~] plays `note` at
// `velocity` when the note-on comes at load: the voice's freq a block later,
// then its level stage and its two low-passes.
int singlePiano(Patch& patch, int note, int velocity, const std::string& name, int samples) {
    const keyboardtest::PianoVoiceSettings v =
        keyboardtest::pianoVoiceSettings(note, velocity, kRate);
    const int voice = patch.obj("piano~");
    const int strike = patch.obj("delay 1 64 samp");
    const int play = patch.msg("freq " + exact(v.freq) + " \\, gate 1");
    const int level = patch.obj("*~ " + exact(v.gain));
    const int first = patch.obj("rpole~ " + exact(v.pole));
    const int second = patch.obj("rpole~ " + exact(v.pole));
    patch.connect(patch.loadbang(), 0, strike, 0);
    patch.connect(strike, 0, play, 0);
    patch.connect(play, 0, voice, 0);
    patch.connect(voice, 1, level, 0);
    patch.connect(level, 0, first, 0);
    patch.connect(first, 0, second, 0);
    patch.record(second, 0, name, samples);
    return voice;
}

pdtest::RunResult run(Patch& patch) {
    pdtest::RunOptions options;
    options.rate = kRate;
    pdtest::RunResult result = pdtest::runPatch(patch, options);
    EXPECT_EQ(result.exitCode, 0) << result.consoleText();
    for (const std::string& line : result.console) {
        EXPECT_EQ(line.find("error"), std::string::npos) << result.consoleText();
        EXPECT_EQ(line.find("couldn't create"), std::string::npos) << result.consoleText();
    }
    return result;
}

double hzOf(double note) { return 440.0 * std::pow(2.0, (note - 69.0) / 12.0); }

// A stretch of a recording, [fromMs, toMs).
struct Window {
    double fromMs, toMs;
};

// The strongest frequency within 60 cents of `note`.
double fundamental(const std::vector<float>& x, double note, Window w) {
    return pianotest::dominantFrequency(x, sampleAt(w.fromMs), sampleAt(w.toMs), kRate,
                                        hzOf(note - 0.6), hzOf(note + 0.6));
}

// Level of x at `hz` over the window, in dB (of the Hann-windowed spectrum).
double levelDb(const std::vector<float>& x, double hz, Window w) {
    const auto windowed = pianotest::hannWindowed(x, sampleAt(w.fromMs), sampleAt(w.toMs));
    return 20.0 * std::log10(pianotest::spectrumAt(windowed, hz, kRate) + 1e-30);
}

double rmsDb(const std::vector<float>& x, Window w) {
    return 20.0 * std::log10(pianotest::rms(x, sampleAt(w.fromMs), sampleAt(w.toMs)) + 1e-30);
}

double cents(double hz, double reference) { return 1200.0 * std::log2(hz / reference); }

class PianoPoly : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!pdtest::pluginBuilt("piano")) GTEST_SKIP() << "piano~ is not part of this build";
    }
};

struct Key {
    int note;
    int velocity;
};

TEST_F(PianoPoly, AChordIsTheSumOfSingleVoicesPlayedAsItsVoicesPlayThem) {
    const std::vector<Key> chord = {{60, 127}, {64, 100}, {67, 80}, {71, 64}};
    const int samples = kRate * 3 / 2;
    Patch patch(1550);
    const int poly = patch.obj("piano-poly~ 8");
    std::string notes;
    for (const Key& key : chord) {
        notes += (notes.empty() ? "" : " \\, ") + std::to_string(key.note) + " " +
                 std::to_string(key.velocity);
    }
    patch.sendAt(0, poly, notes);
    patch.record(poly, 0, "sum", samples);
    for (std::size_t i = 0; i < chord.size(); ++i)
        singlePiano(patch, chord[i].note, chord[i].velocity, "single" + std::to_string(i), samples);
    const auto result = run(patch);

    const std::vector<float>& sum = result.signal("sum");
    ASSERT_EQ(sum.size(), static_cast<std::size_t>(samples));
    // Sample by sample: the voices are single piano~ objects behind their
    // level stages and low-passes.
    std::vector<double> expected(samples, 0.0);
    for (std::size_t i = 0; i < chord.size(); ++i) {
        const std::vector<float>& single = result.signal("single" + std::to_string(i));
        for (int n = 0; n < samples; ++n) expected[n] += single[n];
    }
    double largest = 0.0, worst = 0.0;
    for (int n = 0; n < samples; ++n) {
        largest = std::max(largest, std::fabs(expected[n]));
        worst = std::max(worst, std::fabs(expected[n] - sum[n]));
    }
    EXPECT_GT(largest, 0.1);
    EXPECT_LT(worst, 1e-4 * largest);

    // In the spectrum of the sum: each fundamental where the single voice
    // has it, at its level, within 3 cents of equal temperament.
    const Window w{100, 1100};
    for (std::size_t i = 0; i < chord.size(); ++i) {
        SCOPED_TRACE(chord[i].note);
        const std::vector<float>& single = result.signal("single" + std::to_string(i));
        const double alone = fundamental(single, chord[i].note, w);
        const double inChord = fundamental(sum, chord[i].note, w);
        EXPECT_NEAR(cents(inChord, alone), 0.0, 3.0) << alone << " Hz alone, " << inChord;
        EXPECT_NEAR(cents(inChord, hzOf(chord[i].note)), 0.0, 3.0);
        EXPECT_NEAR(levelDb(sum, alone, w), levelDb(single, alone, w), 1.0);
    }
}

// Made by a message to a canvas, which sends no loadbang, [piano-poly~]
// makes its voices when the first message arrives, and plays that note.
TEST_F(PianoPoly, MadeByAMessageItMakesItsVoicesOnTheFirstNote) {
    Patch patch(650);
    patch.subpatch("sub");
    const int top = patch.obj("catch~ keyboard-out");
    const std::string pd = " \\; pd-sub ";
    patch.sendAt(100, top,
                 pd + "obj 10 10 r keyboard-in" + pd + "obj 10 40 piano-poly~ 2" + pd +
                     "obj 10 70 throw~ keyboard-out" + pd + "connect 0 0 1 0" + pd +
                     "connect 1 0 2 0");
    patch.sendAt(300, top, "\\; keyboard-in 60 100");
    patch.record(top, 0, "out", static_cast<int>(sampleAt(600)));
    const auto result = run(patch);
    const auto& x = result.signal("out");
    EXPECT_LT(rmsDb(x, {0, 300}), -120.0);
    EXPECT_GT(rmsDb(x, {310, 600}), -40.0);
}

// Notes struck 100 ms apart and held, then one more than there are voices.
struct StealCase {
    std::string box;
    int voices;
};

TEST_F(PianoPoly, OneNoteMoreThanVoicesStealsTheOldestWhosePitchDisappears) {
    const int held[] = {48, 50, 52, 53, 55, 57, 59, 60};
    const int extra = 66;
    for (const StealCase& c : {StealCase{"piano-poly~", 8}, StealCase{"piano-poly~ 3", 3}}) {
        SCOPED_TRACE(c.box);
        const double stealMs = 100.0 * c.voices + 200.0;
        const Window after{stealMs + 200, stealMs + 700};
        Patch patch(after.toMs + 50);
        const int stealing = patch.obj(c.box);
        const int twin = patch.obj(c.box);
        for (int i = 0; i < c.voices; ++i) {
            for (int target : {stealing, twin})
                patch.sendAt(100.0 * i, target, std::to_string(held[i]) + " 100");
        }
        patch.sendAt(stealMs, stealing, std::to_string(extra) + " 100");
        const int samples = static_cast<int>(sampleAt(after.toMs));
        patch.record(stealing, 0, "stealing", samples);
        patch.record(twin, 0, "twin", samples);
        const auto result = run(patch);
        const auto& withExtra = result.signal("stealing");
        const auto& without = result.signal("twin");

        const double oldest = fundamental(without, held[0], after);
        const double next = fundamental(without, held[1], after);
        const double added = fundamental(withExtra, extra, after);
        EXPECT_LT(levelDb(withExtra, oldest, after), levelDb(without, oldest, after) - 20.0);
        EXPECT_NEAR(levelDb(withExtra, next, after), levelDb(without, next, after), 0.5);
        EXPECT_GT(levelDb(withExtra, added, after), levelDb(without, added, after) + 20.0);
    }
}

TEST_F(PianoPoly, AReleasedNoteDecaysWhileTheHeldNotesSoundOn) {
    const int chord[] = {60, 64, 67, 71};
    const int released = 64;
    Patch patch(1450);
    const int poly = patch.obj("piano-poly~ 8");
    const int twin = patch.obj("piano-poly~ 8");
    for (int target : {poly, twin})
        patch.sendAt(0, target, "60 100 \\, 64 100 \\, 67 100 \\, 71 100");
    patch.sendAt(500, poly, std::to_string(released) + " 0");
    const int samples = kRate * 7 / 5;
    patch.record(poly, 0, "poly", samples);
    patch.record(twin, 0, "twin", samples);
    const auto result = run(patch);
    const auto& x = result.signal("poly");
    const auto& held = result.signal("twin");

    const Window early{510, 610}, late{900, 1400};
    const double hz = fundamental(held, released, late);
    const double earlyDrop = levelDb(held, hz, early) - levelDb(x, hz, early);
    const double lateDrop = levelDb(held, hz, late) - levelDb(x, hz, late);
    EXPECT_GT(earlyDrop, 1.0);   // already fading...
    EXPECT_LT(earlyDrop, 20.0);  // ...but not cut off
    EXPECT_GT(lateDrop, 20.0);
    for (int note : chord) {
        if (note == released) continue;
        SCOPED_TRACE(note);
        const double f = fundamental(held, note, late);
        EXPECT_NEAR(levelDb(x, f, late), levelDb(held, f, late), 0.5);
    }
}

TEST_F(PianoPoly, WithThePedalDownReleasedNotesSoundUntilItComesUp) {
    const int chord[] = {60, 64, 67, 71};
    const std::string on = "60 100 \\, 64 100 \\, 67 100 \\, 71 100";
    const std::string off = "60 0 \\, 64 0 \\, 67 0 \\, 71 0";
    Patch patch(1450);
    const int held = patch.obj("piano-poly~ 8");
    const int pedal = patch.obj("piano-poly~ 8");
    const int dry = patch.obj("piano-poly~ 8");
    patch.sendAt(0, pedal, "sustain 1");
    for (int target : {held, pedal, dry}) patch.sendAt(0, target, on);
    for (int target : {pedal, dry}) patch.sendAt(300, target, off);
    patch.sendAt(800, pedal, "sustain 0");
    const int samples = kRate * 7 / 5;
    patch.record(held, 0, "held", samples);
    patch.record(pedal, 0, "pedal", samples);
    patch.record(dry, 0, "dry", samples);
    const auto result = run(patch);
    const auto& keys = result.signal("held");
    const auto& sustained = result.signal("pedal");
    const auto& released = result.signal("dry");

    const Window down{400, 790}, up{1000, 1400};
    for (int note : chord) {
        SCOPED_TRACE(note);
        const double hz = fundamental(keys, note, down);
        EXPECT_NEAR(levelDb(sustained, hz, down), levelDb(keys, hz, down), 0.5);
        EXPECT_LT(levelDb(released, hz, down), levelDb(keys, hz, down) - 15.0);
        EXPECT_LT(levelDb(sustained, hz, up), levelDb(keys, hz, up) - 15.0);
    }
}

// A note struck again: on the one voice of [piano-poly~ 1], still held, after
// its release, and released and struck in the same instant. Against a twin
// that is not struck again, the 20 ms after the new strike are louder.
struct RepeatCase {
    std::string name;
    std::vector<std::pair<double, std::string>> extra;  // what only the repeating object gets
};

TEST_F(PianoPoly, ARepeatedNoteIsStruckAgain) {
    const RepeatCase cases[] = {
        {"held", {{500, "60 100"}}},
        {"released first", {{300, "60 0"}, {500, "60 100"}}},
        {"released and struck at once", {{500, "60 0 \\, 60 100"}}},
    };
    for (const RepeatCase& c : cases) {
        SCOPED_TRACE(c.name);
        Patch patch(700);
        const int repeating = patch.obj("piano-poly~ 1");
        const int twin = patch.obj("piano-poly~ 1");
        for (int target : {repeating, twin}) patch.sendAt(0, target, "60 100");
        if (c.extra.front().second == "60 0") patch.sendAt(300, twin, "60 0");
        for (const auto& event : c.extra) patch.sendAt(event.first, repeating, event.second);
        const int samples = static_cast<int>(sampleAt(650));
        patch.record(repeating, 0, "repeating", samples);
        patch.record(twin, 0, "twin", samples);
        const auto result = run(patch);
        const Window before{480, 500}, attack{501.3, 521.3};
        const auto& x = result.signal("repeating");
        const auto& y = result.signal("twin");
        EXPECT_GT(rmsDb(x, attack), rmsDb(y, attack) + 6.0);
        EXPECT_GT(rmsDb(x, attack), rmsDb(x, before) + 3.0);
    }
}

// A voice released and fallen below -100 dBFS stops computing: its output
// is a single piano~'s, sample for sample, until then, and exactly 0 after.
// Struck again, it sounds as a note struck on a voice that ran on does.
TEST_F(PianoPoly, AReleasedVoiceStopsWhenSilentAndAStrikeStartsIt) {
    const double releaseMs = 400, restrikeMs = 3000;
    const int samples = static_cast<int>(sampleAt(restrikeMs + 500));
    Patch patch(restrikeMs + 550);
    const int poly = patch.obj("piano-poly~ 1");
    patch.sendAt(0, poly, "60 100");
    patch.sendAt(releaseMs, poly, "60 0");
    patch.sendAt(restrikeMs, poly, "60 100");
    // A single piano~ that runs all the time, struck and released alike.
    const int single = singlePiano(patch, 60, 100, "single", samples);
    patch.sendAt(releaseMs, single, "gate 0");
    const int restrike = patch.obj("delay 1 64 samp");
    const int gate = patch.msg("gate 1");
    patch.connect(patch.bangAt(restrikeMs), 0, restrike, 0);
    patch.connect(restrike, 0, gate, 0);
    patch.connect(gate, 0, single, 0);
    patch.record(poly, 0, "poly", samples);
    const auto result = run(patch);
    const auto& x = result.signal("poly");
    const auto& y = result.signal("single");

    std::size_t stopped = sampleAt(restrikeMs);
    while (stopped > 0 && x[stopped - 1] == 0.0f) --stopped;
    std::printf("the released voice stopped %.0f ms after its release\n",
                (stopped * 1000.0 / kRate) - releaseMs);
    EXPECT_GT(stopped, sampleAt(releaseMs + 100));
    EXPECT_LT(stopped, sampleAt(restrikeMs - 500));  // it stops, and well before the restrike
    double largest = 0.0, worst = 0.0;
    for (std::size_t n = 0; n < stopped; ++n) {
        largest = std::max(largest, std::fabs(static_cast<double>(y[n])));
        worst = std::max(worst, std::fabs(static_cast<double>(x[n]) - y[n]));
    }
    EXPECT_LT(worst, 1e-4 * largest);
    // Where it stopped the note had fallen to about -100 dBFS.
    const double lastDb = 20.0 * std::log10(pianotest::rms(y, stopped - 1024, stopped) + 1e-30);
    EXPECT_LT(lastDb, -95.0);
    EXPECT_GT(lastDb, -130.0);
    // The restrike against the piano~ that ran on: the same pitch and level,
    // as near as two strikes meeting different noise come (a fresh piano~,
    // whose loop gain starts from 0, strikes 7 to 9 dB quieter).
    const Window attack{restrikeMs, restrikeMs + 100}, ring{restrikeMs + 100, restrikeMs + 500};
    EXPECT_NEAR(rmsDb(x, attack), rmsDb(y, attack), 1.5);
    EXPECT_NEAR(rmsDb(x, ring), rmsDb(y, ring), 1.5);
    EXPECT_NEAR(cents(fundamental(x, 60, ring), fundamental(y, 60, ring)), 0.0, 3.0);
}

class AuletteMono : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!pdtest::pluginBuilt("aulette")) GTEST_SKIP() << "aulette~ is not part of this build";
    }
};

// The lowest and the highest level of 10 ms stretches, 5 ms apart, in the
// window, in dB.
std::pair<double, double> levelRange(const std::vector<float>& x, Window w) {
    double lowest = 1e9, highest = -1e9;
    const std::size_t length = sampleAt(10), step = sampleAt(5);
    for (std::size_t at = sampleAt(w.fromMs); at + length <= sampleAt(w.toMs); at += step) {
        const double db = 20.0 * std::log10(pianotest::rms(x, at, at + length) + 1e-30);
        lowest = std::min(lowest, db);
        highest = std::max(highest, db);
    }
    return {lowest, highest};
}

// Hold C, press E, release E, release C; legato (the default) and legato 0.
TEST_F(AuletteMono, LegatoMovesToTheNewNoteWithoutAGapAndBackToTheHeldOne) {
    const int c4 = 60, e4 = 64;
    const int samples = static_cast<int>(sampleAt(2400));
    Patch patch(2450);
    const int legato = patch.obj("aulette-mono~");
    const int detached = patch.obj("aulette-mono~");
    patch.sendAt(0, detached, "legato 0");
    for (int target : {legato, detached}) {
        patch.sendAt(0, target, "Vibrato_Gain 0 \\, 60 100");
        patch.sendAt(600, target, "64 100");
        patch.sendAt(1200, target, "64 0");
        patch.sendAt(1800, target, "60 0");
    }
    patch.record(legato, 0, "legato", samples);
    patch.record(detached, 0, "detached", samples);
    const auto result = run(patch);
    const auto& x = result.signal("legato");
    const auto& y = result.signal("detached");

    // Pitch: C, then E, then C again, each within 5 cents of equal temperament.
    const Window first{300, 600}, second{900, 1200}, third{1500, 1800};
    const auto pitch = [&](const std::vector<float>& s, int note, Window w) {
        return pianotest::dominantFrequency(s, sampleAt(w.fromMs), sampleAt(w.toMs), kRate,
                                            hzOf(note - 0.5), hzOf(note + 0.5));
    };
    for (const auto* s : {&x, &y}) {
        EXPECT_NEAR(cents(pitch(*s, c4, first), hzOf(c4)), 0.0, 5.0);
        EXPECT_NEAR(cents(pitch(*s, e4, second), hzOf(e4)), 0.0, 5.0);
        EXPECT_NEAR(cents(pitch(*s, c4, third), hzOf(c4)), 0.0, 5.0);
    }

    // The envelope: legato has no gap where the note changes; legato 0
    // starts each note anew.
    const auto steady = levelRange(x, {500, 600});
    for (double change : {600.0, 1200.0}) {
        SCOPED_TRACE(change);
        const auto joined = levelRange(x, {change, change + 100});
        const auto attacked = levelRange(y, {change, change + 100});
        EXPECT_GT(joined.first, steady.first - 6.0);
        EXPECT_LT(attacked.first, steady.first - 15.0);
    }

    // Releasing the last note: a release, then silence.
    const double released = rmsDb(x, {1802, 1812});
    EXPECT_GT(released, steady.first - 6.0);
    EXPECT_LT(rmsDb(x, {1880, 1890}), released - 6.0);
    EXPECT_LT(rmsDb(x, {2200, 2400}), -120.0);
}

// Silent for a while after its last release, the flute stops computing; a
// note after that pause sounds as its first note did.
TEST_F(AuletteMono, ANoteAfterAPauseSoundsAsTheFirstDid) {
    const double releaseMs = 1000, againMs = 4500, lengthMs = 1000;
    const int samples = static_cast<int>(sampleAt(againMs + lengthMs));
    Patch patch(againMs + lengthMs + 50);
    const int flute = patch.obj("aulette-mono~");
    patch.sendAt(0, flute, "72 100");
    patch.sendAt(releaseMs, flute, "72 0");
    patch.sendAt(againMs, flute, "72 100");
    patch.record(flute, 0, "out", samples);
    const auto result = run(patch);
    const auto& x = result.signal("out");
    EXPECT_LT(rmsDb(x, {releaseMs + 500, againMs}), -120.0);
    for (const Window w : {Window{0, 100}, Window{100, 300}, Window{300, lengthMs}}) {
        SCOPED_TRACE(w.fromMs);
        const Window later{againMs + w.fromMs, againMs + w.toMs};
        EXPECT_NEAR(rmsDb(x, later), rmsDb(x, w), 0.5);
    }
    const Window held{300, lengthMs}, heldAgain{againMs + 300, againMs + lengthMs};
    EXPECT_NEAR(cents(fundamental(x, 72, heldAgain), fundamental(x, 72, held)), 0.0, 2.0);
}

// Creation arguments and messages that are not notes change nothing: played
// between the notes of a phrase, the output is that of a twin that gets the
// phrase alone, sample for sample, and the console stays clean.
struct GarbageCase {
    std::string plugin, box, twin;
};

TEST(KeyboardInput, WhatIsNotANoteChangesNothing) {
    const std::vector<std::string> garbage = {
        "foo",      "sustain foo", "sustain", "legato foo", "legato",  "list",    "60",
        "symbol x", "bang",        "200 100", "-5 100",     "1e+30 0", "60 100 7"};
    const GarbageCase cases[] = {
        {"piano", "piano-poly~ foo", "piano-poly~ 8"},
        {"piano", "piano-poly~ -3", "piano-poly~"},
        {"aulette", "aulette-mono~", "aulette-mono~"},
    };
    for (const GarbageCase& c : cases) {
        SCOPED_TRACE(c.box);
        if (!pdtest::pluginBuilt(c.plugin)) continue;
        Patch patch(650);
        const int fed = patch.obj(c.box);
        const int twin = patch.obj(c.twin);
        const char* phrase[] = {"60 100", "64 90", "60 0", "67 80"};
        for (int i = 0; i < 4; ++i) {
            for (int target : {fed, twin}) patch.sendAt(100.0 * i, target, phrase[i]);
            std::string noise;
            for (const std::string& message : garbage)
                noise += (noise.empty() ? "" : " \\, ") + message;
            // "60 100 7" is a note with a stray third number: the twin gets the note.
            patch.sendAt(100.0 * i + 50, fed, noise);
            patch.sendAt(100.0 * i + 50, twin, "60 100");
        }
        const int samples = static_cast<int>(sampleAt(600));
        patch.record(fed, 0, "fed", samples);
        patch.record(twin, 0, "twin", samples);
        const auto result = run(patch);
        const auto& x = result.signal("fed");
        const auto& y = result.signal("twin");
        ASSERT_EQ(x.size(), y.size());
        EXPECT_GT(pianotest::peak(y), 0.01f);
        std::size_t differing = 0;
        for (std::size_t n = 0; n < x.size(); ++n) differing += x[n] != y[n];
        EXPECT_EQ(differing, 0u);
    }
}

}  // namespace
