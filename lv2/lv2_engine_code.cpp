// An LV2 plug-in's audio code in one code flavour: its engine class (for an
// instrument, the keyboard around the engine) and the run() that drives it,
// with ORVEX_ENGINE_HEADER and ORVEX_LV2_ENGINE naming them.
#include ORVEX_ENGINE_HEADER

#include "keyboard.hpp"
#include "lv2_code.hpp"
#include "lv2_plugins.hpp"

namespace orvex {
ORVEX_FLAVOUR_BEGIN

using Lv2Engine = ORVEX_LV2_ENGINE;

dsp* createLv2Engine() { return new Lv2Engine; }

void runLv2(Lv2Instance& x, uint32_t frames) { runInstance<Lv2Engine>(x, frames); }

ORVEX_FLAVOUR_END
}  // namespace orvex
