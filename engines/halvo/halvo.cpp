#include "halvo/halvo.hpp"

#include <cmath>
#include <cstring>

#include "common/dsp_util.hpp"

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
template <int span>
inline void butterflyStage(float* m) {
    for (int i = 0; i < halvo::kChannels; i += 2 * span) {
        for (int j = i; j < i + span; ++j) {
            const float a = m[j];
            const float b = m[j + span];
            m[j] = a + b;
            m[j + span] = a - b;
        }
    }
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

void halvo::instanceInit(int rate) {
    instanceConstants(rate);
    instanceResetUserInterface();
    instanceClear();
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
    if (linesWritten) {
        std::memset(lineMemory, 0, sizeof(lineMemory));
        linesWritten = false;
    }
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

void halvo::compute(int count, float** inputs, float** outputs) {
    const BlockCoefficients c = blockCoefficients();
    if (count <= 0) return;

    // Working copies in local arrays: nothing else can alias them, so the
    // compiler need not reload them after each store to a line or an output.
    const float* in[kChannels];
    float* out[kChannels];
    float tapState[kChannels], lowState[kChannels], dampState[kChannels];
    float mix[kChannels], mixPrev[kChannels];
    uint32_t lineBack[kChannels], allpassBack[kChannels];
    for (int k = 0; k < kChannels; ++k) {
        in[k] = inputs[k];
        out[k] = outputs[k];
        tapState[k] = allpassTap[k];
        lowState[k] = crossoverLow[k];
        dampState[k] = dampOut[k];
        mix[k] = mixOut[k];
        mixPrev[k] = mixOutPrev[k];
        lineBack[k] = static_cast<uint32_t>(lineDelay[k]);
        allpassBack[k] = static_cast<uint32_t>(allpassDelay[k]);
    }
    uint32_t w = writeIndex;
    linesWritten = true;

    // The arithmetic loops over the channels are kept as loops so that the
    // compiler vectorises them; the line accesses, one position per channel,
    // are unrolled.
    for (int n = 0; n < count; ++n) {
        // Loop filters: crossover low-pass, low shelf and damping of the mix
        // row formed one sample ago, scaled into the delay line.
        float lineIn[kChannels];
#pragma GCC unroll 1
        for (int k = 0; k < kChannels; ++k) {
            const float u = mix[k];
            const float lp =
                ((u - c.crossoverFeedback * lowState[k]) + mixPrev[k]) * c.crossoverScale;
            lowState[k] = lp;
            const float d =
                c.dampPole[k] * dampState[k] + (u + lp * c.shelfGain[k]) * c.dampGain[k];
            dampState[k] = d;
            lineIn[k] = kDenormalOffset + d * kLineInputScale;
        }

        // Delay lines: write first, so that a delay of 0 reads this sample.
        float lineOut[kChannels];
        for (int k = 0; k < kChannels; ++k) {
            float* line = lineMemory + kDelayLineOffset[k];
            const uint32_t mask = kDelayLineSize[k] - 1;
            line[w & mask] = lineIn[k];
            lineOut[k] = line[(w - lineBack[k]) & mask];
        }

        // Schroeder allpasses, fed by the delay line and the input.
        float input[kChannels];
        for (int k = 0; k < kChannels; ++k) input[k] = in[k][n];
        float allpassIn[kChannels];
#pragma GCC unroll 1
        for (int k = 0; k < kChannels; ++k) {
            allpassIn[k] = (input[k] + kAllpassGain[k] * tapState[k]) + lineOut[k];
        }
        float tapNow[kChannels];
        for (int k = 0; k < kChannels; ++k) {
            float* line = lineMemory + kAllpassLineOffset[k];
            const uint32_t mask = kAllpassLineSize[k] - 1;
            line[w & mask] = allpassIn[k];
            tapNow[k] = line[(w - allpassBack[k]) & mask];
        }
        float m[kChannels];
#pragma GCC unroll 1
        for (int k = 0; k < kChannels; ++k) {
            m[k] = tapState[k] - kAllpassGain[k] * allpassIn[k];
            tapState[k] = tapNow[k];
        }

        // Hadamard mix; row j is output j and next sample's input of loop j.
        butterflyStage<1>(m);
        butterflyStage<2>(m);
        butterflyStage<4>(m);
        for (int j = 0; j < kChannels; ++j) {
            out[j][n] = m[j];
            mixPrev[j] = mix[j];
            mix[j] = m[j];
        }
        ++w;
    }

    for (int k = 0; k < kChannels; ++k) {
        allpassTap[k] = tapState[k];
        crossoverLow[k] = lowState[k];
        dampOut[k] = dampState[k];
        mixOut[k] = mix[k];
        mixOutPrev[k] = mixPrev[k];
    }
    writeIndex = w;
}
