// The one choice between code flavours (core/code_flavour.hpp) that a
// processor makes, shared by the plug-ins of every host.
#pragma once

namespace orvex {

// Whether a plug-in built with a NEON flavour (32-bit ARM) should take it:
// the core reports NEON. False where the build has no NEON flavour.
bool neonAtLoad();

}  // namespace orvex
