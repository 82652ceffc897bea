// The test host as a program, for measurements (tools/bench-lv2.sh): runs
// one plug-in of the bundle in blocks of a given length, an instrument
// holding a note struck at the start, an effect fed noise.
//
//   orvex_lv2_run NAME SECONDS [BLOCK [SYMBOL=VALUE...]]
//   orvex_lv2_run NAME events [BLOCK]
//
// The second form runs the events a plug-in's worst blocks come from, a
// phase each, and prints "phase NAME RUNS" for each, RUNS being its number
// of run() calls: the first blocks, steady audio, every control changed
// every block, a switch off and on (the fades), every control far out of
// range, a block of every control at NaN (the guard's clear) and, for an
// instrument, a sixteen-note chord.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "lv2_host.hpp"

namespace {

constexpr double kRate = 48000;
constexpr uint32_t kPhaseFrames = 12000;  // a quarter of a second

using lv2test::Host;
using lv2test::MidiEvent;
using lv2test::Signal;

std::vector<Signal> noise(const Host& host, uint32_t frames) {
    std::vector<Signal> input(host.inputs(), Signal(frames));
    std::mt19937 random(3);
    std::uniform_real_distribution<float> sample(-0.5f, 0.5f);
    for (Signal& channel : input) {
        for (float& value : channel) value = sample(random);
    }
    return input;
}

const std::vector<MidiEvent> kNote = {{0, {0x90, 60, 100}}};

// Runs one phase of the score and reports its run() calls.
template <class Run>
void phase(Host& host, const char* name, Run run) {
    const long before = host.runs();
    run();
    std::printf("phase %s %ld\n", name, host.runs() - before);
}

// The whole score of events, in blocks of `block`.
void runEvents(Host& host, uint32_t block, bool instrument) {
    const std::vector<Signal> input = noise(host, kPhaseFrames);
    const std::vector<std::string> symbols = host.controlSymbols();
    const auto setAll = [&](float value) {
        for (const std::string& symbol : symbols) {
            if (symbol != "enabled") host.setControl(symbol, value);
        }
    };
    // The settings the score starts from, and returns to after each phase.
    std::vector<float> settings;
    for (const std::string& symbol : symbols) settings.push_back(host.control(symbol));
    const auto defaults = [&] {
        for (std::size_t c = 0; c < symbols.size(); ++c) host.setControl(symbols[c], settings[c]);
    };
    phase(host, "start", [&] { host.render(input, kPhaseFrames, block, kNote); });
    phase(host, "steady", [&] { host.render(input, kPhaseFrames, block); });
    phase(host, "controls", [&] {
        std::mt19937 random(9);
        std::uniform_real_distribution<float> share(0.0f, 1.0f);
        for (uint32_t done = 0; done < kPhaseFrames; done += block) {
            for (const std::string& symbol : symbols) {
                if (symbol == "enabled") continue;
                const float low = host.minimum(symbol), high = host.maximum(symbol);
                host.setControl(symbol, low + share(random) * (high - low));
            }
            host.render(input, block < kPhaseFrames - done ? block : kPhaseFrames - done, block);
        }
        defaults();
    });
    phase(host, "fade", [&] {
        host.setControl("enabled", 0.0f);
        host.render(input, kPhaseFrames / 2, block);
        host.setControl("enabled", 1.0f);
        host.render(input, kPhaseFrames - kPhaseFrames / 2, block);
    });
    const std::vector<MidiEvent> note = instrument ? kNote : std::vector<MidiEvent>{};
    phase(host, "out-of-range", [&] {
        setAll(1e30f);
        host.render(input, kPhaseFrames, block, note);
        defaults();
    });
    phase(host, "clear", [&] {
        setAll(NAN);
        host.render(input, block, block);
        defaults();
        host.render(input, kPhaseFrames - block, block, note);
    });
    if (instrument) {
        std::vector<MidiEvent> chord;
        for (int v = 0; v < 16; ++v)
            chord.push_back({0, {0x90, static_cast<uint8_t>(36 + 3 * v), 100}});
        phase(host, "note-on", [&] { host.render(input, kPhaseFrames, block, chord); });
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s NAME SECONDS|events [BLOCK [SYMBOL=VALUE...]]\n", argv[0]);
        return 2;
    }
    const std::string name = argv[1];
    const bool events = std::string(argv[2]) == "events";
    const uint32_t frames =
        events ? kPhaseFrames : static_cast<uint32_t>(std::atof(argv[2]) * kRate);
    const uint32_t block = argc > 3 ? static_cast<uint32_t>(std::atoi(argv[3])) : 64;
    Host host;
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
    if (events) {
        runEvents(host, block, host.inputs() == 0);
    } else {
        host.render(noise(host, frames), frames, block, kNote);
    }
    // Ends with the plug-in still loaded: a counter that charges instructions
    // to the files mapped at exit (tools/arm/insn-count.c) still finds its code.
    std::fflush(stdout);
    std::_Exit(0);
}
