#pragma once

namespace orvex {

// Maps into the process, by reading one byte of each, every read-only page
// (code and constants) of each loaded library that holds one of the given
// addresses. A code path first taken in an audio block (a clear, a branch
// that a rare control value opens) then finds its pages mapped, instead of
// taking a page fault there.
void mapReadOnlyPages(const void* const* addresses, int count);

}  // namespace orvex
