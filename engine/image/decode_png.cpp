// PNG through libpng: a read callback over the StreamData that refuses reads past the
// end, a long-jump error exit, 8-bit samples in blue-green-red order, and palette, gray,
// RGB(A) results as the engine's standard formats.
#include <png.h>

#include <csetjmp>
#include <cstring>

#include "image/decode_stream.h"
#include "image/image_internal.h"
#include "image/image_load.h"
#include "vexil.h"

namespace vx::image {

namespace {

struct PngSource {
  StreamData* stream;
  int64_t position;  // relative to where decoding started
  int64_t length;
};

void ReadCallback(png_structp png, png_bytep data, png_size_t size) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  if (source->length - source->position < static_cast<int64_t>(size) ||
      !ReadExact(source->stream, data, size)) {
    png_error(png, "Read Error");
  }
  source->position += static_cast<int64_t>(size);
}

void SilentWarning(png_structp, png_const_charp) {}

// Bytes of the filtered data that libpng inflates: one filter byte per row plus the packed
// samples. Deflate does not expand data by more than about 1032 times.
int64_t RawBytes(png_uint_32 width, png_uint_32 height, int bitDepth, int channels) {
  const int64_t rowBits = static_cast<int64_t>(width) * bitDepth * channels;
  return ((rowBits + 7) / 8 + 1) * static_cast<int64_t>(height);
}

constexpr int64_t kMaxDeflateRatio = 1032;

// The decoded size is bounded from the output format too: a 1-bit palette image with
// transparency grows 32 times on expansion, beyond what the stored data says. Like a JPEG,
// a PNG may decode to 2048 output bytes per file byte, and anything up to 4 MiB.
constexpr int64_t kMaxOutputRatio = 2048;
constexpr int64_t kOutputSlack = int64_t{4} << 20;

// Ancillary chunks the decoder has no use for. Compressed text can inflate to megabytes a
// chunk, and libpng would keep every one, so these are skipped unread (their CRC aside).
constexpr png_byte kIgnoredChunks[] = {
    't', 'E', 'X', 't', '\0', 'z', 'T', 'X', 't', '\0', 'i', 'T', 'X', 't', '\0',
    'i', 'C', 'C', 'P', '\0', 's', 'P', 'L', 'T', '\0', 'e', 'X', 'I', 'f', '\0',
};
// What libpng may allocate for one ancillary chunk, and how many it may keep.
constexpr png_alloc_size_t kMaxChunkBytes = 1 << 20;
constexpr png_uint_32 kMaxCachedChunks = 64;

}  // namespace

int DecodePng(StreamData* stream, BaseImage* image) {
  PngSource source{stream, 0, StreamRemaining(stream)};
  if (source.length < 8) return -1;
  png_byte signature[8];
  if (!ReadExact(stream, signature, 8) || png_sig_cmp(signature, 0, 8) != 0) return -1;
  source.position = 8;

  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, SilentWarning);
  if (!png) return -1;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return -1;
  }
  // Everything that must be released after a long jump lives in volatile locals.
  void* volatile pixels = nullptr;
  png_bytep* volatile rowPointers = nullptr;
  if (setjmp(png_jmpbuf(png))) {
    if (rowPointers) png_free(png, rowPointers);
    if (pixels) FreeMemory(pixels);
    png_destroy_read_struct(&png, &info, nullptr);
    std::memset(image, 0, sizeof(*image));
    return -1;
  }
  png_set_read_fn(png, &source, ReadCallback);
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kIgnoredChunks,
                              static_cast<int>(sizeof(kIgnoredChunks) / 5));
  png_set_chunk_malloc_max(png, kMaxChunkBytes);
  png_set_chunk_cache_max(png, kMaxCachedChunks);
  png_set_sig_bytes(png, 8);
  png_read_info(png, info);
  png_uint_32 width = 0, height = 0;
  int bitDepth = 0, colorType = 0;
  png_get_IHDR(png, info, &width, &height, &bitDepth, &colorType, nullptr, nullptr, nullptr);
  const int fileChannels = png_get_channels(png, info);
  if (RawBytes(width, height, bitDepth, fileChannels) > kMaxDeflateRatio * source.length + 4096) {
    png_error(png, "image larger than its data");
  }

  if (bitDepth == 16) png_set_strip_16(png);
  if (bitDepth < 8) {
    png_set_packing(png);
    png_set_packswap(png);
  }
  const bool hasTrns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  const bool gray = (colorType & PNG_COLOR_MASK_COLOR) == 0;
  const bool expand = (gray && bitDepth <= 8) || hasTrns;
  if (expand) png_set_expand(png);
  png_set_bgr(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);

  const png_size_t rowBytes = png_get_rowbytes(png, info);
  const int channels = png_get_channels(png, info);
  if (rowBytes == 0 || rowBytes > INT32_MAX ||
      !PixelCountFits(width, height, 1, kMaxImageBytes) ||
      static_cast<int64_t>(rowBytes) * height > kMaxImageBytes ||
      static_cast<int64_t>(rowBytes) * height > kMaxOutputRatio * source.length + kOutputSlack) {
    png_error(png, "image too large");
  }
  pixels = VX_ALLOC(rowBytes * height);
  if (!pixels) png_error(png, "out of memory");
  rowPointers = static_cast<png_bytep*>(png_malloc(png, sizeof(png_bytep) * height));
  for (png_uint_32 y = 0; y < height; ++y) {
    rowPointers[y] = static_cast<png_bytep>(pixels) + static_cast<size_t>(y) * rowBytes;
  }
  png_read_image(png, rowPointers);
  png_read_end(png, nullptr);

  ColorData cd;
  if (colorType == PNG_COLOR_TYPE_PALETTE && !expand) {
    MakePaletteFormat(&cd);
    png_colorp palette = nullptr;
    int count = 0;
    if (png_get_PLTE(png, info, &palette, &count) && palette) {
      for (int i = 0; i < count && i < 256; ++i) {
        cd.palette[i * 4 + 0] = palette[i].blue;
        cd.palette[i * 4 + 1] = palette[i].green;
        cd.palette[i * 4 + 2] = palette[i].red;
        cd.palette[i * 4 + 3] = 0;
      }
    }
  } else if (!gray) {
    if (channels == 4) {
      MakeArgb32Format(&cd);
    } else {
      MakeRgb24Format(&cd);
    }
  } else if (rowBytes / 2 < width) {
    MakeGrayFormat(&cd);
  } else {
    // Gray with alpha: red, green and blue all the gray byte, the alpha byte unused.
    MakePixelFormat(&cd, 16, 0xFF, 0xFF, 0xFF, 0);
    cd.redLoc = cd.greenLoc = cd.blueLoc = 0;
    cd.redWidth = cd.greenWidth = cd.blueWidth = 8;
    cd.noneMask = 0xFF00;
    cd.noneLoc = 8;
    cd.noneWidth = 8;
  }
  png_free(png, rowPointers);
  rowPointers = nullptr;
  png_destroy_read_struct(&png, &info, nullptr);
  image->colorData = cd;
  image->width = static_cast<int32_t>(width);
  image->height = static_cast<int32_t>(height);
  image->pitch = static_cast<int32_t>(rowBytes);
  image->pixels = pixels;
  image->mipMapCount = 0;
  return 0;
}

}  // namespace vx::image
