/*
 * Forwards the base class's default entry points to the engine's own virtual overrides.
 */
#include "orvex_dsp.hpp"

void dsp::init(int sampleRate) { instanceInit(sampleRate); }

void dsp::instanceInit(int sampleRate) {
    // Runs before the defaults are set, so control values still hold their earlier contents here.
    instanceConstants(sampleRate);
    instanceResetUserInterface();
    instanceClear();
}

void dsp::compute(double /*timeStamp*/, int count, float** inputs, float** outputs) {
    compute(count, inputs, outputs);
}
