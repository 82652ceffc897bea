// A small LV2 host on lilv, for the tests: loads the built bundle, makes an
// instance of one plug-in, sets its control ports by symbol, and runs it
// over a whole signal in blocks of a chosen length, with MIDI events at
// chosen frames.
#pragma once

#include <lilv/lilv.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace lv2test {

using Signal = std::vector<float>;

struct MidiEvent {
    uint32_t frame;  // from the start of the render
    std::vector<uint8_t> bytes;
};

class Host {
  public:
    // Loads the bundle (ORVEX_LV2_BUNDLE in the environment, else the build's).
    Host();
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Makes an instance of plug-in `name` ("piano") at `rate`, activated,
    // every control port at its default. False when it cannot.
    bool instantiate(const std::string& name, double rate);

    // The number of audio inputs and outputs.
    int inputs() const { return static_cast<int>(inputPorts_.size()); }
    int outputs() const { return static_cast<int>(outputPorts_.size()); }
    // Whether the plug-in has a control port `symbol`, and sets it.
    bool hasControl(const std::string& symbol) const { return controls_.count(symbol) != 0; }
    void setControl(const std::string& symbol, float value);
    float control(const std::string& symbol) const { return controlValues_[controls_.at(symbol)]; }
    // The symbols of the control ports, in port order.
    std::vector<std::string> controlSymbols() const;
    // The range a control port declares.
    float minimum(const std::string& symbol) const { return minima_[controls_.at(symbol)]; }
    float maximum(const std::string& symbol) const { return maxima_[controls_.at(symbol)]; }
    // How many times run() has been called.
    long runs() const { return runs_; }

    // Runs `frames` frames in blocks of `block` (the last one shorter),
    // `input` holding one signal per audio input (at least `frames` long);
    // returns one signal per output. Events are sent in the block that
    // holds their frame, at their offset in it.
    std::vector<Signal> render(const std::vector<Signal>& input, uint32_t frames, uint32_t block,
                               const std::vector<MidiEvent>& events = {});

    // The URID of `uri` in this host's map.
    uint32_t map(const char* uri);

    // Called just before (true) and just after (false) each run() of the
    // plug-in, when set: a test watches what run() itself does.
    void (*aroundRun)(bool entering) = nullptr;

  private:
    static uint32_t mapUri(void* handle, const char* uri);
    void release();

    LilvWorld* world_;
    const LilvPlugin* plugin_ = nullptr;
    LilvInstance* instance_ = nullptr;
    std::vector<std::string> uris_;
    std::vector<uint32_t> inputPorts_, outputPorts_;
    std::map<std::string, uint32_t> controls_;
    std::vector<float> controlValues_;  // by port index
    std::vector<float> minima_, maxima_;
    long runs_ = 0;
    int32_t midiPort_ = -1;
    std::vector<uint64_t> atomBuffer_;  // the MIDI port's sequence, 8-byte aligned
};

}  // namespace lv2test
