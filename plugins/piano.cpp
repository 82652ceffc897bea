// piano~: the waveguide piano as a Pd external.
#include "orvex_pd.hpp"

ORVEX_EXPORT void piano_tilde_setup(void) { orvex::setupClass({"piano~", "piano", 0, 1}); }
