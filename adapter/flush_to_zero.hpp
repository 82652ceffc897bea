#pragma once

namespace orvex {

// Switches this thread's FPU to flush subnormal results (and, where the
// hardware has it, subnormal operands) to zero.
void enableFlushToZero();

}  // namespace orvex
