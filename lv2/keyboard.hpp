// Instruments played from a MIDI input inside a plug-in: a polyphonic bank of
// one-voice engines (the piano) and a monophonic engine with last-note
// priority and legato (the flute). Each is itself an engine (dsp) with one
// output, so that the host adapter's signal path (bypass, cross-fade,
// non-finite guard) runs it as any other; between two blocks the adapter
// hands it the MIDI bytes that fall there. The controls it describes are
// those of its (first) voice; the controls that the keys play (named by
// label in `Played`) are its own to set, and every other value set on the
// first voice goes to all voices at the top of each block.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "code_flavour.hpp"
#include "dsp_util.hpp"
#include "midi_input.hpp"
#include "note_mapping.hpp"
#include "orvex_dsp.hpp"

namespace orvex {
ORVEX_FLAVOUR_BEGIN

// The controls of one voice, by label, as the voice describes them.
class VoiceControls : public UI {
  public:
    static constexpr int kMaxControls = 32;

    // The value labelled `label`, or `missing` (a stand-in for a control the
    // engine lacks).
    float* find(const char* label, float* missing) const {
        for (int i = 0; i < count; ++i) {
            if (std::strcmp(labels[i], label) == 0) return values[i];
        }
        return missing;
    }

    void openTabBox(const char*) override {}
    void openHorizontalBox(const char*) override {}
    void openVerticalBox(const char*) override {}
    void closeBox() override {}
    void addButton(const char* label, float* value) override { keep(label, value); }
    void addCheckButton(const char* label, float* value) override { keep(label, value); }
    void addVerticalSlider(const char* label, float* value, float, float, float, float) override {
        keep(label, value);
    }
    void addHorizontalSlider(const char* label, float* value, float, float, float, float) override {
        keep(label, value);
    }
    void addNumEntry(const char* label, float* value, float, float, float, float) override {
        keep(label, value);
    }
    void addHorizontalBargraph(const char*, float*, float, float) override {}
    void addVerticalBargraph(const char*, float*, float, float) override {}
    void addSoundfile(const char*, const char*, Soundfile**) override {}
    void run() override {}

    int count;
    const char* labels[kMaxControls];
    float* values[kMaxControls];

  private:
    void keep(const char* label, float* value) {
        if (count < kMaxControls && label != nullptr && value != nullptr) {
            labels[count] = label;
            values[count] = value;
            ++count;
        }
    }
};

// Whether `label` is one of the null-terminated `played`.
inline bool isPlayed(const char* const* played, const char* label) {
    for (; *played != nullptr; ++played) {
        if (std::strcmp(*played, label) == 0) return true;
    }
    return false;
}

// Watches a released voice's output: after kQuietSeconds below kQuietLevel
// (-100 dBFS) it has ended and stops computing.
struct QuietWatch {
    static constexpr float kQuietLevel = 1e-5f;
    static constexpr float kQuietSeconds = 0.05f;

    // Counts one block of the voice; true when the voice has ended.
    bool ended(const float* samples, int n, int32_t quietLimit) {
        float peak = 0.0f;
        for (int j = 0; j < n; ++j) peak = std::fmax(peak, std::fabs(samples[j]));
        quietSamples = peak < kQuietLevel ? quietSamples + n : 0;
        return quietSamples >= quietLimit;
    }

    int32_t quietSamples;
};

inline int32_t quietLimitAt(int rate) {
    return saturatingTrunc(clampedRate(rate) * QuietWatch::kQuietSeconds);
}

// A keyboard's "tuning" control (A4 in Hz) and the value in use: one outside
// its range (or not a number) leaves the last usable one in use.
struct TuningControl {
    // The control, in a box of the keyboard's own after the engine's.
    void describe(UI* ui) {
        ui->openVerticalBox("keyboard");
        ui->addNumEntry("tuning", &asked, kA4Hz, kLowestTuning, kHighestTuning, 0.0f);
        ui->closeBox();
    }
    void reset() { asked = used = kA4Hz; }
    // The pitch of MIDI note `note` in equal temperament, at the tuning in use.
    float pitchOf(int note) {
        if (usableTuning(asked)) used = asked;
        return equalTemperament(static_cast<float>(note), used);
    }

    float asked;
    float used;
};

// The longest block a keyboard computes at once; longer ones go in parts.
constexpr int kKeyboardBlock = 256;

// A bank of kVoices one-voice piano engines of class Engine, each struck by a
// note ("freq" in tune from the key and the "tuning" control, "gate" held
// while the key or the sustain pedal is down), its output through the
// velocity's stage. A new note takes a voice that has ended, else the
// released voice released longest ago, else steals the voice struck longest
// ago.
template <class Engine, const char* const* Played, int kVoices = 16>
class PolyKeyboard : public dsp {
  public:
    static constexpr int kNumInputs = 0;
    static constexpr int kNumOutputs = 1;

    int getNumInputs() override { return kNumInputs; }
    int getNumOutputs() override { return kNumOutputs; }
    // The first voice's controls, then the keyboard's own.
    void buildUserInterface(UI* ui) override {
        voices_[0].engine.buildUserInterface(ui);
        tuning_.describe(ui);
    }
    int getSampleRate() override { return voices_[0].engine.getSampleRate(); }
    void init(int sampleRate) override {
        for (Voice& voice : voices_) {
            voice.engine.init(sampleRate);
            voice.controls.count = 0;
            voice.engine.buildUserInterface(&voice.controls);
        }
        quietLimit_ = quietLimitAt(sampleRate);
        levelRamp_ = saturatingTrunc(clampedRate(sampleRate) * kLevelRampSeconds) + 1;
        rate_ = saturatingTrunc(clampedRate(sampleRate));
        tuning_.reset();
        resetKeys();
    }
    void instanceInit(int sampleRate) override { init(sampleRate); }
    void instanceConstants(int sampleRate) override {
        for (Voice& voice : voices_) voice.engine.instanceConstants(sampleRate);
    }
    void instanceResetUserInterface() override {
        for (Voice& voice : voices_) voice.engine.instanceResetUserInterface();
    }
    // Every voice's signal state cleared; the keys stay as they are, and a
    // voice whose gate is up computes on (its engine strikes anew, as a
    // cleared engine with its gate up does), the others end.
    void instanceClear() override {
        for (Voice& voice : voices_) {
            voice.engine.instanceClear();
            voice.lowPass[0] = voice.lowPass[1] = 0.0f;
            voice.sounding = *voice.gate != 0.0f;
        }
    }
    dsp* clone() override { return new PolyKeyboard; }
    void metadata(Meta* m) override { voices_[0].engine.metadata(m); }

    void compute(int count, float** /*inputs*/, float** outputs) override {
        for (int done = 0; done < count; done += kKeyboardBlock) {
            const int n = count - done < kKeyboardBlock ? count - done : kKeyboardBlock;
            computePart(n, outputs[0] + done);
        }
    }

    // The MIDI bytes of one event.
    void takeMidi(const uint8_t* bytes, uint32_t size) { midi_.take(bytes, size, *this); }

    void noteOn(int note, int velocity) {
        Voice& voice = voiceForNote();
        voice.note = note;
        voice.keyDown = true;
        voice.sustained = false;
        voice.struckAt = ++clock_;
        const float hz = tuning_.pitchOf(note);
        const VelocityStage stage = velocityStage(hz, velocity, rate_);
        voice.pole = stage.pole;
        if (!voice.sounding) {
            voice.engine.instanceClear();
            voice.watch.quietSamples = 0;
            voice.gain = stage.gain;
            voice.gainStep = 0.0f;
            voice.rampLeft = 0;
            voice.lowPass[0] = voice.lowPass[1] = 0.0f;
        } else {
            voice.gainStep = (stage.gain - voice.gain) / static_cast<float>(levelRamp_);
            voice.rampLeft = levelRamp_;
        }
        // A gate still up must fall for one sample for the voice to strike anew.
        voice.restrike = *voice.gate != 0.0f;
        *voice.freq = pianoFrequency(hz, rate_);
        *voice.gate = 1.0f;
        voice.sounding = true;
    }

    void noteOff(int note) {
        for (Voice& voice : voices_) {
            if (!voice.keyDown || voice.note != note) continue;
            voice.keyDown = false;
            voice.releasedAt = ++clock_;
            if (sustainDown_) {
                voice.sustained = true;
            } else {
                *voice.gate = 0.0f;
            }
        }
    }

    void sustain(bool down) {
        sustainDown_ = down;
        if (down) return;
        for (Voice& voice : voices_) {
            if (!voice.sustained) continue;
            voice.sustained = false;
            *voice.gate = 0.0f;
        }
    }

    // Voices computing now (for tests and measurements).
    int soundingVoices() const {
        int sounding = 0;
        for (const Voice& voice : voices_) sounding += voice.sounding ? 1 : 0;
        return sounding;
    }

  private:
    // The gain follows a new velocity over a millisecond, so that a ringing
    // voice struck anew does not click; the pole changes at once.
    static constexpr float kLevelRampSeconds = 0.001f;

    struct Voice {
        Engine engine;
        VoiceControls controls;
        float* freq;
        float* gate;
        int note;
        bool keyDown;
        bool sustained;  // released while the pedal was down
        bool sounding;   // computing: from its strike until it has ended
        bool restrike;
        uint32_t struckAt;
        uint32_t releasedAt;
        float gain;
        float gainStep;
        int32_t rampLeft;
        float pole;
        float lowPass[2];  // the two stages' last outputs
        QuietWatch watch;
        float output[kKeyboardBlock];
    };

    void resetKeys() {
        for (Voice& voice : voices_) {
            voice.freq = voice.controls.find("freq", &spareControl_);
            voice.gate = voice.controls.find("gate", &spareControl_);
            voice.keyDown = voice.sustained = voice.sounding = voice.restrike = false;
        }
        sustainDown_ = false;
    }

    Voice& voiceForNote() {
        Voice* released = nullptr;
        Voice* oldest = &voices_[0];
        for (Voice& voice : voices_) {
            if (!voice.sounding) return voice;
            const bool free = !voice.keyDown && !voice.sustained;
            if (free &&
                (released == nullptr || voice.releasedAt - released->releasedAt > (1u << 31)))
                released = &voice;
            if (voice.struckAt - oldest->struckAt > (1u << 31)) oldest = &voice;
        }
        return released != nullptr ? *released : *oldest;
    }

    // The values set on the first voice, for every other voice.
    void shareControls() {
        const VoiceControls& first = voices_[0].controls;
        for (int c = 0; c < first.count; ++c) {
            if (isPlayed(Played, first.labels[c])) continue;
            const float value = *first.values[c];
            for (int v = 1; v < kVoices; ++v) {
                if (c < voices_[v].controls.count) *voices_[v].controls.values[c] = value;
            }
        }
    }

    void computeVoice(Voice& voice, int n) {
        float* out = voice.output;
        if (voice.restrike) {
            voice.restrike = false;
            *voice.gate = 0.0f;
            voice.engine.Engine::compute(1, nullptr, &out);
            *voice.gate = 1.0f;
            if (n > 1) {
                float* rest = out + 1;
                voice.engine.Engine::compute(n - 1, nullptr, &rest);
            }
        } else {
            voice.engine.Engine::compute(n, nullptr, &out);
        }
    }

    // The voice's velocity stage over its n samples, in place.
    void shapeVoice(Voice& voice, int n) {
        float* out = voice.output;
        const float pole = voice.pole;
        float first = voice.lowPass[0], second = voice.lowPass[1];
        int j = 0;
        for (; j < n && voice.rampLeft > 0; ++j, --voice.rampLeft) {
            voice.gain += voice.gainStep;
            first = voice.gain * out[j] + pole * first;
            second = first + pole * second;
            out[j] = second;
        }
        const float gain = voice.gain;
        for (; j < n; ++j) {
            first = gain * out[j] + pole * first;
            second = first + pole * second;
            out[j] = second;
        }
        voice.lowPass[0] = first;
        voice.lowPass[1] = second;
    }

    void computePart(int n, float* mix) {
        shareControls();
        std::memset(mix, 0, sizeof(float) * n);
        for (Voice& voice : voices_) {
            if (!voice.sounding) continue;
            computeVoice(voice, n);
            shapeVoice(voice, n);
            for (int j = 0; j < n; ++j) mix[j] += voice.output[j];
            const bool released = !voice.keyDown && !voice.sustained;
            if (voice.watch.ended(voice.output, n, quietLimit_) && released) voice.sounding = false;
        }
    }

    Voice voices_[kVoices];
    MidiInput midi_;
    uint32_t clock_;  // counts strikes and releases, for the ages of voices
    bool sustainDown_;
    int32_t quietLimit_;
    int32_t levelRamp_;
    int32_t rate_;
    TuningControl tuning_;
    float spareControl_;  // stands in for a control the engine lacks
};

// One flute engine of class Engine played with last-note priority and
// legato: a key pressed while another is down changes "freq" without a new
// attack; releasing the sounding key returns to the most recent key still
// down; releasing the last one lowers "gate". Each attack sets "gain" from
// the velocity; each note sets "freq" in tune (A4 at the "tuning" control)
// and "Pressure" for its key and its attack's velocity. The output leaves
// through a 5 Hz high-pass. The engine stops computing once its release
// has ended.
template <class Engine>
class MonoKeyboard : public dsp {
  public:
    static constexpr int kNumInputs = 0;
    static constexpr int kNumOutputs = 1;

    int getNumInputs() override { return kNumInputs; }
    int getNumOutputs() override { return kNumOutputs; }
    // The engine's controls, then the keyboard's own.
    void buildUserInterface(UI* ui) override {
        engine_.buildUserInterface(ui);
        tuning_.describe(ui);
    }
    int getSampleRate() override { return engine_.getSampleRate(); }
    void init(int sampleRate) override {
        engine_.init(sampleRate);
        controls_.count = 0;
        engine_.buildUserInterface(&controls_);
        freq_ = controls_.find("freq", &spareControl_);
        gate_ = controls_.find("gate", &spareControl_);
        gain_ = controls_.find("gain", &spareControl_);
        pressure_ = controls_.find("Pressure", &spareControl_);
        quietLimit_ = quietLimitAt(sampleRate);
        rate_ = saturatingTrunc(clampedRate(sampleRate));
        tuning_.reset();
        attackLevel_ = 0.0f;
        highPass_.setRate(sampleRate);
        std::memset(pressedAt_, 0, sizeof pressedAt_);
        sounding_ = false;
    }
    void instanceInit(int sampleRate) override { init(sampleRate); }
    void instanceConstants(int sampleRate) override { engine_.instanceConstants(sampleRate); }
    void instanceResetUserInterface() override { engine_.instanceResetUserInterface(); }
    // The signal state cleared; with a key down the engine computes on (and
    // attacks anew, as a cleared engine with its gate up does).
    void instanceClear() override {
        engine_.instanceClear();
        highPass_.last = 0.0f;
        sounding_ = *gate_ != 0.0f;
        watch_.quietSamples = 0;
    }
    dsp* clone() override { return new MonoKeyboard; }
    void metadata(Meta* m) override { engine_.metadata(m); }

    void compute(int count, float** /*inputs*/, float** outputs) override {
        float* out = outputs[0];
        if (!sounding_) {
            std::memset(out, 0, sizeof(float) * count);
            return;
        }
        engine_.Engine::compute(count, nullptr, &out);
        highPass_.run(out, count);
        if (watch_.ended(out, count, quietLimit_) && *gate_ == 0.0f) sounding_ = false;
    }

    void takeMidi(const uint8_t* bytes, uint32_t size) { midi_.take(bytes, size, *this); }

    void noteOn(int note, int velocity) {
        const bool legato = heldKey() >= 0;
        if (++clock_ == 0) ++clock_;  // 0 marks a key that is up
        pressedAt_[note] = clock_;
        if (!legato) {
            attackLevel_ = velocityLevel(velocity);
            *gain_ = attackLevel_;
            *gate_ = 1.0f;
            if (!sounding_) {
                engine_.instanceClear();
                highPass_.last = 0.0f;
                watch_.quietSamples = 0;
                sounding_ = true;
            }
        }
        play(note);
    }

    void noteOff(int note) {
        if (pressedAt_[note] == 0) return;
        pressedAt_[note] = 0;
        const int held = heldKey();
        if (held < 0) {
            *gate_ = 0.0f;
        } else {
            play(held);
        }
    }

    void sustain(bool) {}  // a flute has no pedal

    bool sounding() const { return sounding_; }

  private:
    static constexpr int kKeys = 128;

    // The key pressed last of those still down, or -1.
    int heldKey() const {
        int latest = -1;
        for (int key = 0; key < kKeys; ++key) {
            if (pressedAt_[key] != 0 &&
                (latest < 0 || pressedAt_[key] - pressedAt_[latest] < (1u << 31)))
                latest = key;
        }
        return latest;
    }

    // The pitch and breath of key `note`, the attack's level kept.
    void play(int note) {
        const float hz = tuning_.pitchOf(note);
        *freq_ = fluteFrequency(hz, rate_);
        *pressure_ = flutePressure(hz, attackLevel_);
    }

    Engine engine_;
    VoiceControls controls_;
    MidiInput midi_;
    float* freq_;
    float* gate_;
    float* gain_;
    float* pressure_;
    uint32_t pressedAt_[kKeys];  // when each key went down (0: up)
    uint32_t clock_;
    bool sounding_;
    QuietWatch watch_;
    DcBlocker highPass_;
    int32_t quietLimit_;
    int32_t rate_;
    TuningControl tuning_;
    float attackLevel_;
    float spareControl_;  // stands in for a control the engine lacks
};

ORVEX_FLAVOUR_END
}  // namespace orvex
