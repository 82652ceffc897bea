// aulette~: the waveguide flute as a Pd external.
#include "orvex_pd.hpp"

ORVEX_EXPORT void aulette_tilde_setup(void) { orvex::setupClass({"aulette~", "aulette", 0, 1}); }
