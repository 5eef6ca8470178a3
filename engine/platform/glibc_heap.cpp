// The heap's own view of a block, from the C library's allocator.
#include "platform/heap.h"

#include <malloc.h>

namespace vx::platform {

size_t HeapBlockCapacity(const void* block) {
  return block ? malloc_usable_size(const_cast<void*>(block)) : 0;
}

}  // namespace vx::platform
