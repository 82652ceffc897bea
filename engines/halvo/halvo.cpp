#include "halvo/halvo.hpp"

#include <cmath>
#include <cstring>

#include "dsp_util.hpp"

#if defined(__ARM_NEON) && !defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace {

// The line segments follow one another in channel order, delay lines first,
// each kSegmentStagger floats after the end of the one before, and every size
// is a power of two, so that a masked position stays inside its own segment.
constexpr bool segmentsFollowOneAnother() {
    uint32_t end = 0;
    for (int s = 0; s < 2 * halvo::kChannels; ++s) {
        const bool delay = s < halvo::kChannels;
        const int k = delay ? s : s - halvo::kChannels;
        const uint32_t size = delay ? halvo::kDelayLineSize[k] : halvo::kAllpassLineSize[k];
        const uint32_t offset = delay ? halvo::kDelayLineOffset[k] : halvo::kAllpassLineOffset[k];
        if (offset != (s == 0 ? 0 : end + halvo::kSegmentStagger)) return false;
        if (size == 0 || (size & (size - 1)) != 0 || size % 1024 != 0) return false;
        end = offset + size;
    }
    return end == halvo::kLineMemorySize;
}
static_assert(segmentsFollowOneAnother(), "line memory layout");

// One stage of the fast Walsh-Hadamard transform: sum and difference of the
// values `span` apart. Three stages (spans 1, 2, 4) multiply by H8, rows in
// natural (Sylvester) order.
template <int span, class T>
inline void butterflyStage(T* m) {
    for (int i = 0; i < halvo::kChannels; i += 2 * span) {
        for (int j = i; j < i + span; ++j) {
            const T a = m[j];
            const T b = m[j + span];
            m[j] = a + b;
            m[j + span] = a - b;
        }
    }
}

// The unscaled 8x8 Hadamard transform of m (floats, or vectors of them), in place.
template <class T>
inline void hadamard(T* m) {
    butterflyStage<1>(m);
    butterflyStage<2>(m);
    butterflyStage<4>(m);
}

}  // namespace

void halvo::buildUserInterface(UI* ui) {
    ui->declare(nullptr, "tooltip",
                "~ Halvo_Rev's internal         8x8 Feedback Delay Network (FDN) & Schroeder "
                "allpass-comb reverberator.     See         Orvex's reverbs.lib for documentation "
                "and references");
    ui->openHorizontalBox("Halvo_Rev Internal FDN Reverb");
    ui->declare(&lowT60, "1", "");
    ui->declare(&lowT60, "style", "knob");
    ui->declare(&lowT60, "tooltip", "T60 = time (in seconds) to decay 60dB in low-frequency band");
    ui->declare(&lowT60, "unit", "s");
    ui->addVerticalSlider("Low RT60", &lowT60, 3.0f, 1.0f, 8.0f, 0.1f);
    ui->declare(&crossoverHz, "2", "");
    ui->declare(&crossoverHz, "scale", "log");
    ui->declare(&crossoverHz, "style", "knob");
    ui->declare(&crossoverHz, "tooltip",
                "Crossover frequency (Hz) separating low and middle frequencies");
    ui->declare(&crossoverHz, "unit", "Hz");
    ui->addVerticalSlider("LF X", &crossoverHz, 200.0f, 50.0f, 1000.0f, 1.0f);
    ui->declare(&midT60, "3", "");
    ui->declare(&midT60, "scale", "log");
    ui->declare(&midT60, "style", "knob");
    ui->declare(&midT60, "tooltip", "T60 = time (in seconds) to decay 60dB in middle band");
    ui->declare(&midT60, "unit", "s");
    ui->addVerticalSlider("Mid RT60", &midT60, 2.0f, 1.0f, 8.0f, 0.1f);
    ui->declare(&hfDampingHz, "4", "");
    ui->declare(&hfDampingHz, "scale", "log");
    ui->declare(&hfDampingHz, "style", "knob");
    ui->declare(&hfDampingHz, "tooltip",
                "Frequency (Hz) at which the high-frequency T60 is half the middle-band's T60");
    ui->declare(&hfDampingHz, "unit", "Hz");
    ui->addVerticalSlider("HF Damping", &hfDampingHz, 6000.0f, 1500.0f, 23520.0f, 1.0f);
    ui->closeBox();
}

void halvo::instanceConstants(int rate) {
    sampleRate = rate;
    const float fs = orvex::clampedRate(rate);
    const float inv = 1.0f / fs;
    twoPiOverFs = inv * 6.2831855f;
    piOverFs = inv * 3.1415927f;
    for (int k = 0; k < kChannels; ++k) {
        // fs is at most 192000, so both lengths fit an int32 with room to spare.
        const int32_t loopLength = orvex::saturatingTrunc(fs * kLoopSeconds[k] + 0.5f);
        const int32_t allpassLength = orvex::saturatingTrunc(fs * kAllpassSeconds[k] + 0.5f);
        decayExponent[k] = -(inv * (static_cast<float>(loopLength) * kLn1000));
        const int32_t lineCap = static_cast<int32_t>(kDelayLineSize[k] / 2);
        const int32_t allpassCap = static_cast<int32_t>(kAllpassLineSize[k] / 2);
        // The allpass adds one sample of its own, so its line delays by one less
        // than the allpass length; the delay line supplies the rest of the loop.
        lineDelay[k] = orvex::clampTo(loopLength - allpassLength, 0, lineCap);
        allpassDelay[k] = allpassLength <= 1 ? 0 : orvex::clampTo(allpassLength - 1, 0, allpassCap);
    }
    shortestDelay = lineDelay[0];
    for (int k = 0; k < kChannels; ++k) {
        shortestDelay = orvex::clampTo(shortestDelay, 0, lineDelay[k]);
        shortestDelay = orvex::clampTo(shortestDelay, 0, allpassDelay[k]);
    }
    // The coefficients depend on the rate: forget them (all of them, so that
    // an engine initialised again is the same as a fresh one).
    coefficients = BlockCoefficients{};
    std::memset(coefficientsFrom, 0, sizeof(coefficientsFrom));
    coefficientsCurrent = false;
}

void halvo::instanceResetUserInterface() {
    midT60 = 2.0f;
    hfDampingHz = 6000.0f;
    lowT60 = 3.0f;
    crossoverHz = 200.0f;
}

void halvo::instanceClear() {
    writeIndex = 0;
    for (int k = 0; k < kChannels; ++k) {
        allpassTap[k] = 0.0f;
        crossoverLow[k] = 0.0f;
        dampOut[k] = 0.0f;
        mixOut[k] = 0.0f;
        mixOutPrev[k] = 0.0f;
    }
    linesCleared.clear();
}

namespace {

// One signal-processing library the engine draws on, as metadata keys and values.
struct LibraryMeta {
    const char* nameKey;
    const char* name;
    const char* versionKey;
    const char* pathKey;
    const char* path;
    const char* authorKey;
    const char* licenseKey;
};

const LibraryMeta kLibraries[] = {
    {"basics.lib/name", "orvex basics", "basics.lib/version", "basics.lib/path", "orvex/basics.lib",
     "basics.lib/author", "basics.lib/license"},
    {"delays.lib/name", "orvex delays", "delays.lib/version", "delays.lib/path", "orvex/delays.lib",
     "delays.lib/author", "delays.lib/license"},
    {"filters.lib/name", "orvex filters", "filters.lib/version", "filters.lib/path",
     "orvex/filters.lib", "filters.lib/author", "filters.lib/license"},
    {"maths.lib/name", "orvex maths", "maths.lib/version", "maths.lib/path", "orvex/maths.lib",
     "maths.lib/author", "maths.lib/license"},
    {"platform.lib/name", "orvex platform", "platform.lib/version", "platform.lib/path",
     "orvex/platform.lib", "platform.lib/author", "platform.lib/license"},
    {"reverbs.lib/name", "orvex reverbs", "reverbs.lib/version", "reverbs.lib/path",
     "orvex/reverbs.lib", "reverbs.lib/author", "reverbs.lib/license"},
    {"routes.lib/name", "orvex routes", "routes.lib/version", "routes.lib/path", "orvex/routes.lib",
     "routes.lib/author", "routes.lib/license"},
    {"signals.lib/name", "orvex signals", "signals.lib/version", "signals.lib/path",
     "orvex/signals.lib", "signals.lib/author", "signals.lib/license"},
    {"analyzers.lib/name", "orvex analyzers", "analyzers.lib/version", "analyzers.lib/path",
     "orvex/analyzers.lib", "analyzers.lib/author", "analyzers.lib/license"},
};

}  // namespace

void halvo::metadata(Meta* m) {
    m->declare("name", "halvo");
    m->declare("filename", "halvo");
    m->declare("compile_options", "-ffast-math -fno-finite-math-only");
    m->declare("float_size", "32");
    m->declare("sample_rate_range", "1-192000");
    for (const LibraryMeta& library : kLibraries) {
        m->declare(library.nameKey, library.name);
        m->declare(library.versionKey, "1.0");
        m->declare(library.pathKey, library.path);
        m->declare(library.authorKey, "orvex developers");
        m->declare(library.licenseKey, "BSD-3-Clause");
    }
}

halvo::BlockCoefficients halvo::blockCoefficients() const {
    BlockCoefficients c;
    c.hfCos = std::cos(twoPiOverFs * hfDampingHz);
    const float invMid = 1.0f / midT60;
    const float invLow = 1.0f / lowT60;
    for (int k = 0; k < kChannels; ++k) {
        c.midGain[k] = std::exp(decayExponent[k] * invMid);
        c.lowGain[k] = std::exp(decayExponent[k] * invLow);
    }
    for (int k = 0; k < kChannels; ++k) {
        // Damping one-pole: gain g at 0 Hz and g squared at the damping
        // frequency, so that the decay time there is half of midT60.
        const float g = c.midGain[k];
        const float num = 1.0f - g * g * c.hfCos;
        const float den = 1.0f - g * g;
        const float r2 = (num * num) / (den * den);
        const float root = r2 > 1.0f ? std::sqrt(r2 - 1.0f) : 0.0f;
        const float r = num / den;
        c.dampPole[k] = r - root;
        c.dampGain[k] = ((1.0f - r) + root) * g;
        // lowGain / g - 1, written as a difference so that equal decay times
        // give exactly 0 even when the division is turned into a reciprocal.
        c.shelfGain[k] = (c.lowGain[k] - g) / g;
    }
    const float t = std::tan(piOverFs * crossoverHz);
    const float cot = 1.0f / t;
    c.crossoverScale = 1.0f / (cot + 1.0f);
    c.crossoverFeedback = 1.0f - cot;
    return c;
}

namespace {

// Samples processed together: the mix rows of a run are kept on the stack.
constexpr int kMaxRun = 64;

// Every line is a whole number of the shortest one, so all sixteen write
// positions reach the end of their lines together with the shortest line's.
constexpr uint32_t kShortestLine = halvo::kAllpassLineSize[0];
constexpr bool everyLineIsAMultipleOfTheShortest() {
    for (int k = 0; k < halvo::kChannels; ++k) {
        if (halvo::kDelayLineSize[k] % kShortestLine != 0) return false;
        if (halvo::kAllpassLineSize[k] % kShortestLine != 0) return false;
    }
    return true;
}
static_assert(everyLineIsAMultipleOfTheShortest(), "run lengths assume nested line sizes");

// Every line has been written in full once the counter passes the longest.
constexpr uint32_t kLongestLine = halvo::kDelayLineSize[1];
constexpr bool noLineIsLongerThan(uint32_t longest) {
    for (int k = 0; k < halvo::kChannels; ++k) {
        if (halvo::kDelayLineSize[k] > longest || halvo::kAllpassLineSize[k] > longest)
            return false;
    }
    return true;
}
static_assert(noLineIsLongerThan(kLongestLine), "the longest line");

// The block coefficients one channel's loop filters use.
struct ChannelFilter {
    float crossoverFeedback, crossoverScale, dampPole, dampGain, shelfGain;
};
inline ChannelFilter channelFilter(const halvo::BlockCoefficients& c, int k) {
    return {c.crossoverFeedback, c.crossoverScale, c.dampPole[k], c.dampGain[k], c.shelfGain[k]};
}

// The loop filters of one channel for one sample: crossover low-pass, low
// shelf and damping of the mix rows u (one sample ago) and u2 (two samples
// ago); returns what enters the delay line.
inline float loopFilter(const ChannelFilter& f, float u, float u2, float& low, float& damp) {
    low = ((u - f.crossoverFeedback * low) + u2) * f.crossoverScale;
    damp = f.dampPole * damp + (u + low * f.shelfGain) * f.dampGain;
    return halvo::kDenormalOffset + damp * halvo::kLineInputScale;
}

#if ORVEX_FLOAT_LANES
using orvex::loadQuad;
using orvex::Quad;
using orvex::splat;
using orvex::storeQuad;
typedef int32_t QuadIndex __attribute__((vector_size(16)));
constexpr int kGroup = 4;  // samples in a Quad

// Lanes of a (0 to 3) and b (4 to 7), picked by four constant indices.
template <int i0, int i1, int i2, int i3>
inline Quad shuffle(Quad a, Quad b) {
#if defined(__clang__)
    return __builtin_shufflevector(a, b, i0, i1, i2, i3);
#else
    return __builtin_shuffle(a, b, QuadIndex{i0, i1, i2, i3});
#endif
}

// Transposes the 4x4 matrix whose rows are a, b, c, d.
inline void transpose(Quad& a, Quad& b, Quad& c, Quad& d) {
#if defined(__ARM_NEON) && !defined(__aarch64__)
    // Two-lane transposes (vtrn), then the middle halves exchanged: GCC
    // lowers the general shuffles to table look-ups here.
    const float32x4x2_t ab = vtrnq_f32(float32x4_t(a), float32x4_t(b));
    const float32x4x2_t cd = vtrnq_f32(float32x4_t(c), float32x4_t(d));
    a = Quad(vcombine_f32(vget_low_f32(ab.val[0]), vget_low_f32(cd.val[0])));
    b = Quad(vcombine_f32(vget_low_f32(ab.val[1]), vget_low_f32(cd.val[1])));
    c = Quad(vcombine_f32(vget_high_f32(ab.val[0]), vget_high_f32(cd.val[0])));
    d = Quad(vcombine_f32(vget_high_f32(ab.val[1]), vget_high_f32(cd.val[1])));
#else
    const Quad ab01 = shuffle<0, 4, 1, 5>(a, b);
    const Quad ab23 = shuffle<2, 6, 3, 7>(a, b);
    const Quad cd01 = shuffle<0, 4, 1, 5>(c, d);
    const Quad cd23 = shuffle<2, 6, 3, 7>(c, d);
    a = shuffle<0, 1, 4, 5>(ab01, cd01);
    b = shuffle<2, 3, 6, 7>(ab01, cd01);
    c = shuffle<0, 1, 4, 5>(ab23, cd23);
    d = shuffle<2, 3, 6, 7>(ab23, cd23);
#endif
}

// The block coefficients of the loop filters, channels 0-3 and 4-7.
struct LaneCoefficients {
    Quad crossoverFeedback, crossoverScale, denormalOffset, lineInputScale;
    Quad dampPole[2], dampGain[2], shelfGain[2];
    explicit LaneCoefficients(const halvo::BlockCoefficients& c)
        : crossoverFeedback(splat(c.crossoverFeedback)),
          crossoverScale(splat(c.crossoverScale)),
          denormalOffset(splat(halvo::kDenormalOffset)),
          lineInputScale(splat(halvo::kLineInputScale)) {
        for (int h = 0; h < 2; ++h) {
            dampPole[h] = loadQuad(c.dampPole + 4 * h);
            dampGain[h] = loadQuad(c.dampGain + 4 * h);
            shelfGain[h] = loadQuad(c.shelfGain + 4 * h);
        }
    }
};

// The loop filters' state over a run, channels 0-3 and 4-7: crossover
// low-pass, damping filter, and the mix row of the sample before.
struct LaneState {
    Quad low[2], damp[2], before[2];
    static LaneState load(const float* low, const float* damp, const float* before) {
        LaneState s;
        for (int h = 0; h < 2; ++h) {
            s.low[h] = loadQuad(low + 4 * h);
            s.damp[h] = loadQuad(damp + 4 * h);
            s.before[h] = loadQuad(before + 4 * h);
        }
        return s;
    }
    void store(float* lowOut, float* dampOut) const {
        for (int h = 0; h < 2; ++h) {
            storeQuad(lowOut + 4 * h, low[h]);
            storeQuad(dampOut + 4 * h, damp[h]);
        }
    }
};

// The loop filters of the first `samples` samples of a group: q holds the
// group's mix, four samples of each channel, and receives in their place what
// enters the delay lines (the same sums as loopFilter, lane by lane).
inline void filterGroup(const LaneCoefficients& c, LaneState& s, Quad (&q)[halvo::kChannels],
                        int samples) {
    transpose(q[0], q[1], q[2], q[3]);
    transpose(q[4], q[5], q[6], q[7]);
    for (int h = 0; h < 2; ++h) {
        for (int i = 0; i < samples; ++i) {
            const Quad u = q[4 * h + i];
            s.low[h] = ((u - c.crossoverFeedback * s.low[h]) + s.before[h]) * c.crossoverScale;
            s.damp[h] = c.dampPole[h] * s.damp[h] + (u + s.low[h] * c.shelfGain[h]) * c.dampGain[h];
            s.before[h] = u;
            q[4 * h + i] = c.denormalOffset + s.damp[h] * c.lineInputScale;
        }
    }
    transpose(q[0], q[1], q[2], q[3]);
    transpose(q[4], q[5], q[6], q[7]);
}
#endif

// Delay line and Schroeder allpass of one channel over a run: the delay line
// output `fromLine` plus the input enters the allpass, whose output goes to
// `rows`. `tapReads` are the allpass taps the run's samples read one sample
// late (after the first, which uses `tap`); none of them is written by the
// run, so the samples are independent of one another.
inline void allpassRun(float gain, const float* __restrict input, const float* __restrict fromLine,
                       const float* __restrict tapReads, float* __restrict into,
                       float* __restrict rows, float tap, int length) {
    int j = 0;
#if ORVEX_FLOAT_LANES
    // Four samples at a time, the first four with `tap`: no sample is left
    // to a scalar loop in a run of a multiple of four. Each stream has a
    // pointer of its own: from one index shared by all, GCC adds base and
    // index afresh for every access on 32-bit NEON, which has no such address.
    if (length >= kGroup) {
        const Quad g = splat(gain);
        Quad previous = Quad{tap, tapReads[0], tapReads[1], tapReads[2]};
        const float* in = input;
        const float* line = fromLine;
        const float* taps = tapReads + kGroup - 1;
        float* to = into;
        float* row = rows;
        const float* end = input + (length & ~(kGroup - 1));
        for (;;) {
            const Quad v = (loadQuad(in) + g * previous) + loadQuad(line);
            storeQuad(to, v);
            storeQuad(row, previous - g * v);
            in += kGroup;
            line += kGroup;
            to += kGroup;
            row += kGroup;
            if (in == end) break;
            previous = loadQuad(taps);
            taps += kGroup;
        }
        j = length & ~(kGroup - 1);
    }
    // The rest one by one (the choice of tap keeps it from being vectorised).
    for (; j < length; ++j) {
        const float previousTap = j == 0 ? tap : tapReads[j - 1];
        const float v = (input[j] + gain * previousTap) + fromLine[j];
        into[j] = v;
        rows[j] = previousTap - gain * v;
    }
#else
    const float first = (input[0] + gain * tap) + fromLine[0];
    into[0] = first;
    rows[0] = tap - gain * first;
    for (j = 1; j < length; ++j) {
        const float previousTap = tapReads[j - 1];
        const float v = (input[j] + gain * previousTap) + fromLine[j];
        into[j] = v;
        rows[j] = previousTap - gain * v;
    }
#endif
}

}  // namespace

void halvo::updateBlockCoefficients() {
    const bool changed =
        orvex::storeChangedBits(coefficientsFrom, lowT60, crossoverHz, midT60, hfDampingHz);
    if (!changed && coefficientsCurrent) return;
    coefficients = blockCoefficients();
    coefficientsCurrent = true;
}

void halvo::compute(int count, float** inputs, float** outputs) {
    updateBlockCoefficients();
    if (count <= 0) return;
    const BlockCoefficients& c = coefficients;
    if (linesCleared.beginBlock(writeIndex, count, kLongestLine)) {
        // Each sample reads its delay line lineDelay back and its allpass line
        // allpassDelay back (for the next sample), both after its own writes.
        for (int k = 0; k < kChannels; ++k) {
            orvex::zeroStaleReads(delayLine(k), kDelayLineSize[k], writeIndex,
                                  static_cast<uint32_t>(lineDelay[k]), count);
            orvex::zeroStaleReads(allpassLine(k), kAllpassLineSize[k], writeIndex,
                                  static_cast<uint32_t>(allpassDelay[k]), count);
        }
    }

    // The loop state in locals for the block: nothing the line writes touch.
    float tap[kChannels], low[kChannels], damp[kChannels];
    float mixBefore[kChannels], mixTwoBefore[kChannels];  // mix rows one and two samples ago
    for (int k = 0; k < kChannels; ++k) {
        tap[k] = allpassTap[k];
        low[k] = crossoverLow[k];
        damp[k] = dampOut[k];
        mixBefore[k] = mixOut[k];
        mixTwoBefore[k] = mixOutPrev[k];
    }
    uint32_t w = writeIndex;
#if ORVEX_FLOAT_LANES
    const LaneCoefficients lanes(c);
#endif

    // The block goes in runs: loop filters of the run's first sample, delay
    // lines and allpasses through the whole run, then the mix and the loop
    // filters of the run's other samples (which feed only later runs). That
    // order needs, for every channel, the delay line samples a run reads
    // written no later than its first sample and the allpass taps it reads
    // written before it: a run is at most one longer than the shortest delay.
    // No run crosses the end of a line, so each stage reads and writes
    // contiguous memory.
    const uint32_t longestRun = orvex::smallest(kMaxRun, static_cast<uint32_t>(shortestDelay) + 1);
    for (int done = 0; done < count;) {
        uint32_t length = orvex::smallest(static_cast<uint32_t>(count - done), longestRun);
        length = orvex::smallest(length, kShortestLine - (w & (kShortestLine - 1)));
        for (int k = 0; k < kChannels; ++k) {
            const uint32_t lineFrom =
                (w - static_cast<uint32_t>(lineDelay[k])) & (kDelayLineSize[k] - 1);
            const uint32_t tapFrom =
                (w - static_cast<uint32_t>(allpassDelay[k])) & (kAllpassLineSize[k] - 1);
            length = orvex::smallest(length, kDelayLineSize[k] - lineFrom);
            length = orvex::smallest(length, kAllpassLineSize[k] + 1 - tapFrom);
        }
        const int n = static_cast<int>(length);

        // Loop filters of the run's first sample, from the mix rows of the
        // two samples before it.
        float firstIn[kChannels];
#pragma GCC unroll 1
        for (int k = 0; k < kChannels; ++k) {
            firstIn[k] =
                loopFilter(channelFilter(c, k), mixBefore[k], mixTwoBefore[k], low[k], damp[k]);
        }
        for (int k = 0; k < kChannels; ++k) delayLine(k)[w & (kDelayLineSize[k] - 1)] = firstIn[k];

        // Delay lines and allpasses, channel by channel.
        float rows[kChannels][kMaxRun];
        for (int k = 0; k < kChannels; ++k) {
            float* allpass = allpassLine(k);
            const uint32_t allpassMask = kAllpassLineSize[k] - 1;
            const uint32_t allpassBack = static_cast<uint32_t>(allpassDelay[k]);
            const uint32_t lineBack = static_cast<uint32_t>(lineDelay[k]);
            allpassRun(kAllpassGain[k], inputs[k] + done,
                       delayLine(k) + ((w - lineBack) & (kDelayLineSize[k] - 1)),
                       allpass + ((w - allpassBack) & allpassMask), allpass + (w & allpassMask),
                       rows[k], tap[k], n);
            tap[k] = allpass[(w + length - 1 - allpassBack) & allpassMask];
        }

#if ORVEX_FLOAT_LANES
        // Four samples at a time: their mix as four-sample vectors of each
        // channel, written to the outputs; turned into eight-channel vectors
        // of each sample for the loop filters; and back, for the delay lines.
        // The run's last sample is mixed, but filtered in the next run.
        float* lineAfterFirst[kChannels];
        float* out[kChannels];
        for (int k = 0; k < kChannels; ++k) {
            lineAfterFirst[k] = delayLine(k) + ((w + 1) & (kDelayLineSize[k] - 1));
            out[k] = outputs[k] + done;
        }
        LaneState state = LaneState::load(low, damp, mixBefore);
        int j = 0;
        for (; j + kGroup < n; j += kGroup) {
            Quad q[kChannels];
            for (int k = 0; k < kChannels; ++k) q[k] = loadQuad(rows[k] + j);
            hadamard(q);
            for (int k = 0; k < kChannels; ++k) storeQuad(out[k] + j, q[k]);
            filterGroup(lanes, state, q, kGroup);
            for (int k = 0; k < kChannels; ++k) storeQuad(lineAfterFirst[k] + j, q[k]);
        }
        // The last one to four samples, the run's last among them, which is
        // filtered in the next run.
        const int rest = n - j;
        if (rest == 1) {
            float m[kChannels];
            for (int k = 0; k < kChannels; ++k) m[k] = rows[k][j];
            hadamard(m);
            for (int k = 0; k < kChannels; ++k) out[k][j] = m[k];
        } else {
            // The rows past the run are zeroed so that the whole group is defined.
            for (int k = 0; k < kChannels; ++k) {
                for (int i = 0; i < kGroup; ++i) {
                    if (i >= rest) rows[k][j + i] = 0.0f;  // a fixed count: no call of memset
                }
            }
            Quad q[kChannels];
            for (int k = 0; k < kChannels; ++k) q[k] = loadQuad(rows[k] + j);
            hadamard(q);
            const bool whole = rest == kGroup;  // as in every run of a multiple of four
            for (int k = 0; k < kChannels; ++k) storeQuad((whole ? out[k] : rows[k]) + j, q[k]);
            filterGroup(lanes, state, q, rest - 1);
            // Lane by lane with a fixed count: a loop of unknown length would
            // become a call of memcpy.
            for (int k = 0; k < kChannels; ++k) {
                float filtered[kGroup];
                storeQuad(filtered, q[k]);
                if (whole) {
                    std::memcpy(lineAfterFirst[k] + j, filtered, (kGroup - 1) * sizeof(float));
                    continue;
                }
                for (int i = 0; i < kGroup; ++i) {
                    if (i + 1 < rest) lineAfterFirst[k][j + i] = filtered[i];
                    if (i < rest) out[k][j + i] = rows[k][j + i];
                }
            }
        }
        state.store(low, damp);
        for (int k = 0; k < kChannels; ++k) {
            mixTwoBefore[k] = n >= 2 ? out[k][n - 2] : mixBefore[k];
            mixBefore[k] = out[k][n - 1];
        }
#else
        // Without vector lanes: the mix sample by sample, into the outputs;
        // then each channel's loop filters through the run, reading the mix
        // back, with their state in registers.
        float* out[kChannels];
        for (int k = 0; k < kChannels; ++k) out[k] = outputs[k] + done;
        for (int j = 0; j < n; ++j) {
            float m[kChannels];
            for (int k = 0; k < kChannels; ++k) m[k] = rows[k][j];
            hadamard(m);
            for (int k = 0; k < kChannels; ++k) out[k][j] = m[k];
        }
        for (int k = 0; k < kChannels; ++k) {
            const float* mix = out[k];
            float* line = delayLine(k) + ((w + 1) & (kDelayLineSize[k] - 1));
            const ChannelFilter filter = channelFilter(c, k);
            float lowK = low[k], dampK = damp[k], before = mixBefore[k];
            for (int j = 0; j + 1 < n; ++j) {
                const float u = mix[j];
                line[j] = loopFilter(filter, u, before, lowK, dampK);
                before = u;
            }
            low[k] = lowK;
            damp[k] = dampK;
            mixTwoBefore[k] = before;
            mixBefore[k] = mix[n - 1];
        }
#endif
        w += length;
        done += n;
    }

    for (int k = 0; k < kChannels; ++k) {
        allpassTap[k] = tap[k];
        crossoverLow[k] = low[k];
        dampOut[k] = damp[k];
        mixOut[k] = mixBefore[k];
        mixOutPrev[k] = mixTwoBefore[k];
    }
    writeIndex = w;
}
