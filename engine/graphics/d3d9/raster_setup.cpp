// Triangle set-up and the rasteriser's entry point. DrawVertices takes a draw's state and
// its decoded vertices from the device, assembles the primitives, and for each triangle
// snaps the vertices, culls, clips its pixel box to the viewport and works out the edge
// functions (with the top-left bias) and the fixed-point planes of every attribute. It
// guarantees that both paths see the same Setup for the same triangle, so the reference
// path (raster_reference.cpp) and the span path (raster_spans.cpp) start from bit-identical
// inputs. Quads that are axis-aligned rectangles with one shared set of planes go to the
// span path whole; lines and points go to raster_reference.cpp. Called only by the device
// (device.cpp).
#include <algorithm>
#include <cmath>

#include "graphics/d3d9/device_internal.h"
#include "graphics/d3d9/raster_internal.h"

namespace vx::d3d9 {

namespace raster {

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

namespace {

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

// Whether the draw writes every pixel of its target from its own inputs alone: the target
// clear still owed to it is then never needed. It does when its first two triangles form a
// rectangle over the whole target, nothing is clipped away, and every pixel is written
// whatever it held (no blending, alpha or depth test, or write mask).
bool OverwritesWholeTarget(const RasterState& s, D3DPRIMITIVETYPE type, const RasterVertex* v, uint32_t count) {
  const SurfaceStore* target = s.target;
  const int32_t w = static_cast<int32_t>(target->width), h = static_cast<int32_t>(target->height);
  if (type != D3DPT_TRIANGLELIST || count < 6) return false;
  if (s.clipX0 != 0 || s.clipY0 != 0 || s.clipX1 != w || s.clipY1 != h) return false;
  const bool copies = !s.blend || (s.blendOp == D3DBLENDOP_ADD && s.srcBlend == D3DBLEND_ONE &&
                                   s.destBlend == D3DBLEND_ZERO);
  if (!copies || s.alphaTest || s.colorWriteMask != 0xF || (s.depth && s.zEnable)) return false;
  const RasterVertex* six[6] = {&v[0], &v[1], &v[2], &v[3], &v[4], &v[5]};
  int64_t l, t, r, b;
  if (!RectangleOf(six, &l, &t, &r, &b)) return false;
  if (CeilDiv(l, kSubOne) > 0 || CeilDiv(t, kSubOne) > 0 || CeilDiv(r, kSubOne) < w || CeilDiv(b, kSubOne) < h)
    return false;
  Setup a, c;  // both halves are drawn (neither culled nor degenerate)
  return SetupTriangle(s, six, &a) && SetupTriangle(s, six + 3, &c);
}

}  // namespace

}  // namespace raster

void DrawVertices(const RasterState& s, D3DPRIMITIVETYPE type, const RasterVertex* v, uint32_t count,
                  bool reference) {
  using namespace raster;
  if (!s.target || s.clipX0 >= s.clipX1 || s.clipY0 >= s.clipY1) return;
  if (s.target->clearPending) {
    if (OverwritesWholeTarget(s, type, v, count)) s.target->clearPending = false;
    else ResolveClear(s.target);
  }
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
              SpanRectangle(ctx, static_cast<int32_t>(x0), static_cast<int32_t>(y0), static_cast<int32_t>(x1),
                            static_cast<int32_t>(y1));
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
