// The engine's device-independent bitmaps: describing a BaseImage as a top-down bitmap
// (ImageToDib), making a bitmap of its own from header and rows (CreateDIBGraph), and
// turning bitmap rows of any bit count into a 24-bit image (DibToRgb24, which the BMP
// decoder uses for 1-, 2-, 16-bit and bit-field files).
#include <algorithm>
#include <climits>
#include <cstring>

#include "image/base_image.h"
#include "image/image_internal.h"
#include "vexil.h"

namespace vx::image {

namespace {

// How to read one row of a bitmap into blue, green, red bytes.
struct DibReader {
  // Bits per pixel of the source rows; it picks which branch of ReadDibRow runs. The masks, locs
  // and widths are used only for 16 and 32 bits, and stay zero for the other depths because
  // MakeDibReader clears the whole struct.
  int bitCount;
  uint32_t masks[3];  // red, green, blue
  uint8_t locs[3], widths[3];
  // Palette entries are 4 bytes apart, and the first three bytes of each are copied as blue,
  // green, red. paletteCount caps the indices that may be looked up.
  const uint8_t* palette;
  uint32_t paletteCount;
};

// Fills the reader from the header. It returns false for any bit count other than 1, 2, 4, 8, 16,
// 24 or 32, and for any compression other than 0, or other than 0 or 3 at 16 and 32 bits.
bool MakeDibReader(const DibHeader* h, DibReader* r) {
  std::memset(r, 0, sizeof(*r));
  r->bitCount = h->bitCount;
  r->palette = h->palette;
  switch (h->bitCount) {
    case 1: case 2: case 4: case 8: {
      if (h->compression != 0) return false;
      uint32_t full = 1u << h->bitCount;
      // A colorsUsed of zero means the full 2^bits entries; otherwise it is capped at that. For
      // example, a 4-bit header with colorsUsed 20 gives 16, and with colorsUsed 6 gives 6.
      r->paletteCount = h->colorsUsed != 0 ? std::min(h->colorsUsed, full) : full;
      return true;
    }
    case 24:
      return h->compression == 0;
    case 16:
    case 32:
      // Compression 3 takes the header's own masks. Compression 0 uses 5-5-5 masks for 16 bits and
      // 8-8-8 masks for 32 bits.
      if (h->compression == 3) {
        r->masks[0] = h->redMask;
        r->masks[1] = h->greenMask;
        r->masks[2] = h->blueMask;
      } else if (h->compression != 0) {
        return false;
      } else if (h->bitCount == 16) {
        r->masks[0] = 0x7C00;
        r->masks[1] = 0x03E0;
        r->masks[2] = 0x001F;
      } else {
        r->masks[0] = 0x00FF0000u;
        r->masks[1] = 0x0000FF00u;
        r->masks[2] = 0x000000FFu;
      }
      // Turns each mask into a shift and a bit count. For example, 0x03E0 gives loc 5 and width 5,
      // so green is (v & 0x03E0) >> 5.
      for (int i = 0; i < 3; ++i) MaskShape(r->masks[i], &r->locs[i], &r->widths[i]);
      return true;
    default:
      return false;
  }
}

// Writes width pixels as blue, green, red triples into bgr. The caller must supply a row holding
// at least DibRowBytes(width, bitCount) bytes and an output of width * 3 bytes.
void ReadDibRow(const DibReader& r, const uint8_t* row, int32_t width, uint8_t* bgr) {
  switch (r.bitCount) {
    case 1: case 2: case 4: case 8: {
      const int bits = r.bitCount;
      const int perByte = 8 / bits;
      const uint32_t mask = (1u << bits) - 1;
      for (int32_t x = 0; x < width; ++x, bgr += 3) {
        const uint8_t byte = row[x / perByte];
        // Packed pixels are read with the first pixel in the most significant bits. For example,
        // at 2 bits perByte is 4, so x = 5 reads row[1] shifted right by 8 - 2 - 1 * 2 = 4, which
        // takes bits 5 and 4.
        const uint32_t index = (byte >> (8 - bits - (x % perByte) * bits)) & mask;
        // Indices past the palette's entry count come out black rather than reading beyond the
        // palette.
        if (index < r.paletteCount) {
          std::memcpy(bgr, r.palette + index * 4, 3);
        } else {
          bgr[0] = bgr[1] = bgr[2] = 0;
        }
      }
      break;
    }
    case 24:
      // 24-bit rows are already in blue, green, red order, so they are copied unchanged.
      std::memcpy(bgr, row, static_cast<size_t>(width) * 3);
      break;
    default: {
      // Covers 16 and 32 bits only, reading 2 or 4 bytes per pixel with LoadPixel.
      const int bytes = r.bitCount / 8;
      for (int32_t x = 0; x < width; ++x, bgr += 3, row += bytes) {
        const uint32_t v = LoadPixel(row, bytes);
        for (int c = 0; c < 3; ++c) {
          // A channel with an empty mask reads as 0. ConvertChannel scales the raw value from
          // widths[c] bits to 8. Channel 0 (red) lands in bgr[2] and channel 2 (blue) in bgr[0].
          const uint32_t raw = r.widths[c] ? (v & r.masks[c]) >> r.locs[c] : 0;
          bgr[2 - c] = static_cast<uint8_t>(ConvertChannel(raw, r.widths[c], 8));
        }
      }
      break;
    }
  }
}

}  // namespace


// Rows are padded to a multiple of 4 bytes. For example, width 3 at 24 bits gives (72 + 31) / 32 *
// 4 = 12 bytes. The result is 0 for non-positive inputs or a row over INT32_MAX, and callers treat
// 0 as failure.
size_t DibRowBytes(int32_t width, int bitCount) {
  if (width <= 0 || bitCount <= 0) return 0;
  const int64_t bytes = (static_cast<int64_t>(width) * bitCount + 31) / 32 * 4;
  return bytes > INT32_MAX ? 0 : static_cast<size_t>(bytes);
}

// Returns 0 with image holding a top-down 24-bit copy, or -1. A negative header height means the
// rows are stored top-down, a positive one bottom-up.
int DibToRgb24(const DibHeader* header, const void* data, size_t dataSize, BaseImage* image) {
  std::memset(image, 0, sizeof(*image));
  DibReader reader;
  if (!data || !MakeDibReader(header, &reader)) return -1;
  const int32_t width = header->width;
  // Negated in 64 bits so that the most negative height does not overflow.
  const int64_t rows = header->height < 0 ? -int64_t{header->height} : header->height;
  const size_t rowBytes = DibRowBytes(width, header->bitCount);
  if (rowBytes == 0 || rows <= 0 || rows > kMaxImageSide) return -1;
  // The data must hold every row including its padding; the product is checked in 64 bits.
  if (static_cast<uint64_t>(rowBytes) * static_cast<uint64_t>(rows) > dataSize) return -1;
  if (!PixelCountFits(width, rows, 3, kMaxImageBytes)) return -1;
  ColorData cd;
  MakeRgb24Format(&cd);
  if (AllocImage(width, static_cast<int32_t>(rows), &cd, image) != 0) return -1;
  const bool bottomUp = header->height > 0;
  const auto* src = static_cast<const uint8_t*>(data);
  auto* dst = static_cast<uint8_t*>(image->pixels);
  for (int64_t y = 0; y < rows; ++y) {
    // Bottom-up data stores the last image row first, so y = 0 reads source row rows - 1.
    const int64_t sourceRow = bottomUp ? rows - 1 - y : y;
    ReadDibRow(reader, src + static_cast<size_t>(sourceRow) * rowBytes, width,
               dst + static_cast<size_t>(y) * image->pitch);
    // The padding bytes of the row are left defined.
    const size_t used = static_cast<size_t>(width) * 3;
    std::memset(dst + static_cast<size_t>(y) * image->pitch + used, 0, image->pitch - used);
  }
  return 0;
}


// Describes the image as a top-down 8-bit bitmap (one-byte pixels without force24) or 24-bit
// bitmap. It returns 0 when *data points at the image's own pixels, 1 when *data is a new buffer
// the caller frees with FreeMemory, and -1 on failure.
int ImageToDib(const BaseImage* image, DibHeader* header, void** data, int forceCopy,
               int force24) {
  *data = nullptr;
  const ColorData* cd = &image->colorData;
  if (!image->pixels || image->width <= 0 || image->height <= 0 ||
      cd->format != kImageFormatPlain || cd->pixelBytes < 1 || cd->pixelBytes > 4) {
    return -1;
  }
  std::memset(header, 0, sizeof(*header));
  header->size = 40;
  header->width = image->width;
  // A negative height marks the rows as top-down.
  header->height = -image->height;
  header->planes = 1;
  header->compression = 0;
  const bool eightBit = cd->pixelBytes == 1 && !force24;
  header->bitCount = eightBit ? 8 : 24;
  const size_t rowBytes = DibRowBytes(image->width, header->bitCount);
  if (rowBytes == 0) return -1;
  header->imageSize = static_cast<uint32_t>(rowBytes * image->height);
  const bool ownRowsFit = static_cast<size_t>(image->pitch) == rowBytes;
  const bool rgb24 = IsRgb24Layout(cd);
  if (eightBit) {
    std::memcpy(header->palette, cd->palette, sizeof(header->palette));
    header->colorsUsed = 256;
  }
  // Rows are shared without a copy only when the layout already matches and the pitch equals the
  // padded row length.
  if ((eightBit || rgb24) && !forceCopy && ownRowsFit) {
    *data = image->pixels;
    return 0;
  }
  auto* out = static_cast<uint8_t*>(VX_ALLOC_ZEROED(rowBytes * image->height));
  if (!out) return -1;
  // Same layout but a different pitch: each row is copied on its own, and the padding keeps the
  // zeros of the zeroed buffer.
  if ((eightBit || rgb24) && !forceCopy) {
    const size_t used = static_cast<size_t>(image->width) * cd->pixelBytes;
    for (int32_t y = 0; y < image->height; ++y) {
      std::memcpy(out + static_cast<size_t>(y) * rowBytes,
                  static_cast<const uint8_t*>(image->pixels) + static_cast<size_t>(y) * image->pitch, used);
    }
  } else {
    // Otherwise the pixels are converted: an 8-bit copy keeps the image's own format, while
    // everything else becomes 24-bit.
    ColorData target;
    if (eightBit) {
      target = *cd;
    } else {
      MakeRgb24Format(&target);
    }
    ImageRect rect{0, 0, image->width, image->height};
    if (ConvertPixels({.destPixels = out, .destPitch = static_cast<int32_t>(rowBytes), .destColor = &target,
                       .srcPixels = image->pixels, .srcPitch = image->pitch, .srcColor = cd,
                       .srcRect = &rect}) < 0) {
      FreeMemory(out);
      return -1;
    }
  }
  *data = out;
  return 1;
}

// Builds a new top-down DibBitmap from the source header and rows, logging and returning null on
// failure. When colorData is given, it picks the target format and receives the format used. Free
// the result with DeleteDibBitmap.
DibBitmap* CreateDIBGraph(const DibHeader* header, const void* data, int mirror,
                          ColorData* colorData) {
  DibReader reader;
  if (!header || !data || !MakeDibReader(header, &reader)) {
    LogWrite(u"ＤＩＢの作成に失敗しました3\n");
    return nullptr;
  }
  const int32_t width = header->width;
  const int64_t rows = header->height < 0 ? -int64_t{header->height} : header->height;
  const size_t srcRowBytes = DibRowBytes(width, header->bitCount);
  if (srcRowBytes == 0 || rows <= 0 || !PixelCountFits(width, rows, 4, kMaxImageBytes)) {
    LogWrite(u"ＤＩＢの作成に失敗しました3\n");
    return nullptr;
  }
  // The new bitmap's depth.
  int bitCount = 24;
  ColorData target;
  MakeRgb24Format(&target);
  if (colorData) {
    if (header->bitCount == 8) {
      bitCount = 8;
      MakePaletteFormat(&target);
      std::memcpy(target.palette, header->palette, sizeof(target.palette));
    } else if (colorData->colorBitDepth == 32 && header->bitCount == 24) {
      bitCount = 24;
    } else if (colorData->colorBitDepth == 16 ||
               (colorData->colorBitDepth > 24 && header->bitCount != 24)) {
      bitCount = colorData->colorBitDepth;
      MakePixelFormat(&target, bitCount, colorData->redMask, colorData->greenMask,
                      colorData->blueMask, 0);
    }
  }
  auto* bitmap = static_cast<DibBitmap*>(VX_ALLOC_ZEROED(sizeof(DibBitmap)));
  if (!bitmap) {
    LogWrite(u"メモリの確保に失敗しました in CreateDIBGraph \n");
    return nullptr;
  }
  const size_t dstRowBytes = DibRowBytes(width, bitCount);
  bitmap->pitch = static_cast<int32_t>(dstRowBytes);
  bitmap->pixels = static_cast<uint8_t*>(VX_ALLOC_ZEROED(dstRowBytes * rows));
  // Scratch space for one source row expanded to blue, green, red.
  auto* rowBgr = static_cast<uint8_t*>(VX_ALLOC(static_cast<size_t>(width) * 3 + 4));
  if (!bitmap->pixels || !rowBgr) {
    if (rowBgr) FreeMemory(rowBgr);
    if (bitmap->pixels) FreeMemory(bitmap->pixels);
    FreeMemory(bitmap);
    LogWrite(u"ＤＩＢの作成に失敗しました2\n");
    return nullptr;
  }
  DibHeader& h = bitmap->header;
  h.size = 40;
  h.width = width;
  h.height = -static_cast<int32_t>(rows);
  h.planes = 1;
  h.bitCount = static_cast<uint16_t>(bitCount);
  // Compression 3 for 16 and 32 bits, so that the masks written below apply.
  h.compression = (bitCount == 16 || bitCount == 32) ? 3 : 0;
  h.imageSize = static_cast<uint32_t>(dstRowBytes * rows);
  h.redMask = target.redMask;
  h.greenMask = target.greenMask;
  h.blueMask = target.blueMask;
  if (bitCount == 8) {
    std::memcpy(h.palette, header->palette, sizeof(h.palette));
    h.colorsUsed = 256;
  }
  ColorData rgb24;
  MakeRgb24Format(&rgb24);
  const bool bottomUp = header->height > 0;
  const auto* src = static_cast<const uint8_t*>(data);
  for (int64_t y = 0; y < rows; ++y) {
    const uint8_t* srcRow = src + static_cast<size_t>(bottomUp ? rows - 1 - y : y) * srcRowBytes;
    uint8_t* dstRow = bitmap->pixels + static_cast<size_t>(y) * dstRowBytes;
    ImageRect rect{0, 0, width, 1};
    // 8-bit rows are converted index to index with the same palette format on both sides, so only
    // mirroring is applied.
    if (bitCount == 8) {
      ColorData pal = target;
      ConvertPixels({.destPixels = dstRow, .destPitch = bitmap->pitch, .destColor = &pal,
                     .srcPixels = srcRow, .srcPitch = static_cast<int32_t>(srcRowBytes), .srcColor = &pal,
                     .srcRect = &rect, .mirror = mirror});
      continue;
    }
    // Other depths are first expanded to 24-bit through the reader, then converted into the target
    // format.
    ReadDibRow(reader, srcRow, width, rowBgr);
    ConvertPixels({.destPixels = dstRow, .destPitch = bitmap->pitch, .destColor = &target,
                   .srcPixels = rowBgr, .srcPitch = width * 3, .srcColor = &rgb24,
                   .srcRect = &rect, .mirror = mirror});
  }
  FreeMemory(rowBgr);
  if (colorData) *colorData = target;
  return bitmap;
}

// Frees the pixel rows and the struct itself; null is accepted. Returns 0.
int DeleteDibBitmap(DibBitmap* bitmap) {
  if (!bitmap) return 0;
  if (bitmap->pixels) FreeMemory(bitmap->pixels);
  FreeMemory(bitmap);
  return 0;
}

}  // namespace vx::image
