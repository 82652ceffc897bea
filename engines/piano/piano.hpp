// piano: a one-voice waveguide piano. Noise, shaped by a dry-tap burst and a
// hammer-contact envelope that a rising gate starts, excites two detuned
// strings with dispersion for key numbers up to 87, or a chain of three tuned
// resonators from key number 88 up; an equaliser resonance shapes the output.
// Every physical parameter follows the key number through the tables of
// piano_tables.hpp, scaled by the four physical controls.
#pragma once

#include <cstdint>

#include "code_flavour.hpp"
#include "lazy_clear.hpp"
#include "orvex_dsp.hpp"

ORVEX_FLAVOUR_BEGIN

class piano : public dsp {
  public:
    static constexpr int kNumInputs = 0;
    static constexpr int kNumOutputs = 1;
    static constexpr uint32_t kStringLength = 8192;  // samples per string delay line
    static constexpr uint32_t kStringMask = kStringLength - 1;
    static constexpr int32_t kMaxDelayOffset = 4097;  // longest read offset into a string
    // At rates other than 44100 Hz a string may be read the whole line back,
    // so that the lowest keys keep their tuning up to 192 kHz.
    static constexpr int32_t kLongestReadAtRate = kStringLength - 1;
    static constexpr int32_t kHighestStringKey = 87;  // keys above it sound the treble path
    // Largest magnitude of the dispersion all-pass coefficient: the sections are
    // stable only below 1, and the key tables ask for up to about 3.7 there.
    static constexpr float kMaxAllpassMagnitude = 0.99f;
    static constexpr int kControlCount = 7;

    // Where one string's delay line is read: two offsets behind the write
    // position and their weights. At 44100 Hz the offsets are neighbours (a
    // linear interpolation); at other rates they may lie further apart, and a
    // first-order all-pass, y = t[n - 1] + allpass (t - y[n - 1]), follows
    // the two taps t.
    struct DelayRead {
        int32_t nearOffset;  // 0 to kMaxDelayOffset (kLongestReadAtRate at other rates)
        int32_t farOffset;
        float nearWeight;
        float farWeight;
        float allpass;
    };

    // The values the string path rings with: they follow the note parameters
    // only while the key sounds the strings, so that strings left ringing by an
    // earlier note keep their own tuning under a treble note.
    struct StringTuning {
        float allpassCoefficient;  // dispersion all-pass coefficient, |A| < 1
        DelayRead string1;         // tuned to freq + detuneHz
        DelayRead string2;         // tuned to freq - detuneHz
        float loopB0;              // shared loop filter
        float loopB1;
        float loopA1;
        float loopInvA0;
        float dcGain;  // string DC blocker: gain and feedback coefficient
        float dcA1;
    };

    // The values the treble path rings with: they follow the note parameters
    // only while the key sounds the treble path, so that resonators left
    // ringing by a treble note keep their own tuning under a lower note.
    struct TrebleTuning {
        float dcGain;  // treble DC blocker: gain and feedback coefficient
        float dcA1;
        float bq4Gain;  // input gains of the third, second and first partial resonators
        float bq4Gain2;
        float partial1Gain;
        float partial3Coef;  // third, second and first partial resonators
        float r3Sq;
        float partial2Coef;
        float r2Sq;
        float partial1Coef;
        float r11Sq;
        float twoStageMix1;  // two-stage decay section
        float twoStageMix2;
        float twoStageR2;
        float r12Sq;
        float cos0;
        float trebleLowGain;  // treble low-pass: gain and feedback coefficient
        float lowPassA1;
    };

    // Everything derived from the controls and the rate for one block.
    struct NoteParameters {
        int32_t keyNumber;     // nearest key of freq, saturated for unusable freq
        float detuneHz;        // the strings sit at freq + detuneHz and freq - detuneHz
        float stiffness;       // stiffnessFactor x stiffnessCoefficient, limited
        float loopGainTarget;  // loop gain smoother: y = target + smoothPole y
        float loopLossTarget;  // at other rates: the gain is 1 - y, y = target + pole y
        float loopLossPole;
        float hammerPole;  // both paths' four-stage hammer filters, at the rate
        float hammerGain;
        float stringDrive;  // excitation routing: non-zero on the sounding path only
        float trebleDriveGain;
        float trebleHalfGain;
        float dryTapPole;
        float hammerAttackPole;
        float hammerLength;  // hammer contact time in samples
        float hammerLevel;
        float hammerReleasePole;
        int32_t gateOn;        // gate > 0
        int32_t gateBelowOne;  // gate < 1
        float eqRadiusSquared;
        float eqOutputGain;
        float eqInputGain;
        float eqTwoRCos;
        StringTuning strings;  // the key's string-path values
        TrebleTuning treble;   // the key's treble-path values
    };

    // Everything that carries from one sample to the next; [0] is the current
    // sample (compute keeps it in locals, and stores only what the next block
    // reads), [1] one sample earlier, [2] two samples earlier.
    struct SignalState {
        uint32_t writeIndex;  // samples since the last clear, wrapping
        int32_t noiseState;
        float gateClock[2];  // samples since the gate opened, plus one
        float loopGain[2];
        float loopLoss[2];  // 1 less the loop gain, at rates other than 44100 Hz
        float dryTapEnv[2];
        float hammerEnv[2];
        float stringHammer[4][2];
        float stringDc[2];
        float stringIn1[2];
        float stringIn2[2];
        float dispersion1[2][2];  // first two all-pass sections of each string
        float dispersion2[2][2];
        float stringSum[2];
        float loopFilterOut[2];
        float feedback1[2];
        float feedback2[2];
        float eqState[3];
        float trebleDrive[2];
        float trebleFir[2];
        float trebleDc[2];
        float trebleHammer[4][2];
        float partial3[3];
        float partial2[3];
        float partial1[3];
        float twoStageDecay[3];
        float trebleOut[2];
        float stringTaps1[2];  // what each string's two taps gave
        float stringTaps2[2];
        float stringRead1[2];  // what each string's read gave, after its all-pass
        float stringRead2[2];
        // The lines come last: a clear zeroes everything before them.
        float stringDelay1[kStringLength];  // the third all-pass section ends here
        float stringDelay2[kStringLength];
    };

    int getNumInputs() override { return kNumInputs; }
    int getNumOutputs() override { return kNumOutputs; }
    void buildUserInterface(UI* ui) override;
    int getSampleRate() override { return sampleRate; }
    void instanceConstants(int rate) override;
    void instanceResetUserInterface() override;
    void instanceClear() override;
    dsp* clone() override { return new piano; }
    void metadata(Meta* m) override;
    using dsp::compute;
    void compute(int count, float** inputs, float** outputs) override;

    // Derives the note parameters from the controls and the rate, and retunes
    // the sounding path; done at the start of every compute. Reuses the last
    // result while neither a control nor the rate has changed since.
    void updateNoteParameters();
    // Makes the next update derive everything afresh.
    void invalidateNoteParameters() { noteParametersCurrent = false; }

    // Controls.
    float freq;
    float gain;
    float gate;
    float brightnessFactor;
    float detuningFactor;
    float hammerHardness;
    float stiffnessFactor;

    // Constants of the rate.
    int sampleRate;
    float invFsSquared;
    float fsOverTwoPi;
    float twoPiOverFs;
    float smoothGain;
    float smoothPole;
    float dryTapDecayScale;
    float releasePole;
    float hammerAttackScale;
    float hammerLengthScale;
    float hammerTailPole;
    float twoOverFs;
    float decayRateScale;
    // 44100 / fs, samples of the rate both paths were tuned at per sample:
    // exactly 1 at that rate, where they skip every rescaling and run as
    // tuned, bit for bit (computing a gain twice, for this rate and for the
    // tuning rate, can differ in the last place under relaxed floating point).
    float tuningPerSample;
    float noiseScale;            // sqrt(fs / 44100)
    float tuningDecayRateScale;  // decayRateScale and twoPiOverFs at 44100 Hz
    float tuningTwoPiOverFs;

    // Note parameters and the tunings the two paths ring with.
    NoteParameters note;
    StringTuning stringTuning;
    TrebleTuning trebleTuning;
    bool pathsTuned;                   // false after a clear: both paths take the next key
    bool noteParametersCurrent;        // note matches derivedFrom and the rate
    float derivedFrom[kControlCount];  // the controls note was derived from

    // The string lines are cleared without a pass over them: reads that reach
    // back past the clear are zeroed block by block (see lazy_clear.hpp).
    orvex::LazyClear linesCleared;
    SignalState state;

  private:
    void deriveNoteParameters();
    // The sample loop of compute; kMovedRate at rates other than 44100 Hz.
    template <bool kMovedRate>
    void renderBlock(int count, float* output);
};

ORVEX_FLAVOUR_END
