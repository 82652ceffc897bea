// aulette: a monophonic nonlinear waveguide flute. Smoothed breath pressure
// with noise, shaped by a pressure envelope, plus a delayed vibrato and part
// of the bore's reflection, feeds a jet delay line; the jet passes a cubic
// nonlinearity and a 2000 Hz lowpass into the bore delay line, whose output
// scaled by 0.4 closes the loop. The lowpass output, times a global envelope
// and half the gain, is the instrument's output.
#pragma once

#include <cstdint>

#include "code_flavour.hpp"
#include "dsp_util.hpp"
#include "lazy_clear.hpp"
#include "orvex_dsp.hpp"

ORVEX_FLAVOUR_BEGIN

class aulette : public dsp {
  public:
    static constexpr int kNumInputs = 0;
    static constexpr int kNumOutputs = 1;
    static constexpr uint32_t kLineLength = 8192;
    static constexpr uint32_t kLineMask = kLineLength - 1;
    static constexpr int kSineTableSize = 65536;
    static constexpr float kPressureSustain = 0.9f;  // pressure envelope level after its decay

    // What compute derives from the controls and the rate at the top of each
    // block: the gates, envelope rates as reciprocals, and the line taps.
    struct BlockValues {
        int32_t gate;        // truncated "gate"
        int32_t breathGate;  // truncated "Pressure_Env" bitwise-or gate
        float pressureAttackSamples;
        float pressureAttackStep;  // 1 / attack samples
        float pressureDecayStep;   // 0.1 / decay samples: from the peak 1 down to the sustain
        float pressureReleaseStep;
        float globalAttackStep;
        float globalReleaseStep;
        float vibratoAttackStep;
        float vibratoBeginAfter;    // the attack starts once the count exceeds this...
        float vibratoBeginAtLeast;  // ...and is at least this
        float vibratoDecay;         // per-sample factor of the vibrato release
        float vibratoGain;
        float phaseStep;   // vibrato phase increment per sample
        float noiseScale;  // noise state to breath variation
        float outScale;
        float pressureIn;  // input term of the pressure smoother
        // Bore read: weights on the delays boreDelay1 and boreDelay2 (1 to 4098).
        float boreWeight0;
        float boreWeight1;
        uint32_t boreDelay1;
        uint32_t boreDelay2;
        // Jet read: weights on the delays jetDelay0 and jetDelay1 (0 to 4097).
        float jetWeight0;
        float jetWeight1;
        uint32_t jetDelay0;
        uint32_t jetDelay1;
    };

    int getNumInputs() override { return kNumInputs; }
    int getNumOutputs() override { return kNumOutputs; }
    // Describes the sixteen controls in their nested boxes.
    void buildUserInterface(UI* ui) override;
    // The rate last given to instanceConstants, unclamped.
    int getSampleRate() override { return sampleRate; }
    // Fills the class-wide sine table, then initialises this instance.
    void init(int rate) override;
    // Stores the rate and derives the rate constants from it, clamped.
    void instanceConstants(int rate) override;
    // Sets every control to its default.
    void instanceResetUserInterface() override;
    // Silences the instrument: lines, filters, envelopes, phase and noise restart.
    void instanceClear() override;
    // A new engine with every member zero, not initialised.
    dsp* clone() override { return new aulette; }
    // Declares the descriptive key/value pairs.
    void metadata(Meta* m) override;
    using dsp::compute;
    // Plays count samples into outputs[0]; inputs is not read.
    void compute(int count, float** inputs, float** outputs) override;

    // Brings `block` up to date with the controls; compute calls it first.
    // Derives the values afresh only when a control has changed since they
    // were last derived (a new rate derives them at once).
    void updateBlockValues() {
        if (orvex::storeChangedBits(blockValuesFrom, frequency, outputGain, gate, globalAttack,
                                    globalRelease, pressureAttack, pressureDecay, pressureRelease,
                                    pressureEnvOn, vibratoAttack, vibratoBegin, vibratoFreq,
                                    vibratoGain, vibratoRelease, noiseGain, pressure)) {
            deriveBlockValues();
        }
    }
    // Derives the block values afresh from the controls and the rate.
    void refreshBlockValues() {
        updateBlockValues();
        deriveBlockValues();
    }

    // Pressure envelope for the given counters under the block values v.
    static inline float pressureEnvelope(const BlockValues& v, int32_t onCount, int32_t offCount);
    // Global envelope for the given counters under the block values v.
    static inline float globalEnvelope(const BlockValues& v, int32_t onCount, int32_t offCount);

    // One period of a sine, shared by every aulette; refilled by every init.
    static float ftbl0mydspSIG0[kSineTableSize];

    // State, then the constants and block values compute reads, at the
    // start of the object: compute loads and stores them two at a time where
    // it can, and paired accesses reach only so far from the object's
    // address (252 bytes on 64-bit ARM).
    uint32_t writeIndex;
    float smoothedPressure;
    int32_t noiseState;
    int32_t prevBreathGate;
    int32_t pressureOnCount;
    int32_t pressureOffCount;
    int32_t prevGate;
    int32_t globalOnCount;
    int32_t globalOffCount;
    int32_t vibratoCount;
    int32_t vibratoAttackDone;
    float vibratoEnv;
    float vibratoPhase;
    float prevNonlinear;
    float prevLowpass;

    // Constants.
    int sampleRate;
    float clampedRate;
    float inverseRate;
    float halfRate;
    float pressureSmoothIn;
    float pressureSmoothPole;
    float lowpassNorm;
    float lowpassFeedback;

    // The values of the current block.
    BlockValues block;

    // Controls.
    float frequency;
    float outputGain;
    float gate;
    float globalAttack;
    float globalRelease;
    float pressureAttack;
    float pressureDecay;
    float pressureRelease;
    float pressureEnvOn;
    float vibratoAttack;
    float vibratoBegin;
    float vibratoFreq;
    float vibratoGain;
    float vibratoRelease;
    float noiseGain;
    float pressure;

    // The controls the block values were derived from (in the order of the
    // control fields above).
    static constexpr int kControlCount = 16;
    alignas(16) float blockValuesFrom[kControlCount];

    // The lines are cleared without a pass over them: reads that reach back
    // past the clear are zeroed block by block (see lazy_clear.hpp).
    orvex::LazyClear linesCleared;
    float jetLine[kLineLength];
    float boreLine[kLineLength];

  private:
    // Derives the block values from the controls and the rate.
    void deriveBlockValues();
    // Zeroes what the next count samples read of the positions not written
    // since the last clear.
    void zeroStaleReads(int count);
};

inline float aulette::pressureEnvelope(const BlockValues& v, int32_t onCount, int32_t offCount) {
    const float k = static_cast<float>(onCount);
    const float q = static_cast<float>(offCount);
    float decaying = 1.0f + (v.pressureAttackSamples - k) * v.pressureDecayStep;
    if (decaying < kPressureSustain) decaying = kPressureSustain;
    const float attacking = k * v.pressureAttackStep;
    const float shape = attacking < decaying ? attacking : decaying;
    const float env = (1.0f - q * v.pressureReleaseStep) * shape;
    return env < 0.0f ? 0.0f : env;
}

inline float aulette::globalEnvelope(const BlockValues& v, int32_t onCount, int32_t offCount) {
    float rising = static_cast<float>(onCount) * v.globalAttackStep;
    if (rising > 1.0f) rising = 1.0f;
    const float env = rising - static_cast<float>(offCount) * v.globalReleaseStep;
    return env < 0.0f ? 0.0f : env;
}

ORVEX_FLAVOUR_END
