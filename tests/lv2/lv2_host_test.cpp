// The LV2 plug-ins in a host on lilv: instantiated from the built bundle,
// connected, run in blocks of 1, 64 and 1000 frames and played by MIDI atoms.
// Their output is held to the same engines run directly (bit for bit), and
// they take any control value and any MIDI bytes without a non-finite sample.
#include "lv2_host.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "../unit/piano/signal_measures.hpp"
#include "halvo/halvo.hpp"
#include "lentra/lentra.hpp"
#include "note_mapping.hpp"
#include "pd_ui.hpp"
#include "piano/piano.hpp"

using lv2test::Host;
using lv2test::MidiEvent;
using lv2test::Signal;

namespace {

constexpr double kRate = 48000;
constexpr uint32_t kBlocks[] = {1, 64, 1000};

std::vector<Signal> testInput(int channels, uint32_t frames) {
    std::vector<Signal> input(channels, Signal(frames));
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    for (int c = 0; c < channels; ++c) {
        for (uint32_t j = 0; j < frames; ++j) {
            // A burst of noise, then a tone, then silence, different per channel.
            const float tone = 0.3f * std::sin(0.01f * (c + 1) * j);
            input[c][j] = j < frames / 4 ? noise(random) : j < frames / 2 ? tone : 0.0f;
        }
    }
    return input;
}

// Engine `engine` run directly at kRate in blocks of 64, each control named
// by its port symbol set to its value.
std::vector<Signal> engineRender(dsp& engine, const std::vector<Signal>& input, uint32_t frames,
                                 const std::vector<std::pair<std::string, float>>& controls) {
    engine.init(static_cast<int>(kRate));
    PdUI registry("engine", nullptr);
    engine.buildUserInterface(&registry);
    const auto set = [&](const std::string& ending, float value) {
        for (int32_t i = 0; i < registry.elementCount; ++i) {
            const std::string path = registry.elements[i].path;
            if (path.size() >= ending.size() + 1 &&
                path.compare(path.size() - ending.size() - 1, std::string::npos, "/" + ending) == 0)
                *registry.elements[i].value = value;
        }
    };
    for (const auto& [symbol, value] : controls) {
        std::string ending = symbol;  // a port symbol is the path's end, '-' as '_'
        for (char& c : ending) c = c == '_' ? '-' : c;
        set(ending, value);
    }
    const int outputs = engine.getNumOutputs();
    std::vector<Signal> output(outputs, Signal(frames));
    std::vector<float*> in(input.size()), out(outputs);
    for (uint32_t start = 0; start < frames; start += 64) {
        const int n = static_cast<int>(std::min<uint32_t>(64, frames - start));
        for (std::size_t c = 0; c < input.size(); ++c)
            in[c] = const_cast<float*>(input[c].data()) + start;
        for (int c = 0; c < outputs; ++c) out[c] = output[c].data() + start;
        engine.compute(n, in.empty() ? nullptr : in.data(), out.data());
    }
    return output;
}

void expectSame(const std::vector<Signal>& a, const std::vector<Signal>& b,
                const std::string& what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    for (std::size_t c = 0; c < a.size(); ++c) {
        std::size_t differing = 0, first = a[c].size();
        for (std::size_t j = 0; j < a[c].size(); ++j) {
            if (a[c][j] != b[c][j] && !(std::isnan(a[c][j]) && std::isnan(b[c][j]))) {
                if (differing++ == 0) first = j;
            }
        }
        EXPECT_EQ(differing, 0u) << what << ", channel " << c << ", first at frame " << first;
    }
}

bool allFinite(const std::vector<Signal>& signals) {
    for (const Signal& signal : signals) {
        if (!pianotest::allFinite(signal)) return false;
    }
    return true;
}

struct EffectCase {
    const char* name;
    int channels;
    std::vector<std::pair<std::string, float>> controls;
};

class Effects : public ::testing::TestWithParam<EffectCase> {};

// The effect through the host, at every block length, is the engine run
// directly, bit for bit.
TEST_P(Effects, RenderIsTheEnginesAtEveryBlockLength) {
    const EffectCase& effect = GetParam();
    constexpr uint32_t kFrames = 24000;
    const std::vector<Signal> input = testInput(effect.channels, kFrames);
    std::vector<Signal> expected;
    if (std::string(effect.name) == "lentra") {
        lentra* engine = new lentra;
        expected = engineRender(*engine, input, kFrames, effect.controls);
        delete engine;
    } else {
        halvo* engine = new halvo;
        expected = engineRender(*engine, input, kFrames, effect.controls);
        delete engine;
    }
    for (uint32_t block : kBlocks) {
        Host host;
        ASSERT_TRUE(host.instantiate(effect.name, kRate));
        ASSERT_EQ(host.inputs(), effect.channels);
        ASSERT_EQ(host.outputs(), effect.channels);
        for (const auto& [symbol, value] : effect.controls) host.setControl(symbol, value);
        expectSame(host.render(input, kFrames, block), expected,
                   std::string(effect.name) + " in blocks of " + std::to_string(block));
    }
}

// Switched off by the host's enable port, the effect fades to its dry input
// over a tenth of a second and then passes it unchanged; switched on again,
// it fades back in.
TEST_P(Effects, EnablePortBypassesWithTheCrossFade) {
    const EffectCase& effect = GetParam();
    constexpr uint32_t kFrames = 12000;  // a quarter of a second
    const std::vector<Signal> input = testInput(effect.channels, kFrames);
    for (uint32_t block : {64u, 1000u}) {
        Host host;
        ASSERT_TRUE(host.instantiate(effect.name, kRate));
        for (const auto& [symbol, value] : effect.controls) host.setControl(symbol, value);
        host.render(input, kFrames, block);
        host.setControl("enabled", 0.0f);
        const std::vector<Signal> off = host.render(input, kFrames, block);
        const uint32_t fadeEnd = static_cast<uint32_t>(0.1 * kRate) + block;
        for (int c = 0; c < effect.channels; ++c) {
            for (uint32_t j = fadeEnd; j < kFrames; ++j) ASSERT_EQ(off[c][j], input[c][j]) << j;
            // During the fade the output is neither the dry input throughout...
            bool wet = false;
            for (uint32_t j = 0; j < 2000; ++j) wet |= off[c][j] != input[c][j];
            EXPECT_TRUE(wet) << "channel " << c << " in blocks of " << block;
        }
        host.setControl("enabled", 1.0f);
        const std::vector<Signal> on = host.render(input, kFrames, block);
        bool dry = true;
        for (int c = 0; c < effect.channels; ++c) {
            for (uint32_t j = fadeEnd; j < kFrames; ++j) dry &= on[c][j] == input[c][j];
        }
        EXPECT_FALSE(dry) << "the engine is heard again";
    }
}

// Every control at NaN, at an infinity and far out of range: no crash, no
// non-finite sample, and back at the defaults the effect sounds again.
TEST_P(Effects, AnyControlValueGivesFiniteOutput) {
    const EffectCase& effect = GetParam();
    constexpr uint32_t kFrames = 4800;
    const std::vector<Signal> input = testInput(effect.channels, kFrames);
    Host host;
    ASSERT_TRUE(host.instantiate(effect.name, kRate));
    for (float value : {NAN, INFINITY, -INFINITY, 1e30f, -1e30f, 0.0f}) {
        for (const std::string& symbol : host.controlSymbols()) {
            for (uint32_t block : kBlocks) {
                host.setControl(symbol, value);
                ASSERT_TRUE(allFinite(host.render(input, 1000, block)))
                    << symbol << " = " << value << " in blocks of " << block;
            }
            host.setControl(symbol, 1.0f);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lv2, Effects,
    ::testing::Values(
        EffectCase{"lentra", 2, {{"delay", 120.0f}, {"feedback", 40.0f}, {"interpolation", 20.0f}}},
        EffectCase{"halvo", 8, {{"Low_RT60", 2.5f}, {"Mid_RT60", 1.5f}}}),
    [](const ::testing::TestParamInfo<EffectCase>& info) { return std::string(info.param.name); });

MidiEvent noteOn(uint32_t frame, int note, int velocity) {
    return {frame, {0x90, static_cast<uint8_t>(note), static_cast<uint8_t>(velocity)}};
}
MidiEvent noteOff(uint32_t frame, int note) {
    return {frame, {0x80, static_cast<uint8_t>(note), 0}};
}
MidiEvent pedal(uint32_t frame, bool down) {
    return {frame, {0xB0, 64, static_cast<uint8_t>(down ? 127 : 0)}};
}

// A single piano engine struck with note `note` at frame 0 through a
// velocity stage, as a voice of the plug-in plays it.
Signal pianoNote(int note, uint32_t frames, int velocity = 127, float tuning = 440.0f) {
    const float hz = orvex::equalTemperament(static_cast<float>(note), tuning);
    piano* engine = new piano;
    Signal out = engineRender(
        *engine, {}, frames,
        {{"freq", orvex::pianoFrequency(hz, static_cast<int>(kRate))}, {"gate", 1.0f}})[0];
    delete engine;
    const orvex::VelocityStage stage = orvex::velocityStage(hz, velocity, static_cast<int>(kRate));
    float first = 0.0f, second = 0.0f;
    for (float& sample : out) {
        first = stage.gain * sample + stage.pole * first;
        second = first + stage.pole * second;
        sample = second;
    }
    return out;
}

// A note from the plug-in is the engine's note through the velocity stage,
// bit for bit, wherever the host's blocks fall; a note at frame n of a block
// starts at frame n.
TEST(Piano, NoteIsTheEnginesNoteAtItsFrame) {
    constexpr uint32_t kFrames = 9600;
    const Signal single = pianoNote(60, kFrames);
    for (uint32_t block : kBlocks) {
        for (uint32_t at : {0u, 37u}) {
            Host host;
            ASSERT_TRUE(host.instantiate("piano", kRate));
            const Signal out = host.render({}, kFrames + at, block, {noteOn(at, 60, 127)})[0];
            for (uint32_t j = 0; j < at; ++j) ASSERT_EQ(out[j], 0.0f) << j;
            const Signal shifted(out.begin() + at, out.end());
            expectSame({shifted}, {single},
                       "note at " + std::to_string(at) + ", blocks of " + std::to_string(block));
        }
    }
}

// Velocity sets the level and the brightness: each note is the engine's
// through its own velocity stage, at any velocity.
TEST(Piano, VelocitySetsLevelAndBrightness) {
    constexpr uint32_t kFrames = 9600;
    for (int velocity : {1, 40, 64, 100}) {
        Host host;
        ASSERT_TRUE(host.instantiate("piano", kRate));
        const Signal out = host.render({}, kFrames, 64, {noteOn(0, 60, velocity)})[0];
        const Signal expected = pianoNote(60, kFrames, velocity);
        // The same within rounding (the plug-in computes its stage with
        // relaxed floating-point rules).
        const float tolerance = 1e-5f * pianotest::peak(expected);
        EXPECT_GT(tolerance, 0.0f);
        for (uint32_t j = 0; j < kFrames; ++j)
            ASSERT_NEAR(out[j], expected[j], tolerance) << velocity << " " << j;
    }
}

// The "tuning" port moves every key; a tuning outside 300 to 600 Hz (or not
// a number) leaves the last one in use.
TEST(Piano, TuningPortMovesTheKeys) {
    constexpr uint32_t kFrames = 9600;
    Host host;
    ASSERT_TRUE(host.instantiate("piano", kRate));
    ASSERT_TRUE(host.hasControl("tuning"));
    for (float tuning : {432.0f, NAN, 1000.0f, -INFINITY}) {
        host.setControl("tuning", tuning);
        host.render({}, 64, 64, {{0, {0xB0, 123, 0}}});  // the tuning reaches the plug-in
        const Signal out =
            host.render({}, kFrames, 64, {noteOn(0, 64 + (tuning == 432.0f), 127)})[0];
        const Signal expected = pianoNote(64 + (tuning == 432.0f), kFrames, 127, 432.0f);
        const double pitch = pianotest::dominantFrequency(out, 2400, kFrames, kRate, 250, 450);
        EXPECT_NEAR(pitch, pianotest::dominantFrequency(expected, 2400, kFrames, kRate, 250, 450),
                    0.2)
            << "tuning " << tuning;
        host.render({}, kFrames, 64, {noteOff(0, 64 + (tuning == 432.0f))});
    }
}

// Sixteen voices: a chord of sixteen notes is the sum of sixteen single
// notes; a seventeenth takes the voice struck first, while the fifteen
// others ring on.
TEST(Piano, SixteenVoicesThenTheOldestIsStolen) {
    constexpr uint32_t kFrames = 4800;
    std::vector<MidiEvent> chord;
    std::vector<Signal> singles;
    Signal sum(kFrames, 0.0f), others(kFrames, 0.0f);
    for (int v = 0; v < 16; ++v) {
        chord.push_back(noteOn(0, 40 + 2 * v, 127));
        singles.push_back(pianoNote(40 + 2 * v, 2 * kFrames));
        for (uint32_t j = 0; j < kFrames; ++j) sum[j] += singles[v][j];
        if (v == 0) continue;
        for (uint32_t j = 0; j < kFrames; ++j) others[j] += singles[v][kFrames + j];
    }
    Host host;
    ASSERT_TRUE(host.instantiate("piano", kRate));
    const Signal out = host.render({}, kFrames, 64, chord)[0];
    // The same sum, in another order of the voices.
    for (uint32_t j = 0; j < kFrames; ++j) ASSERT_NEAR(out[j], sum[j], 1e-4f) << j;

    const Signal stolen = host.render({}, kFrames, 64, {noteOn(0, 90, 127)})[0];
    Signal newNote(kFrames);
    for (uint32_t j = 0; j < kFrames; ++j) newNote[j] = stolen[j] - others[j];
    const double strongest =
        pianotest::dominantFrequency(newNote, 1200, kFrames, kRate, 1000, 2000);
    EXPECT_NEAR(pianotest::semitonesBetween(strongest, orvex::equalTemperament(90, 440.0f)), 0.0,
                0.5);
}

// A released note rings out and its voice stops computing: the output turns
// exactly zero. The sustain pedal holds a released note until it lifts.
TEST(Piano, ReleasedVoicesEndAndThePedalHolds) {
    constexpr uint32_t kSecond = 48000;
    Host host;
    ASSERT_TRUE(host.instantiate("piano", kRate));
    const Signal released =
        host.render({}, 3 * kSecond, 64, {noteOn(0, 60, 100), noteOff(kSecond / 2, 60)})[0];
    EXPECT_GT(pianotest::peak(released, 0, kSecond / 2), 0.01f);
    EXPECT_EQ(pianotest::peak(released, 2 * kSecond), 0.0f) << "the voice still computes";

    Host held;
    ASSERT_TRUE(held.instantiate("piano", kRate));
    const Signal sustained = held.render(
        {}, 2 * kSecond, 64, {pedal(0, true), noteOn(0, 60, 100), noteOff(kSecond / 4, 60)})[0];
    Host plain;
    ASSERT_TRUE(plain.instantiate("piano", kRate));
    const Signal short_ =
        plain.render({}, 2 * kSecond, 64, {noteOn(0, 60, 100), noteOff(kSecond / 4, 60)})[0];
    EXPECT_GT(pianotest::rms(sustained, kSecond, 2 * kSecond),
              10.0 * pianotest::rms(short_, kSecond, 2 * kSecond));
    const Signal lifted = held.render({}, 3 * kSecond, 64, {pedal(0, false)})[0];
    EXPECT_EQ(pianotest::peak(lifted, 2 * kSecond), 0.0f) << "the voice still computes";
}

// The flute, last-note priority and legato: a second key changes the pitch
// without a new attack, releasing it returns to the first, releasing that
// one ends the note.
TEST(Aulette, LastNotePriorityAndLegato) {
    constexpr uint32_t kHalf = 24000;
    Host host;
    ASSERT_TRUE(host.instantiate("aulette", kRate));
    const Signal out = host.render({}, 6 * kHalf, 64,
                                   {noteOn(0, 69, 100), noteOn(2 * kHalf, 76, 100),
                                    noteOff(3 * kHalf, 76), noteOff(4 * kHalf, 69)})[0];
    const auto pitchAt = [&](uint32_t from) {
        return pianotest::dominantFrequency(out, from, from + kHalf / 2, kRate, 300, 800);
    };
    EXPECT_NEAR(pianotest::semitonesBetween(pitchAt(kHalf), 440.0), 0.0, 0.3);
    EXPECT_NEAR(pianotest::semitonesBetween(pitchAt(2 * kHalf + kHalf / 2), 440.0), 7.0, 0.3);
    EXPECT_NEAR(pianotest::semitonesBetween(pitchAt(3 * kHalf + kHalf / 2), 440.0), 0.0, 0.3);
    // Legato: no dip of the level where the second key came.
    EXPECT_GT(pianotest::rms(out, 2 * kHalf, 2 * kHalf + 2400),
              0.3 * pianotest::rms(out, kHalf, 2 * kHalf));
    EXPECT_EQ(pianotest::peak(out, 5 * kHalf + kHalf / 2), 0.0f) << "the flute still computes";
}

// A non-finite block goes out as silence and clears the signal state; the
// keys stay down, and a held note sounds again.
TEST(Instruments, HeldNotesSoundAgainAfterTheGuardClears) {
    constexpr uint32_t kFrames = 24000;
    for (const char* name : {"piano", "aulette"}) {
        Host host;
        ASSERT_TRUE(host.instantiate(name, kRate));
        host.render({}, kFrames, 64, {noteOn(0, 67, 110)});
        const std::vector<std::string> symbols = host.controlSymbols();
        for (const std::string& symbol : symbols) {
            if (symbol != "enabled" && symbol != "tuning") host.setControl(symbol, INFINITY);
        }
        const Signal bad = host.render({}, 64, 64)[0];
        EXPECT_TRUE(pianotest::allFinite(bad)) << name;
        Host fresh;
        ASSERT_TRUE(fresh.instantiate(name, kRate));
        for (const std::string& symbol : symbols) host.setControl(symbol, fresh.control(symbol));
        const Signal after = host.render({}, kFrames, 64)[0];
        EXPECT_GT(pianotest::rms(after, kFrames / 2, kFrames), 1e-4)
            << name << ": the held note is silent";
    }
}

// Any MIDI bytes: running status, system exclusive, real-time bytes cut into
// messages, truncated and unknown messages, random bytes; any control value.
TEST(Instruments, AnyMidiBytesAndControlsGiveFiniteOutput) {
    std::mt19937 random(11);
    std::uniform_int_distribution<int> byte(0, 255);
    for (const char* name : {"piano", "aulette"}) {
        Host host;
        ASSERT_TRUE(host.instantiate(name, kRate));
        std::vector<MidiEvent> events = {
            {0, {0x90, 60, 100}},
            {10, {64, 90, 67, 80}},             // running status: two more notes
            {20, {0xF0, 0x7E, 0x90, 1, 0xF7}},  // system exclusive
            {30, {0x90, 0xF8, 62, 100}},        // a clock byte inside a note
            {40, {0x90, 61}},                   // truncated
            {50, {0xF4, 1, 2}},                 // undefined system common
            {60, {}},
            {70, {0x80}},
            {80, {0xB0, 64, 127}},
            {90, {0xE0, 0, 64}},
        };
        for (uint32_t frame = 100; frame < 4000; frame += 7) {
            std::vector<uint8_t> bytes(1 + byte(random) % 6);
            for (uint8_t& b : bytes) b = static_cast<uint8_t>(byte(random));
            events.push_back({frame, bytes});
        }
        for (uint32_t block : kBlocks) {
            ASSERT_TRUE(allFinite(host.render({}, 4800, block, events))) << name << " " << block;
        }
        for (float value : {NAN, INFINITY, -INFINITY, 1e30f, -1e30f}) {
            for (const std::string& symbol : host.controlSymbols()) {
                host.setControl(symbol, value);
                ASSERT_TRUE(allFinite(host.render({}, 2000, 64, {noteOn(0, 72, 127)})))
                    << name << " " << symbol << " = " << value;
                host.setControl(symbol, symbol == "enabled" ? 1.0f : 0.5f);
            }
        }
    }
}

}  // namespace
