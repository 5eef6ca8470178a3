// The per-pixel pipeline and the paths that run it one pixel at a time. Takes a set-up
// triangle (raster_setup.cpp) or a line's or point's vertices, and for each pixel evaluates
// the planes, samples the textures (point or bilinear, every addressing mode, every
// format), runs the texture stages, then the alpha test, depth test, blend, write mask and
// the write into the target. This is the definition of what the device draws: every fast
// path in raster_spans.cpp and raster_simd.cpp must give the same bytes as this file does
// for the same draw. Called by DrawVertices for the reference path (every pixel of the
// triangle's box tested on its own) and for lines and points, and by the span path for
// the spans it has no special case for (GenericSpan).
#include <algorithm>
#include <cmath>

#include "graphics/d3d9/device_internal.h"
#include "graphics/d3d9/raster_internal.h"

namespace vx::d3d9::raster {

namespace {

// ---- Plane values at a pixel ----

uint32_t PlaneColour(const Plane* p, int32_t di, int32_t dj) {
  // Packs four colour planes into 0xAARRGGBB: plane k goes to byte 24 - 8k, so planes 0 to 3 are
  // alpha, red, green and blue. Each value is rounded from 16 fraction bits and clamped to 0..255.
  uint32_t c = 0;
  for (int k = 0; k < 4; ++k) {
    // Adding half and shifting right (which floors) rounds half up. For example, a plane value of
    // 8355840 (127.5 in 16.16) plus 32768 is 8388608, and 8388608 >> 16 gives 128.
    int64_t v = (p[k].At(di, dj) + (int64_t{1} << (kColourBits - 1))) >> kColourBits;
    v = v < 0 ? 0 : (v > 255 ? 255 : v);
    c |= static_cast<uint32_t>(v) << (24 - 8 * k);
  }
  return c;
}

void InputsAt(const RasterState& s, const Setup& t, int32_t i, int32_t j, PixelInputs* in) {
  // Planes are evaluated at offsets from the set-up origin (ox, oy), not at absolute pixel
  // coordinates.
  int32_t di = i - t.ox, dj = j - t.oy;
  in->diffuse = PlaneColour(t.diffuse, di, dj);
  in->specular = PlaneColour(t.specular, di, dj);
  for (uint32_t st = 0; st < s.stageCount; ++st) {
    // Stages without a texture leave u and v unset; ShadePixel samples only stages that have a
    // texture.
    if (!s.stages[st].texture) continue;
    in->u[st] = t.u[st].At(di, dj);
    in->v[st] = t.v[st].At(di, dj);
  }
}

float DepthAt(const Setup& t, int32_t i, int32_t j) {
  // Depth is a floating-point plane, evaluated in double and narrowed to float only at the end.
  return static_cast<float>(t.z0 + t.dzdx * (i - t.ox) + t.dzdy * (j - t.oy));
}

// ---- Texture sampling ----

int32_t Address(int64_t i, uint32_t size, DWORD mode) {
  // Maps a texel index into [0, size). The C++ % truncates toward zero, so WRAP adds n to negative
  // remainders: i = -1, n = 4 gives 3. MIRROR folds over a period of 2n: i = 5, n = 4 gives 2, and
  // i = -1 gives 0. size must be non-zero for % to be defined.
  int64_t n = size;
  if (mode == D3DTADDRESS_WRAP) {
    int64_t r = i % n;
    return static_cast<int32_t>(r < 0 ? r + n : r);
  }
  if (mode == D3DTADDRESS_MIRROR) {
    int64_t period = 2 * n;
    int64_t r = i % period;
    if (r < 0) r += period;
    return static_cast<int32_t>(r < n ? r : period - 1 - r);
  }
  // Every other addressing mode clamps to the edge texels.
  return static_cast<int32_t>(i < 0 ? 0 : (i >= n ? n - 1 : i));
}

inline uint32_t Texel(const SurfaceStore* t, int32_t x, int32_t y) {
  // The row is found through the pitch. Both 32-bit formats are read directly, and X8R8G8B8 reads
  // as alpha 255. Every other format goes through DecodePixel.
  const uint8_t* p = t->pixels + static_cast<size_t>(y) * t->pitch;
  if (t->format == D3DFMT_A8R8G8B8) return reinterpret_cast<const uint32_t*>(p)[x];
  if (t->format == D3DFMT_X8R8G8B8) return reinterpret_cast<const uint32_t*>(p)[x] | 0xFF000000u;
  return DecodePixel(t->format, p + static_cast<size_t>(x) * DescribeFormat(t->format).bytesPerPixel);
}

uint32_t Sample(const StageConfig& st, bool minify, int64_t u, int64_t v) {
  const SurfaceStore* t = st.texture;
  // Filters at or above LINEAR all sample bilinearly; anything below samples the nearest texel.
  DWORD filter = EffectiveFilter(minify ? st.minFilter : st.magFilter);
  if (filter == D3DTEXF_POINT) {
    // The arithmetic shift floors the fixed-point coordinate, so texel i covers [i, i + 1) and its
    // centre lies at i + 0.5.
    return Texel(t, Address(u >> kTexBits, t->width, st.addressU), Address(v >> kTexBits, t->height, st.addressV));
  }
  // Moving back half a texel makes iu the texel whose centre is at or left of the sample, and the
  // fraction the weight of the next texel. For u = 2.75 texels: su = 2.25, iu = 2, fx = 64, which
  // mixes 192/256 of texel 2 with 64/256 of texel 3.
  int64_t su = u - (int64_t{1} << (kTexBits - 1)), sv = v - (int64_t{1} << (kTexBits - 1));
  int64_t iu = su >> kTexBits, iv = sv >> kTexBits;
  // The top 8 of the 24 fraction bits become the weight. The mask also gives the right fraction
  // for negative su.
  uint32_t fx = static_cast<uint32_t>((su >> (kTexBits - 8)) & 0xFF);
  uint32_t fy = static_cast<uint32_t>((sv >> (kTexBits - 8)) & 0xFF);
  // Each neighbour is addressed on its own. Under WRAP, the last column therefore pairs with the
  // first; under clamping, the edge texel is used twice.
  int32_t x0 = Address(iu, t->width, st.addressU), x1 = Address(iu + 1, t->width, st.addressU);
  int32_t y0 = Address(iv, t->height, st.addressV), y1 = Address(iv + 1, t->height, st.addressV);
  return Bilinear(Texel(t, x0, y0), Texel(t, x1, y0), Texel(t, x0, y1), Texel(t, x1, y1), fx, fy);
}

// ---- Texture stages ----

uint32_t Modify(uint32_t c, DWORD arg) {
  // Replication happens before the complement, so COMPLEMENT inverts the replicated alpha. The
  // complement turns every byte x into 255 - x.
  if (arg & D3DTA_ALPHAREPLICATE) {
    uint32_t a = c >> 24;
    c = (a << 24) | (a << 16) | (a << 8) | a;
  }
  if (arg & D3DTA_COMPLEMENT) c = ~c;
  return c;
}

// Works on single 0..255 channels. ADDSIGNED computes a1 + a2 - 128 and clamps it: 200 and 100
// give 172.
uint32_t ApplyOp(DWORD op, uint32_t a1, uint32_t a2, uint32_t blendAlpha) {
  switch (op) {
    case D3DTOP_SELECTARG1: return a1;
    case D3DTOP_SELECTARG2: return a2;
    case D3DTOP_MODULATE: return Div255(a1 * a2);
    // 2 * a1 * a2 can reach 130050, which Div255 turns into up to 510, so the result is clamped at
    // 255.
    case D3DTOP_MODULATE2X: return std::min(255u, Div255(2 * a1 * a2));
    case D3DTOP_MODULATE4X: return std::min(255u, Div255(4 * a1 * a2));
    case D3DTOP_ADD: return std::min(255u, a1 + a2);
    case D3DTOP_ADDSIGNED: {
      int v = static_cast<int>(a1 + a2) - 128;
      return static_cast<uint32_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
    }
    case D3DTOP_SUBTRACT: return a1 > a2 ? a1 - a2 : 0;
    case D3DTOP_BLENDDIFFUSEALPHA:
    case D3DTOP_BLENDTEXTUREALPHA:
    case D3DTOP_BLENDFACTORALPHA:
    // The four blend ops differ only in where blendAlpha comes from, as chosen by BlendAlphaFor.
    // The division by 255 is done once, on the sum.
    case D3DTOP_BLENDCURRENTALPHA: return Div255(a1 * blendAlpha + a2 * (255 - blendAlpha));
    default: return a1;
  }
}

// The default case also covers every op that does not blend; ApplyOp ignores the value for those
// ops.
uint32_t BlendAlphaFor(DWORD op, uint32_t diffuse, uint32_t texture, uint32_t factor, uint32_t current) {
  switch (op) {
    case D3DTOP_BLENDDIFFUSEALPHA: return diffuse >> 24;
    case D3DTOP_BLENDTEXTUREALPHA: return texture >> 24;
    case D3DTOP_BLENDFACTORALPHA: return factor >> 24;
    default: return current >> 24;
  }
}

uint32_t ShadePixel(const RasterState& s, const PixelInputs& in, const bool* minify) {
  // current starts as the diffuse colour, so a first stage reading CURRENT sees diffuse. temp
  // starts at 0.
  uint32_t current = in.diffuse, temp = 0;
  for (uint32_t st = 0; st < s.stageCount; ++st) {
    const StageConfig& c = s.stages[st];
    // A stage without a texture reads its texel as opaque white.
    uint32_t texel = c.texture ? Sample(c, minify[st], in.u[st], in.v[st]) : 0xFFFFFFFFu;
    auto arg = [&](DWORD a) {
      uint32_t v;
      switch (a & D3DTA_SELECTMASK) {
        case D3DTA_DIFFUSE: v = in.diffuse; break;
        case D3DTA_CURRENT: v = current; break;
        case D3DTA_TEXTURE: v = texel; break;
        case D3DTA_TFACTOR: v = s.textureFactor; break;
        case D3DTA_SPECULAR: v = in.specular; break;
        case D3DTA_TEMP: v = temp; break;
        default: v = 0xFFFFFFFFu; break;
      }
      return Modify(v, a);
    };
    uint32_t c1 = arg(c.colorArg1), c2 = arg(c.colorArg2);
    // The blend alpha is taken from current before this stage's result replaces it.
    uint32_t colourAlpha = BlendAlphaFor(c.colorOp, in.diffuse, texel, s.textureFactor, current);
    uint32_t result = 0;
    // Only the low three bytes go through the colour op; alpha is computed separately below.
    for (int shift = 0; shift < 24; shift += 8)
      result |= ApplyOp(c.colorOp, Channel(c1, shift), Channel(c2, shift), colourAlpha) << shift;
    uint32_t alpha;
    // With the alpha op disabled, the alpha of current carries through.
    if (c.alphaOp == D3DTOP_DISABLE) {
      alpha = current >> 24;
    } else {
      uint32_t a1 = arg(c.alphaArg1) >> 24, a2 = arg(c.alphaArg2) >> 24;
      alpha = ApplyOp(c.alphaOp, a1, a2, BlendAlphaFor(c.alphaOp, in.diffuse, texel, s.textureFactor, current));
    }
    result |= alpha << 24;
    // A result written to temp leaves current unchanged for the next stage.
    if ((c.resultArg & D3DTA_SELECTMASK) == D3DTA_TEMP)
      temp = result;
    else
      current = result;
  }
  // Specular is added after every stage, to the colour channels only, saturating at 255; alpha is
  // kept.
  if (s.specularAdd && s.hasSpecular) {
    uint32_t out = current & 0xFF000000u;
    for (int shift = 0; shift < 24; shift += 8)
      out |= std::min(255u, Channel(current, shift) + Channel(in.specular, shift)) << shift;
    current = out;
  }
  return current;
}

bool DepthPasses(DWORD func, float incoming, float stored) {
  switch (func) {
    case D3DCMP_NEVER: return false;
    case D3DCMP_LESS: return incoming < stored;
    case D3DCMP_EQUAL: return incoming == stored;
    case D3DCMP_LESSEQUAL: return incoming <= stored;
    case D3DCMP_GREATER: return incoming > stored;
    case D3DCMP_NOTEQUAL: return incoming != stored;
    case D3DCMP_GREATEREQUAL: return incoming >= stored;
    default: return true;
  }
}

// The whole per-pixel pipeline after shading: alpha test, depth, blend, write.
inline void WriteShaded(const RasterState& s, int32_t i, int32_t j, uint32_t src, float z) {
  // A pixel that fails the alpha test writes neither depth nor colour.
  if (s.alphaTest && !CompareFunction(s.alphaFunc, src >> 24, s.alphaRef)) return;
  if (UsesDepth(s)) {
    // The depth surface is read as one float per pixel, with rows found through its pitch.
    float* stored = reinterpret_cast<float*>(s.depth->pixels + static_cast<size_t>(j) * s.depth->pitch) + i;
    // Depth is quantised to the depth format before both the test and the write, so a stored value
    // compares exactly with a repeat draw at the same depth.
    float q = QuantiseDepth(s.depth->format, z);
    // With zEnable off, the depth is still written when zWrite is on. With zEnable on, it is
    // written only if the test passes.
    if (s.zEnable && !DepthPasses(s.zFunc, q, *stored)) return;
    if (s.zWrite) *stored = q;
  }
  uint8_t* p = PixelAt(s.target, static_cast<uint32_t>(i), static_cast<uint32_t>(j));
  // The destination is decoded even when blending is off, because the write mask below keeps some
  // of its bytes.
  uint32_t dst = DecodePixel(s.target->format, p);
  uint32_t out = BlendPixel(s, src, dst);
  // Mask bit 1 is red, 2 is green, 4 is blue and 8 is alpha. Each cleared bit keeps the
  // destination's byte: a mask of 0x7 leaves the target's alpha untouched.
  if (s.colorWriteMask != 0xF) {
    uint32_t keep = 0;
    if (!(s.colorWriteMask & 1)) keep |= 0x00FF0000u;
    if (!(s.colorWriteMask & 2)) keep |= 0x0000FF00u;
    if (!(s.colorWriteMask & 4)) keep |= 0x000000FFu;
    if (!(s.colorWriteMask & 8)) keep |= 0xFF000000u;
    out = (out & ~keep) | (dst & keep);
  }
  EncodePixel(s.target->format, p, out);
}

// ---- The pixels of a triangle, of a line and of a point ----

// The edge tests of pixel (i, j), with the top-left bias.
bool Inside(const Setup& t, int32_t i, int32_t j) {
  // The pixel centre on integer coordinates, scaled to the same 1/256-pixel grid as the snapped
  // vertices.
  int64_t px = static_cast<int64_t>(i) * kSubOne, py = static_cast<int64_t>(j) * kSubOne;
  for (int e = 0; e < 3; ++e) {
    // E is the cross product of the edge direction with the vector from the edge start to the
    // centre, so its sign gives the side. bias decides whether a centre exactly on the edge (E ==
    // 0) belongs to the pixel, following the top-left rule.
    int64_t E = t.edgeDx[e] * (py - t.edgeAy[e]) - t.edgeDy[e] * (px - t.edgeAx[e]);
    if (E + t.bias[e] < 0) return false;
  }
  return true;
}

// One pixel of a line or point, its inputs interpolated between the two vertices at f.
void ShadeVertexPixel(const RasterState& s, int32_t i, int32_t j, const RasterVertex& a, const RasterVertex& b,
                      double f) {
  // Lines and points have no clipped box, so every pixel is checked against the clip rectangle.
  if (i < s.clipX0 || i >= s.clipX1 || j < s.clipY0 || j >= s.clipY1) return;
  PixelInputs in;
  auto lerpColour = [&](uint32_t ca, uint32_t cb) {
    // Under flat shading, vertex a's colours are used for the whole line.
    if (s.flatShade) return ca;
    uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
      double v = Channel(ca, shift) + (static_cast<double>(Channel(cb, shift)) - Channel(ca, shift)) * f;
      // Each channel is interpolated in double, clamped, and rounded with lround (halves away from
      // zero).
      out |= static_cast<uint32_t>(std::lround(std::clamp(v, 0.0, 255.0))) << shift;
    }
    return out;
  };
  in.diffuse = lerpColour(a.diffuse, b.diffuse);
  in.specular = lerpColour(a.specular, b.specular);
  // All minify flags are false, so lines and points always use the magnification filter.
  bool minify[D3DMAXTEXTURESTAGES] = {};
  for (uint32_t st = 0; st < s.stageCount; ++st) {
    if (!s.stages[st].texture) continue;
    double ua, va, ub, vb;
    TexCoord(s, st, a, &ua, &va);
    TexCoord(s, st, b, &ub, &vb);
    // Coordinates are clamped to ±2^38 texels, so with 24 fraction bits they stay within 2^62 and
    // fit in int64.
    in.u[st] = ToFixed(ua + (ub - ua) * f, kTexBits, 274877906944.0);
    in.v[st] = ToFixed(va + (vb - va) * f, kTexBits, 274877906944.0);
  }
  // A depth that is not finite is written as 0.
  double z = a.z + (static_cast<double>(b.z) - a.z) * f;
  WriteShaded(s, i, j, ShadePixel(s, in, minify), std::isfinite(z) ? static_cast<float>(z) : 0.0f);
}

}  // namespace

// Every pixel of the box is edge-tested, and its planes are evaluated from scratch with no
// stepping.
void ReferenceTriangle(const RasterState& s, const Setup& t) {
  PixelInputs in;
  for (int32_t j = t.by0; j < t.by1; ++j) {
    for (int32_t i = t.bx0; i < t.bx1; ++i) {
      if (!Inside(t, i, j)) continue;
      InputsAt(s, t, i, j, &in);
      WriteShaded(s, i, j, ShadePixel(s, in, t.minify), DepthAt(t, i, j));
    }
  }
}

void GenericSpan(const RasterState& s, const Setup& t, int32_t j, int32_t x0, int32_t x1) {
  PixelInputs in;
  // The first pixel is evaluated exactly. Stepping u and v by dx afterwards is exact integer
  // addition, so each later pixel gets the same bits that At would give.
  InputsAt(s, t, x0, j, &in);
  // When diffuse is constant, the value evaluated at x0 is kept for the whole span.
  bool constDiffuse = t.constantDiffuse;
  for (int32_t i = x0; i < x1; ++i) {
    if (i != x0) {
      // Colours are re-evaluated at each pixel rather than stepped, because the packed value is
      // rounded and clamped.
      if (!constDiffuse) in.diffuse = PlaneColour(t.diffuse, i - t.ox, j - t.oy);
      in.specular = PlaneColour(t.specular, i - t.ox, j - t.oy);
      for (uint32_t st = 0; st < s.stageCount; ++st) {
        if (!s.stages[st].texture) continue;
        in.u[st] += t.u[st].dx;
        in.v[st] += t.v[st].dx;
      }
    }
    // There is no edge or clip test here: every pixel from x0 to x1 - 1 is drawn, so the span
    // passed in must already lie inside the triangle and the clip rectangle.
    WriteShaded(s, i, j, ShadePixel(s, in, t.minify), DepthAt(t, i, j));
  }
}

void DrawPoint(const RasterState& s, const RasterVertex& v) {
  if (!VertexUsable(v)) return;
  // floor(x + 0.5) rounds to the nearest pixel centre, with halves going up: 3.5 gives 4 and -0.5
  // gives 0.
  ShadeVertexPixel(s, static_cast<int32_t>(std::floor(v.x + 0.5)), static_cast<int32_t>(std::floor(v.y + 0.5)), v,
                   v, 0.0);
}

void DrawLine(const RasterState& s, const RasterVertex& a, const RasterVertex& b, bool last) {
  if (!VertexUsable(a) || !VertexUsable(b)) return;
  double dx = static_cast<double>(b.x) - a.x, dy = static_cast<double>(b.y) - a.y;
  // One pixel is drawn per integer step along the longer axis. For x from 0.2 to 3.6, start is 0
  // and end is 4, so pixels 0 to 3 are drawn, plus 4 when last is set.
  bool xMajor = std::fabs(dx) >= std::fabs(dy);
  double m0 = xMajor ? a.x : a.y, m1 = xMajor ? b.x : b.y;
  double n0 = xMajor ? a.y : a.x, n1 = xMajor ? b.y : b.x;
  int64_t start = static_cast<int64_t>(std::floor(m0 + 0.5)), end = static_cast<int64_t>(std::floor(m1 + 0.5));
  int64_t step = end >= start ? 1 : -1;
  int64_t count = (end - start) * step + (last ? 1 : 0);
  // A line whose ends round to the same pixel draws nothing unless last is set, in which case it
  // draws one pixel.
  if (count <= 0) return;
  // Only the part of the line inside the clip rectangle is walked.
  int64_t lo = xMajor ? s.clipX0 : s.clipY0, hi = (xMajor ? s.clipX1 : s.clipY1) - 1;
  for (int64_t k = 0; k < count; ++k) {
    int64_t m = start + k * step;
    // Past the far clip edge in the walking direction, no later pixel can be inside, so the loop
    // stops; before the near edge, it only skips.
    if (m < lo || m > hi) {
      if ((step > 0 && m > hi) || (step < 0 && m < lo)) break;
      continue;
    }
    // f is the fraction along the major axis. The rounded pixel can lie outside m0..m1 (m = 0 for
    // m0 = 0.2 gives a negative f), so f is clamped to [0, 1].
    double f = m1 != m0 ? (static_cast<double>(m) - m0) / (m1 - m0) : 0.0;
    f = std::clamp(f, 0.0, 1.0);
    int64_t n = static_cast<int64_t>(std::floor(n0 + (n1 - n0) * f + 0.5));
    int32_t i = static_cast<int32_t>(xMajor ? m : n), j = static_cast<int32_t>(xMajor ? n : m);
    // The minor coordinate is clipped inside ShadeVertexPixel.
    ShadeVertexPixel(s, i, j, a, b, f);
  }
}

}  // namespace vx::d3d9::raster
