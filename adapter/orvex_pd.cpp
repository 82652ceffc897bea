/*
 * Registers one Pd class for the bound engine and carries messages and signals between the two.
 * setupClass fills the globals below and has to run before an object is created, since orvex_new
 * takes the engine factory and the names from them. orvex_new has the engine list its controls in
 * a PdUI registry, and orvex_any reads and writes the engine's values through the pointers kept
 * there. orvex_dsp leaves Pd's vectors and fresh block buffers in the record, where the perform
 * routine finds them. A null engine marks an object whose creation failed; orvex_dsp and orvex_any
 * test for it first.
 */
#include "orvex_pd.hpp"

#include <m_pd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "code_flavours.hpp"
#include "dsp_util.hpp"
#include "flush_to_zero.hpp"
#include "orvex_record.hpp"
#include "pd_ui.hpp"
#include "resident_code.hpp"
#include "signal_path.hpp"

namespace {

constexpr int kDefaultRate = 44100;
// 44100 x 0.1 / 64 is 68.9, cut to whole blocks.
constexpr int kDefaultFadeBlocks = 68;             // a tenth of a second at 44100 in blocks of 64
constexpr float kFadeBlocksPerHertz = 0.0015625f;  // 0.1 s / 64 samples

// Loading the plug-in switches the FPU to flush subnormals to zero.
struct FlushToZeroAtLoad {
    FlushToZeroAtLoad() { orvex::enableFlushToZero(); }
} flushToZeroAtLoad;

using orvex::t_orvex;

// A shallow copy: the strings behind its pointers must stay valid as long as objects can be
// created.
orvex::PluginBinding binding;
orvex::CodeFlavour code;  // the flavour of the audio code this processor runs
t_class* orvex_class;
t_symbol* kindSymbols[kControlKindCount];  // "button" ... "hbargraph", by ControlKind code

// Pd's method tables take untyped function pointers; going through void(*)()
// is the cast that says so.
template <class Function>
t_method asMethod(Function function) {
    return reinterpret_cast<t_method>(reinterpret_cast<void (*)()>(function));
}

// One block buffer per channel, `count` channels: the array of them, or null.
template <class Sample>
Sample** newBufferArray(int32_t count) {
    // Null also stands for zero channels, so callers test the count before they take null for a
    // failure. The zeroed slots let releaseBuffers run on an array that was never filled.
    return count > 0 ? static_cast<Sample**>(std::calloc(count, sizeof(Sample*))) : nullptr;
}

template <class Sample>
void releaseBuffers(Sample**& buffers, int32_t count) {
    if (buffers == nullptr) return;
    for (int32_t c = 0; c < count; ++c) std::free(buffers[c]);
    std::free(buffers);
    // Cleared through the reference, so that a second release does nothing and performBlock sees
    // that the buffers are gone.
    buffers = nullptr;
}

// Gives every channel of `buffers` a fresh zeroed block of n samples; false
// when memory runs out.
template <class Sample>
bool renewBuffers(Sample** buffers, int32_t count, int n) {
    for (int32_t c = 0; c < count; ++c) {
        // At least one element is asked for, because calloc of zero may return null, which would
        // read as running out of memory.
        Sample* fresh = static_cast<Sample*>(std::calloc(n > 0 ? n : 1, sizeof(Sample)));
        if (fresh == nullptr) return false;
        // The old block goes only once its replacement exists. After a failure each slot still
        // holds a block that can be freed, or null.
        std::free(buffers[c]);
        buffers[c] = fresh;
    }
    return true;
}

// Every block buffer of the object; without them its perform routine does nothing.
void releaseChannelBuffers(t_orvex* x) {
    releaseBuffers(x->channelBuffers, x->numOutputs);
#if PD_FLOATSIZE == 64
    releaseBuffers(x->floatInputs, x->numInputs);
    releaseBuffers(x->stageBuffers, x->numOutputs);
#endif
}

// Runs both as Pd's free method and from orvex_new after a failed allocation. In the second case
// Pd calls it again when the object is deleted, so each pointer is nulled once released. The
// registry may outlive the engine here because its destructor never follows the value pointers.
void orvex_free(t_orvex* x) {
    delete x->displayName;
    x->displayName = nullptr;
    delete x->engine;
    x->engine = nullptr;
    delete x->registry;
    x->registry = nullptr;
    std::free(x->inputVectors);
    x->inputVectors = nullptr;
    std::free(x->outputVectors);
    x->outputVectors = nullptr;
    releaseChannelBuffers(x);
    if (x->nonFiniteClock != nullptr) clock_free(x->nonFiniteClock);
    x->nonFiniteClock = nullptr;
}

void orvex_report_non_finite(t_orvex* x) {
    // displayName is set whenever this runs, as the clock is created only after the allocations
    // have succeeded.
    pd_error(x, "[orvex] %s: non-finite output, signal state cleared", x->displayName->c_str());
}

void* orvex_new(t_symbol* /*s*/, int argc, t_atom* argv) {
    t_orvex* x = reinterpret_cast<t_orvex*>(pd_new(orvex_class));
    x->active = 1;

    // Arguments may come in any order, and the last number and the last symbol win. Without a
    // number the rate stays at -1, which makes orvex_dsp take the chain's rate.
    int32_t candidateRate = -1;
    t_symbol* instanceName = nullptr;
    for (int i = 0; i < argc; ++i) {
        if (argv[i].a_type == A_FLOAT || argv[i].a_type == A_DEFFLOAT) {
            candidateRate = orvex::saturatingTrunc(static_cast<float>(argv[i].a_w.w_float));
        } else if (argv[i].a_type == A_SYMBOL || argv[i].a_type == A_DEFSYM) {
            instanceName = argv[i].a_w.w_symbol;
        }
    }
    x->rate = candidateRate;
    int initialRate = kDefaultRate;
    x->fadeBlocks = kDefaultFadeBlocks;
    if (candidateRate >= 1) {
        initialRate = candidateRate;
        // Assumes blocks of 64 until orvex_dsp knows the real length: a rate of 48000 gives 75
        // blocks.
        x->fadeBlocks =
            orvex::saturatingTrunc(static_cast<float>(candidateRate) * kFadeBlocksPerHertz);
    }
    x->fadeRemaining = 0;

    x->displayName = new (std::nothrow) std::string(binding.className);
    x->engine = code.createEngine();
    // The instance name becomes the outermost part of the control paths, so that two objects of
    // one class can be told apart.
    x->registry = new (std::nothrow)
        PdUI(binding.engineName, instanceName != nullptr ? instanceName->s_name : nullptr);
    if (x->displayName != nullptr && instanceName != nullptr) {
        x->displayName->append(" ").append(instanceName->s_name);
    }

    bool failed = x->displayName == nullptr || x->engine == nullptr || x->registry == nullptr;
    if (!failed) {
        // The counts come from the engine itself, not from the binding, and size the arrays as
        // well as the inlets and outlets.
        x->numInputs = x->engine->getNumInputs();
        x->numOutputs = x->engine->getNumOutputs();
        if (x->numInputs > 0) {
            x->inputVectors = newBufferArray<t_sample>(x->numInputs);
            failed |= x->inputVectors == nullptr;
#if PD_FLOATSIZE == 64
            x->floatInputs = newBufferArray<float>(x->numInputs);
            failed |= x->floatInputs == nullptr;
#endif
        }
        if (x->numOutputs > 0) {
            x->outputVectors = newBufferArray<t_sample>(x->numOutputs);
            x->channelBuffers = newBufferArray<float>(x->numOutputs);
            failed |= x->outputVectors == nullptr || x->channelBuffers == nullptr;
#if PD_FLOATSIZE == 64
            x->stageBuffers = newBufferArray<t_sample>(x->numOutputs);
            failed |= x->stageBuffers == nullptr;
#endif
        }
    }
    if (!failed) {
        x->nonFiniteClock = clock_new(x, asMethod(orvex_report_non_finite));
    }
    if (failed) {
        // The emptied object is still handed to Pd, without extra inlets or outlets.
        orvex_free(x);  // inert: every method returns at once
        return x;
    }

    x->engine->init(initialRate);
    // The registry receives pointers into the engine, so the engine must not be replaced while the
    // registry is in use.
    x->engine->buildUserInterface(x->registry);

    for (int32_t i = 0; i < x->numInputs; ++i) {
        inlet_new(&x->header, &x->header.ob_pd, &s_signal, &s_signal);
    }
    // Created before the signal outlets, which makes it the leftmost one.
    x->controlOutlet = outlet_new(&x->header, nullptr);
    for (int32_t i = 0; i < x->numOutputs; ++i) outlet_new(&x->header, &s_signal);
    return x;
}

// Re-initialises the engine at the chain's rate, keeping every control value.
void initAtChainRate(t_orvex* x, int32_t chainRate) {
    PdUI* registry = x->registry;
    float* saved = nullptr;
    if (registry->elementCount > 0) {
        saved = static_cast<float*>(std::malloc(sizeof(float) * registry->elementCount));
    }
    if (saved != nullptr) {
        for (int32_t i = 0; i < registry->elementCount; ++i) {
            // A slot without a value pointer stays unset; the restoring loop makes the same test
            // and so never reads it.
            if (registry->elements[i].value != nullptr) saved[i] = *registry->elements[i].value;
        }
    }
    // A positive rate keeps later calls of orvex_dsp from initialising the engine again.
    x->rate = chainRate;
    x->engine->init(chainRate);
    if (saved != nullptr) {
        for (int32_t i = 0; i < registry->elementCount; ++i) {
            if (registry->elements[i].value != nullptr) *registry->elements[i].value = saved[i];
        }
        std::free(saved);
    }
}

void orvex_dsp(t_orvex* x, t_signal** sp) {
    if (x->engine == nullptr) return;
    // sp[0] is the object's main inlet, which setupClass makes a signal inlet. The engine's inputs
    // follow it, then the outputs: with two of each, inputs are sp[1] and sp[2], outputs sp[3] and
    // sp[4].
    const int n = sp[0]->s_n;
    if (x->rate <= 0) initAtChainRate(x, orvex::saturatingTrunc(sp[0]->s_sr));
    // Needs the final rate, so it comes after initAtChainRate.
    if (n > 0) orvex::setFadeBlockLength(*x, n);
    // The two arguments reach the perform routine as w[1] and w[2]. The vectors may be filled in
    // afterwards because it reads them from the record when the chain runs.
    dsp_add(code.perform, 2, x, static_cast<t_int>(n));
    for (int32_t i = 0; i < x->numInputs; ++i) x->inputVectors[i] = sp[1 + i]->s_vec;
    for (int32_t i = 0; i < x->numOutputs; ++i)
        x->outputVectors[i] = sp[1 + x->numInputs + i]->s_vec;

    // Null when the engine has no outputs or an earlier renewal ran out of memory.
    if (x->channelBuffers == nullptr) return;
    bool renewed = renewBuffers(x->channelBuffers, x->numOutputs, n);
#if PD_FLOATSIZE == 64
    renewed = renewed && renewBuffers(x->floatInputs, x->numInputs, n) &&
              renewBuffers(x->stageBuffers, x->numOutputs, n);
#endif
    // All sets go together, since performBlock tests channelBuffers alone before it uses the
    // others.
    if (!renewed) releaseChannelBuffers(x);
}

// Does selector sel name the control at path? Empty names all, a leading '/'
// asks for the whole path, anything else for a trailing run of components.
bool selectorNames(const char* sel, const char* path) {
    if (sel[0] == '\0') return true;
    if (sel[0] == '/') return std::strcmp(sel, path) == 0;
    const std::size_t selLength = std::strlen(sel);
    const std::size_t pathLength = std::strlen(path);
    // Keeps ending[-1] inside the path. For "/lentra/gain" (12 characters), "gain" starts at index
    // 8 after a '/' and matches, while "ain" follows a 'g' and does not.
    if (pathLength <= selLength) return false;
    const char* ending = path + (pathLength - selLength);
    return ending[-1] == '/' && std::strcmp(ending, sel) == 0;
}

bool isFloatAtom(const t_atom& atom) { return atom.a_type == A_FLOAT || atom.a_type == A_DEFFLOAT; }

void sendReport(t_orvex* x, const ControlElement& element) {
    // The kind indexes kindSymbols. Callers make sure that path and value are not null.
    if (element.kind < 0 || element.kind >= kControlKindCount) return;
    t_atom atoms[6];
    SETSYMBOL(&atoms[0], gensym(element.path));
    SETFLOAT(&atoms[1], *element.value);
    SETFLOAT(&atoms[2], element.initial);
    SETFLOAT(&atoms[3], element.minimum);
    SETFLOAT(&atoms[4], element.maximum);
    SETFLOAT(&atoms[5], element.step);
    outlet_anything(x->controlOutlet, kindSymbols[element.kind], 6, atoms);
}

// Receives the messages that have no method of their own. A bang reports the whole registry;
// another selector goes to each control it names, so a short name can set several at once. The
// object's own "active" is tried last.
void orvex_any(t_orvex* x, t_symbol* s, int argc, t_atom* argv) {
    if (x->engine == nullptr) return;
    PdUI* registry = x->registry;
    // Pd keeps one symbol per name, so comparing pointers is enough.
    if (s == &s_bang) {
        for (int32_t i = 0; i < registry->elementCount; ++i) {
            const ControlElement& element = registry->elements[i];
            if (element.path != nullptr && element.value != nullptr) sendReport(x, element);
        }
        return;
    }

    const char* sel = s->s_name;
    int handled = 0;
    for (int32_t i = 0; i < registry->elementCount; ++i) {
        const ControlElement& element = registry->elements[i];
        if (element.path == nullptr || !selectorNames(sel, element.path)) continue;
        if (argc == 0) {
            if (element.value != nullptr) {
                t_atom reply;
                SETFLOAT(&reply, *element.value);
                outlet_anything(x->controlOutlet, gensym(element.path), 1, &reply);
            }
            ++handled;
        } else if (argc == 1 && isFloatAtom(argv[0]) && element.value != nullptr) {
            // Pd's number in the engine's precision (beyond float range: infinite).
            *element.value = static_cast<float>(atom_getfloat(&argv[0]));
            ++handled;
        } else {
            pd_error(x, "[orvex] %s: bad control argument: %s", x->displayName->c_str(), sel);
        }
    }
    // A control whose path ends in "/active" therefore takes the message before the object's own
    // switch does.
    if (handled > 0) return;

    if (std::strcmp(sel, "active") == 0) {
        if (argc == 0) {
            t_atom reply;
            SETFLOAT(&reply, static_cast<t_float>(x->active));
            outlet_anything(x->controlOutlet, gensym("active"), 1, &reply);
        } else if (argc == 1 && isFloatAtom(argv[0])) {
            x->active = orvex::saturatingTrunc(static_cast<float>(atom_getfloat(&argv[0])));
            // Starts the cross-fade at its full length, even if one is still running. With
            // fadeBlocks at 0, as for blocks longer than a tenth of a second, the change takes
            // effect at the next block.
            x->fadeRemaining = x->fadeBlocks;
        }
    }
}

}  // namespace

namespace orvex {

void setupClass(const PluginBinding& pluginBinding) {
    binding = pluginBinding;
    // The plug-in's own code and the maths library's, mapped now rather than
    // in the audio block that first takes a path through them.
    const void* libraries[] = {reinterpret_cast<const void*>(&setupClass),
                               reinterpret_cast<const void*>(static_cast<float (*)(float)>(&expf))};
    mapReadOnlyPages(libraries, 2);
    // Must be set before Pd can create an object, since orvex_new calls code.createEngine.
    code = codeForThisProcessor();
    orvex_class = class_new(gensym(binding.className),
                            reinterpret_cast<t_newmethod>(reinterpret_cast<void (*)()>(orvex_new)),
                            asMethod(orvex_free), sizeof(t_orvex), CLASS_DEFAULT, A_GIMME, 0);
    // A_CANT keeps patches from sending "dsp" as a message, whose arguments would not be the
    // signal array the method expects.
    class_addmethod(orvex_class, asMethod(orvex_dsp), gensym("dsp"), A_CANT, 0);
    class_addanything(orvex_class, asMethod(orvex_any));
    // Lets the main inlet accept signals; this is why the engine's inputs start at sp[1].
    class_addmethod(orvex_class, nullfn, &s_signal, A_NULL);
    // The order must follow the ControlKind codes: kHorizontalSlider is 3 and picks "hslider".
    const char* kindNames[kControlKindCount] = {"button", "checkbox",  "vslider",  "hslider",
                                                "nentry", "vbargraph", "hbargraph"};
    for (int i = 0; i < kControlKindCount; ++i) kindSymbols[i] = gensym(kindNames[i]);
    post("[orvex] %s: %d inputs, %d outputs", binding.className, binding.numInputs,
         binding.numOutputs);
    if (code.name != nullptr)
        logpost(nullptr, PD_DEBUG, "[orvex] %s code: %s", binding.className, code.name);
}

}  // namespace orvex
