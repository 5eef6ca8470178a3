// BaseImage and ColorData: the standard formats, allocation, pixel access, block
// decompression, rectangle copies, scaling and mipmap halving. All pixel memory comes
// from the tracked allocator. ConvertPixels lives in convert_pixels.cpp, the bitmap type
// in dib.cpp.
#include "image/base_image.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "image/image_internal.h"
#include "vexil.h"

namespace vx::image {

// Finds the lowest run of set bits in a channel mask: its first bit is loc and its length is
// width. For 0x07E0 the code gives loc 5 (count of trailing zeros) and, after shifting to 0x3F,
// width 6 (trailing zeros of ~0x3F). A mask with gaps yields only its lowest run. A zero mask
// gives loc 0 and width 0.
void MaskShape(uint32_t mask, uint8_t* loc, uint8_t* width) {
  if (mask == 0) {
    *loc = 0;
    *width = 0;
    return;
  }
  int l = __builtin_ctz(mask);
  uint32_t shifted = mask >> l;
  // An all-ones shifted mask is handled apart because ~0xFFFFFFFF is zero, for which __builtin_ctz
  // is undefined.
  int w = shifted == 0xFFFFFFFFu ? 32 : __builtin_ctz(~shifted);
  *loc = static_cast<uint8_t>(l);
  *width = static_cast<uint8_t>(w);
}

uint32_t DepthMask(int bits) {
  // A 32-bit shift of 1u would be undefined, so 32 or more gives all ones; 16 gives 0xFFFF and 0
  // or less gives 0.
  return bits >= 32 ? 0xFFFFFFFFu : (bits <= 0 ? 0u : (1u << bits) - 1);
}

// Narrowing keeps the top bits; widening shifts left and fills the new low bits with a scaled copy
// of the value, so full scale maps to full scale. For 5 to 8 bits, 31 gives 248 + 31*7/31 = 255
// and 16 gives 128 + 112/31 = 131. The value is not masked, so a value wider than fromWidth passes
// through on equal widths.
uint32_t ConvertChannel(uint32_t value, int fromWidth, int toWidth) {
  if (fromWidth <= 0 || toWidth <= 0) return 0;
  if (fromWidth == toWidth) return value;
  if (fromWidth > toWidth) return value >> (fromWidth - toWidth);
  int k = toWidth - fromWidth;
  uint64_t v = value;
  // The 64-bit arithmetic keeps v times (2^k - 1) from overflowing when widening toward 32 bits.
  uint64_t widened = (v << k) + v * ((uint64_t{1} << k) - 1) / ((uint64_t{1} << fromWidth) - 1);
  return static_cast<uint32_t>(widened);
}

// Each level halves both sides and stops at 1, so a level of 31 or more is 1x1. Block formats
// count 4x4 blocks at 8 bytes for DXT1 and 16 for the rest: a 10x6 DXT5 level 0 is 3 by 2 blocks,
// 96 bytes. Plain level 0 includes the row padding (pitch times height); later levels are packed
// with no padding.
size_t LevelDataSize(const ColorData* cd, int32_t width, int32_t height, int32_t pitch,
                     int level) {
  if (width <= 0 || height <= 0) return 0;
  int32_t lw = std::max<int32_t>(1, level >= 31 ? 0 : width >> level);
  int32_t lh = std::max<int32_t>(1, level >= 31 ? 0 : height >> level);
  if (cd->format != kImageFormatPlain) {
    size_t blockBytes = cd->format == 1 ? 8 : 16;
    size_t bw = std::max<size_t>(1, (static_cast<size_t>(lw) + 3) / 4);
    size_t bh = std::max<size_t>(1, (static_cast<size_t>(lh) + 3) / 4);
    return bw * bh * blockBytes;
  }
  if (level == 0) return static_cast<size_t>(std::max(pitch, 0)) * static_cast<size_t>(height);
  return static_cast<size_t>(lw) * cd->pixelBytes * static_cast<size_t>(lh);
}

// Bytes are assembled low byte first; the four-byte case copies the word in host byte order.
uint32_t LoadPixel(const uint8_t* p, int bytes) {
  switch (bytes) {
    case 1: return p[0];
    case 2: return static_cast<uint32_t>(p[0] | (p[1] << 8));
    case 3: return static_cast<uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16));
    default: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
  }
}

void StorePixel(uint8_t* p, int bytes, uint32_t v) {
  switch (bytes) {
    case 1: p[0] = static_cast<uint8_t>(v); break;
    case 2:
      p[0] = static_cast<uint8_t>(v);
      p[1] = static_cast<uint8_t>(v >> 8);
      break;
    case 3:
      p[0] = static_cast<uint8_t>(v);
      p[1] = static_cast<uint8_t>(v >> 8);
      p[2] = static_cast<uint8_t>(v >> 16);
      break;
    default: std::memcpy(p, &v, 4); break;
  }
}

// The index is masked to 0..255 so it always lands inside the 256-entry table; the entry bytes are
// blue, green, red, alpha, which read as 0xAARRGGBB on a little-endian host.
uint32_t PaletteEntry(const ColorData* cd, uint32_t index) {
  uint32_t v;
  std::memcpy(&v, cd->palette + (index & 0xFF) * 4, 4);
  return v;
}

bool HasAlpha(const ColorData* cd) { return cd->alphaWidth > 0; }

bool IsStandardRgb(const ColorData* cd) {
  return cd->format == 0 && cd->redMask == 0x00FF0000u && cd->greenMask == 0x0000FF00u &&
         cd->blueMask == 0x000000FFu;
}

bool IsArgb32Layout(const ColorData* cd) {
  return IsStandardRgb(cd) && cd->pixelBytes == 4 && cd->colorBitDepth == 32 &&
         cd->alphaMask == 0xFF000000u;
}

bool IsXrgb32Layout(const ColorData* cd) {
  return IsStandardRgb(cd) && cd->pixelBytes == 4 && cd->colorBitDepth == 32 &&
         cd->alphaMask == 0;
}

bool IsRgb24Layout(const ColorData* cd) {
  return IsStandardRgb(cd) && cd->pixelBytes == 3 && cd->alphaMask == 0;
}

// The sides are checked against their limit before the pixel count is formed, and the pixel count
// before the byte count, so each product is built only from values already bounded. Any zero or
// negative input returns false.
bool PixelCountFits(int64_t width, int64_t height, int64_t bytesPerPixel, int64_t limit) {
  if (width <= 0 || height <= 0 || bytesPerPixel <= 0) return false;
  if (width > kMaxImageSide || height > kMaxImageSide) return false;
  int64_t pixels = width * height;
  if (pixels > kMaxImagePixels) return false;
  int64_t bytes = pixels * bytesPerPixel;
  return bytes <= kMaxImageBytes && bytes <= limit;
}



namespace {

void SetStandardMasks(ColorData* cd) {
  // Clearing the whole record also sets format 0 (plain), empties the palette and the alpha and
  // unused channel fields.
  std::memset(cd, 0, sizeof(*cd));
  cd->redMask = 0x00FF0000u;
  cd->greenMask = 0x0000FF00u;
  cd->blueMask = 0x000000FFu;
  cd->redLoc = 16;
  cd->greenLoc = 8;
  cd->blueLoc = 0;
  cd->redWidth = cd->greenWidth = cd->blueWidth = 8;
}

}  // namespace

// The palette starts all zero; callers fill it. The top byte is marked unused so the 8-bit index
// sits in the low byte.
int MakePaletteFormat(ColorData* cd) {
  SetStandardMasks(cd);
  cd->pixelBytes = 1;
  cd->colorBitDepth = 8;
  cd->noneMask = 0xFF000000u;
  cd->noneLoc = 24;
  cd->noneWidth = 8;
  return 0;
}

int MakeGrayFormat(ColorData* cd) {
  MakePaletteFormat(cd);
  // Entry i is blue, green and red equal to i with a zero alpha byte, so index and grey level
  // coincide.
  for (int i = 0; i < 256; ++i) {
    cd->palette[i * 4 + 0] = static_cast<uint8_t>(i);
    cd->palette[i * 4 + 1] = static_cast<uint8_t>(i);
    cd->palette[i * 4 + 2] = static_cast<uint8_t>(i);
    cd->palette[i * 4 + 3] = 0;
  }
  return 0;
}

int MakeRgb24Format(ColorData* cd) {
  SetStandardMasks(cd);
  cd->pixelBytes = 3;
  // All 24 bits are red, green or blue, so no unused mask is set.
  cd->colorBitDepth = 24;
  return 0;
}

int MakeXrgb32Format(ColorData* cd) {
  SetStandardMasks(cd);
  cd->pixelBytes = 4;
  cd->colorBitDepth = 32;
  cd->noneMask = 0xFF000000u;
  cd->noneLoc = 24;
  cd->noneWidth = 8;
  return 0;
}

int MakeArgb32Format(ColorData* cd) {
  SetStandardMasks(cd);
  cd->pixelBytes = 4;
  cd->colorBitDepth = 32;
  cd->alphaMask = 0xFF000000u;
  cd->alphaLoc = 24;
  cd->alphaWidth = 8;
  return 0;
}

// With a channel count and bit depth the format is a per-channel layout with no masks: four 16-bit
// channels give 8 pixel bytes and colorBitDepth stays 0. Otherwise each mask is measured by
// MaskShape and the bits of the depth left over become noneMask: a 16-bit 0x7C00/0x03E0/0x001F
// layout gets noneMask 0x8000, loc 15, width 1.
int MakePixelFormat(ColorData* cd, int bitDepth, uint32_t redMask, uint32_t greenMask,
                    uint32_t blueMask, uint32_t alphaMask, int channelCount,
                    int channelBitDepth, int floatChannels) {
  std::memset(cd, 0, sizeof(*cd));
  if (channelCount != 0 && channelBitDepth != 0) {
    cd->channelCount = static_cast<uint8_t>(channelCount);
    cd->channelBitDepth = static_cast<uint8_t>(channelBitDepth);
    cd->floatChannels = static_cast<uint8_t>(floatChannels);
    cd->pixelBytes = static_cast<uint8_t>(channelCount * channelBitDepth / 8);
    return 0;
  }
  cd->pixelBytes = static_cast<uint8_t>(bitDepth / 8);
  cd->colorBitDepth = static_cast<uint8_t>(bitDepth);
  cd->redMask = redMask;
  cd->greenMask = greenMask;
  cd->blueMask = blueMask;
  cd->alphaMask = alphaMask;
  cd->noneMask = DepthMask(bitDepth) & ~(redMask | greenMask | blueMask | alphaMask);
  MaskShape(redMask, &cd->redLoc, &cd->redWidth);
  MaskShape(greenMask, &cd->greenLoc, &cd->greenWidth);
  MaskShape(blueMask, &cd->blueLoc, &cd->blueWidth);
  MaskShape(alphaMask, &cd->alphaLoc, &cd->alphaWidth);
  MaskShape(cd->noneMask, &cd->noneLoc, &cd->noneWidth);
  return 0;
}

ColorData* UpdateUnusedMask(ColorData* cd) {
  int used = cd->redWidth + cd->greenWidth + cd->blueWidth + cd->alphaWidth;
  // When the channel widths add up to the depth, noneMask is zero without looking at the masks.
  if (used == cd->colorBitDepth) {
    cd->noneMask = 0;
  } else {
    cd->noneMask = DepthMask(cd->colorBitDepth) &
                   ~(cd->redMask | cd->greenMask | cd->blueMask | cd->alphaMask);
  }
  MaskShape(cd->noneMask, &cd->noneLoc, &cd->noneWidth);
  return cd;
}

int AllocImage(int32_t width, int32_t height, const ColorData* cd, BaseImage* image) {
  // The record is zeroed first, so on every failure the caller holds null pixels and mipMapCount
  // 0.
  std::memset(image, 0, sizeof(*image));
  if (width <= 0 || height <= 0 || width > kMaxImageSide || height > kMaxImageSide) return -1;
  int64_t pitch;
  if (cd->format != kImageFormatPlain) {
    // A block format's row is one row of 4x4 blocks: a width of 10 gives 3 blocks, 24 bytes for
    // DXT1 or 48 for the others.
    pitch = (static_cast<int64_t>(width) + 3) / 4 * (cd->format == 1 ? 8 : 16);
  } else {
    if (cd->pixelBytes == 0) return -1;
    // Plain rows are rounded up to a multiple of 4 bytes: width 10 at 3 bytes is 30, padded to 32.
    pitch = (static_cast<int64_t>(width) * cd->pixelBytes + 3) & ~int64_t{3};
  }
  if (pitch > INT32_MAX) return -1;
  // LevelDataSize reads only format and pixelBytes, so a zeroed record carrying those two is
  // enough to size level 0.
  BaseImage probe{};
  probe.colorData.format = cd->format;
  probe.colorData.pixelBytes = cd->pixelBytes;
  size_t size = LevelDataSize(&probe.colorData, width, height, static_cast<int32_t>(pitch), 0);
  if (size == 0 || size > static_cast<size_t>(kMaxImageBytes)) return -1;
  void* pixels = VX_ALLOC(size);
  if (!pixels) return -1;
  // The record is filled only after the allocation succeeds; mipMapCount stays 0, meaning a single
  // level.
  image->colorData = *cd;
  image->width = width;
  image->height = height;
  image->pitch = static_cast<int32_t>(pitch);
  image->pixels = pixels;
  return 0;
}

int AllocArgb32Image(int32_t width, int32_t height, BaseImage* image) {
  ColorData cd;
  MakeArgb32Format(&cd);
  return AllocImage(width, height, &cd, image);
}

int AllocXrgb32Image(int32_t width, int32_t height, BaseImage* image) {
  ColorData cd;
  MakeXrgb32Format(&cd);
  return AllocImage(width, height, &cd, image);
}

int FreeImage(BaseImage* image) {
  if (image->pixels) FreeMemory(image->pixels);
  // Zeroing leaves pixels null, so a second call frees nothing and only clears the record again.
  std::memset(image, 0, sizeof(*image));
  return 0;
}

size_t ImageDataSize(const BaseImage* image) {
  size_t total = LevelDataSize(&image->colorData, image->width, image->height, image->pitch, 0);
  // mipMapCount 0 or 1 skips the loop and counts level 0 alone.
  for (int level = 1; level < image->mipMapCount; ++level) {
    total += LevelDataSize(&image->colorData, image->width, image->height, image->pitch, level);
  }
  return total;
}

int ClearImageRect(BaseImage* image, int32_t x, int32_t y, int32_t width, int32_t height) {
  if (!image->pixels || image->colorData.format != kImageFormatPlain) return -1;
  // Clipping is done in 64 bits so x plus width cannot overflow. With x -3, width 10 and an image
  // 5 wide, the span becomes columns 0 to 5; a span clipped to nothing returns 0 without writing.
  int64_t x0 = std::max<int64_t>(x, 0), y0 = std::max<int64_t>(y, 0);
  int64_t x1 = std::min<int64_t>(int64_t{x} + width, image->width);
  int64_t y1 = std::min<int64_t>(int64_t{y} + height, image->height);
  if (x0 >= x1 || y0 >= y1) return 0;
  int bytes = image->colorData.pixelBytes;
  auto* base = static_cast<uint8_t*>(image->pixels);
  for (int64_t row = y0; row < y1; ++row) {
    // Zero bytes mean palette index 0 or, in the 32-bit layouts, black with zero alpha.
    std::memset(base + row * image->pitch + x0 * bytes, 0, static_cast<size_t>((x1 - x0) * bytes));
  }
  return 0;
}

int MirrorImage(BaseImage* image) {
  if (image->width <= 0 || image->height <= 0 || !image->pixels) return -1;
  int bytes = image->colorData.pixelBytes;
  // The four-byte temporary limits pixels to 1..4 bytes; block formats have no per-pixel bytes to
  // swap.
  if (image->colorData.format != kImageFormatPlain || bytes < 1 || bytes > 4) return -1;
  auto* base = static_cast<uint8_t*>(image->pixels);
  for (int32_t row = 0; row < image->height; ++row) {
    uint8_t* left = base + static_cast<size_t>(row) * image->pitch;
    uint8_t* right = left + static_cast<size_t>(image->width - 1) * bytes;
    // The two pointers meet in the middle, so an odd width leaves its centre pixel in place.
    while (left < right) {
      uint8_t tmp[4];
      std::memcpy(tmp, left, bytes);
      std::memcpy(left, right, bytes);
      std::memcpy(right, tmp, bytes);
      left += bytes;
      right -= bytes;
    }
  }
  return 0;
}

namespace {

// Up to 8 bits the 8-bit value keeps its top bits (200 into 5 bits is 25); wider channels are
// widened by ConvertChannel. A loc of 32 or more yields 0 instead of an undefined shift.
uint32_t PackChannel(uint32_t v8, int width, int loc) {
  if (width <= 0) return 0;
  uint32_t v = width <= 8 ? (v8 & 0xFF) >> (8 - width) : ConvertChannel(v8 & 0xFF, 8, width);
  return loc >= 32 ? 0 : v << loc;
}

// Scales a field of any width to 0..255: a 5-bit 31 gives 255 and 16 gives 131. The 64-bit product
// keeps wide fields from overflowing.
uint32_t UnpackScaled(uint32_t value, uint32_t mask, int loc, int width) {
  if (width <= 0) return 0;
  uint64_t v = (value & mask) >> loc;
  return static_cast<uint32_t>(v * 255 / ((uint64_t{1} << width) - 1));
}

}  // namespace

uint32_t PackColor(const ColorData* cd, uint32_t red, uint32_t green, uint32_t blue,
                   uint32_t alpha) {
  red &= 0xFF;
  green &= 0xFF;
  blue &= 0xFF;
  // One-byte formats search the palette for the least squared RGB distance; a tie keeps the lower
  // index, an exact match stops the search and alpha plays no part.
  if (cd->pixelBytes == 1) {
    uint32_t best = 0;
    uint32_t bestDistance = UINT32_MAX;
    for (uint32_t i = 0; i < 256; ++i) {
      const uint8_t* e = cd->palette + i * 4;
      int db = static_cast<int>(e[0]) - static_cast<int>(blue);
      int dg = static_cast<int>(e[1]) - static_cast<int>(green);
      int dr = static_cast<int>(e[2]) - static_cast<int>(red);
      uint32_t d = static_cast<uint32_t>(dr * dr + dg * dg + db * db);
      if (d < bestDistance) {
        bestDistance = d;
        best = i;
        if (d == 0) break;
      }
    }
    return best;
  }
  // The channels occupy distinct bits in the standard layouts, so adding them sets their bits;
  // noneMask turns every unused bit on, as in 0xFF000000 for MakeXrgb32Format.
  uint32_t value = PackChannel(red, cd->redWidth, cd->redLoc) +
                   PackChannel(green, cd->greenWidth, cd->greenLoc) +
                   PackChannel(blue, cd->blueWidth, cd->blueLoc) + cd->noneMask;
  if (cd->alphaWidth > 0) value += PackChannel(alpha, cd->alphaWidth, cd->alphaLoc);
  return value;
}

int UnpackColor(const ColorData* cd, uint32_t value, int* red, int* green, int* blue,
                int* alpha) {
  // When red, green and blue are all 8 bits, every 8-bit channel is taken as stored; other widths
  // are rescaled to 0..255. A channel of width 0 reads as 0.
  bool rgb8 = cd->redWidth == 8 && cd->greenWidth == 8 && cd->blueWidth == 8;
  auto channel = [&](uint32_t mask, int loc, int width) -> int {
    if (width <= 0) return 0;
    if (rgb8 && width == 8) return static_cast<int>((value & mask) >> loc);
    return static_cast<int>(UnpackScaled(value, mask, loc, width));
  };
  if (red) *red = channel(cd->redMask, cd->redLoc, cd->redWidth);
  if (green) *green = channel(cd->greenMask, cd->greenLoc, cd->greenWidth);
  if (blue) *blue = channel(cd->blueMask, cd->blueLoc, cd->blueWidth);
  if (alpha) *alpha = channel(cd->alphaMask, cd->alphaLoc, cd->alphaWidth);
  return 0;
}

namespace {

bool Inside(const BaseImage* image, int32_t x, int32_t y) {
  return x >= 0 && y >= 0 && x < image->width && y < image->height;
}

const uint8_t* PixelAddress(const BaseImage* image, int32_t x, int32_t y) {
  return static_cast<const uint8_t*>(image->pixels) + static_cast<size_t>(y) * image->pitch +
         static_cast<size_t>(x) * image->colorData.pixelBytes;
}

// Shifts a channel so its highest bit lands at bit top - 1 with no fill below: a 5-bit red of 31
// at top 24 becomes 0xF80000.
uint32_t TopOfByte(uint32_t value, uint32_t mask, int loc, int width, int top) {
  if (width <= 0) return 0;
  uint32_t v = (value & mask) >> loc;
  int shift = top - width;
  return shift >= 0 ? v << shift : v >> -shift;
}

}  // namespace

uint32_t ReadPixelArgb(const BaseImage* image, int32_t x, int32_t y) {
  if (!image->pixels || !Inside(image, x, y)) return 0;
  const ColorData* cd = &image->colorData;
  // A block image is not expanded here because the image is const, so it reads as 0.
  if (cd->format != kImageFormatPlain) return 0;
  if (cd->pixelBytes == 1) return PaletteEntry(cd, *PixelAddress(image, x, y));
  if (cd->pixelBytes < 2 || cd->pixelBytes > 4) return 0;
  uint32_t v = LoadPixel(PixelAddress(image, x, y), cd->pixelBytes);
  // Channels are placed at the top of their bytes rather than rescaled, so a 565 white reads
  // 0xF8FCF8; without alpha the top byte is 0.
  uint32_t result = TopOfByte(v, cd->blueMask, cd->blueLoc, cd->blueWidth, 8) |
                    TopOfByte(v, cd->greenMask, cd->greenLoc, cd->greenWidth, 16) |
                    TopOfByte(v, cd->redMask, cd->redLoc, cd->redWidth, 24);
  if (cd->alphaWidth > 0) result |= TopOfByte(v, cd->alphaMask, cd->alphaLoc, cd->alphaWidth, 32);
  return result;
}

int ReadPixel(BaseImage* image, int32_t x, int32_t y, int* red, int* green, int* blue,
              int* alpha) {
  if (!image->pixels || !Inside(image, x, y)) return -1;
  // Reading a block image expands it in place into 32-bit ARGB, replacing pixels and colorData;
  // width and height stay, so the Inside test above still holds.
  if (image->colorData.format != kImageFormatPlain && ExpandBlockCompressed(image) != 0) return -1;
  const ColorData* cd = &image->colorData;
  if (cd->pixelBytes < 1 || cd->pixelBytes > 4) return -1;
  const uint8_t* p = PixelAddress(image, x, y);
  if (cd->pixelBytes == 1) {
    // Palette pixels come from the entry's bytes, alpha included (0 for MakeGrayFormat).
    const uint8_t* e = cd->palette + p[0] * 4;
    if (blue) *blue = e[0];
    if (green) *green = e[1];
    if (red) *red = e[2];
    if (alpha) *alpha = e[3];
    return 0;
  }
  return UnpackColor(cd, LoadPixel(p, cd->pixelBytes), red, green, blue, alpha);
}

int WritePixel(BaseImage* image, int32_t x, int32_t y, int red, int green, int blue,
               int alpha) {
  if (!image->pixels || !Inside(image, x, y)) return -1;
  if (image->colorData.format != kImageFormatPlain && ExpandBlockCompressed(image) != 0) return -1;
  const ColorData* cd = &image->colorData;
  if (cd->pixelBytes < 1 || cd->pixelBytes > 4) return -1;
  // The ints are cast to unsigned and PackColor keeps their low byte, so 256 writes 0 and -1
  // writes 255.
  uint32_t v = PackColor(cd, static_cast<uint32_t>(red), static_cast<uint32_t>(green),
                         static_cast<uint32_t>(blue), static_cast<uint32_t>(alpha));
  StorePixel(const_cast<uint8_t*>(PixelAddress(image, x, y)), cd->pixelBytes, v);
  return 0;
}

namespace {

// The four colours of a DXT colour block as 0xAARRGGBB.
void DecodeColorBlock(const uint8_t* block, bool allowTransparent, uint32_t colors[4]) {
  // Both endpoints are little-endian 565 words, expanded to 8 bits by times 255 over 31 or 63.
  uint32_t c0 = block[0] | (block[1] << 8);
  uint32_t c1 = block[2] | (block[3] << 8);
  int r[4], g[4], b[4], a[4];
  r[0] = static_cast<int>(((c0 >> 11) & 31) * 255 / 31);
  g[0] = static_cast<int>(((c0 >> 5) & 63) * 255 / 63);
  b[0] = static_cast<int>((c0 & 31) * 255 / 31);
  r[1] = static_cast<int>(((c1 >> 11) & 31) * 255 / 31);
  g[1] = static_cast<int>(((c1 >> 5) & 63) * 255 / 63);
  b[1] = static_cast<int>((c1 & 31) * 255 / 31);
  a[0] = a[1] = a[2] = a[3] = 255;
  // Four opaque colours are used when c0 > c1 or the block belongs to DXT2..DXT5; otherwise the
  // third is the midpoint and the fourth is transparent black. For c0 0xF800 (red) and c1 0x001F
  // (blue), c0 > c1 gives colour 2 with red 170 and blue 85, and colour 3 with red 85 and blue
  // 170.
  if (c0 > c1 || !allowTransparent) {
    r[2] = (2 * r[0] + r[1]) / 3;
    g[2] = (2 * g[0] + g[1]) / 3;
    b[2] = (2 * b[0] + b[1]) / 3;
    r[3] = (r[0] + 2 * r[1]) / 3;
    g[3] = (g[0] + 2 * g[1]) / 3;
    b[3] = (b[0] + 2 * b[1]) / 3;
  } else {
    r[2] = (r[0] + r[1]) / 2;
    g[2] = (g[0] + g[1]) / 2;
    b[2] = (b[0] + b[1]) / 2;
    r[3] = g[3] = b[3] = a[3] = 0;
  }
  for (int i = 0; i < 4; ++i) {
    colors[i] = (static_cast<uint32_t>(a[i]) << 24) | (static_cast<uint32_t>(r[i]) << 16) |
                (static_cast<uint32_t>(g[i]) << 8) | static_cast<uint32_t>(b[i]);
  }
}

// The sixteen alphas of a DXT4/DXT5 interpolated alpha block.
void DecodeAlphaBlock(const uint8_t* block, uint8_t alphas[16]) {
  uint32_t a[8];
  a[0] = block[0];
  a[1] = block[1];
  // With a0 > a1 there are six interpolated levels (a0 255, a1 0 gives a2 = 6*255/7 = 218);
  // otherwise four, plus fixed 0 and 255.
  if (a[0] > a[1]) {
    for (int i = 1; i < 7; ++i) a[i + 1] = ((7 - i) * a[0] + i * a[1]) / 7;
  } else {
    for (int i = 1; i < 5; ++i) a[i + 1] = ((5 - i) * a[0] + i * a[1]) / 5;
    a[6] = 0;
    a[7] = 255;
  }
  uint64_t bits = 0;
  // Bytes 2..7 hold 48 bits of 3-bit indices, pixel i at bits 3i to 3i+2.
  for (int i = 0; i < 6; ++i) bits |= static_cast<uint64_t>(block[2 + i]) << (8 * i);
  for (int i = 0; i < 16; ++i) alphas[i] = static_cast<uint8_t>(a[(bits >> (3 * i)) & 7]);
}

}  // namespace

int ExpandBlockCompressed(BaseImage* image) {
  const int format = image->colorData.format;
  if (format == kImageFormatPlain) return 0;
  // Formats above DXT5 are refused, as is an image with no pixels or no area.
  if (format > kImageFormatDxt5 || !image->pixels || image->width <= 0 || image->height <= 0) {
    return -1;
  }
  BaseImage out;
  // If this allocation fails the image is left as it was.
  if (AllocArgb32Image(image->width, image->height, &out) != 0) return -1;
  const size_t blockBytes = format == 1 ? 8 : 16;
  const int32_t blocksWide = (image->width + 3) / 4;
  const int32_t blocksHigh = (image->height + 3) / 4;
  const auto* src = static_cast<const uint8_t*>(image->pixels);
  auto* dst = static_cast<uint8_t*>(out.pixels);
  for (int32_t by = 0; by < blocksHigh; ++by) {
    for (int32_t bx = 0; bx < blocksWide; ++bx) {
      // Blocks are stored row by row, blocksWide per row, with no padding between rows.
      const uint8_t* block = src + (static_cast<size_t>(by) * blocksWide + bx) * blockBytes;
      // DXT1 blocks are only the 8-byte colour part; in the other formats the alpha part fills the
      // first 8 bytes and the colour part follows.
      const uint8_t* colorBlock = format == 1 ? block : block + 8;
      uint32_t colors[4];
      DecodeColorBlock(colorBlock, format == 1, colors);
      uint8_t alphas[16];
      bool explicitAlpha = format == 2 || format == 3;
      bool interpolatedAlpha = format == 4 || format == 5;
      if (interpolatedAlpha) DecodeAlphaBlock(block, alphas);
      // Two bits per pixel select one of the four colours, pixel i at bits 2i and 2i+1 in
      // row-major order.
      uint32_t indices = colorBlock[4] | (colorBlock[5] << 8) | (colorBlock[6] << 16) |
                         (static_cast<uint32_t>(colorBlock[7]) << 24);
      for (int py = 0; py < 4; ++py) {
        int32_t y = by * 4 + py;
        // Blocks on the right or bottom edge cover pixels past the image; those are skipped.
        if (y >= image->height) break;
        for (int px = 0; px < 4; ++px) {
          int32_t x = bx * 4 + px;
          if (x >= image->width) break;
          int i = py * 4 + px;
          uint32_t c = colors[(indices >> (2 * i)) & 3];
          if (explicitAlpha) {
            // DXT2/DXT3 hold 4 bits of alpha per pixel, low nibble first; times 17 maps 15 to 255.
            uint32_t nibble = (block[i / 2] >> ((i & 1) * 4)) & 15;
            c = (c & 0x00FFFFFFu) | ((nibble * 17) << 24);
          } else if (interpolatedAlpha) {
            c = (c & 0x00FFFFFFu) | (static_cast<uint32_t>(alphas[i]) << 24);
          }
          std::memcpy(dst + static_cast<size_t>(y) * out.pitch + static_cast<size_t>(x) * 4, &c, 4);
        }
      }
    }
  }
  // The old data goes only after the whole decode; the new record carries mipMapCount 0, so
  // further levels are gone.
  FreeMemory(image->pixels);
  *image = out;
  return 0;
}

int CopyImageRect(int32_t srcX, int32_t srcY, int32_t width, int32_t height, int32_t destX,
                  int32_t destY, BaseImage* src, BaseImage* dest) {
  // Both images are expanded first, so block formats reach ConvertPixels as 32-bit ARGB.
  if (ExpandBlockCompressed(src) != 0 || ExpandBlockCompressed(dest) != 0) return -1;
  if (!src->pixels || !dest->pixels) return -1;
  int64_t sx = srcX, sy = srcY, dx = destX, dy = destY, w = width, h = height;
  // A negative source origin moves the destination the same amount and shrinks the size: srcX -2,
  // width 10, destX 5 becomes source 0, destination 7, width 8. Destination origins below zero are
  // then handled the same way.
  if (sx < 0) { dx -= sx; w += sx; sx = 0; }
  if (sy < 0) { dy -= sy; h += sy; sy = 0; }
  if (dx < 0) { sx -= dx; w += dx; dx = 0; }
  if (dy < 0) { sy -= dy; h += dy; dy = 0; }
  // The size is cut to what remains in both images from the clipped origins; nothing left returns
  // 0.
  w = std::min({w, src->width - sx, dest->width - dx});
  h = std::min({h, src->height - sy, dest->height - dy});
  if (w <= 0 || h <= 0) return 0;
  ImageRect rect{static_cast<int32_t>(sx), static_cast<int32_t>(sy), static_cast<int32_t>(sx + w),
                 static_cast<int32_t>(sy + h)};
  int r = ConvertPixels({.destPixels = dest->pixels, .destPitch = dest->pitch, .destColor = &dest->colorData,
                         .srcPixels = src->pixels, .srcPitch = src->pitch, .srcColor = &src->colorData,
                         .destX = static_cast<int32_t>(dx), .destY = static_cast<int32_t>(dy),
                         .srcRect = &rect, .remapPalette = 1});
  // A positive result (the largest index of an 8-bit copy) is reported as plain success.
  return r < 0 ? -1 : 0;
}

namespace {

// The rectangle must be non-empty and lie wholly inside the image.
bool RectInside(const ImageRect* r, const BaseImage* image) {
  return r->left >= 0 && r->top >= 0 && r->left < r->right && r->top < r->bottom &&
         r->right <= image->width && r->bottom <= image->height;
}

// format is not compared, as the only caller has already expanded block images. Palettes matter
// only for 1-byte layouts.
bool SameLayout(const ColorData* a, const ColorData* b) {
  return a->pixelBytes == b->pixelBytes && a->colorBitDepth == b->colorBitDepth &&
         a->redMask == b->redMask && a->greenMask == b->greenMask &&
         a->blueMask == b->blueMask && a->alphaMask == b->alphaMask &&
         (a->pixelBytes != 1 || std::memcmp(a->palette, b->palette, sizeof(a->palette)) == 0);
}

}  // namespace

int StretchImageRect(const ImageRect* srcRect, BaseImage* src, const ImageRect* destRect,
                     BaseImage* dest, int bilinear) {
  if (ExpandBlockCompressed(src) != 0 || ExpandBlockCompressed(dest) != 0) return -1;
  if (!src->pixels || !dest->pixels) return -1;
  if (!RectInside(srcRect, src) || !RectInside(destRect, dest)) return -1;
  const int64_t sw = srcRect->right - srcRect->left, sh = srcRect->bottom - srcRect->top;
  const int64_t dw = destRect->right - destRect->left, dh = destRect->bottom - destRect->top;
  // Equal sizes are a plain copy, which also converts formats.
  if (sw == dw && sh == dh) {
    return CopyImageRect(srcRect->left, srcRect->top, static_cast<int32_t>(sw),
                         static_cast<int32_t>(sh), destRect->left, destRect->top, src, dest);
  }
  // Steps are 16.16 fixed point: a width of 10 into 4 gives 163840 (2.5), so the source columns
  // taken are 0, 2, 5 and 7 from the rectangle's left. The last position stays below the
  // rectangle's right edge.
  const int64_t stepX = sw * 65536 / dw, stepY = sh * 65536 / dh;
  const bool sameLayout = SameLayout(&src->colorData, &dest->colorData);
  const int bytes = dest->colorData.pixelBytes;
  int64_t posY = int64_t{srcRect->top} << 16;
  for (int64_t y = 0; y < dh; ++y, posY += stepY) {
    const int32_t sy = static_cast<int32_t>(posY >> 16);
    const int32_t dy = static_cast<int32_t>(destRect->top + y);
    int64_t posX = int64_t{srcRect->left} << 16;
    for (int64_t x = 0; x < dw; ++x, posX += stepX) {
      const int32_t sx = static_cast<int32_t>(posX >> 16);
      const int32_t dx = static_cast<int32_t>(destRect->left + x);
      if (!bilinear) {
        // With the same layout raw bytes are copied; otherwise each pixel goes through 8-bit
        // channels. ReadPixel's result is not checked, so a failed read writes the zeroed
        // channels.
        if (sameLayout) {
          std::memcpy(const_cast<uint8_t*>(PixelAddress(dest, dx, dy)), PixelAddress(src, sx, sy),
                      bytes);
        } else {
          int r = 0, g = 0, b = 0, a = 0;
          ReadPixel(src, sx, sy, &r, &g, &b, &a);
          WritePixel(dest, dx, dy, r, g, b, a);
        }
        continue;
      }
      // The neighbours right and below are clamped to the image's last column and row.
      const int32_t sx1 = std::min(sx + 1, src->width - 1);
      // Those neighbours can lie past the source rectangle's right or bottom edge, still inside
      // the image.
      const int32_t sy1 = std::min(sy + 1, src->height - 1);
      // The fraction weights the four neighbours: fx 0 puts all horizontal weight on sx, and each
      // product is brought back to 16 bits.
      const int64_t fx = posX & 0xFFFF, fy = posY & 0xFFFF;
      const int64_t w00 = ((65535 - fx) * (65535 - fy)) >> 16;
      const int64_t w10 = (fx * (65535 - fy)) >> 16;
      const int64_t w01 = ((65535 - fx) * fy) >> 16;
      const int64_t w11 = (fx * fy) >> 16;
      int c[4][4] = {};
      ReadPixel(src, sx, sy, &c[0][0], &c[0][1], &c[0][2], &c[0][3]);
      ReadPixel(src, sx1, sy, &c[1][0], &c[1][1], &c[1][2], &c[1][3]);
      ReadPixel(src, sx, sy1, &c[2][0], &c[2][1], &c[2][2], &c[2][3]);
      ReadPixel(src, sx1, sy1, &c[3][0], &c[3][1], &c[3][2], &c[3][3]);
      int out[4];
      // Red, green, blue and alpha are blended alike, then written through WritePixel, which keeps
      // each result's low byte.
      for (int ch = 0; ch < 4; ++ch) {
        out[ch] = static_cast<int>((c[0][ch] * w00 + c[1][ch] * w10 + c[2][ch] * w01 +
                                    c[3][ch] * w11) >> 16);
      }
      WritePixel(dest, dx, dy, out[0], out[1], out[2], out[3]);
    }
  }
  return 0;
}

int HalveImage(const ColorData* cd, const void* srcPixels, int32_t srcPitch, void* destPixels,
               int32_t destPitch, int32_t srcWidth, int32_t srcHeight) {
  if (srcWidth <= 0 || srcHeight <= 0 || !srcPixels || !destPixels) return -1;
  // Odd sides are refused except 1, which is kept rather than halved.
  if ((srcWidth != 1 && (srcWidth & 1)) || (srcHeight != 1 && (srcHeight & 1))) return -1;
  const int bytes = cd->pixelBytes;
  if (cd->format != kImageFormatPlain || (bytes != 2 && bytes != 4)) return -1;
  const uint32_t masks[4] = {cd->redMask, cd->greenMask, cd->blueMask, cd->alphaMask};
  // A side of 1 has step 0, so the same column or row is read twice: 4x1 averages pairs across
  // (count 2) and 4x4 averages 2x2 blocks (count 4).
  const int stepX = srcWidth == 1 ? 0 : 1;
  const int stepY = srcHeight == 1 ? 0 : 1;
  const int count = (stepX + 1) * (stepY + 1);
  const int32_t outWidth = std::max(1, srcWidth / 2), outHeight = std::max(1, srcHeight / 2);
  const auto* src = static_cast<const uint8_t*>(srcPixels);
  auto* dst = static_cast<uint8_t*>(destPixels);
  for (int32_t y = 0; y < outHeight; ++y) {
    // Source rows are two apart per output row; destination rows use their own pitch.
    const uint8_t* row0 = src + static_cast<size_t>(y * (stepY + 1)) * srcPitch;
    const uint8_t* row1 = row0 + static_cast<size_t>(stepY) * srcPitch;
    uint8_t* out = dst + static_cast<size_t>(y) * destPitch;
    for (int32_t x = 0; x < outWidth; ++x) {
      const size_t x0 = static_cast<size_t>(x * (stepX + 1)) * bytes;
      const size_t x1 = x0 + static_cast<size_t>(stepX) * bytes;
      uint32_t p[4] = {LoadPixel(row0 + x0, bytes), LoadPixel(row0 + x1, bytes),
                       LoadPixel(row1 + x0, bytes), LoadPixel(row1 + x1, bytes)};
      uint32_t value = 0;
      for (uint32_t mask : masks) {
        if (mask == 0) continue;
        // Each channel is taken from its lowest set bit, and the 64-bit sum of up to four 32-bit
        // fields cannot overflow.
        const int loc = __builtin_ctz(mask);
        uint64_t sum = 0;
        if (count == 1) {
          sum = (p[0] & mask) >> loc;
        } else if (count == 2) {
          // With one step zero, p[3] is the other distinct pixel: the one below when the width is
          // 1, the one to the right when the height is 1.
          sum = (static_cast<uint64_t>((p[0] & mask) >> loc) + ((p[3] & mask) >> loc)) / 2;
        } else {
          // The average truncates: green fields 10, 11, 20 and 21 give 62/4 = 15.
          sum = (static_cast<uint64_t>((p[0] & mask) >> loc) + ((p[1] & mask) >> loc) +
                 ((p[2] & mask) >> loc) + ((p[3] & mask) >> loc)) / 4;
        }
        value |= (static_cast<uint32_t>(sum) << loc) & mask;
      }
      // Unused bits are copied from the top-left pixel rather than averaged.
      value |= p[0] & cd->noneMask;
      StorePixel(out + static_cast<size_t>(x) * bytes, bytes, value);
    }
  }
  return 0;
}

}  // namespace vx::image
