// Arbitrary bytes through the decoder chain; a decoded image is then expanded, mirrored
// and converted to 32-bit ARGB, so that whatever format a decoder reports is exercised.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "image/base_image.h"
#include "image/image_load.h"

using namespace vx::image;

namespace {

// An in-memory stream cursor; Seek clamps and Read limits, so position stays between 0 and size.
struct Input {
  const uint8_t* data;
  int32_t size, position;
};

StreamOps InputOps() {
  StreamOps ops{};
  ops.Tell = [](uintptr_t h) -> int32_t { return reinterpret_cast<Input*>(h)->position; };
  ops.Seek = [](uintptr_t h, int32_t offset, int origin) -> int {
    auto* in = reinterpret_cast<Input*>(h);
    // Example: size 100, position 40: Seek(-50, kSeekCur) gives -10 and fails; Seek(80, kSeekCur)
    // gives 120, clamped to 100.
    int64_t base = origin == kSeekSet ? 0 : origin == kSeekCur ? in->position : in->size;
    int64_t target = base + offset;
    if (target < 0) return -1;
    in->position = static_cast<int32_t>(target > in->size ? in->size : target);
    return 0;
  };
  // Returns whole elements, but consumes every byte copied: elementSize 4, count 3 with 10 bytes
  // left copies 10, advances 10 and returns 2.
  ops.Read = [](void* buffer, size_t elementSize, size_t count, uintptr_t h) -> size_t {
    auto* in = reinterpret_cast<Input*>(h);
    // A zero element size returns before the division below.
    if (elementSize == 0) return 0;
    size_t want = elementSize * count;
    const size_t left = static_cast<size_t>(in->size - in->position);
    if (want > left) want = left;
    std::memcpy(buffer, in->data + in->position, want);
    in->position += static_cast<int32_t>(want);
    return want / elementSize;
  };
  ops.Eof = [](uintptr_t h) -> int {
    auto* in = reinterpret_cast<Input*>(h);
    return in->position >= in->size ? -1 : 0;
  };
  ops.IdleCheck = [](uintptr_t) -> int { return 1; };
  // The bytes belong to the fuzzer, so closing frees nothing.
  ops.Close = [](uintptr_t) -> int { return 0; };
  return ops;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The 16 MiB cap also keeps size within the int32_t fields of Input.
  if (size > (1u << 24)) return 0;
  Input input{data, static_cast<int32_t>(size), 0};
  StreamData stream{InputOps(), reinterpret_cast<uintptr_t>(&input)};
  ImageLoadParams params{};
  BaseImage image{};
  if (DecodeImage(&params, &stream, &image) != 0) return 0;
  // The 4096 limit bounds the ARGB buffer at 4096 * 4096 * 4 bytes, 64 MiB.
  if (ExpandBlockCompressed(&image) == 0 && image.width <= 4096 && image.height <= 4096) {
    MirrorImage(&image);
    BaseImage out;
    if (AllocArgb32Image(image.width, image.height, &out) == 0) {
      const ImageRect rect{0, 0, image.width, image.height};
      // Converts the whole decoded image into the 32-bit buffer with colour keying on, so each
      // source format reaches the converter.
      ConvertPixels({.destPixels = out.pixels, .destPitch = out.pitch, .destColor = &out.colorData,
                     .srcPixels = image.pixels, .srcPitch = image.pitch, .srcColor = &image.colorData,
                     .srcRect = &rect, .keyToAlpha = 1, .keyColor = 0xFF00FF});
      ReadPixelArgb(&image, 0, 0);
      FreeImage(&out);
    }
  }
  // The decoded image is freed on every path after a successful decode.
  FreeImage(&image);
  return 0;
}
