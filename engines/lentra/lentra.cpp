#include "lentra/lentra.hpp"

#include <type_traits>

#include "dsp_util.hpp"

void lentra::buildUserInterface(UI* ui) {
    ui->openVerticalBox("lentra");
    ui->declare(&delayMs, "style", "knob");
    ui->declare(&delayMs, "unit", "ms");
    ui->addHorizontalSlider("delay", &delayMs, 0.0f, 0.0f, 5000.0f, 0.1f);
    ui->declare(&feedbackPercent, "style", "knob");
    ui->addHorizontalSlider("feedback", &feedbackPercent, 0.0f, 0.0f, 100.0f, 0.1f);
    ui->declare(&interpolationMs, "style", "knob");
    ui->declare(&interpolationMs, "unit", "ms");
    ui->addHorizontalSlider("interpolation", &interpolationMs, 10.0f, 1.0f, 100.0f, 0.1f);
    ui->closeBox();
}

void lentra::instanceConstants(int rate) {
    sampleRate = rate;
    const float fs = orvex::clampedRate(rate);
    samplesPerMs = fs * 0.001f;
    msPerSample = 1000.0f / fs;
}

void lentra::instanceResetUserInterface() {
    delayMs = 0.0f;
    feedbackPercent = 0.0f;
    interpolationMs = 10.0f;
}

void lentra::instanceClear() {
    writeIndex = 0;
    glideStep = 0.0f;
    glideMix = 0.0f;
    tapA = 0.0f;
    tapB = 0.0f;
    prevLeftOut = 0.0f;
    prevRightOut = 0.0f;
    linesCleared.clear();
}

void lentra::metadata(Meta* m) {
    m->declare("name", "lentra");
    m->declare("filename", "lentra");
    m->declare("version", "1.0");
    m->declare("author", "orvex developers");
    m->declare("copyright", "orvex developers");
    m->declare("license", "BSD-3-Clause");
    m->declare("compile_options", "-ffast-math -fno-finite-math-only");
    m->declare("basics.lib/name", "orvex basics");
    m->declare("basics.lib/version", "1.0");
    m->declare("basics.lib/author", "orvex developers");
    m->declare("basics.lib/copyright", "orvex developers");
    m->declare("basics.lib/license", "BSD-3-Clause");
    m->declare("delays.lib/name", "orvex delays");
    m->declare("delays.lib/version", "1.0");
    m->declare("delays.lib/author", "orvex developers");
    m->declare("delays.lib/copyright", "orvex developers");
    m->declare("delays.lib/license", "BSD-3-Clause");
    m->declare("maths.lib/name", "orvex maths");
    m->declare("maths.lib/version", "1.0");
    m->declare("maths.lib/author", "orvex developers");
    m->declare("maths.lib/copyright", "orvex developers");
    m->declare("maths.lib/license", "BSD-3-Clause");
    m->declare("signals.lib/name", "orvex signals");
    m->declare("signals.lib/version", "1.0");
    m->declare("signals.lib/author", "orvex developers");
    m->declare("signals.lib/copyright", "orvex developers");
    m->declare("signals.lib/license", "BSD-3-Clause");
}

namespace {

// Whole-sample delay of a tap: at most half the line, truncated toward zero.
// Guarded so that NaN, infinities and huge negative taps stay defined.
inline uint32_t wholeSampleDelay(float tap) {
    if (tap > lentra::kMaxTapDelay) tap = lentra::kMaxTapDelay;
    return static_cast<uint32_t>(orvex::saturatingTrunc(tap));
}

// The cross-fade state that moves from sample to sample.
struct Glide {
    float step;  // added to mix per sample while gliding
    float mix;   // 0: all tap A, 1: all tap B
    float a;     // tap delays in samples, with their fractions
    float b;
};

// Whether a glide is under way: the next sample only moves the mix.
inline bool glideMoves(const Glide& g) { return g.mix > 0.0f && g.mix < 1.0f && g.step != 0.0f; }

// Advances the cross-fade by one sample towards the block's target delay: a
// running glide keeps its increment; at rest (or on the sample after a glide
// ends) the idle tap follows the target and a new glide may start.
inline void advanceGlide(Glide& g, float target, float increment) {
    if (glideMoves(g)) {
        g.mix = orvex::clampTo(g.mix + g.step, 0.0f, 1.0f);
        return;
    }
    const float previousMix = g.mix;
    float newStep = 0.0f;
    if (g.step == 0.0f) {
        if (previousMix == 0.0f && target != g.a) {
            newStep = increment;
        } else if (previousMix == 1.0f && target != g.b) {
            newStep = -increment;
        }
    }
    g.step = newStep;
    g.mix = orvex::clampTo(previousMix + newStep, 0.0f, 1.0f);
    const float oldA = g.a;
    if (!(previousMix < 1.0f) && target != g.b) g.a = target;
    if (!(previousMix > 0.0f) && target != oldA) g.b = target;
}

// Whether advanceGlide leaves g as it is for this target, and so for the rest
// of the block: resting on a tap that already sits at the target, or resting
// (no step) between the taps.
inline bool glideRests(const Glide& g, float target) {
    if (g.step != 0.0f) return false;
    if (g.mix == 0.0f) return target == g.a;
    if (g.mix == 1.0f) return target == g.b;
    return g.mix > 0.0f && g.mix < 1.0f;
}

// The two taps of a line at their fixed read positions: where they are read
// and how they are mixed.
struct TapRead {
    uint32_t delayA;
    uint32_t delayB;
    float mix;
};

// One sample of one line: writes the input plus feedback at the write
// position, then reads the mixed taps. A tap whose delay is known to be 0
// reads the sample just written: it is taken as written instead of read back
// (the same value), which keeps a memory round trip out of the feedback loop.
template <bool kTapAIsNew, bool kTapBIsNew>
inline float lineSample(float* line, uint32_t index, const TapRead& taps, float input,
                        float feedbackGain, float previousOut) {
    const float written = input + feedbackGain * previousOut;
    line[index & lentra::kLineMask] = written;
    const float sA = kTapAIsNew ? written : line[(index - taps.delayA) & lentra::kLineMask];
    const float sB = kTapBIsNew ? written : line[(index - taps.delayB) & lentra::kLineMask];
    return sA + (sB - sA) * taps.mix;
}

// Taps at least this long are read a run of samples at a time, as many as the
// shorter tap is long: none of the run's reads can then see one of its writes.
// A tap at delay 0 sets no limit: a run takes it as written, like lineSample.
constexpr uint32_t kMinRunDelay = 16;
constexpr uint32_t kMaxRun = 64;  // samples per run (the scratch buffer)
constexpr int kShortestRest = 4;  // fewer samples at rest go the gliding way

// The cross-fade weight of each sample of a run: the same for every sample
// at rest, one per sample while a glide moves.
struct FixedMix {
    float mix;
    float operator[](uint32_t) const { return mix; }
};
struct GlidingMix {
    const float* mixes;
    float operator[](uint32_t j) const { return mixes[j]; }
};

// A run of `length` samples of one line whose read taps (those not known to be
// at delay 0) are at least `length` samples long and whose positions do not
// wrap within the run: no read of the run can see one of its writes. Returns
// the run's last output. An output may share memory with the input.
template <bool kTapAIsNew, bool kTapBIsNew, class Mix>
inline float lineRun(float* line, uint32_t write, uint32_t readA, uint32_t readB, Mix mix,
                     const float* input, float* output, uint32_t length, float feedbackGain,
                     float previousOut) {
    const float* __restrict tapA = line + readA;
    const float* __restrict tapB = line + readB;
    float* __restrict into = line + write;
#if ORVEX_FLOAT_LANES
    if constexpr (!kTapAIsNew && !kTapBIsNew) {
        // All reads first, then all writes, each a loop the compiler
        // vectorises; the outputs go through a scratch buffer.
        float taps[kMaxRun];
        for (uint32_t j = 0; j < length; ++j) taps[j] = tapA[j] + (tapB[j] - tapA[j]) * mix[j];
        into[0] = input[0] + feedbackGain * previousOut;
        for (uint32_t j = 1; j < length; ++j) into[j] = input[j] + feedbackGain * taps[j - 1];
        for (uint32_t j = 0; j < length; ++j) output[j] = taps[j];
        return taps[length - 1];
    }
#endif
    // One pass, each output held in a register until the next sample feeds
    // it back: without vector lanes, and where a tap reads the sample just
    // written (the same recurrence as lineSample's).
    float previous = previousOut;
    for (uint32_t j = 0; j < length; ++j) {
        const float written = input[j] + feedbackGain * previous;
        const float sA = kTapAIsNew ? written : tapA[j];
        const float sB = kTapBIsNew ? written : tapB[j];
        const float tap = sA + (sB - sA) * mix[j];
        into[j] = written;
        output[j] = tap;
        previous = tap;
    }
    return previous;
}

inline uint32_t smallest(uint32_t a, uint32_t b) { return a < b ? a : b; }

}  // namespace

lentra::BlockConstants lentra::blockConstants() const {
    // A full cross-fade lasts interpolationMs.
    return {samplesPerMs * delayMs, feedbackPercent * 0.01f, msPerSample / interpolationMs};
}

void lentra::compute(int count, float** inputs, float** outputs) {
    if (count <= 0) return;
    const BlockConstants constants = blockConstants();
    const float targetDelay = constants.targetDelay;
    const float feedbackGain = constants.feedbackGain;

    const float* leftIn = inputs[0];
    const float* rightIn = inputs[1];
    float* leftOut = outputs[0];
    float* rightOut = outputs[1];
    Glide glide{glideStep, glideMix, tapA, tapB};
    float yL = prevLeftOut;
    float yR = prevRightOut;
    uint32_t index = writeIndex;
    if (linesCleared.beginBlock()) {
        // A block's taps read at three delays at most: the two they start at
        // and the target, which a glide moves either of them to.
        const uint32_t delays[] = {wholeSampleDelay(glide.a), wholeSampleDelay(glide.b),
                                   wholeSampleDelay(targetDelay)};
        for (uint32_t delay : delays) {
            orvex::zeroStaleReads(leftLine, kLineLength, index, delay, count);
            orvex::zeroStaleReads(rightLine, kLineLength, index, delay, count);
        }
    }

    // One sample of both channels: left line, then right line, then both
    // outputs. The right channel uses the left channel's taps and mix; the two
    // flags say which taps are known to have a delay of 0.
    auto stereoSample = [&](auto tapAIsNew, auto tapBIsNew, int j, const TapRead& taps) {
        constexpr bool kA = decltype(tapAIsNew)::value;
        constexpr bool kB = decltype(tapBIsNew)::value;
        yL = lineSample<kA, kB>(leftLine, index, taps, leftIn[j], feedbackGain, yL);
        yR = lineSample<kA, kB>(rightLine, index, taps, rightIn[j], feedbackGain, yR);
        leftOut[j] = yL;
        rightOut[j] = yR;
        ++index;
    };
    const std::false_type read;  // the tap is read from the line
    const std::true_type isNew;  // the tap is the sample just written

    int i = 0;  // the block's next sample

    // A run of `length` samples of both lines at fixed taps, mixed by `mix`;
    // the flags as for stereoSample.
    auto stereoRun = [&](auto tapAIsNew, auto tapBIsNew, const TapRead& taps, uint32_t length,
                         auto mix) {
        constexpr bool kA = decltype(tapAIsNew)::value;
        constexpr bool kB = decltype(tapBIsNew)::value;
        const uint32_t write = index & kLineMask;
        const uint32_t readA = (index - taps.delayA) & kLineMask;
        const uint32_t readB = (index - taps.delayB) & kLineMask;
        yL = lineRun<kA, kB>(leftLine, write, readA, readB, mix, leftIn + i, leftOut + i, length,
                             feedbackGain, yL);
        yR = lineRun<kA, kB>(rightLine, write, readA, readB, mix, rightIn + i, rightOut + i, length,
                             feedbackGain, yR);
        i += static_cast<int>(length);
        index += length;
    };
    // The longest run from here that the taps allow (0 if the taps it reads
    // are too short to be read a run at a time).
    auto runLength = [&](auto tapAIsNew, auto tapBIsNew, const TapRead& taps) -> uint32_t {
        const uint32_t shorterTap = smallest(decltype(tapAIsNew)::value ? kMaxRun : taps.delayA,
                                             decltype(tapBIsNew)::value ? kMaxRun : taps.delayB);
        if (shorterTap < kMinRunDelay) return 0;
        uint32_t length = smallest(static_cast<uint32_t>(count - i), smallest(shorterTap, kMaxRun));
        length = smallest(length, kLineLength - (index & kLineMask));
        length = smallest(length, kLineLength - ((index - taps.delayA) & kLineMask));
        return smallest(length, kLineLength - ((index - taps.delayB) & kLineMask));
    };

    // While the cross-fade moves, the taps stay where they are and only the mix
    // changes: runs of samples at fixed taps with the mix of each sample. The
    // samples where a glide starts or ends, and the last samples of a block,
    // where fixing the taps would cost more than it saves, go one at a time.
    while (i < count && (count - i < kShortestRest || !glideRests(glide, targetDelay))) {
        if (glideMoves(glide)) {
            const TapRead taps{wholeSampleDelay(glide.a), wholeSampleDelay(glide.b), 0.0f};
            const uint32_t longest = runLength(read, read, taps);
            if (longest > 0) {
                float mixes[kMaxRun];
                uint32_t length = 0;
                while (length < longest && glideMoves(glide)) {
                    advanceGlide(glide, targetDelay, constants.glideIncrement);
                    mixes[length++] = glide.mix;
                }
                stereoRun(read, read, taps, length, GlidingMix{mixes});
                continue;
            }
        }
        advanceGlide(glide, targetDelay, constants.glideIncrement);
        stereoSample(read, read, i,
                     {wholeSampleDelay(glide.a), wholeSampleDelay(glide.b), glide.mix});
        ++i;
    }

    // At rest the state no longer changes: the rest of the block reads fixed
    // taps, in runs where they are long enough, else sample by sample.
    if (i < count) {
        const TapRead taps{wholeSampleDelay(glide.a), wholeSampleDelay(glide.b), glide.mix};
        auto rest = [&](auto tapAIsNew, auto tapBIsNew) {
            for (uint32_t length = runLength(tapAIsNew, tapBIsNew, taps); i < count && length > 0;
                 length = runLength(tapAIsNew, tapBIsNew, taps)) {
                stereoRun(tapAIsNew, tapBIsNew, taps, length, FixedMix{taps.mix});
            }
            for (; i < count; ++i) stereoSample(tapAIsNew, tapBIsNew, i, taps);
        };
        if (taps.delayA == 0 && taps.delayB == 0) {
            rest(isNew, isNew);
        } else if (taps.delayA == 0) {
            rest(isNew, read);
        } else if (taps.delayB == 0) {
            rest(read, isNew);
        } else {
            rest(read, read);
        }
    }

    glideStep = glide.step;
    glideMix = glide.mix;
    tapA = glide.a;
    tapB = glide.b;
    prevLeftOut = yL;
    prevRightOut = yR;
    writeIndex = index;
    linesCleared.endBlock(index, kLineLength);
}
