// Small helpers for decoders reading through a StreamData: exact reads, the remaining
// length, and seeks. Every read asks for single bytes so that the count returned is the
// number of bytes delivered.
#pragma once

#include <cstddef>
#include <cstdint>

#include "files/stream.h"
#include "core/bytes.h"

namespace vx::image {

// The file layer's stream types, which every decoder and load entry reads through.
using files::MemoryStream;
using files::StreamData;
using files::StreamOps;
using files::kSeekCur;
using files::kSeekEnd;
using files::kSeekSet;

// True when exactly size bytes were read.
inline bool ReadExact(StreamData* s, void* buffer, size_t size) {
  if (size == 0) return true;
  return s->ops.Read(buffer, 1, size, s->handle) == size;
}

inline int64_t StreamTell(StreamData* s) { return s->ops.Tell(s->handle); }

inline bool StreamSeekTo(StreamData* s, int64_t position) {
  if (position < 0 || position > INT32_MAX) return false;
  s->ops.Seek(s->handle, static_cast<int32_t>(position), kSeekSet);
  return s->ops.Tell(s->handle) == position;
}

// Bytes from the current position to the end; the position is kept. -1 when unknown.
inline int64_t StreamRemaining(StreamData* s) {
  const int32_t here = s->ops.Tell(s->handle);
  if (here < 0) return -1;
  s->ops.Seek(s->handle, 0, kSeekEnd);
  const int32_t end = s->ops.Tell(s->handle);
  s->ops.Seek(s->handle, here, kSeekSet);
  if (end < here) return -1;
  return int64_t{end} - here;
}

using vx::Le16;
using vx::Le32;

}  // namespace vx::image
