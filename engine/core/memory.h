// The tracked allocator's figures for the engine's own checks (the allocation calls
// themselves are in vexil.h).
#pragma once

#include <cstdint>

namespace vx {

// The user bytes of every live tracked block together.
uint64_t TrackedBytes();

}  // namespace vx
