// The ports of an orvex LV2 plug-in, laid out from its engine's own
// description of its controls (the registry the Pd plug-ins read): the audio
// ports from the channel counts, a MIDI input for an instrument, the host's
// enable switch, then one control input per control the MIDI input does not
// play.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lv2_plugins.hpp"
#include "orvex_dsp.hpp"
#include "pd_ui.hpp"

namespace orvex {

// The registry, keeping each control's label beside it for the port's name.
class LabelledRegistry : public PdUI {
  public:
    explicit LabelledRegistry(const char* className) : PdUI(className, nullptr) {}

    std::vector<std::string> labels;  // one per element, "" where none was given

  protected:
    void registered(const char* label) override {
        labels.emplace_back(label != nullptr ? label : "");
    }
};

struct ControlPort {
    int32_t element;     // the registry element the port sets
    std::string symbol;  // from the control's path
    std::string name;    // from its label
    float minimum;
    float maximum;
    float initial;
    float step;
    bool toggle;  // a button or a check box
};

struct PortLayout {
    int32_t numInputs;                  // audio inputs: ports 0 to numInputs - 1
    int32_t numOutputs;                 // audio outputs: the next numOutputs ports
    int32_t midiPort;                   // the MIDI input, -1 for an effect
    int32_t enablePort;                 // the host's enable switch (the bypass)
    std::vector<ControlPort> controls;  // ports enablePort + 1 on
    int32_t firstControl() const { return enablePort + 1; }
    int32_t portCount() const { return firstControl() + static_cast<int32_t>(controls.size()); }
};

// Lays out the ports of plug-in `info`, whose engine (initialised) has
// described its controls into `registry`. Throws nothing; an engine with an
// output display (a bar graph) gets no port for it.
PortLayout layOutPorts(const Lv2PluginInfo& info, dsp& engine, const LabelledRegistry& registry);

// Port symbols of the audio ports: "in_1", "out_1", ...
std::string audioSymbol(bool input, int32_t channel);

}  // namespace orvex
