// BMP files: uncompressed 4-, 8-, 24- and 32-bit rows and RLE8/RLE4 run-length data read
// directly; 1-, 2- and 16-bit files and bit fields go through the bitmap conversion to
// 24 bits (rows rounded up to 4).
#include <algorithm>
#include <cstring>

#include "image/decode_stream.h"
#include "image/image_internal.h"
#include "image/image_load.h"
#include "vexil.h"

namespace vx::image {

namespace {

// The file header that precedes the info header; its bytes 10 to 13 give the offset of the pixel
// data from the start of the stream.
constexpr int kFileHeaderSize = 14;
// Longer info headers are read only up to this many bytes, which bounds the header buffer; the
// colour table is still located after the full infoSize.
constexpr uint32_t kMaxInfoHeaderSize = 124;
// Run-length data may skip most of an image, so its size is bounded by a ratio to the data.
constexpr int64_t kMaxRleRatio = 1024;
// With kMaxRleRatio, 1000 bytes of run-length data allow up to 1024 * 1000 + 1048576 pixels.
constexpr int64_t kRleSlack = int64_t{1} << 20;

// masks is filled only for compression 3 (bit fields); otherwise it stays zero from the value
// initialisation in DecodeBmp.
struct BmpInfo {
  int32_t width, height;
  uint16_t bitCount;
  uint32_t compression;
  uint32_t colorsUsed;
  uint32_t masks[3];
  uint32_t dataOffset;
};

// Decodes RLE8 (bits 8) or RLE4 (bits 4) data into an image of one index per byte.
void DecodeRle(const uint8_t* data, size_t size, int bits, BaseImage* image, bool bottomUp) {
  auto* pixels = static_cast<uint8_t*>(image->pixels);
  const int64_t w = image->width, h = image->height;
  int64_t x = 0, line = 0;
  size_t p = 0;
  auto put = [&](uint8_t index) {
    if (x < w && line < h) {
      const int64_t row = bottomUp ? h - 1 - line : line;
      pixels[row * image->pitch + x] = index;
    }
    ++x;
  };
  // Each command is two bytes. Decoding stops when fewer than two remain or when all h lines are
  // done; pixels never written keep the zeros the caller cleared.
  while (p + 2 <= size && line < h) {
    const uint8_t count = data[p], value = data[p + 1];
    p += 2;
    if (count > 0) {
      // In RLE4 the value byte holds two indices, high nibble first, used in turn: a run of 3 with
      // 0x5A gives 5, A, 5. The loop stops at the right edge.
      for (int i = 0; i < count && x < w; ++i) {
        put(bits == 8 ? value : static_cast<uint8_t>((i & 1) ? value & 15 : value >> 4));
      }
      continue;
    }
    if (value == 0) {  // end of line
      x = 0;
      ++line;
    } else if (value == 1) {  // end of bitmap
      break;
    } else if (value == 2) {  // delta
      // A delta needs two more bytes, the steps right and down. It moves without writing, so the
      // skipped pixels stay index 0.
      if (p + 2 > size) break;
      x += data[p];
      line += data[p + 1];
      p += 2;
    } else {  // absolute run, padded to a 2-byte boundary
      // RLE4 packs two indices a byte, so 5 indices take 3 bytes, padded to 4.
      const size_t bytes = bits == 8 ? value : (value + 1u) / 2;
      const size_t padded = (bytes + 1) & ~size_t{1};
      // Only the unpadded bytes must be present; clamping p to size afterwards lets a missing pad
      // byte end the loop instead of reading past the data.
      if (p + bytes > size) break;
      for (int i = 0; i < value; ++i) {
        const uint8_t b = data[p + (bits == 8 ? i : i / 2)];
        put(bits == 8 ? b : static_cast<uint8_t>((i & 1) ? b & 15 : b >> 4));
      }
      p = std::min(size, p + padded);
    }
  }
}

// Copies the first three bytes of each 4-byte table entry, zeroes the fourth, and stops at 256
// entries.
void FillPalette(ColorData* cd, const uint8_t* table, uint32_t entries) {
  for (uint32_t i = 0; i < entries && i < 256; ++i) {
    cd->palette[i * 4 + 0] = table[i * 4 + 0];
    cd->palette[i * 4 + 1] = table[i * 4 + 1];
    cd->palette[i * 4 + 2] = table[i * 4 + 2];
    cd->palette[i * 4 + 3] = 0;
  }
}

}  // namespace

int DecodeBmp(StreamData* stream, BaseImage* image) {
  const int64_t length = StreamRemaining(stream);
  uint8_t header[kFileHeaderSize + kMaxInfoHeaderSize];
  // The stream must hold at least the file header plus the smallest (40-byte) info header.
  if (length < kFileHeaderSize + 40 || !ReadExact(stream, header, kFileHeaderSize)) return -1;
  if (header[0] != 'B' || header[1] != 'M') return -1;
  if (!ReadExact(stream, header + kFileHeaderSize, 4)) return -1;
  const uint32_t infoSize = Le32(header + kFileHeaderSize);
  // The header size is checked against the bytes that follow the file header before any of it is
  // trusted.
  if (infoSize < 40 || infoSize > length - kFileHeaderSize) return -1;
  // The 4 size bytes are already in the buffer, so only infoRead - 4 more are read.
  const uint32_t infoRead = std::min(infoSize, kMaxInfoHeaderSize);
  if (!ReadExact(stream, header + kFileHeaderSize + 4, infoRead - 4)) return -1;
  const uint8_t* info = header + kFileHeaderSize;
  BmpInfo bmp{};
  bmp.dataOffset = Le32(header + 10);
  bmp.width = static_cast<int32_t>(Le32(info + 4));
  bmp.height = static_cast<int32_t>(Le32(info + 8));
  bmp.bitCount = Le16(info + 14);
  bmp.compression = Le32(info + 16);
  bmp.colorsUsed = Le32(info + 32);
  int64_t tableOffset = kFileHeaderSize + int64_t{infoSize};
  // Bit fields: a header of 52 or more bytes carries the three masks. Otherwise they follow a
  // shorter header as 12 extra bytes, which moves the colour table back by 12.
  if (bmp.compression == 3) {
    uint8_t masks[12];
    if (infoSize >= 52) {
      std::memcpy(masks, info + 40, 12);
    } else {
      if (!StreamSeekTo(stream, tableOffset) || !ReadExact(stream, masks, 12)) return -1;
      tableOffset += 12;
    }
    for (int i = 0; i < 3; ++i) bmp.masks[i] = Le32(masks + i * 4);
  }
  // A negative height marks top-down rows. INT32_MIN is refused because its negation would not fit
  // the int32_t row count passed to AllocImage.
  if (bmp.width <= 0 || bmp.height == 0 || bmp.height == INT32_MIN) return -1;
  const bool bottomUp = bmp.height > 0;
  const int64_t rows = bottomUp ? bmp.height : -int64_t{bmp.height};
  if (bmp.width > kMaxImageSide || rows > kMaxImageSide) return -1;

  // The colour table: entries the header claims must all be present.
  uint8_t table[256 * 4] = {};
  uint32_t tableEntries = 0;
  if (bmp.bitCount <= 8) {
    if (bmp.bitCount != 1 && bmp.bitCount != 2 && bmp.bitCount != 4 && bmp.bitCount != 8) return -1;
    const uint32_t full = 1u << bmp.bitCount;
    // colorsUsed 0 means a full table; otherwise it is capped at 2^bits. For example, 8 bits with
    // colorsUsed 16 reads 64 bytes, and the rest of table stays zero.
    tableEntries = bmp.colorsUsed != 0 ? std::min(bmp.colorsUsed, full) : full;
    if (!StreamSeekTo(stream, tableOffset) || !ReadExact(stream, table, tableEntries * 4)) return -1;
  }
  // The pixel data runs from dataOffset to the end of the stream.
  if (bmp.dataOffset >= length) return -1;
  const size_t dataSize = static_cast<size_t>(length - bmp.dataOffset);
  // RLE8 counts only at 8 bits and RLE4 only at 4; any other pairing falls to the conversion
  // branch, where it is refused.
  const bool rle = (bmp.compression == 1 && bmp.bitCount == 8) ||
                   (bmp.compression == 2 && bmp.bitCount == 4);
  const bool direct = bmp.compression == 0 &&
                      (bmp.bitCount == 4 || bmp.bitCount == 8 || bmp.bitCount == 24 || bmp.bitCount == 32);
  const size_t rowBytes = DibRowBytes(bmp.width, bmp.bitCount);
  size_t need;
  if (rle) {
    // Runs can cover many pixels per byte, so the pixel count is bounded by a ratio to the data.
    // The whole rest of the stream is then read.
    if (!PixelCountFits(bmp.width, rows, 1, kMaxRleRatio * static_cast<int64_t>(dataSize) + kRleSlack)) {
      return -1;
    }
    need = dataSize;
  } else {
    // Uncompressed data must hold every stored row; extra trailing bytes are not read.
    if (rowBytes == 0 || static_cast<uint64_t>(rowBytes) * rows > dataSize) return -1;
    need = rowBytes * static_cast<size_t>(rows);
  }
  if (static_cast<int64_t>(need) > kMaxImageBytes || !StreamSeekTo(stream, bmp.dataOffset)) return -1;
  auto* data = static_cast<uint8_t*>(VX_ALLOC(need));
  if (!data) return -1;
  if (!ReadExact(stream, data, need)) {
    FreeMemory(data);
    return -1;
  }

  int result = -1;
  ColorData cd;
  if (rle || (direct && bmp.bitCount <= 8)) {
    MakePaletteFormat(&cd);
    FillPalette(&cd, table, tableEntries);
    if (AllocImage(bmp.width, static_cast<int32_t>(rows), &cd, image) == 0) {
      auto* out = static_cast<uint8_t*>(image->pixels);
      if (rle) {
        // Deltas, end-of-line and early end-of-bitmap commands leave pixels unwritten, so the
        // image is cleared first.
        std::memset(out, 0, static_cast<size_t>(image->pitch) * rows);
        DecodeRle(data, need, bmp.bitCount, image, bottomUp);
      } else {
        for (int64_t y = 0; y < rows; ++y) {
          // A bottom-up file stores the last row first, so output row y reads stored row rows - 1
          // - y.
          const uint8_t* src = data + static_cast<size_t>(bottomUp ? rows - 1 - y : y) * rowBytes;
          uint8_t* dst = out + static_cast<size_t>(y) * image->pitch;
          if (bmp.bitCount == 8) {
            std::memcpy(dst, src, static_cast<size_t>(bmp.width));
          } else {
            // In 4-bit rows the high nibble is the left pixel of each pair.
            for (int32_t x = 0; x < bmp.width; ++x) dst[x] = (x & 1) ? src[x / 2] & 15 : src[x / 2] >> 4;
          }
          // Bytes between the width and the pitch are zeroed.
          std::memset(dst + bmp.width, 0, static_cast<size_t>(image->pitch - bmp.width));
        }
      }
      result = 0;
    }
  } else if (direct) {
    if (bmp.bitCount == 24) {
      MakeRgb24Format(&cd);
    } else {
      MakeArgb32Format(&cd);
    }
    if (AllocImage(bmp.width, static_cast<int32_t>(rows), &cd, image) == 0) {
      auto* out = static_cast<uint8_t*>(image->pixels);
      for (int64_t y = 0; y < rows; ++y) {
        std::memcpy(out + static_cast<size_t>(y) * image->pitch,
                    data + static_cast<size_t>(bottomUp ? rows - 1 - y : y) * rowBytes, rowBytes);
      }
      // 32-bit rows are copied as they are, including the fourth byte.
      if (bmp.bitCount == 32) {
        // Most writers leave the fourth byte zero; such a file is opaque, not invisible.
        bool anyAlpha = false;
        for (int64_t y = 0; y < rows && !anyAlpha; ++y) {
          const uint8_t* row = out + static_cast<size_t>(y) * image->pitch;
          for (int32_t x = 0; x < bmp.width; ++x) {
            if (row[x * 4 + 3] != 0) {
              anyAlpha = true;
              break;
            }
          }
        }
        // Reached only when every pixel's fourth byte is zero; all of them are then set to 0xFF.
        if (!anyAlpha) {
          for (int64_t y = 0; y < rows; ++y) {
            uint8_t* row = out + static_cast<size_t>(y) * image->pitch;
            for (int32_t x = 0; x < bmp.width; ++x) row[x * 4 + 3] = 0xFF;
          }
        }
      }
      result = 0;
    }
  } else {
    // Everything else becomes 24-bit through the bitmap conversion.
    DibHeader dib{};
    dib.size = 40;
    dib.width = bmp.width;
    // The signed height is passed on unchanged, so the file's row order travels with the header.
    dib.height = bmp.height;
    dib.planes = 1;
    dib.bitCount = bmp.bitCount;
    dib.compression = bmp.compression;
    // Only the entries actually read are declared, although all 1024 table bytes are copied, zero
    // past those entries.
    dib.colorsUsed = tableEntries;
    dib.redMask = bmp.masks[0];
    dib.greenMask = bmp.masks[1];
    dib.blueMask = bmp.masks[2];
    std::memcpy(dib.palette, table, sizeof(dib.palette));
    // 4- and 8-bit uncompressed data never reach this branch, so only 1- and 2-bit data, and 16-
    // or 32-bit data that is plain or uses bit fields, remain accepted here.
    const bool supported =
        (bmp.compression == 0 && bmp.bitCount <= 8) ||
        ((bmp.bitCount == 16 || bmp.bitCount == 32) && (bmp.compression == 0 || bmp.compression == 3));
    if (!supported) {
      LogWrite(u"ＤＩＢの作成に失敗しました3\n");
    } else if (DibToRgb24(&dib, data, need, image) != 0) {
      LogWrite(u"２４ビットカラー化したグラフィックを格納するメモリ領域の確保に失敗しました\n");
    } else {
      result = 0;
    }
  }
  FreeMemory(data);
  // On any failure, whatever the image holds is released, and the caller sees -1.
  if (result != 0) FreeImage(image);
  return result;
}

}  // namespace vx::image
