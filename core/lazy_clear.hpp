// Circular delay lines cleared without a pass over them. A clear only notes
// that the lines now count as zero; the engine's writeIndex, restarted at 0,
// then counts the samples written since. A read that reaches further back than
// that must see zero: before each block the engine zeroes exactly the
// positions such reads will meet during the block (at most a block's length
// per tap), and leaves the sample loop as it is. So a clear costs the same for
// a line of any length, and the lines are never zeroed in full.
#pragma once

#include <cstdint>
#include <cstring>

#include "code_flavour.hpp"

namespace orvex {
ORVEX_FLAVOUR_BEGIN

// What a clear left of an engine's lines.
struct LazyClear {
    enum Lines : uint8_t {
        kUnwritten,  // nothing written since the last clear (a fresh engine), nothing stale
        kWritten,    // written since the last clear, and every position since
        kStale,      // a position not written since the last clear may hold an older sample
    };
    Lines lines;

    // Called by instanceClear: lines that have been written since the last
    // clear now hold samples that must read as zero.
    void clear() {
        if (lines != kUnwritten) lines = kStale;
    }

    // Called at the top of every block, which writes count (1 or more)
    // samples from writeIndex on: whether the engine must zero the stale
    // positions its reads will meet. Once the block passes the longest line,
    // every position has been written since the clear. One test on the
    // common path, where every position has been written.
    bool beginBlock(uint32_t writeIndex, int count, uint32_t longestLine) {
        if (lines == kWritten) return false;
        const bool stale = lines == kStale;
        const bool staleAfter = stale && writeIndex + static_cast<uint32_t>(count) < longestLine;
        lines = staleAfter ? kStale : kWritten;
        return stale;
    }
};

// Zeroes what a read at a fixed delay meets, during the next `count` samples,
// of the positions not written since the clear. The line holds `length`
// floats (a power of two) and has had `written` samples written since the
// clear; the read of each sample meets the position `delay` samples before
// that sample's own write position, taken modulo the length (a read at delay
// 0 comes after the write it meets, longer ones before or after theirs).
inline void zeroStaleReads(float* line, uint32_t length, uint32_t written, uint32_t delay,
                           int count) {
    const uint32_t back = delay & (length - 1);
    if (back <= written || count <= 0) return;  // every position it meets has been written
    uint32_t stale = back - written;            // samples whose read reaches before the clear
    if (stale > static_cast<uint32_t>(count)) stale = static_cast<uint32_t>(count);
    const uint32_t from = (written - back) & (length - 1);
    const uint32_t first = stale < length - from ? stale : length - from;
    std::memset(line + from, 0, sizeof(float) * first);
    std::memset(line, 0, sizeof(float) * (stale - first));
}

ORVEX_FLAVOUR_END
}  // namespace orvex
