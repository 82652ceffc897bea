// lentra: stereo delay with feedback whose delay time changes without clicks.
// Each line is read by two whole-sample taps; a change of the delay moves the
// idle tap to the new delay and cross-fades linearly over to it.
#pragma once

#include <cstdint>

#include "code_flavour.hpp"
#include "lazy_clear.hpp"
#include "orvex_dsp.hpp"

ORVEX_FLAVOUR_BEGIN

class lentra : public dsp {
  public:
    static constexpr int kNumInputs = 2;
    static constexpr int kNumOutputs = 2;
    static constexpr uint32_t kLineLength = 1u << 20;
    static constexpr uint32_t kLineMask = kLineLength - 1;
    static constexpr float kMaxTapDelay = 524288.0f;  // half the line

    int getNumInputs() override { return kNumInputs; }
    int getNumOutputs() override { return kNumOutputs; }
    void buildUserInterface(UI* ui) override;
    int getSampleRate() override { return sampleRate; }
    void instanceConstants(int rate) override;
    void instanceResetUserInterface() override;
    void instanceClear() override;
    dsp* clone() override { return new lentra; }
    void metadata(Meta* m) override;
    using dsp::compute;
    void compute(int count, float** inputs, float** outputs) override;

    // What compute derives from the controls at the top of every block.
    struct BlockConstants {
        float targetDelay;     // the wanted delay in samples
        float feedbackGain;    // share of the previous output fed back
        float glideIncrement;  // mix step per sample of a cross-fade
    };
    BlockConstants blockConstants() const;

    // Controls.
    float delayMs;
    float feedbackPercent;
    float interpolationMs;

    // Constants.
    int sampleRate;
    float samplesPerMs;
    float msPerSample;

    // State.
    uint32_t writeIndex;
    float glideStep;
    float glideMix;
    float tapA;
    float tapB;
    float prevLeftOut;
    float prevRightOut;
    // The lines are cleared without a pass over their 8 MiB: reads that reach
    // back past the clear are zeroed block by block (see lazy_clear.hpp).
    orvex::LazyClear linesCleared;
    float leftLine[kLineLength];
    float rightLine[kLineLength];
};

ORVEX_FLAVOUR_END
