// Fuzzes one plug-in's Pd unit (creation, messages, the dsp method, the
// perform routine, destruction) on the Pd stand-in: arbitrary creation atoms,
// selectors and atom lists (floats of any value, symbols, too many atoms),
// interleaved with blocks of audio, chain rebuilds at any block length,
// "active" messages and re-creation.
//
// Invariants besides the sanitizers':
// - the object has the inlets and outlets the load line announces;
// - everything on the control outlet is a control report, a value reply or
//   the activation reply, well formed; nothing appears on the console but the
//   two documented errors, filled with the object's display name;
// - a value written to a control path reads back bit for bit; unusable
//   arguments print one error per control named and change nothing;
// - "active" reads back the truncated value last written;
// - with finite inputs (|x| <= 1e30) no non-finite sample leaves the object.
#include <cmath>
#include <cstdio>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "dsp_util.hpp"
#include "engine_under_test.hpp"
#include "fuzz_input.hpp"
#include "pd_standin.hpp"

namespace {

using fuzzinput::fail;

// Larger inputs are still fed to the object, but a block that contains one skips the check for
// finite output.
constexpr float kLargestCheckedInput = 1e30f;
// The selectors that mark a message on the control outlet as a control report; checkSentShape
// treats any other selector as a reply.
constexpr const char* kKindNames[] = {"button", "checkbox",  "vslider",  "hslider",
                                      "nentry", "vbargraph", "hbargraph"};

// Both counts are parsed from the load line in LLVMFuzzerInitialize, before the first session, and
// do not change afterwards.
int announcedInputs = -1;
int announcedOutputs = -1;

// The size test comes first because the unsigned subtraction would wrap for a text shorter than
// the ending, such as "active" against "/active".
bool endsWith(const std::string& text, const std::string& ending) {
    return text.size() >= ending.size() &&
           text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

// Lets create() compare names without regard to how slashes are placed or merged: the instance
// "a//b" becomes "ab", which is a prefix of "/a/b/gain" reduced to "abgain".
std::string withoutSlashes(const std::string& text) {
    std::string kept;
    for (char c : text) {
        if (c != '/') kept += c;
    }
    return kept;
}

// One fuzz input's life of a plug-in object, run beside a small model of what the object should
// hold: its control paths, its activation value and its current dsp chain. Every operation drains
// the console and the control outlet before it ends, so a stray line or message is blamed on the
// step that caused it.
class Session {
  public:
    explicit Session(FuzzedDataProvider& in) : in_(in) {}

    void run() {
        create();
        // Ends after 300 operations or when the input runs out, whichever comes first. An empty
        // input still creates, checks and destroys one object. Of the 12 choices, four send random
        // messages and three run audio.
        for (int op = 0; op < 300 && in_.remaining_bytes() > 0; ++op) {
            switch (in_.ConsumeIntegralInRange(0, 11)) {
                case 0:
                case 1:
                case 2:
                case 3:
                    randomMessage();
                    break;
                case 4:
                    writeAndReadBack();
                    break;
                case 5:
                    unusableArguments();
                    break;
                case 6:
                    activation();
                    break;
                case 7:
                    rebuildChain();
                    break;
                case 8:
                case 9:
                case 10:
                    performBlocks();
                    break;
                default:
                    // The old object goes first because create() overwrites object_, the one
                    // pointer to it kept here.
                    standin::destroyObject(object_);
                    create();
                    break;
            }
        }
        standin::destroyObject(object_);
        expectConsole({});
    }

  private:
    t_atom anyAtom() {
        t_atom atom;
        switch (in_.ConsumeIntegralInRange(0, 7)) {
            case 0:
            case 1:
            case 2:
            case 3:
                SETFLOAT(&atom, fuzzinput::anyFloat(in_));
                break;
            case 4:
                atom.a_type = A_POINTER;  // a pointer atom, never read as a number
                atom.a_w.w_index = 0;
                break;
            default:
                SETSYMBOL(&atom, gensym(fuzzinput::anyText(in_, 64).c_str()));
                break;
        }
        return atom;
    }

    // One list in 16 may hold up to 300 atoms, to exercise long messages; the others have at most
    // three, where the valid forms are. Once the input is used up the draws return their minimum,
    // so the list is empty.
    std::vector<t_atom> anyAtoms() {
        const int count = in_.ConsumeIntegralInRange(0, 15) == 0
                              ? in_.ConsumeIntegralInRange(0, 300)
                              : in_.ConsumeIntegralInRange(0, 3);
        std::vector<t_atom> atoms;
        for (int i = 0; i < count; ++i) atoms.push_back(anyAtom());
        return atoms;
    }

    void create() {
        std::vector<t_atom> args;
        std::string instance;
        bool named = false;
        const int count = in_.ConsumeIntegralInRange(0, 6);
        for (int i = 0; i < count; ++i) {
            args.push_back(anyAtom());
            if (args.back().a_type == A_SYMBOL) {
                // Each symbol replaces the one before it, so the last symbol names the instance:
                // for the atoms a, 3, b the expected name is "b". Numbers and pointers are passed
                // over.
                instance = args.back().a_w.w_symbol->s_name;
                named = true;
            }
        }
        object_ = standin::createObject(static_cast<int>(args.size()), args.data());
        // Must be emptied before the bang below: checkSentShape accepts unknown paths only while
        // the map is empty, and the old object's paths would make it reject the new reports.
        paths_.clear();
        displayName_ = std::string(kClassName) + (named ? " " + instance : "");
        // The old chain entry carries the destroyed object's address, so no audio may run until
        // rebuildChain makes a new one.
        chain_.clear();
        expectedActive_ = 1;

        const standin::Shape shape = standin::shapeOf(object_);
        if (shape.signalInlets != announcedInputs || shape.controlInlets != 0)
            fail("signal inlets differ from the load line");
        // For two announced outputs the expected list is {false, true, true}: the control outlet,
        // then two signals.
        std::vector<bool> expectedOutlets(1 + announcedOutputs, true);
        expectedOutlets[0] = false;
        if (shape.outletIsSignal != expectedOutlets)
            fail("outlets are not one control outlet, then the signals");

        // The report names every control; each path starts with the instance name.
        sendAndCheck(&s_bang, {});
        for (const standin::SentMessage& report : takePending()) {
            const std::string path = report.atoms[0].a_w.w_symbol->s_name;
            if (withoutSlashes(path).compare(0, withoutSlashes(instance).size(),
                                             withoutSlashes(instance)) != 0)
                fail("path does not start with the instance name: " + path);
            // Several controls may share a path. The count tells readBack how many replies to
            // expect and unusableArguments how many errors.
            ++paths_[path];
        }
        activeCaptured_ = false;
        // With such a path the message "active" may concern that control, so the activation value
        // can no longer be predicted; activation() then does nothing and randomMessage leaves
        // expectedActive_ alone.
        for (const auto& entry : paths_) activeCaptured_ |= endsWith(entry.first, "/active");
        expectConsole({});
    }

    // Sends a message and checks what came out on the control outlet (kept for
    // the caller) and on the console (consumed).
    void sendAndCheck(t_symbol* selector, std::vector<t_atom> atoms) {
        standin::sendMessage(object_, selector, static_cast<int>(atoms.size()), atoms.data());
        std::vector<standin::SentMessage> sent = standin::takeSent();
        for (const standin::SentMessage& message : sent) checkSentShape(message);
        // The one line a message may print, in any number here; unusableArguments checks the exact
        // count.
        const std::string badArgument =
            "error: [orvex] " + displayName_ + ": bad control argument: " + selector->s_name;
        for (const std::string& line : standin::takeConsole()) {
            if (line != badArgument) fail("unexpected console line: " + line);
        }
        // Replaces what the previous call left, so a caller that wants the messages has to take
        // them before sending again.
        pending_ = std::move(sent);
    }

    // Accepts two forms: a report with a path symbol and five numbers, or a reply with exactly one
    // number. Callers rely on this when they read atoms[0] without looking at its type.
    void checkSentShape(const standin::SentMessage& message) {
        const std::vector<t_atom>& atoms = message.atoms;
        bool isReport = false;
        for (const char* kind : kKindNames) isReport |= message.selector == kind;
        if (isReport) {
            if (atoms.size() != 6 || atoms[0].a_type != A_SYMBOL) fail("malformed control report");
            for (std::size_t i = 1; i < 6; ++i) {
                if (atoms[i].a_type != A_FLOAT) fail("control report with a non-number");
            }
            const std::string path = atoms[0].a_w.w_symbol->s_name;
            if (path.empty() || path[0] != '/') fail("control report with a path without '/'");
            if (!paths_.empty() && paths_.count(path) == 0)
                fail("control report of an unknown path");
            return;
        }
        if (atoms.size() != 1 || atoms[0].a_type != A_FLOAT)
            fail("reply without exactly one number: " + message.selector);
        // A reply has to carry the full path, even when the message was addressed by a tail of it.
        if (message.selector != "active" && paths_.count(message.selector) == 0)
            fail("reply with an unknown selector: " + message.selector);
    }

    // Moving into the returned vector leaves pending_ empty, so messages are handed out once.
    std::vector<standin::SentMessage> takePending() { return std::move(pending_); }

    // Consumes the whole console and compares lines, order and count; an empty list demands
    // silence.
    void expectConsole(const std::vector<std::string>& expected) {
        const std::vector<std::string> lines = standin::takeConsole();
        if (lines == expected) return;
        std::string report = "console differs; expected:";
        for (const std::string& line : expected) report += "\n  " + line;
        report += "\ngot:";
        for (const std::string& line : lines) report += "\n  " + line;
        fail(report);
    }

    // Needs at least one path, since size() - 1 would wrap on an empty map; callers test for that
    // first.
    const std::string& anyPath() {
        auto it = paths_.begin();
        std::advance(it, in_.ConsumeIntegralInRange<std::size_t>(0, paths_.size() - 1));
        return it->first;
    }

    t_symbol* anySelector() {
        static const char* const kWords[] = {"",      "active", "bang", "list",
                                             "float", "symbol", "dsp",  "signal"};
        // 0 sends a full path, 1 and 2 a tail of one, 3 a fixed word and 4 free text. Without any
        // paths, 0 to 2 fall through to free text.
        const int choice = in_.ConsumeIntegralInRange(0, 4);
        if (!paths_.empty() && choice <= 2) {
            const std::string& path = anyPath();
            if (choice == 0) return gensym(path.c_str());
            // A tail of the path after one of its '/'.
            std::vector<std::size_t> slashes;
            for (std::size_t i = 0; i < path.size(); ++i) {
                if (path[i] == '/') slashes.push_back(i);
            }
            // There is at least one slash, because checkSentShape rejects a report whose path does
            // not start with one. For "/a/b/gain" the tails are "a/b/gain", "b/gain" and "gain".
            const std::size_t from =
                slashes[in_.ConsumeIntegralInRange<std::size_t>(0, slashes.size() - 1)];
            return gensym(path.substr(from + 1).c_str());
        }
        if (choice == 3) return gensym(in_.PickValueInArray(kWords));
        return gensym(fuzzinput::anyText(in_, 64).c_str());
    }

    void randomMessage() {
        t_symbol* selector = anySelector();
        std::vector<t_atom> atoms = anyAtoms();
        sendAndCheck(selector, atoms);
        takePending();
        // Only a single number counts as an activation write; with any other argument list the
        // expected value stays as it was. A write of 2.7 is expected to read back as 2.
        const bool activeWrite = std::string(selector->s_name) == "active" && atoms.size() == 1 &&
                                 atoms[0].a_type == A_FLOAT;
        if (activeWrite && !activeCaptured_)
            expectedActive_ = orvex::saturatingTrunc(atoms[0].a_w.w_float);
    }

    // Reads a full path: the one value every element with that path holds.
    std::vector<uint32_t> readBack(const std::string& path) {
        // A path sent without arguments is a query.
        sendAndCheck(gensym(path.c_str()), {});
        std::vector<uint32_t> values;
        for (const standin::SentMessage& reply : takePending()) {
            if (reply.selector != path) fail("reply for another path");
            values.push_back(fuzzinput::bitsOf(reply.atoms[0].a_w.w_float));
        }
        if (values.size() != static_cast<std::size_t>(paths_[path]))
            fail("not one reply per control");
        return values;
    }

    // The value may be NaN, infinite or outside the control's range and must still come back
    // unchanged from every control on the path. Bits are compared because NaN differs from itself
    // and -0 equals 0 as floats.
    void writeAndReadBack() {
        if (paths_.empty()) return;
        const std::string path = anyPath();
        t_atom value;
        SETFLOAT(&value, fuzzinput::anyFloat(in_));
        sendAndCheck(gensym(path.c_str()), {value});
        if (!takePending().empty()) fail("a write sent something");
        for (uint32_t bits : readBack(path)) {
            if (bits != fuzzinput::bitsOf(value.a_w.w_float))
                fail("value read back differs from the write");
        }
    }

    void unusableArguments() {
        if (paths_.empty()) return;
        const std::string path = anyPath();
        const std::vector<uint32_t> before = readBack(path);
        std::vector<t_atom> atoms = anyAtoms();
        // Turns the two usable forms into unusable ones: a lone number, which would be a write, is
        // doubled, and an empty list, which would be a query, gets a symbol.
        if (atoms.size() == 1 && atoms[0].a_type == A_FLOAT) atoms.push_back(atoms[0]);
        if (atoms.empty()) SETSYMBOL(&atoms.emplace_back(), gensym("x"));
        // Sent directly, because sendAndCheck would drain the console without counting the errors.
        // Two controls on one path must give two identical lines.
        standin::sendMessage(object_, gensym(path.c_str()), static_cast<int>(atoms.size()),
                             atoms.data());
        if (!standin::takeSent().empty()) fail("unusable arguments sent something");
        expectConsole(std::vector<std::string>(
            paths_[path], "error: [orvex] " + displayName_ + ": bad control argument: " + path));
        if (readBack(path) != before) fail("unusable arguments changed a value");
    }

    void activation() {
        if (activeCaptured_) return;
        randomMessageTo(gensym("active"));
        sendAndCheck(gensym("active"), {});
        const std::vector<standin::SentMessage> replies = takePending();
        if (replies.size() != 1 || replies[0].selector != "active")
            fail("not one activation reply");
        // Compared as floats because the reply is a float atom: a large integer is rounded by the
        // same conversion on this side.
        if (replies[0].atoms[0].a_w.w_float != static_cast<float>(expectedActive_))
            fail("activation reply differs from the value written");
    }

    void randomMessageTo(t_symbol* selector) {
        std::vector<t_atom> atoms = anyAtoms();
        sendAndCheck(selector, atoms);
        // An empty list is a query and may answer; anything else must stay silent, whether it is
        // usable or not.
        if (!takePending().empty() && !atoms.empty()) fail("an activation write sent something");
        if (atoms.size() == 1 && atoms[0].a_type == A_FLOAT)
            expectedActive_ = orvex::saturatingTrunc(atoms[0].a_w.w_float);
    }

    void rebuildChain() {
        blockLength_ = fuzzinput::blockLength(in_);
        const bool shared = in_.ConsumeBool();  // Pd may hand an input's memory out as an output
        float rate = 48000.0f;
        switch (in_.ConsumeIntegralInRange(0, 3)) {
            case 0:
                rate = 44100.0f;
                break;
            case 1:
                rate = fuzzinput::anyFloat(in_);
                break;
            default:
                break;
        }
        // Signal 0 belongs to the main inlet, which the announced inputs leave out. With two
        // inputs and two outputs there are five signals: inputs at 1 and 2, outputs at 3 and 4.
        const int channels = 1 + announcedInputs + announcedOutputs;
        vectors_.assign(channels, std::vector<float>(blockLength_, 0.0f));
        signals_.assign(channels, t_signal{blockLength_, nullptr, rate});
        for (int i = 0; i < channels; ++i) signals_[i].s_vec = vectors_[i].data();
        if (shared) {
            // Output c takes over input c's buffer, as far as both exist, so writing an output
            // sample overwrites the input sample at the same index.
            for (int c = 0; c < announcedOutputs && c < announcedInputs; ++c)
                signals_[1 + announcedInputs + c].s_vec = signals_[1 + c].s_vec;
        }
        std::vector<t_signal*> pointers;
        for (t_signal& signal : signals_) pointers.push_back(&signal);
        chain_ = standin::buildChain(object_, pointers.data());
        // The routine receives just the object and the block length, so it depends on the buffers
        // given to the dsp method here. Reallocating vectors_ therefore calls for a new chain.
        if (chain_.size() != 1 || chain_[0].arguments.size() != 2)
            fail("dsp added not one routine with two arguments");
        if (chain_[0].arguments[0] != reinterpret_cast<t_int>(object_) ||
            chain_[0].arguments[1] != blockLength_)
            fail("dsp routine arguments are not the object and the block length");
        expectConsole({});
    }

    void performBlocks() {
        if (chain_.empty()) return;
        const int blocks = in_.ConsumeIntegralInRange(1, 32);
        const int inputMode = in_.ConsumeIntegralInRange(0, 2);
        fuzzinput::Noise noise(in_.ConsumeIntegral<uint32_t>());
        const std::string nonFiniteReport =
            "error: [orvex] " + displayName_ + ": non-finite output, signal state cleared";
        for (int block = 0; block < blocks; ++block) {
            // Judged afresh for each block: after a block with bad input, the next one with good
            // input must already be finite, so nothing harmful may linger in the signal state.
            // Without inputs every block is checked.
            bool checkedInputs = true;
            for (int c = 0; c < announcedInputs; ++c) {
                for (float& sample : vectors_[1 + c]) {
                    sample = inputMode == 0 ? noise.next()
                                            : (inputMode == 1 ? 0.0f : fuzzinput::anyFloat(in_));
                    checkedInputs &=
                        !fuzzinput::nonFinite(sample) && std::fabs(sample) <= kLargestCheckedInput;
                }
            }
            standin::perform(chain_[0]);
            if (checkedInputs) {
                for (int c = 0; c < announcedOutputs; ++c) {
                    // Read through the signal and not through vectors_, because a shared output
                    // lives in an input's vector.
                    const float* out = signals_[1 + announcedInputs + c].s_vec;
                    for (int j = 0; j < blockLength_; ++j) {
                        if (fuzzinput::nonFinite(out[j])) fail("non-finite sample left the object");
                    }
                }
            }
            // Clocks run before the console is read, so whatever they print is checked with this
            // block.
            standin::runClocks();
            for (const std::string& line : standin::takeConsole()) {
                if (line != nonFiniteReport) fail("unexpected console line: " + line);
            }
        }
        if (!standin::takeSent().empty()) fail("audio sent a message");
    }

    FuzzedDataProvider& in_;
    void* object_ = nullptr;
    std::string displayName_;
    std::map<std::string, int> paths_;  // every control path and how many controls share it
    bool activeCaptured_ = false;       // a control path ends in "/active"
    // The activation value the object should report; a new object starts at 1.
    int32_t expectedActive_ = 1;
    std::vector<standin::SentMessage> pending_;
    int blockLength_ = 0;
    // Owns the samples that signals_ points into; both are rebuilt together.
    std::vector<std::vector<float>> vectors_;
    std::vector<t_signal> signals_;
    // Empty from creation until the first rebuildChain, and performBlocks does nothing while it
    // is.
    std::vector<standin::ChainEntry> chain_;
};

}  // namespace

// libFuzzer calls this once before any input. It registers the class and learns the channel counts
// that every session checks against.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setupPlugin();
    const standin::ClassRecord& cls = standin::registeredClass();
    if (cls.name != kClassName || cls.flags != CLASS_DEFAULT || cls.dsp == nullptr ||
        cls.anything == nullptr || !cls.mainSignalInlet)
        fail("class registration incomplete");
    const std::vector<std::string> console = standin::takeConsole();
    char name[64];
    // The order of the tests matters: console[0] exists only if the size is 1, and name is filled
    // only if all three fields were parsed. The width 63 leaves room for the terminator, and the
    // name ends at the colon.
    if (console.size() != 1 ||
        std::sscanf(console[0].c_str(), "[orvex] %63[^:]: %d inputs, %d outputs", name,
                    &announcedInputs, &announcedOutputs) != 3 ||
        name != cls.name)
        fail("load line missing or malformed");
    standin::keepSymbolsInternedSoFar();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    Session(in).run();
    // Comes after the temporary Session has been destroyed, since its stored messages hold
    // pointers to symbols.
    standin::releaseTransientSymbols();
    return 0;
}
