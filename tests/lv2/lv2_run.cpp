// The test host as a program, for measurements (tools/bench-lv2.sh): runs
// one plug-in of the bundle for a while in blocks of a given length, an
// instrument holding a note struck at the start, an effect fed noise.
//
//   orvex_lv2_run NAME SECONDS [BLOCK [SYMBOL=VALUE...]]
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "lv2_host.hpp"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s NAME SECONDS [BLOCK [SYMBOL=VALUE...]]\n", argv[0]);
        return 2;
    }
    constexpr double kRate = 48000;
    const std::string name = argv[1];
    const uint32_t frames = static_cast<uint32_t>(std::atof(argv[2]) * kRate);
    const uint32_t block = argc > 3 ? static_cast<uint32_t>(std::atoi(argv[3])) : 64;
    lv2test::Host host;
    if (frames == 0 || block == 0 || !host.instantiate(name, kRate)) {
        std::fprintf(stderr, "cannot run %s\n", name.c_str());
        return 1;
    }
    for (int i = 4; i < argc; ++i) {
        const std::string setting = argv[i];
        const std::size_t equals = setting.find('=');
        if (equals == std::string::npos || !host.hasControl(setting.substr(0, equals))) {
            std::fprintf(stderr, "no control %s\n", setting.c_str());
            return 1;
        }
        host.setControl(setting.substr(0, equals),
                        std::strtof(setting.c_str() + equals + 1, nullptr));
    }
    std::vector<lv2test::Signal> input(host.inputs(), lv2test::Signal(frames));
    std::mt19937 random(3);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    for (lv2test::Signal& channel : input) {
        for (float& sample : channel) sample = noise(random);
    }
    const std::vector<lv2test::MidiEvent> note = {{0, {0x90, 60, 100}}};
    const std::vector<lv2test::Signal> output = host.render(input, frames, block, note);
    // Ends with the plug-in still loaded: a counter that charges instructions
    // to the files mapped at exit (tools/arm/insn-count.c) still finds its code.
    std::fflush(stdout);
    std::_Exit(output.empty() ? 1 : 0);
}
