// lentra~: the stereo smooth delay as a Pd external.
#include "orvex_pd.hpp"

ORVEX_EXPORT void lentra_tilde_setup(void) { orvex::setupClass({"lentra~", "lentra", 2, 2}); }
