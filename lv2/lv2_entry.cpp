// The entry point of one plug-in binary of orvex.lv2, ORVEX_ENGINE_NAME's.
#include "lv2_adapter.hpp"

extern "C" LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
    return index == 0 ? orvex::lv2Descriptor(ORVEX_ENGINE_NAME) : nullptr;
}
