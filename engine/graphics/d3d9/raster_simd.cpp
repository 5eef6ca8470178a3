// The row kernels of the span path: loops over n pixels of 0xAARRGGBB (or n 16-bit texels)
// that widen, fetch, combine, blend and copy, each taking four pixels per step with SSE2
// and eight with AVX2 on x86, the AVX2 steps only when the processor has them (checked once
// at start-up) and AllowWideBlending has not turned them off. They take plain arrays and
// counts, clip nothing and read no device state; callers (raster_spans.cpp only) hand them
// spans already inside the target and the texture. Every step of every width computes
// exactly what the scalar loop that finishes each span computes, which is the per-pixel
// pipeline's arithmetic (raster_reference.cpp): round(x / 255) for every product, the same
// bit replication when widening. Elsewhere than x86 the scalar loops do all of it.
#if defined(__SSE2__)
#define VX_RASTER_SSE2 1
#include <immintrin.h>
#else
#define VX_RASTER_SSE2 0
#endif
#if defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__))
#define VX_RASTER_AVX2 1
#else
#define VX_RASTER_AVX2 0
#endif

#include <algorithm>
#include <cstring>

#include "graphics/d3d9/device_internal.h"
#include "graphics/d3d9/raster_internal.h"
#include "platform/system_info.h"

namespace vx::d3d9::raster {

namespace {

// Eight pixels per step on processors with AVX2 (checked at run time).
const bool g_processorHasAvx2 = platform::CpuHasAvx2();
bool g_wideAllowed = true;

#if VX_RASTER_SSE2
// Four texels at once (one per 32-bit lane), the same arithmetic as the scalar widening.
inline __m128i WidenA4R4G4B4x4(__m128i v) {
  const __m128i spread = _mm_or_si128(
      _mm_or_si128(_mm_and_si128(v, _mm_set1_epi32(0xF)), _mm_slli_epi32(_mm_and_si128(v, _mm_set1_epi32(0xF0)), 4)),
      _mm_or_si128(_mm_slli_epi32(_mm_and_si128(v, _mm_set1_epi32(0xF00)), 8),
                   _mm_slli_epi32(_mm_and_si128(v, _mm_set1_epi32(0xF000)), 12)));
  return _mm_or_si128(spread, _mm_slli_epi32(spread, 4));
}
// Red, green and blue each moved to the bottom of their byte, then x << 3 | x >> 2 per byte
// (the bits the shift right brings over from the byte above are masked off).
inline __m128i WidenA1R5G5B5x4(__m128i v) {
  const __m128i spread = _mm_or_si128(
      _mm_and_si128(v, _mm_set1_epi32(0x1F)),
      _mm_or_si128(_mm_slli_epi32(_mm_and_si128(v, _mm_set1_epi32(0x3E0)), 3),
                   _mm_slli_epi32(_mm_and_si128(v, _mm_set1_epi32(0x7C00)), 6)));
  const __m128i rgb = _mm_or_si128(_mm_slli_epi32(spread, 3), _mm_and_si128(_mm_srli_epi32(spread, 2),
                                                                              _mm_set1_epi32(0x070707)));
  const __m128i alpha = _mm_and_si128(_mm_srai_epi32(_mm_slli_epi32(v, 16), 31), _mm_set1_epi32(static_cast<int>(0xFF000000u)));
  return _mm_or_si128(rgb, alpha);
}
#endif

template <uint32_t (*Widen)(uint32_t)>
void WidenRowT(const uint16_t* src, int n, uint32_t* out) {
  int k = 0;
#if VX_RASTER_SSE2
  const __m128i zero = _mm_setzero_si128();
  for (; k + 8 <= n; k += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k));
    __m128i lo = _mm_unpacklo_epi16(v, zero), hi = _mm_unpackhi_epi16(v, zero);
    if (Widen == WidenA4R4G4B4) {
      lo = WidenA4R4G4B4x4(lo);
      hi = WidenA4R4G4B4x4(hi);
    } else {
      lo = WidenA1R5G5B5x4(lo);
      hi = WidenA1R5G5B5x4(hi);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k + 4), hi);
  }
#endif
  for (; k < n; ++k) out[k] = Widen(src[k]);
}

// Nearest texels along a span that stays inside the texture. Four texels per step, each
// from u + m * du (exactly the value m single steps give), so the loop counter and the
// coordinates advance once per four pixels.
template <bool SetAlpha>
void FetchInside(const uint32_t* texels, size_t rowTexels, int64_t u, int64_t v, int64_t du, int64_t dv, int n,
                 uint32_t* out) {
  auto at = [&](int64_t uu, int64_t vv) {
    uint32_t c = texels[static_cast<size_t>(vv >> kTexBits) * rowTexels + static_cast<size_t>(uu >> kTexBits)];
    return SetAlpha ? c | 0xFF000000u : c;
  };
  const int64_t du2 = 2 * du, du3 = 3 * du, du4 = 4 * du, dv2 = 2 * dv, dv3 = 3 * dv, dv4 = 4 * dv;
  int k = 0;
  for (; k + 4 <= n; k += 4, u += du4, v += dv4) {
    out[k] = at(u, v);
    out[k + 1] = at(u + du, v + dv);
    out[k + 2] = at(u + du2, v + dv2);
    out[k + 3] = at(u + du3, v + dv3);
  }
  for (; k < n; ++k, u += du, v += dv) out[k] = at(u, v);
}

#if VX_RASTER_AVX2
// The leading multiple of eight pixels of FetchInside, one gather per eight. Each lane keeps
// its texel's index and the 24 fraction bits of u + m * du and v + m * dv apart, in 32 bits:
// a step of eight pixels adds the steps' fractions, and whatever carries out of them goes
// into the row and column, so every index is exactly the one FetchInside computes from the
// 64-bit coordinates. FetchNearestInside checked that every index of the texture fits in 31
// bits. With a lookahead, two texels of each eight of the row below are asked for too
// (clamped into the texture). Returns the number of pixels done.
template <bool SetAlpha>
__attribute__((target("avx2"))) int FetchInsideWide(const uint32_t* texels, size_t rowTexels, int64_t width,
                                                    int64_t height, int64_t u, int64_t v, int64_t du, int64_t dv,
                                                    int n, const Lookahead& ahead, uint32_t* out) {
  constexpr int64_t kFraction = (int64_t{1} << kTexBits) - 1;
  const int64_t row = static_cast<int64_t>(rowTexels);
  alignas(32) int32_t index[8], fractionU[8], fractionV[8];
  for (int m = 0; m < 8; ++m) {
    const int64_t um = u + m * du, vm = v + m * dv;
    index[m] = static_cast<int32_t>((vm >> kTexBits) * row + (um >> kTexBits));
    fractionU[m] = static_cast<int32_t>(um & kFraction);
    fractionV[m] = static_cast<int32_t>(vm & kFraction);
  }
  const int64_t stepU = 8 * du, stepV = 8 * dv;
  __m256i at = _mm256_load_si256(reinterpret_cast<const __m256i*>(index));
  __m256i fu = _mm256_load_si256(reinterpret_cast<const __m256i*>(fractionU));
  __m256i fv = _mm256_load_si256(reinterpret_cast<const __m256i*>(fractionV));
  const __m256i stepFractionU = _mm256_set1_epi32(static_cast<int32_t>(stepU & kFraction));
  const __m256i stepFractionV = _mm256_set1_epi32(static_cast<int32_t>(stepV & kFraction));
  // The whole texels of a step, as an index difference (it wraps in 32 bits like the sums
  // it is added to, which land inside the texture again).
  const __m256i stepIndex =
      _mm256_set1_epi32(static_cast<int32_t>(static_cast<uint32_t>((stepV >> kTexBits) * row + (stepU >> kTexBits))));
  const __m256i fraction = _mm256_set1_epi32(static_cast<int32_t>(kFraction));
  const __m256i rowLanes = _mm256_set1_epi32(static_cast<int32_t>(row));
  const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  const bool lookahead = ahead.On();
  const __m256i aheadIndex =
      _mm256_set1_epi32(static_cast<int32_t>((ahead.dv >> kTexBits) * row + (ahead.du >> kTexBits)));
  const __m256i lastIndex = _mm256_set1_epi32(static_cast<int32_t>((height - 1) * row + (width - 1)));
  const __m256i zero = _mm256_setzero_si256();
  int k = 0;
  for (; k + 8 <= n; k += 8) {
    if (lookahead) {
      const __m256i below = _mm256_min_epi32(_mm256_max_epi32(_mm256_add_epi32(at, aheadIndex), zero), lastIndex);
      __builtin_prefetch(texels + static_cast<uint32_t>(_mm256_extract_epi32(below, 0)));
      __builtin_prefetch(texels + static_cast<uint32_t>(_mm256_extract_epi32(below, 4)));
    }
    __m256i c = _mm256_i32gather_epi32(reinterpret_cast<const int*>(texels), at, 4);
    if (SetAlpha) c = _mm256_or_si256(c, alpha);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), c);
    fu = _mm256_add_epi32(fu, stepFractionU);
    fv = _mm256_add_epi32(fv, stepFractionV);
    const __m256i carryU = _mm256_srli_epi32(fu, kTexBits);
    const __m256i carryRow = _mm256_and_si256(_mm256_cmpgt_epi32(fv, fraction), rowLanes);
    fu = _mm256_and_si256(fu, fraction);
    fv = _mm256_and_si256(fv, fraction);
    at = _mm256_add_epi32(_mm256_add_epi32(at, stepIndex), _mm256_add_epi32(carryU, carryRow));
  }
  return k;
}

// One channel (the byte at Shift) of eight bilinear samples, back in its place.
template <int Shift>
__attribute__((target("avx2"))) inline __m256i WeighChannel(__m256i c00, __m256i c10, __m256i c01, __m256i c11,
                                                           __m256i w00, __m256i w10, __m256i w01, __m256i w11,
                                                           __m256i byte, __m256i half) {
  c00 = _mm256_and_si256(_mm256_srli_epi32(c00, Shift), byte);
  c10 = _mm256_and_si256(_mm256_srli_epi32(c10, Shift), byte);
  c01 = _mm256_and_si256(_mm256_srli_epi32(c01, Shift), byte);
  c11 = _mm256_and_si256(_mm256_srli_epi32(c11, Shift), byte);
  __m256i sum = _mm256_add_epi32(_mm256_mullo_epi32(c00, w00), _mm256_mullo_epi32(c10, w10));
  sum = _mm256_add_epi32(sum, _mm256_mullo_epi32(c01, w01));
  sum = _mm256_add_epi32(sum, _mm256_add_epi32(_mm256_mullo_epi32(c11, w11), half));
  return _mm256_slli_epi32(_mm256_srli_epi32(sum, 16), Shift);
}

// The leading multiple of eight pixels of BilinearRow: the texel indices and weights of
// each eight worked out as the single pixels would be, then the four neighbours gathered
// and each channel weighed in 32-bit lanes (a channel's sum stays below 2^24), with exactly
// Bilinear's rounding. Returns the number of pixels done.
__attribute__((target("avx2"))) int BilinearRowWide(const uint32_t* row0, const uint32_t* row1, int64_t width,
                                                    int64_t su, int64_t du, uint32_t fy, uint32_t orMask, int n,
                                                    uint32_t* out) {
  alignas(32) int32_t left[8], right[8], fraction[8];
  const __m256i fyLanes = _mm256_set1_epi32(static_cast<int>(fy)), inverseFy = _mm256_set1_epi32(static_cast<int>(256 - fy));
  const __m256i all = _mm256_set1_epi32(256), byte = _mm256_set1_epi32(0xFF), half = _mm256_set1_epi32(32768);
  const __m256i orLanes = _mm256_set1_epi32(static_cast<int>(orMask));
  int k = 0;
  for (; k + 8 <= n; k += 8) {
    for (int m = 0; m < 8; ++m, su += du) {
      const int64_t iu = su >> kTexBits;
      left[m] = static_cast<int32_t>(std::clamp<int64_t>(iu, 0, width - 1));
      right[m] = static_cast<int32_t>(std::clamp<int64_t>(iu + 1, 0, width - 1));
      fraction[m] = static_cast<int32_t>((su >> (kTexBits - 8)) & 0xFF);
    }
    const __m256i x0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(left));
    const __m256i x1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(right));
    const __m256i fx = _mm256_load_si256(reinterpret_cast<const __m256i*>(fraction));
    const __m256i c00 = _mm256_or_si256(_mm256_i32gather_epi32(reinterpret_cast<const int*>(row0), x0, 4), orLanes);
    const __m256i c10 = _mm256_or_si256(_mm256_i32gather_epi32(reinterpret_cast<const int*>(row0), x1, 4), orLanes);
    const __m256i c01 = _mm256_or_si256(_mm256_i32gather_epi32(reinterpret_cast<const int*>(row1), x0, 4), orLanes);
    const __m256i c11 = _mm256_or_si256(_mm256_i32gather_epi32(reinterpret_cast<const int*>(row1), x1, 4), orLanes);
    const __m256i inverseFx = _mm256_sub_epi32(all, fx);
    const __m256i w00 = _mm256_mullo_epi32(inverseFx, inverseFy), w10 = _mm256_mullo_epi32(fx, inverseFy);
    const __m256i w01 = _mm256_mullo_epi32(inverseFx, fyLanes), w11 = _mm256_mullo_epi32(fx, fyLanes);
    const __m256i result = _mm256_or_si256(
        _mm256_or_si256(WeighChannel<0>(c00, c10, c01, c11, w00, w10, w01, w11, byte, half),
                        WeighChannel<8>(c00, c10, c01, c11, w00, w10, w01, w11, byte, half)),
        _mm256_or_si256(WeighChannel<16>(c00, c10, c01, c11, w00, w10, w01, w11, byte, half),
                        WeighChannel<24>(c00, c10, c01, c11, w00, w10, w01, w11, byte, half)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), result);
  }
  return k;
}
#endif

inline uint32_t Mul8(uint32_t a, uint32_t b) { return Div255(a * b); }

// ((x + 128) * 257) >> 16 equals round(x / 255) for every x up to 255 * 255 (and equals
// (x + 128 + ((x + 128) >> 8)) >> 8 for every x below 65408): one add and one high multiply.
#if VX_RASTER_SSE2
inline __m128i Div255x8(__m128i x) {
  return _mm_mulhi_epu16(_mm_add_epi16(x, _mm_set1_epi16(128)), _mm_set1_epi16(257));
}
#endif

#if VX_RASTER_SSE2
// Alpha of each pixel broadcast over its four 16-bit lanes (two pixels per register).
inline __m128i AlphaLanes(__m128i px16) {
  __m128i a = _mm_shufflelo_epi16(px16, _MM_SHUFFLE(3, 3, 3, 3));
  return _mm_shufflehi_epi16(a, _MM_SHUFFLE(3, 3, 3, 3));
}

#endif

// Where the alpha that weighs the source comes from: the texel's own, the texel's times a
// constant (MODULATE with a constant diffuse alpha), or the constant alone (the diffuse
// alpha selected in place of the texel's). The source's alpha byte becomes that alpha.
enum class SourceAlpha { Texel, Scaled, Constant };

// ---- Blending eight pixels per step with AVX2 ----

#if VX_RASTER_AVX2

__attribute__((target("avx2"))) inline __m256i Div255x16(__m256i x) {
  return _mm256_mulhi_epu16(_mm256_add_epi16(x, _mm256_set1_epi16(128)), _mm256_set1_epi16(257));
}

// The leading multiple of eight pixels of BlendSpanT, with the same arithmetic on every
// pixel (all steps stay inside the 128-bit halves, which keep the pixel order). Returns
// the number of pixels done.
template <Blend B, bool XTarget, SourceAlpha A>
__attribute__((target("avx2"))) int BlendSpanWide(const uint32_t* src, uint32_t* dst, int n, uint32_t alphaScale) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i full = _mm256_set1_epi16(255);
  const __m256i alphaMask = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  const __m256i scale = _mm256_set1_epi16(static_cast<int16_t>(alphaScale));
  int k = 0;
  for (; k + 8 <= n; k += 8) {
    __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + k));
    __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + k));
    if (XTarget) d = _mm256_or_si256(d, alphaMask);
    if (B == Blend::Alpha && A == SourceAlpha::Texel) {
      const __m256i sourceAlpha = _mm256_and_si256(s, alphaMask);
      if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(sourceAlpha, zero)) == -1) {
        if (XTarget) _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + k), d);
        continue;
      }
      if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(sourceAlpha, alphaMask)) == -1) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + k), s);
        continue;
      }
    }
    if (B == Blend::Additive && A == SourceAlpha::Texel &&
        _mm256_movemask_epi8(_mm256_cmpeq_epi32(_mm256_and_si256(s, alphaMask), alphaMask)) == -1) {
      // Eight opaque sources (an image without alpha, added): each channel's weight is
      // 255, which keeps it, so the blend is the saturating add itself.
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + k), _mm256_adds_epu8(d, s));
      continue;
    }
    __m256i sl, sh, al, ah;
    if (A == SourceAlpha::Constant) {
      s = _mm256_or_si256(_mm256_andnot_si256(alphaMask, s), _mm256_slli_epi32(_mm256_set1_epi32(static_cast<int>(alphaScale)), 24));
      sl = _mm256_unpacklo_epi8(s, zero);
      sh = _mm256_unpackhi_epi8(s, zero);
      al = ah = scale;
    } else if (A == SourceAlpha::Scaled) {
      __m256i a = Div255x16(_mm256_mullo_epi16(_mm256_srli_epi32(s, 24), scale));
      s = _mm256_or_si256(_mm256_andnot_si256(alphaMask, s), _mm256_slli_epi32(a, 24));
      sl = _mm256_unpacklo_epi8(s, zero);
      sh = _mm256_unpackhi_epi8(s, zero);
      al = _mm256_shuffle_epi32(_mm256_unpacklo_epi16(a, a), _MM_SHUFFLE(2, 2, 0, 0));
      ah = _mm256_shuffle_epi32(_mm256_unpackhi_epi16(a, a), _MM_SHUFFLE(2, 2, 0, 0));
    } else {
      sl = _mm256_unpacklo_epi8(s, zero);
      sh = _mm256_unpackhi_epi8(s, zero);
      al = _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(sl, _MM_SHUFFLE(3, 3, 3, 3)), _MM_SHUFFLE(3, 3, 3, 3));
      ah = _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(sh, _MM_SHUFFLE(3, 3, 3, 3)), _MM_SHUFFLE(3, 3, 3, 3));
    }
    __m256i out;
    if (B == Blend::Alpha) {
      __m256i dl = _mm256_unpacklo_epi8(d, zero), dh = _mm256_unpackhi_epi8(d, zero);
      __m256i rl = Div255x16(
          _mm256_add_epi16(_mm256_mullo_epi16(sl, al), _mm256_mullo_epi16(dl, _mm256_sub_epi16(full, al))));
      __m256i rh = Div255x16(
          _mm256_add_epi16(_mm256_mullo_epi16(sh, ah), _mm256_mullo_epi16(dh, _mm256_sub_epi16(full, ah))));
      out = _mm256_packus_epi16(rl, rh);
    } else {
      out = _mm256_adds_epu8(d, _mm256_packus_epi16(Div255x16(_mm256_mullo_epi16(sl, al)),
                                                    Div255x16(_mm256_mullo_epi16(sh, ah))));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + k), out);
  }
  return k;
}

__attribute__((target("avx2"))) int CopyWithAlphaWide(const uint32_t* src, uint32_t* dst, int n, uint32_t alpha) {
  const __m256i rgb = _mm256_set1_epi32(0x00FFFFFF), a = _mm256_set1_epi32(static_cast<int>(alpha));
  int k = 0;
  for (; k + 8 <= n; k += 8) {
    __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + k));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + k), _mm256_or_si256(_mm256_and_si256(p, rgb), a));
  }
  return k;
}

#endif  // VX_RASTER_AVX2

// Blends a span into 32-bit pixels. With SourceAlpha::Scaled the source alpha is first
// multiplied by alphaScale (the constant diffuse alpha of MODULATE), with Constant it is
// alphaScale itself, exactly as CombineSpan would make them.
template <Blend B, bool XTarget, SourceAlpha A = SourceAlpha::Texel>
void BlendSpanT(const uint32_t* src, uint32_t* dst, int n, uint32_t alphaScale = 255) {
  int k = 0;
#if VX_RASTER_AVX2
  if (n >= 8 && g_processorHasAvx2 && g_wideAllowed) k = BlendSpanWide<B, XTarget, A>(src, dst, n, alphaScale);
#endif
#if VX_RASTER_SSE2
  const __m128i zero = _mm_setzero_si128();
  const __m128i full = _mm_set1_epi16(255);
  const __m128i dstAlpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  const __m128i scale = _mm_set1_epi16(static_cast<int16_t>(alphaScale));
  for (; k + 4 <= n; k += 4) {
    __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k));
    __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + k));
    if (XTarget) d = _mm_or_si128(d, dstAlpha);
    if (B == Blend::Alpha && A == SourceAlpha::Texel) {
      // Sprites are mostly clear or opaque: four clear sources leave the destination as
      // it is (its alpha read as 255 when the format has none), four opaque ones replace it.
      const __m128i sourceAlpha = _mm_and_si128(s, dstAlpha);
      if (_mm_movemask_epi8(_mm_cmpeq_epi32(sourceAlpha, zero)) == 0xFFFF) {
        if (XTarget) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k), d);
        continue;
      }
      if (_mm_movemask_epi8(_mm_cmpeq_epi32(sourceAlpha, dstAlpha)) == 0xFFFF) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k), s);
        continue;
      }
    }
    if (B == Blend::Additive && A == SourceAlpha::Texel &&
        _mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(s, dstAlpha), dstAlpha)) == 0xFFFF) {
      // Four opaque sources added: the saturating add itself (see BlendSpanWide).
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k), _mm_adds_epu8(d, s));
      continue;
    }
    __m128i sl, sh, al, ah;
    if (A == SourceAlpha::Constant) {
      s = _mm_or_si128(_mm_andnot_si128(dstAlpha, s), _mm_slli_epi32(_mm_set1_epi32(static_cast<int>(alphaScale)), 24));
      sl = _mm_unpacklo_epi8(s, zero);
      sh = _mm_unpackhi_epi8(s, zero);
      al = ah = scale;
    } else if (A == SourceAlpha::Scaled) {
      // The four scaled alphas at once (one per 32-bit lane), put back into the source
      // pixels and then spread over the 16-bit lanes of their pixel.
      __m128i a = Div255x8(_mm_mullo_epi16(_mm_srli_epi32(s, 24), scale));
      s = _mm_or_si128(_mm_andnot_si128(dstAlpha, s), _mm_slli_epi32(a, 24));
      sl = _mm_unpacklo_epi8(s, zero);
      sh = _mm_unpackhi_epi8(s, zero);
      al = _mm_shuffle_epi32(_mm_unpacklo_epi16(a, a), _MM_SHUFFLE(2, 2, 0, 0));
      ah = _mm_shuffle_epi32(_mm_unpackhi_epi16(a, a), _MM_SHUFFLE(2, 2, 0, 0));
    } else {
      sl = _mm_unpacklo_epi8(s, zero);
      sh = _mm_unpackhi_epi8(s, zero);
      al = AlphaLanes(sl);
      ah = AlphaLanes(sh);
    }
    __m128i out;
    if (B == Blend::Alpha) {
      __m128i dl = _mm_unpacklo_epi8(d, zero), dh = _mm_unpackhi_epi8(d, zero);
      __m128i rl = Div255x8(_mm_add_epi16(_mm_mullo_epi16(sl, al), _mm_mullo_epi16(dl, _mm_sub_epi16(full, al))));
      __m128i rh = Div255x8(_mm_add_epi16(_mm_mullo_epi16(sh, ah), _mm_mullo_epi16(dh, _mm_sub_epi16(full, ah))));
      out = _mm_packus_epi16(rl, rh);
    } else {
      // min(255, d + round(s * a / 255)): a saturating byte add.
      out = _mm_adds_epu8(d, _mm_packus_epi16(Div255x8(_mm_mullo_epi16(sl, al)), Div255x8(_mm_mullo_epi16(sh, ah))));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k), out);
  }
#endif
  for (; k < n; ++k) {
    uint32_t s = src[k], d = dst[k] | (XTarget ? 0xFF000000u : 0u);
    if (A == SourceAlpha::Scaled) s = (s & 0x00FFFFFFu) | (Mul8(s >> 24, alphaScale) << 24);
    if (A == SourceAlpha::Constant) s = (s & 0x00FFFFFFu) | (alphaScale << 24);
    uint32_t a = s >> 24, out = 0;
    if (B == Blend::Alpha && (a == 0 || a == 255)) {
      // Clear or opaque (the edges of glyphs and sprites): the blend keeps one side whole.
      dst[k] = a == 0 ? d : s;
      continue;
    }
    for (int shift = 0; shift < 32; shift += 8) {
      uint32_t sc = Channel(s, shift), dc = Channel(d, shift);
      uint32_t v = B == Blend::Alpha ? Div255(sc * a + dc * (255 - a)) : std::min(255u, dc + Div255(sc * a));
      out |= v << shift;
    }
    dst[k] = out;
  }
}

}  // namespace

void WidenRow(D3DFORMAT format, const uint16_t* src, int n, uint32_t* out) {
  if (format == D3DFMT_A4R4G4B4) WidenRowT<WidenA4R4G4B4>(src, n, out);
  else WidenRowT<WidenA1R5G5B5>(src, n, out);
}

void BilinearRow(const uint32_t* row0, const uint32_t* row1, int64_t width, int64_t su, int64_t du, uint32_t fy,
                 uint32_t orMask, int n, uint32_t* out) {
  int k = 0;
#if VX_RASTER_AVX2
  if (n >= 8 && g_processorHasAvx2 && g_wideAllowed) k = BilinearRowWide(row0, row1, width, su, du, fy, orMask, n, out);
#endif
  for (su += k * du; k < n; ++k, su += du) {
    const int64_t iu = su >> kTexBits;
    const int64_t x0 = std::clamp<int64_t>(iu, 0, width - 1), x1 = std::clamp<int64_t>(iu + 1, 0, width - 1);
    const uint32_t fx = static_cast<uint32_t>((su >> (kTexBits - 8)) & 0xFF);
    out[k] = Bilinear(row0[x0] | orMask, row0[x1] | orMask, row1[x0] | orMask, row1[x1] | orMask, fx, fy);
  }
}

void FetchNearestInside(const uint32_t* texels, size_t rowTexels, int64_t width, int64_t height, int64_t u,
                        int64_t v, int64_t du, int64_t dv, int n, bool setAlpha, const Lookahead& ahead,
                        uint32_t* out) {
  int k = 0;
#if VX_RASTER_AVX2
  if (n >= 8 && g_processorHasAvx2 && g_wideAllowed && rowTexels * static_cast<size_t>(height) < (size_t{1} << 31))
    k = setAlpha ? FetchInsideWide<true>(texels, rowTexels, width, height, u, v, du, dv, n, ahead, out)
                 : FetchInsideWide<false>(texels, rowTexels, width, height, u, v, du, dv, n, ahead, out);
#endif
  if (setAlpha) FetchInside<true>(texels, rowTexels, u + k * du, v + k * dv, du, dv, n - k, out + k);
  else FetchInside<false>(texels, rowTexels, u + k * du, v + k * dv, du, dv, n - k, out + k);
}

void CombineSpan(Combine c, uint32_t diffuse, uint32_t* px, int n) {
  uint32_t da = diffuse >> 24, dr = Channel(diffuse, 16), dg = Channel(diffuse, 8), db = diffuse & 0xFF;
  switch (c) {
    case Combine::Texture: return;
    case Combine::TextureAlphaDiffuse: {
      int k = 0;
#if VX_RASTER_SSE2
      const __m128i rgb = _mm_set1_epi32(0x00FFFFFF), alpha = _mm_set1_epi32(static_cast<int>(da << 24));
      for (; k + 4 <= n; k += 4) {
        __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px + k));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(px + k), _mm_or_si128(_mm_and_si128(p, rgb), alpha));
      }
#endif
      for (; k < n; ++k) px[k] = (px[k] & 0x00FFFFFFu) | (da << 24);
      return;
    }
    case Combine::TextureAlphaModulate: {
      if (da == 255) return;
      // Alpha in the low 16 bits of each 32-bit lane: a * da fits, the high half stays 0.
      int k = 0;
#if VX_RASTER_SSE2
      const __m128i rgb = _mm_set1_epi32(0x00FFFFFF), factor = _mm_set1_epi32(static_cast<int>(da));
      for (; k + 4 <= n; k += 4) {
        __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px + k));
        __m128i a = Div255x8(_mm_mullo_epi16(_mm_srli_epi32(p, 24), factor));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(px + k),
                         _mm_or_si128(_mm_and_si128(p, rgb), _mm_slli_epi32(a, 24)));
      }
#endif
      for (; k < n; ++k) px[k] = (px[k] & 0x00FFFFFFu) | (Mul8(px[k] >> 24, da) << 24);
      return;
    }
    default: break;
  }
  int k = 0;
#if VX_RASTER_SSE2
  // Two pixels per register, each channel times its diffuse channel (the alpha times 255,
  // which keeps it, when it is the texture's own; replaced afterwards when it is the diffuse one).
  if (c != Combine::Generic) {
    const int16_t fa = static_cast<int16_t>(c == Combine::ModulateAlphaModulate ? da : 255);
    const int16_t fr = static_cast<int16_t>(dr), fg = static_cast<int16_t>(dg), fb = static_cast<int16_t>(db);
    const __m128i factor = _mm_set_epi16(fa, fr, fg, fb, fa, fr, fg, fb), zero = _mm_setzero_si128();
    const __m128i rgb = _mm_set1_epi32(0x00FFFFFF), alpha = _mm_set1_epi32(static_cast<int>(da << 24));
    const bool alphaDiffuse = c == Combine::ModulateAlphaDiffuse;
    for (; k + 4 <= n; k += 4) {
      const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px + k));
      const __m128i lo = Div255x8(_mm_mullo_epi16(_mm_unpacklo_epi8(p, zero), factor));
      const __m128i hi = Div255x8(_mm_mullo_epi16(_mm_unpackhi_epi8(p, zero), factor));
      __m128i out = _mm_packus_epi16(lo, hi);
      if (alphaDiffuse) out = _mm_or_si128(_mm_and_si128(out, rgb), alpha);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(px + k), out);
    }
  }
#endif
  for (; k < n; ++k) {
    uint32_t t = px[k];
    uint32_t a = t >> 24;
    if (c == Combine::ModulateAlphaDiffuse) a = da;
    else if (c == Combine::ModulateAlphaModulate) a = Mul8(a, da);
    px[k] = (a << 24) | (Mul8(Channel(t, 16), dr) << 16) | (Mul8(Channel(t, 8), dg) << 8) | Mul8(t & 0xFF, db);
  }
}

// Texel colours with the alpha byte replaced (alpha is 0xAA000000).
void CopyWithAlpha(const uint32_t* src, uint32_t* dst, int n, uint32_t alpha) {
  int k = 0;
#if VX_RASTER_AVX2
  if (n >= 8 && g_processorHasAvx2 && g_wideAllowed) k = CopyWithAlphaWide(src, dst, n, alpha);
#endif
#if VX_RASTER_SSE2
  const __m128i rgb = _mm_set1_epi32(0x00FFFFFF), a = _mm_set1_epi32(static_cast<int>(alpha));
  for (; k + 4 <= n; k += 4) {
    __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k), _mm_or_si128(_mm_and_si128(p, rgb), a));
  }
#endif
  for (; k < n; ++k) dst[k] = (src[k] & 0x00FFFFFFu) | alpha;
}

template <SourceAlpha A>
void BlendSpanWith(Blend b, bool xTarget, const uint32_t* src, uint32_t* dst, int n, uint32_t alpha) {
  if (b == Blend::Alpha) {
    xTarget ? BlendSpanT<Blend::Alpha, true, A>(src, dst, n, alpha) : BlendSpanT<Blend::Alpha, false, A>(src, dst, n, alpha);
  } else {
    xTarget ? BlendSpanT<Blend::Additive, true, A>(src, dst, n, alpha)
            : BlendSpanT<Blend::Additive, false, A>(src, dst, n, alpha);
  }
}

template <bool ScaleAlpha>
void BlendSpanScaled(Blend b, bool xTarget, const uint32_t* src, uint32_t* dst, int n, uint32_t alphaScale) {
  BlendSpanWith<ScaleAlpha ? SourceAlpha::Scaled : SourceAlpha::Texel>(b, xTarget, src, dst, n, alphaScale);
}

void BlendSpanConstantAlpha(Blend b, bool xTarget, const uint32_t* src, uint32_t* dst, int n, uint32_t alpha) {
  BlendSpanWith<SourceAlpha::Constant>(b, xTarget, src, dst, n, alpha);
}

template void BlendSpanScaled<false>(Blend, bool, const uint32_t*, uint32_t*, int, uint32_t);
template void BlendSpanScaled<true>(Blend, bool, const uint32_t*, uint32_t*, int, uint32_t);

void BlendSpan(Blend b, bool xTarget, const uint32_t* src, uint32_t* dst, int n) {
  if (b == Blend::Copy) {
    std::memcpy(dst, src, static_cast<size_t>(n) * 4);
  } else if (b == Blend::Alpha) {
    xTarget ? BlendSpanT<Blend::Alpha, true>(src, dst, n) : BlendSpanT<Blend::Alpha, false>(src, dst, n);
  } else {
    xTarget ? BlendSpanT<Blend::Additive, true>(src, dst, n) : BlendSpanT<Blend::Additive, false>(src, dst, n);
  }
}

void MaskedCopyWhereAlphaIs(const uint32_t* colour, const uint32_t* mask, uint32_t forceAlpha, uint32_t ref,
                            uint32_t* row, int n) {
  int k = 0;
#if VX_RASTER_SSE2
  // Four pixels a step: where the mask alpha equals the reference, the new pixel.
  const __m128i refLanes = _mm_set1_epi32(static_cast<int>(ref << 24));
  const __m128i alphaMask = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  const __m128i force = _mm_set1_epi32(static_cast<int>(forceAlpha));
  for (; k + 4 <= n; k += 4) {
    const __m128i m = _mm_and_si128(_mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(mask + k)), force),
                                    alphaMask);
    const __m128i c = _mm_andnot_si128(alphaMask, _mm_loadu_si128(reinterpret_cast<const __m128i*>(colour + k)));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + k));
    const __m128i pass = _mm_cmpeq_epi32(m, refLanes);
    const __m128i out = _mm_or_si128(_mm_and_si128(pass, _mm_or_si128(m, c)), _mm_andnot_si128(pass, d));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + k), out);
  }
#endif
  for (; k < n; ++k) {
    const uint32_t m = mask[k] | forceAlpha;
    if ((m >> 24) == ref) row[k] = (m & 0xFF000000u) | (colour[k] & 0x00FFFFFFu);
  }
}

}  // namespace vx::d3d9::raster

namespace vx::d3d9 {

void AllowWideBlending(bool allowed) { raster::g_wideAllowed = allowed; }
bool WideBlendingAvailable() { return VX_RASTER_AVX2 && raster::g_processorHasAvx2; }

}  // namespace vx::d3d9
