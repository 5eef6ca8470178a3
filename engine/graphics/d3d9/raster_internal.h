// Inside the rasteriser of the software device: what its four files share. The fixed-point
// rules, a set-up triangle, the span plan, the small per-pixel helpers every path inlines,
// and the entry points each file offers the others. Only engine/graphics/d3d9/raster_*.cpp
// include this.
//
// Rules: pixel centres lie on integer coordinates; vertex positions are snapped to 1/256
// pixel; a pixel belongs to a triangle when its centre is inside, or on a top or left edge
// (so triangles sharing an edge never draw a pixel twice). Attributes are planes over the
// triangle, held in fixed point (texel coordinates with 24 fraction bits, colours with 16),
// so the reference path (every pixel evaluated on its own) and the span path (values
// stepped along a row) compute bit-identical inputs. Texel i of a side of n texels has its
// centre at (i + 0.5) / n.
//
// Rounding: every product of two 8-bit values is divided by 255 with rounding to nearest,
// once per result: MODULATE = round(a * b / 255); blending = round((s * fs + d * fd) / 255)
// clamped to 0..255 (for ADD, and for REVSUBTRACT with the difference d * fd - s * fs
// clamped at 0 first). Bilinear weights have 8 fraction bits.
//
// The files, in the order a draw passes through them:
//   raster_setup.cpp      DrawVertices: primitives into triangles, triangle set-up, the
//                         choice of path for each triangle or rectangle;
//   raster_reference.cpp  the per-pixel pipeline and everything that runs it pixel by pixel
//                         (the reference path, generic spans, lines and points);
//   raster_spans.cpp      the span path: the plan, texel fetching, rows and rectangles;
//   raster_simd.cpp       the row kernels the span path calls, with their SSE2 and AVX2 steps.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "graphics/d3d9/device_internal.h"

namespace vx::d3d9::raster {

constexpr int kSubBits = 8;
constexpr int64_t kSubOne = int64_t{1} << kSubBits;
constexpr double kMaxCoordinate = 2097152.0;  // 2^21 pixels
constexpr int kTexBits = 24;
constexpr int kColourBits = 16;

// ---- A set-up triangle ----

struct Plane {
  int64_t a0 = 0, dx = 0, dy = 0;  // value at the origin, steps per pixel
  bool operator==(const Plane&) const = default;
  int64_t At(int32_t di, int32_t dj) const { return a0 + dx * di + dy * dj; }
};

struct Setup {
  int64_t x[3], y[3];
  int64_t edgeDx[3], edgeDy[3], edgeAx[3], edgeAy[3], bias[3];
  int32_t bx0, by0, bx1, by1;  // clipped pixel box, exclusive ends
  int32_t ox, oy;              // plane origin
  Plane diffuse[4], specular[4];
  Plane u[D3DMAXTEXTURESTAGES], v[D3DMAXTEXTURESTAGES];
  bool minify[D3DMAXTEXTURESTAGES];
  double z0, dzdx, dzdy;
  bool constantDiffuse;
  uint32_t diffuseColour;  // the diffuse colour when constant
};

// What the stages of one pixel start from.
struct PixelInputs {
  uint32_t diffuse, specular;
  int64_t u[D3DMAXTEXTURESTAGES], v[D3DMAXTEXTURESTAGES];
};

// ---- Small helpers shared by the paths ----

inline int64_t FloorDiv(int64_t a, int64_t b) {  // b > 0
  int64_t q = a / b;
  return (a % b != 0 && a < 0) ? q - 1 : q;
}
inline int64_t CeilDiv(int64_t a, int64_t b) { return -FloorDiv(-a, b); }

inline bool VertexUsable(const RasterVertex& v) {
  return std::isfinite(v.x) && std::isfinite(v.y) && std::fabs(v.x) <= kMaxCoordinate &&
         std::fabs(v.y) <= kMaxCoordinate;
}

// Round half away from zero, for values well inside the int64 range.
inline int64_t RoundToInt(double x) {
  return x >= 0 ? static_cast<int64_t>(x + 0.5) : -static_cast<int64_t>(-x + 0.5);
}

inline int64_t ToFixed(double value, int bits, double limit) {
  if (!std::isfinite(value)) return 0;
  if (value > limit) value = limit;
  if (value < -limit) value = -limit;
  return RoundToInt(value * static_cast<double>(int64_t{1} << bits));
}

inline uint32_t Channel(uint32_t c, int shift) { return (c >> shift) & 0xFFu; }

inline DWORD EffectiveFilter(DWORD filter) { return filter >= D3DTEXF_LINEAR ? D3DTEXF_LINEAR : D3DTEXF_POINT; }

inline bool UsesDepth(const RasterState& s) { return s.depth && (s.zEnable || s.zWrite); }

// Weights (256 - fx)(256 - fy) and so on sum to 65536; each channel is
// (sum of texel * weight + 32768) >> 16. Two channels per 64-bit word, 32 bits apart, so
// the sums never carry into each other.
inline uint32_t Bilinear(uint32_t c00, uint32_t c10, uint32_t c01, uint32_t c11, uint32_t fx, uint32_t fy) {
  const uint64_t w00 = (256 - fx) * (256 - fy), w10 = fx * (256 - fy), w01 = (256 - fx) * fy, w11 = fx * fy;
  auto low = [](uint32_t c) { return static_cast<uint64_t>(c & 0xFFu) | (static_cast<uint64_t>(c & 0xFF0000u) << 16); };
  auto high = [](uint32_t c) { return static_cast<uint64_t>((c >> 8) & 0xFFu) | (static_cast<uint64_t>(c >> 24) << 32); };
  const uint64_t half = 32768u | (uint64_t{32768} << 32);
  uint64_t bl = low(c00) * w00 + low(c10) * w10 + low(c01) * w01 + low(c11) * w11 + half;
  uint64_t ga = high(c00) * w00 + high(c10) * w10 + high(c01) * w01 + high(c11) * w11 + half;
  return static_cast<uint32_t>(((bl >> 16) & 0xFF) | (((bl >> 48) & 0xFF) << 16) | (((ga >> 16) & 0xFF) << 8) |
                               (((ga >> 48) & 0xFF) << 24));
}

// One 16-bit texel as 0xAARRGGBB, with DecodePixel's bit replication. A4R4G4B4: each nibble
// moves to the low half of its byte and is multiplied by 17 (0x11), which cannot carry.
inline uint32_t WidenA4R4G4B4(uint32_t v) {
  return ((v & 0xFu) | ((v & 0xF0u) << 4) | ((v & 0xF00u) << 8) | ((v & 0xF000u) << 12)) * 17u;
}
inline uint32_t WidenA1R5G5B5(uint32_t v) {
  const uint32_t r = (v >> 10) & 31u, g = (v >> 5) & 31u, b = v & 31u;
  return ((v & 0x8000u) ? 0xFF000000u : 0u) | ((r << 3 | r >> 2) << 16) | ((g << 3 | g >> 2) << 8) | (b << 3 | b >> 2);
}

// The alpha test: an incoming alpha compared with the reference value.
inline bool CompareFunction(DWORD func, uint32_t a, uint32_t b) {
  switch (func) {
    case D3DCMP_NEVER: return false;
    case D3DCMP_LESS: return a < b;
    case D3DCMP_EQUAL: return a == b;
    case D3DCMP_LESSEQUAL: return a <= b;
    case D3DCMP_GREATER: return a > b;
    case D3DCMP_NOTEQUAL: return a != b;
    case D3DCMP_GREATEREQUAL: return a >= b;
    default: return true;
  }
}

inline uint32_t BlendFactor(DWORD f, uint32_t sc, uint32_t sa, uint32_t dc, uint32_t da) {
  switch (f) {
    case D3DBLEND_ZERO: return 0;
    case D3DBLEND_ONE: return 255;
    case D3DBLEND_SRCCOLOR: return sc;
    case D3DBLEND_INVSRCCOLOR: return 255 - sc;
    case D3DBLEND_SRCALPHA: return sa;
    case D3DBLEND_INVSRCALPHA: return 255 - sa;
    case D3DBLEND_DESTALPHA: return da;
    case D3DBLEND_INVDESTALPHA: return 255 - da;
    case D3DBLEND_DESTCOLOR: return dc;
    case D3DBLEND_INVDESTCOLOR: return 255 - dc;
    default: return 255;
  }
}

// The blend of a shaded pixel with the target's pixel (both 0xAARRGGBB) under the draw's
// blend state; the source itself when blending is off.
inline uint32_t BlendPixel(const RasterState& s, uint32_t src, uint32_t dst) {
  if (!s.blend) return src;
  uint32_t sa = src >> 24, da = dst >> 24, out = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    uint32_t sc = Channel(src, shift), dc = Channel(dst, shift);
    uint32_t fs = BlendFactor(s.srcBlend, sc, sa, dc, da), fd = BlendFactor(s.destBlend, sc, sa, dc, da);
    uint32_t v;
    switch (s.blendOp) {
      case D3DBLENDOP_SUBTRACT: v = sc * fs > dc * fd ? Div255(sc * fs - dc * fd) : 0; break;
      case D3DBLENDOP_REVSUBTRACT: v = dc * fd > sc * fs ? Div255(dc * fd - sc * fs) : 0; break;
      case D3DBLENDOP_MIN: v = std::min(sc, dc); break;
      case D3DBLENDOP_MAX: v = std::max(sc, dc); break;
      default: v = std::min(255u, Div255(sc * fs + dc * fd)); break;
    }
    out |= v << shift;
  }
  return out;
}

// ---- The span plan ----

// What the span path may specialise for this draw (decided once per DrawVertices call).
enum class Combine { Generic, Texture, TextureAlphaDiffuse, TextureAlphaModulate, ModulateAlphaTexture,
                     ModulateAlphaDiffuse, ModulateAlphaModulate };
enum class Blend { Generic, Copy, Alpha, Additive };

struct SpanPlan {
  // Two stages that copy stage 0's texel where stage 1's alpha passes the alpha test (the
  // compositing of an off-screen copy through a mask), no blending.
  bool maskedCopy = false;
  // Single textured stage on a 32-bit texture, or a 16-bit one with alpha (widened on the
  // way into the span buffer), into a 32-bit target.
  bool special = false;
  Combine combine = Combine::Generic;
  Blend blend = Blend::Generic;
  bool xTarget = false;  // X8R8G8B8 target: destination alpha reads as 255
};

// One draw on the span path: its state, the triangle being drawn, and the plan.
struct SpanContext {
  const RasterState* s;
  const Setup* t;
  SpanPlan plan;
};

// Where a turned span reads, a later row of the same triangle reads texture lines that no
// row has read yet, and whole runs of them at once when the turn is steep: their latency,
// not the arithmetic, is what such spans cost. A span asks for the lines of the row this
// many rows below it, so that they arrive before that row needs them.
constexpr int kPrefetchRows = 8;

struct Lookahead {
  int64_t du = 0, dv = 0;  // from a texel of this span to the one of the row kPrefetchRows below
  bool On() const { return du != 0 || dv != 0; }
};

// Rows of a rectangle are short (a few hundred pixels) and a texture's or a target's rows
// lie a page or so apart, so the processor's own prefetching, which follows a stream only
// within a page, barely starts on a row before it ends: each row would wait for its lines
// from memory. A loop over such rows asks for the lines of the row this many rows ahead.
constexpr int kPrefetchRectangleRows = 2;

// Asks for the cache lines of bytes starting at p (for writing too when forWrite).
inline void PrefetchBytes(const void* p, size_t bytes, bool forWrite) {
  const auto* b = static_cast<const unsigned char*>(p);
  const auto* end = b + bytes;
  b = reinterpret_cast<const unsigned char*>(reinterpret_cast<uintptr_t>(b) & ~uintptr_t{63});
  for (; b < end; b += 64) {
    if (forWrite) __builtin_prefetch(b, 1);
    else __builtin_prefetch(b, 0);
  }
}

// ---- raster_setup.cpp ----

// Per-stage texture coordinate of a vertex, in texels.
void TexCoord(const RasterState& s, uint32_t stage, const RasterVertex& v, double* u, double* t);

// ---- raster_reference.cpp ----

// Every pixel of the triangle's box tested and computed on its own.
void ReferenceTriangle(const RasterState& s, const Setup& t);
// Pixels x0 .. x1 - 1 of row j through the whole per-pixel pipeline, the planes stepped
// along the row (the span path's answer for spans it has no special case for).
void GenericSpan(const RasterState& s, const Setup& t, int32_t j, int32_t x0, int32_t x1);
void DrawPoint(const RasterState& s, const RasterVertex& v);
// last: the line's final pixel is drawn too.
void DrawLine(const RasterState& s, const RasterVertex& a, const RasterVertex& b, bool last);

// ---- raster_spans.cpp ----

// What the span path may specialise for a draw with this state.
SpanPlan PlanSpans(const RasterState& s);
// The pixels of each row inside the triangle c.t, one span per row.
void SpanTriangle(const SpanContext& c, const Setup& t);
// The pixels with centres in [x0, x1) x [y0, y1) of a rectangle whose two triangles share
// the planes of c.t.
void SpanRectangle(const SpanContext& c, int32_t x0, int32_t y0, int32_t x1, int32_t y1);

// ---- raster_simd.cpp: row kernels over n pixels of 0xAARRGGBB ----

// Bilinear samples along a span that keeps to one pair of texture rows (row0 above row1,
// both already clamped, fy the vertical weight): su is the first pixel's u less half a
// texel, du the step; columns are clamped to [0, width). orMask is or-ed into each texel.
void BilinearRow(const uint32_t* row0, const uint32_t* row1, int64_t width, int64_t su, int64_t du, uint32_t fy,
                 uint32_t orMask, int n, uint32_t* out);
// 16-bit texels of A4R4G4B4 or A1R5G5B5 widened as WidenA4R4G4B4 / WidenA1R5G5B5 do.
void WidenRow(D3DFORMAT format, const uint16_t* src, int n, uint32_t* out);
// Texels combined in place with a constant diffuse colour as the plan's combination says.
void CombineSpan(Combine c, uint32_t diffuse, uint32_t* px, int n);
// Texel colours with the alpha byte replaced (alpha is 0xAA000000).
void CopyWithAlpha(const uint32_t* src, uint32_t* dst, int n, uint32_t alpha);
// Blends a span into 32-bit pixels (Copy, Alpha or Additive).
void BlendSpan(Blend b, bool xTarget, const uint32_t* src, uint32_t* dst, int n);
// Alpha or Additive blend; with ScaleAlpha the source alpha is first multiplied by
// alphaScale (the constant diffuse alpha of MODULATE), exactly as CombineSpan would.
template <bool ScaleAlpha>
void BlendSpanScaled(Blend b, bool xTarget, const uint32_t* src, uint32_t* dst, int n, uint32_t alphaScale);
// Alpha or Additive blend of texel colours at one constant alpha (0..255), as though their
// alpha bytes were replaced by it first (the diffuse alpha selected in place of the texel's).
void BlendSpanConstantAlpha(Blend b, bool xTarget, const uint32_t* src, uint32_t* dst, int n, uint32_t alpha);
// Nearest texels of a 32-bit texture along a span that stays inside it: pixel k reads the
// texel at (u + k * du, v + k * dv), with alpha 255 when setAlpha. width and height bound
// the texture for the lookahead's prefetches only.
void FetchNearestInside(const uint32_t* texels, size_t rowTexels, int64_t width, int64_t height, int64_t u,
                        int64_t v, int64_t du, int64_t dv, int n, bool setAlpha, const Lookahead& ahead,
                        uint32_t* out);
// The masked copy under an alpha test for equality: where (mask | forceAlpha)'s alpha is
// ref, the pixel becomes that alpha with colour's red, green and blue; elsewhere it stays.
void MaskedCopyWhereAlphaIs(const uint32_t* colour, const uint32_t* mask, uint32_t forceAlpha, uint32_t ref,
                            uint32_t* row, int n);

}  // namespace vx::d3d9::raster
