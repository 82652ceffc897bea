/*
 * Drives one plug-in of a built bundle through lilv, so that tests can feed it signals and events
 * and read back its output. The constructor loads the bundle, instantiate groups the ports by kind
 * and activates the plug-in, and render then runs it block by block. Control and MIDI ports stay
 * connected to member buffers from instantiate on, whereas audio ports are connected to buffers
 * local to each render. A render needs an instantiate that returned true, and the instance keeps
 * its state from one render to the next.
 */
#include "lv2_host.hpp"

#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/midi/midi.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace lv2test {

namespace {

// Room for the MIDI sequence of one block; the events of a block, with their headers and padding,
// must fit in it.
constexpr std::size_t kAtomBufferBytes = 1 << 16;
// Put before a plug-in's name to form the URI looked up, so it must match the URIs the bundle
// declares.
constexpr const char* kUriPrefix = "urn:orvex:lv2:";

}  // namespace

Host::Host() : world_(lilv_world_new()) {
    const char* bundle = std::getenv("ORVEX_LV2_BUNDLE");
    std::string path = bundle != nullptr ? bundle : ORVEX_LV2_BUNDLE_DIR;
    // lilv takes a bundle as a directory URI, which must end in a slash.
    if (path.back() != '/') path += '/';
    LilvNode* uri = lilv_new_file_uri(world_, nullptr, path.c_str());
    lilv_world_load_bundle(world_, uri);
    lilv_node_free(uri);
    // Gives 8192 elements of 8 bytes. The size never changes afterwards, so the address connected
    // to the MIDI port stays valid.
    atomBuffer_.resize(kAtomBufferBytes / sizeof(uint64_t));
}

Host::~Host() {
    // The instance goes first, as its plug-in belongs to the world freed next.
    release();
    lilv_world_free(world_);
}

// May be called with no instance. One that exists has always been activated, because instantiate
// has no exit between creating and activating it.
void Host::release() {
    if (instance_ != nullptr) {
        lilv_instance_deactivate(instance_);
        lilv_instance_free(instance_);
    }
    instance_ = nullptr;
}

// Lets the C callback reach the member function: the handle is the Host that instantiate put in
// the feature.
uint32_t Host::mapUri(void* handle, const char* uri) {
    return static_cast<Host*>(handle)->map(uri);
}

// A URID is the position in the list plus one, since 0 is reserved in LV2: the first URI gets 1,
// the second 2. Entries are never removed, so numbers hold for the life of the Host.
uint32_t Host::map(const char* uri) {
    const auto found = std::find(uris_.begin(), uris_.end(), uri);
    if (found != uris_.end()) return static_cast<uint32_t>(found - uris_.begin()) + 1;
    uris_.emplace_back(uri);
    return static_cast<uint32_t>(uris_.size());
}

bool Host::instantiate(const std::string& name, double rate) {
    release();
    inputPorts_.clear();
    outputPorts_.clear();
    controls_.clear();
    midiPort_ = -1;
    LilvNode* uri = lilv_new_uri(world_, (kUriPrefix + name).c_str());
    plugin_ = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world_), uri);
    lilv_node_free(uri);
    if (plugin_ == nullptr) return false;

    LV2_URID_Map mapFeature{this, mapUri};
    LV2_Feature mapping{LV2_URID__map, &mapFeature};
    // The null pointer ends the list for the plug-in.
    const LV2_Feature* features[] = {&mapping, nullptr};
    instance_ = lilv_plugin_instantiate(plugin_, rate, features);
    if (instance_ == nullptr) return false;

    LilvNode* audio = lilv_new_uri(world_, LV2_CORE__AudioPort);
    LilvNode* control = lilv_new_uri(world_, LV2_CORE__ControlPort);
    LilvNode* input = lilv_new_uri(world_, LV2_CORE__InputPort);
    LilvNode* atom = lilv_new_uri(world_, LV2_ATOM__AtomPort);
    const uint32_t ports = lilv_plugin_get_num_ports(plugin_);
    // Sized before any port is connected, because the ports hold addresses into this vector and
    // resizing it later would leave them dangling.
    controlValues_.assign(ports, 0.0f);
    std::vector<float> defaults(ports, 0.0f);
    minima_.assign(ports, 0.0f);
    maxima_.assign(ports, 0.0f);
    lilv_plugin_get_port_ranges_float(plugin_, minima_.data(), maxima_.data(), defaults.data());
    for (uint32_t p = 0; p < ports; ++p) {
        const LilvPort* port = lilv_plugin_get_port_by_index(plugin_, p);
        const bool isInput = lilv_port_is_a(plugin_, port, input);
        if (lilv_port_is_a(plugin_, port, audio)) {
            (isInput ? inputPorts_ : outputPorts_).push_back(p);
        } else if (lilv_port_is_a(plugin_, port, control)) {
            // lilv reports a missing default as NaN, which becomes 0 here.
            controlValues_[p] = std::isnan(defaults[p]) ? 0.0f : defaults[p];
            controls_[lilv_node_as_string(lilv_port_get_symbol(plugin_, port))] = p;
            lilv_instance_connect_port(instance_, p, &controlValues_[p]);
        } else if (lilv_port_is_a(plugin_, port, atom)) {
            midiPort_ = static_cast<int32_t>(p);
            lilv_instance_connect_port(instance_, p, atomBuffer_.data());
        }
    }
    for (LilvNode* node : {audio, control, input, atom}) lilv_node_free(node);
    lilv_instance_activate(instance_);
    return true;
}

// The port is already connected to this value, so the next run sees it. An unknown symbol throws
// std::out_of_range.
void Host::setControl(const std::string& symbol, float value) {
    controlValues_[controls_.at(symbol)] = value;
}

// The map is ordered by symbol, so pairs with the index first are sorted to recover port order.
std::vector<std::string> Host::controlSymbols() const {
    std::vector<std::pair<uint32_t, std::string>> byIndex;
    for (const auto& [symbol, index] : controls_) byIndex.emplace_back(index, symbol);
    std::sort(byIndex.begin(), byIndex.end());
    std::vector<std::string> symbols;
    for (const auto& entry : byIndex) symbols.push_back(entry.second);
    return symbols;
}

// The block length must be above zero, or the loop would not advance. Event frames count from the
// start of this call, not from earlier renders.
std::vector<Signal> Host::render(const std::vector<Signal>& input, uint32_t frames, uint32_t block,
                                 const std::vector<MidiEvent>& events) {
    std::vector<Signal> output(outputPorts_.size(), Signal(frames, 0.0f));
    std::vector<Signal> inBlock(inputPorts_.size(), Signal(block));
    std::vector<Signal> outBlock(outputPorts_.size(), Signal(block));
    for (std::size_t c = 0; c < inputPorts_.size(); ++c)
        lilv_instance_connect_port(instance_, inputPorts_[c], inBlock[c].data());
    for (std::size_t c = 0; c < outputPorts_.size(); ++c)
        lilv_instance_connect_port(instance_, outputPorts_[c], outBlock[c].data());
    const uint32_t midiType = map(LV2_MIDI__MidiEvent);
    const uint32_t sequenceType = map(LV2_ATOM__Sequence);
    for (uint32_t start = 0; start < frames; start += block) {
        // For 1000 frames in blocks of 64, fifteen full blocks cover 960 and the last one runs 40.
        const uint32_t n = std::min(block, frames - start);
        for (std::size_t c = 0; c < inputPorts_.size(); ++c)
            std::copy(input[c].begin() + start, input[c].begin() + start + n, inBlock[c].begin());
        if (midiPort_ >= 0) {
            // The block's events, as a sequence of frame-stamped MIDI atoms.
            auto* sequence = reinterpret_cast<LV2_Atom_Sequence*>(atomBuffer_.data());
            sequence->atom.type = sequenceType;
            // The size leaves out the atom's own header but counts the body's unit and pad, so an
            // empty sequence has size 8. Resetting it drops the previous block's events.
            sequence->atom.size = sizeof(LV2_Atom_Sequence_Body);
            sequence->body.unit = 0;
            sequence->body.pad = 0;
            for (const MidiEvent& event : events) {
                // With blocks of 64, an event at frame 64 goes to the second block at offset 0.
                // Events are appended in the order given, so those of one block should come in
                // ascending frames.
                if (event.frame < start || event.frame >= start + n) continue;
                auto* at = reinterpret_cast<uint8_t*>(&sequence->body) + sequence->atom.size;
                auto* atomEvent = reinterpret_cast<LV2_Atom_Event*>(at);
                atomEvent->time.frames = event.frame - start;
                atomEvent->body.type = midiType;
                atomEvent->body.size = static_cast<uint32_t>(event.bytes.size());
                if (!event.bytes.empty())
                    std::memcpy(atomEvent + 1, event.bytes.data(), event.bytes.size());
                // Each event starts on an 8-byte boundary: a 3-byte note after its 16-byte header
                // takes 19 bytes, padded to 24. The event's own size stays 3.
                sequence->atom.size += lv2_atom_pad_size(
                    static_cast<uint32_t>(sizeof(LV2_Atom_Event) + event.bytes.size()));
            }
        }
        // The hook encloses the run alone, keeping this host's copying and event building out of
        // what it observes.
        if (aroundRun != nullptr) aroundRun(true);
        lilv_instance_run(instance_, n);
        ++runs_;
        if (aroundRun != nullptr) aroundRun(false);
        for (std::size_t c = 0; c < outputPorts_.size(); ++c)
            std::copy(outBlock[c].begin(), outBlock[c].begin() + n, output[c].begin() + start);
    }
    return output;
}

}  // namespace lv2test
