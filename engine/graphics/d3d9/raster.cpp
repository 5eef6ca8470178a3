// The rasteriser of the software device: triangles, lines and points of pre-transformed
// vertices, the texture stages, alpha test, depth test and blending.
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
// The span loops take four pixels per step with SSE2 and eight with AVX2 (checked at run
// time) on x86; elsewhere the per-pixel loops that finish every span do all of it.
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
#include <cmath>
#include <cstring>
#include <limits>

#include "graphics/d3d9/device_internal.h"
#include "platform/system_info.h"

namespace vx::d3d9 {

namespace {

constexpr int kSubBits = 8;
constexpr int64_t kSubOne = int64_t{1} << kSubBits;
constexpr double kMaxCoordinate = 2097152.0;  // 2^21 pixels
constexpr int kTexBits = 24;
constexpr int kColourBits = 16;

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

struct PixelInputs {
  uint32_t diffuse, specular;
  int64_t u[D3DMAXTEXTURESTAGES], v[D3DMAXTEXTURESTAGES];
};

int64_t FloorDiv(int64_t a, int64_t b) {  // b > 0
  int64_t q = a / b;
  return (a % b != 0 && a < 0) ? q - 1 : q;
}
int64_t CeilDiv(int64_t a, int64_t b) { return -FloorDiv(-a, b); }

bool VertexUsable(const RasterVertex& v) {
  return std::isfinite(v.x) && std::isfinite(v.y) && std::fabs(v.x) <= kMaxCoordinate &&
         std::fabs(v.y) <= kMaxCoordinate;
}

// Round half away from zero, for values well inside the int64 range.
inline int64_t RoundToInt(double x) {
  return x >= 0 ? static_cast<int64_t>(x + 0.5) : -static_cast<int64_t>(-x + 0.5);
}

int64_t ToFixed(double value, int bits, double limit) {
  if (!std::isfinite(value)) return 0;
  if (value > limit) value = limit;
  if (value < -limit) value = -limit;
  return RoundToInt(value * static_cast<double>(int64_t{1} << bits));
}

uint32_t Channel(uint32_t c, int shift) { return (c >> shift) & 0xFFu; }

// Fixed plane of one attribute through three vertices, referred to pixel (ox, oy).
Plane MakePlane(const double* px, const double* py, const double* a, double inverseDet, int32_t ox, int32_t oy,
                int bits, double valueLimit, double stepLimit) {
  double dadx = ((a[1] - a[0]) * (py[2] - py[0]) - (a[2] - a[0]) * (py[1] - py[0])) * inverseDet;
  double dady = ((a[2] - a[0]) * (px[1] - px[0]) - (a[1] - a[0]) * (px[2] - px[0])) * inverseDet;
  double at = a[0] + dadx * (ox - px[0]) + dady * (oy - py[0]);
  Plane p;
  p.a0 = ToFixed(at, bits, valueLimit);
  p.dx = ToFixed(dadx, bits, stepLimit);
  p.dy = ToFixed(dady, bits, stepLimit);
  return p;
}

Plane ConstantPlane(double value, int bits) {
  Plane p;
  p.a0 = ToFixed(value, bits, 1e9);
  return p;
}

DWORD EffectiveFilter(DWORD filter) { return filter >= D3DTEXF_LINEAR ? D3DTEXF_LINEAR : D3DTEXF_POINT; }

// Per-stage texture coordinate of a vertex, in texels.
void TexCoord(const RasterState& s, uint32_t stage, const RasterVertex& v, double* u, double* t) {
  const StageConfig& st = s.stages[stage];
  uint32_t set = st.texCoordIndex & 0xFFFFu;
  double cu = 0, cv = 0;
  if (set < s.texCoordSets && set < 8) {
    cu = v.tex[set][0];
    cv = v.tex[set][1];
  }
  *u = cu * (st.texture ? st.texture->width : 1);
  *t = cv * (st.texture ? st.texture->height : 1);
}

// Builds the setup of one triangle; false when nothing of it can be drawn.
bool SetupTriangle(const RasterState& s, const RasterVertex* const in[3], Setup* out) {
  for (int i = 0; i < 3; ++i)
    if (!VertexUsable(*in[i])) return false;
  const RasterVertex* v[3] = {in[0], in[1], in[2]};
  int64_t fx[3], fy[3];
  for (int i = 0; i < 3; ++i) {
    fx[i] = RoundToInt(static_cast<double>(v[i]->x) * kSubOne);
    fy[i] = RoundToInt(static_cast<double>(v[i]->y) * kSubOne);
  }
  int64_t area = (fx[1] - fx[0]) * (fy[2] - fy[0]) - (fx[2] - fx[0]) * (fy[1] - fy[0]);
  if (area == 0) return false;
  // On screen (y down) a positive area is a clockwise triangle.
  if (s.cullMode == D3DCULL_CW && area > 0) return false;
  if (s.cullMode == D3DCULL_CCW && area < 0) return false;
  if (area < 0) {
    std::swap(v[1], v[2]);
    std::swap(fx[1], fx[2]);
    std::swap(fy[1], fy[2]);
  }
  int64_t minX = std::min({fx[0], fx[1], fx[2]}), maxX = std::max({fx[0], fx[1], fx[2]});
  int64_t minY = std::min({fy[0], fy[1], fy[2]}), maxY = std::max({fy[0], fy[1], fy[2]});
  int64_t bx0 = std::max<int64_t>(CeilDiv(minX, kSubOne), s.clipX0);
  int64_t bx1 = std::min<int64_t>(FloorDiv(maxX, kSubOne) + 1, s.clipX1);
  int64_t by0 = std::max<int64_t>(CeilDiv(minY, kSubOne), s.clipY0);
  int64_t by1 = std::min<int64_t>(FloorDiv(maxY, kSubOne) + 1, s.clipY1);
  if (bx0 >= bx1 || by0 >= by1) return false;
  out->bx0 = static_cast<int32_t>(bx0);
  out->bx1 = static_cast<int32_t>(bx1);
  out->by0 = static_cast<int32_t>(by0);
  out->by1 = static_cast<int32_t>(by1);
  out->ox = out->bx0;
  out->oy = out->by0;
  for (int e = 0; e < 3; ++e) {
    int a = e, b = (e + 1) % 3;
    out->x[e] = fx[e];
    out->y[e] = fy[e];
    out->edgeAx[e] = fx[a];
    out->edgeAy[e] = fy[a];
    out->edgeDx[e] = fx[b] - fx[a];
    out->edgeDy[e] = fy[b] - fy[a];
    bool topLeft = out->edgeDy[e] < 0 || (out->edgeDy[e] == 0 && out->edgeDx[e] > 0);
    out->bias[e] = topLeft ? 0 : -1;
  }
  double px[3], py[3];
  for (int i = 0; i < 3; ++i) {
    px[i] = static_cast<double>(fx[i]) / kSubOne;
    py[i] = static_cast<double>(fy[i]) / kSubOne;
  }
  const double inverseDet = 1.0 / ((px[1] - px[0]) * (py[2] - py[0]) - (px[2] - px[0]) * (py[1] - py[0]));
  const RasterVertex* first = in[0];  // flat shading takes the first vertex as sent
  out->constantDiffuse = true;
  for (int c = 0; c < 4 && !s.hasSpecular; ++c) out->specular[c] = Plane{};
  for (int c = 0; c < 4; ++c) {
    int shift = 24 - 8 * c;
    double d[3], sp[3];
    for (int i = 0; i < 3; ++i) {
      d[i] = Channel(v[i]->diffuse, shift);
      sp[i] = Channel(v[i]->specular, shift);
    }
    if (s.flatShade || (d[0] == d[1] && d[1] == d[2])) {
      out->diffuse[c] = ConstantPlane(Channel(s.flatShade ? first->diffuse : v[0]->diffuse, shift), kColourBits);
    } else {
      out->diffuse[c] = MakePlane(px, py, d, inverseDet, out->ox, out->oy, kColourBits, 1e6, 1e6);
      out->constantDiffuse = false;
    }
    if (!s.hasSpecular)
      continue;
    if (s.flatShade || (sp[0] == sp[1] && sp[1] == sp[2]))
      out->specular[c] = ConstantPlane(Channel(s.flatShade ? first->specular : v[0]->specular, shift), kColourBits);
    else
      out->specular[c] = MakePlane(px, py, sp, inverseDet, out->ox, out->oy, kColourBits, 1e6, 1e6);
  }
  for (uint32_t st = 0; st < s.stageCount; ++st) {
    out->minify[st] = false;
    if (!s.stages[st].texture) continue;
    double u[3], t[3];
    for (int i = 0; i < 3; ++i) TexCoord(s, st, *v[i], &u[i], &t[i]);
    out->u[st] = MakePlane(px, py, u, inverseDet, out->ox, out->oy, kTexBits, 274877906944.0, 1048576.0);
    out->v[st] = MakePlane(px, py, t, inverseDet, out->ox, out->oy, kTexBits, 274877906944.0, 1048576.0);
    double dudx = static_cast<double>(out->u[st].dx), dvdx = static_cast<double>(out->v[st].dx);
    double dudy = static_cast<double>(out->u[st].dy), dvdy = static_cast<double>(out->v[st].dy);
    double one = std::ldexp(1.0, kTexBits);
    double rho = std::max(dudx * dudx + dvdx * dvdx, dudy * dudy + dvdy * dvdy);
    out->minify[st] = rho > one * one;
  }
  out->diffuseColour = 0;
  for (int c = 0; c < 4; ++c) {
    int64_t value = (out->diffuse[c].a0 + (int64_t{1} << (kColourBits - 1))) >> kColourBits;
    out->diffuseColour |= static_cast<uint32_t>(value < 0 ? 0 : (value > 255 ? 255 : value)) << (24 - 8 * c);
  }
  double z[3] = {v[0]->z, v[1]->z, v[2]->z};
  if (!std::isfinite(z[0]) || !std::isfinite(z[1]) || !std::isfinite(z[2])) z[0] = z[1] = z[2] = 0;
  out->dzdx = ((z[1] - z[0]) * (py[2] - py[0]) - (z[2] - z[0]) * (py[1] - py[0])) * inverseDet;
  out->dzdy = ((z[2] - z[0]) * (px[1] - px[0]) - (z[1] - z[0]) * (px[2] - px[0])) * inverseDet;
  out->z0 = z[0] + out->dzdx * (out->ox - px[0]) + out->dzdy * (out->oy - py[0]);
  return true;
}

uint32_t PlaneColour(const Plane* p, int32_t di, int32_t dj) {
  uint32_t c = 0;
  for (int k = 0; k < 4; ++k) {
    int64_t v = (p[k].At(di, dj) + (int64_t{1} << (kColourBits - 1))) >> kColourBits;
    v = v < 0 ? 0 : (v > 255 ? 255 : v);
    c |= static_cast<uint32_t>(v) << (24 - 8 * k);
  }
  return c;
}

void InputsAt(const RasterState& s, const Setup& t, int32_t i, int32_t j, PixelInputs* in) {
  int32_t di = i - t.ox, dj = j - t.oy;
  in->diffuse = PlaneColour(t.diffuse, di, dj);
  in->specular = PlaneColour(t.specular, di, dj);
  for (uint32_t st = 0; st < s.stageCount; ++st) {
    if (!s.stages[st].texture) continue;
    in->u[st] = t.u[st].At(di, dj);
    in->v[st] = t.v[st].At(di, dj);
  }
}

float DepthAt(const Setup& t, int32_t i, int32_t j) {
  return static_cast<float>(t.z0 + t.dzdx * (i - t.ox) + t.dzdy * (j - t.oy));
}

// Eight pixels per step on processors with AVX2 (checked at run time).
const bool g_processorHasAvx2 = platform::CpuHasAvx2();
bool g_wideAllowed = true;

// ---- Texture sampling ----

int32_t Address(int64_t i, uint32_t size, DWORD mode) {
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
  return static_cast<int32_t>(i < 0 ? 0 : (i >= n ? n - 1 : i));
}

inline uint32_t Texel(const SurfaceStore* t, int32_t x, int32_t y) {
  const uint8_t* p = t->pixels + static_cast<size_t>(y) * t->pitch;
  if (t->format == D3DFMT_A8R8G8B8) return reinterpret_cast<const uint32_t*>(p)[x];
  if (t->format == D3DFMT_X8R8G8B8) return reinterpret_cast<const uint32_t*>(p)[x] | 0xFF000000u;
  return DecodePixel(t->format, p + static_cast<size_t>(x) * DescribeFormat(t->format).bytesPerPixel);
}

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

uint32_t Sample(const StageConfig& st, bool minify, int64_t u, int64_t v) {
  const SurfaceStore* t = st.texture;
  DWORD filter = EffectiveFilter(minify ? st.minFilter : st.magFilter);
  if (filter == D3DTEXF_POINT) {
    return Texel(t, Address(u >> kTexBits, t->width, st.addressU), Address(v >> kTexBits, t->height, st.addressV));
  }
  int64_t su = u - (int64_t{1} << (kTexBits - 1)), sv = v - (int64_t{1} << (kTexBits - 1));
  int64_t iu = su >> kTexBits, iv = sv >> kTexBits;
  uint32_t fx = static_cast<uint32_t>((su >> (kTexBits - 8)) & 0xFF);
  uint32_t fy = static_cast<uint32_t>((sv >> (kTexBits - 8)) & 0xFF);
  int32_t x0 = Address(iu, t->width, st.addressU), x1 = Address(iu + 1, t->width, st.addressU);
  int32_t y0 = Address(iv, t->height, st.addressV), y1 = Address(iv + 1, t->height, st.addressV);
  return Bilinear(Texel(t, x0, y0), Texel(t, x1, y0), Texel(t, x0, y1), Texel(t, x1, y1), fx, fy);
}

// ---- Texture stages ----

uint32_t Modify(uint32_t c, DWORD arg) {
  if (arg & D3DTA_ALPHAREPLICATE) {
    uint32_t a = c >> 24;
    c = (a << 24) | (a << 16) | (a << 8) | a;
  }
  if (arg & D3DTA_COMPLEMENT) c = ~c;
  return c;
}

uint32_t ApplyOp(DWORD op, uint32_t a1, uint32_t a2, uint32_t blendAlpha) {
  switch (op) {
    case D3DTOP_SELECTARG1: return a1;
    case D3DTOP_SELECTARG2: return a2;
    case D3DTOP_MODULATE: return Div255(a1 * a2);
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
    case D3DTOP_BLENDCURRENTALPHA: return Div255(a1 * blendAlpha + a2 * (255 - blendAlpha));
    default: return a1;
  }
}

uint32_t BlendAlphaFor(DWORD op, uint32_t diffuse, uint32_t texture, uint32_t factor, uint32_t current) {
  switch (op) {
    case D3DTOP_BLENDDIFFUSEALPHA: return diffuse >> 24;
    case D3DTOP_BLENDTEXTUREALPHA: return texture >> 24;
    case D3DTOP_BLENDFACTORALPHA: return factor >> 24;
    default: return current >> 24;
  }
}

uint32_t ShadePixel(const RasterState& s, const PixelInputs& in, const bool* minify) {
  uint32_t current = in.diffuse, temp = 0;
  for (uint32_t st = 0; st < s.stageCount; ++st) {
    const StageConfig& c = s.stages[st];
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
    uint32_t colourAlpha = BlendAlphaFor(c.colorOp, in.diffuse, texel, s.textureFactor, current);
    uint32_t result = 0;
    for (int shift = 0; shift < 24; shift += 8)
      result |= ApplyOp(c.colorOp, Channel(c1, shift), Channel(c2, shift), colourAlpha) << shift;
    uint32_t alpha;
    if (c.alphaOp == D3DTOP_DISABLE) {
      alpha = current >> 24;
    } else {
      uint32_t a1 = arg(c.alphaArg1) >> 24, a2 = arg(c.alphaArg2) >> 24;
      alpha = ApplyOp(c.alphaOp, a1, a2, BlendAlphaFor(c.alphaOp, in.diffuse, texel, s.textureFactor, current));
    }
    result |= alpha << 24;
    if ((c.resultArg & D3DTA_SELECTMASK) == D3DTA_TEMP)
      temp = result;
    else
      current = result;
  }
  if (s.specularAdd && s.hasSpecular) {
    uint32_t out = current & 0xFF000000u;
    for (int shift = 0; shift < 24; shift += 8)
      out |= std::min(255u, Channel(current, shift) + Channel(in.specular, shift)) << shift;
    current = out;
  }
  return current;
}

uint32_t Factor(DWORD f, uint32_t sc, uint32_t sa, uint32_t dc, uint32_t da) {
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

bool UsesDepth(const RasterState& s) { return s.depth && (s.zEnable || s.zWrite); }

// The whole per-pixel pipeline after shading: alpha test, depth, blend, write.
inline void WriteShaded(const RasterState& s, int32_t i, int32_t j, uint32_t src, float z) {
  if (s.alphaTest && !CompareFunction(s.alphaFunc, src >> 24, s.alphaRef)) return;
  if (UsesDepth(s)) {
    float* stored = reinterpret_cast<float*>(s.depth->pixels + static_cast<size_t>(j) * s.depth->pitch) + i;
    float q = QuantiseDepth(s.depth->format, z);
    if (s.zEnable && !DepthPasses(s.zFunc, q, *stored)) return;
    if (s.zWrite) *stored = q;
  }
  uint8_t* p = PixelAt(s.target, static_cast<uint32_t>(i), static_cast<uint32_t>(j));
  uint32_t dst = DecodePixel(s.target->format, p);
  uint32_t out = BlendPixel(s, src, dst);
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

// ---- Reference path: every pixel of the box tested and computed on its own ----

bool Inside(const Setup& t, int32_t i, int32_t j) {
  int64_t px = static_cast<int64_t>(i) * kSubOne, py = static_cast<int64_t>(j) * kSubOne;
  for (int e = 0; e < 3; ++e) {
    int64_t E = t.edgeDx[e] * (py - t.edgeAy[e]) - t.edgeDy[e] * (px - t.edgeAx[e]);
    if (E + t.bias[e] < 0) return false;
  }
  return true;
}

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

// ---- Span path ----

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

bool IsArg(DWORD arg, DWORD selector) { return arg == selector; }

// The 16-bit formats with alpha that the span path widens itself: the glyph caches' formats.
bool IsNarrowAlpha(D3DFORMAT format) { return format == D3DFMT_A4R4G4B4 || format == D3DFMT_A1R5G5B5; }

// One 16-bit texel as 0xAARRGGBB, with DecodePixel's bit replication. A4R4G4B4: each nibble
// moves to the low half of its byte and is multiplied by 17 (0x11), which cannot carry.
inline uint32_t WidenA4R4G4B4(uint32_t v) {
  return ((v & 0xFu) | ((v & 0xF0u) << 4) | ((v & 0xF00u) << 8) | ((v & 0xF000u) << 12)) * 17u;
}
inline uint32_t WidenA1R5G5B5(uint32_t v) {
  const uint32_t r = (v >> 10) & 31u, g = (v >> 5) & 31u, b = v & 31u;
  return ((v & 0x8000u) ? 0xFF000000u : 0u) | ((r << 3 | r >> 2) << 16) | ((g << 3 | g >> 2) << 8) | (b << 3 | b >> 2);
}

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

void WidenRow(D3DFORMAT format, const uint16_t* src, int n, uint32_t* out) {
  if (format == D3DFMT_A4R4G4B4) WidenRowT<WidenA4R4G4B4>(src, n, out);
  else WidenRowT<WidenA1R5G5B5>(src, n, out);
}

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
      WidenRowT<Widen>(reinterpret_cast<const uint16_t*>(row), n, out);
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

// Where a turned span reads, a later row of the same triangle reads texture lines that no
// row has read yet, and whole runs of them at once when the turn is steep: their latency,
// not the arithmetic, is what such spans cost. A span asks for the lines of the row this
// many rows below it, so that they arrive before that row needs them.
constexpr int kPrefetchRows = 8;

struct Lookahead {
  int64_t du = 0, dv = 0;  // from a texel of this span to the one of the row kPrefetchRows below
  bool On() const { return du != 0 || dv != 0; }
};

#if VX_RASTER_AVX2
// The low 32 bits of the four 64-bit lanes of `lo` and then of `hi`, in order.
__attribute__((target("avx2"))) inline __m256i NarrowLanes(__m256i lo, __m256i hi) {
  const __m256i pairs =
      _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(lo), _mm256_castsi256_ps(hi), _MM_SHUFFLE(2, 0, 2, 0)));
  return _mm256_permute4x64_epi64(pairs, _MM_SHUFFLE(3, 1, 2, 0));
}

// The leading multiple of eight pixels of FetchInside, one gather per eight: the lanes hold
// u + m * du and v + m * dv in 64 bits (the very values FetchInside computes), and the texel
// rows and columns, narrowed to 32 bits, make the index. The caller checked that every
// index of the texture fits in 31 bits. With a lookahead, two texels of each eight of the
// row below are asked for too (clamped into the texture). Returns the number of pixels done.
template <bool SetAlpha>
__attribute__((target("avx2"))) int FetchInsideWide(const uint32_t* texels, size_t rowTexels, int64_t width,
                                                    int64_t height, int64_t u, int64_t v, int64_t du, int64_t dv,
                                                    int n, const Lookahead& ahead, uint32_t* out) {
  __m256i uLo = _mm256_set_epi64x(u + 3 * du, u + 2 * du, u + du, u);
  __m256i vLo = _mm256_set_epi64x(v + 3 * dv, v + 2 * dv, v + dv, v);
  const __m256i du4 = _mm256_set1_epi64x(4 * du), dv4 = _mm256_set1_epi64x(4 * dv);
  const __m256i du8 = _mm256_set1_epi64x(8 * du), dv8 = _mm256_set1_epi64x(8 * dv);
  __m256i uHi = _mm256_add_epi64(uLo, du4), vHi = _mm256_add_epi64(vLo, dv4);
  const __m256i row = _mm256_set1_epi32(static_cast<int>(rowTexels));
  const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  int k = 0;
  for (; k + 8 <= n; k += 8) {
    const __m256i x = NarrowLanes(_mm256_srli_epi64(uLo, kTexBits), _mm256_srli_epi64(uHi, kTexBits));
    const __m256i y = NarrowLanes(_mm256_srli_epi64(vLo, kTexBits), _mm256_srli_epi64(vHi, kTexBits));
    const __m256i index = _mm256_add_epi32(_mm256_mullo_epi32(y, row), x);
    if (ahead.On()) {
      for (int m = 0; m < 8; m += 4) {
        const int64_t a = std::clamp<int64_t>((u + (k + m) * du + ahead.du) >> kTexBits, 0, width - 1);
        const int64_t b = std::clamp<int64_t>((v + (k + m) * dv + ahead.dv) >> kTexBits, 0, height - 1);
        __builtin_prefetch(texels + static_cast<size_t>(b) * rowTexels + static_cast<size_t>(a));
      }
    }
    __m256i c = _mm256_i32gather_epi32(reinterpret_cast<const int*>(texels), index, 4);
    if (SetAlpha) c = _mm256_or_si256(c, alpha);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), c);
    uLo = _mm256_add_epi64(uLo, du8), uHi = _mm256_add_epi64(uHi, du8);
    vLo = _mm256_add_epi64(vLo, dv8), vHi = _mm256_add_epi64(vHi, dv8);
  }
  return k;
}
#endif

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
    auto inside = [&](int from, int to) {
      const uint32_t* texels = reinterpret_cast<const uint32_t*>(base);
      int k = from;
#if VX_RASTER_AVX2
      if (to - from >= 8 && g_processorHasAvx2 && g_wideAllowed &&
          pitch / 4 * static_cast<size_t>(h) < (size_t{1} << 31))
        k += orMask ? FetchInsideWide<true>(texels, pitch / 4, w, h, u + k * du, v + k * dv, du, dv, to - k, ahead,
                                            out + k)
                    : FetchInsideWide<false>(texels, pitch / 4, w, h, u + k * du, v + k * dv, du, dv, to - k, ahead,
                                             out + k);
#endif
      if (orMask) FetchInside<true>(texels, pitch / 4, u + k * du, v + k * dv, du, dv, to - k, out + k);
      else FetchInside<false>(texels, pitch / 4, u + k * du, v + k * dv, du, dv, to - k, out + k);
    };
    auto clamped = [&](int from, int to) {
      for (int k = from; k < to; ++k) {
        int64_t x = (u + k * du) >> kTexBits, y = (v + k * dv) >> kTexBits;
        x = x < 0 ? 0 : (x >= w ? w - 1 : x);
        y = y < 0 ? 0 : (y >= h ? h - 1 : y);
        out[k] = reinterpret_cast<const uint32_t*>(base + static_cast<size_t>(y) * pitch)[x] | orMask;
      }
    };
    if (inRange) {
      inside(0, n);
      return;
    }
    // A span that leaves the texture (a turned image's corners beyond its edge): the pixels
    // whose texel lies inside are one stretch of it; only those outside need clamping.
    int lo = 0, hi = n;
    StepsInside(u, du, w << kTexBits, &lo, &hi);
    StepsInside(v, dv, h << kTexBits, &lo, &hi);
    if (hi - lo < 8) {
      clamped(0, n);
      return;
    }
    clamped(0, lo);
    inside(lo, hi);
    clamped(hi, n);
    return;
  }
  // Bilinear on a 32-bit texture with clamp addressing (the same arithmetic as Sample).
  const uint8_t* base = t->pixels;
  const size_t pitch = static_cast<size_t>(t->pitch);
  const int64_t half = int64_t{1} << (kTexBits - 1);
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

inline uint32_t Mul8(uint32_t a, uint32_t b) { return Div255(a * b); }

// ((x + 128) * 257) >> 16 equals round(x / 255) for every x up to 255 * 255 (and equals
// (x + 128 + ((x + 128) >> 8)) >> 8 for every x below 65408): one add and one high multiply.
#if VX_RASTER_SSE2
inline __m128i Div255x8(__m128i x) {
  return _mm_mulhi_epu16(_mm_add_epi16(x, _mm_set1_epi16(128)), _mm_set1_epi16(257));
}
#endif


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

#if VX_RASTER_SSE2
// Alpha of each pixel broadcast over its four 16-bit lanes (two pixels per register).
inline __m128i AlphaLanes(__m128i px16) {
  __m128i a = _mm_shufflelo_epi16(px16, _MM_SHUFFLE(3, 3, 3, 3));
  return _mm_shufflehi_epi16(a, _MM_SHUFFLE(3, 3, 3, 3));
}

#endif

// ---- Blending eight pixels per step with AVX2 ----

#if VX_RASTER_AVX2

__attribute__((target("avx2"))) inline __m256i Div255x16(__m256i x) {
  return _mm256_mulhi_epu16(_mm256_add_epi16(x, _mm256_set1_epi16(128)), _mm256_set1_epi16(257));
}

// The leading multiple of eight pixels of BlendSpanT, with the same arithmetic on every
// pixel (all steps stay inside the 128-bit halves, which keep the pixel order). Returns
// the number of pixels done.
template <Blend B, bool XTarget, bool ScaleAlpha>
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
    if (B == Blend::Alpha && !ScaleAlpha) {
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
    __m256i sl, sh, al, ah;
    if (ScaleAlpha) {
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

// Blends a span into 32-bit pixels. With ScaleAlpha the source alpha is first multiplied
// by alphaScale (the constant diffuse alpha of MODULATE), exactly as CombineSpan would.
template <Blend B, bool XTarget, bool ScaleAlpha = false>
void BlendSpanT(const uint32_t* src, uint32_t* dst, int n, uint32_t alphaScale = 255) {
  int k = 0;
#if VX_RASTER_AVX2
  if (n >= 8 && g_processorHasAvx2 && g_wideAllowed) k = BlendSpanWide<B, XTarget, ScaleAlpha>(src, dst, n, alphaScale);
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
    if (B == Blend::Alpha && !ScaleAlpha) {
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
    __m128i sl, sh, al, ah;
    if (ScaleAlpha) {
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
    if (ScaleAlpha) s = (s & 0x00FFFFFFu) | (Mul8(s >> 24, alphaScale) << 24);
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

template <bool ScaleAlpha>
void BlendSpanScaled(Blend b, bool xTarget, const uint32_t* src, uint32_t* dst, int n, uint32_t alphaScale) {
  if (b == Blend::Alpha) {
    xTarget ? BlendSpanT<Blend::Alpha, true, ScaleAlpha>(src, dst, n, alphaScale)
            : BlendSpanT<Blend::Alpha, false, ScaleAlpha>(src, dst, n, alphaScale);
  } else {
    xTarget ? BlendSpanT<Blend::Additive, true, ScaleAlpha>(src, dst, n, alphaScale)
            : BlendSpanT<Blend::Additive, false, ScaleAlpha>(src, dst, n, alphaScale);
  }
}

void BlendSpan(Blend b, bool xTarget, const uint32_t* src, uint32_t* dst, int n) {
  if (b == Blend::Copy) {
    std::memcpy(dst, src, static_cast<size_t>(n) * 4);
  } else if (b == Blend::Alpha) {
    xTarget ? BlendSpanT<Blend::Alpha, true>(src, dst, n) : BlendSpanT<Blend::Alpha, false>(src, dst, n);
  } else {
    xTarget ? BlendSpanT<Blend::Additive, true>(src, dst, n) : BlendSpanT<Blend::Additive, false>(src, dst, n);
  }
}

struct SpanContext {
  const RasterState* s;
  const Setup* t;
  SpanPlan plan;
};

void GenericSpan(const RasterState& s, const Setup& t, int32_t j, int32_t x0, int32_t x1) {
  PixelInputs in;
  InputsAt(s, t, x0, j, &in);
  bool constDiffuse = t.constantDiffuse;
  for (int32_t i = x0; i < x1; ++i) {
    if (i != x0) {
      if (!constDiffuse) in.diffuse = PlaneColour(t.diffuse, i - t.ox, j - t.oy);
      in.specular = PlaneColour(t.specular, i - t.ox, j - t.oy);
      for (uint32_t st = 0; st < s.stageCount; ++st) {
        if (!s.stages[st].texture) continue;
        in.u[st] += t.u[st].dx;
        in.v[st] += t.v[st].dx;
      }
    }
    WriteShaded(s, i, j, ShadePixel(s, in, t.minify), DepthAt(t, i, j));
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
  else if (s.alphaFunc == D3DCMP_EQUAL) {
    // Four pixels a step: where the mask alpha equals the reference, the new pixel.
    const __m128i refLanes = _mm_set1_epi32(static_cast<int>(ref << 24));
    const __m128i alphaMask = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    const __m128i force = _mm_set1_epi32(static_cast<int>(forceAlpha));
    int k = 0;
    for (; k + 4 <= n; k += 4) {
      const __m128i m = _mm_and_si128(_mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(mask + k)), force),
                                      alphaMask);
      const __m128i c = _mm_andnot_si128(alphaMask, _mm_loadu_si128(reinterpret_cast<const __m128i*>(colour + k)));
      const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + k));
      const __m128i pass = _mm_cmpeq_epi32(m, refLanes);
      const __m128i out = _mm_or_si128(_mm_and_si128(pass, _mm_or_si128(m, c)), _mm_andnot_si128(pass, d));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(row + k), out);
    }
    for (; k < n; ++k) {
      const uint32_t m = mask[k] | forceAlpha;
      if ((m >> 24) == ref) row[k] = (m & 0xFF000000u) | (colour[k] & 0x00FFFFFFu);
    }
  }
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
  // Blends that read the texture row in place, the constant alpha folded into the blend.
  const bool inPlace = !s.alphaTest && (c.plan.blend == Blend::Alpha || c.plan.blend == Blend::Additive) &&
                       (c.plan.combine == Combine::Texture || c.plan.combine == Combine::TextureAlphaModulate);
  for (int32_t start = x0; start < x1; start += kChunk) {
    int n = std::min<int32_t>(kChunk, x1 - start);
    int32_t di = start - t.ox, dj = j - t.oy;
    if (inPlace) {
      int64_t u = t.u[0].At(di, dj), v = t.v[0].At(di, dj);
      const uint32_t* texels = DirectTexels(st, t.minify[0], u, v, t.u[0].dx, t.v[0].dx, n);
      if (!texels) {
        FetchSpan(st, t.minify[0], u, v, t.u[0].dx, t.v[0].dx, n, buffer, ahead);
        texels = buffer;
      }
      uint32_t da = diffuse >> 24;
      if (c.plan.combine == Combine::TextureAlphaModulate && da != 255)
        BlendSpanScaled<true>(c.plan.blend, c.plan.xTarget, texels, row + start, n, da);
      else
        BlendSpanScaled<false>(c.plan.blend, c.plan.xTarget, texels, row + start, n, 255);
      continue;
    }
    if (direct && c.plan.combine == Combine::TextureAlphaDiffuse) {
      // Texture colour with the diffuse alpha: one pass from the texture row to the target.
      const uint32_t* texels = DirectTexels(st, t.minify[0], t.u[0].At(di, dj), t.v[0].At(di, dj), t.u[0].dx,
                                            t.v[0].dx, n);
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
  const bool blend = (c.plan.blend == Blend::Alpha || c.plan.blend == Blend::Additive) &&
                     (c.plan.combine == Combine::Texture || c.plan.combine == Combine::TextureAlphaModulate);
  if (!copy && !copyAlphaDiffuse && !blend) return false;
  const StageConfig& st = s.stages[0];
  const int64_t one = int64_t{1} << kTexBits;
  if (t.u[0].dy != 0 || t.v[0].dy != one || st.texture->pitch % 4 != 0) return false;
  const int n = x1 - x0;
  const int32_t di = x0 - t.ox;
  const uint32_t* first = DirectTexels(st, t.minify[0], t.u[0].At(di, y0 - t.oy), t.v[0].At(di, y0 - t.oy),
                                       t.u[0].dx, t.v[0].dx, n);
  const uint32_t* last = DirectTexels(st, t.minify[0], t.u[0].At(di, y1 - 1 - t.oy), t.v[0].At(di, y1 - 1 - t.oy),
                                      t.u[0].dx, t.v[0].dx, n);
  const size_t texelPitch = static_cast<size_t>(st.texture->pitch) / 4;
  if (!first || !last || last != first + static_cast<size_t>(y1 - 1 - y0) * texelPitch) return false;
  const uint32_t diffuse = t.diffuseColour, da = diffuse >> 24;
  const bool scale = c.plan.combine == Combine::TextureAlphaModulate && da != 255;
  const uint32_t* texels = first;
  uint8_t* rowBytes = s.target->pixels + static_cast<size_t>(y0) * s.target->pitch;
  for (int32_t j = y0; j < y1; ++j, texels += texelPitch, rowBytes += s.target->pitch) {
    uint32_t* out = reinterpret_cast<uint32_t*>(rowBytes) + x0;
    if (copy) {
      std::memcpy(out, texels, static_cast<size_t>(n) * 4);
    } else if (copyAlphaDiffuse) {
      CopyWithAlpha(texels, out, n, diffuse & 0xFF000000u);
    } else if (scale) {
      BlendSpanScaled<true>(c.plan.blend, c.plan.xTarget, texels, out, n, da);
    } else {
      BlendSpanScaled<false>(c.plan.blend, c.plan.xTarget, texels, out, n, 255);
    }
  }
  return true;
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

// Two triangles that together form an axis-aligned rectangle with one shared set of
// planes are drawn as whole rows: the top-left rule makes their union exactly the pixels
// with centres in [left, right) x [top, bottom).
bool SamePlanes(const RasterState& s, const Setup& a, const Setup& b) {
  if (a.ox != b.ox || a.oy != b.oy || a.bx0 != b.bx0 || a.bx1 != b.bx1 || a.by0 != b.by0 || a.by1 != b.by1)
    return false;
  if (a.constantDiffuse != b.constantDiffuse) return false;
  for (int k = 0; k < 4; ++k)
    if (!(a.diffuse[k] == b.diffuse[k]) || !(a.specular[k] == b.specular[k])) return false;
  for (uint32_t st = 0; st < s.stageCount; ++st) {
    if (!s.stages[st].texture) continue;
    if (!(a.u[st] == b.u[st]) || !(a.v[st] == b.v[st]) || a.minify[st] != b.minify[st]) return false;
  }
  return a.z0 == b.z0 && a.dzdx == b.dzdx && a.dzdy == b.dzdy;
}

bool RectangleOf(const RasterVertex* const* tri, int64_t* l, int64_t* t, int64_t* r, int64_t* b) {
  int64_t xs[6], ys[6];
  for (int i = 0; i < 6; ++i) {
    if (!VertexUsable(*tri[i])) return false;
    xs[i] = RoundToInt(static_cast<double>(tri[i]->x) * kSubOne);
    ys[i] = RoundToInt(static_cast<double>(tri[i]->y) * kSubOne);
  }
  *l = *std::min_element(xs, xs + 6);
  *r = *std::max_element(xs, xs + 6);
  *t = *std::min_element(ys, ys + 6);
  *b = *std::max_element(ys, ys + 6);
  if (*l == *r || *t == *b) return false;
  for (int i = 0; i < 6; ++i)
    if ((xs[i] != *l && xs[i] != *r) || (ys[i] != *t && ys[i] != *b)) return false;
  // Each triangle must hold three distinct corners, and together all four.
  bool seen[4] = {};
  for (int tri3 = 0; tri3 < 2; ++tri3) {
    int mask = 0;
    for (int i = 0; i < 3; ++i) {
      int corner = (xs[tri3 * 3 + i] == *r ? 1 : 0) | (ys[tri3 * 3 + i] == *b ? 2 : 0);
      mask |= 1 << corner;
      seen[corner] = true;
    }
    if (__builtin_popcount(mask) != 3) return false;
  }
  return seen[0] && seen[1] && seen[2] && seen[3];
}

// ---- Lines and points (one path for both modes) ----

void ShadeVertexPixel(const RasterState& s, int32_t i, int32_t j, const RasterVertex& a, const RasterVertex& b,
                      double f) {
  if (i < s.clipX0 || i >= s.clipX1 || j < s.clipY0 || j >= s.clipY1) return;
  PixelInputs in;
  auto lerpColour = [&](uint32_t ca, uint32_t cb) {
    if (s.flatShade) return ca;
    uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
      double v = Channel(ca, shift) + (static_cast<double>(Channel(cb, shift)) - Channel(ca, shift)) * f;
      out |= static_cast<uint32_t>(std::lround(std::clamp(v, 0.0, 255.0))) << shift;
    }
    return out;
  };
  in.diffuse = lerpColour(a.diffuse, b.diffuse);
  in.specular = lerpColour(a.specular, b.specular);
  bool minify[D3DMAXTEXTURESTAGES] = {};
  for (uint32_t st = 0; st < s.stageCount; ++st) {
    if (!s.stages[st].texture) continue;
    double ua, va, ub, vb;
    TexCoord(s, st, a, &ua, &va);
    TexCoord(s, st, b, &ub, &vb);
    in.u[st] = ToFixed(ua + (ub - ua) * f, kTexBits, 274877906944.0);
    in.v[st] = ToFixed(va + (vb - va) * f, kTexBits, 274877906944.0);
  }
  double z = a.z + (static_cast<double>(b.z) - a.z) * f;
  WriteShaded(s, i, j, ShadePixel(s, in, minify), std::isfinite(z) ? static_cast<float>(z) : 0.0f);
}

void DrawPoint(const RasterState& s, const RasterVertex& v) {
  if (!VertexUsable(v)) return;
  ShadeVertexPixel(s, static_cast<int32_t>(std::floor(v.x + 0.5)), static_cast<int32_t>(std::floor(v.y + 0.5)), v,
                   v, 0.0);
}

void DrawLine(const RasterState& s, const RasterVertex& a, const RasterVertex& b, bool last) {
  if (!VertexUsable(a) || !VertexUsable(b)) return;
  double dx = static_cast<double>(b.x) - a.x, dy = static_cast<double>(b.y) - a.y;
  bool xMajor = std::fabs(dx) >= std::fabs(dy);
  double m0 = xMajor ? a.x : a.y, m1 = xMajor ? b.x : b.y;
  double n0 = xMajor ? a.y : a.x, n1 = xMajor ? b.y : b.x;
  int64_t start = static_cast<int64_t>(std::floor(m0 + 0.5)), end = static_cast<int64_t>(std::floor(m1 + 0.5));
  int64_t step = end >= start ? 1 : -1;
  int64_t count = (end - start) * step + (last ? 1 : 0);
  if (count <= 0) return;
  // Only the part of the line inside the clip rectangle is walked.
  int64_t lo = xMajor ? s.clipX0 : s.clipY0, hi = (xMajor ? s.clipX1 : s.clipY1) - 1;
  for (int64_t k = 0; k < count; ++k) {
    int64_t m = start + k * step;
    if (m < lo || m > hi) {
      if ((step > 0 && m > hi) || (step < 0 && m < lo)) break;
      continue;
    }
    double f = m1 != m0 ? (static_cast<double>(m) - m0) / (m1 - m0) : 0.0;
    f = std::clamp(f, 0.0, 1.0);
    int64_t n = static_cast<int64_t>(std::floor(n0 + (n1 - n0) * f + 0.5));
    int32_t i = static_cast<int32_t>(xMajor ? m : n), j = static_cast<int32_t>(xMajor ? n : m);
    ShadeVertexPixel(s, i, j, a, b, f);
  }
}

}  // namespace

void AllowWideBlending(bool allowed) { g_wideAllowed = allowed; }
bool WideBlendingAvailable() { return VX_RASTER_AVX2 && g_processorHasAvx2; }

bool CompareFunction(DWORD func, uint32_t a, uint32_t b) {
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

uint32_t BlendPixel(const RasterState& s, uint32_t src, uint32_t dst) {
  if (!s.blend) return src;
  uint32_t sa = src >> 24, da = dst >> 24, out = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    uint32_t sc = Channel(src, shift), dc = Channel(dst, shift);
    uint32_t fs = Factor(s.srcBlend, sc, sa, dc, da), fd = Factor(s.destBlend, sc, sa, dc, da);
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

void DrawVertices(const RasterState& s, D3DPRIMITIVETYPE type, const RasterVertex* v, uint32_t count,
                  bool reference) {
  if (!s.target || s.clipX0 >= s.clipX1 || s.clipY0 >= s.clipY1) return;
  SpanContext ctx{&s, nullptr, reference ? SpanPlan{} : PlanSpans(s)};
  // One set of setups for the whole call: SetupTriangle writes every field that is read
  // afterwards, and clearing these large records for each of many small quads (text) costs
  // more than drawing them.
  Setup t, a, c;
  auto triangle = [&](const RasterVertex* v0, const RasterVertex* v1, const RasterVertex* v2) {
    const RasterVertex* tri[3] = {v0, v1, v2};
    if (!SetupTriangle(s, tri, &t)) return;
    if (reference) {
      ReferenceTriangle(s, t);
    } else {
      ctx.t = &t;
      SpanTriangle(ctx, t);
    }
  };
  switch (type) {
    case D3DPT_TRIANGLELIST: {
      uint32_t k = 0;
      for (; k + 3 <= count; k += 3) {
        if (!reference && k + 6 <= count) {
          const RasterVertex* six[6] = {&v[k], &v[k + 1], &v[k + 2], &v[k + 3], &v[k + 4], &v[k + 5]};
          int64_t l, t, r, b;
          if (RectangleOf(six, &l, &t, &r, &b)) {
            bool okA = SetupTriangle(s, six, &a), okC = SetupTriangle(s, six + 3, &c);
            if (okA && okC && SamePlanes(s, a, c)) {
              int64_t x0 = std::max<int64_t>(CeilDiv(l, kSubOne), s.clipX0);
              int64_t x1 = std::min<int64_t>(CeilDiv(r, kSubOne), s.clipX1);
              int64_t y0 = std::max<int64_t>(CeilDiv(t, kSubOne), s.clipY0);
              int64_t y1 = std::min<int64_t>(CeilDiv(b, kSubOne), s.clipY1);
              ctx.t = &a;
              if (DrawTexelRows(ctx, static_cast<int32_t>(x0), static_cast<int32_t>(y0), static_cast<int32_t>(x1),
                                static_cast<int32_t>(y1))) {
                k += 3;
                continue;
              }
              for (int64_t j = y0; j < y1 && x0 < x1; ++j)
                DrawSpan(ctx, static_cast<int32_t>(j), static_cast<int32_t>(x0), static_cast<int32_t>(x1));
              k += 3;
              continue;
            }
          }
        }
        triangle(&v[k], &v[k + 1], &v[k + 2]);
      }
      break;
    }
    case D3DPT_TRIANGLESTRIP:
      for (uint32_t k = 0; k + 2 < count; ++k) {
        if (k & 1) triangle(&v[k + 1], &v[k], &v[k + 2]);
        else triangle(&v[k], &v[k + 1], &v[k + 2]);
      }
      break;
    case D3DPT_TRIANGLEFAN:
      for (uint32_t k = 1; k + 1 < count; ++k) triangle(&v[0], &v[k], &v[k + 1]);
      break;
    case D3DPT_LINELIST:
      for (uint32_t k = 0; k + 1 < count; k += 2) DrawLine(s, v[k], v[k + 1], s.lastPixel);
      break;
    case D3DPT_LINESTRIP:
      for (uint32_t k = 0; k + 1 < count; ++k) DrawLine(s, v[k], v[k + 1], s.lastPixel && k + 2 == count);
      break;
    case D3DPT_POINTLIST:
      for (uint32_t k = 0; k < count; ++k) DrawPoint(s, v[k]);
      break;
  }
}

}  // namespace vx::d3d9
