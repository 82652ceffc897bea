// Drives any engine through its contract, as the adapter does, and checks
// every block: each output sample written, and (when asked) finite. Keeps a
// log of what it did, so that a failure shows how to reproduce it.
#pragma once

#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine_catalog.hpp"
#include "pd_ui.hpp"

namespace invariants {

// A NaN that no arithmetic produces (signalling, with its own payload): an
// output sample still holding it after compute was never written.
constexpr uint32_t kUnwrittenBits = 0x7fa0deadu;

inline uint32_t bitsOf(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}

// Infinity or NaN, by the exponent bits.
inline bool nonFinite(float value) { return (bitsOf(value) & 0x7f800000u) == 0x7f800000u; }

// A control the engine reads (bargraphs, which it writes, are left out).
struct Control {
    std::string path;
    float* value;
    float minimum;
    float maximum;
    bool twoState;  // a button or check box: 0 or 1
};

enum class InputSignal { kNoise, kSilence, kHostile };

struct BlockCheck {
    bool allWritten = true;
    bool allFinite = true;
};

class Driver {
  public:
    Driver(const EngineKind& kind, int rate, uint32_t seed)
        : engine_(kind.create()), registry_(kind.name, nullptr), random_(seed) {
        init(rate);
        engine_->buildUserInterface(&registry_);
        for (int32_t i = 0; i < registry_.elementCount; ++i) {
            const ControlElement& e = registry_.elements[i];
            if (e.kind == kVerticalBargraph || e.kind == kHorizontalBargraph) continue;
            controls_.push_back(
                {e.path, e.value, e.minimum, e.maximum, e.kind == kButton || e.kind == kCheckbox});
        }
        inputs_.resize(engine_->getNumInputs());
        outputs_.resize(engine_->getNumOutputs());
    }

    dsp& engine() { return *engine_; }
    // Restarts the driver's random stream (input noise and picked values).
    void reseed(uint32_t seed) { random_.seed(seed); }
    const std::vector<Control>& controls() const { return controls_; }
    std::mt19937& random() { return random_; }
    const std::vector<std::vector<float>>& outputs() const { return outputs_; }

    void init(int rate) {
        engine_->init(rate);
        log_ << "init " << rate << "\n";
    }

    void set(const Control& control, float value) {
        *control.value = value;
        log_ << "set " << control.path << " " << value << "\n";
    }

    // A value inside the control's registered range, often one of its ends.
    float inRangeValue(const Control& control) {
        if (control.twoState) return static_cast<float>(random_() & 1u);
        switch (random_() % 4) {
            case 0:
                return control.minimum;
            case 1:
                return control.maximum;
            default:
                return std::uniform_real_distribution<float>(control.minimum,
                                                             control.maximum)(random_);
        }
    }

    bool hasRange(const Control& control) const { return control.minimum <= control.maximum; }

    // Runs `blocks` blocks of `count` samples and checks every output sample.
    BlockCheck run(int count, int blocks, InputSignal input) {
        log_ << "compute " << blocks << " x " << count << "\n";
        BlockCheck check;
        for (int block = 0; block < blocks; ++block) {
            std::vector<float*> in, out;
            for (auto& channel : inputs_) {
                channel.resize(count);
                for (float& sample : channel) sample = inputSample(input);
                in.push_back(channel.data());
            }
            for (auto& channel : outputs_) {
                channel.assign(count, fromBits(kUnwrittenBits));
                out.push_back(channel.data());
            }
            engine_->compute(count, in.empty() ? nullptr : in.data(), out.data());
            for (const auto& channel : outputs_) {
                for (float sample : channel) {
                    check.allWritten &= bitsOf(sample) != kUnwrittenBits;
                    check.allFinite &= !nonFinite(sample);
                }
            }
        }
        return check;
    }

    // What the driver did so far, one step a line.
    std::string log() const { return log_.str(); }

  private:
    static float fromBits(uint32_t bits) {
        float value;
        std::memcpy(&value, &bits, sizeof(value));
        return value;
    }

    float inputSample(InputSignal input) {
        static const float kHostile[] = {std::numeric_limits<float>::quiet_NaN(),
                                         std::numeric_limits<float>::infinity(),
                                         -std::numeric_limits<float>::infinity(),
                                         3e38f,
                                         -1e30f,
                                         1e-40f};
        switch (input) {
            case InputSignal::kNoise:
                return std::uniform_real_distribution<float>(-1.0f, 1.0f)(random_);
            case InputSignal::kSilence:
                return 0.0f;
            default:
                return random_() % 4 == 0
                           ? kHostile[random_() % std::size(kHostile)]
                           : std::uniform_real_distribution<float>(-1.0f, 1.0f)(random_);
        }
    }

    std::unique_ptr<dsp> engine_;
    PdUI registry_;
    std::vector<Control> controls_;
    std::mt19937 random_;
    std::vector<std::vector<float>> inputs_;
    std::vector<std::vector<float>> outputs_;
    std::ostringstream log_;
};

}  // namespace invariants
