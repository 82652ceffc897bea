// Code flavours: on a target whose processors differ in their vector unit
// (32-bit ARM: with or without NEON) the engines and the adapter's sample
// loops are compiled once per flavour into the same plug-in, which picks one
// when it loads. Everything compiled per flavour is declared between
// ORVEX_FLAVOUR_BEGIN and ORVEX_FLAVOUR_END: an inline namespace named after
// the flavour, so that the two compiled forms of one function never share a
// symbol (the linker would keep either one for both) while code that names
// it unqualified sees the flavour it is compiled with.
#pragma once

#ifndef ORVEX_FLAVOUR
#define ORVEX_FLAVOUR generic  // targets with one flavour
#endif

#define ORVEX_FLAVOUR_BEGIN inline namespace ORVEX_FLAVOUR {
#define ORVEX_FLAVOUR_END }

// Whether this flavour's floating-point unit works on vectors of floats (SSE
// on x86-64, NEON on ARM). Without lanes, a block loop that streams one stage
// at a time through memory costs more than it saves: such loops have a scalar
// form, chosen here at compile time, that keeps a sample's values in
// registers.
#if defined(__SSE2__) || defined(__ARM_NEON) || defined(__aarch64__)
#define ORVEX_FLOAT_LANES 1
#else
#define ORVEX_FLOAT_LANES 0
#endif
