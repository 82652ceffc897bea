// Rate-dependent constants, block coefficients, lifecycle and description of
// the reverberator engine.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "halvo_test_util.hpp"
#include "pd_ui.hpp"

namespace {

using namespace halvotest;

// ln(1000), because 60 dB is a factor of 1000 in amplitude. decayExponent[k] is minus this times
// the loop length in seconds, so exp(decayExponent / T60) is the gain per pass that reaches -60 dB
// after T60 seconds. Channel 0 at 48000: -6.907755 * 7350 / 48000 = -1.05775.
constexpr double kLn1000 = 6.907755278982137;

// N_k is the whole loop, M_k the share its allpass takes. The engine stores them split: lineDelay
// is N_k - M_k and allpassDelay is M_k - 1, so channel 0 at 48000 holds 7350 - 977 = 6373 and 976.
struct RateTable {
    int rate;
    int loopLength[kChannels];     // N_k
    int allpassLength[kChannels];  // M_k
};

TEST(HalvoConstants, LoopAndAllpassLengthsAtCommonRates) {
    const RateTable tables[] = {
        {44100,
         {6753, 9278, 5638, 11329, 7705, 8481, 5513, 9702},
         {897, 1077, 1394, 1205, 1010, 1292, 593, 843}},
        {48000,
         {7350, 10099, 6136, 12331, 8386, 9231, 6000, 10560},
         {977, 1172, 1517, 1312, 1099, 1406, 646, 918}},
    };
    for (const RateTable& t : tables) {
        auto engine = makeHalvo(t.rate);
        EXPECT_EQ(engine->getSampleRate(), t.rate);
        EXPECT_FLOAT_EQ(engine->twoPiOverFs, 6.2831855f / static_cast<float>(t.rate));
        EXPECT_FLOAT_EQ(engine->piOverFs, 3.1415927f / static_cast<float>(t.rate));
        for (int k = 0; k < kChannels; ++k) {
            SCOPED_TRACE("rate " + std::to_string(t.rate) + " channel " + std::to_string(k));
            EXPECT_EQ(engine->lineDelay[k], t.loopLength[k] - t.allpassLength[k]);
            EXPECT_EQ(engine->allpassDelay[k], t.allpassLength[k] - 1);
            const double exponent = -kLn1000 * t.loopLength[k] / t.rate;
            EXPECT_NEAR(engine->decayExponent[k], exponent, 1e-6 * std::fabs(exponent));
        }
    }
}

TEST(HalvoConstants, DelaysAreHeldAtTheirCapsAtHighRates) {
    auto engine = makeHalvo(96000);
    // Each cap is half the size of its own line, which is why the values differ between channels.
    const int32_t line[kChannels] = {8192, 16384, 8192, 16384, 8192, 8192, 8192, 16384};
    const int32_t allpass[kChannels] = {1024, 2048, 2048, 2048, 2048, 2048, 1024, 1024};
    for (int k = 0; k < kChannels; ++k) {
        EXPECT_EQ(engine->lineDelay[k], line[k]) << k;
        EXPECT_EQ(engine->allpassDelay[k], allpass[k]) << k;
    }
    // The decay stays set for the uncapped nominal loop length.
    const double exponent = -kLn1000 * 14700.0 / 96000.0;
    // 14700 is twice the 7350 of 48000 Hz, so 14700 / 96000 gives the same 0.153125 s and the same
    // exponent, -1.05775, although the line itself is held shorter.
    EXPECT_NEAR(engine->decayExponent[0], exponent, 1e-6 * std::fabs(exponent));
}

// Where the caps start to apply: 50257 Hz caps lineDelay[5] first; at 88200 Hz
// all but allpassDelay[4] are capped; from 89483 Hz on all are.
TEST(HalvoConstants, CapsStartWhereTheLengthsOutgrowThem) {
    struct CapCase {
        int rate;
        int cappedCount;  // of the sixteen delays
    };
    const CapCase cases[] = {{48000, 0}, {50257, 1}, {88200, 15}, {89483, 16}, {192000, 16}};
    for (const CapCase& c : cases) {
        auto engine = makeHalvo(c.rate);
        int capped = 0;
        for (int k = 0; k < kChannels; ++k) {
            // Each comparison adds 0 or 1. A delay counts as capped when it equals half its line's
            // size, even if its length landed there by itself.
            capped += engine->lineDelay[k] == static_cast<int32_t>(halvo::kDelayLineSize[k] / 2);
            capped +=
                engine->allpassDelay[k] == static_cast<int32_t>(halvo::kAllpassLineSize[k] / 2);
        }
        EXPECT_EQ(capped, c.cappedCount) << "rate " << c.rate;
    }
    // At 48000 lineDelay[5] is 9231 - 1406 = 7825, the closest to its cap; scaled by 50257 / 48000
    // it reaches about 8192. allpassDelay[4] gets there last: about 1099 * 88200 / 48000 = 2019 at
    // 88200, still under 2048.
    EXPECT_EQ(makeHalvo(50257)->lineDelay[5], 8192);
    EXPECT_LT(makeHalvo(88200)->allpassDelay[4], 2048);
}

TEST(HalvoConstants, RatesOutsideTheRangeAreClampedForConstantsOnly) {
    // Zero and negative rates count as 1 Hz for the constants, hence 2 pi / 1. The longest loop
    // lasts 12331 / 48000 = 0.257 s, so at 1 Hz every length rounds to 0; M_k - 1 would then be -1
    // and is held at 0.
    for (int rate : {0, -1, -48000, INT_MIN}) {
        auto engine = makeHalvo(rate);
        EXPECT_EQ(engine->getSampleRate(), rate);
        EXPECT_FLOAT_EQ(engine->twoPiOverFs, 6.2831855f);
        for (int k = 0; k < kChannels; ++k) {
            EXPECT_EQ(engine->lineDelay[k], 0) << rate;
            EXPECT_EQ(engine->allpassDelay[k], 0) << rate;
            EXPECT_EQ(engine->decayExponent[k], 0.0f) << rate;
        }
    }
    auto top = makeHalvo(192000);
    for (int rate : {250000, INT_MAX}) {
        auto engine = makeHalvo(rate);
        EXPECT_EQ(engine->getSampleRate(), rate);
        // getSampleRate reports the rate as asked, so this field may differ. It is overwritten
        // first, and the byte comparison then covers everything else against an engine at 192000.
        engine->sampleRate = top->sampleRate;
        EXPECT_TRUE(sameBytes(*engine, *top)) << rate;
    }
}

TEST(HalvoConstants, EveryRateKeepsEveryDelayInsideItsLine) {
    // Besides both ends of int, the list has rates up to 7, where M_k rounds to 0 and M_k - 1
    // would go negative, 50257, where the first cap applies, and 192001, just past the upper
    // clamp.
    for (int rate : {INT_MIN, -7, 0, 1, 2, 3, 7, 100, 999, 22050, 44100, 48000, 50257, 88200, 96000,
                     176400, 192000, 192001, INT_MAX}) {
        auto engine = makeHalvo(rate);
        for (int k = 0; k < kChannels; ++k) {
            EXPECT_GE(engine->lineDelay[k], 0) << rate;
            EXPECT_LT(engine->lineDelay[k], static_cast<int32_t>(halvo::kDelayLineSize[k]));
            EXPECT_GE(engine->allpassDelay[k], 0) << rate;
            EXPECT_LT(engine->allpassDelay[k], static_cast<int32_t>(halvo::kAllpassLineSize[k]));
        }
    }
}

// The gains are tied together: midGain is exp(decayExponent / midT60), lowGain the same with
// lowT60, and shelfGain is lowGain / midGain - 1. For channel 0 with times 2 and 3: exp(-1.05775 /
// 2) = 0.589268, exp(-1.05775 / 3) = 0.702870, and their ratio less 1 is 0.192786.
struct CoefficientRow {
    float midGain, lowGain, dampPole, dampGain, shelfGain;
};

// The coefficients at 48000 Hz with the default controls, to six digits.
TEST(HalvoCoefficients, DefaultControlsAt48000) {
    const CoefficientRow rows[kChannels] = {
        {0.589268f, 0.702870f, 0.576250f, 0.249702f, 0.192786f},
        {0.483511f, 0.616033f, 0.657258f, 0.165720f, 0.274084f},
        {0.643058f, 0.745018f, 0.531473f, 0.301290f, 0.158555f},
        {0.411772f, 0.553483f, 0.708833f, 0.119894f, 0.344151f},
        {0.546937f, 0.668793f, 0.609597f, 0.213526f, 0.222796f},
        {0.514673f, 0.642225f, 0.634139f, 0.188299f, 0.247832f},
        {0.649382f, 0.749894f, 0.525995f, 0.307810f, 0.154782f},
        {0.467735f, 0.602560f, 0.668776f, 0.154925f, 0.288250f},
    };
    const float exponents[kChannels] = {-1.05775f, -1.45336f, -0.883041f, -1.77457f,
                                        -1.20684f, -1.32845f, -0.863469f, -1.51971f};
    // Agreement to six significant digits: within half a unit of the sixth
    // digit (a plain relative tolerance is too tight where the value starts
    // with a 1), plus a little for the float arithmetic.
    const auto near = [](float actual, float expected) {
        // The magnitude keeps log10 defined for negative values. 0.589268 has floor(log10) = -1,
        // so half a unit is 0.5e-6; 75.39 has 1, so it is 0.5e-4.
        const double magnitude = std::fabs(static_cast<double>(expected));
        const double halfUnit = 0.5 * std::pow(10.0, std::floor(std::log10(magnitude)) - 5.0);
        return std::fabs(actual - expected) <= halfUnit + 2e-7 * magnitude;
    };
    auto engine = makeHalvo();
    const halvo::BlockCoefficients c = engine->blockCoefficients();
    // 6000 Hz at 48000 is an eighth of a turn per sample, so hfCos is cos(pi / 4). The next two
    // rest on 1 / tan(pi * 200 / 48000) = 76.390: 1 / (1 + 76.390) gives 0.0129216 and 1 - 76.390
    // gives -75.390.
    EXPECT_TRUE(near(c.hfCos, 0.707107f)) << c.hfCos;
    EXPECT_TRUE(near(c.crossoverScale, 0.0129216f)) << c.crossoverScale;
    EXPECT_TRUE(near(c.crossoverFeedback, -75.3900f)) << c.crossoverFeedback;
    for (int k = 0; k < kChannels; ++k) {
        SCOPED_TRACE("channel " + std::to_string(k));
        EXPECT_TRUE(near(engine->decayExponent[k], exponents[k])) << engine->decayExponent[k];
        EXPECT_TRUE(near(c.midGain[k], rows[k].midGain)) << c.midGain[k];
        EXPECT_TRUE(near(c.lowGain[k], rows[k].lowGain)) << c.lowGain[k];
        EXPECT_TRUE(near(c.dampPole[k], rows[k].dampPole)) << c.dampPole[k];
        EXPECT_TRUE(near(c.dampGain[k], rows[k].dampGain)) << c.dampGain[k];
        EXPECT_TRUE(near(c.shelfGain[k], rows[k].shelfGain)) << c.shelfGain[k];
        // The damping filter's gain at 0 Hz is the middle-band gain per pass.
        EXPECT_NEAR(c.dampGain[k] / (1.0f - c.dampPole[k]), c.midGain[k], 1e-6f);
    }
}

TEST(HalvoCoefficients, EqualDecayTimesGiveNoShelf) {
    for (float t60 : {1.0f, 2.0f, 3.7f, 8.0f, 0.25f}) {
        auto engine = makeHalvo();
        engine->lowT60 = t60;
        engine->midT60 = t60;
        const halvo::BlockCoefficients c = engine->blockCoefficients();
        // Exact comparison: equal times give equal lowGain and midGain, whose ratio less 1 is 0
        // with no rounding left over.
        for (int k = 0; k < kChannels; ++k) EXPECT_EQ(c.shelfGain[k], 0.0f) << t60 << " " << k;
    }
}

// The damping filter's gain at the damping frequency is midGain squared, so
// the decay time there is half of midT60.
TEST(HalvoCoefficients, DampingFrequencyHalvesTheDecayTime) {
    for (float hz : {1500.0f, 6000.0f, 12000.0f}) {
        auto engine = makeHalvo();
        engine->hfDampingHz = hz;
        const halvo::BlockCoefficients c = engine->blockCoefficients();
        const double w = 2.0 * M_PI * hz / kRate;
        for (int k = 0; k < kChannels; ++k) {
            const double p = c.dampPole[k];
            // Magnitude at w of a one-pole filter, |dampGain / (1 - p e^-jw)|. Channel 0 at 6000
            // Hz: 0.249702 / sqrt(1 - 0.81494 + 0.33206) = 0.34724, which is 0.589268 squared.
            // Squaring exp(x / T60) gives exp(x / (T60 / 2)), hence half the decay time.
            const double gain = c.dampGain[k] / std::sqrt(1.0 - 2.0 * p * std::cos(w) + p * p);
            const double g = c.midGain[k];
            EXPECT_NEAR(gain, g * g, 2e-5) << hz << " " << k;
        }
    }
}

TEST(HalvoLifecycle, ResetAndClearTouchOnlyTheirOwnFields) {
    auto engine = makeHalvo();
    EXPECT_EQ(engine->lowT60, 3.0f);
    EXPECT_EQ(engine->crossoverHz, 200.0f);
    EXPECT_EQ(engine->midT60, 2.0f);
    EXPECT_EQ(engine->hfDampingHz, 6000.0f);

    // Values unlike the defaults, so a clear that restored any control would show. The noise then
    // fills the lines and moves the index, which gives the clear something to undo.
    engine->lowT60 = 5.0f;
    engine->crossoverHz = 400.0f;
    engine->midT60 = 1.5f;
    engine->hfDampingHz = 9000.0f;
    run(*engine, noise(3000));
    engine->instanceClear();
    EXPECT_EQ(engine->lowT60, 5.0f);
    EXPECT_EQ(engine->crossoverHz, 400.0f);
    EXPECT_EQ(engine->midT60, 1.5f);
    EXPECT_EQ(engine->hfDampingHz, 9000.0f);
    EXPECT_EQ(engine->writeIndex, 0u);

    // Cleared after use, the engine behaves exactly like a fresh one.
    auto fresh = makeHalvo();
    fresh->lowT60 = 5.0f;
    fresh->crossoverHz = 400.0f;
    fresh->midT60 = 1.5f;
    fresh->hfDampingHz = 9000.0f;
    const Channels input = impulse(3, 12000);
    EXPECT_EQ(run(*engine, input), run(*fresh, input));

    // Restoring the controls keeps the state running.
    const uint32_t index = engine->writeIndex;
    const float tap = engine->allpassTap[3];
    engine->instanceResetUserInterface();
    EXPECT_EQ(engine->midT60, 2.0f);
    EXPECT_EQ(engine->writeIndex, index);
    EXPECT_EQ(engine->allpassTap[3], tap);
}

TEST(HalvoLifecycle, InitTwiceIsInitOnce) {
    auto once = makeHalvo();
    auto twice = makeHalvo();
    twice->init(kRate);
    EXPECT_TRUE(sameBytes(*once, *twice));

    // A used engine at another rate, initialised again, is rebuilt completely:
    // the same bytes up to its lines, and the same sound for longer than its
    // longest line.
    auto used = makeHalvo(96000);
    used->midT60 = 7.0f;
    run(*used, noise(20000));
    used->init(kRate);
    // Just the bytes ahead of the lines are compared here; old samples left in the lines are
    // judged by their sound instead. The largest line has 2 * 16384 = 32768 samples, fewer than
    // the 40000 played.
    EXPECT_TRUE(sameBytesBeforeTheLines(*once, *used));
    const Channels input = noise(40000, 7);
    EXPECT_EQ(run(*once, input), run(*used, input));
}

TEST(HalvoLifecycle, CloneIsZeroAndUninitialised) {
    auto engine = makeHalvo();
    // The caller owns the copy, which carries over neither the rate nor the controls of its
    // source; init is left to the caller. The cast to a reference throws if the copy is of another
    // type.
    std::unique_ptr<dsp> copy(engine->clone());
    const halvo& clone = dynamic_cast<const halvo&>(*copy);
    EXPECT_EQ(clone.sampleRate, 0);
    EXPECT_EQ(clone.midT60, 0.0f);
    EXPECT_EQ(clone.lineDelay[3], 0);
    EXPECT_EQ(copy->getNumInputs(), 8);
    EXPECT_EQ(copy->getNumOutputs(), 8);
}

// Counts metadata declarations by key text.
class CountingMeta : public Meta {
  public:
    void declare(const char* key, const char* value) override {
        ++calls;
        count[key] += 1;
        values[key] = value;
    }
    int calls = 0;
    std::map<std::string, int> count;
    std::map<std::string, std::string> values;
};

TEST(HalvoDescription, MetadataHasNameAndFilenameButNoVersion) {
    auto engine = makeHalvo();
    CountingMeta meta;
    engine->metadata(&meta);
    EXPECT_EQ(meta.calls, 50);
    // A repeated key would raise calls but not this size. It is checked before the lookups below
    // because operator[] adds a missing key, while count.count leaves the map unchanged.
    EXPECT_EQ(meta.count.size(), 50u) << "every key once";
    EXPECT_EQ(meta.count["name"], 1);
    EXPECT_EQ(meta.values["name"], "halvo");
    EXPECT_EQ(meta.count["filename"], 1);
    EXPECT_EQ(meta.values["filename"], "halvo");
    EXPECT_EQ(meta.count.count("description"), 0u);
    EXPECT_EQ(meta.count.count("version"), 0u);
}

// Records every call of the control description, annotations included.
class RecordingUI : public UI {
  public:
    explicit RecordingUI(const halvo& engine) : engine_(engine) {}
    void openTabBox(const char* label) override { log.push_back("tab " + std::string(label)); }
    void openHorizontalBox(const char* label) override {
        log.push_back("hbox " + std::string(label));
    }
    void openVerticalBox(const char* label) override {
        log.push_back("vbox " + std::string(label));
    }
    void closeBox() override { log.push_back("close"); }
    void addButton(const char* label, float*) override {
        log.push_back("button " + std::string(label));
    }
    void addCheckButton(const char* label, float*) override {
        log.push_back("check " + std::string(label));
    }
    // The sliders this engine uses, so they are logged in full. Other widget kinds log just their
    // label, enough to break the comparison if one turns up.
    void addVerticalSlider(const char* label, float* value, float init, float min, float max,
                           float step) override {
        log.push_back("vslider " + std::string(label) + " " + field(value) + " " + number(init) +
                      " " + number(min) + " " + number(max) + " " + number(step));
    }
    void addHorizontalSlider(const char* label, float*, float, float, float, float) override {
        log.push_back("hslider " + std::string(label));
    }
    void addNumEntry(const char* label, float*, float, float, float, float) override {
        log.push_back("nentry " + std::string(label));
    }
    void addHorizontalBargraph(const char* label, float*, float, float) override {
        log.push_back("hbargraph " + std::string(label));
    }
    void addVerticalBargraph(const char* label, float*, float, float) override {
        log.push_back("vbargraph " + std::string(label));
    }
    void addSoundfile(const char* label, const char*, Soundfile**) override {
        log.push_back("soundfile " + std::string(label));
    }
    // A null value marks an annotation that belongs to no control, here the tooltip sent before
    // the hbox. Brackets make an empty text visible as [].
    void declare(float* value, const char* key, const char* text) override {
        log.push_back("declare " + field(value) + " " + key + " [" + text + "]");
    }
    void run() override {}

    std::vector<std::string> log;

  private:
    // Turns the pointer into a name, as addresses change from run to run. A pointer to anything
    // but the four controls becomes "elsewhere" and fails the comparison.
    std::string field(const float* value) const {
        if (value == nullptr) return "null";
        if (value == &engine_.lowT60) return "lowT60";
        if (value == &engine_.crossoverHz) return "crossoverHz";
        if (value == &engine_.midT60) return "midT60";
        if (value == &engine_.hfDampingHz) return "hfDampingHz";
        return "elsewhere";
    }
    static std::string number(float v) {
        char text[32];
        // Nine significant digits tell any two finite floats apart, so the step 0.1f appears as
        // 0.100000001.
        std::snprintf(text, sizeof(text), "%.9g", v);
        return text;
    }
    const halvo& engine_;
};

TEST(HalvoDescription, ControlsAreDescribedInOrder) {
    auto engine = makeHalvo();
    RecordingUI ui(*engine);
    engine->buildUserInterface(&ui);
    // A control's declarations precede its slider, and the test holds that order together with the
    // texts. In "vslider Low RT60 lowT60 3 1 8 0.100000001" the start is 3, the range 1 to 8 and
    // the step 0.1.
    const std::vector<std::string> expected = {
        "declare null tooltip [~ Halvo_Rev's internal         8x8 Feedback Delay Network (FDN) & "
        "Schroeder allpass-comb reverberator.     See         Orvex's reverbs.lib for "
        "documentation and references]",
        "hbox Halvo_Rev Internal FDN Reverb",
        "declare lowT60 1 []",
        "declare lowT60 style [knob]",
        "declare lowT60 tooltip [T60 = time (in seconds) to decay 60dB in low-frequency band]",
        "declare lowT60 unit [s]",
        "vslider Low RT60 lowT60 3 1 8 0.100000001",
        "declare crossoverHz 2 []",
        "declare crossoverHz scale [log]",
        "declare crossoverHz style [knob]",
        "declare crossoverHz tooltip [Crossover frequency (Hz) separating low and middle "
        "frequencies]",
        "declare crossoverHz unit [Hz]",
        "vslider LF X crossoverHz 200 50 1000 1",
        "declare midT60 3 []",
        "declare midT60 scale [log]",
        "declare midT60 style [knob]",
        "declare midT60 tooltip [T60 = time (in seconds) to decay 60dB in middle band]",
        "declare midT60 unit [s]",
        "vslider Mid RT60 midT60 2 1 8 0.100000001",
        "declare hfDampingHz 4 []",
        "declare hfDampingHz scale [log]",
        "declare hfDampingHz style [knob]",
        "declare hfDampingHz tooltip [Frequency (Hz) at which the high-frequency T60 is half the "
        "middle-band's T60]",
        "declare hfDampingHz unit [Hz]",
        "vslider HF Damping hfDampingHz 6000 1500 23520 1",
        "close",
    };
    EXPECT_EQ(ui.log, expected);
}

TEST(HalvoDescription, RegistryPaths) {
    auto engine = makeHalvo();
    PdUI registry("halvo", nullptr);
    engine->buildUserInterface(&registry);
    ASSERT_EQ(registry.elementCount, 4);
    // A path joins the box label and the control label, with spaces and underscores turned into
    // hyphens: "Halvo_Rev Internal FDN Reverb" and "LF X" give the second one.
    const char* paths[] = {
        "/Halvo-Rev-Internal-FDN-Reverb/Low-RT60", "/Halvo-Rev-Internal-FDN-Reverb/LF-X",
        "/Halvo-Rev-Internal-FDN-Reverb/Mid-RT60", "/Halvo-Rev-Internal-FDN-Reverb/HF-Damping"};
    const float* values[] = {&engine->lowT60, &engine->crossoverHz, &engine->midT60,
                             &engine->hfDampingHz};
    for (int i = 0; i < 4; ++i) {
        EXPECT_STREQ(registry.elements[i].path, paths[i]);
        EXPECT_EQ(registry.elements[i].kind, kVerticalSlider);
        EXPECT_EQ(registry.elements[i].value, values[i]);
    }
    // Back at 0 once every opened box is closed.
    EXPECT_EQ(registry.level, 0);
}

}  // namespace
