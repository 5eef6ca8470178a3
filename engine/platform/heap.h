// What the process heap knows about a block it handed out: the tracked allocator asks it
// how far a block reaches before reading bookkeeping at an offset it cannot trust.
#pragma once
#include <cstddef>

namespace vx::platform {

// The bytes usable from the start of a block returned by malloc or realloc (at least the
// size asked for); 0 when the heap cannot tell.
size_t HeapBlockCapacity(const void* block);

}  // namespace vx::platform
