// Fuzzes one engine through its contract: any control values (any bit
// pattern), block lengths from 1 to 4096, rates from -1e9 to 1e9,
// re-initialisation and clearing in between, any input signal.
//
// Besides the sanitizers' checks on every access and conversion:
// - every control's value pointer lies inside the engine object;
// - compute writes every output sample of every channel;
// - in the in-range mode (rate 8000 to 192000, every control inside its
//   registered range, inputs within [-1, 1]) every output sample is finite.
//   A button or check box is in range at 0 and 1: the two states it has.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine_under_test.hpp"
#include "fuzz_input.hpp"
#include "pd_ui.hpp"

namespace {

using fuzzinput::fail;

// A NaN no arithmetic produces (a signalling one with its own payload): an
// output sample still holding it was never written.
constexpr uint32_t kUnwrittenBits = 0x7fa0deadu;

constexpr int kMaxSamplesPerInput = 1 << 18;  // keeps one input fast

struct Control {
    std::string path;
    float* value;
    float minimum;
    float maximum;
    bool twoState;  // a button or check box
};

class EngineRun {
  public:
    EngineRun(FuzzedDataProvider& in, bool inRange)
        : in_(in), inRange_(inRange), trace_(std::getenv("ORVEX_FUZZ_TRACE") != nullptr) {}

    void run() {
        std::unique_ptr<dsp> engine(new EngineUnderTest);
        if (!engine) fail("engine allocation failed");
        engine_ = engine.get();
        init();
        PdUI registry(kEngineName, nullptr);
        engine_->buildUserInterface(&registry);
        collectControls(registry);
        inputs_.resize(engine_->getNumInputs());
        outputs_.resize(engine_->getNumOutputs());

        while (in_.remaining_bytes() > 0 && samplesRun_ < kMaxSamplesPerInput) {
            switch (in_.ConsumeIntegralInRange(0, 7)) {
                case 0:
                case 1:
                case 2:
                    setControl();
                    break;
                case 3:
                case 4:
                    computeBlocks();
                    break;
                case 5:
                    init();
                    break;
                case 6:
                    if (trace_) std::fprintf(stderr, "instanceClear\n");
                    engine_->instanceClear();
                    break;
                default:
                    if (trace_) std::fprintf(stderr, "instanceResetUserInterface\n");
                    engine_->instanceResetUserInterface();
                    break;
            }
        }
        computeBlocks();
    }

  private:
    void init() {
        const int rate =
            inRange_ ? in_.ConsumeIntegralInRange(8000, 192000) : fuzzinput::anyRate(in_);
        if (trace_) std::fprintf(stderr, "init %d\n", rate);
        engine_->init(rate);
    }

    void collectControls(const PdUI& registry) {
        const char* begin = reinterpret_cast<const char*>(engine_);
        const char* end = begin + sizeof(EngineUnderTest);
        for (int32_t i = 0; i < registry.elementCount; ++i) {
            const ControlElement& element = registry.elements[i];
            const char* at = reinterpret_cast<const char*>(element.value);
            if (at < begin || at + sizeof(float) > end)
                fail("control value outside the engine object");
            const bool output =
                element.kind == kVerticalBargraph || element.kind == kHorizontalBargraph;
            const bool twoState = element.kind == kButton || element.kind == kCheckbox;
            if (!output)
                controls_.push_back(
                    {element.path, element.value, element.minimum, element.maximum, twoState});
        }
    }

    void setControl() {
        if (controls_.empty()) return;
        const Control& control =
            controls_[in_.ConsumeIntegralInRange<std::size_t>(0, controls_.size() - 1)];
        if (!inRange_) {
            *control.value = fuzzinput::anyFloat(in_);
        } else if (control.twoState) {
            *control.value = in_.ConsumeBool() ? 1.0f : 0.0f;
        } else if (control.minimum <= control.maximum) {
            *control.value = fuzzinput::floatIn(in_, control.minimum, control.maximum);
        }
        if (trace_) std::fprintf(stderr, "set %s %.9g\n", control.path.c_str(), *control.value);
    }

    float inputSample(fuzzinput::Noise& noise, int mode) {
        switch (mode) {
            case 0:
                return noise.next();
            case 1:
                return 0.0f;
            default: {
                float value =
                    inRange_ ? fuzzinput::floatIn(in_, -1.0f, 1.0f) : fuzzinput::anyFloat(in_);
                return fuzzinput::bitsOf(value) == kUnwrittenBits ? 0.0f : value;
            }
        }
    }

    void computeBlocks() {
        const int count = fuzzinput::blockLength(in_);
        const int blocks = in_.ConsumeIntegralInRange(1, 16);
        const int inputMode = in_.ConsumeIntegralInRange(0, 2);
        fuzzinput::Noise noise(in_.ConsumeIntegral<uint32_t>());
        if (trace_)
            std::fprintf(stderr, "compute %d x %d, input mode %d\n", blocks, count, inputMode);
        for (int block = 0; block < blocks && samplesRun_ < kMaxSamplesPerInput; ++block) {
            // Exactly count samples per channel, so that the address sanitizer
            // sees any access past the block.
            std::vector<float*> inputPointers, outputPointers;
            for (auto& channel : inputs_) {
                channel.assign(count, 0.0f);
                for (float& sample : channel) sample = inputSample(noise, inputMode);
                inputPointers.push_back(channel.data());
            }
            for (auto& channel : outputs_) {
                channel.assign(count, fuzzinput::fromBits(kUnwrittenBits));
                outputPointers.push_back(channel.data());
            }
            engine_->compute(count, inputs_.empty() ? nullptr : inputPointers.data(),
                             outputPointers.data());
            samplesRun_ += count;
            for (const auto& channel : outputs_) {
                for (float sample : channel) {
                    if (fuzzinput::bitsOf(sample) == kUnwrittenBits)
                        fail("output sample not written");
                    if (inRange_ && fuzzinput::nonFinite(sample))
                        fail("non-finite output with every control inside its range");
                }
            }
        }
    }

    FuzzedDataProvider& in_;
    const bool inRange_;
    const bool trace_;  // print every step, to describe a finding
    dsp* engine_ = nullptr;
    std::vector<Control> controls_;
    std::vector<std::vector<float>> inputs_;
    std::vector<std::vector<float>> outputs_;
    int samplesRun_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const bool inRange = in.ConsumeBool();
    EngineRun(in, inRange).run();
    return 0;
}
