// halvo: eight-channel feedback-delay-network reverberator. Each channel owns
// one loop (a delay line followed by a Schroeder allpass); the eight allpass
// outputs are mixed by an 8x8 Hadamard matrix, whose row k is output k and
// re-enters loop k through a two-band decay filter. Input k feeds loop k.
#pragma once

#include <cstdint>

#include "code_flavour.hpp"
#include "lazy_clear.hpp"
#include "orvex_dsp.hpp"

ORVEX_FLAVOUR_BEGIN

class halvo : public dsp {
  public:
    static constexpr int kChannels = 8;
    static constexpr int kNumInputs = kChannels;
    static constexpr int kNumOutputs = kChannels;

    // Loop and allpass times per channel, in seconds: the loop time sets the
    // nominal loop length N_k that the decay is computed from; the allpass
    // takes its own length out of it.
    static constexpr float kLoopSeconds[kChannels] = {0.153129f, 0.210389f, 0.127837f, 0.256891f,
                                                      0.174713f, 0.192303f, 0.125f,    0.219991f};
    static constexpr float kAllpassSeconds[kChannels] = {
        0.020346f, 0.024421f, 0.031604f, 0.027333f, 0.022904f, 0.029291f, 0.013458f, 0.019123f};

    // Buffer sizes per channel (powers of two, twice the largest delay each
    // line may take: its cap).
    static constexpr uint32_t kDelayLineSize[kChannels] = {16384, 32768, 16384, 32768,
                                                           16384, 16384, 16384, 32768};
    static constexpr uint32_t kAllpassLineSize[kChannels] = {2048, 4096, 4096, 4096,
                                                             4096, 4096, 2048, 2048};

    // Schroeder allpass coefficient: -0.6 on even channels, +0.6 on odd ones.
    static constexpr float kAllpassGain[kChannels] = {-0.6f, 0.6f, -0.6f, 0.6f,
                                                      -0.6f, 0.6f, -0.6f, 0.6f};
    // 1/sqrt(8): the Hadamard mix is applied unscaled; this factor, applied
    // where a mix row enters a delay line, makes the loop's mix orthogonal.
    static constexpr float kLineInputScale = 0.35355338f;
    // Added to every sample written into a delay line, so that a silent
    // network never recirculates subnormal numbers.
    static constexpr float kDenormalOffset = 1e-20f;
    // ln(1000): a 60 dB decay is a factor of 1000 in amplitude.
    static constexpr float kLn1000 = 6.9077554f;

    // All sixteen lines are segments of one flat memory: the eight delay lines,
    // then the eight allpass lines. Each segment starts kSegmentStagger floats
    // further on than a gapless layout would put it; since every size is a
    // multiple of 1024 floats, the sixteen write positions, which advance with
    // the same counter, then fall into different cache sets instead of
    // evicting one another.
    static constexpr uint32_t kSegmentStagger = 64;
    static constexpr uint32_t kDelayLineOffset[kChannels] = {0,     16448,  49280,  65728,
                                                             98560, 115008, 131456, 147904};
    static constexpr uint32_t kAllpassLineOffset[kChannels] = {180736, 182848, 187008, 191168,
                                                               195328, 199488, 203648, 205760};
    static constexpr uint32_t kLineMemorySize = 207808;

    // Values derived from the controls once per block.
    struct BlockCoefficients {
        float hfCos;                 // cosine of the damping frequency's angle
        float crossoverScale;        // input scale of the crossover low-pass
        float crossoverFeedback;     // feedback coefficient of the crossover low-pass
        float midGain[kChannels];    // gain per pass giving the middle-band T60
        float lowGain[kChannels];    // gain per pass giving the low-band T60
        float dampPole[kChannels];   // pole of the damping filter
        float dampGain[kChannels];   // input gain of the damping filter
        float shelfGain[kChannels];  // share of the crossover low-pass added back
    };

    // One signal input and one output per channel.
    int getNumInputs() override { return kNumInputs; }
    int getNumOutputs() override { return kNumOutputs; }
    // Registers the four decay controls in one box.
    void buildUserInterface(UI* ui) override;
    // The rate last given to instanceConstants, unclamped.
    int getSampleRate() override { return sampleRate; }
    // Stores the rate and derives the loop lengths and decay exponents.
    void instanceConstants(int rate) override;
    // Restores the four controls to their defaults.
    void instanceResetUserInterface() override;
    // Silences the network: lines, taps, filter states, mix history, counter.
    void instanceClear() override;
    // A new engine with every member zero, not initialised.
    dsp* clone() override { return new halvo; }
    // Declares name, filename and the build and library descriptions.
    void metadata(Meta* m) override;
    using dsp::compute;
    // Reverberates count samples of the eight inputs into the eight outputs.
    void compute(int count, float** inputs, float** outputs) override;

    // The block coefficients for the controls as they stand.
    BlockCoefficients blockCoefficients() const;
    // Brings `coefficients` up to date at the top of every block: derives them
    // afresh only when a control or the rate has changed since the last block.
    void updateBlockCoefficients();
    // Makes the next update derive the coefficients afresh.
    void invalidateBlockCoefficients() { coefficientsCurrent = false; }

    // Channel k's delay line and allpass line (segments of the line memory).
    float* delayLine(int k) { return lineMemory + kDelayLineOffset[k]; }
    float* allpassLine(int k) { return lineMemory + kAllpassLineOffset[k]; }

    // Controls.
    float lowT60;       // seconds, decay time below the crossover
    float crossoverHz;  // crossover between the low and the middle band
    float midT60;       // seconds, decay time of the middle band
    float hfDampingHz;  // frequency where the decay time is half of midT60

    // Constants.
    int32_t sampleRate;
    float twoPiOverFs;
    float piOverFs;
    float decayExponent[kChannels];  // -ln(1000) * N_k / fs
    int32_t lineDelay[kChannels];
    int32_t allpassDelay[kChannels];
    int32_t shortestDelay;  // the least of all lineDelay and allpassDelay

    // The block coefficients and the controls they were derived from.
    static constexpr int kControlCount = 4;
    BlockCoefficients coefficients;
    float coefficientsFrom[kControlCount];  // lowT60, crossoverHz, midT60, hfDampingHz
    bool coefficientsCurrent;               // coefficients match coefficientsFrom and the rate

    // State.
    uint32_t writeIndex;
    float allpassTap[kChannels];    // allpass line sample read one period ago
    float crossoverLow[kChannels];  // previous crossover low-pass output
    float dampOut[kChannels];       // previous damping filter output
    float mixOut[kChannels];        // mix row of the previous sample
    float mixOutPrev[kChannels];    // mix row of the sample before that
    // The lines are cleared without a pass over their 800 KiB: reads that
    // reach back past the clear are zeroed block by block (see lazy_clear.hpp).
    orvex::LazyClear linesCleared;
    float lineMemory[kLineMemorySize];
};

ORVEX_FLAVOUR_END
