// The perform routine, compiled once per code flavour (core/code_flavour.hpp)
// with the flavour's instruction set, like the engine it calls.
#include "orvex_perform.hpp"

#include "orvex_record.hpp"
#include "signal_path.hpp"

namespace orvex {
ORVEX_FLAVOUR_BEGIN

t_int* orvex_perform(t_int* w) {
    t_orvex* x = reinterpret_cast<t_orvex*>(w[1]);
    const int n = static_cast<int>(w[2]);
    const bool nonFinite = performBlock(*x, n);
    if (nonFinite && !x->inNonFiniteEpisode) clock_delay(x->nonFiniteClock, 0);
    x->inNonFiniteEpisode = nonFinite;
    return w + 3;
}

ORVEX_FLAVOUR_END
}  // namespace orvex
