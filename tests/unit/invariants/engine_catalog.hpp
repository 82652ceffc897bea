// Every engine of this build, as a name and a way to create one. The build
// names each engine it links into these tests with ORVEX_WITH_<engine>.
#pragma once

#include <cstddef>
#include <ostream>
#include <vector>

#include "orvex_dsp.hpp"

#ifdef ORVEX_WITH_lentra
#include "lentra/lentra.hpp"
#endif
#ifdef ORVEX_WITH_halvo
#include "halvo/halvo.hpp"
#endif
#ifdef ORVEX_WITH_aulette
#include "aulette/aulette.hpp"
#endif
#ifdef ORVEX_WITH_piano
#include "piano/piano.hpp"
#endif

namespace invariants {

struct EngineKind {
    const char* name;
    dsp* (*create)();  // a new engine with every member zero, not initialised
    std::size_t size;  // bytes of the engine object
};

// Test output names the engine.
inline void PrintTo(const EngineKind& kind, std::ostream* out) { *out << kind.name; }

template <class Engine>
dsp* createEngine() {
    return new Engine;
}

#define ORVEX_ENGINE_KIND(engine) \
    EngineKind { #engine, createEngine < engine>, sizeof(engine) }

inline std::vector<EngineKind> builtEngines() {
    std::vector<EngineKind> kinds;
#ifdef ORVEX_WITH_lentra
    kinds.push_back(ORVEX_ENGINE_KIND(lentra));
#endif
#ifdef ORVEX_WITH_halvo
    kinds.push_back(ORVEX_ENGINE_KIND(halvo));
#endif
#ifdef ORVEX_WITH_aulette
    kinds.push_back(ORVEX_ENGINE_KIND(aulette));
#endif
#ifdef ORVEX_WITH_piano
    kinds.push_back(ORVEX_ENGINE_KIND(piano));
#endif
    return kinds;
}

#undef ORVEX_ENGINE_KIND

}  // namespace invariants
