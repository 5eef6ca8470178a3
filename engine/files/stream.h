// The engine's replaceable file functions (StreamFunctions), the six-function read
// interface every decoder receives (StreamOps + handle = StreamData), and the records
// of directory searches. Every byte the engine reads passes through these tables.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vexil.h"

namespace vx::files {

// The read interface a decoder gets; the handle is a FileHandle or a MemoryStream*.
struct StreamOps {
  int32_t (*Tell)(uintptr_t handle);
  int (*Seek)(uintptr_t handle, int32_t offset, int origin);
  size_t (*Read)(void* buffer, size_t elementSize, size_t count, uintptr_t handle);
  int (*Eof)(uintptr_t handle);
  int (*IdleCheck)(uintptr_t handle);
  int (*Close)(uintptr_t handle);
};

struct StreamData {
  StreamOps ops;
  uintptr_t handle;
};

// A read-only stream over a block of memory that it does not own.
struct MemoryStream {
  const unsigned char* data;
  int32_t size;
  int32_t position;
  int32_t eof;
};

enum : int { kSeekSet = 0, kSeekCur = 1, kSeekEnd = 2 };

}  // namespace vx::files
