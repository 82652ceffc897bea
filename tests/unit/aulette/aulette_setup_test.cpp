// The flute's sine table, rate constants, control description, metadata and
// initialisation.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "aulette_test_util.hpp"

namespace {

using aulette_test::kRate;
using aulette_test::makeAulette;
using aulette_test::run;

// makeAulette must run before the table is read, as the engine's initialisation fills it. One
// period spans 65536 steps, so the quarter points fall on indices 16384, 32768 and 49152.
TEST(AuletteSetup, SineTableHoldsOnePeriod) {
    auto engine = makeAulette();
    const float* table = aulette::ftbl0mydspSIG0;
    EXPECT_EQ(table[0], 0.0f);
    EXPECT_EQ(table[16384], 1.0f);
    // Half a turn is not exactly 0 here: pi rounded to a float lies about 8.74e-8 above pi, and
    // the sine just past pi is negative by that amount. A table computed from the double pi would
    // fail this check.
    EXPECT_NEAR(table[32768], -8.742278e-8f, 1e-13f);
    EXPECT_LT(table[32768], 0.0f);
    EXPECT_EQ(table[49152], -1.0f);
    double worst = 0;
    for (int k = 0; k < aulette::kSineTableSize; ++k) {
        // The reference sine is taken in double precision, so the 1e-6 bound covers only the
        // single-precision rounding of the table's angles and values.
        worst = std::max(worst, std::abs(table[k] - std::sin(2.0 * M_PI * k / 65536.0)));
    }
    EXPECT_LT(worst, 1e-6);
}

// The table is a static member that all engines read, so damage done through one engine's pointer
// is seen by every other until some init writes the table again.
TEST(AuletteSetup, EveryInitRefillsTheSharedTable) {
    auto first = makeAulette();
    float* table = aulette::ftbl0mydspSIG0;
    // A copy is needed because the pointer leads to the very storage that the next init rewrites;
    // comparing through it alone would compare the table with itself.
    const std::vector<float> filled(table, table + aulette::kSineTableSize);
    table[1] = 42.0f;
    table[65535] = 42.0f;
    auto second = makeAulette(22050);  // the contents do not depend on the rate
    EXPECT_EQ(0, std::memcmp(filled.data(), table, sizeof(float) * filled.size()));
}

TEST(AuletteSetup, ConstantsAt48000) {
    auto engine = makeAulette(48000);
    // The lowpass coefficient is 1 / tan(pi * 2000 / rate), which at 48000 Hz gives an angle of pi
    // / 24 and a c of about 7.5958.
    const float c = 1.0f / std::tan(static_cast<float>(M_PI) / 24.0f);
    EXPECT_NEAR(c, 7.5958f, 1e-4f);
    EXPECT_EQ(engine->getSampleRate(), 48000);
    EXPECT_EQ(engine->clampedRate, 48000.0f);
    EXPECT_FLOAT_EQ(engine->inverseRate, 1.0f / 48000.0f);
    EXPECT_EQ(engine->halfRate, 24000.0f);
    EXPECT_NEAR(engine->pressureSmoothIn, 0.00091875f, 1e-9f);
    // The two smoothing constants sum to 1, which gives a one-pole smoother built from them a gain
    // of 1 at DC.
    EXPECT_FLOAT_EQ(engine->pressureSmoothPole, 1.0f - engine->pressureSmoothIn);
    // With c at 7.5958 the feedback is about -6.5958 and the norm 1 / 8.5958, about 0.1163. The
    // engine keeps them apart, so the filter's actual pole is minus their product, about 0.767.
    EXPECT_NEAR(engine->lowpassFeedback, 1.0f - c, 1e-4f);
    EXPECT_NEAR(engine->lowpassNorm, 1.0f / (c + 1.0f), 1e-6f);
}

// The bore lowpass must pass DC and be 3 dB down at 2000 Hz, whatever the rate.
TEST(AuletteSetup, LowpassCutsAt2000HzAtEveryRate) {
    for (int rate : {22050, 44100, 48000, 96000, 192000}) {
        auto e = makeAulette(rate);
        // Evaluates the filter's transfer function on the unit circle from the two stored
        // constants alone, without playing the engine. zInv is a delay of one sample at the
        // frequency hz.
        auto gainAt = [&](double hz) {
            const std::complex<double> zInv = std::polar(1.0, -2.0 * M_PI * hz / rate);
            const double norm = e->lowpassNorm, feedback = e->lowpassFeedback;
            return std::abs(norm * (1.0 + zInv) / (1.0 + norm * feedback * zInv));
        };
        // At DC zInv is 1 and the gain is 2 * norm / (1 + norm * feedback). With norm 1 / (1 + c)
        // and feedback 1 - c this comes to exactly 1 for any c, so only rounding is left to the
        // tolerance.
        EXPECT_NEAR(gainAt(0.0), 1.0, 1e-5) << rate;
        // The tangent in c makes up for the frequency warping of the bilinear transform, which is
        // why the cut holds at 2000 Hz even at 22050 Hz, where a plain ratio would miss it.
        EXPECT_NEAR(gainAt(2000.0), std::sqrt(0.5), 1e-4) << rate;
        EXPECT_LT(gainAt(4000.0), gainAt(2000.0)) << rate;
    }
}

// The constants are derived from the rate limited to 1 to 192000, which keeps 0 and negative rates
// out of the divisions, while getSampleRate still returns the rate as it was passed in.
TEST(AuletteSetup, RateIsClampedForTheConstantsOnly) {
    const struct {
        int rate;
        int clampedTo;
    } cases[] = {{0, 1}, {-5, 1}, {384000, 192000}, {44100, 44100}};
    for (const auto& c : cases) {
        auto engine = makeAulette(c.rate);
        // The reference is initialised at the limit itself, so both engines do the same arithmetic
        // and the constants can be compared exactly instead of within a tolerance.
        auto reference = makeAulette(c.clampedTo);
        EXPECT_EQ(engine->getSampleRate(), c.rate);
        EXPECT_EQ(engine->clampedRate, static_cast<float>(c.clampedTo));
        EXPECT_EQ(engine->inverseRate, reference->inverseRate) << c.rate;
        EXPECT_EQ(engine->halfRate, reference->halfRate) << c.rate;
        EXPECT_EQ(engine->pressureSmoothIn, reference->pressureSmoothIn) << c.rate;
        EXPECT_EQ(engine->pressureSmoothPole, reference->pressureSmoothPole) << c.rate;
        EXPECT_EQ(engine->lowpassFeedback, reference->lowpassFeedback) << c.rate;
        EXPECT_EQ(engine->lowpassNorm, reference->lowpassNorm) << c.rate;
    }
}

// Logs every description call, naming value pointers by the engine field they
// point at, and checks that each control holds its default.
class RecordingUI : public UI {
  public:
    // The addresses serve only as keys for looking up names, so they hold for this one engine. A
    // control added to the engine needs an entry here, or it is logged as "?".
    explicit RecordingUI(aulette& e)
        : fields{{&e.frequency, "frequency"},
                 {&e.outputGain, "outputGain"},
                 {&e.gate, "gate"},
                 {&e.globalAttack, "globalAttack"},
                 {&e.globalRelease, "globalRelease"},
                 {&e.pressureAttack, "pressureAttack"},
                 {&e.pressureDecay, "pressureDecay"},
                 {&e.pressureRelease, "pressureRelease"},
                 {&e.pressureEnvOn, "pressureEnvOn"},
                 {&e.vibratoAttack, "vibratoAttack"},
                 {&e.vibratoBegin, "vibratoBegin"},
                 {&e.vibratoFreq, "vibratoFreq"},
                 {&e.vibratoGain, "vibratoGain"},
                 {&e.vibratoRelease, "vibratoRelease"},
                 {&e.noiseGain, "noiseGain"},
                 {&e.pressure, "pressure"}} {}

    void openTabBox(const char* label) override { log("tbox " + std::string(label)); }
    void openHorizontalBox(const char* label) override { log("hbox " + std::string(label)); }
    void openVerticalBox(const char* label) override { log("vbox " + std::string(label)); }
    // Closing carries no label, so the nesting can be read only from the order of the open and
    // close lines.
    void closeBox() override { log("close"); }
    void addButton(const char* label, float* value) override { toggle("button", label, value); }
    void addCheckButton(const char* label, float* value) override {
        toggle("checkbox", label, value);
    }
    void addVerticalSlider(const char* label, float* v, float i, float lo, float hi,
                           float s) override {
        ranged("vslider", label, v, i, lo, hi, s);
    }
    void addHorizontalSlider(const char* label, float* v, float i, float lo, float hi,
                             float s) override {
        ranged("hslider", label, v, i, lo, hi, s);
    }
    void addNumEntry(const char* label, float* v, float i, float lo, float hi, float s) override {
        ranged("nentry", label, v, i, lo, hi, s);
    }
    // The value pointer and range are dropped: the expected log has no bargraph, so the label is
    // enough to show one that turns up.
    void addHorizontalBargraph(const char* label, float*, float, float) override {
        log("hbargraph " + std::string(label));
    }
    void addVerticalBargraph(const char* label, float*, float, float) override {
        log("vbargraph " + std::string(label));
    }
    void addSoundfile(const char* label, const char*, Soundfile**) override {
        log("soundfile " + std::string(label));
    }
    void declare(float* value, const char* key, const char* text) override {
        log("declare " + field(value) + " " + key + "=" + text);
    }
    void run() override {}

    std::vector<std::string> lines;

  private:
    void log(const std::string& line) { lines.push_back(line); }
    // Null and unlisted pointers both give "?", so a declaration tied to no control is still
    // logged and never dereferenced.
    std::string field(float* value) const {
        auto found = fields.find(value);
        return found == fields.end() ? "?" : found->second;
    }
    // Buttons and check boxes are described without an initial value, so the field is held against
    // 0, their released state.
    void toggle(const char* kind, const char* label, float* value) {
        EXPECT_EQ(*value, 0.0f) << label;
        log(std::string(kind) + " " + label + " " + field(value));
    }
    void ranged(const char* kind, const char* label, float* value, float init, float lo, float hi,
                float step) {
        // The described default must equal what the field holds now, so the controls have to be
        // reset before the description is built.
        EXPECT_EQ(*value, init) << label;
        std::ostringstream line;
        // Default stream formatting keeps six significant digits, so the float nearest 0.1 is
        // logged as 0.1 and the expected text needs no rounding noise.
        line << kind << " " << label << " " << field(value) << " " << init << " " << lo << " " << hi
             << " " << step;
        log(line.str());
    }
    std::map<float*, std::string> fields;
};

TEST(AuletteSetup, DescribesItsControlsInNestedBoxes) {
    auto engine = makeAulette();
    engine->frequency = 1000.0f;  // overwritten controls return to their defaults
    engine->gate = 1.0f;
    engine->instanceResetUserInterface();
    RecordingUI ui(*engine);
    engine->buildUserInterface(&ui);
    // Each control's declarations come before the control itself. A control line reads kind,
    // label, field, default, lowest, highest, step: "nentry freq frequency 440 20 20000 1" starts
    // at 440 and moves from 20 to 20000 in steps of 1.
    const std::vector<std::string> expected = {
        "vbox flute",
        "hbox Basic_Parameters",
        "declare frequency 1=",
        "declare frequency tooltip=Tone frequency",
        "declare frequency unit=Hz",
        "nentry freq frequency 440 20 20000 1",
        "declare outputGain 1=",
        "declare outputGain tooltip=Gain (value between 0 and 1)",
        "nentry gain outputGain 1 0 1 0.01",
        "declare gate 1=",
        "declare gate tooltip=noteOn = 1, noteOff = 0",
        "button gate gate",
        "close",
        "hbox Envelopes_and_Vibrato",
        "vbox Global_Envelope_Parameters",
        "declare globalAttack 6=",
        "declare globalAttack tooltip=Global envelope attack duration",
        "declare globalAttack unit=s",
        "hslider Glob_Env_Attack globalAttack 0.1 0 2 0.01",
        "declare globalRelease 6=",
        "declare globalRelease tooltip=Global envelope release duration",
        "declare globalRelease unit=s",
        "hslider Glob_Env_Release globalRelease 0.1 0 2 0.01",
        "close",
        "vbox Pressure_Envelope_Parameters",
        "declare pressureAttack 5=",
        "declare pressureAttack tooltip=Pressure envelope attack duration",
        "declare pressureAttack unit=s",
        "hslider Press_Env_Attack pressureAttack 0.05 0 2 0.01",
        "declare pressureDecay 5=",
        "declare pressureDecay tooltip=Pressure envelope decay duration",
        "declare pressureDecay unit=s",
        "hslider Press_Env_Decay pressureDecay 0.2 0 2 0.01",
        "declare pressureRelease 5=",
        "declare pressureRelease tooltip=Pressure envelope release duration",
        "declare pressureRelease unit=s",
        "hslider Press_Env_Release pressureRelease 1 0 2 0.01",
        "declare pressureEnvOn 5=",
        "declare pressureEnvOn tooltip=Activate Pressure envelope",
        "declare pressureEnvOn unit=s",
        "checkbox Pressure_Env pressureEnvOn",
        "close",
        "vbox Vibrato_Parameters",
        "declare vibratoAttack 4=",
        "declare vibratoAttack tooltip=Vibrato attack duration",
        "declare vibratoAttack unit=s",
        "hslider Vibrato_Attack vibratoAttack 0.5 0 2 0.01",
        "declare vibratoBegin 4=",
        "declare vibratoBegin tooltip=Vibrato silence duration before attack",
        "declare vibratoBegin unit=s",
        "hslider Vibrato_Begin vibratoBegin 0.1 0 2 0.01",
        "declare vibratoFreq 4=",
        "declare vibratoFreq unit=Hz",
        "hslider Vibrato_Freq vibratoFreq 5 1 15 0.1",
        "declare vibratoGain 4=",
        "declare vibratoGain tooltip=A value between 0 and 1",
        "hslider Vibrato_Gain vibratoGain 0.1 0 1 0.01",
        "declare vibratoRelease 4=",
        "declare vibratoRelease tooltip=Vibrato release duration",
        "declare vibratoRelease unit=s",
        "hslider Vibrato_Release vibratoRelease 0.2 0 2 0.01",
        "close",
        "close",
        "hbox Physical_and_Nonlinearity",
        "vbox Physical_Parameters",
        "declare noiseGain 2=",
        "declare noiseGain tooltip=Breath noise gain (value between 0 and 1)",
        "hslider Noise Gain noiseGain 0.1 0 1 0.01",
        "declare pressure 2=",
        "declare pressure tooltip=Breath pressure (value bewteen 0 and 1)",
        "hslider Pressure pressure 0.9 0 1.5 0.01",
        "close",
        "close",
        "close",
    };
    EXPECT_EQ(ui.lines, expected);
}

// Counts declarations and keeps them by key text.
class CountingMeta : public Meta {
  public:
    void declare(const char* key, const char* value) override {
        ++calls;
        // A repeated key overwrites its entry but still raises calls, so the two counts agree only
        // when no key comes twice.
        byKey[key] = value;
    }
    int calls = 0;
    std::map<std::string, std::string> byKey;
};

TEST(AuletteSetup, MetadataMakesFiftyDeclarations) {
    auto engine = makeAulette();
    CountingMeta meta;
    engine->metadata(&meta);
    EXPECT_EQ(meta.calls, 50);
    EXPECT_EQ(meta.byKey.size(), 50u) << "every key is declared once";
    // Looking up an absent key with [] inserts an empty entry, so these lookups must follow the
    // size check above.
    EXPECT_EQ(meta.byKey["name"], "flute");
    EXPECT_EQ(meta.byKey["description"], "Nonlinear WaveGuide Flute");
    EXPECT_EQ(meta.byKey["filename"], "aulette");
    EXPECT_EQ(meta.byKey["version"], "1.0");
}

TEST(AuletteSetup, ChannelCountsAndClone) {
    auto engine = makeAulette();
    EXPECT_EQ(engine->getNumInputs(), 0);
    EXPECT_EQ(engine->getNumOutputs(), 1);
    // The caller owns the clone and frees it through the base class; the cast pointer below only
    // borrows it.
    std::unique_ptr<dsp> copy(engine->clone());
    auto* flute = dynamic_cast<aulette*>(copy.get());
    ASSERT_NE(flute, nullptr);
    // A clone is a blank engine, not a copy of its source: rate and controls are 0 until it gets
    // an init of its own.
    EXPECT_EQ(flute->getSampleRate(), 0);
    EXPECT_EQ(flute->frequency, 0.0f);
}

// A second init, even after a note at another rate, leaves the engine exactly
// as one init does: same memory, same samples from then on.
TEST(AuletteSetup, InitTwiceEqualsInitOnce) {
    for (int firstRate : {48000, 44100}) {
        auto once = makeAulette(kRate);
        auto twice = makeAulette(firstRate);
        // These settings and the note leave controls, counters, filters and delay lines in a used
        // state. Pitch and pressureEnvOn are not set again after the second init, so an init that
        // kept either would show in the samples.
        twice->gate = 1.0f;
        twice->frequency = 660.0f;
        twice->pressureEnvOn = 1.0f;
        run(*twice, 5000);
        twice->init(kRate);
        // Init puts the gate back to 0, so it is opened on both engines; otherwise the comparison
        // would be between two silences.
        for (auto* e : {once.get(), twice.get()}) e->gate = 1.0f;
        const auto a = run(*once, 9000);
        const auto b = run(*twice, 9000);
        EXPECT_EQ(a, b) << firstRate;
        // Compares every byte of the objects after playing, padding included. A member that holds
        // an address inside its own engine, or bytes that init leaves unset, would make this fail
        // even with equal samples.
        EXPECT_EQ(0, std::memcmp(static_cast<void*>(once.get()), static_cast<void*>(twice.get()),
                                 sizeof(aulette)))
            << firstRate;
    }
}

}  // namespace
