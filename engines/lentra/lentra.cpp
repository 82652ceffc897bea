#include "lentra/lentra.hpp"

#include <cstring>

#include "common/dsp_util.hpp"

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

void lentra::instanceInit(int rate) {
    instanceConstants(rate);
    instanceResetUserInterface();
    instanceClear();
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
    if (linesWritten) {
        std::memset(leftLine, 0, sizeof(leftLine));
        std::memset(rightLine, 0, sizeof(rightLine));
        linesWritten = false;
    }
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

}  // namespace

void lentra::compute(int count, float** inputs, float** outputs) {
    if (count <= 0) return;
    const float targetDelay = samplesPerMs * delayMs;
    const float feedbackGain = feedbackPercent * 0.01f;
    const float glideIncrement = msPerSample / interpolationMs;

    const float* leftIn = inputs[0];
    const float* rightIn = inputs[1];
    float* leftOut = outputs[0];
    float* rightOut = outputs[1];

    float step = glideStep;
    float mix = glideMix;
    float a = tapA;
    float b = tapB;
    float yL = prevLeftOut;
    float yR = prevRightOut;
    uint32_t index = writeIndex;
    linesWritten = true;

    for (int i = 0; i < count; ++i) {
        const uint32_t p = index & kLineMask;
        leftLine[p] = leftIn[i] + feedbackGain * yL;

        // Advance the cross-fade: a running glide keeps its increment; at rest
        // (or on the sample after a glide ends) the idle tap follows the target
        // and a new glide may start.
        if (mix > 0.0f && mix < 1.0f && step != 0.0f) {
            mix = orvex::clampTo(mix + step, 0.0f, 1.0f);
        } else {
            const float previousMix = mix;
            float newStep = 0.0f;
            if (step == 0.0f) {
                if (previousMix == 0.0f && targetDelay != a) {
                    newStep = glideIncrement;
                } else if (previousMix == 1.0f && targetDelay != b) {
                    newStep = -glideIncrement;
                }
            }
            step = newStep;
            mix = orvex::clampTo(previousMix + step, 0.0f, 1.0f);
            const float oldA = a;
            if (!(previousMix < 1.0f) && targetDelay != b) a = targetDelay;
            if (!(previousMix > 0.0f) && targetDelay != oldA) b = targetDelay;
        }

        const uint32_t readA = (index - wholeSampleDelay(a)) & kLineMask;
        const uint32_t readB = (index - wholeSampleDelay(b)) & kLineMask;
        const float sAL = leftLine[readA];
        yL = sAL + (leftLine[readB] - sAL) * mix;

        rightLine[p] = rightIn[i] + feedbackGain * yR;
        const float sAR = rightLine[readA];
        yR = sAR + (rightLine[readB] - sAR) * mix;

        leftOut[i] = yL;
        rightOut[i] = yR;
        ++index;
    }

    glideStep = step;
    glideMix = mix;
    tapA = a;
    tapB = b;
    prevLeftOut = yL;
    prevRightOut = yR;
    writeIndex = index;
}
