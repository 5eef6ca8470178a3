// The simple container formats: the engine's raw "BGRA" pixels, TGA (colour-mapped and
// true-colour, plain and run-length encoded, any storage order) and DDS (DXT1..DXT5 kept
// block compressed with their mip levels, Direct3D format codes, RGB bit masks).
#include <algorithm>
#include <cstring>

#include "image/decode_stream.h"
#include "image/image_internal.h"
#include "image/image_load.h"
#include "vexil.h"

namespace vx::image {

namespace {

// Reads `size` bytes from the current position into a new tracked block; null when they
// are not all there.
uint8_t* ReadBlock(StreamData* stream, size_t size) {
  // Empty or oversized requests return null without allocating. After a failed read the block is
  // freed, so the caller owns a block only when the result is non-null.
  if (size == 0 || static_cast<int64_t>(size) > kMaxImageBytes) return nullptr;
  auto* block = static_cast<uint8_t*>(VX_ALLOC(size));
  if (block && !ReadExact(stream, block, size)) {
    FreeMemory(block);
    return nullptr;
  }
  return block;
}

}  // namespace

int DecodeRawBgra(StreamData* stream, BaseImage* image) {
  const int64_t length = StreamRemaining(stream);
  uint8_t header[16];
  // The 16-byte header is "BGRA", a depth code, the width and the height, each little-endian.
  if (length < 16 || !ReadExact(stream, header, 16) || std::memcmp(header, "BGRA", 4) != 0) {
    return -1;
  }
  const uint32_t depth = Le32(header + 4);
  if (depth != 0x08080808u && depth != 0x10101010u) return -1;
  const int32_t width = static_cast<int32_t>(Le32(header + 8));
  const int32_t height = static_cast<int32_t>(Le32(header + 12));
  // The two accepted depth codes select one or two bytes a sample.
  const int sampleBytes = depth == 0x08080808u ? 1 : 2;
  // The pixel data must fit in the bytes after the header; four samples make a pixel.
  if (!PixelCountFits(width, height, 4 * sampleBytes, length - 16)) return -1;
  ColorData cd;
  MakeArgb32Format(&cd);
  if (AllocImage(width, height, &cd, image) != 0) return -1;
  auto* out = static_cast<uint8_t*>(image->pixels);
  const size_t rowBytes = static_cast<size_t>(width) * 4 * sampleBytes;
  if (sampleBytes == 1) {
    for (int32_t y = 0; y < height; ++y) {
      // One-byte samples are read straight into the image rows, since each stored row matches the
      // output row.
      if (!ReadExact(stream, out + static_cast<size_t>(y) * image->pitch, rowBytes)) {
        FreeImage(image);
        return -1;
      }
    }
    return 0;
  }
  auto* row = static_cast<uint8_t*>(VX_ALLOC(rowBytes));
  if (!row) {
    FreeImage(image);
    return -1;
  }
  for (int32_t y = 0; y < height; ++y) {
    if (!ReadExact(stream, row, rowBytes)) {
      FreeMemory(row);
      FreeImage(image);
      return -1;
    }
    // Each channel keeps the high byte of its little-endian 16-bit value.
    uint8_t* dst = out + static_cast<size_t>(y) * image->pitch;
    // For example, the stored bytes 0x34 0x12 give 0x12.
    for (size_t i = 0; i < static_cast<size_t>(width) * 4; ++i) dst[i] = row[i * 2 + 1];
  }
  FreeMemory(row);
  return 0;
}

namespace {

constexpr int kTgaHeaderSize = 18;
constexpr int kTgaFooterSize = 26;
constexpr int32_t kTgaMaxSide = 8192;
// A run-length packet of 2 or more bytes covers at most 128 pixels.
constexpr int64_t kTgaMaxRleRatio = 64;

}  // namespace

int DecodeTga(StreamData* stream, BaseImage* image) {
  const int64_t length = StreamRemaining(stream);
  if (length < kTgaHeaderSize) return -1;
  // A footer with the signature closes the data; without it the data runs to the end.
  int64_t dataEnd = length;
  // The footer is looked for only when the stream can hold both header and footer; the stream is
  // rewound afterwards either way.
  if (length >= kTgaHeaderSize + kTgaFooterSize) {
    uint8_t footer[kTgaFooterSize];
    // The signature sits 8 bytes into the footer. If it matches, the footer is excluded from the
    // pixel data.
    if (StreamSeekTo(stream, length - kTgaFooterSize) && ReadExact(stream, footer, kTgaFooterSize) &&
        std::memcmp(footer + 8, "TRUEVISION-XFILE", 16) == 0) {
      dataEnd = length - kTgaFooterSize;
    }
    if (!StreamSeekTo(stream, 0)) return -1;
  }
  uint8_t h[kTgaHeaderSize];
  if (!ReadExact(stream, h, kTgaHeaderSize)) return -1;
  const int idLength = h[0], colorMapType = h[1], type = h[2];
  const uint32_t mapFirst = Le16(h + 3), mapLength = Le16(h + 5);
  const int mapEntryBits = h[7];
  const int32_t width = Le16(h + 12), height = Le16(h + 14);
  const int pixelBits = h[16], descriptor = h[17];
  // Types 1 and 2 are colour-mapped and true-colour; 9 and 10 are their run-length forms.
  if (type != 1 && type != 2 && type != 9 && type != 10) return -1;
  // Both origin fields must be zero.
  if (Le16(h + 8) != 0 || Le16(h + 10) != 0) return -1;
  if (width <= 0 || height <= 0 || width > kTgaMaxSide || height > kTgaMaxSide) return -1;
  const bool mapped = type == 1 || type == 9;
  // A mapped image takes its colour size from the map entries, a true-colour image from its
  // pixels.
  const int colorBits = mapped ? mapEntryBits : pixelBits;
  if (colorBits != 16 && colorBits != 24 && colorBits != 32) return -1;
  // A mapped image needs a map of at least one entry and 8- or 16-bit indices.
  if (mapped && (colorMapType != 1 || mapLength == 0 || (pixelBits != 8 && pixelBits != 16))) {
    return -1;
  }
  if (colorMapType > 1) return -1;
  const int colorBytes = colorBits / 8;
  const int storedBytes = pixelBits / 8;  // bytes per stored pixel (an index when mapped)
  if (!mapped && pixelBits % 8 != 0) return -1;
  // Entry bits are rounded up to whole bytes, so 15 bits would take 2; colourBits already limits
  // entries to 16, 24 or 32 bits.
  const int mapEntryBytes = (mapEntryBits + 7) / 8;
  const int64_t mapBytes = colorMapType == 1 ? int64_t{mapLength} * mapEntryBytes : 0;
  // The data follows the header, the ID field and any colour map, which a true-colour file may
  // also carry and which is then skipped.
  const int64_t dataStart = kTgaHeaderSize + idLength + mapBytes;
  if (dataStart >= dataEnd) return -1;
  const int64_t available = dataEnd - dataStart;
  const bool rle = type >= 9;
  const int64_t pixels = int64_t{width} * height;
  // Run-length data allows 64 pixels a byte, so 100 bytes allow 6400 pixels; a plain 10 by 10
  // image of 24-bit pixels needs 300 bytes.
  if (rle ? pixels > available * kTgaMaxRleRatio : pixels * storedBytes > available) return -1;

  ColorData cd;
  if (colorBits == 16) {
    // 16-bit colours are 5 bits each of red, green and blue, with the top bit unused.
    MakePixelFormat(&cd, 16, 0x7C00, 0x03E0, 0x001F, 0);
  } else if (colorBits == 24) {
    MakeRgb24Format(&cd);
  } else {
    MakeArgb32Format(&cd);
  }
  uint8_t* map = nullptr;
  if (mapped) {
    if (!StreamSeekTo(stream, kTgaHeaderSize + idLength)) return -1;
    map = ReadBlock(stream, static_cast<size_t>(mapBytes));
    if (!map) return -1;
  }
  if (!StreamSeekTo(stream, dataStart)) {
    if (map) FreeMemory(map);
    return -1;
  }
  // The whole data region up to the footer is read at once, so the pixel loops index memory
  // instead of the stream.
  uint8_t* data = ReadBlock(stream, static_cast<size_t>(available));
  if (!data || AllocImage(width, height, &cd, image) != 0) {
    if (data) FreeMemory(data);
    if (map) FreeMemory(map);
    return -1;
  }
  auto* out = static_cast<uint8_t*>(image->pixels);
  // Descriptor bit 5 clear means the bottom row is stored first; bit 4 set means each row runs
  // right to left.
  const bool bottomUp = (descriptor & 0x20) == 0;
  const bool rightToLeft = (descriptor & 0x10) != 0;
  static const uint8_t kBlack[4] = {0, 0, 0, 0};
  // One stored pixel to its colour bytes.
  auto colorOf = [&](const uint8_t* stored) -> const uint8_t* {
    if (!mapped) return stored;
    const uint32_t index = storedBytes == 1 ? stored[0] : Le16(stored);
    // Indices outside the map give black: with mapFirst 16 and mapLength 240, index 5 and index
    // 256 both return kBlack.
    if (index < mapFirst || index - mapFirst >= mapLength) return kBlack;
    return map + static_cast<size_t>(index - mapFirst) * mapEntryBytes;
  };
  auto place = [&](int64_t i, const uint8_t* color) {
    // i counts pixels in stored order. With width 10 and height 8, i = 23 is stored row 2, column
    // 3, and a bottom-up file writes it to row 5.
    const int64_t storedRow = i / width, storedCol = i % width;
    const int64_t row = bottomUp ? height - 1 - storedRow : storedRow;
    const int64_t col = rightToLeft ? width - 1 - storedCol : storedCol;
    std::memcpy(out + row * image->pitch + col * colorBytes, color, colorBytes);
  };
  bool ok = true;
  if (!rle) {
    for (int64_t i = 0; i < pixels; ++i) place(i, colorOf(data + i * storedBytes));
  } else {
    int64_t i = 0;
    size_t p = 0;
    while (i < pixels) {
      // If the data runs out before every pixel is placed, decoding fails and the image is freed.
      if (p >= static_cast<size_t>(available)) {
        ok = false;
        break;
      }
      const uint8_t packet = data[p++];
      // The low 7 bits plus one give 1 to 128 pixels; the count is clipped to the pixels still to
      // place.
      const int64_t count = std::min<int64_t>((packet & 0x7F) + 1, pixels - i);
      // A repeat packet holds one stored value, written count times.
      if (packet & 0x80) {
        if (p + storedBytes > static_cast<size_t>(available)) {
          ok = false;
          break;
        }
        const uint8_t* color = colorOf(data + p);
        p += storedBytes;
        for (int64_t k = 0; k < count; ++k) place(i++, color);
      } else {
        if (p + static_cast<size_t>((packet & 0x7F) + 1) * storedBytes > static_cast<size_t>(available)) {
          ok = false;
          break;
        }
        for (int64_t k = 0; k < count; ++k, p += storedBytes) place(i++, colorOf(data + p));
        p += static_cast<size_t>((packet & 0x7F) + 1 - count) * storedBytes;
      }
    }
  }
  FreeMemory(data);
  if (map) FreeMemory(map);
  if (!ok) {
    FreeImage(image);
    return -1;
  }
  return 0;
}

namespace {

// The header follows a 4-byte magic, and the pixel data follows the header.
constexpr uint32_t kDdsHeaderSize = 124;
constexpr uint32_t kDdpfAlphaPixels = 0x1;
constexpr uint32_t kDdpfFourCc = 0x4;
constexpr uint32_t kDdpfRgb = 0x40;
constexpr uint32_t kDdsdMipMapCount = 0x20000;

// Maps a Direct3D format code to its bits a pixel and its red, green, blue and alpha masks.
struct D3dFormat {
  uint32_t code;
  int bits;
  uint32_t red, green, blue, alpha;
};

constexpr D3dFormat kD3dFormats[] = {
    {20, 24, 0xFF0000, 0xFF00, 0xFF, 0},
    {21, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000},
    {22, 32, 0xFF0000, 0xFF00, 0xFF, 0},
    {23, 16, 0xF800, 0x7E0, 0x1F, 0},
    {24, 16, 0x7C00, 0x3E0, 0x1F, 0},
    {25, 16, 0x7C00, 0x3E0, 0x1F, 0x8000},
    {26, 16, 0xF00, 0xF0, 0xF, 0xF000},
    {27, 8, 0xE0, 0x1C, 0x3, 0},
    {29, 16, 0xE0, 0x1C, 0x3, 0xFF00},
    {30, 16, 0xF00, 0xF0, 0xF, 0},
    {31, 32, 0x3FF, 0xFFC00, 0x3FF00000, 0xC0000000},
    {32, 32, 0xFF, 0xFF00, 0xFF0000, 0xFF000000},
    {33, 32, 0xFF, 0xFF00, 0xFF0000, 0},
    {35, 32, 0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000},
};

// Packs the four characters little-endian, so FourCc("DXT1") equals Le32 of the bytes 'D', 'X',
// 'T', '1' in the file.
constexpr uint32_t FourCc(const char (&s)[5]) {
  return static_cast<uint32_t>(s[0]) | (static_cast<uint32_t>(s[1]) << 8) |
         (static_cast<uint32_t>(s[2]) << 16) | (static_cast<uint32_t>(s[3]) << 24);
}

}  // namespace

int DecodeDds(StreamData* stream, BaseImage* image) {
  const int64_t length = StreamRemaining(stream);
  uint8_t h[4 + kDdsHeaderSize];
  // Only the first three magic bytes are compared; the fourth is read with the header but not
  // checked.
  if (length < static_cast<int64_t>(sizeof(h)) || !ReadExact(stream, h, 3) ||
      std::memcmp(h, "DDS", 3) != 0 || !ReadExact(stream, h + 3, sizeof(h) - 3)) {
    return -1;
  }
  const uint8_t* d = h + 4;
  const uint32_t flags = Le32(d + 4);
  // These values come from unsigned fields read into int64_t, so they are never negative; zero is
  // refused below.
  const int64_t height = Le32(d + 8), width = Le32(d + 12);
  const uint32_t mipCount = Le32(d + 24);
  const uint32_t pfFlags = Le32(d + 76), fourCc = Le32(d + 80), rgbBits = Le32(d + 84);
  if (width <= 0 || height <= 0 || width > kMaxImageSide || height > kMaxImageSide) return -1;

  ColorData cd;
  if (pfFlags & kDdpfFourCc) {
    int format = 0;
    const uint32_t dxt[5] = {FourCc("DXT1"), FourCc("DXT2"), FourCc("DXT3"), FourCc("DXT4"), FourCc("DXT5")};
    for (int i = 0; i < 5; ++i) {
      // DXT1 to DXT5 become formats 1 to 5, stored in cd.format after the 32-bit set-up.
      if (fourCc == dxt[i]) format = i + 1;
    }
    if (format != 0) {
      MakeArgb32Format(&cd);
      cd.format = static_cast<uint8_t>(format);
    } else {
      const D3dFormat* found = nullptr;
      for (const D3dFormat& f : kD3dFormats) {
        // The codes in kD3dFormats are unique, so at most one entry matches.
        if (f.code == fourCc) found = &f;
      }
      if (!found) return -1;
      MakePixelFormat(&cd, found->bits, found->red, found->green, found->blue, found->alpha);
    }
  } else if (pfFlags & kDdpfRgb) {
    if (rgbBits != 8 && rgbBits != 16 && rgbBits != 24 && rgbBits != 32) return -1;
    // The RGB masks sit at header offsets 88 to 96; the alpha mask at 100 is used only when the
    // alpha flag is set.
    MakePixelFormat(&cd, static_cast<int>(rgbBits), Le32(d + 88), Le32(d + 92), Le32(d + 96),
                    (pfFlags & kDdpfAlphaPixels) ? Le32(d + 100) : 0);
  } else {
    return -1;
  }
  // Only 8-bit plain formats, such as code 27 or an 8-bit RGB mask, reach this conversion.
  if (cd.format == kImageFormatPlain && cd.pixelBytes == 1) {
    // 8-bit direct colour: the palette holds each index's colour, and the masks describe
    // the entries, so that the image reads like any other palette image.
    const ColorData pixelFormat = cd;
    MakePaletteFormat(&cd);
    for (uint32_t i = 0; i < 256; ++i) {
      int r, g, b;
      UnpackColor(&pixelFormat, i, &r, &g, &b, nullptr);
      cd.palette[i * 4 + 0] = static_cast<uint8_t>(b);
      cd.palette[i * 4 + 1] = static_cast<uint8_t>(g);
      cd.palette[i * 4 + 2] = static_cast<uint8_t>(r);
      cd.palette[i * 4 + 3] = 0;
    }
  }

  // probe holds the final description so that ImageDataSize can size the data; it is copied into
  // image only after a successful read.
  BaseImage probe{};
  probe.colorData = cd;
  probe.width = static_cast<int32_t>(width);
  probe.height = static_cast<int32_t>(height);
  // A block-compressed row is one row of 4 by 4 blocks, 8 bytes a block for DXT1 and 16 otherwise.
  // A width of 10 gives 3 blocks, or 24 bytes for DXT1.
  probe.pitch = cd.format != kImageFormatPlain
                    ? static_cast<int32_t>((width + 3) / 4 * (cd.format == 1 ? 8 : 16))
                    : static_cast<int32_t>(width * cd.pixelBytes);
  int levels = 1;
  if ((flags & kDdsdMipMapCount) && mipCount > 1) {
    int possible = 1;
    // Counts the halvings down to one pixel plus one: a largest side of 256 allows 9 levels.
    for (int64_t side = std::max(width, height); side > 1; side >>= 1) ++possible;
    levels = static_cast<int>(std::min<uint32_t>(mipCount, static_cast<uint32_t>(possible)));
  }
  // A single level is recorded as a mipMapCount of 0.
  probe.mipMapCount = levels > 1 ? levels : 0;
  if (!PixelCountFits(width, height, std::max<int>(cd.pixelBytes, 1), kMaxImageBytes)) return -1;
  const size_t size = ImageDataSize(&probe);
  // The data for every level must fit in the stream after the header.
  if (size == 0 || static_cast<int64_t>(size) > length - static_cast<int64_t>(sizeof(h))) return -1;
  // The read starts right after the header, where the stream was left.
  void* pixels = ReadBlock(stream, size);
  if (!pixels) return -1;
  *image = probe;
  image->pixels = pixels;
  return 0;
}

}  // namespace vx::image
