// Fuzzes an LV2 instrument's keyboard (lv2/keyboard.hpp) the way a host
// drives it between blocks: any MIDI bytes, cut into events anywhere,
// blocks of 1 to 4096 samples, any "tuning" value, clears in between, at a
// rate from 8000 to 192000.
//
// Besides the sanitizers' checks: with the engine's own controls at their
// defaults, every output sample is finite, whatever the bytes.
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz_input.hpp"
#include "keyboard_under_test.hpp"
#include "pd_ui.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    std::unique_ptr<KeyboardUnderTest> keyboard(new KeyboardUnderTest);
    if (!keyboard) fuzzinput::fail("keyboard allocation failed");
    keyboard->init(in.ConsumeIntegralInRange(8000, 192000));
    PdUI registry("keyboard", nullptr);
    keyboard->buildUserInterface(&registry);
    float* tuning = nullptr;
    for (int32_t i = 0; i < registry.elementCount; ++i) {
        const std::string path = registry.elements[i].path;
        if (path.size() >= 7 && path.compare(path.size() - 7, 7, "/tuning") == 0)
            tuning = registry.elements[i].value;
    }
    std::vector<float> output(4096);
    float* outputs[] = {output.data()};
    int samples = 0;
    while (in.remaining_bytes() > 0 && samples < (1 << 18)) {
        switch (in.ConsumeIntegralInRange(0, 5)) {
            case 0:
            case 1: {
                const std::vector<uint8_t> bytes =
                    in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange(0, 12));
                keyboard->takeMidi(bytes.data(), static_cast<uint32_t>(bytes.size()));
                break;
            }
            case 2:
                if (tuning != nullptr) *tuning = fuzzinput::anyFloat(in);
                break;
            case 3:
                keyboard->instanceClear();
                break;
            default: {
                const int n = fuzzinput::blockLength(in);
                keyboard->compute(n, nullptr, outputs);
                for (int j = 0; j < n; ++j) {
                    if (fuzzinput::nonFinite(output[j]))
                        fuzzinput::fail("non-finite output sample");
                }
                samples += n;
            }
        }
    }
    return 0;
}
