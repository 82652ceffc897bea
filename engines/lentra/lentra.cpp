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

// Whether the cross-fade is held at its end by an increment that is not
// positive (a negative or infinite "interpolation") while the target is
// elsewhere and the idle tap already on it: each sample then flips the step
// between 0 and a value that cannot move the mix off its end, and mix and
// taps stay as they are. (An increment of NaN is not held: it makes the mix
// NaN.)
inline bool glideHeld(const Glide& g, float target, float increment) {
    if (!(increment <= 0.0f)) return false;
    if (g.mix == 0.0f) return target != g.a && target == g.b;
    if (g.mix == 1.0f) return target != g.b && target == g.a;
    return false;
}

// Whether the taps and the mix stay as they are for the rest of the block:
// at rest, or held at an end (where the step still flips).
inline bool tapsStay(const Glide& g, float target, float increment) {
    return glideRests(g, target) || glideHeld(g, target, increment);
}

// The step of a held cross-fade (see glideHeld) after `samples` more samples:
// one flip along if their number is odd. Out of line: it is rare.
__attribute__((noinline, cold)) float heldStepAfter(Glide g, float target, float increment,
                                                    int samples) {
    if (samples % 2 == 1) advanceGlide(g, target, increment);
    return g.step;
}

// The whole-sample delays of a line's two taps.
struct TapRead {
    uint32_t delayA;
    uint32_t delayB;
};

// How the output of sample j of a run is formed from the two taps' samples:
// a cross-fade with one weight for the run, or with one weight per sample.
struct FixedMix {
    float mix;
    float operator()(float sA, float sB, uint32_t) const { return sA + (sB - sA) * mix; }
};
struct GlidingMix {
    const float* mixes;
    float operator()(float sA, float sB, uint32_t j) const { return sA + (sB - sA) * mixes[j]; }
};
// At rest wholly on tap B: the cross-fade at weight 1, whose product is the
// difference itself (exactly), so it is left out.
struct WhollyOnB {
    float operator()(float sA, float sB, uint32_t) const { return sA + (sB - sA); }
};

// One sample of one line: writes the input plus feedback at the write
// position, then reads the mixed taps. A tap whose delay is known to be 0
// reads the sample just written: it is taken as written instead of read back
// (the same value), which keeps a memory round trip out of the feedback loop.
template <bool kTapAIsNew, bool kTapBIsNew, class Mix>
inline float lineSample(float* line, uint32_t index, const TapRead& taps, Mix mix, float input,
                        float feedbackGain, float previousOut) {
    const float written = input + feedbackGain * previousOut;
    line[index & lentra::kLineMask] = written;
    const float sA = kTapAIsNew ? written : line[(index - taps.delayA) & lentra::kLineMask];
    const float sB = kTapBIsNew ? written : line[(index - taps.delayB) & lentra::kLineMask];
    return mix(sA, sB, 0);
}

// Taps at least this long are read a run of samples at a time, as many as the
// shorter tap is long: none of the run's reads can then see one of its writes.
// A tap at delay 0 sets no limit: a run takes it as written, like lineSample.
constexpr uint32_t kMinRunDelay = 16;
constexpr uint32_t kMaxRun = 64;  // samples per run (the scratch buffer)
constexpr int kShortestRest = 4;  // fewer samples at rest go the gliding way

// One line's share of a run of samples: its memory, input and output (which
// may share memory), and its previous output, the source of the feedback
// (after the run, the run's last output).
struct RunLine {
    float* line;
    const float* input;
    float* output;
    float previousOut;
};

// A run of `length` samples of both lines whose read taps (those not known to
// be at delay 0) are at least `length` samples long and whose positions do not
// wrap within the run: no read of the run can see one of its writes.
template <bool kTapAIsNew, bool kTapBIsNew, class Mix>
inline void stereoLineRun(RunLine& left, RunLine& right, uint32_t write, uint32_t readA,
                          uint32_t readB, Mix mix, uint32_t length, float feedbackGain) {
#if ORVEX_FLOAT_LANES
    if constexpr (!kTapAIsNew && !kTapBIsNew) {
        // Per line, all reads first, then all writes, each a loop the
        // compiler vectorises; the outputs go through a scratch buffer.
        for (RunLine* run : {&left, &right}) {
            const float* __restrict tapA = run->line + readA;
            const float* __restrict tapB = run->line + readB;
            float* __restrict into = run->line + write;
            float taps[kMaxRun];
            for (uint32_t j = 0; j < length; ++j) taps[j] = mix(tapA[j], tapB[j], j);
            into[0] = run->input[0] + feedbackGain * run->previousOut;
            for (uint32_t j = 1; j < length; ++j) {
                into[j] = run->input[j] + feedbackGain * taps[j - 1];
            }
            for (uint32_t j = 0; j < length; ++j) run->output[j] = taps[j];
            run->previousOut = taps[length - 1];
        }
        return;
    }
#endif
    // One pass, each output held in a register until the next sample feeds
    // it back: without vector lanes, and where a tap reads the sample just
    // written (the same recurrence as lineSample's). With lanes (and their
    // registers) both lines go in one loop, both inputs read before either
    // output is stored; without, a line at a time keeps the loop in registers.
#if ORVEX_FLOAT_LANES
    RunLine* const lines[] = {&left, &right};
    constexpr int kLines = 2;
#pragma GCC unroll 8
    for (uint32_t j = 0; j < length; ++j) {
        float written[kLines];
        for (int c = 0; c < kLines; ++c) {
            written[c] = lines[c]->input[j] + feedbackGain * lines[c]->previousOut;
        }
        for (int c = 0; c < kLines; ++c) {
            RunLine& run = *lines[c];
            const float sA = kTapAIsNew ? written[c] : run.line[readA + j];
            const float sB = kTapBIsNew ? written[c] : run.line[readB + j];
            run.previousOut = mix(sA, sB, j);
            run.line[write + j] = written[c];
        }
        for (int c = 0; c < kLines; ++c) lines[c]->output[j] = lines[c]->previousOut;
    }
#else
    for (RunLine* run : {&left, &right}) {
        const float* __restrict tapA = run->line + readA;
        const float* __restrict tapB = run->line + readB;
        float* __restrict into = run->line + write;
        float previous = run->previousOut;
        for (uint32_t j = 0; j < length; ++j) {
            const float written = run->input[j] + feedbackGain * previous;
            const float sA = kTapAIsNew ? written : tapA[j];
            const float sB = kTapBIsNew ? written : tapB[j];
            const float tap = mix(sA, sB, j);
            into[j] = written;
            run->output[j] = tap;
            previous = tap;
        }
        run->previousOut = previous;
    }
#endif
}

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
    if (linesCleared.beginBlock(index, count, kLineLength)) {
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
    auto stereoSample = [&](auto tapAIsNew, auto tapBIsNew, int j, const TapRead& taps, auto mix) {
        constexpr bool kA = decltype(tapAIsNew)::value;
        constexpr bool kB = decltype(tapBIsNew)::value;
        yL = lineSample<kA, kB>(leftLine, index, taps, mix, leftIn[j], feedbackGain, yL);
        yR = lineSample<kA, kB>(rightLine, index, taps, mix, rightIn[j], feedbackGain, yR);
        leftOut[j] = yL;
        rightOut[j] = yR;
        ++index;
    };
    const std::false_type read;  // the tap is read from the line
    const std::true_type isNew;  // the tap is the sample just written

    int i = 0;  // the block's next sample

    // Calls f with the two flags that say which of the taps are at delay 0.
    auto withTapFlags = [&](const TapRead& taps, auto f) {
        if (taps.delayA == 0 && taps.delayB == 0) return f(isNew, isNew);
        if (taps.delayA == 0) return f(isNew, read);
        if (taps.delayB == 0) return f(read, isNew);
        return f(read, read);
    };

    // A run of `length` samples of both lines at fixed taps, mixed by `mix`;
    // the flags as for stereoSample.
    auto stereoRun = [&](auto tapAIsNew, auto tapBIsNew, const TapRead& taps, uint32_t length,
                         auto mix) {
        constexpr bool kA = decltype(tapAIsNew)::value;
        constexpr bool kB = decltype(tapBIsNew)::value;
        const uint32_t write = index & kLineMask;
        const uint32_t readA = (index - taps.delayA) & kLineMask;
        const uint32_t readB = (index - taps.delayB) & kLineMask;
        RunLine left{leftLine, leftIn + i, leftOut + i, yL};
        RunLine right{rightLine, rightIn + i, rightOut + i, yR};
        stereoLineRun<kA, kB>(left, right, write, readA, readB, mix, length, feedbackGain);
        yL = left.previousOut;
        yR = right.previousOut;
        i += static_cast<int>(length);
        index += length;
    };
    // The longest run from here that the taps allow (0 if the taps it reads
    // are too short to be read a run at a time).
    auto runLength = [&](auto tapAIsNew, auto tapBIsNew, const TapRead& taps) -> uint32_t {
        const uint32_t shorterTap =
            orvex::smallest(decltype(tapAIsNew)::value ? kMaxRun : taps.delayA,
                            decltype(tapBIsNew)::value ? kMaxRun : taps.delayB);
        if (shorterTap < kMinRunDelay) return 0;
        uint32_t length =
            orvex::smallest(static_cast<uint32_t>(count - i), orvex::smallest(shorterTap, kMaxRun));
        length = orvex::smallest(length, kLineLength - (index & kLineMask));
        length = orvex::smallest(length, kLineLength - ((index - taps.delayA) & kLineMask));
        return orvex::smallest(length, kLineLength - ((index - taps.delayB) & kLineMask));
    };

    // While the cross-fade moves, the taps stay where they are and only the mix
    // changes: runs of samples at fixed taps with the mix of each sample (a tap
    // at delay 0, where a glide from delay 0 starts, taken as written). The
    // samples where a glide starts or ends, and the last samples of a block,
    // where fixing the taps would cost more than it saves, go one at a time.
    while (i < count &&
           (count - i < kShortestRest || !tapsStay(glide, targetDelay, constants.glideIncrement))) {
        if (glideMoves(glide)) {
            const TapRead taps{wholeSampleDelay(glide.a), wholeSampleDelay(glide.b)};
            const bool ran = withTapFlags(taps, [&](auto tapAIsNew, auto tapBIsNew) {
                const uint32_t longest = runLength(tapAIsNew, tapBIsNew, taps);
                if (longest == 0) return false;
                float mixes[kMaxRun];
                uint32_t length = 0;
                while (length < longest && glideMoves(glide)) {
                    advanceGlide(glide, targetDelay, constants.glideIncrement);
                    mixes[length++] = glide.mix;
                }
                stereoRun(tapAIsNew, tapBIsNew, taps, length, GlidingMix{mixes});
                return true;
            });
            if (ran) continue;
        }
        advanceGlide(glide, targetDelay, constants.glideIncrement);
        stereoSample(read, read, i, {wholeSampleDelay(glide.a), wholeSampleDelay(glide.b)},
                     FixedMix{glide.mix});
        ++i;
    }

    // At rest, or held at an end, the taps and the mix no longer change: the
    // rest of the block reads fixed taps, in runs where they are long enough,
    // else sample by sample. A held cross-fade ends the block one flip of its
    // step along if an odd number of samples is left.
    if (i < count) {
        if (glideHeld(glide, targetDelay, constants.glideIncrement)) {
            glide.step = heldStepAfter(glide, targetDelay, constants.glideIncrement, count - i);
        }
        auto rest = [&](auto tapAIsNew, auto tapBIsNew, const TapRead& taps, auto mix) {
            while (i < count) {
                const uint32_t length = runLength(tapAIsNew, tapBIsNew, taps);
                if (length == 0) break;
                stereoRun(tapAIsNew, tapBIsNew, taps, length, mix);
            }
            for (; i < count; ++i) stereoSample(tapAIsNew, tapBIsNew, i, taps, mix);
        };
        const TapRead taps{wholeSampleDelay(glide.a), wholeSampleDelay(glide.b)};
        auto restMixed = [&](auto mix) {
            withTapFlags(taps, [&](auto tapAIsNew, auto tapBIsNew) {
                rest(tapAIsNew, tapBIsNew, taps, mix);
            });
        };
        if (glide.mix == 1.0f) {
            restMixed(WhollyOnB{});
        } else {
            restMixed(FixedMix{glide.mix});
        }
    }

    glideStep = glide.step;
    glideMix = glide.mix;
    tapA = glide.a;
    tapB = glide.b;
    prevLeftOut = yL;
    prevRightOut = yR;
    writeIndex = index;
}
