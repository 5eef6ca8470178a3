// Helpers shared by the image code: pixel loads and stores, mask shapes, layout tests, and
// the size limits every decoder checks before it allocates.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/base_image.h"

namespace vx::image {

// No image side beyond 65536 pixels, no more than 2^28 pixels, no more than 1 GiB of pixels.
constexpr int64_t kMaxImageSide = 65536;
constexpr int64_t kMaxImagePixels = int64_t{1} << 28;
constexpr int64_t kMaxImageBytes = int64_t{1} << 30;

// Location of the lowest set bit and the run of set bits from there (0, 0 for no mask).
void MaskShape(uint32_t mask, uint8_t* loc, uint8_t* width);
// All bits of a depth: 0xFFFFFFFF for 32, else 2^bits - 1.
uint32_t DepthMask(int bits);
uint32_t LoadPixel(const uint8_t* p, int bytes);
void StorePixel(uint8_t* p, int bytes, uint32_t value);
// A palette entry read as 0xAARRGGBB.
uint32_t PaletteEntry(const ColorData* cd, uint32_t index);
bool HasAlpha(const ColorData* cd);
bool IsStandardRgb(const ColorData* cd);
bool IsArgb32Layout(const ColorData* cd);
bool IsXrgb32Layout(const ColorData* cd);
bool IsRgb24Layout(const ColorData* cd);
// True when width x height pixels of bytesPerPixel fit the global limits and `limit` bytes.
bool PixelCountFits(int64_t width, int64_t height, int64_t bytesPerPixel, int64_t limit);

}  // namespace vx::image
