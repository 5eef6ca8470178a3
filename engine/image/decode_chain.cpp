// The decoder chain: each decoder recognises its own format; the first that accepts the
// data wins. Also the companion alpha file name.
#include <cstring>

#include "image/decode_stream.h"
#include "image/image_load.h"

namespace vx::image {

namespace {

using Decoder = int (*)(StreamData*, BaseImage*);
constexpr Decoder kDecoders[] = {DecodeBmp, DecodeJpeg, DecodePng, DecodeRawBgra, DecodeTga, DecodeDds};

}  // namespace

int DecodeImage(const ImageLoadParams*, StreamData* stream, BaseImage* image) {
  for (Decoder decode : kDecoders) {
    std::memset(image, 0, sizeof(*image));
    if (!StreamSeekTo(stream, 0)) return -1;
    if (decode(stream, image) == 0) return 0;
  }
  std::memset(image, 0, sizeof(*image));
  return -1;
}

int AlphaFileName(const char16_t* path, char16_t* out, size_t capacity) {
  size_t length = 0;
  size_t dot = SIZE_MAX;
  for (; path[length] != 0; ++length) {
    const char16_t c = path[length];
    if (c == u'.') dot = length;
    // A "." in a directory name does not start the extension.
    if (c == u'\\' || c == u'/') dot = SIZE_MAX;
  }
  if (length + 3 > capacity) return -1;
  const size_t insertAt = dot == SIZE_MAX ? length : dot;
  std::memcpy(out, path, insertAt * sizeof(char16_t));
  out[insertAt] = u'_';
  out[insertAt + 1] = u'a';
  std::memcpy(out + insertAt + 2, path + insertAt, (length - insertAt) * sizeof(char16_t));
  out[length + 2] = 0;
  return 0;
}

}  // namespace vx::image
