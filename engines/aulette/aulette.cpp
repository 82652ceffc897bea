#include "aulette/aulette.hpp"

#include <cmath>
#include <cstring>

#include "dsp_util.hpp"

float aulette::ftbl0mydspSIG0[aulette::kSineTableSize];

namespace {

constexpr float kSineTableStep = 9.5873802e-5f;     // 2 pi / 65536
constexpr float kLowpassAngle = 6283.1855f;         // 2 pi * 1000: tan(this / fs) prewarps 2000 Hz
constexpr float kPressureSmoothWeight = 44.1f;      // smoother input weight times fs
constexpr float kPressureDecayDepth = 0.1f;         // the attack peak of 1 decays by this
constexpr float kVibratoReleaseDepth = 11.512925f;  // ln(100000): the release falls 100 dB
constexpr float kVibratoCutoff = 1e-6f;             // a releasing vibrato below this stops
constexpr float kNoiseToBreath = 5.122274e-11f;     // 0.11 / 2^31: full noise varies breath by 11 %
constexpr float kBreathFactor = 1.1f;               // breath pressure scale before noise
constexpr float kBoreReflection = 0.4f;             // share of the bore output fed back
constexpr float kOutputScale = 0.5f;
constexpr int32_t kMaxLineTap = 4097;  // longest whole-sample jet tap (bore: +1)
// The cubic x - x^3 limits softly only near the playing region; a jet driven
// beyond it is amplified by the cubic and the loop diverges. A vibrato gain
// near 1 does that, and so does loud, noisy breath inside the controls'
// ranges (a "Pressure" near 1.5 with much noise). Held within this bound,
// |x - x^3| stays below 6 and the loop below about 16, whatever the controls.
constexpr float kJetLimit = 2.0f;
// Length ratios (rate over frequency) beyond these only move both taps of a
// read onto the same clamped position, so they are limited here to keep the
// weights finite and summing to 1 for any "freq" (0, negative, NaN, infinite).
constexpr float kMinLengthRatio = 1.0f;
constexpr float kMaxLengthRatio = kMaxLineTap + 2.0f;

// Counter step that stops at the ends of the 32-bit range instead of
// overflowing (counters run for hours, and the gates add any integer).
inline int32_t saturatingAdd(int32_t count, int32_t step) {
    int32_t sum;
    if (__builtin_add_overflow(count, step, &sum)) return step > 0 ? INT32_MAX : INT32_MIN;
    return sum;
}

// The two taps of a linearly interpolated line read for the length ratio r:
// whole delays trunc(r - 2) and trunc(r - 2) + 1, clamped to 0..kMaxLineTap,
// with the weights (3 - r) + floor(r - 2) and the fraction of r - 2.
struct TwoTapRead {
    float weight0;
    float weight1;
    uint32_t delay0;
    uint32_t delay1;
};

TwoTapRead twoTapRead(float ratio) {
    if (!(ratio <= kMaxLengthRatio)) ratio = kMaxLengthRatio;  // NaN counts as too long
    if (ratio < kMinLengthRatio) ratio = kMinLengthRatio;
    const float position = ratio - 2.0f;
    const float whole = std::floor(position);
    const int32_t tap = orvex::saturatingTrunc(position);
    return {(3.0f - ratio) + whole, position - whole,
            static_cast<uint32_t>(orvex::clampTo(tap, 0, kMaxLineTap)),
            static_cast<uint32_t>(orvex::clampTo(tap + 1, 0, kMaxLineTap))};
}

inline float atLeastOne(float samples) { return samples < 1.0f ? 1.0f : samples; }

// A duration in samples where 0 s means one sample.
inline float samplesOrOne(float seconds, float fs) { return seconds == 0.0f ? 1.0f : fs * seconds; }

// The declarations that precede each control: its group, then its tooltip
// and unit where it has them.
void describe(UI* ui, float* value, const char* group, const char* tooltip, const char* unit) {
    ui->declare(value, group, "");
    if (tooltip != nullptr) ui->declare(value, "tooltip", tooltip);
    if (unit != nullptr) ui->declare(value, "unit", unit);
}

}  // namespace

void aulette::buildUserInterface(UI* ui) {
    ui->openVerticalBox("flute");

    ui->openHorizontalBox("Basic_Parameters");
    describe(ui, &frequency, "1", "Tone frequency", "Hz");
    ui->addNumEntry("freq", &frequency, 440.0f, 20.0f, 20000.0f, 1.0f);
    describe(ui, &outputGain, "1", "Gain (value between 0 and 1)", nullptr);
    ui->addNumEntry("gain", &outputGain, 1.0f, 0.0f, 1.0f, 0.01f);
    describe(ui, &gate, "1", "noteOn = 1, noteOff = 0", nullptr);
    ui->addButton("gate", &gate);
    ui->closeBox();

    ui->openHorizontalBox("Envelopes_and_Vibrato");
    ui->openVerticalBox("Global_Envelope_Parameters");
    describe(ui, &globalAttack, "6", "Global envelope attack duration", "s");
    ui->addHorizontalSlider("Glob_Env_Attack", &globalAttack, 0.1f, 0.0f, 2.0f, 0.01f);
    describe(ui, &globalRelease, "6", "Global envelope release duration", "s");
    ui->addHorizontalSlider("Glob_Env_Release", &globalRelease, 0.1f, 0.0f, 2.0f, 0.01f);
    ui->closeBox();
    ui->openVerticalBox("Pressure_Envelope_Parameters");
    describe(ui, &pressureAttack, "5", "Pressure envelope attack duration", "s");
    ui->addHorizontalSlider("Press_Env_Attack", &pressureAttack, 0.05f, 0.0f, 2.0f, 0.01f);
    describe(ui, &pressureDecay, "5", "Pressure envelope decay duration", "s");
    ui->addHorizontalSlider("Press_Env_Decay", &pressureDecay, 0.2f, 0.0f, 2.0f, 0.01f);
    describe(ui, &pressureRelease, "5", "Pressure envelope release duration", "s");
    ui->addHorizontalSlider("Press_Env_Release", &pressureRelease, 1.0f, 0.0f, 2.0f, 0.01f);
    describe(ui, &pressureEnvOn, "5", "Activate Pressure envelope", "s");
    ui->addCheckButton("Pressure_Env", &pressureEnvOn);
    ui->closeBox();
    ui->openVerticalBox("Vibrato_Parameters");
    describe(ui, &vibratoAttack, "4", "Vibrato attack duration", "s");
    ui->addHorizontalSlider("Vibrato_Attack", &vibratoAttack, 0.5f, 0.0f, 2.0f, 0.01f);
    describe(ui, &vibratoBegin, "4", "Vibrato silence duration before attack", "s");
    ui->addHorizontalSlider("Vibrato_Begin", &vibratoBegin, 0.1f, 0.0f, 2.0f, 0.01f);
    describe(ui, &vibratoFreq, "4", nullptr, "Hz");
    ui->addHorizontalSlider("Vibrato_Freq", &vibratoFreq, 5.0f, 1.0f, 15.0f, 0.1f);
    describe(ui, &vibratoGain, "4", "A value between 0 and 1", nullptr);
    ui->addHorizontalSlider("Vibrato_Gain", &vibratoGain, 0.1f, 0.0f, 1.0f, 0.01f);
    describe(ui, &vibratoRelease, "4", "Vibrato release duration", "s");
    ui->addHorizontalSlider("Vibrato_Release", &vibratoRelease, 0.2f, 0.0f, 2.0f, 0.01f);
    ui->closeBox();
    ui->closeBox();

    ui->openHorizontalBox("Physical_and_Nonlinearity");
    ui->openVerticalBox("Physical_Parameters");
    describe(ui, &noiseGain, "2", "Breath noise gain (value between 0 and 1)", nullptr);
    ui->addHorizontalSlider("Noise Gain", &noiseGain, 0.1f, 0.0f, 1.0f, 0.01f);
    describe(ui, &pressure, "2", "Breath pressure (value bewteen 0 and 1)", nullptr);
    ui->addHorizontalSlider("Pressure", &pressure, 0.9f, 0.0f, 1.5f, 0.01f);
    ui->closeBox();
    ui->closeBox();

    ui->closeBox();
}

namespace {

// One period of the sine as the shared table holds it, computed on first use
// only: every init refills the table from it, a copy instead of 65535 sines.
const float* sinePeriod() {
    static float period[aulette::kSineTableSize];
    static const bool computed = [] {
        period[0] = 0.0f;
        for (int k = 1; k < aulette::kSineTableSize; ++k) {
            period[k] = std::sin(static_cast<float>(k) * kSineTableStep);
        }
        return true;
    }();
    static_cast<void>(computed);
    return period;
}

}  // namespace

void aulette::init(int rate) {
    std::memcpy(ftbl0mydspSIG0, sinePeriod(), sizeof(ftbl0mydspSIG0));
    instanceInit(rate);
}

void aulette::instanceConstants(int rate) {
    sampleRate = rate;
    const float fs = orvex::clampedRate(rate);
    const float periodSeconds = 1.0f / fs;
    const float prewarped = 1.0f / std::tan(kLowpassAngle * periodSeconds);
    clampedRate = fs;
    inverseRate = periodSeconds;
    pressureSmoothIn = periodSeconds * kPressureSmoothWeight;
    halfRate = fs * 0.5f;
    pressureSmoothPole = 1.0f - pressureSmoothIn;
    lowpassFeedback = 1.0f - prewarped;
    lowpassNorm = 1.0f / (prewarped + 1.0f);
    // The block values depend on the rate.
    refreshBlockValues();
}

void aulette::instanceResetUserInterface() {
    frequency = 440.0f;
    outputGain = 1.0f;
    gate = 0.0f;
    globalAttack = 0.1f;
    globalRelease = 0.1f;
    pressureAttack = 0.05f;
    pressureDecay = 0.2f;
    pressureRelease = 1.0f;
    pressureEnvOn = 0.0f;
    vibratoAttack = 0.5f;
    vibratoBegin = 0.1f;
    vibratoFreq = 5.0f;
    vibratoGain = 0.1f;
    vibratoRelease = 0.2f;
    noiseGain = 0.1f;
    pressure = 0.9f;
}

void aulette::instanceClear() {
    writeIndex = 0;
    smoothedPressure = 0.0f;
    noiseState = 0;
    prevBreathGate = 0;
    pressureOnCount = 0;
    pressureOffCount = 0;
    prevGate = 0;
    globalOnCount = 0;
    globalOffCount = 0;
    vibratoCount = 0;
    vibratoAttackDone = 0;
    vibratoEnv = 0.0f;
    vibratoPhase = 0.0f;
    prevNonlinear = 0.0f;
    prevLowpass = 0.0f;
    linesCleared.clear();
}

void aulette::metadata(Meta* m) {
    m->declare("name", "flute");
    m->declare("description", "Nonlinear WaveGuide Flute");
    m->declare("filename", "aulette");
    m->declare("version", "1.0");
    m->declare("author", "orvex developers");
    m->declare("copyright", "orvex developers");
    m->declare("license", "BSD-3-Clause");
    m->declare("compile_options", "-ffast-math -fno-finite-math-only");
    m->declare("basics.lib/name", "orvex basics");
    m->declare("basics.lib/description", "gates, edges and counters");
    m->declare("basics.lib/version", "1.0");
    m->declare("basics.lib/author", "orvex developers");
    m->declare("basics.lib/copyright", "orvex developers");
    m->declare("basics.lib/license", "BSD-3-Clause");
    m->declare("delays.lib/name", "orvex delays");
    m->declare("delays.lib/description", "circular lines with interpolated reads");
    m->declare("delays.lib/version", "1.0");
    m->declare("delays.lib/author", "orvex developers");
    m->declare("delays.lib/copyright", "orvex developers");
    m->declare("delays.lib/license", "BSD-3-Clause");
    m->declare("envelopes.lib/name", "orvex envelopes");
    m->declare("envelopes.lib/description", "linear and exponential envelopes");
    m->declare("envelopes.lib/version", "1.0");
    m->declare("envelopes.lib/author", "orvex developers");
    m->declare("envelopes.lib/copyright", "orvex developers");
    m->declare("envelopes.lib/license", "BSD-3-Clause");
    m->declare("filters.lib/name", "orvex filters");
    m->declare("filters.lib/description", "one-pole smoother and bilinear lowpass");
    m->declare("filters.lib/version", "1.0");
    m->declare("filters.lib/author", "orvex developers");
    m->declare("filters.lib/copyright", "orvex developers");
    m->declare("filters.lib/license", "BSD-3-Clause");
    m->declare("maths.lib/name", "orvex maths");
    m->declare("maths.lib/description", "rate clamping and saturating conversions");
    m->declare("maths.lib/version", "1.0");
    m->declare("maths.lib/author", "orvex developers");
    m->declare("maths.lib/copyright", "orvex developers");
    m->declare("maths.lib/license", "BSD-3-Clause");
    m->declare("noises.lib/name", "orvex noises");
    m->declare("noises.lib/description", "linear congruential noise");
    m->declare("noises.lib/version", "1.0");
    m->declare("noises.lib/author", "orvex developers");
    m->declare("noises.lib/copyright", "orvex developers");
    m->declare("noises.lib/license", "BSD-3-Clause");
    m->declare("oscillators.lib/name", "orvex oscillators");
    m->declare("oscillators.lib/description", "table-lookup sine");
    m->declare("oscillators.lib/version", "1.0");
    m->declare("oscillators.lib/author", "orvex developers");
    m->declare("oscillators.lib/copyright", "orvex developers");
    m->declare("oscillators.lib/license", "BSD-3-Clause");
}

__attribute__((noinline)) void aulette::deriveBlockValues() {
    const float fs = clampedRate;
    BlockValues& v = block;
    v.gate = orvex::saturatingTrunc(gate);
    v.breathGate = orvex::saturatingTrunc(pressureEnvOn) | v.gate;
    v.pressureAttackSamples = atLeastOne(fs * pressureAttack);
    v.pressureAttackStep = 1.0f / v.pressureAttackSamples;
    v.pressureDecayStep = kPressureDecayDepth / atLeastOne(fs * pressureDecay);
    v.pressureReleaseStep = 1.0f / atLeastOne(fs * pressureRelease);
    v.globalAttackStep = 1.0f / atLeastOne(fs * globalAttack);
    v.globalReleaseStep = 1.0f / atLeastOne(fs * globalRelease);
    v.vibratoAttackStep = 1.0f / samplesOrOne(vibratoAttack, fs);
    v.vibratoBeginAfter = fs * vibratoBegin;
    v.vibratoBeginAtLeast = samplesOrOne(vibratoBegin, fs);
    v.vibratoDecay = std::exp(-kVibratoReleaseDepth / samplesOrOne(vibratoRelease, fs));
    v.vibratoGain = vibratoGain;
    v.phaseStep = inverseRate * vibratoFreq;
    v.noiseScale = noiseGain * kNoiseToBreath;
    v.outScale = outputGain * kOutputScale;
    v.pressureIn = pressureSmoothIn * pressure;

    const TwoTapRead bore = twoTapRead(fs / frequency);
    v.boreWeight0 = bore.weight0;
    v.boreWeight1 = bore.weight1;
    v.boreDelay1 = bore.delay0 + 1;
    v.boreDelay2 = bore.delay1 + 1;
    const TwoTapRead jet = twoTapRead(halfRate / frequency);
    v.jetWeight0 = jet.weight0;
    v.jetWeight1 = jet.weight1;
    v.jetDelay0 = jet.delay0;
    v.jetDelay1 = jet.delay1;
}

__attribute__((noinline, cold)) void aulette::zeroStaleReads(int count) {
    // The block reads each line at two delays: the bore before its write,
    // at 1 or more, the jet after its write.
    for (uint32_t delay : {block.boreDelay1, block.boreDelay2}) {
        orvex::zeroStaleReads(boreLine, kLineLength, writeIndex, delay, count);
    }
    for (uint32_t delay : {block.jetDelay0, block.jetDelay1}) {
        orvex::zeroStaleReads(jetLine, kLineLength, writeIndex, delay, count);
    }
}

void aulette::compute(int count, float** /*inputs*/, float** outputs) {
    if (count <= 0) return;
    updateBlockValues();
    const BlockValues& v = block;
    const int32_t g = v.gate;
    const int32_t b = v.breathGate;
    const float smoothPole = pressureSmoothPole;
    const float feedback = lowpassFeedback;
    const float norm = lowpassNorm;
    float* __restrict out = outputs[0];

    uint32_t index = writeIndex;
    float smoothed = smoothedPressure;
    int32_t noise = noiseState;
    int32_t breathGateBefore = prevBreathGate;
    int32_t pressureOn = pressureOnCount;
    int32_t pressureOff = pressureOffCount;
    int32_t gateBefore = prevGate;
    int32_t globalOn = globalOnCount;
    int32_t globalOff = globalOffCount;
    int32_t vibCount = vibratoCount;
    int32_t vibDone = vibratoAttackDone;
    float vibEnv = vibratoEnv;
    float phase = vibratoPhase;
    float nlBefore = prevNonlinear;
    float lpBefore = prevLowpass;
    if (linesCleared.beginBlock(index, count, kLineLength)) zeroStaleReads(count);

    for (int j = 0; j < count; ++j) {
        // Breath: smoothed pressure, pressure-envelope counters, noise.
        smoothed = v.pressureIn + smoothPole * smoothed;
        pressureOff = b == 0 ? saturatingAdd(pressureOff, 1) : 0;
        pressureOn = saturatingAdd(b > breathGateBefore ? 0 : pressureOn, b);
        breathGateBefore = b;
        noise = orvex::nextNoise(noise);

        // Vibrato envelope: hold for the begin time, rise linearly to 1 once,
        // hold; decay exponentially when the gate closes.
        const float envBefore = vibEnv;
        const bool releasing = g <= 0 && envBefore > 0.0f;
        const bool attacking = vibDone == 0 && envBefore < 1.0f && g > 0 &&
                               static_cast<float>(vibCount) > v.vibratoBeginAfter &&
                               static_cast<float>(vibCount) >= v.vibratoBeginAtLeast;
        vibEnv = (releasing ? v.vibratoDecay : 1.0f) * envBefore +
                 (attacking ? v.vibratoAttackStep : 0.0f);
        if (releasing && envBefore < kVibratoCutoff) vibEnv = 0.0f;
        vibDone = (vibDone == 1 || envBefore >= 1.0f) && g > 0 ? 1 : 0;
        vibCount = g > 0 ? saturatingAdd(vibCount, 1) : 0;

        // Vibrato oscillator. The phase is wrapped only when it leaves [0, 1)
        // (inside, subtracting its floor of 0 would change nothing), normally
        // once a vibrato period: the wrap is laid out off the path. A negative
        // step can make the wrapped phase round up to 1, and a non-finite one
        // makes it NaN: both restart at 0, which keeps the table index inside
        // 0..65535.
        phase += v.phaseStep;
        if (__builtin_expect(!(phase >= 0.0f && phase < 1.0f), 0)) {
            phase -= orvex::floorOf(phase);
            if (!(phase >= 0.0f && phase < 1.0f)) phase = 0.0f;
        }
        const float sine = ftbl0mydspSIG0[static_cast<int32_t>(phase * kSineTableSize)];

        const float reflection =
            kBoreReflection * (v.boreWeight0 * boreLine[(index - v.boreDelay1) & kLineMask] +
                               v.boreWeight1 * boreLine[(index - v.boreDelay2) & kLineMask]);
        const float pressureEnv = pressureEnvelope(v, pressureOn, pressureOff);

        globalOff = g == 0 ? saturatingAdd(globalOff, 1) : 0;
        globalOn = saturatingAdd(g > gateBefore ? 0 : globalOn, g);
        gateBefore = g;

        // Excitation into the jet, then the jet read (delay 0 is this sample).
        jetLine[index & kLineMask] =
            reflection + v.vibratoGain * sine * vibEnv +
            pressureEnv * ((kBreathFactor + static_cast<float>(noise) * v.noiseScale) * smoothed);
        const float jet =
            orvex::clampTo(v.jetWeight1 * jetLine[(index - v.jetDelay1) & kLineMask] +
                               v.jetWeight0 * jetLine[(index - v.jetDelay0) & kLineMask],
                           -kJetLimit, kJetLimit);

        // Cubic nonlinearity on the jet, the reflection added again, and the
        // 2000 Hz lowpass into the bore.
        const float nonlinear = (jet + reflection) - jet * jet * jet;
        const float lowpass = ((nonlinear - feedback * lpBefore) + nlBefore) * norm;
        nlBefore = nonlinear;
        lpBefore = lowpass;
        boreLine[index & kLineMask] = lowpass;

        out[j] = globalEnvelope(v, globalOn, globalOff) * v.outScale * lowpass;
        ++index;
    }

    writeIndex = index;
    smoothedPressure = smoothed;
    noiseState = noise;
    prevBreathGate = breathGateBefore;
    pressureOnCount = pressureOn;
    pressureOffCount = pressureOff;
    prevGate = gateBefore;
    globalOnCount = globalOn;
    globalOffCount = globalOff;
    vibratoCount = vibCount;
    vibratoAttackDone = vibDone;
    vibratoEnv = vibEnv;
    vibratoPhase = phase;
    prevNonlinear = nlBefore;
    prevLowpass = lpBefore;
}
