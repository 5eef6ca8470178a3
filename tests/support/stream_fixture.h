// A StreamData over bytes in memory, written here so that the decoder tests do not depend
// on the file layer: the same six operations a decoder receives from the engine.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "files/stream.h"

using namespace vx::files;

namespace image_test {

// Serves an in-memory byte vector through the stream operation table, with the stream's handle
// being the address of a ByteStream that every operation casts back. ByteStream holds the shared
// state: the bytes, a read position kept within 0..size, and an end flag set by a short read.
// ByteStreamOps builds the table from captureless lambdas, and StreamOver pairs it with one
// ByteStream's address.
struct ByteStream {
  std::vector<uint8_t> bytes;
  int64_t position = 0;
  bool eof = false;
};

inline StreamOps ByteStreamOps() {
  StreamOps ops{};
  ops.Tell = [](uintptr_t h) -> int32_t { return static_cast<int32_t>(reinterpret_cast<ByteStream*>(h)->position); };
  ops.Seek = [](uintptr_t h, int32_t offset, int origin) -> int {
    auto* s = reinterpret_cast<ByteStream*>(h);
    // Any origin other than set or current counts from the end. With 10 bytes, offset -3 from the
    // end lands at 7; a target past the end is clamped to 10, and a negative one fails with -1,
    // leaving the position and flag unchanged.
    int64_t base = origin == kSeekSet ? 0 : origin == kSeekCur ? s->position : static_cast<int64_t>(s->bytes.size());
    int64_t target = base + offset;
    if (target < 0) return -1;
    s->position = target > static_cast<int64_t>(s->bytes.size()) ? static_cast<int64_t>(s->bytes.size()) : target;
    s->eof = false;
    return 0;
  };
  ops.Read = [](void* buffer, size_t elementSize, size_t count, uintptr_t h) -> size_t {
    auto* s = reinterpret_cast<ByteStream*>(h);
    if (elementSize == 0 || count == 0) return 0;
    // With 5 bytes left, element size 2 and count 3, all 5 bytes are copied, the position moves by
    // 5, eof is set, and 2 whole elements are returned.
    const size_t left = s->bytes.size() - static_cast<size_t>(s->position);
    size_t want = elementSize * count;
    if (want > left) {
      want = left;
      s->eof = true;
    }
    std::memcpy(buffer, s->bytes.data() + s->position, want);
    s->position += static_cast<int64_t>(want);
    return want / elementSize;
  };
  // Stays -1 after a short read until the next successful Seek clears it.
  ops.Eof = [](uintptr_t h) -> int { return reinterpret_cast<ByteStream*>(h)->eof ? -1 : 0; };
  ops.IdleCheck = [](uintptr_t) -> int { return 1; };
  ops.Close = [](uintptr_t) -> int { return 0; };
  return ops;
}

// The ByteStream must outlive the returned StreamData, since only its address is kept.
inline StreamData StreamOver(ByteStream* s) { return StreamData{ByteStreamOps(), reinterpret_cast<uintptr_t>(s)}; }

}  // namespace image_test
