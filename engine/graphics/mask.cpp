// The mask layer: mask Handles loaded from images (one byte per pixel, from the blue
// channel), a screen-sized byte buffer that masks are stamped into, and the routing of
// every draw through an off-screen copy of the target that is written back only where the
// buffer holds 0 (an alpha test against a texture that carries the buffer in its alpha).
#include <algorithm>
#include <climits>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/startup_trace.h"
#include "graphics/graphics.h"
#include "image/image_load.h"
#include "vexil.h"

namespace vx::graphics {

using namespace vx::d3d9;

namespace {

constexpr int32_t kMaskType = 7 << 26;

struct MaskRecord {
  HandleRecord header;
  uint8_t* data;
  int32_t pitch;
  int32_t width, height;
  int32_t ownsData;
};

struct MaskRun {
  int32_t y, x, n;
};

struct MaskLayerState {
  bool layerCreated;
  bool maskDrawing;
  bool maskActive;
  uint8_t* buffer;
  int32_t bufferPitch;
  int32_t bufferWidth, bufferHeight;
  IDirect3DTexture9* imageTexture;
  IDirect3DTexture9* screenTexture;
  IDirect3DSurface9* screenSurface;
  int32_t textureWidth, textureHeight;
  IDirect3DSurface9* realTarget;
  int32_t nesting;
  // Where stamps have written since the buffer and the texture were last all zero.
  int32_t dirtyLeft, dirtyTop, dirtyRight, dirtyBottom;
  // The image texture's alpha equals the buffer except inside this rectangle (empty when
  // left >= right). Only the write-back through the mask reads the texture, so stamps and
  // new layers just widen it and that write-back brings the texture up to date first.
  RECT stale;
  // A blit under way that draws straight on the real target: the target's pixels under
  // the rectangle's protecting mask bytes were saved and are put back at its finish.
  bool direct;
  RECT directRect;
  uint8_t* saved;
  size_t savedCapacity;
  // The masked runs of runsRect while runsValid (any change to the buffer clears it).
  MaskRun* runs;
  size_t runCount, runCapacity, runPixels;
  RECT runsRect;
  bool runsValid;
};
bool gCopyThroughOnly = false;

HandleManager gMasks;
MaskLayerState gLayer{};
bool gMaskInitialised = false;

int32_t DeleteMaskRecord(HandleRecord* record) {
  auto* m = reinterpret_cast<MaskRecord*>(record);
  if (m->ownsData) FreeMemory(m->data);
  m->data = nullptr;
  return 0;
}

MaskRecord* MaskOf(Handle mask) {
  MaskRecord* m = GetRecordAs<MaskRecord>(&gMasks, mask);
  return m && m->header.pendingLoads == 0 && m->data ? m : nullptr;
}

int32_t PowerOfTwoAtLeast(int32_t v) {
  int32_t p = 1;
  while (p < v) p <<= 1;
  return p;
}

void ScreenSize(int32_t* w, int32_t* h) {
  const ScreenMode s = Screen();
  *w = s.lowResEmulation ? 320 : SurfaceWidth();
  *h = s.lowResEmulation ? 240 : SurfaceHeight();
}

void ReleaseTextures() {
  FlushBatch();
  if (gLayer.imageTexture) ForgetTexture(gLayer.imageTexture);
  if (gLayer.screenTexture) ForgetTexture(gLayer.screenTexture);
  if (gLayer.screenSurface) gLayer.screenSurface->Release();
  if (gLayer.screenTexture) gLayer.screenTexture->Release();
  if (gLayer.imageTexture) gLayer.imageTexture->Release();
  gLayer.screenSurface = nullptr;
  gLayer.screenTexture = nullptr;
  gLayer.imageTexture = nullptr;
}

// Writes the buffer's bytes of a rectangle (inside the screen) into the image texture's alpha.
void UploadRect(int32_t left, int32_t top, int32_t right, int32_t bottom) {
  if (!gLayer.imageTexture || left >= right || top >= bottom) return;
  const D3DFORMAT format = Formats().format[kScreenAlphaTest];
  const RECT r{left, top, right, bottom};
  D3DLOCKED_RECT locked{};
  if (FAILED(gLayer.imageTexture->LockRect(0, &locked, &r, 0))) return;
  for (int32_t y = top; y < bottom; ++y) {
    const uint8_t* from = gLayer.buffer + static_cast<size_t>(y) * gLayer.bufferPitch;
    auto* to = static_cast<uint8_t*>(locked.pBits) + static_cast<size_t>(y - top) * locked.Pitch;
    if (format == D3DFMT_A8R8G8B8) {
      // The colour bytes of this texture are always 0: whole texels are written.
      auto* texels = reinterpret_cast<uint32_t*>(to);
      for (int32_t x = left; x < right; ++x) texels[x - left] = static_cast<uint32_t>(from[x]) << 24;
    } else {
      for (int32_t x = left; x < right; ++x) to[(x - left) * 2 + 1] = from[x];
    }
  }
  gLayer.imageTexture->UnlockRect(0);
}

// Records a change of the buffer's bytes in a rectangle.
void MarkStale(int32_t left, int32_t top, int32_t right, int32_t bottom) {
  gLayer.runsValid = false;
  if (left >= right || top >= bottom) return;
  RECT& s = gLayer.stale;
  if (s.left >= s.right) {
    s = RECT{left, top, right, bottom};
    return;
  }
  s = RECT{std::min<int32_t>(s.left, left), std::min<int32_t>(s.top, top), std::max<int32_t>(s.right, right),
           std::max<int32_t>(s.bottom, bottom)};
}

// Brings the image texture's alpha up to the buffer.
void SyncMaskTexture() {
  const RECT s = gLayer.stale;
  gLayer.stale = RECT{0, 0, 0, 0};
  UploadRect(std::max<int32_t>(s.left, 0), std::max<int32_t>(s.top, 0), std::min<int32_t>(s.right, gLayer.bufferWidth),
             std::min<int32_t>(s.bottom, gLayer.bufferHeight));
}

int CreateLayerTextures() {
  IDirect3DDevice9* d = Device().device;
  if (!Formats().format[kScreenTarget])
    FatalError(u"マスク描画用カラーバッファで使用できるテクスチャフォーマットがありませんでした");
  if (!Formats().format[kScreenAlphaTest])
    FatalError(u"マスク描画用アルファチャンネルバッファで使用できるテクスチャフォーマットがありませんでした");
  const int32_t tw = PowerOfTwoAtLeast(SurfaceWidth()), th = PowerOfTwoAtLeast(SurfaceHeight());
  gLayer.textureWidth = tw;
  gLayer.textureHeight = th;
  if (!gLayer.imageTexture) {
    if (FAILED(d->CreateTexture(static_cast<UINT>(tw), static_cast<UINT>(th), 1, D3DUSAGE_DYNAMIC,
                                Formats().format[kScreenAlphaTest], D3DPOOL_DEFAULT, &gLayer.imageTexture, nullptr)))
      FatalError(u"マスク用イメージテクスチャの作成に失敗しました");
    MarkStale(0, 0, gLayer.bufferWidth, gLayer.bufferHeight);
  }
  if (!gLayer.screenTexture) {
    if (FAILED(d->CreateTexture(static_cast<UINT>(tw), static_cast<UINT>(th), 1, D3DUSAGE_RENDERTARGET,
                                Device().backBufferFormat, D3DPOOL_DEFAULT, &gLayer.screenTexture, nullptr)) ||
        FAILED(gLayer.screenTexture->GetSurfaceLevel(0, &gLayer.screenSurface)))
      FatalError(u"マスク用スクリーンテクスチャの作成に失敗しました");
  }
  return 0;
}

void Intersect(int32_t* l, int32_t* t, int32_t* r, int32_t* b) {
  const DrawSettings& s = Settings();
  if (*l < s.clipLeft) *l = s.clipLeft;
  if (*t < s.clipTop) *t = s.clipTop;
  if (*r > s.clipRight) *r = s.clipRight;
  if (*b > s.clipBottom) *b = s.clipBottom;
}

}  // namespace

int InitMask() {
  if (gMaskInitialised) return 0;
  if (InitHandleType(&gMasks, kMaskType, static_cast<int32_t>(sizeof(MaskRecord)), 512, nullptr, DeleteMaskRecord,
                     u"マスク") < 0)
    return -1;
  gLayer = MaskLayerState{};
  gMaskInitialised = true;
  return 0;
}

int TermMask() {
  if (!gMaskInitialised) return 0;
  if (gLayer.maskDrawing) SetMaskDrawing(0);
  EndMaskLayer();
  ReleaseTextures();
  FreeMemory(gLayer.buffer);
  FreeMemory(gLayer.saved);
  FreeMemory(gLayer.runs);
  gLayer.buffer = nullptr;
  TermHandleType(&gMasks);
  gLayer = MaskLayerState{};
  gMaskInitialised = false;
  return 0;
}

bool MaskActive() { return gLayer.maskActive; }
bool MaskDrawing() { return gLayer.maskDrawing; }
IDirect3DSurface9* MaskScreen() { return gLayer.maskActive ? gLayer.screenSurface : nullptr; }

int MaskBufferByte(int x, int y) {
  if (!gLayer.layerCreated || !gLayer.buffer || x < 0 || y < 0 || x >= gLayer.bufferWidth || y >= gLayer.bufferHeight) return -1;
  return gLayer.buffer[static_cast<size_t>(y) * gLayer.bufferPitch + x];
}

namespace {

// The bits of a mask byte that reach the mask texture's alpha: all eight with A8R8G8B8,
// the top bit with A1R5G5B5, the top four with A4R4G4B4. A byte protects its pixel when
// one of them is set, so on a 16-bit screen bytes below 128 (or 16) let drawing through,
// just as the write-back through the texture does.
uint8_t AlphaBitsOfMaskBytes() {
  switch (Formats().format[kScreenAlphaTest]) {
    case D3DFMT_A1R5G5B5: return 0x80;
    case D3DFMT_A4R4G4B4: return 0xF0;
    default: return 0xFF;
  }
}

// The runs of protecting buffer bytes in the rectangle, in rows from the top; kept until
// the buffer or the rectangle changes (a frame's blits through one layer share them).
// Sixteen bytes at a time where nothing is protected. False when there is no memory for them.
bool FindMaskedRuns(const RECT& r) {
  if (gLayer.runsValid && std::memcmp(&gLayer.runsRect, &r, sizeof r) == 0) return true;
  gLayer.runsValid = false;
  gLayer.runCount = 0;
  gLayer.runPixels = 0;
  const uint8_t bits = AlphaBitsOfMaskBytes();
#if defined(__SSE2__)
  const __m128i wideBits = _mm_set1_epi8(static_cast<char>(bits));
#endif
  for (int32_t y = r.top; y < r.bottom; ++y) {
    const uint8_t* row = gLayer.buffer + static_cast<size_t>(y) * gLayer.bufferPitch;
    int32_t x = r.left;
    while (x < r.right) {
#if defined(__SSE2__)
      if (x + 16 <= r.right &&
          _mm_movemask_epi8(_mm_cmpeq_epi8(
              _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x)), wideBits),
              _mm_setzero_si128())) == 0xFFFF) {
        x += 16;
        continue;
      }
#endif
      if ((row[x] & bits) == 0) {
        ++x;
        continue;
      }
      const int32_t start = x;
      while (x < r.right && (row[x] & bits) != 0) ++x;
      if (gLayer.runCount == gLayer.runCapacity) {
        const size_t capacity = gLayer.runCapacity ? gLayer.runCapacity * 2 : 256;
        void* grown = VX_REALLOC(gLayer.runs, capacity * sizeof(MaskRun));
        if (!grown) return false;
        gLayer.runs = static_cast<MaskRun*>(grown);
        gLayer.runCapacity = capacity;
      }
      gLayer.runs[gLayer.runCount++] = MaskRun{y, start, x - start};
      gLayer.runPixels += static_cast<size_t>(x - start);
    }
  }
  gLayer.runsRect = r;
  gLayer.runsValid = true;
  return true;
}

// Copies the target's pixels under the masked runs of the rectangle to the side buffer
// (`save`) or back from it. False when the target cannot be read this way.
bool MoveMaskedPixels(IDirect3DSurface9* target, const RECT& r, bool save) {
  D3DSURFACE_DESC desc{};
  if (FAILED(target->GetDesc(&desc)) || !FindMaskedRuns(r)) return false;
  const size_t bytes = desc.Format == D3DFMT_X8R8G8B8 ? 4 : 2;
  if (save && gLayer.runPixels * bytes > gLayer.savedCapacity) {
    void* grown = VX_REALLOC(gLayer.saved, gLayer.runPixels * bytes);
    if (!grown) return false;
    gLayer.saved = static_cast<uint8_t*>(grown);
    gLayer.savedCapacity = gLayer.runPixels * bytes;
  }
  if (gLayer.runCount == 0) return true;
  D3DLOCKED_RECT locked{};
  if (FAILED(target->LockRect(&locked, &r, save ? D3DLOCK_READONLY : 0))) return false;
  uint8_t* side = gLayer.saved;
  for (size_t i = 0; i < gLayer.runCount; ++i) {
    const MaskRun& run = gLayer.runs[i];
    uint8_t* pixel = static_cast<uint8_t*>(locked.pBits) + static_cast<size_t>(run.y - r.top) * locked.Pitch +
                     static_cast<size_t>(run.x - r.left) * bytes;
    const size_t n = static_cast<size_t>(run.n) * bytes;
    if (save) std::memcpy(side, pixel, n);
    else std::memcpy(pixel, side, n);
    side += n;
  }
  target->UnlockRect();
  return true;
}

// Whether a blit may draw straight on the real target. The target must be the screen (so
// that no graph being drawn can be the target itself) and carry no alpha (the write-back
// through the mask texture would set the alpha of drawn pixels to the mask's 0; without
// alpha the two ways give the same pixels).
bool CanDrawDirect() {
  if (gCopyThroughOnly || !IsScreenTarget(Targets().renderTargets[0])) return false;
  D3DSURFACE_DESC desc{};
  if (FAILED(gLayer.realTarget->GetDesc(&desc))) return false;
  return desc.Format == D3DFMT_X8R8G8B8 || desc.Format == D3DFMT_R5G6B5 || desc.Format == D3DFMT_X1R5G5B5;
}

// A blit under the mask draws either on a copy of the target that is then written back
// where the mask lets drawing through (the copy-through), or, when CanDrawDirect, straight
// on the target after the pixels under the protecting bytes were saved, putting them back after.
// With a mask that is mostly open the second touches only the few masked pixels.
void PrepareDirect(const RECT& r) {
  IDirect3DDevice9* d = Device().device;
  IDirect3DSurface9* depth = nullptr;  // the depth surface that goes with the mask's copy
  d->GetDepthStencilSurface(&depth);
  BindRenderTarget(gLayer.realTarget);
  d->SetDepthStencilSurface(depth);
  if (depth) depth->Release();
  ApplyClipViewport();
  gLayer.direct = true;
  gLayer.directRect = r;
}

}  // namespace

void SetMaskCopyThroughOnly(bool on) { gCopyThroughOnly = on; }

void MaskPrepare(int32_t left, int32_t top, int32_t right, int32_t bottom) {
  if (gLayer.nesting++ != 0) return;
  gLayer.direct = false;
  Intersect(&left, &top, &right, &bottom);
  gLayer.realTarget = RealTargetSurface();
  if (left >= right || top >= bottom || !gLayer.screenSurface || !gLayer.realTarget) return;
  FlushBatch();
  const RECT r{left, top, right, bottom};
  if (CanDrawDirect() && MoveMaskedPixels(gLayer.realTarget, r, true)) {
    PrepareDirect(r);
    return;
  }
  Device().device->StretchRect(gLayer.realTarget, &r, gLayer.screenSurface, &r, D3DTEXF_NONE);
}

void MaskFinish(int32_t left, int32_t top, int32_t right, int32_t bottom) {
  if (gLayer.nesting == 0 || --gLayer.nesting != 0) return;
  if (gLayer.direct) {
    gLayer.direct = false;
    FlushBatch();
    MoveMaskedPixels(gLayer.realTarget, gLayer.directRect, false);
    BindRenderTarget(gLayer.screenSurface);
    ApplyClipViewport();
    return;
  }
  Intersect(&left, &top, &right, &bottom);
  if (left >= right || top >= bottom || !gLayer.screenSurface || !gLayer.realTarget) return;
  IDirect3DDevice9* d = Device().device;
  FlushBatch();
  BindRenderTarget(gLayer.realTarget);
  ApplyClipViewport();
  OpenScene();
  SetRenderStateCached(D3DRS_ZENABLE, D3DZB_FALSE);
  SetRenderStateCached(D3DRS_ALPHATESTENABLE, TRUE);
  SetRenderStateCached(D3DRS_ALPHAREF, 0);
  SetRenderStateCached(D3DRS_ALPHAFUNC, D3DCMP_EQUAL);
  SetRenderStateCached(D3DRS_ALPHABLENDENABLE, FALSE);
  SyncMaskTexture();
  SetTextureCached(0, gLayer.screenTexture);
  SetStageStateCached(0, D3DTSS_TEXCOORDINDEX, 0);
  SetStageStateCached(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
  SetStageStateCached(0, D3DTSS_COLORARG1, D3DTA_TEXTURE);
  SetStageStateCached(0, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1);
  SetStageStateCached(0, D3DTSS_ALPHAARG1, D3DTA_CURRENT);
  SetTextureCached(1, gLayer.imageTexture);
  SetStageStateCached(1, D3DTSS_TEXCOORDINDEX, 0);
  SetStageStateCached(1, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
  SetStageStateCached(1, D3DTSS_COLORARG1, D3DTA_CURRENT);
  SetStageStateCached(1, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1);
  SetStageStateCached(1, D3DTSS_ALPHAARG1, D3DTA_TEXTURE);
  SetTextureCached(2, nullptr);
  SetStageStateCached(2, D3DTSS_COLOROP, D3DTOP_DISABLE);
  SetStageStateCached(2, D3DTSS_ALPHAOP, D3DTOP_DISABLE);
  for (DWORD s = 0; s < 2; ++s) {
    SetSamplerStateCached(s, D3DSAMP_MAGFILTER, D3DTEXF_POINT);
    SetSamplerStateCached(s, D3DSAMP_MINFILTER, D3DTEXF_POINT);
    SetSamplerStateCached(s, D3DSAMP_MIPFILTER, D3DTEXF_NONE);
  }
  SetFvfCached(D3DFVF_XYZRHW | D3DFVF_DIFFUSE | D3DFVF_TEX1);
  struct V {
    float x, y, z, rhw;
    D3DCOLOR diffuse;
    float u, v;
  };
  const float tw = static_cast<float>(gLayer.textureWidth), th = static_cast<float>(gLayer.textureHeight);
  const float l = static_cast<float>(left), t = static_cast<float>(top), r = static_cast<float>(right),
              b = static_cast<float>(bottom);
  const V quad[4] = {{l - 0.5f, t - 0.5f, 0.0f, 1.0f, 0xFFFFFFFFu, l / tw, t / th},
                     {r - 0.5f, t - 0.5f, 0.0f, 1.0f, 0xFFFFFFFFu, r / tw, t / th},
                     {l - 0.5f, b - 0.5f, 0.0f, 1.0f, 0xFFFFFFFFu, l / tw, b / th},
                     {r - 0.5f, b - 0.5f, 0.0f, 1.0f, 0xFFFFFFFFu, r / tw, b / th}};
  d->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, quad, sizeof(V));
  CloseScene();
  OpenScene();
  // The ordinary state tables apply again at the next draw.
  InvalidateDrawState();
  BindRenderTarget(gLayer.screenSurface);
  ApplyClipViewport();
}

void ReleaseMaskSurfaces() { ReleaseTextures(); }

int RestoreMaskSurfaces() {
  if (!gLayer.layerCreated || !HasDevice()) return 0;
  std::memset(gLayer.buffer, 0, static_cast<size_t>(gLayer.bufferPitch) * gLayer.bufferHeight);
  gLayer.runsValid = false;
  gLayer.dirtyLeft = gLayer.dirtyTop = gLayer.dirtyRight = gLayer.dirtyBottom = 0;
  CreateLayerTextures();
  if (gLayer.maskDrawing) SetMaskDrawing(1);
  return 0;
}

}  // namespace vx::graphics

using namespace vx::graphics;

Handle LoadMaskGraph(const char16_t* fileName) {
  const vx::platform::TraceLoadScope traced(vx::platform::TraceLoad::Image);
  if (!vx::graphics::gMaskInitialised || !fileName) return -1;
  WaitIfInactive();
  Handle mask = vx::AddHandle(&vx::graphics::gMasks, -1);
  if (mask < 0) return -1;
  vx::image::ImageLoadParams params{};
  vx::image::GetImageLoadParams(&params);
  vx::image::BaseImage img{};
  if (vx::image::LoadImageFile(&params, fileName, nullptr, 0, 0, 0, 0, &img, nullptr, nullptr) < 0) {
    vx::DeleteHandle(&vx::graphics::gMasks, mask);
    return LogWriteFormat(u"マスクグラフィック %s の読み込みに失敗しました", fileName);
  }
  vx::image::DibHeader header{};
  void* bits = nullptr;
  const int made = vx::image::ImageToDib(&img, &header, &bits, 0, 1);
  auto* m = vx::GetRecordAs<vx::graphics::MaskRecord>(&vx::graphics::gMasks, mask);
  const int32_t w = img.width, h = img.height;
  const int32_t pitch = (w + 3) & ~3;
  uint8_t* data = nullptr;
  if (made >= 0 && w > 0 && h > 0 && w <= 16384 && h <= 16384)
    data = static_cast<uint8_t*>(VX_ALLOC_ZEROED(static_cast<size_t>(pitch) * static_cast<size_t>(h)));
  if (data && header.bitCount == 24) {
    const size_t rowBytes = vx::image::DibRowBytes(w, 24);
    for (int32_t y = 0; y < h; ++y) {
      const auto* row = static_cast<const uint8_t*>(bits) + static_cast<size_t>(y) * rowBytes;
      for (int32_t x = 0; x < w; ++x) data[static_cast<size_t>(y) * pitch + x] = row[x * 3];
    }
  } else if (data) {
    FreeMemory(data);
    data = nullptr;
  }
  if (made == 1) FreeMemory(bits);
  vx::image::FreeImage(&img);
  if (!data) {
    vx::DeleteHandle(&vx::graphics::gMasks, mask);
    return LogWriteFormat(u"マスクグラフィック %s の読み込みに失敗しました", fileName);
  }
  m->data = data;
  m->pitch = pitch;
  m->width = w;
  m->height = h;
  m->ownsData = 1;
  return mask;
}

int DeleteMaskGraph(Handle mask) {
  if (!vx::graphics::gMaskInitialised) return -1;
  return vx::DeleteHandle(&vx::graphics::gMasks, mask);
}

int BeginMaskLayer() {
  auto& layer = vx::graphics::gLayer;
  if (!vx::graphics::gMaskInitialised || !HasDevice()) return -1;
  WaitIfInactive();
  if (layer.layerCreated) {
    // A layer already under way keeps what was stamped into it.
    SetMaskDrawing(1);
    return 0;
  }
  if (!layer.buffer) {
    int32_t w, h;
    vx::graphics::ScreenSize(&w, &h);
    layer.bufferWidth = w;
    layer.bufferHeight = h;
    layer.bufferPitch = (w + 3) & ~3;
    layer.buffer = static_cast<uint8_t*>(VX_ALLOC_ZEROED(static_cast<size_t>(layer.bufferPitch) * h));
    if (!layer.buffer) return LogWrite(u"マスク用バッファの確保に失敗しました\n");
  } else {
    // The buffer kept from the last layer is zero except where its stamps wrote.
    vx::graphics::MarkStale(layer.dirtyLeft, layer.dirtyTop, layer.dirtyRight, layer.dirtyBottom);
    for (int32_t y = layer.dirtyTop; y < layer.dirtyBottom; ++y)
      std::memset(layer.buffer + static_cast<size_t>(y) * layer.bufferPitch + layer.dirtyLeft, 0,
                  static_cast<size_t>(layer.dirtyRight - layer.dirtyLeft));
  }
  vx::graphics::CreateLayerTextures();
  layer.dirtyLeft = layer.dirtyTop = layer.dirtyRight = layer.dirtyBottom = 0;
  layer.layerCreated = true;
  SetMaskDrawing(1);
  return 0;
}

int StampMask(int x, int y, Handle mask, int mode) {
  auto& layer = vx::graphics::gLayer;
  if (!vx::graphics::gMaskInitialised) return -1;
  const vx::graphics::MaskRecord* m = vx::graphics::MaskOf(mask);
  if (!m) return -1;
  if (!layer.layerCreated || !layer.buffer) return 0;
  int32_t l = x, t = y;
  int32_t r = static_cast<int32_t>(static_cast<int64_t>(x) + m->width > INT32_MAX ? INT32_MAX : x + m->width);
  int32_t b = static_cast<int32_t>(static_cast<int64_t>(y) + m->height > INT32_MAX ? INT32_MAX : y + m->height);
  vx::graphics::Intersect(&l, &t, &r, &b);
  if (l < 0) l = 0;
  if (t < 0) t = 0;
  if (r > layer.bufferWidth) r = layer.bufferWidth;
  if (b > layer.bufferHeight) b = layer.bufferHeight;
  if (l >= r || t >= b) return 0;
  if (mode < 0 || mode > 2) return 0;
  const int32_t n = r - l;
  // Sixteen bytes at a time, then four, then the rest; one loop per mode.
  auto combine = [&](auto op) {
    for (int32_t row = t; row < b; ++row) {
      uint8_t* to = layer.buffer + static_cast<size_t>(row) * layer.bufferPitch + l;
      const uint8_t* from = m->data + static_cast<size_t>(row - y) * m->pitch + (l - x);
      int32_t i = 0;
#if defined(__SSE2__)
      for (; i + 16 <= n; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(to + i));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), op(a, c));
      }
#endif
      for (; i + 4 <= n; i += 4) {
        uint32_t a, c;
        std::memcpy(&a, to + i, 4);
        std::memcpy(&c, from + i, 4);
        a = op(a, c);
        std::memcpy(to + i, &a, 4);
      }
      for (; i < n; ++i) to[i] = static_cast<uint8_t>(op(to[i], from[i]));
    }
  };
  // Each operation on four bytes at once and, where there is SSE2, on sixteen.
  struct And {
    uint32_t operator()(uint32_t a, uint32_t c) const { return a & c; }
#if defined(__SSE2__)
    __m128i operator()(__m128i a, __m128i c) const { return _mm_and_si128(a, c); }
#endif
  };
  struct Or {
    uint32_t operator()(uint32_t a, uint32_t c) const { return a | c; }
#if defined(__SSE2__)
    __m128i operator()(__m128i a, __m128i c) const { return _mm_or_si128(a, c); }
#endif
  };
  struct Copy {
    uint32_t operator()(uint32_t, uint32_t c) const { return c; }
#if defined(__SSE2__)
    __m128i operator()(__m128i, __m128i c) const { return c; }
#endif
  };
  if (mode == 0)
    combine(And{});
  else if (mode == 1)
    combine(Or{});
  else
    combine(Copy{});
  if (layer.dirtyLeft == layer.dirtyRight) {
    layer.dirtyLeft = l, layer.dirtyTop = t, layer.dirtyRight = r, layer.dirtyBottom = b;
  } else {
    layer.dirtyLeft = std::min(layer.dirtyLeft, l), layer.dirtyTop = std::min(layer.dirtyTop, t);
    layer.dirtyRight = std::max(layer.dirtyRight, r), layer.dirtyBottom = std::max(layer.dirtyBottom, b);
  }
  vx::graphics::MarkStale(l, t, r, b);
  if (HasDevice()) vx::graphics::FlushBatch();
  return 0;
}

int EndMaskLayer() {
  auto& layer = vx::graphics::gLayer;
  if (!vx::graphics::gMaskInitialised) return -1;
  if (layer.maskDrawing) SetMaskDrawing(0);
  // The buffer and the textures are kept for the next layer (they are released with the
  // device or at the end of graphics): a layer per frame then costs no allocation.
  layer.layerCreated = false;
  layer.maskActive = false;
  layer.nesting = 0;
  return 0;
}

int SetMaskDrawing(int on) {
  auto& layer = vx::graphics::gLayer;
  if (!vx::graphics::gMaskInitialised || !layer.buffer || !layer.layerCreated) return -1;
  layer.maskDrawing = on != 0;
  layer.maskActive = layer.maskDrawing && layer.layerCreated;
  if (HasDevice()) {
    vx::graphics::FlushBatch();
    BindRenderTarget(layer.maskActive && layer.screenSurface ? layer.screenSurface : RealTargetSurface());
    ApplyClipViewport();
  }
  return 0;
}
