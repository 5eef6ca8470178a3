// Pixel storage of the software device: the formats it offers, pixel conversion to and
// from 0xAARRGGBB, fills, and the scaled copy behind StretchRect.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>

#include "graphics/d3d9/device_internal.h"
#include "vexil.h"

namespace vx::d3d9 {

FormatInfo DescribeFormat(D3DFORMAT format) {
  switch (format) {
    // The first value is bytes per pixel, and 0 means a format not offered. The second marks depth
    // formats. The third is set exactly for the formats with an alpha channel.
    case D3DFMT_X8R8G8B8: return {4, false, false};
    case D3DFMT_A8R8G8B8: return {4, false, true};
    case D3DFMT_R5G6B5: return {2, false, false};
    case D3DFMT_X1R5G5B5: return {2, false, false};
    case D3DFMT_A1R5G5B5: return {2, false, true};
    case D3DFMT_A4R4G4B4: return {2, false, true};
    case D3DFMT_L8: return {1, false, false};
    case D3DFMT_A8L8: return {2, false, true};
    // All depth formats take four bytes, D16 included, because depth is kept as a float (see
    // ResolveDepth).
    case D3DFMT_D16:
    case D3DFMT_D24X8:
    case D3DFMT_D32: return {4, true, false};
    default: return {0, false, false};
  }
}

bool IsColourFormat(D3DFORMAT format) {
  FormatInfo f = DescribeFormat(format);
  return f.bytesPerPixel != 0 && !f.depth;
}

bool IsDepthFormat(D3DFORMAT format) { return DescribeFormat(format).depth; }

namespace {

// Stretches a channel to 8 bits by repeating its high bits into the low ones, so full scale maps
// to 255. For example 5-bit 31 becomes 248|7 = 255, and 4-bit 15 becomes 15*17 = 255.
inline uint32_t Widen(uint32_t v, int bits) {
  switch (bits) {
    case 1: return v ? 255u : 0u;
    case 4: return v * 17u;
    case 5: return (v << 3) | (v >> 2);
    case 6: return (v << 2) | (v >> 4);
    default: return v;
  }
}
// Rounded scaling from 8 bits down to the given width. For example 128 at 5 bits gives
// (3968+127)/255 = 16, and at 1 bit any value from 128 up gives 1.
inline uint32_t Narrow(uint32_t c, int bits) {
  uint32_t max = (1u << bits) - 1u;
  return (c * max + 127u) / 255u;
}
// memcpy avoids unaligned 16-bit access and reads in host byte order. Store16 keeps only the low
// 16 bits.
inline uint16_t Load16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline void Store16(uint8_t* p, uint32_t v) {
  uint16_t w = static_cast<uint16_t>(v);
  std::memcpy(p, &w, 2);
}

}  // namespace

// Returns 0xAARRGGBB. Formats without alpha come back opaque. For example R5G6B5 0xF800 decodes to
// 0xFFFF0000. Unknown formats give 0.
uint32_t DecodePixel(D3DFORMAT format, const uint8_t* p) {
  uint32_t v;
  switch (format) {
    case D3DFMT_A8R8G8B8:
      std::memcpy(&v, p, 4);
      return v;
    case D3DFMT_X8R8G8B8:
      std::memcpy(&v, p, 4);
      return v | 0xFF000000u;
    case D3DFMT_R5G6B5:
      v = Load16(p);
      return 0xFF000000u | (Widen(v >> 11, 5) << 16) | (Widen((v >> 5) & 63, 6) << 8) | Widen(v & 31, 5);
    case D3DFMT_X1R5G5B5:
    case D3DFMT_A1R5G5B5: {
      v = Load16(p);
      uint32_t a = format == D3DFMT_X1R5G5B5 ? 255u : Widen(v >> 15, 1);
      return (a << 24) | (Widen((v >> 10) & 31, 5) << 16) | (Widen((v >> 5) & 31, 5) << 8) | Widen(v & 31, 5);
    }
    case D3DFMT_A4R4G4B4:
      v = Load16(p);
      return (Widen(v >> 12, 4) << 24) | (Widen((v >> 8) & 15, 4) << 16) | (Widen((v >> 4) & 15, 4) << 8) |
             Widen(v & 15, 4);
    case D3DFMT_L8:
      v = p[0];
      // Luminance is copied into red, green and blue alike.
      return 0xFF000000u | (v << 16) | (v << 8) | v;
    case D3DFMT_A8L8:
      v = p[0];
      return (static_cast<uint32_t>(p[1]) << 24) | (v << 16) | (v << 8) | v;
    default: return 0;
  }
}

// The inverse of DecodePixel, with rounding. L8 and A8L8 keep only the red channel as luminance,
// and unknown formats leave the bytes untouched.
void EncodePixel(D3DFORMAT format, uint8_t* p, uint32_t c) {
  uint32_t a = c >> 24, r = (c >> 16) & 0xFF, g = (c >> 8) & 0xFF, b = c & 0xFF;
  switch (format) {
    case D3DFMT_A8R8G8B8:
    // The X8 format stores the alpha byte as given, and DecodePixel masks it to opaque on the way
    // back.
    case D3DFMT_X8R8G8B8: std::memcpy(p, &c, 4); return;
    case D3DFMT_R5G6B5: Store16(p, (Narrow(r, 5) << 11) | (Narrow(g, 6) << 5) | Narrow(b, 5)); return;
    case D3DFMT_X1R5G5B5:
    case D3DFMT_A1R5G5B5:
      Store16(p, (Narrow(a, 1) << 15) | (Narrow(r, 5) << 10) | (Narrow(g, 5) << 5) | Narrow(b, 5));
      return;
    case D3DFMT_A4R4G4B4:
      Store16(p, (Narrow(a, 4) << 12) | (Narrow(r, 4) << 8) | (Narrow(g, 4) << 4) | Narrow(b, 4));
      return;
    case D3DFMT_L8: p[0] = static_cast<uint8_t>(r); return;
    case D3DFMT_A8L8:
      p[0] = static_cast<uint8_t>(r);
      p[1] = static_cast<uint8_t>(a);
      return;
    default: return;
  }
}

SurfaceStore* CreateStore(uint32_t width, uint32_t height, D3DFORMAT format) {
  FormatInfo f = DescribeFormat(format);
  if (f.bytesPerPixel == 0 || width == 0 || height == 0 || width > 16384 || height > 16384) return nullptr;
  // Rows are padded to a multiple of 4 bytes. For example width 3 at 2 bytes gives 6, rounded up
  // to 8.
  uint64_t pitch = (static_cast<uint64_t>(width) * f.bytesPerPixel + 3u) & ~uint64_t{3};
  // Rows a multiple of 256 bytes apart fall into the same few cache sets; a column walk
  // through such a texture (rotated drawing) would keep evicting itself. One spare cache
  // line per row spreads them.
  if (pitch >= 1024 && pitch % 256 == 0) pitch += 64;
  // For example 256 pixels at 4 bytes gives 1024, which the line above raises to 1088.
  uint64_t bytes = pitch * height;
  // The total is capped so it fits in size_t and in the int32_t pitch.
  if (bytes > 0xF0000000ull) return nullptr;
  void* mem = AllocMemoryZeroed(sizeof(SurfaceStore), "d3d9 surface", __LINE__);
  if (!mem) return nullptr;
  auto* s = new (mem) SurfaceStore();
  s->pixels = static_cast<uint8_t*>(AllocMemoryZeroed(static_cast<size_t>(bytes), "d3d9 pixels", __LINE__));
  if (!s->pixels) {
    FreeMemory(mem);
    return nullptr;
  }
  s->pitch = static_cast<int32_t>(pitch);
  // The store's own allocation is remembered separately, so MoveStorePixels can lend pixels
  // elsewhere and return them later, and DestroyStore frees the right block.
  s->ownPixels = s->pixels;
  s->ownPitch = s->pitch;
  s->width = width;
  s->height = height;
  s->format = format;
  s->depth = f.depth;
  // New depth buffers start at 1.0. This is only recorded as a pending fill, not written yet.
  if (f.depth) FillDepth(s, 0, 0, static_cast<int32_t>(width), static_cast<int32_t>(height), 1.0f);
  return s;
}

void DestroyStore(SurfaceStore* s) {
  if (!s) return;
  ForgetLentStore(s);
  // Frees ownPixels, not pixels, because pixels may point at memory handed in through
  // MoveStorePixels.
  FreeMemory(s->ownPixels);
  s->~SurfaceStore();
  FreeMemory(s);
}

void MoveStorePixels(SurfaceStore* s, uint8_t* pixels, int32_t pitch) {
  // A null pointer means moving the contents back into the store's own memory.
  if (!pixels) {
    pixels = s->ownPixels;
    pitch = s->ownPitch;
  }
  // Copies only width times bytes per pixel per row, so the two pitches may differ. After the
  // copy, pixels and pitch name the new memory.
  if (pixels == s->pixels) return;
  const size_t rowBytes = static_cast<size_t>(s->width) * DescribeFormat(s->format).bytesPerPixel;
  for (uint32_t y = 0; y < s->height; ++y)
    std::memcpy(pixels + static_cast<size_t>(y) * static_cast<size_t>(pitch),
                s->pixels + static_cast<size_t>(y) * static_cast<size_t>(s->pitch), rowBytes);
  s->pixels = pixels;
  s->pitch = pitch;
}

// Bounds are exclusive and must lie inside the surface, since nothing is clipped here. An empty
// rectangle does nothing.
void FillRect(SurfaceStore* s, int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t argb) {
  if (x0 >= x1 || y0 >= y1) return;
  FormatInfo f = DescribeFormat(s->format);
  uint8_t pixel[4];
  // The colour is encoded once, and its 1 to 4 bytes are then repeated across each row.
  EncodePixel(s->format, pixel, argb);
  for (int32_t y = y0; y < y1; ++y) {
    uint8_t* row = PixelAt(s, static_cast<uint32_t>(x0), static_cast<uint32_t>(y));
    if (f.bytesPerPixel == 4) {
      uint32_t v;
      std::memcpy(&v, pixel, 4);
      // When all four bytes are equal, as in 0 or 0xFFFFFFFF, memset fills the row faster.
      if ((v & 0xFF) * 0x01010101u == v) {
        std::memset(row, static_cast<int>(v & 0xFF), static_cast<size_t>(x1 - x0) * 4);
        continue;
      }
      uint32_t* p = reinterpret_cast<uint32_t*>(row);
      for (int32_t x = x0; x < x1; ++x) *p++ = v;
    } else {
      for (int32_t x = x0; x < x1; ++x, row += f.bytesPerPixel) std::memcpy(row, pixel, f.bytesPerPixel);
    }
  }
}

float QuantiseDepth(D3DFORMAT format, float z) {
  // Values are clamped to [0,1] first.
  if (!(z > 0.0f)) return 0.0f;  // also NaN
  if (z >= 1.0f) return 1.0f;
  // D16 and D24X8 snap to their integer steps. For example 0.5 in D16 gives 32768/65535 in the
  // default rounding mode. D32 keeps the float unchanged.
  double steps = format == D3DFMT_D16 ? 65535.0 : (format == D3DFMT_D24X8 ? 16777215.0 : 4294967295.0);
  if (format == D3DFMT_D32) return z;
  return static_cast<float>(std::nearbyint(z * steps) / steps);
}

namespace {
// Counts the pending clears that ResolveClear has actually written out. It is atomic, so it can be
// read from any thread.
std::atomic<uint64_t> g_owedClearsWritten{0};
}  // namespace

uint64_t OwedClearsWritten() { return g_owedClearsWritten.load(); }

void ResolveClear(SurfaceStore* s) {
  if (!s || !s->clearPending) return;
  // The flag is cleared before filling, and the whole surface is filled with clearColour.
  s->clearPending = false;
  ++g_owedClearsWritten;
  FillRect(s, 0, 0, static_cast<int32_t>(s->width), static_cast<int32_t>(s->height), s->clearColour);
}

void ResolveDepth(SurfaceStore* s) {
  if (!s || !s->fillPending) return;
  s->fillPending = false;
  const float q = s->fillValue;
  for (int32_t y = s->fillY0; y < s->fillY1; ++y) {
    // Depth is stored as one float per pixel, written to the pending rectangle only.
    float* p = reinterpret_cast<float*>(s->pixels + static_cast<size_t>(y) * s->pitch) + s->fillX0;
    for (int32_t x = s->fillX0; x < s->fillX1; ++x) *p++ = q;
  }
}

void FillDepth(SurfaceStore* s, int32_t x0, int32_t y0, int32_t x1, int32_t y1, float z) {
  const float q = QuantiseDepth(s->format, z);
  // A fill inside a pending one of the same value changes nothing (the clear that follows
  // the depth buffer's creation, say). A pending fill that this one covers is simply
  // replaced; otherwise it is written first.
  if (s->fillPending && q == s->fillValue && x0 >= s->fillX0 && y0 >= s->fillY0 && x1 <= s->fillX1 &&
      y1 <= s->fillY1)
    return;
  if (s->fillPending && !(x0 <= s->fillX0 && y0 <= s->fillY0 && x1 >= s->fillX1 && y1 >= s->fillY1))
    ResolveDepth(s);
  // Only the rectangle and the value are recorded. Pixels are written when ResolveDepth runs.
  s->fillPending = true;
  s->fillX0 = x0, s->fillY0 = y0, s->fillX1 = x1, s->fillY1 = y1;
  s->fillValue = q;
}

void StretchCopy(const SurfaceStore* src, const RECT& sr, SurfaceStore* dst, const RECT& dr, bool linear) {
  const int32_t sw = sr.right - sr.left, sh = sr.bottom - sr.top;
  const int32_t dw = dr.right - dr.left, dh = dr.bottom - dr.top;
  const FormatInfo sf = DescribeFormat(src->format), df = DescribeFormat(dst->format);
  // With equal sizes there is no scaling. Rows are moved directly if the formats match, or
  // converted through 0xAARRGGBB if they differ.
  if (sw == dw && sh == dh) {
    for (int32_t y = 0; y < dh; ++y) {
      const uint8_t* s = PixelAt(src, static_cast<uint32_t>(sr.left), static_cast<uint32_t>(sr.top + y));
      uint8_t* d = PixelAt(dst, static_cast<uint32_t>(dr.left), static_cast<uint32_t>(dr.top + y));
      if (src->format == dst->format) {
        std::memmove(d, s, static_cast<size_t>(dw) * df.bytesPerPixel);
      } else {
        for (int32_t x = 0; x < dw; ++x) EncodePixel(dst->format, d + x * df.bytesPerPixel,
                                                      DecodePixel(src->format, s + x * sf.bytesPerPixel));
      }
    }
    return;
  }
  // Destination pixel centre (x + 0.5) maps to source position (x + 0.5) * sw / dw.
  for (int32_t y = 0; y < dh; ++y) {
    uint8_t* d = PixelAt(dst, static_cast<uint32_t>(dr.left), static_cast<uint32_t>(dr.top + y));
    for (int32_t x = 0; x < dw; ++x) {
      uint32_t c;
      if (!linear) {
        // Nearest texel to the mapped centre, using 64-bit integer math. For example sw 4 and dw 2
        // pick source columns 1 and 3.
        int32_t sx = static_cast<int32_t>((2 * static_cast<int64_t>(x) + 1) * sw / (2 * static_cast<int64_t>(dw)));
        int32_t sy = static_cast<int32_t>((2 * static_cast<int64_t>(y) + 1) * sh / (2 * static_cast<int64_t>(dh)));
        c = DecodePixel(src->format, PixelAt(src, static_cast<uint32_t>(sr.left + sx), static_cast<uint32_t>(sr.top + sy)));
      } else {
        // Position in source texels, 8 fraction bits, minus half a texel.
        int64_t fx = ((2 * static_cast<int64_t>(x) + 1) * sw * 256) / (2 * static_cast<int64_t>(dw)) - 128;
        int64_t fy = ((2 * static_cast<int64_t>(y) + 1) * sh * 256) / (2 * static_cast<int64_t>(dh)) - 128;
        // The arithmetic shift floors negative positions. For example sw 2, dw 4, x 0 gives fx =
        // 64-128 = -64, so ix = -1 and wx = 192.
        int64_t ix = fx >> 8, iy = fy >> 8;
        uint32_t wx = static_cast<uint32_t>(fx & 255), wy = static_cast<uint32_t>(fy & 255);
        auto at = [&](int64_t px, int64_t py) {
          // Neighbours are clamped to the source rectangle, so edge texels repeat and nothing
          // outside sr is read.
          px = px < 0 ? 0 : (px >= sw ? sw - 1 : px);
          py = py < 0 ? 0 : (py >= sh ? sh - 1 : py);
          return DecodePixel(src->format, PixelAt(src, static_cast<uint32_t>(sr.left + px),
                                                  static_cast<uint32_t>(sr.top + py)));
        };
        uint32_t c00 = at(ix, iy), c10 = at(ix + 1, iy), c01 = at(ix, iy + 1), c11 = at(ix + 1, iy + 1);
        c = 0;
        for (int shift = 0; shift < 32; shift += 8) {
          // The four weights always add up to 65536. Adding 32768 rounds, and the shift by 16
          // brings the result back to 8 bits. The largest sum, 255*65536, still fits in 32 bits.
          // Alpha is blended the same way as the colour channels.
          uint32_t v = (((c00 >> shift) & 255) * (256 - wx) * (256 - wy) + ((c10 >> shift) & 255) * wx * (256 - wy) +
                        ((c01 >> shift) & 255) * (256 - wx) * wy + ((c11 >> shift) & 255) * wx * wy + 32768u) >> 16;
          c |= v << shift;
        }
      }
      EncodePixel(dst->format, d + static_cast<size_t>(x) * df.bytesPerPixel, c);
    }
  }
}

}  // namespace vx::d3d9
