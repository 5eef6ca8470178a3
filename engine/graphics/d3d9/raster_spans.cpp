// The span path: triangles and rectangles drawn a row at a time, with the planes stepped
// along the row and the common cases taken by whole rows. Takes a set-up triangle, or a
// rectangle whose two triangles share their planes, and the plan PlanSpans made once for
// the draw (raster_setup.cpp calls all three). It fetches the texels of a span with clamp
// addressing (in place when they are one texture row read texel for texel), hands them to
// the row kernels of raster_simd.cpp to combine and blend, and gives every span it has no
// special case for to GenericSpan (raster_reference.cpp). Guarantees: exactly the pixels
// the reference path draws, with exactly its bytes; nothing outside the triangle's
// clipped box.
#include <algorithm>
#include <cstring>

#include "graphics/d3d9/device_internal.h"
#include "graphics/d3d9/raster_internal.h"

namespace vx::d3d9::raster {

namespace {

bool IsArg(DWORD arg, DWORD selector) { return arg == selector; }

// The 16-bit formats with alpha that the span path widens itself: the glyph caches' formats.
bool IsNarrowAlpha(D3DFORMAT format) { return format == D3DFMT_A4R4G4B4 || format == D3DFMT_A1R5G5B5; }

constexpr int kChunk = 512;

// The texels of a span when they are one texture row read texel for texel: nearest
// sampling stepping exactly one texel per pixel, or linear sampling whose every sample
// falls on a texel centre (both weights 0). Null otherwise.
// DirectRow gives the address of the first texel for a texture of any format.
const uint8_t* DirectRow(const StageConfig& st, bool minify, int64_t u, int64_t v, int64_t du, int64_t dv, int n) {
  const SurfaceStore* t = st.texture;
  if (du != (int64_t{1} << kTexBits) || dv != 0) return nullptr;
  if (EffectiveFilter(minify ? st.minFilter : st.magFilter) == D3DTEXF_LINEAR) {
    const int64_t half = int64_t{1} << (kTexBits - 1);
    if ((((u - half) >> (kTexBits - 8)) & 0xFF) != 0 || (((v - half) >> (kTexBits - 8)) & 0xFF) != 0) return nullptr;
    u -= half;
    v -= half;
  }
  int64_t x = u >> kTexBits, y = v >> kTexBits;
  if (x < 0 || y < 0 || y >= t->height || x + n > t->width) return nullptr;
  return t->pixels + static_cast<size_t>(y) * t->pitch + static_cast<size_t>(x) * DescribeFormat(t->format).bytesPerPixel;
}

const uint32_t* DirectTexels(const StageConfig& st, bool minify, int64_t u, int64_t v, int64_t du, int64_t dv,
                             int n, bool anyAlpha = false) {
  const D3DFORMAT f = st.texture->format;
  if (f != D3DFMT_A8R8G8B8 && !(anyAlpha && f == D3DFMT_X8R8G8B8)) return nullptr;
  return reinterpret_cast<const uint32_t*>(DirectRow(st, minify, u, v, du, dv, n));
}

// FetchSpan for the 16-bit textures with alpha: the same sampling, each texel widened.
template <uint32_t (*Widen)(uint32_t)>
void FetchNarrowSpan(const StageConfig& st, bool minify, int64_t u, int64_t v, int64_t du, int64_t dv, int n,
                     uint32_t* out) {
  const SurfaceStore* t = st.texture;
  const int64_t w = t->width, h = t->height;
  const uint8_t* base = t->pixels;
  const size_t pitch = static_cast<size_t>(t->pitch);
  auto at = [&](int64_t x, int64_t y) {
    x = x < 0 ? 0 : (x >= w ? w - 1 : x);
    y = y < 0 ? 0 : (y >= h ? h - 1 : y);
    return Widen(reinterpret_cast<const uint16_t*>(base + static_cast<size_t>(y) * pitch)[x]);
  };
  if (EffectiveFilter(minify ? st.minFilter : st.magFilter) == D3DTEXF_POINT) {
    if (const uint8_t* row = DirectRow(st, minify, u, v, du, dv, n)) {
      WidenRow(t->format, reinterpret_cast<const uint16_t*>(row), n, out);
      return;
    }
    for (int k = 0; k < n; ++k, u += du, v += dv) out[k] = at(u >> kTexBits, v >> kTexBits);
    return;
  }
  const int64_t half = int64_t{1} << (kTexBits - 1);
  for (int k = 0; k < n; ++k, u += du, v += dv) {
    int64_t su = u - half, sv = v - half;
    int64_t iu = su >> kTexBits, iv = sv >> kTexBits;
    uint32_t fx = static_cast<uint32_t>((su >> (kTexBits - 8)) & 0xFF);
    uint32_t fy = static_cast<uint32_t>((sv >> (kTexBits - 8)) & 0xFF);
    out[k] = Bilinear(at(iu, iv), at(iu + 1, iv), at(iu, iv + 1), at(iu + 1, iv + 1), fx, fy);
  }
}

// Narrows [*lo, *hi) to the steps k with 0 <= start + k * step < limit.
void StepsInside(int64_t start, int64_t step, int64_t limit, int* lo, int* hi) {
  int64_t a = *lo, b = *hi;
  if (step == 0) {
    if (start < 0 || start >= limit) b = a;
  } else if (step > 0) {
    a = std::max(a, CeilDiv(-start, step));
    b = std::min(b, CeilDiv(limit - start, step));
  } else {
    a = std::max(a, FloorDiv(start - limit, -step) + 1);
    b = std::min(b, FloorDiv(start, -step) + 1);
  }
  *lo = static_cast<int>(std::clamp<int64_t>(a, *lo, *hi));
  *hi = static_cast<int>(std::clamp<int64_t>(b, *lo, *hi));
}

// Texels of stage 0 along a span as 0xAARRGGBB, clamp addressing.
void FetchSpan(const StageConfig& st, bool minify, int64_t u, int64_t v, int64_t du, int64_t dv, int n,
               uint32_t* out, const Lookahead& ahead = {}) {
  const SurfaceStore* t = st.texture;
  if (t->format == D3DFMT_A4R4G4B4) return FetchNarrowSpan<WidenA4R4G4B4>(st, minify, u, v, du, dv, n, out);
  if (t->format == D3DFMT_A1R5G5B5) return FetchNarrowSpan<WidenA1R5G5B5>(st, minify, u, v, du, dv, n, out);
  const int64_t w = t->width, h = t->height;
  const uint32_t orMask = t->format == D3DFMT_X8R8G8B8 ? 0xFF000000u : 0u;
  DWORD filter = EffectiveFilter(minify ? st.minFilter : st.magFilter);
  if (filter == D3DTEXF_POINT) {
    int64_t uEnd = u + du * (n - 1), vEnd = v + dv * (n - 1);
    int64_t iu0 = u >> kTexBits, iu1 = uEnd >> kTexBits, iv0 = v >> kTexBits, iv1 = vEnd >> kTexBits;
    bool inRange = std::min(iu0, iu1) >= 0 && std::max(iu0, iu1) < w && std::min(iv0, iv1) >= 0 &&
                   std::max(iv0, iv1) < h;
    const uint8_t* base = t->pixels;
    const size_t pitch = static_cast<size_t>(t->pitch);
    if (inRange && dv == 0) {
      const uint32_t* row = reinterpret_cast<const uint32_t*>(base + static_cast<size_t>(iv0) * pitch);
      if (du == (int64_t{1} << kTexBits)) {
        const uint32_t* src = row + iu0;
        if (!orMask) {
          std::memcpy(out, src, static_cast<size_t>(n) * 4);
        } else {
          for (int k = 0; k < n; ++k) out[k] = src[k] | orMask;
        }
        return;
      }
      for (int k = 0; k < n; ++k, u += du) out[k] = row[u >> kTexBits] | orMask;
      return;
    }
    const uint32_t* texels = reinterpret_cast<const uint32_t*>(base);
    const size_t rowTexels = pitch / 4;
    if (inRange) {
      FetchNearestInside(texels, rowTexels, w, h, u, v, du, dv, n, orMask != 0, ahead, out);
      return;
    }
    // A span that leaves the texture (a turned image's corners beyond its edge). Along it
    // each coordinate lies below the texture, inside it, then beyond it (or the reverse),
    // so at most four cuts split it into stretches where each coordinate is either inside
    // or held at one edge. A held coordinate is a step of 0 from that edge's texel, which
    // the inside fetch takes like any other; both held is one texel throughout.
    int uLo = 0, uHi = n, vLo = 0, vHi = n;
    StepsInside(u, du, w << kTexBits, &uLo, &uHi);
    StepsInside(v, dv, h << kTexBits, &vLo, &vHi);
    int cuts[6] = {0, uLo, uHi, vLo, vHi, n};
    std::sort(cuts, cuts + 6);
    for (int c = 0; c < 5; ++c) {
      const int from = cuts[c], to = cuts[c + 1];
      if (from == to) continue;
      const bool uInside = from >= uLo && to <= uHi, vInside = from >= vLo && to <= vHi;
      int64_t su = u + from * du, sv = v + from * dv, sdu = du, sdv = dv;
      if (!uInside) {
        su = (std::clamp<int64_t>(su >> kTexBits, 0, w - 1)) << kTexBits;
        sdu = 0;
      }
      if (!vInside) {
        sv = (std::clamp<int64_t>(sv >> kTexBits, 0, h - 1)) << kTexBits;
        sdv = 0;
      }
      if (!uInside && !vInside) {
        const uint32_t texel = texels[static_cast<size_t>(sv >> kTexBits) * rowTexels + static_cast<size_t>(su >> kTexBits)];
        std::fill(out + from, out + to, texel | orMask);
        continue;
      }
      FetchNearestInside(texels, rowTexels, w, h, su, sv, sdu, sdv, to - from, orMask != 0,
                         uInside && vInside ? ahead : Lookahead{}, out + from);
    }
    return;
  }
  // Bilinear on a 32-bit texture with clamp addressing (the same arithmetic as Sample).
  const uint8_t* base = t->pixels;
  const size_t pitch = static_cast<size_t>(t->pitch);
  const int64_t half = int64_t{1} << (kTexBits - 1);
  if (dv == 0) {
    // Along one pair of texture rows (an image scaled, not turned).
    const int64_t sv = v - half, iv = sv >> kTexBits;
    const int64_t y0 = std::clamp<int64_t>(iv, 0, h - 1), y1 = std::clamp<int64_t>(iv + 1, 0, h - 1);
    BilinearRow(reinterpret_cast<const uint32_t*>(base + static_cast<size_t>(y0) * pitch),
                reinterpret_cast<const uint32_t*>(base + static_cast<size_t>(y1) * pitch), w, u - half, du,
                static_cast<uint32_t>((sv >> (kTexBits - 8)) & 0xFF), orMask, n, out);
    return;
  }
  for (int k = 0; k < n; ++k, u += du, v += dv) {
    int64_t su = u - half, sv = v - half;
    int64_t iu = su >> kTexBits, iv = sv >> kTexBits;
    uint32_t fx = static_cast<uint32_t>((su >> (kTexBits - 8)) & 0xFF);
    uint32_t fy = static_cast<uint32_t>((sv >> (kTexBits - 8)) & 0xFF);
    int64_t x0 = iu < 0 ? 0 : (iu >= w ? w - 1 : iu), x1 = iu + 1 < 0 ? 0 : (iu + 1 >= w ? w - 1 : iu + 1);
    int64_t y0 = iv < 0 ? 0 : (iv >= h ? h - 1 : iv), y1 = iv + 1 < 0 ? 0 : (iv + 1 >= h ? h - 1 : iv + 1);
    const uint32_t* r0 = reinterpret_cast<const uint32_t*>(base + static_cast<size_t>(y0) * pitch);
    const uint32_t* r1 = reinterpret_cast<const uint32_t*>(base + static_cast<size_t>(y1) * pitch);
    out[k] = Bilinear(r0[x0] | orMask, r0[x1] | orMask, r1[x0] | orMask, r1[x1] | orMask, fx, fy);
  }
}

// The masked copy, where both textures are read one texel per pixel: the colour of stage 0
// with the alpha of stage 1, written where that alpha passes the test. False when the span
// does not read its texels so; then nothing has been drawn.
bool MaskedCopySpan(const RasterState& s, const Setup& t, int32_t j, int32_t x0, int32_t x1) {
  const int32_t di = x0 - t.ox, dj = j - t.oy;
  const int n = x1 - x0;
  const uint32_t* colour =
      DirectTexels(s.stages[0], t.minify[0], t.u[0].At(di, dj), t.v[0].At(di, dj), t.u[0].dx, t.v[0].dx, n, true);
  const uint32_t* mask =
      DirectTexels(s.stages[1], t.minify[1], t.u[1].At(di, dj), t.v[1].At(di, dj), t.u[1].dx, t.v[1].dx, n, true);
  if (!colour || !mask) return false;
  const uint32_t forceAlpha = s.stages[1].texture->format == D3DFMT_X8R8G8B8 ? 0xFF000000u : 0;
  uint32_t* row = reinterpret_cast<uint32_t*>(s.target->pixels + static_cast<size_t>(j) * s.target->pitch) + x0;
  auto write = [&](auto passes) {
    for (int k = 0; k < n; ++k) {
      const uint32_t m = mask[k] | forceAlpha;
      const uint32_t out = (m & 0xFF000000u) | (colour[k] & 0x00FFFFFFu);
      row[k] = passes(m >> 24) ? out : row[k];
    }
  };
  const uint32_t ref = s.alphaRef;
  if (!s.alphaTest || s.alphaFunc == D3DCMP_ALWAYS)
    write([](uint32_t) { return true; });
  else if (s.alphaFunc == D3DCMP_EQUAL)
    MaskedCopyWhereAlphaIs(colour, mask, forceAlpha, ref, row, n);
  else
    write([&s](uint32_t a) { return CompareFunction(s.alphaFunc, a, s.alphaRef); });
  return true;
}

void DrawSpan(const SpanContext& c, int32_t j, int32_t x0, int32_t x1) {
  const RasterState& s = *c.s;
  const Setup& t = *c.t;
  if (c.plan.maskedCopy && MaskedCopySpan(s, t, j, x0, x1)) return;
  if (!c.plan.special || !t.constantDiffuse) {
    GenericSpan(s, t, j, x0, x1);
    return;
  }
  alignas(16) uint32_t buffer[kChunk];
  const uint32_t diffuse = t.diffuseColour;
  const StageConfig& st = s.stages[0];
  uint32_t* row = reinterpret_cast<uint32_t*>(s.target->pixels + static_cast<size_t>(j) * s.target->pitch);
  const bool direct = c.plan.blend == Blend::Copy && !s.alphaTest;
  // Spans that step texture rows along themselves (turned) read ahead.
  const Lookahead ahead =
      t.v[0].dx != 0 ? Lookahead{kPrefetchRows * t.u[0].dy, kPrefetchRows * t.v[0].dy} : Lookahead{};
  // Blends that read the texture row in place, the constant alpha folded into the blend
  // (the texels' alpha scaled by it, or replaced by it).
  const bool alphaDiffuse = c.plan.combine == Combine::TextureAlphaDiffuse;
  const bool inPlace = !s.alphaTest && (c.plan.blend == Blend::Alpha || c.plan.blend == Blend::Additive) &&
                       (c.plan.combine == Combine::Texture || c.plan.combine == Combine::TextureAlphaModulate ||
                        alphaDiffuse);
  // The target's lines of the same columns a few rows further down are asked for (a
  // triangle's later rows lie about there): a blend reads them, and stores need them too.
  if (j + kPrefetchRectangleRows < static_cast<int32_t>(s.target->height))
    PrefetchBytes(s.target->pixels + static_cast<size_t>(j + kPrefetchRectangleRows) * s.target->pitch +
                      static_cast<size_t>(x0) * 4,
                  static_cast<size_t>(x1 - x0) * 4, true);
  for (int32_t start = x0; start < x1; start += kChunk) {
    int n = std::min<int32_t>(kChunk, x1 - start);
    int32_t di = start - t.ox, dj = j - t.oy;
    if (inPlace) {
      int64_t u = t.u[0].At(di, dj), v = t.v[0].At(di, dj);
      const uint32_t* texels = DirectTexels(st, t.minify[0], u, v, t.u[0].dx, t.v[0].dx, n, alphaDiffuse);
      if (!texels) {
        FetchSpan(st, t.minify[0], u, v, t.u[0].dx, t.v[0].dx, n, buffer, ahead);
        texels = buffer;
      }
      uint32_t da = diffuse >> 24;
      if (alphaDiffuse)
        BlendSpanConstantAlpha(c.plan.blend, c.plan.xTarget, texels, row + start, n, da);
      else if (c.plan.combine == Combine::TextureAlphaModulate && da != 255)
        BlendSpanScaled<true>(c.plan.blend, c.plan.xTarget, texels, row + start, n, da);
      else
        BlendSpanScaled<false>(c.plan.blend, c.plan.xTarget, texels, row + start, n, 255);
      continue;
    }
    if (direct && c.plan.combine == Combine::TextureAlphaDiffuse) {
      // Texture colour with the diffuse alpha: one pass from the texture row to the target.
      const uint32_t* texels = DirectTexels(st, t.minify[0], t.u[0].At(di, dj), t.v[0].At(di, dj), t.u[0].dx,
                                            t.v[0].dx, n, true);
      if (texels) {
        CopyWithAlpha(texels, row + start, n, diffuse & 0xFF000000u);
        continue;
      }
    }
    // A plain copy builds the source straight in the target row.
    uint32_t* out = direct ? row + start : buffer;
    FetchSpan(st, t.minify[0], t.u[0].At(di, dj), t.v[0].At(di, dj), t.u[0].dx, t.v[0].dx, n, out, ahead);
    CombineSpan(c.plan.combine, diffuse, out, n);
    if (direct) continue;
    if (s.alphaTest || c.plan.blend == Blend::Generic) {
      for (int k = 0; k < n; ++k) {
        uint32_t src = buffer[k];
        if (s.alphaTest && !CompareFunction(s.alphaFunc, src >> 24, s.alphaRef)) continue;
        uint32_t* p = row + start + k;
        uint32_t dst = c.plan.xTarget ? (*p | 0xFF000000u) : *p;
        *p = BlendPixel(s, src, dst);
      }
      continue;
    }
    BlendSpan(c.plan.blend, c.plan.xTarget, buffer, row + start, n);
  }
}

// DrawTexelRows for a 16-bit texture with alpha (text from a glyph cache): each texture row
// is widened into a buffer, combined with the constant diffuse colour and blended. Any of
// the planned combinations except a generic blend; false (nothing drawn) when the rows are
// not read texel for texel inside the texture.
bool DrawNarrowTexelRows(const SpanContext& c, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  const RasterState& s = *c.s;
  const Setup& t = *c.t;
  const StageConfig& st = s.stages[0];
  const int n = x1 - x0;
  if (c.plan.blend == Blend::Generic || c.plan.combine == Combine::Generic || n > kChunk) return false;
  if (t.u[0].dy != 0 || t.v[0].dy != (int64_t{1} << kTexBits)) return false;
  const int32_t di = x0 - t.ox;
  const uint8_t* first = DirectRow(st, t.minify[0], t.u[0].At(di, y0 - t.oy), t.v[0].At(di, y0 - t.oy), t.u[0].dx,
                                   t.v[0].dx, n);
  const uint8_t* last = DirectRow(st, t.minify[0], t.u[0].At(di, y1 - 1 - t.oy), t.v[0].At(di, y1 - 1 - t.oy),
                                  t.u[0].dx, t.v[0].dx, n);
  const size_t texPitch = static_cast<size_t>(st.texture->pitch);
  if (!first || !last || last != first + static_cast<size_t>(y1 - 1 - y0) * texPitch) return false;
  const uint32_t diffuse = t.diffuseColour, da = diffuse >> 24;
  // Texture colour with its alpha, or that alpha times a constant: folded into the blend.
  const bool foldAlpha = c.plan.combine == Combine::Texture || c.plan.combine == Combine::TextureAlphaModulate;
  const bool scale = c.plan.combine == Combine::TextureAlphaModulate && da != 255;
  alignas(16) uint32_t buffer[kChunk];
  const uint8_t* texels = first;
  uint8_t* rowBytes = s.target->pixels + static_cast<size_t>(y0) * s.target->pitch;
  for (int32_t j = y0; j < y1; ++j, texels += texPitch, rowBytes += s.target->pitch) {
    uint32_t* out = reinterpret_cast<uint32_t*>(rowBytes) + x0;
    const uint16_t* row = reinterpret_cast<const uint16_t*>(texels);
    if (c.plan.blend == Blend::Copy) {
      WidenRow(st.texture->format, row, n, out);
      CombineSpan(c.plan.combine, diffuse, out, n);
      continue;
    }
    WidenRow(st.texture->format, row, n, buffer);
    if (foldAlpha) {
      if (scale) BlendSpanScaled<true>(c.plan.blend, c.plan.xTarget, buffer, out, n, da);
      else BlendSpanScaled<false>(c.plan.blend, c.plan.xTarget, buffer, out, n, 255);
      continue;
    }
    CombineSpan(c.plan.combine, diffuse, buffer, n);
    BlendSpan(c.plan.blend, c.plan.xTarget, buffer, out, n);
  }
  return true;
}

// A rectangle whose rows read successive rows of the texture one texel per pixel, in one
// of the plain cases (copy, copy with the diffuse alpha, alpha or additive blend of the
// texture): every row blended straight from the texture, without the per-span set-up.
// False when the rectangle is not such a case; then nothing has been drawn.
bool DrawTexelRows(const SpanContext& c, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  const RasterState& s = *c.s;
  const Setup& t = *c.t;
  if (!c.plan.special || !t.constantDiffuse || s.alphaTest || x0 >= x1 || y0 >= y1) return false;
  if (IsNarrowAlpha(s.stages[0].texture->format)) return DrawNarrowTexelRows(c, x0, y0, x1, y1);
  const bool copy = c.plan.blend == Blend::Copy && c.plan.combine == Combine::Texture;
  const bool copyAlphaDiffuse = c.plan.blend == Blend::Copy && c.plan.combine == Combine::TextureAlphaDiffuse;
  const bool alphaDiffuse = c.plan.combine == Combine::TextureAlphaDiffuse;
  const bool blend = (c.plan.blend == Blend::Alpha || c.plan.blend == Blend::Additive) &&
                     (c.plan.combine == Combine::Texture || c.plan.combine == Combine::TextureAlphaModulate ||
                      alphaDiffuse);
  if (!copy && !copyAlphaDiffuse && !blend) return false;
  const StageConfig& st = s.stages[0];
  const int64_t one = int64_t{1} << kTexBits;
  if (t.u[0].dy != 0 || t.v[0].dy != one || st.texture->pitch % 4 != 0) return false;
  const int n = x1 - x0;
  const int32_t di = x0 - t.ox;
  // With the diffuse alpha in place of the texels', textures without alpha are read in place too.
  const uint32_t* first = DirectTexels(st, t.minify[0], t.u[0].At(di, y0 - t.oy), t.v[0].At(di, y0 - t.oy),
                                       t.u[0].dx, t.v[0].dx, n, alphaDiffuse);
  const uint32_t* last = DirectTexels(st, t.minify[0], t.u[0].At(di, y1 - 1 - t.oy), t.v[0].At(di, y1 - 1 - t.oy),
                                      t.u[0].dx, t.v[0].dx, n, alphaDiffuse);
  const size_t texelPitch = static_cast<size_t>(st.texture->pitch) / 4;
  if (!first || !last || last != first + static_cast<size_t>(y1 - 1 - y0) * texelPitch) return false;
  const uint32_t diffuse = t.diffuseColour, da = diffuse >> 24;
  const bool scale = c.plan.combine == Combine::TextureAlphaModulate && da != 255;
  const uint32_t* texels = first;
  uint8_t* rowBytes = s.target->pixels + static_cast<size_t>(y0) * s.target->pitch;
  for (int32_t j = y0; j < y1; ++j, texels += texelPitch, rowBytes += s.target->pitch) {
    uint32_t* out = reinterpret_cast<uint32_t*>(rowBytes) + x0;
    if (j + kPrefetchRectangleRows < y1) {
      PrefetchBytes(texels + kPrefetchRectangleRows * texelPitch, static_cast<size_t>(n) * 4, false);
      // The target's lines too: a blend reads them, and a copy's stores need them in the cache.
      PrefetchBytes(rowBytes + kPrefetchRectangleRows * static_cast<size_t>(s.target->pitch) + x0 * 4,
                    static_cast<size_t>(n) * 4, true);
    }
    if (copy) {
      std::memcpy(out, texels, static_cast<size_t>(n) * 4);
    } else if (copyAlphaDiffuse) {
      CopyWithAlpha(texels, out, n, diffuse & 0xFF000000u);
    } else if (alphaDiffuse) {
      BlendSpanConstantAlpha(c.plan.blend, c.plan.xTarget, texels, out, n, da);
    } else if (scale) {
      BlendSpanScaled<true>(c.plan.blend, c.plan.xTarget, texels, out, n, da);
    } else {
      BlendSpanScaled<false>(c.plan.blend, c.plan.xTarget, texels, out, n, 255);
    }
  }
  return true;
}

}  // namespace

SpanPlan PlanSpans(const RasterState& s) {
  SpanPlan p;
  if (!s.target || (s.target->format != D3DFMT_A8R8G8B8 && s.target->format != D3DFMT_X8R8G8B8)) return p;
  p.xTarget = s.target->format == D3DFMT_X8R8G8B8;
  if (UsesDepth(s) || s.colorWriteMask != 0xF || (s.specularAdd && s.hasSpecular)) return p;
  if (s.stageCount == 2) {
    const StageConfig& a = s.stages[0];
    const StageConfig& b = s.stages[1];
    auto wide = [](const SurfaceStore* t) {
      return t && (t->format == D3DFMT_A8R8G8B8 || t->format == D3DFMT_X8R8G8B8) && t->pitch % 4 == 0;
    };
    p.maskedCopy = wide(a.texture) && wide(b.texture) && !s.blend && a.colorOp == D3DTOP_SELECTARG1 &&
                   IsArg(a.colorArg1, D3DTA_TEXTURE) && b.colorOp == D3DTOP_SELECTARG1 &&
                   IsArg(b.colorArg1, D3DTA_CURRENT) && b.alphaOp == D3DTOP_SELECTARG1 &&
                   IsArg(b.alphaArg1, D3DTA_TEXTURE) && (a.resultArg & D3DTA_SELECTMASK) != D3DTA_TEMP &&
                   (b.resultArg & D3DTA_SELECTMASK) != D3DTA_TEMP && a.addressU == D3DTADDRESS_CLAMP &&
                   a.addressV == D3DTADDRESS_CLAMP && b.addressU == D3DTADDRESS_CLAMP &&
                   b.addressV == D3DTADDRESS_CLAMP;
    return p;
  }
  if (s.stageCount != 1) return p;
  const StageConfig& c = s.stages[0];
  if (!c.texture || (c.texture->format != D3DFMT_A8R8G8B8 && c.texture->format != D3DFMT_X8R8G8B8 &&
                     !IsNarrowAlpha(c.texture->format)))
    return p;
  if ((c.resultArg & D3DTA_SELECTMASK) == D3DTA_TEMP) return p;
  if (c.addressU != D3DTADDRESS_CLAMP || c.addressV != D3DTADDRESS_CLAMP) return p;
  bool colourTex = c.colorOp == D3DTOP_SELECTARG1 && IsArg(c.colorArg1, D3DTA_TEXTURE);
  colourTex = colourTex || (c.colorOp == D3DTOP_SELECTARG2 && IsArg(c.colorArg2, D3DTA_TEXTURE));
  bool colourMod = c.colorOp == D3DTOP_MODULATE &&
                   ((IsArg(c.colorArg1, D3DTA_TEXTURE) && IsArg(c.colorArg2, D3DTA_DIFFUSE)) ||
                    (IsArg(c.colorArg1, D3DTA_DIFFUSE) && IsArg(c.colorArg2, D3DTA_TEXTURE)));
  int alphaKind = -1;  // 0 texture, 1 diffuse, 2 modulate
  if ((c.alphaOp == D3DTOP_SELECTARG1 && IsArg(c.alphaArg1, D3DTA_TEXTURE)) ||
      (c.alphaOp == D3DTOP_SELECTARG2 && IsArg(c.alphaArg2, D3DTA_TEXTURE)))
    alphaKind = 0;
  else if ((c.alphaOp == D3DTOP_SELECTARG1 && IsArg(c.alphaArg1, D3DTA_DIFFUSE)) ||
           (c.alphaOp == D3DTOP_SELECTARG2 && IsArg(c.alphaArg2, D3DTA_DIFFUSE)))
    alphaKind = 1;
  else if (c.alphaOp == D3DTOP_MODULATE &&
           ((IsArg(c.alphaArg1, D3DTA_TEXTURE) && IsArg(c.alphaArg2, D3DTA_DIFFUSE)) ||
            (IsArg(c.alphaArg1, D3DTA_DIFFUSE) && IsArg(c.alphaArg2, D3DTA_TEXTURE))))
    alphaKind = 2;
  if (alphaKind < 0 || (!colourTex && !colourMod)) return p;
  static const Combine kTable[2][3] = {
      {Combine::Texture, Combine::TextureAlphaDiffuse, Combine::TextureAlphaModulate},
      {Combine::ModulateAlphaTexture, Combine::ModulateAlphaDiffuse, Combine::ModulateAlphaModulate}};
  p.combine = kTable[colourMod ? 1 : 0][alphaKind];
  p.special = true;
  if (!s.blend || (s.blendOp == D3DBLENDOP_ADD && s.srcBlend == D3DBLEND_ONE && s.destBlend == D3DBLEND_ZERO))
    p.blend = Blend::Copy;
  else if (s.blendOp == D3DBLENDOP_ADD && s.srcBlend == D3DBLEND_SRCALPHA && s.destBlend == D3DBLEND_INVSRCALPHA)
    p.blend = Blend::Alpha;
  else if (s.blendOp == D3DBLENDOP_ADD && s.srcBlend == D3DBLEND_SRCALPHA && s.destBlend == D3DBLEND_ONE)
    p.blend = Blend::Additive;
  return p;
}

// The pixels of each row inside the triangle, from the exact edge tests solved for x: each
// edge's bound floor(C / K) is carried as quotient and remainder from row to row, so no
// division happens inside the loop and the spans stay exact.
void SpanTriangle(const SpanContext& c, const Setup& t) {
  struct EdgeStep {
    int kind;  // 0 horizontal, 1 bounds the left end, 2 bounds the right end
    int64_t c, step, k, q, r, qs, rs;
  } e[3];
  const int64_t py0 = static_cast<int64_t>(t.by0) * kSubOne;
  for (int i = 0; i < 3; ++i) {
    int64_t dx = t.edgeDx[i], dy = t.edgeDy[i];
    EdgeStep& s = e[i];
    s.c = dx * (py0 - t.edgeAy[i]) + dy * t.edgeAx[i] + t.bias[i];
    s.step = dx * kSubOne;
    s.kind = dy == 0 ? 0 : (dy < 0 ? 1 : 2);
    if (s.kind == 0) continue;
    s.k = (dy < 0 ? -dy : dy) * kSubOne;
    s.q = FloorDiv(s.c, s.k);
    s.r = s.c - s.q * s.k;
    s.qs = FloorDiv(s.step, s.k);
    s.rs = s.step - s.qs * s.k;
  }
  for (int32_t j = t.by0; j < t.by1; ++j) {
    int64_t lo = t.bx0, hi = t.bx1;
    bool empty = false;
    for (EdgeStep& s : e) {
      if (s.kind == 0) {
        if (s.c < 0) empty = true;
        s.c += s.step;
        continue;
      }
      if (s.kind == 1) lo = std::max(lo, -s.q);
      else hi = std::min(hi, s.q + 1);
      s.q += s.qs;
      s.r += s.rs;
      if (s.r >= s.k) {
        s.r -= s.k;
        ++s.q;
      }
    }
    if (!empty && lo < hi) DrawSpan(c, j, static_cast<int32_t>(lo), static_cast<int32_t>(hi));
  }
}

void SpanRectangle(const SpanContext& c, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  if (DrawTexelRows(c, x0, y0, x1, y1)) return;
  for (int32_t j = y0; j < y1 && x0 < x1; ++j) DrawSpan(c, j, x0, x1);
}

}  // namespace vx::d3d9::raster
