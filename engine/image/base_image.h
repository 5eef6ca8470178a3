// The engine's in-memory image: BaseImage and the ColorData that says how the bits of a
// pixel map to red, green, blue and alpha; the standard formats, pixel access, the one
// converting copy ConvertPixels, rectangle copies, mipmap halving, and the engine's own
// small device-independent bitmap type (DibHeader, DibBitmap) used by the mask layer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vx::image {

// How the bits of one pixel map to channels.
struct ColorData {
  uint8_t format;  // 0 plain; 1..5 block-compressed DXT1..DXT5
  uint8_t channelCount, channelBitDepth, floatChannels;
  uint8_t pixelBytes;
  uint8_t colorBitDepth;
  uint8_t noneLoc, noneWidth;
  uint8_t redWidth, greenWidth, blueWidth, alphaWidth;
  uint8_t redLoc, greenLoc, blueLoc, alphaLoc;
  uint32_t redMask, greenMask, blueMask, alphaMask;
  uint32_t noneMask;
  uint8_t palette[256 * 4];  // blue, green, red, alpha per entry (0xAARRGGBB read as u32)
};

struct BaseImage {
  ColorData colorData;
  int32_t width, height;
  int32_t pitch;          // bytes per row, top row first
  void* pixels;           // owned, from the tracked allocator
  int32_t mipMapCount;    // 0 or 1: one level; n >= 2: n levels one after another
};

// A rectangle: left and top inside, right and bottom outside.
struct ImageRect {
  int32_t left, top, right, bottom;
};

// The engine's device-independent bitmap description: the 40-byte header's fields, the
// bit-field masks and the colour table. Rows are top-down when height is negative.
struct DibHeader {
  int32_t size;  // 40
  int32_t width;
  int32_t height;  // negative: top-down rows
  uint16_t planes;
  uint16_t bitCount;  // 1, 2, 4, 8, 16, 24 or 32
  uint32_t compression;  // 0 none, 3 bit fields
  uint32_t imageSize;
  uint32_t colorsUsed;   // palette entries that count (0: 2^bitCount for bit counts <= 8)
  uint32_t redMask, greenMask, blueMask;  // with compression 3
  uint8_t palette[256 * 4];  // blue, green, red, reserved
};

// A bitmap made by CreateDIBGraph: a top-down header and its own pixel rows.
struct DibBitmap {
  DibHeader header;
  int32_t pitch;  // bytes per row, a multiple of 4
  unsigned char* pixels;
};

enum : uint8_t { kImageFormatPlain = 0, kImageFormatDxt1 = 1, kImageFormatDxt5 = 5 };

// Standard formats (red 0xFF0000, green 0xFF00, blue 0xFF). Each returns 0.
int MakePaletteFormat(ColorData* cd);
int MakeGrayFormat(ColorData* cd);
int MakeRgb24Format(ColorData* cd);
int MakeXrgb32Format(ColorData* cd);
int MakeArgb32Format(ColorData* cd);
// A format from masks, or a channel format when channelCount and channelBitDepth are set.
int MakePixelFormat(ColorData* cd, int bitDepth, uint32_t redMask, uint32_t greenMask,
                    uint32_t blueMask, uint32_t alphaMask, int channelCount = 0,
                    int channelBitDepth = 0, int floatChannels = 0);
// Recomputes noneMask from the widths and masks; returns cd.
ColorData* UpdateUnusedMask(ColorData* cd);

// Allocation: pitch is width x pixelBytes rounded up to 4. 0, or -1 (out of memory or a
// size whose byte count does not fit).
int AllocImage(int32_t width, int32_t height, const ColorData* cd, BaseImage* image);
int AllocArgb32Image(int32_t width, int32_t height, BaseImage* image);
int AllocXrgb32Image(int32_t width, int32_t height, BaseImage* image);
// Frees the pixels and zeroes the record. Returns 0.
int FreeImage(BaseImage* image);
// Bytes of pixel data over all mip levels.
size_t ImageDataSize(const BaseImage* image);
// Zeroes a rectangle (clipped to the image). Returns 0.
int ClearImageRect(BaseImage* image, int32_t x, int32_t y, int32_t width, int32_t height);
// Reverses every row left to right; -1 for an empty image or a block format.
int MirrorImage(BaseImage* image);

// Packs 8-bit channels into a pixel value (the nearest palette entry for 1-byte formats).
uint32_t PackColor(const ColorData* cd, uint32_t red, uint32_t green, uint32_t blue,
                   uint32_t alpha);
// Splits a pixel value into 8-bit channels; each out may be null. Returns 0.
int UnpackColor(const ColorData* cd, uint32_t value, int* red, int* green, int* blue,
                int* alpha);
// The 2-, 3- or 4-byte pixel with each channel at the top of its byte; 0 without pixels.
uint32_t ReadPixelArgb(const BaseImage* image, int32_t x, int32_t y);
// Reads / writes one pixel as 8-bit channels; -1 outside the image.
int ReadPixel(BaseImage* image, int32_t x, int32_t y, int* red, int* green, int* blue,
              int* alpha);
int WritePixel(BaseImage* image, int32_t x, int32_t y, int red, int green, int blue,
               int alpha);
// Decodes a DXT1..DXT5 image in place into MakeArgb32Format (levels after the first are
// dropped). A plain image is left alone. 0, or -1 when memory runs out.
int ExpandBlockCompressed(BaseImage* image);

// One conversion for ConvertPixels: where the pixels come from and go to, and which
// transparency rules apply. Every member defaults to zero / null, so a request names only
// what it sets; the flags count as set when non-zero.
struct PixelConversion {
  void* destPixels = nullptr;            // the destination image's first row
  int32_t destPitch = 0;                 // bytes per destination row
  const ColorData* destColor = nullptr;  // the destination's format
  const void* srcPixels = nullptr;       // the source image's first row
  int32_t srcPitch = 0;                  // bytes per source row
  const ColorData* srcColor = nullptr;   // the source's format
  const void* alphaPixels = nullptr;     // optional alpha image over the source: its red is alpha
  int32_t alphaPitch = 0;                // bytes per alpha image row
  const ColorData* alphaColor = nullptr; // the alpha image's format
  int32_t destX = 0;                     // destination column of the rectangle's left edge
  int32_t destY = 0;                     // destination row of its top edge
  const ImageRect* srcRect = nullptr;    // the source (and alpha image) rectangle; required
  int mirror = 0;                        // rows written right to left
  int keyToAlpha = 0;                    // pixels of keyColor get alpha 0, the rest full alpha
  uint32_t keyColor = 0;                 // the key as 0xRRGGBB
  int ditherMode = 0;                    // accepted for callers that pass one; no conversion dithers
  int alphaOnly = 0;                     // red, green and blue written as 0
  int alphaFromRed = 0;                  // the source's red value, as read, is the alpha
  int skipKey = 0;                       // pixels of keyColor are not written (unless mirrored)
  int remapPalette = 0;                  // 8-bit to 8-bit, other palette: nearest entries
};

// Converts a source rectangle into a destination of any format (see convert_pixels.cpp).
// Returns 0, -1, or for 8-bit index copies the largest index copied.
int ConvertPixels(const PixelConversion& conversion);

// The general per-pixel conversion alone (mode rules applied, no special cases): the
// table-driven fast path and the plain reference it is tested against. Both ignore
// ditherMode and remapPalette.
int ConvertPixelsGeneral(const PixelConversion& conversion);
int ConvertPixelsReference(const PixelConversion& conversion);
// Widens or narrows a channel value from one bit width to another.
uint32_t ConvertChannel(uint32_t value, int fromWidth, int toWidth);
// Byte size of one mip level of the image (level 0 is pitch x height for plain formats).
size_t LevelDataSize(const ColorData* cd, int32_t width, int32_t height, int32_t pitch,
                     int level);

// Copies a rectangle between images of any formats, clipped to both. 0, -1 when a block
// format cannot be expanded.
int CopyImageRect(int32_t srcX, int32_t srcY, int32_t width, int32_t height, int32_t destX,
                  int32_t destY, BaseImage* src, BaseImage* dest);
// Scales a rectangle into another (nearest, or 16.16 bilinear). -1 for a rectangle that is
// empty or outside its image.
int StretchImageRect(const ImageRect* srcRect, BaseImage* src, const ImageRect* destRect,
                     BaseImage* dest, int bilinear);
// Averages 2x2 blocks into the next mip level (16- and 32-bit formats); -1 for an odd size
// other than 1.
int HalveImage(const ColorData* cd, const void* srcPixels, int32_t srcPitch, void* destPixels,
               int32_t destPitch, int32_t srcWidth, int32_t srcHeight);

// Describes an image as a top-down bitmap (8 bits with palette, else 24 bits). *data gets
// the image's own pixels (result 0) or a new buffer the caller frees (result 1); -1 when
// memory runs out.
int ImageToDib(const BaseImage* image, DibHeader* header, void** data, int forceCopy,
               int force24);
// Makes a top-down bitmap of its own from a header and rows (mirrored on request), in the
// depth the ColorData asks for (see base_image.cpp); null on failure. header and data stay
// the caller's.
DibBitmap* CreateDIBGraph(const DibHeader* header, const void* data, int mirror,
                          ColorData* colorData);
// Frees a bitmap from CreateDIBGraph. Returns 0.
int DeleteDibBitmap(DibBitmap* bitmap);

// Bytes per row of a bitmap with this width and bit count (rounded up to 4); 0 on overflow.
size_t DibRowBytes(int32_t width, int bitCount);
// Converts bitmap rows of any supported bit count into a MakeRgb24Format image (rows
// rounded up to 4). dataSize bounds the rows read. 0, or -1 (refused or out of memory).
int DibToRgb24(const DibHeader* header, const void* data, size_t dataSize, BaseImage* image);

}  // namespace vx::image
