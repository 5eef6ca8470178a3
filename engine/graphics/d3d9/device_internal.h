// Inside the software device: pixel storage, pixel-format conversion, the device's state
// record and the rasteriser's entry points. Only engine/graphics/d3d9 includes this.
#pragma once

#include <cstdint>

#include <new>

#include "graphics/d3d9/d3d9.h"
#include "vexil.h"

namespace vx::d3d9 {

// What a format looks like in memory.
struct FormatInfo {
  uint32_t bytesPerPixel;  // 0: not offered
  bool depth;              // depth formats (stored as floats, never locked)
  bool hasAlpha;
};
FormatInfo DescribeFormat(D3DFORMAT format);
bool IsColourFormat(D3DFORMAT format);
bool IsDepthFormat(D3DFORMAT format);

// One pixel of a colour format to and from 0xAARRGGBB. Channels narrower than 8 bits widen
// by bit replication and narrow with rounding to nearest ((c * max + 127) / 255); formats
// without alpha read as alpha 255 and keep the written alpha in their unused bits.
uint32_t DecodePixel(D3DFORMAT format, const uint8_t* pixel);
void EncodePixel(D3DFORMAT format, uint8_t* pixel, uint32_t argb);

// The pixels of a surface. Depth surfaces hold one float per pixel, quantised to the
// format's precision when written.
struct SurfaceStore {
  uint8_t* pixels = nullptr;
  int32_t pitch = 0;
  // The store's own memory; pixels and pitch differ from them while a back buffer is drawn
  // in memory a window lent it (MoveStorePixels).
  uint8_t* ownPixels = nullptr;
  int32_t ownPitch = 0;
  uint32_t width = 0, height = 0;
  D3DFORMAT format = D3DFMT_UNKNOWN;
  D3DPOOL pool = D3DPOOL_DEFAULT;
  DWORD usage = 0;
  D3DRESOURCETYPE type = D3DRTYPE_SURFACE;
  bool lockable = false;
  bool locked = false;
  bool renderTarget = false;
  bool depth = false;
  bool offscreenPlain = false;
  // A depth fill not yet written (depth surfaces only): the rectangle and its value. Every
  // reader of the depth values calls ResolveDepth first.
  bool fillPending = false;
  int32_t fillX0 = 0, fillY0 = 0, fillX1 = 0, fillY1 = 0;
  float fillValue = 0.0f;
  // A clear of the whole surface to one colour not yet written (colour surfaces only):
  // IDirect3DSurface9::Store writes it for every user of the pixels, and a draw that writes
  // every pixel without reading them drops it instead.
  bool clearPending = false;
  uint32_t clearColour = 0;
};
// Allocates the store and its zeroed pixels; null when out of memory or too large.
SurfaceStore* CreateStore(uint32_t width, uint32_t height, D3DFORMAT format);
void DestroyStore(SurfaceStore* store);
// Forgets a store about to be destroyed if it is the one drawn in lent memory.
void ForgetLentStore(const SurfaceStore* store);
// After a Present: moves the back buffer into memory its window lends, or back out of it.
void LendAfterPresent(SurfaceStore* back, const RECT& src, const RECT& dst, HWND window);
// Moves a store's pixels into lent memory (rows of `pitch` bytes, at least as wide as the
// store's), or back to its own memory when `pixels` is null; the pixels go along.
void MoveStorePixels(SurfaceStore* store, uint8_t* pixels, int32_t pitch);
inline uint8_t* PixelAt(const SurfaceStore* s, uint32_t x, uint32_t y) {
  return s->pixels + static_cast<size_t>(y) * static_cast<size_t>(s->pitch) +
         static_cast<size_t>(x) * DescribeFormat(s->format).bytesPerPixel;
}
// Fills a rectangle (already clipped to the surface) with one colour / depth.
void FillRect(SurfaceStore* s, int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t argb);
// Writes a clear still owed to the surface (clearPending).
void ResolveClear(SurfaceStore* s);
// How many owed clears have been written (a test's view of the ones dropped).
uint64_t OwedClearsWritten();
// Depth fills are recorded and written when the values are next read (ResolveDepth), so
// that clearing a depth buffer that no draw reads costs nothing.
void FillDepth(SurfaceStore* s, int32_t x0, int32_t y0, int32_t x1, int32_t y1, float z);
void ResolveDepth(SurfaceStore* s);
float QuantiseDepth(D3DFORMAT format, float z);

// A vertex after decoding the caller's layout.
struct RasterVertex {
  float x, y, z, rhw;
  uint32_t diffuse, specular;
  float tex[8][2];  // every set the vertex format declares (at most eight)
};

// One texture stage as the rasteriser sees it.
struct StageConfig {
  DWORD colorOp, colorArg1, colorArg2, colorArg0;
  DWORD alphaOp, alphaArg1, alphaArg2, alphaArg0;
  DWORD texCoordIndex, resultArg;
  const SurfaceStore* texture;  // level 0 of the bound texture, or null
  DWORD magFilter, minFilter, addressU, addressV;
};

// Everything one draw depends on.
struct RasterState {
  SurfaceStore* target = nullptr;
  SurfaceStore* depth = nullptr;  // null: no depth test or write
  int32_t clipX0 = 0, clipY0 = 0, clipX1 = 0, clipY1 = 0;  // viewport (and scissor) in pixels
  StageConfig stages[D3DMAXTEXTURESTAGES] = {};
  uint32_t stageCount = 0;  // stages before the first disabled colour operation
  bool hasDiffuse = false, hasSpecular = false;
  uint32_t texCoordSets = 0;
  bool zEnable = false, zWrite = false;
  DWORD zFunc = D3DCMP_LESSEQUAL;
  bool alphaTest = false;
  DWORD alphaFunc = D3DCMP_ALWAYS;
  uint32_t alphaRef = 0;
  bool blend = false;
  DWORD srcBlend = D3DBLEND_ONE, destBlend = D3DBLEND_ZERO, blendOp = D3DBLENDOP_ADD;
  uint32_t textureFactor = 0xFFFFFFFFu;
  bool specularAdd = false;
  bool flatShade = false;
  DWORD cullMode = D3DCULL_CCW;
  bool lastPixel = true;
  DWORD colorWriteMask = 0xF;
};

// Draws the decoded vertices. reference = true takes the plain per-pixel path. Primitives
// with a vertex at NaN or beyond +-2^21 pixels are dropped; nothing is written outside the
// clip rectangle or the target.
void DrawVertices(const RasterState& state, D3DPRIMITIVETYPE type, const RasterVertex* vertices, uint32_t count,
                  bool reference);

// The span blending takes eight pixels per step when the processor has AVX2 (on by
// default); turning it off leaves the four-pixel SSE2 steps, so tests can check both.
void AllowWideBlending(bool allowed);
bool WideBlendingAvailable();

// round(x / 255), the rounding of every product of two 8-bit values. The rasteriser's other
// per-pixel helpers are in raster_internal.h.
inline uint32_t Div255(uint32_t x) { return (x + 127u) / 255u; }

// StretchRect's copy of one rectangle into another, point or linear.
void StretchCopy(const SurfaceStore* src, const RECT& srcRect, SurfaceStore* dst, const RECT& dstRect, bool linear);

// The device's inner record.
struct DeviceState {
  bool ex = false;
  bool reference = false;
  IDirect3DDevice9::LostState lost = IDirect3DDevice9::LostState::Working;
  HWND window = nullptr;
  DWORD behaviour = 0;
  UINT frameLatency = 3;
  bool inScene = false;
  bool dialogBoxMode = false;
  IDirect3DSwapChain9* swapChain = nullptr;
  IDirect3DSurface9* renderTarget = nullptr;
  IDirect3DSurface9* depthStencil = nullptr;
  IDirect3DTexture9* textures[D3DMAXTEXTURESTAGES] = {};
  DWORD renderStates[kD3DRenderStateCount] = {};
  DWORD samplerStates[D3DMAXTEXTURESTAGES][kD3DSamplerStateCount] = {};
  DWORD stageStates[D3DMAXTEXTURESTAGES][kD3DTextureStageStateCount] = {};
  DWORD fvf = 0;
  D3DMATRIX transforms[4] = {};  // view, projection, texture 0, world
  D3DVIEWPORT9 viewport{};
  RECT scissor{};
  RasterVertex* scratch = nullptr;
  uint32_t scratchCapacity = 0;
};

// Makes the device's objects (their constructors are private to everything else).
struct ObjectMaker {
  template <typename T>
  static T* Make() {
    void* mem = AllocMemoryZeroed(sizeof(T), "d3d9 object", __LINE__);
    return mem ? new (mem) T() : nullptr;
  }
  static IDirect3DSurface9* Surface(SurfaceStore* store) {
    if (!store) return nullptr;
    IDirect3DSurface9* s = Make<IDirect3DSurface9>();
    if (!s) {
      DestroyStore(store);
      return nullptr;
    }
    s->store_ = store;
    return s;
  }
  static IDirect3DTexture9* Texture() { return Make<IDirect3DTexture9>(); }
  static void SetContainer(IDirect3DSurface9* s, IDirect3DTexture9* t) { s->container_ = t; }
  static void SetSwapChain(IDirect3DSwapChain9* c, IDirect3DDevice9* d, IDirect3DSurface9* b,
                           const D3DPRESENT_PARAMETERS& p) {
    c->device_ = d;
    c->backBuffer_ = b;
    c->parameters_ = p;
  }
  static IDirect3DSurface9* BackBufferOf(IDirect3DSwapChain9* c) { return c->backBuffer_; }
  static void SetLevel(IDirect3DTexture9* t, UINT i, IDirect3DSurface9* s) {
    t->levels_[i] = s;
    t->levelCount_ = i + 1;
  }
};

// Object creation inside the device (null when out of memory).
IDirect3DTexture9* MakeTexture(UINT width, UINT height, UINT levels, DWORD usage, D3DFORMAT format, D3DPOOL pool);
IDirect3DSurface9* MakeSurface(UINT width, UINT height, D3DFORMAT format);

// The platform desktop as a display mode.
D3DDISPLAYMODE DesktopMode();

}  // namespace vx::d3d9
