// Drawing graphs: the drawing settings, the cache of render, sampler and texture-stage
// states, the vertex batches, the blend-mode table and its texture-stage groups, and the
// blits (plain, float, stretched, rotated with its pixel alignment, part of a graph),
// with the CPU clipping that keeps texel alignment and the emulated subtract.
#include <cmath>
#include <cstring>
#include <utility>

#include "core/engine_state.h"
#include "graphics/graphics.h"
#include "vexil.h"

namespace vx::graphics {

using namespace vx::d3d9;

namespace {

// ---- State cache ----

struct StateCache {
  // Each state family pairs a value array with a Known flag: a false flag means the device value
  // is unknown, so the next cached set for that slot writes through even if the value matches.
  DWORD rs[kD3DRenderStateCount];
  bool rsKnown[kD3DRenderStateCount];
  DWORD ss[D3DMAXTEXTURESTAGES][kD3DSamplerStateCount];
  bool ssKnown[D3DMAXTEXTURESTAGES][kD3DSamplerStateCount];
  DWORD ts[D3DMAXTEXTURESTAGES][kD3DTextureStageStateCount];
  bool tsKnown[D3DMAXTEXTURESTAGES][kD3DTextureStageStateCount];
  IDirect3DTexture9* tex[D3DMAXTEXTURESTAGES];
  bool texKnown[D3DMAXTEXTURESTAGES];
  DWORD fvf;
  bool fvfKnown;
  // While set, every cached setter writes to the device even when the value matches;
  // ForgetCachedStates raises it and WriteAllCachedStates clears it.
  bool force;
  // Compared bytewise with the new viewport in ApplyClipViewport; only trusted while viewportKnown
  // is true.
  D3DVIEWPORT9 viewport;
  bool viewportKnown;
};
// Zero-initialised, so every Known flag starts false and the first write of each state reaches the
// device.
StateCache gCache{};

// ---- Batches ----

constexpr int kFormatCount = 3;
// Bytes per vertex for each format: 20 is four floats plus one colour (Vertex0), 28 adds one u,v
// pair (Vertex1), and 40 adds a specular colour and a second u,v pair.
constexpr uint32_t kStride[kFormatCount] = {20, 28, 40};
// Vertices each format's array holds; capacity times stride gives the allocation, e.g. 3225 × 20 =
// 64500 bytes for format 0.
constexpr uint32_t kCapacity[kFormatCount] = {3225, 2340, 1638};
// Indexed by the same format number as kStride and kCapacity; FlushBatch sets the entry for the
// batch's format before drawing.
constexpr DWORD kFvf[kFormatCount] = {D3DFVF_XYZRHW | D3DFVF_DIFFUSE, D3DFVF_XYZRHW | D3DFVF_DIFFUSE | D3DFVF_TEX1,
                                      D3DFVF_XYZRHW | D3DFVF_DIFFUSE | D3DFVF_SPECULAR | D3DFVF_TEX2};

// Layout of format 0, used untextured by FillWhite; must stay 20 bytes to match kStride[0].
struct Vertex0 {
  float x, y, z, rhw;
  D3DCOLOR diffuse;
};
// Layout of format 1, used by every textured quad; must stay 28 bytes to match kStride[1].
struct Vertex1 {
  float x, y, z, rhw;
  D3DCOLOR diffuse;
  float u, v;
};

// One array per format is kept allocated, but only the array named by format holds vertices at a
// time; count is the vertex total queued in it.
struct Batch {
  uint8_t* arrays[kFormatCount];
  int format;
  D3DPRIMITIVETYPE primitive;
  uint32_t count;
};
Batch gBatch{};
// Counts DrawPrimitiveUP calls made by FlushBatch; only reset by process start.
uint64_t gDrawCalls = 0;

DrawSettings gSettings{};
// The draw state last written for a blit; any difference rewrites the blend and stage states.
struct DrawKey {
  int32_t mode, alphaSource, filter;
  // blendOp records whether the device supports blend operations, which changes how mode 3 is
  // written.
  bool colourFromDiffuse, alphaFromDiffuse, untextured, blendOp;
  bool operator==(const DrawKey&) const = default;
};
// gLastKey is only meaningful while gKeyValid is true; clearing the flag forces the next ApplyKey
// to rewrite everything.
DrawKey gLastKey{};
bool gKeyValid = false;
// Diffuse colour written into every textured vertex, packed as alpha, red, green, blue.
D3DCOLOR gStateKey = 0xFFFFFFFFu;

// Alpha is the blend parameter except in mode 0, where it is 255; e.g. mode 1, param 128 and
// brightness (255,128,0) give 0x80FF8000.
void RecomputeStateKey() {
  const uint32_t alpha = gSettings.blendMode != 0 ? static_cast<uint32_t>(gSettings.blendParam) : 255u;
  gStateKey = alpha << 24 | static_cast<uint32_t>(gSettings.drawBright[0]) << 16 |
              static_cast<uint32_t>(gSettings.drawBright[1]) << 8 | gSettings.drawBright[2];
}

// Direct3D 9 float render states such as fog start and end take the float's bit pattern in a
// DWORD, so the bits are copied rather than converted.
uint32_t FloatBits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

void SetFilters(int32_t mode) {
  // Modes outside 0..2 leave the filters unchanged; only samplers 0 to 3 are written.
  if (mode < 0 || mode > 2) return;
  // Mode 0 is point sampling, mode 1 linear without mipmaps, mode 2 anisotropic minification with
  // linear mip filtering.
  static const DWORD kMag[3] = {D3DTEXF_POINT, D3DTEXF_LINEAR, D3DTEXF_LINEAR};
  static const DWORD kMin[3] = {D3DTEXF_POINT, D3DTEXF_LINEAR, D3DTEXF_ANISOTROPIC};
  static const DWORD kMip[3] = {D3DTEXF_NONE, D3DTEXF_NONE, D3DTEXF_LINEAR};
  for (DWORD s = 0; s < 4; ++s) {
    SetSamplerStateCached(s, D3DSAMP_MAGFILTER, kMag[mode]);
    SetSamplerStateCached(s, D3DSAMP_MINFILTER, kMin[mode]);
    SetSamplerStateCached(s, D3DSAMP_MIPFILTER, kMip[mode]);
  }
}

// One operation of a texture stage with its two arguments.
struct StageOp {
  DWORD op, arg1, arg2;
};

// A stage's texture coordinate set and its colour and alpha operations; where the device has
// a temporary register, the stage's result goes to the current register.
void SetStageOps(DWORD stage, DWORD coordinates, StageOp colour, StageOp alpha, bool temp) {
  // Every write goes through the state cache, so repeating the same ops per blit costs no device
  // calls.
  SetStageStateCached(stage, D3DTSS_TEXCOORDINDEX, coordinates);
  SetStageStateCached(stage, D3DTSS_COLOROP, colour.op);
  SetStageStateCached(stage, D3DTSS_COLORARG1, colour.arg1);
  SetStageStateCached(stage, D3DTSS_COLORARG2, colour.arg2);
  SetStageStateCached(stage, D3DTSS_ALPHAOP, alpha.op);
  SetStageStateCached(stage, D3DTSS_ALPHAARG1, alpha.arg1);
  SetStageStateCached(stage, D3DTSS_ALPHAARG2, alpha.arg2);
  // D3DTSS_RESULTARG is only written on devices that report a temporary register.
  if (temp) SetStageStateCached(stage, D3DTSS_RESULTARG, D3DTA_CURRENT);
}

// Unbinds the texture and disables colour and alpha ops on every stage from first upward, so no
// stage past the last used one affects the output.
void DisableStagesFrom(DWORD first) {
  const StageOp off{D3DTOP_DISABLE, D3DTA_DIFFUSE, D3DTA_DIFFUSE};
  for (DWORD s = first; s < D3DMAXTEXTURESTAGES; ++s) {
    SetTextureCached(s, nullptr);
    SetStageOps(s, 0, off, off, Device().summary.tempRegister);
  }
}

// Writes the blend states, alpha test and texture stages for the key (the table of modes
// and the texture-stage groups).
void WriteDrawState(const DrawKey& k) {
  // Only mode 3 reads this: with native blend operations it is a reverse subtract, without it
  // becomes the inverting pass of the emulation.
  const bool native = k.blendOp;
  DWORD src = 0, dest = 0, op = D3DBLENDOP_ADD;
  switch (k.mode) {
    // Modes 1, 10 and 12 share ordinary alpha blending; modes 2, 5 and 13 share additive blending
    // scaled by source alpha.
    case 1: case 10: case 12: src = D3DBLEND_SRCALPHA; dest = D3DBLEND_INVSRCALPHA; break;
    case 2: case 5: case 13: src = D3DBLEND_SRCALPHA; dest = D3DBLEND_ONE; break;
    case 3:
      if (native) {
        src = D3DBLEND_SRCALPHA;
        dest = D3DBLEND_ONE;
        op = D3DBLENDOP_REVSUBTRACT;
      } else {
        // Writes one minus the destination colour times the (white) source, i.e. inverts the
        // destination; RunBlit uses this around an additive draw.
        src = D3DBLEND_INVDESTCOLOR;
        dest = D3DBLEND_ZERO;
      }
      break;
    // Multiplies the destination by the source colour.
    case 4: case 11: src = D3DBLEND_ZERO; dest = D3DBLEND_SRCCOLOR; break;
    case 8: src = D3DBLEND_ZERO; dest = D3DBLEND_ONE; break;
    case 9: src = D3DBLEND_INVDESTCOLOR; dest = D3DBLEND_ZERO; break;
    case 14: src = D3DBLEND_ONE; dest = D3DBLEND_ZERO; break;
    // Reverse subtract: destination minus source times alpha.
    case 15: src = D3DBLEND_SRCALPHA; dest = D3DBLEND_ONE; op = D3DBLENDOP_REVSUBTRACT; break;
    // src stays 0, which below means SRCBLEND and DESTBLEND keep whatever was last written.
    default: break;  // 0, 6, 7: factors unchanged
  }
  // Blending is off only for modes 0 and 6, unless the texture's alpha is to be blended
  // (alphaSource 1), which turns on ordinary alpha blending.
  bool blend = !(k.mode == 0 || k.mode == 6);
  if ((k.mode == 0 || k.mode == 6) && k.alphaSource == 1) {
    blend = true;
    src = D3DBLEND_SRCALPHA;
    dest = D3DBLEND_INVSRCALPHA;
  }
  SetRenderStateCached(D3DRS_ALPHABLENDENABLE, blend ? TRUE : FALSE);
  // Skipped when no factors were chosen, so modes 0, 6 and 7 without blended alpha leave the
  // previous factors in place.
  if (src) {
    SetRenderStateCached(D3DRS_SRCBLEND, src);
    SetRenderStateCached(D3DRS_DESTBLEND, dest);
  }
  SetRenderStateCached(D3DRS_BLENDOP, op);
  // alphaSource 2 uses an alpha test instead of blending: texels with alpha of 16 or less are
  // discarded.
  SetRenderStateCached(D3DRS_ALPHATESTENABLE, k.alphaSource == 2 ? TRUE : FALSE);
  if (k.alphaSource == 2) {
    SetRenderStateCached(D3DRS_ALPHAREF, 16);
    SetRenderStateCached(D3DRS_ALPHAFUNC, D3DCMP_GREATER);
  }
  // A white texture factor; group 1's stage 1 blends towards it.
  SetRenderStateCached(D3DRS_TEXTUREFACTOR, 0xFFFFFFFFu);
  SetRenderStateCached(D3DRS_ZENABLE, D3DZB_FALSE);

  const bool temp = Device().summary.tempRegister;
  // Untextured draws take stage 0's colour and alpha straight from the vertex diffuse and disable
  // every later stage.
  if (k.untextured) {
    SetTextureCached(0, nullptr);
    SetStageOps(0, 0, {D3DTOP_SELECTARG2, D3DTA_TEXTURE, D3DTA_DIFFUSE},
                {D3DTOP_SELECTARG2, D3DTA_TEXTURE, D3DTA_DIFFUSE}, temp);
    DisableStagesFrom(1);
    return;
  }
  // Mode 11 is group 1, 10 is group 2, 12 and 13 are group 3, everything else group 0.
  const int group = k.mode == 11 ? 1 : k.mode == 10 ? 2 : (k.mode == 12 || k.mode == 13) ? 3 : 0;
  // With full brightness the texture colour is used alone; otherwise it is multiplied by the
  // diffuse, which carries drawBright.
  DWORD colourOp = k.colourFromDiffuse ? D3DTOP_MODULATE : D3DTOP_SELECTARG1;
  // Group 3 multiplies texture by diffuse and scales the result by four.
  if (group == 3) colourOp = D3DTOP_MODULATE4X;
  // alphaSource 0 takes alpha from the diffuse only (the blend parameter); otherwise it is the
  // texture's alpha, multiplied by the diffuse alpha when a blend mode is set.
  const DWORD alphaOp =
      k.alphaSource == 0 ? D3DTOP_SELECTARG2 : (k.alphaFromDiffuse ? D3DTOP_MODULATE : D3DTOP_SELECTARG1);
  // Group 2 feeds the complemented texture colour into stage 0.
  SetStageOps(0, 0, {colourOp, group == 2 ? (D3DTA_TEXTURE | D3DTA_COMPLEMENT) : D3DTA_TEXTURE, D3DTA_DIFFUSE},
              {alphaOp, D3DTA_TEXTURE, D3DTA_DIFFUSE}, temp);
  if (group == 1) {
    SetTextureCached(1, nullptr);
    // Stage 1 mixes the current colour with the white texture factor by the current alpha, so
    // low-alpha texels lean towards white; its alpha passes the current alpha through.
    SetStageOps(1, 1, {D3DTOP_BLENDCURRENTALPHA, D3DTA_CURRENT, D3DTA_TFACTOR},
                {D3DTOP_SELECTARG1, D3DTA_CURRENT, D3DTA_DIFFUSE}, temp);
    DisableStagesFrom(2);
  } else {
    DisableStagesFrom(1);
  }
}

void ApplyKey(const DrawKey& key) {
  // Redundant keys cost nothing; any changed field rewrites blend, stage and filter states.
  if (gKeyValid && key == gLastKey) return;
  WriteDrawState(key);
  // Filters come from the current settings rather than the key's filter field.
  SetFilters(gSettings.sampleFilter);
  gLastKey = key;
  gKeyValid = true;
}

// The draw state for one graph (the alpha decision of the transparent flag).
void ApplyGraphState(const GraphImage* gi, bool transparent, bool integerPosition) {
  // Zero-initialised, so untextured is false and the key describes a textured draw.
  DrawKey k{};
  k.mode = gSettings.blendMode;
  k.filter = gSettings.sampleFilter;
  k.blendOp = Device().summary.blendOpSupported;
  // colourFromDiffuse is false only when all three brightness channels are 255.
  k.colourFromDiffuse = !(gSettings.drawBright[0] == 255 && gSettings.drawBright[1] == 255 &&
                          gSettings.drawBright[2] == 255);
  k.alphaFromDiffuse = gSettings.blendMode != 0;
  // No alpha is needed when the draw is opaque or the image has neither an alpha channel nor a
  // colour key.
  if (!transparent || (!gi->format.hasAlpha && !gi->format.colourKey)) {
    k.alphaSource = 0;
  } else if ((k.mode != 0 && k.mode != 8) || (gSettings.sampleFilter == 1 && !integerPosition)) {
    k.alphaSource = 1;
  } else {
    // In modes 0 and 8 an image with real alpha blends; an image with only a colour key uses the
    // alpha test.
    k.alphaSource = gi->format.hasAlpha ? 1 : 2;
  }
  ApplyKey(k);
}

// Makes room for n vertices of the format and primitive; returns where they go.
uint8_t* Reserve(int format, D3DPRIMITIVETYPE primitive, uint32_t n) {
  // The queued vertices are drawn first when the format or primitive changes or the new ones would
  // overflow; n must not exceed the format's capacity.
  if (gBatch.count > 0 &&
      (gBatch.format != format || gBatch.primitive != primitive || gBatch.count + n > kCapacity[format]))
    FlushBatch();
  gBatch.format = format;
  gBatch.primitive = primitive;
  // Vertices are appended after those already queued; e.g. format 1 holds 2340 vertices, exactly
  // 390 six-vertex quads, and the 391st flushes.
  uint8_t* at = gBatch.arrays[format] + static_cast<size_t>(gBatch.count) * kStride[format];
  gBatch.count += n;
  return at;
}

void BindTexture(IDirect3DTexture9* texture) {
  // A texture change goes through SetTextureCached, which flushes first, so the queued quads draw
  // with the texture they were written for.
  if (!gCache.texKnown[0] || gCache.tex[0] != texture) SetTextureCached(0, texture);
}

// Six vertices of one textured quad: top-left, top-right, bottom-left, bottom-right,
// bottom-left, top-right; positions already shifted by the half pixel.
void WriteQuad(IDirect3DTexture9* texture, const float x[4], const float y[4], const float u[4], const float v[4]) {
  BindTexture(texture);
  auto* out = reinterpret_cast<Vertex1*>(Reserve(1, D3DPT_TRIANGLELIST, 6));
  // Two triangles: (top-left, top-right, bottom-left) and (bottom-right, bottom-left, top-right).
  static const int kOrder[6] = {0, 1, 2, 3, 2, 1};
  const float z = gSettings.drawZ;
  for (int i = 0; i < 6; ++i) {
    const int c = kOrder[i];
    // rhw is 1 and the diffuse is gStateKey, so brightness and the blend parameter's alpha ride on
    // each vertex.
    out[i] = Vertex1{x[c], y[c], z, 1.0f, gStateKey, u[c], v[c]};
  }
}

struct FRect {
  float left, top, right, bottom;
};

// The float clip rectangle, which DrawGraphPart narrows temporarily for its quads.
FRect ClipF() { return FRect{gSettings.clipLeftF, gSettings.clipTopF, gSettings.clipRightF, gSettings.clipBottomF}; }

// An axis-aligned quad from pixel-space edges (before the half-pixel shift): left/right
// and top/bottom may be reversed (mirrored). With clip, every edge is clamped to the clip
// rectangle and its texture coordinate moves with it, so the texels stay where they were.
void WriteAxisQuad(IDirect3DTexture9* texture, float left, float top, float right, float bottom, float u0, float v0,
                   float u1, float v1, bool clip) {
  if (clip) {
    const FRect c = ClipF();
    // Clamping keeps mirrored quads mirrored, since each edge is clamped on its own.
    auto clampX = [&](float x) { return x < c.left ? c.left : x > c.right ? c.right : x; };
    auto clampY = [&](float y) { return y < c.top ? c.top : y > c.bottom ? c.bottom : y; };
    const float nl = clampX(left), nr = clampX(right), nt = clampY(top), nb = clampY(bottom);
    // A zero-width or zero-height result means the quad lies wholly outside the clip, so nothing
    // is queued.
    if (nl == nr || nt == nb) return;
    // Texture units per pixel; negative when the quad is mirrored, and 0 for a zero-width source
    // to avoid dividing by zero.
    const float du = right != left ? (u1 - u0) / (right - left) : 0.0f;
    const float dv = bottom != top ? (v1 - v0) / (bottom - top) : 0.0f;
    // Example: left -10, right 10, u0 0, u1 1 and clip left 0 give du 0.05 and new u0 0 + 10 ×
    // 0.05 = 0.5, so the visible half shows the right half of the texels.
    const float nu0 = u0 + (nl - left) * du, nu1 = u1 + (nr - right) * du;
    const float nv0 = v0 + (nt - top) * dv, nv1 = v1 + (nb - bottom) * dv;
    left = nl, right = nr, top = nt, bottom = nb;
    u0 = nu0, u1 = nu1, v0 = nv0, v1 = nv1;
  }
  // Pixel edges are moved by half a pixel so Direct3D 9's pixel centres fall on texel centres.
  const float x[4] = {left - 0.5f, right - 0.5f, left - 0.5f, right - 0.5f};
  const float y[4] = {top - 0.5f, top - 0.5f, bottom - 0.5f, bottom - 0.5f};
  const float u[4] = {u0, u1, u0, u1};
  const float v[4] = {v0, v0, v1, v1};
  WriteQuad(texture, x, y, u, v);
}

// An untextured rectangle in the current key's diffuse (the subtract emulation's fill).
void FillWhite(int32_t left, int32_t top, int32_t right, int32_t bottom) {
  // Clamped to the integer clip; an empty result draws nothing.
  if (left < gSettings.clipLeft) left = gSettings.clipLeft;
  if (top < gSettings.clipTop) top = gSettings.clipTop;
  if (right > gSettings.clipRight) right = gSettings.clipRight;
  if (bottom > gSettings.clipBottom) bottom = gSettings.clipBottom;
  if (left >= right || top >= bottom) return;
  // Mode 3 with blendOp false selects the inverting factors, and untextured selects diffuse-only
  // stages.
  DrawKey k{};
  k.mode = 3;
  k.filter = gSettings.sampleFilter;
  k.blendOp = false;
  k.untextured = true;
  ApplyKey(k);
  // Format 0 means any queued textured quads are flushed first by Reserve.
  auto* out = reinterpret_cast<Vertex0*>(Reserve(0, D3DPT_TRIANGLELIST, 6));
  const float l = left - 0.5f, r = right - 0.5f, t = top - 0.5f, b = bottom - 0.5f;
  const float xs[6] = {l, r, l, r, l, r}, ys[6] = {t, t, b, b, b, t};
  // White vertices, so the inverting blend yields exactly one minus the destination.
  for (int i = 0; i < 6; ++i) out[i] = Vertex0{xs[i], ys[i], gSettings.drawZ, 1.0f, 0xFFFFFFFFu};
}

// The steps every blit shares around its quads: the mask layer's prepare and finish, and
// the subtract emulation (invert, add, invert) on a device without blend operations.
template <typename Draw>
int RunBlit(Handle graph, int32_t left, int32_t top, int32_t right, int32_t bottom, Draw&& draw) {
  // Returns -1 without a device or a valid graph, and 0 when the clip is empty.
  if (!HasDevice()) return -1;
  if (gSettings.clipEmpty) return 0;
  GraphRecord* g = GraphOf(graph);
  if (!g) return -1;
  WaitIfInactive();
  // The graph is looked up again after the wait so the pointer passed on is the one valid after
  // it.
  g = GraphOf(graph);
  if (!g) return -1;
  const bool mask = MaskActive();
  // The mask gets the same rectangle before and after the quads, so the rectangle passed in must
  // cover everything drawn.
  if (mask) MaskPrepare(left, top, right, bottom);
  const bool emulate = gSettings.blendMode == 3 && !Device().summary.blendOpSupported;
  // Subtract without blend operations: invert, add, invert. E.g. destination 200, source 50 with
  // full alpha: invert gives 55, adding gives 105, inverting gives 150 = 200 − 50.
  if (emulate) {
    FillWhite(left, top, right, bottom);
    // Mode 5 is additive by source alpha; the state key is recomputed so the vertices carry the
    // right alpha.
    gSettings.blendMode = 5;
    RecomputeStateKey();
  }
  draw(g);
  if (emulate) {
    // Mode 3 is restored before the second fill, so callers see their setting unchanged.
    gSettings.blendMode = 3;
    RecomputeStateKey();
    FillWhite(left, top, right, bottom);
  }
  if (mask) MaskFinish(left, top, right, bottom);
  return 0;
}

int32_t FloorInt(float v) { return static_cast<int32_t>(std::floor(v)); }
int32_t CeilInt(float v) { return static_cast<int32_t>(std::ceil(v)); }

// The plain blit at a float position (integer positions pass their own mark).
void DrawPlain(GraphRecord* g, float x, float y, bool transparent, bool integerPosition) {
  ApplyGraphState(g->image, transparent, integerPosition);
  const FRect c = ClipF();
  // When the whole graph lies inside the clip, CPU clipping is skipped for every tile.
  const bool inside = x >= c.left && y >= c.top && x + g->width <= c.right && y + g->height <= c.bottom;
  for (int32_t i = 0; i < g->drawTileCount; ++i) {
    const DrawTile& d = g->drawTiles[i];
    // Corners 0 and 3 are a tile's opposite corners in graph pixels, offset by the blit position.
    WriteAxisQuad(d.tile->texture, x + d.corners[0].x, y + d.corners[0].y, x + d.corners[3].x, y + d.corners[3].y,
                  d.corners[0].u, d.corners[0].v, d.corners[3].u, d.corners[3].v, !inside);
  }
}

void DrawStretched(GraphRecord* g, float x1, float y1, float x2, float y2, bool transparent, bool integerPosition) {
  ApplyGraphState(g->image, transparent, integerPosition);
  // Scale per axis; negative when the destination is mirrored. E.g. width 100, x1 50, x2 250 gives
  // 2, so a tile edge at 32 lands at 114.
  const float sx = (x2 - x1) / static_cast<float>(g->width), sy = (y2 - y1) / static_cast<float>(g->height);
  const FRect c = ClipF();
  // The ordered edges only serve the inside test; the quads keep the caller's order so mirroring
  // survives.
  const float l = x1 < x2 ? x1 : x2, r = x1 < x2 ? x2 : x1, t = y1 < y2 ? y1 : y2, b = y1 < y2 ? y2 : y1;
  const bool inside = l >= c.left && t >= c.top && r <= c.right && b <= c.bottom;
  for (int32_t i = 0; i < g->drawTileCount; ++i) {
    const DrawTile& d = g->drawTiles[i];
    WriteAxisQuad(d.tile->texture, x1 + d.corners[0].x * sx, y1 + d.corners[0].y * sy, x1 + d.corners[3].x * sx,
                  y1 + d.corners[3].y * sy, d.corners[0].u, d.corners[0].v, d.corners[3].u, d.corners[3].v, !inside);
  }
}

// True when the distance to the value truncated towards zero is below tolerance.
bool Integral(double v, double tolerance) { return std::fabs(v - std::trunc(v)) < tolerance; }

// True within 0.001 of a whole number on either side.
bool NearIntegralF(float v) {
  const float f = std::fabs(v - std::trunc(v));
  return f < 0.001f || f > 0.999f;
}

// True when the angle falls in one of the five open ranges, or below the first low bound or above
// the last high bound.
bool AngleNearAxis(double a) {
  static const double kLow[5] = {-0.06981317007977318, 1.5009831567151235, 3.07177948351002, 4.642575810304916,
                                 6.213372137099813};
  static const double kHigh[5] = {0.06981317007977318, 1.6406094968746698, 3.2114058236695664, 4.782202150464463,
                                  6.3529984772593595};
  for (int k = 0; k < 5; ++k)
    if (a > kLow[k] && a < kHigh[k]) return true;
  return a < -0.06981317007977318 || a > 6.3529984772593595;
}

// The rotated draw about the graph's centre, with the pixel alignment and the half-pixel
// nudge that make axis-aligned angles land on whole pixels.
void DrawRotated(GraphRecord* g, int x, int y, int cx, int cy, double scale, double angle, bool transparent,
                 bool turn) {
  ApplyGraphState(g->image, transparent, false);
  const int32_t w = g->width, h = g->height;
  // The angle is rounded to float before sin and cos, the same as the mask bounding box in
  // BlitGraphRotated.
  const float a = static_cast<float>(angle);
  const float sn = static_cast<float>(std::sin(static_cast<double>(a)));
  const float cs = static_cast<float>(std::cos(static_cast<double>(a)));
  // Offset from the pivot to the graph's centre, scaled.
  const double ox = (w / 2.0 - cx) * scale, oy = (h / 2.0 - cy) * scale;
  // The graph centre on screen after rotating that offset about (x, y).
  const double cX = x + cs * ox - sn * oy, cY = y + sn * ox + cs * oy;
  // E.g. a 64×64 graph with pivot (32,32) at x 100 has offset 0, so the centre is exactly 100 and
  // integral.
  const bool integral = Integral(cX, 0.00001) && Integral(cY, 0.00001);
  const bool oddW = (w & 1) != 0, oddH = (h & 1) != 0;
  double centreX = cX, centreY = cY, hw = w / 2.0, hh = h / 2.0;
  if (integral) {
    // Scaled graphs and graphs with both sides even move the centre back half a pixel, e.g. 100
    // becomes 99.5.
    if (scale != 1.0 || (!oddW && !oddH)) {
      centreX -= 0.5;
      centreY -= 0.5;
    } else if (oddW != oddH) {
      if (!oddW) hw -= 0.5;
      if (!oddH) hh -= 0.5;
    }
  }
  // Only integral centres of graphs with an odd side, at angles AngleNearAxis accepts, take the
  // axis snapping below.
  const bool axisCase = integral && (oddW || oddH) && AngleNearAxis(angle);
  for (int32_t i = 0; i < g->drawTileCount; ++i) {
    const DrawTile& d = g->drawTiles[i];
    float vx[4], vy[4], u[4], v[4];
    for (int c = 0; c < 4; ++c) {
      double offX = (d.corners[c].x - hw) * scale;
      // turn mirrors the graph horizontally before rotation.
      if (turn) offX = -offX;
      const double offY = (d.corners[c].y - hh) * scale;
      vx[c] = static_cast<float>(centreX + cs * offX - sn * offY);
      vy[c] = static_cast<float>(centreY + sn * offX + cs * offY);
      u[c] = d.corners[c].u;
      v[c] = d.corners[c].v;
    }
    // An edge counts as vertical or horizontal when its end coordinates differ by under 0.01
    // pixel.
    const bool leftVertical = std::fabs(vx[0] - vx[2]) < 0.01f, topVertical = std::fabs(vx[0] - vx[1]) < 0.01f;
    const bool leftHorizontal = std::fabs(vy[0] - vy[2]) < 0.01f, topHorizontal = std::fabs(vy[0] - vy[1]) < 0.01f;
    const bool vertical = leftVertical || topVertical, horizontal = leftHorizontal || topHorizontal;
    bool moveX = false, moveY = false;
    // A non-integral centre still snaps a straight edge whose first corner sits within 0.001 of a
    // whole pixel.
    if (!integral) {
      moveX = vertical && NearIntegralF(vx[0]);
      moveY = horizontal && NearIntegralF(vy[0]);
    } else if (axisCase) {
      // A single-tile graph that is scaled or odd on both sides snaps every straight edge;
      // otherwise only odd sides near whole pixels move.
      if (g->drawTileCount == 1 && (scale != 1.0 || (oddW && oddH))) {
        moveX = vertical;
        moveY = horizontal;
      } else {
        moveX = oddW && vertical && NearIntegralF(vx[0]);
        moveY = oddH && horizontal && NearIntegralF(vy[0]);
      }
    }
    // Quads are written without CPU clipping; the viewport and scissor limit them.
    for (int c = 0; c < 4; ++c) {
      if (moveX) vx[c] -= 0.5f;
      if (moveY) vy[c] -= 0.5f;
    }
    WriteQuad(d.tile->texture, vx, vy, u, v);
  }
}

// A graph with no tiles passes and simply draws nothing.
bool ValidTexture(const GraphRecord* g) {
  for (int32_t i = 0; i < g->drawTileCount; ++i)
    if (!g->drawTiles[i].tile->texture) return false;
  return true;
}

}  // namespace

// ---- State cache ----

void SetRenderStateCached(D3DRENDERSTATETYPE state, uint32_t value) {
  // The state value indexes the arrays directly, so it must be below kD3DRenderStateCount.
  if (!gCache.force && gCache.rsKnown[state] && gCache.rs[state] == value) return;
  // Queued vertices are drawn with the old state before it changes.
  FlushBatch();
  // Without a device only the cache is updated.
  if (Device().device) Device().device->SetRenderState(state, value);
  gCache.rs[state] = value;
  gCache.rsKnown[state] = true;
}

void SetSamplerStateCached(uint32_t sampler, D3DSAMPLERSTATETYPE type, uint32_t value) {
  if (!gCache.force && gCache.ssKnown[sampler][type] && gCache.ss[sampler][type] == value) return;
  FlushBatch();
  if (Device().device) Device().device->SetSamplerState(sampler, type, value);
  gCache.ss[sampler][type] = value;
  gCache.ssKnown[sampler][type] = true;
}

void SetStageStateCached(uint32_t stage, D3DTEXTURESTAGESTATETYPE type, uint32_t value) {
  if (!gCache.force && gCache.tsKnown[stage][type] && gCache.ts[stage][type] == value) return;
  FlushBatch();
  if (Device().device) Device().device->SetTextureStageState(stage, type, value);
  gCache.ts[stage][type] = value;
  gCache.tsKnown[stage][type] = true;
}

void SetTextureCached(uint32_t stage, IDirect3DTexture9* texture) {
  // Same pattern for textures; a null texture is cached like any other value.
  if (!gCache.force && gCache.texKnown[stage] && gCache.tex[stage] == texture) return;
  FlushBatch();
  if (Device().device) Device().device->SetTexture(stage, texture);
  gCache.tex[stage] = texture;
  gCache.texKnown[stage] = true;
}

void SetFvfCached(uint32_t fvf) {
  // FlushBatch also writes the FVF itself, bypassing this function but updating the same cache
  // fields.
  if (!gCache.force && gCache.fvfKnown && gCache.fvf == fvf) return;
  FlushBatch();
  if (Device().device) Device().device->SetFVF(fvf);
  gCache.fvf = fvf;
  gCache.fvfKnown = true;
}

// The next blit rewrites blend, stage and filter states even if its key is unchanged.
void InvalidateDrawState() { gKeyValid = false; }

void ForgetTexture(IDirect3DTexture9* texture) {
  // Queued quads that use the texture are drawn before it is unbound.
  FlushBatch();
  for (DWORD s = 0; s < D3DMAXTEXTURESTAGES; ++s)
    if (gCache.texKnown[s] && gCache.tex[s] == texture) {
      // The stage stays known, holding null, so a later bind of another texture writes through.
      if (Device().device) Device().device->SetTexture(s, nullptr);
      gCache.tex[s] = nullptr;
    }
}

// The next SetTextureCached on this stage writes through.
void ForgetStageTexture(uint32_t stage) { gCache.texKnown[stage] = false; }

void ForgetCachedStates() {
  // Render, sampler and stage values stay cached so WriteAllCachedStates can replay them; call it
  // afterwards to clear force.
  gCache.force = true;
  for (bool& k : gCache.texKnown) k = false;
  for (IDirect3DTexture9*& t : gCache.tex) t = nullptr;
  gCache.fvfKnown = false;
  gCache.viewportKnown = false;
  gKeyValid = false;
}

// Writes every known state back to the device, in render, sampler, stage, texture and FVF order.
void WriteAllCachedStates() {
  IDirect3DDevice9* d = Device().device;
  FlushBatch();
  if (d) {
    for (uint32_t i = 0; i < kD3DRenderStateCount; ++i)
      if (gCache.rsKnown[i]) d->SetRenderState(static_cast<D3DRENDERSTATETYPE>(i), gCache.rs[i]);
    for (DWORD s = 0; s < D3DMAXTEXTURESTAGES; ++s) {
      for (uint32_t i = 0; i < kD3DSamplerStateCount; ++i)
        if (gCache.ssKnown[s][i]) d->SetSamplerState(s, static_cast<D3DSAMPLERSTATETYPE>(i), gCache.ss[s][i]);
      for (uint32_t i = 0; i < kD3DTextureStageStateCount; ++i)
        if (gCache.tsKnown[s][i])
          d->SetTextureStageState(s, static_cast<D3DTEXTURESTAGESTATETYPE>(i), gCache.ts[s][i]);
      if (gCache.texKnown[s]) d->SetTexture(s, gCache.tex[s]);
    }
    if (gCache.fvfKnown) d->SetFVF(gCache.fvf);
  }
  // Cleared even without a device, so later sets go back to skipping unchanged values.
  gCache.force = false;
}

// ---- Batches ----

int SetupDrawing() {
  for (int f = 0; f < kFormatCount; ++f) {
    // Arrays are allocated once and kept, so a repeated call only resets the batch and states.
    if (gBatch.arrays[f]) continue;
    const size_t bytes = static_cast<size_t>(kCapacity[f]) * kStride[f];
    gBatch.arrays[f] = static_cast<uint8_t*>(VX_ALLOC_ZEROED(bytes));
    // Returns LogWrite's result; the arrays allocated so far are kept.
    if (!gBatch.arrays[f]) return LogWrite(u"頂点バッファ用メモリの確保に失敗しました\n");
  }
  // The batch starts empty as textured triangles.
  gBatch.count = 0;
  gBatch.format = 1;
  gBatch.primitive = D3DPT_TRIANGLELIST;
  SetRenderStateCached(D3DRS_CULLMODE, D3DCULL_NONE);
  SetRenderStateCached(D3DRS_LIGHTING, TRUE);
  SetRenderStateCached(D3DRS_SHADEMODE, D3DSHADE_FLAT);
  SetRenderStateCached(D3DRS_DITHERENABLE, FALSE);
  SetRenderStateCached(D3DRS_SPECULARENABLE, TRUE);
  SetRenderStateCached(D3DRS_AMBIENTMATERIALSOURCE, D3DMCS_MATERIAL);
  SetRenderStateCached(D3DRS_NORMALIZENORMALS, TRUE);
  SetRenderStateCached(D3DRS_FOGENABLE, FALSE);
  SetRenderStateCached(D3DRS_FOGVERTEXMODE, D3DFOG_NONE);
  SetRenderStateCached(D3DRS_FOGCOLOR, 0);
  SetRenderStateCached(D3DRS_FOGSTART, FloatBits(0.0f));
  SetRenderStateCached(D3DRS_FOGEND, FloatBits(1.0f));
  SetRenderStateCached(D3DRS_ZFUNC, D3DCMP_LESSEQUAL);
  SetRenderStateCached(D3DRS_ZWRITEENABLE, FALSE);
  SetRenderStateCached(D3DRS_DEPTHBIAS, 0);
  SetRenderStateCached(D3DRS_FILLMODE, D3DFILL_SOLID);
  for (DWORD s = 0; s < D3DMAXTEXTURESTAGES; ++s) {
    SetSamplerStateCached(s, D3DSAMP_ADDRESSU, D3DTADDRESS_CLAMP);
    SetSamplerStateCached(s, D3DSAMP_ADDRESSV, D3DTADDRESS_CLAMP);
    SetSamplerStateCached(s, D3DSAMP_ADDRESSW, D3DTADDRESS_CLAMP);
    SetSamplerStateCached(s, D3DSAMP_MAXANISOTROPY, 1);
  }
  // An out-of-range filter setting falls back to point sampling here.
  SetFilters(gSettings.sampleFilter >= 0 && gSettings.sampleFilter <= 2 ? gSettings.sampleFilter : 0);
  // Forces the first blit to write its full draw state.
  gKeyValid = false;
  OpenScene();
  return 0;
}

void ReleaseDrawing() {
  gBatch.count = 0;
  for (uint8_t*& a : gBatch.arrays) {
    FreeMemory(a);
    a = nullptr;
  }
  // Every Known flag goes false, so all states write through after setup.
  gCache = StateCache{};
  gKeyValid = false;
}

int FlushBatch() {
  if (gBatch.count == 0) return 0;
  const uint32_t count = gBatch.count;
  // The count is cleared before the device check, so vertices queued without a device or while the
  // engine ends are dropped.
  gBatch.count = 0;
  IDirect3DDevice9* d = Device().device;
  if (!d || EngineEnding()) return 0;
  OpenScene();
  const DWORD fvf = kFvf[gBatch.format];
  // Written directly rather than through SetFvfCached, which would call FlushBatch again.
  if (gCache.force || !gCache.fvfKnown || gCache.fvf != fvf) {
    d->SetFVF(fvf);
    gCache.fvf = fvf;
    gCache.fvfKnown = true;
  }
  UINT primitives = 0;
  // Primitive count from vertex count, e.g. six triangle-list vertices give 2 triangles; strips
  // and fans with under two vertices would underflow.
  switch (gBatch.primitive) {
    case D3DPT_TRIANGLELIST: primitives = count / 3; break;
    case D3DPT_LINELIST: primitives = count / 2; break;
    case D3DPT_LINESTRIP: primitives = count - 1; break;
    case D3DPT_TRIANGLESTRIP:
    case D3DPT_TRIANGLEFAN: primitives = count - 2; break;
    default: primitives = count; break;
  }
  if (primitives > 0) {
    // Draws straight from the batch's own array, stride matching the format.
    d->DrawPrimitiveUP(gBatch.primitive, primitives, gBatch.arrays[gBatch.format], kStride[gBatch.format]);
    ++gDrawCalls;
  }
  return 0;
}

uint64_t DrawCallCount() { return gDrawCalls; }

// ---- Settings ----

DrawSettings& Settings() { return gSettings; }

void ResetDrawSettings() {
  gSettings.blendMode = 0;
  gSettings.blendParam = 0;
  gSettings.drawBright[0] = gSettings.drawBright[1] = gSettings.drawBright[2] = 255;
  gSettings.sampleFilter = 0;
  gSettings.clipEmpty = false;
  // Default depth written into every vertex's z.
  gSettings.drawZ = 0.2f;
  gSettings.maxAnisotropy = 1;
  gSettings.use2DZ = false;
  gSettings.blendGraph = -1;
  // Clip rectangles default to the whole surface, with requestedClip holding the same values.
  const int32_t w = SurfaceWidth(), h = SurfaceHeight();
  gSettings.clipLeft = gSettings.clipTop = 0;
  gSettings.clipRight = w;
  gSettings.clipBottom = h;
  gSettings.clipLeftF = gSettings.clipTopF = 0.0f;
  gSettings.clipRightF = static_cast<float>(w);
  gSettings.clipBottomF = static_cast<float>(h);
  gSettings.requestedClip[0] = gSettings.requestedClip[1] = 0;
  gSettings.requestedClip[2] = w;
  gSettings.requestedClip[3] = h;
  // Recomputed because blend mode, parameter and brightness all changed.
  RecomputeStateKey();
  gKeyValid = false;
}

void ApplyClipViewport() {
  IDirect3DDevice9* d = Device().device;
  if (!d || gSettings.clipEmpty) return;
  const D3DVIEWPORT9 vp{static_cast<DWORD>(gSettings.clipLeft), static_cast<DWORD>(gSettings.clipTop),
                        static_cast<DWORD>(gSettings.clipRight - gSettings.clipLeft),
                        static_cast<DWORD>(gSettings.clipBottom - gSettings.clipTop), 0.0f, 1.0f};
  // An unchanged viewport returns without touching the device or the batch.
  if (gCache.viewportKnown && std::memcmp(&gCache.viewport, &vp, sizeof vp) == 0) return;
  // Queued vertices are drawn under the old viewport before the scene is closed.
  FlushBatch();
  CloseScene();
  const HRESULT hr = d->SetViewport(&vp);
  if (FAILED(hr)) LogWriteFormat(u"ビューポートのセットに失敗しました ErrorCode %x\n", static_cast<unsigned>(hr));
  // The scissor rectangle matches the clip, limiting quads that are not CPU-clipped.
  const RECT scissor{gSettings.clipLeft, gSettings.clipTop, gSettings.clipRight, gSettings.clipBottom};
  d->SetScissorRect(&scissor);
  gCache.viewport = vp;
  // A failed viewport stays unknown, so the next call tries again.
  gCache.viewportKnown = SUCCEEDED(hr);
}

// The next ApplyClipViewport writes even an unchanged viewport.
void ForgetViewport() { gCache.viewportKnown = false; }


int DrawGraphPart(Handle graph, int x, int y, int srcX, int srcY, int width, int height) {
  if (width <= 0 || height <= 0 || !HasDevice()) return -1;
  if (gSettings.clipEmpty) return 0;
  const GraphRecord* g = GraphOf(graph);
  if (!g) return -1;
  // The part's screen rectangle intersected with the integer clip; an empty intersection draws
  // nothing.
  const int32_t l = x > gSettings.clipLeft ? x : gSettings.clipLeft, t = y > gSettings.clipTop ? y : gSettings.clipTop;
  const int32_t r = x + width < gSettings.clipRight ? x + width : gSettings.clipRight;
  const int32_t b = y + height < gSettings.clipBottom ? y + height : gSettings.clipBottom;
  if (l >= r || t >= b) return 0;
  // The mask and the subtract fills cover only the visible part.
  return RunBlit(graph, l, t, r, b, [&](GraphRecord* rec) {
    if (!ValidTexture(rec)) return;
    // Always treated as transparent at an integer position.
    ApplyGraphState(rec->image, true, true);
    // The part is cut out by the quads' own clipping: the float clip is narrowed for them
    // alone, so the viewport and scissor stay as they are.
    const float saved[4] = {gSettings.clipLeftF, gSettings.clipTopF, gSettings.clipRightF, gSettings.clipBottomF};
    gSettings.clipLeftF = static_cast<float>(l), gSettings.clipTopF = static_cast<float>(t);
    gSettings.clipRightF = static_cast<float>(r), gSettings.clipBottomF = static_cast<float>(b);
    // Offset that puts source pixel srcX at screen x; e.g. x 100, srcX 40 gives 60, so a tile
    // spanning 32..64 lands at 92..124 and is clipped to start at 100.
    const float ox = static_cast<float>(x - srcX), oy = static_cast<float>(y - srcY);
    for (int32_t i = 0; i < rec->drawTileCount; ++i) {
      const DrawTile& d = rec->drawTiles[i];
      // Tiles wholly outside the part are skipped before any clipping.
      if (ox + d.corners[3].x <= l || ox + d.corners[0].x >= r || oy + d.corners[3].y <= t || oy + d.corners[0].y >= b)
        continue;
      WriteAxisQuad(d.tile->texture, ox + d.corners[0].x, oy + d.corners[0].y, ox + d.corners[3].x, oy + d.corners[3].y,
                    d.corners[0].u, d.corners[0].v, d.corners[3].u, d.corners[3].v, true);
    }
    // The float clip is restored so later blits clip to the full rectangle again.
    gSettings.clipLeftF = saved[0], gSettings.clipTopF = saved[1];
    gSettings.clipRightF = saved[2], gSettings.clipBottomF = saved[3];
  });
}

}  // namespace vx::graphics

// ---- Public operations ----

using namespace vx::graphics;

int SetBlendMode(int mode, int param) {
  WaitIfInactive();
  // The parameter is clamped to 0..255; the mode is stored as given.
  if (param < 0) param = 0;
  if (param > 255) param = 255;
  DrawSettings& s = Settings();
  // An unchanged mode and parameter skip recomputing the state key.
  if (s.blendMode == mode && s.blendParam == param) return 0;
  s.blendMode = mode;
  s.blendParam = param;
  vx::graphics::RecomputeStateKey();
  return 0;
}

int SetBrightness(int red, int green, int blue) {
  // Each channel is clamped to 0..255 before packing into the state key.
  auto clamp = [](int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
  DrawSettings& s = Settings();
  s.drawBright[0] = clamp(red);
  s.drawBright[1] = clamp(green);
  s.drawBright[2] = clamp(blue);
  vx::graphics::RecomputeStateKey();
  return 0;
}

int SetSampleFilter(int mode) {
  DrawSettings& s = Settings();
  // The mode is stored even when out of range; filters are only written for 0..2 with a device.
  const bool changed = s.sampleFilter != mode;
  s.sampleFilter = mode;
  if (HasDevice() && mode >= 0 && mode <= 2) {
    if (changed) vx::graphics::FlushBatch();
    vx::graphics::SetFilters(mode);
  }
  // The next blit rewrites its draw state and filters.
  InvalidateDrawState();
  return 0;
}

int SetClipRect(int x1, int y1, int x2, int y2) {
  DrawSettings& s = Settings();
  // The caller's coordinates are kept unswapped and unclamped.
  s.requestedClip[0] = x1;
  s.requestedClip[1] = y1;
  s.requestedClip[2] = x2;
  s.requestedClip[3] = y2;
  // Reversed corners are swapped, then clamped to the render target size, or the surface size when
  // no target size is set.
  if (x2 < x1) std::swap(x1, x2);
  if (y2 < y1) std::swap(y1, y2);
  const int32_t w = Targets().targetWidth > 0 ? Targets().targetWidth : SurfaceWidth();
  const int32_t h = Targets().targetHeight > 0 ? Targets().targetHeight : SurfaceHeight();
  auto clamp = [](int v, int hi) { return v < 0 ? 0 : v > hi ? hi : v; };
  // E.g. (700, 50, -20, 500) on 640×480 becomes x 0..640, y 50..480.
  x1 = clamp(x1, w);
  x2 = clamp(x2, w);
  y1 = clamp(y1, h);
  y2 = clamp(y2, h);
  s.clipLeft = x1;
  s.clipTop = y1;
  s.clipRight = x2;
  s.clipBottom = y2;
  s.clipLeftF = static_cast<float>(x1);
  s.clipTopF = static_cast<float>(y1);
  s.clipRightF = static_cast<float>(x2);
  s.clipBottomF = static_cast<float>(y2);
  // A zero-width or zero-height clip makes every blit return 0 without drawing; the viewport keeps
  // its last value.
  if (x1 == x2 || y1 == y2) {
    s.clipEmpty = true;
    return 0;
  }
  s.clipEmpty = false;
  ApplyClipViewport();
  return 0;
}

int ResetClipRect() {
  // Uses the same target-or-surface size as SetClipRect's clamp.
  const int32_t w = Targets().targetWidth > 0 ? Targets().targetWidth : SurfaceWidth();
  const int32_t h = Targets().targetHeight > 0 ? Targets().targetHeight : SurfaceHeight();
  return SetClipRect(0, 0, w, h);
}

int FlushBatch() { return vx::graphics::FlushBatch(); }

int BlitGraph(int x, int y, Handle graph, int transparent) {
  const GraphRecord* g = GraphOf(graph);
  // A missing graph gives an empty rectangle, and RunBlit returns -1 for it.
  const int32_t w = g ? g->width : 0, h = g ? g->height : 0;
  return vx::graphics::RunBlit(graph, x, y, x + w, y + h, [&](GraphRecord* r) {
    if (vx::graphics::ValidTexture(r))
      vx::graphics::DrawPlain(r, static_cast<float>(x), static_cast<float>(y), transparent != 0, true);
  });
}

int BlitGraphF(float x, float y, Handle graph, int transparent) {
  const GraphRecord* g = GraphOf(graph);
  const float w = g ? static_cast<float>(g->width) : 0.0f, h = g ? static_cast<float>(g->height) : 0.0f;
  // Non-finite positions and any beyond 1e7 in magnitude are rejected.
  if (!std::isfinite(x) || !std::isfinite(y) || std::fabs(x) > 1e7f || std::fabs(y) > 1e7f) return -1;
  // The mask rectangle is rounded outwards, e.g. x 10.4 with width 32 gives 10..43.
  return vx::graphics::RunBlit(graph, vx::graphics::FloorInt(x), vx::graphics::FloorInt(y),
                               vx::graphics::CeilInt(x + w), vx::graphics::CeilInt(y + h), [&](GraphRecord* r) {
                                 if (vx::graphics::ValidTexture(r)) vx::graphics::DrawPlain(r, x, y, transparent != 0, false);
                               });
}

int BlitGraphStretched(int x1, int y1, int x2, int y2, Handle graph, int transparent) {
  const int32_t l = x1 < x2 ? x1 : x2, r = x1 < x2 ? x2 : x1, t = y1 < y2 ? y1 : y2, b = y1 < y2 ? y2 : y1;
  // With linear filtering a stretched blit counts as a fractional position, so transparent images
  // blend rather than alpha-test.
  const bool integer = Settings().sampleFilter != 1;
  return vx::graphics::RunBlit(graph, l, t, r, b, [&](GraphRecord* g) {
    if (vx::graphics::ValidTexture(g))
      vx::graphics::DrawStretched(g, static_cast<float>(x1), static_cast<float>(y1), static_cast<float>(x2),
                                  static_cast<float>(y2), transparent != 0, integer);
  });
}

int BlitGraphRotated(int x, int y, int cx, int cy, double scale, double angle, Handle graph, int transparent,
                     int turn) {
  if (!HasDevice()) return -1;
  if (Settings().clipEmpty) return 0;
  const GraphRecord* g = GraphOf(graph);
  if (!g) return -1;
  if (!std::isfinite(scale) || !std::isfinite(angle) || std::fabs(scale) > 1e6 || std::fabs(angle) > 1e9) return -1;
  const int32_t w = g->width, h = g->height;
  // Unrotated and unscaled: a plain blit at the pivot-adjusted position, or a stretch with the x
  // edges swapped to mirror it.
  if (angle == 0.0 && scale == 1.0) {
    if (!turn) return BlitGraph(x - cx, y - cy, graph, transparent);
    return BlitGraphStretched(x - cx + w, y - cy, x - cx, y - cy + h, graph, transparent);
  }
  // Scaled but unrotated: a float stretch about the pivot; e.g. x 100, cx 16, scale 2, width 32
  // gives 68..132.
  if (angle == 0.0) {
    double left = x - cx * scale, top = y - cy * scale;
    double right = left + w * scale, bottom = top + h * scale;
    // Swapping the x edges mirrors the stretch for turn.
    if (turn) std::swap(left, right);
    const float l = static_cast<float>(left), t = static_cast<float>(top), r = static_cast<float>(right),
                b = static_cast<float>(bottom);
    return vx::graphics::RunBlit(graph, vx::graphics::FloorInt(l < r ? l : r), vx::graphics::FloorInt(t < b ? t : b),
                                 vx::graphics::CeilInt(l < r ? r : l), vx::graphics::CeilInt(t < b ? b : t),
                                 [&](GraphRecord* rec) {
                                   if (vx::graphics::ValidTexture(rec))
                                     vx::graphics::DrawStretched(rec, l, t, r, b, transparent != 0, false);
                                 });
  }
  // The mask layer's rectangle: the rotated corners' bounding box, 5 pixels wider all round.
  const double sn = std::sin(static_cast<double>(static_cast<float>(angle)));
  const double cs = std::cos(static_cast<double>(static_cast<float>(angle)));
  // Starts outside every possible value so the first corner sets all four bounds.
  double minX = 1e300, minY = 1e300, maxX = -1e300, maxY = -1e300;
  const double px[4] = {0.0, static_cast<double>(w), 0.0, static_cast<double>(w)};
  const double py[4] = {0.0, 0.0, static_cast<double>(h), static_cast<double>(h)};
  for (int c = 0; c < 4; ++c) {
    // Each graph corner is mirrored and rotated about the pivot exactly as DrawRotated places the
    // quads.
    const double ox = (px[c] - cx) * scale * (turn ? -1.0 : 1.0), oy = (py[c] - cy) * scale;
    const double vx = x + cs * ox - sn * oy, vy = y + sn * ox + cs * oy;
    minX = vx < minX ? vx : minX;
    maxX = vx > maxX ? vx : maxX;
    minY = vy < minY ? vy : minY;
    maxY = vy > maxY ? vy : maxY;
  }
  // The extra 5 pixels cover the half-pixel shifts and snapping applied in DrawRotated.
  return vx::graphics::RunBlit(graph, static_cast<int32_t>(std::floor(minX)) - 5, static_cast<int32_t>(std::floor(minY)) - 5,
                               static_cast<int32_t>(std::ceil(maxX)) + 5, static_cast<int32_t>(std::ceil(maxY)) + 5,
                               [&](GraphRecord* rec) {
                                 if (vx::graphics::ValidTexture(rec))
                                   vx::graphics::DrawRotated(rec, x, y, cx, cy, scale, angle, transparent != 0,
                                                             turn != 0);
                               });
}

int BlitGraphRect(int x, int y, int srcX, int srcY, int width, int height, Handle graph, int transparent, int turn) {
  // Empty sizes, a missing device or a missing graph return -1; an empty clip returns 0.
  if (width <= 0 || height <= 0) return -1;
  if (!HasDevice()) return -1;
  const GraphRecord* g = GraphOf(graph);
  if (!g) return -1;
  DrawSettings& s = Settings();
  if (s.clipEmpty) return 0;
  // Only the clip fields of this copy are restored afterwards.
  const DrawSettings saved = s;
  // The destination rectangle intersected with the clip; the blit then runs with this as its whole
  // clip.
  const int32_t l = x > s.clipLeft ? x : s.clipLeft, t = y > s.clipTop ? y : s.clipTop;
  const int32_t r = x + width < s.clipRight ? x + width : s.clipRight;
  const int32_t b = y + height < s.clipBottom ? y + height : s.clipBottom;
  if (l >= r || t >= b) return 0;
  s.clipLeft = l;
  s.clipTop = t;
  s.clipRight = r;
  s.clipBottom = b;
  s.clipLeftF = static_cast<float>(l);
  s.clipTopF = static_cast<float>(t);
  s.clipRightF = static_cast<float>(r);
  s.clipBottomF = static_cast<float>(b);
  // The viewport and scissor shrink to the part, so only that part of the full graph appears.
  ApplyClipViewport();
  int result;
  if (!turn) {
    // The graph is placed so source pixel srcX lands on x.
    result = BlitGraph(x - srcX, y - srcY, graph, transparent);
  } else {
    // Mirrored: graph column c lands at left + width of graph − c. E.g. x 100, srcX 10, width 20,
    // graph width 64 gives left 66, so source 10..30 fills 120..100.
    const int32_t left = x + srcX + width - g->width;
    result = BlitGraphStretched(left + g->width, y - srcY, left, y - srcY + g->height, graph, transparent);
  }
  s.clipLeft = saved.clipLeft;
  s.clipTop = saved.clipTop;
  s.clipRight = saved.clipRight;
  s.clipBottom = saved.clipBottom;
  s.clipLeftF = saved.clipLeftF;
  s.clipTopF = saved.clipTopF;
  s.clipRightF = saved.clipRightF;
  s.clipBottomF = saved.clipBottomF;
  // Restores the caller's viewport and scissor after the clip fields return.
  ApplyClipViewport();
  return result;
}
