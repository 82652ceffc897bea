// halvo~: the eight-channel feedback-delay-network reverberator as a Pd external.
#include "orvex_pd.hpp"

ORVEX_EXPORT void halvo_tilde_setup(void) { orvex::setupClass({"halvo~", "halvo", 8, 8}); }
