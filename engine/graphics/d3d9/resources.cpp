// Reference counting, surfaces, textures and the device's resource operations: creation,
// locks, uploads from system memory, StretchRect, read-back and ColorFill.
#include <cstring>
#include <new>

#include "graphics/d3d9/device_internal.h"
#include "vexil.h"

namespace vx::d3d9 {

namespace {

// Rectangles are half-open: right and bottom are exclusive, and an empty or inverted rectangle
// fails. For example {0,0,4,4} passes on a 4x4 surface, but {2,0,2,1} fails because left is not
// below right.
bool RectInside(const RECT& r, uint32_t w, uint32_t h) {
  return r.left >= 0 && r.top >= 0 && r.left < r.right && r.top < r.bottom && static_cast<uint32_t>(r.right) <= w &&
         static_cast<uint32_t>(r.bottom) <= h;
}

// Builds the rectangle for the full surface, for calls that were given no rectangle. The casts
// assume the surface sizes fit in int32_t.
RECT Whole(const SurfaceStore* s) {
  return RECT{0, 0, static_cast<int32_t>(s->width), static_cast<int32_t>(s->height)};
}

// Logs why a call was turned down and gives the caller D3DERR_INVALIDCALL, so every refusal below
// leaves a trace in the log.
HRESULT Refuse(const char16_t* what) {
  LogWriteFormat(u"d3d9: %s", what);
  return D3DERR_INVALIDCALL;
}

}  // namespace

// Creates a texture of the given levels; used by the device.
IDirect3DTexture9* MakeTexture(UINT width, UINT height, UINT levels, DWORD usage, D3DFORMAT format, D3DPOOL pool) {
  // Counts the full mip chain by halving each side down to 1. For example 256x64 goes through nine
  // sizes before reaching 1x1, so chain is 9. A request of 0 levels, or of more levels than the
  // chain holds, is clamped to the chain, and then to 15.
  UINT chain = 1;
  for (UINT w = width, h = height; w > 1 || h > 1; w = w > 1 ? w / 2 : 1, h = h > 1 ? h / 2 : 1) ++chain;
  if (levels == 0 || levels > chain) levels = chain;
  if (levels > 15) levels = 15;
  IDirect3DTexture9* t = ObjectMaker::Texture();
  if (!t) return nullptr;
  for (UINT i = 0; i < levels; ++i) {
    // A side that shifts down to 0 is raised to 1. For example level 8 of 256x64 is 1x1, not 1x0.
    UINT w = width >> i, h = height >> i;
    SurfaceStore* store = CreateStore(w ? w : 1, h ? h : 1, format);
    IDirect3DSurface9* s = ObjectMaker::Surface(store);
    // If a level cannot be made, releasing the texture tears down the levels already attached, so
    // nothing built so far leaks.
    if (!s) {
      t->Release();
      return nullptr;
    }
    store->pool = pool;
    store->usage = usage;
    store->type = D3DRTYPE_TEXTURE;
    store->renderTarget = (usage & D3DUSAGE_RENDERTARGET) != 0;
    // Only default-pool levels without D3DUSAGE_DYNAMIC are refused by LockRect.
    store->lockable = pool != D3DPOOL_DEFAULT || (usage & D3DUSAGE_DYNAMIC) != 0;
    // Linking the level to the texture makes that level's AddRef and Release act on the texture's
    // count.
    ObjectMaker::SetContainer(s, t);
    ObjectMaker::SetLevel(t, i, s);
  }
  return t;
}

IDirect3DSurface9* MakeSurface(UINT width, UINT height, D3DFORMAT format) {
  return ObjectMaker::Surface(CreateStore(width, height, format));
}


using vx::d3d9::DescribeFormat;
using vx::d3d9::SurfaceStore;

uint32_t D3DObject::AddRef() { return ++refs_; }

uint32_t D3DObject::Release() {
  // A Release with no references left does nothing and returns 0. It does not underflow the count.
  if (refs_ == 0) return 0;
  uint32_t left = --refs_;
  if (left == 0) {
    // The last Release destroys the object in place and then gives its memory back.
    this->~D3DObject();
    FreeMemory(this);
  }
  return left;
}

// A surface that belongs to a texture shares that texture's reference count, so holding one mip
// level keeps the whole texture alive.
uint32_t IDirect3DSurface9::AddRef() { return container_ ? container_->AddRef() : D3DObject::AddRef(); }
uint32_t IDirect3DSurface9::Release() { return container_ ? container_->Release() : D3DObject::Release(); }

IDirect3DSurface9::~IDirect3DSurface9() { vx::d3d9::DestroyStore(store_); }

// Writes out any pending clear before handing the storage out, so callers that read or write
// pixels see the cleared colour.
SurfaceStore* IDirect3DSurface9::Store() {
  vx::d3d9::ResolveClear(store_);
  return store_;
}

HRESULT IDirect3DSurface9::GetDesc(D3DSURFACE_DESC* desc) {
  if (!desc) return D3DERR_INVALIDCALL;
  desc->Format = store_->format;
  desc->Type = store_->type;
  desc->Usage = store_->usage;
  desc->Pool = store_->pool;
  desc->MultiSampleType = D3DMULTISAMPLE_NONE;
  desc->MultiSampleQuality = 0;
  desc->Width = store_->width;
  desc->Height = store_->height;
  return D3D_OK;
}

HRESULT IDirect3DSurface9::LockRect(D3DLOCKED_RECT* locked, const RECT* rect, DWORD flags) {
  if (!locked) return D3DERR_INVALIDCALL;
  // The outputs are nulled first, so every refused lock leaves pBits null and Pitch 0.
  locked->pBits = nullptr;
  locked->Pitch = 0;
  SurfaceStore* s = Store();
  // Depth surfaces are never lockable, whatever their lockable flag says.
  if (!s->lockable || s->depth) return vx::d3d9::Refuse(u"LockRect of a surface that cannot be locked");
  if (s->locked) return vx::d3d9::Refuse(u"LockRect of a surface that is already locked");
  RECT r = rect ? *rect : vx::d3d9::Whole(s);
  if (!vx::d3d9::RectInside(r, s->width, s->height)) return vx::d3d9::Refuse(u"LockRect outside the surface");
  // Only one lock may be open at a time. UpdateTexture, UpdateSurface, StretchRect and ColorFill
  // refuse a surface while this flag is set.
  s->locked = true;
  locked->Pitch = s->pitch;
  // Pitch stays the full row pitch of the surface, so the caller steps rows of the locked
  // rectangle by Pitch starting from its top-left pixel.
  locked->pBits = vx::d3d9::PixelAt(s, static_cast<uint32_t>(r.left), static_cast<uint32_t>(r.top));
  return D3D_OK;
}

HRESULT IDirect3DSurface9::UnlockRect() {
  // Unlocking a surface that is not locked is refused, and the state is left unchanged.
  if (!store_->locked) return D3DERR_INVALIDCALL;
  store_->locked = false;
  return D3D_OK;
}

IDirect3DTexture9::~IDirect3DTexture9() {
  for (UINT i = 0; i < levelCount_; ++i) {
    if (!levels_[i]) continue;
    // The container link is cut first. Otherwise this Release would forward to the texture that is
    // being destroyed, instead of dropping the level's own reference.
    vx::d3d9::ObjectMaker::SetContainer(levels_[i], nullptr);
    levels_[i]->Release();
  }
}

uint32_t IDirect3DTexture9::GetLevelCount() { return levelCount_; }

HRESULT IDirect3DTexture9::GetLevelDesc(UINT level, D3DSURFACE_DESC* desc) {
  if (level >= levelCount_) return D3DERR_INVALIDCALL;
  return levels_[level]->GetDesc(desc);
}

HRESULT IDirect3DTexture9::GetSurfaceLevel(UINT level, IDirect3DSurface9** surface) {
  if (!surface) return D3DERR_INVALIDCALL;
  *surface = nullptr;
  if (level >= levelCount_) return D3DERR_INVALIDCALL;
  // Taking a reference on the texture is the same count the returned surface's Release gives back,
  // because a level surface forwards to its container.
  AddRef();
  *surface = levels_[level];
  return D3D_OK;
}

HRESULT IDirect3DTexture9::LockRect(UINT level, D3DLOCKED_RECT* locked, const RECT* rect, DWORD flags) {
  if (level >= levelCount_) return D3DERR_INVALIDCALL;
  return levels_[level]->LockRect(locked, rect, flags);
}

HRESULT IDirect3DTexture9::UnlockRect(UINT level) {
  if (level >= levelCount_) return D3DERR_INVALIDCALL;
  return levels_[level]->UnlockRect();
}

// ---- Device resource operations ----

HRESULT IDirect3DDevice9::CreateTexture(UINT width, UINT height, UINT levels, DWORD usage, D3DFORMAT format,
                                        D3DPOOL pool, IDirect3DTexture9** texture, void*) {
  using vx::d3d9::Refuse;
  if (!texture) return D3DERR_INVALIDCALL;
  *texture = nullptr;
  // The size limit here is 4096 per side, tighter than the 16384 that CreateStore accepts.
  if (width == 0 || height == 0 || width > 4096 || height > 4096) return Refuse(u"CreateTexture: bad size");
  if (!vx::d3d9::IsColourFormat(format)) return Refuse(u"CreateTexture: format not offered");
  if (usage & ~(D3DUSAGE_RENDERTARGET | D3DUSAGE_DYNAMIC)) return Refuse(u"CreateTexture: usage not offered");
  if (pool != D3DPOOL_DEFAULT && pool != D3DPOOL_MANAGED && pool != D3DPOOL_SYSTEMMEM)
    return Refuse(u"CreateTexture: pool not offered");
  // Render targets must be in the default pool, dynamic textures must not be managed, and the Ex
  // device refuses the managed pool altogether. Each broken rule is reported separately.
  if ((usage & D3DUSAGE_RENDERTARGET) && pool != D3DPOOL_DEFAULT)
    return Refuse(u"CreateTexture: render targets live in the default pool");
  if ((usage & D3DUSAGE_DYNAMIC) && pool == D3DPOOL_MANAGED)
    return Refuse(u"CreateTexture: dynamic textures cannot be managed");
  if (pool == D3DPOOL_MANAGED && IsEx()) return Refuse(u"CreateTexture: the Ex device has no managed pool");
  IDirect3DTexture9* t = vx::d3d9::MakeTexture(width, height, levels, usage, format, pool);
  // Any failure in MakeTexture is reported as out of memory, since the parameters have already
  // been checked above.
  if (!t) return E_OUTOFMEMORY;
  *texture = t;
  return D3D_OK;
}

HRESULT IDirect3DDevice9::CreateRenderTarget(UINT width, UINT height, D3DFORMAT format,
                                             D3DMULTISAMPLE_TYPE multiSample, DWORD, BOOL lockable,
                                             IDirect3DSurface9** surface, void*) {
  if (!surface) return D3DERR_INVALIDCALL;
  *surface = nullptr;
  if (!vx::d3d9::IsColourFormat(format) || multiSample != D3DMULTISAMPLE_NONE || width == 0 || height == 0)
    return vx::d3d9::Refuse(u"CreateRenderTarget: bad parameters");
  IDirect3DSurface9* s = vx::d3d9::MakeSurface(width, height, format);
  if (!s) return E_OUTOFMEMORY;
  // The store stays in whatever pool CreateStore gave it. Only the render-target flags and the
  // caller's lockable choice are set here.
  s->Store()->renderTarget = true;
  s->Store()->usage = D3DUSAGE_RENDERTARGET;
  s->Store()->lockable = lockable != 0;
  *surface = s;
  return D3D_OK;
}

HRESULT IDirect3DDevice9::CreateDepthStencilSurface(UINT width, UINT height, D3DFORMAT format,
                                                    D3DMULTISAMPLE_TYPE multiSample, DWORD, BOOL,
                                                    IDirect3DSurface9** surface, void*) {
  if (!surface) return D3DERR_INVALIDCALL;
  *surface = nullptr;
  if (!vx::d3d9::IsDepthFormat(format) || multiSample != D3DMULTISAMPLE_NONE || width == 0 || height == 0)
    return vx::d3d9::Refuse(u"CreateDepthStencilSurface: bad parameters");
  IDirect3DSurface9* s = vx::d3d9::MakeSurface(width, height, format);
  if (!s) return E_OUTOFMEMORY;
  // The BOOL parameter is ignored. Depth surfaces are never lockable anyway, because LockRect
  // refuses any store marked as depth.
  s->Store()->usage = D3DUSAGE_DEPTHSTENCIL;
  *surface = s;
  return D3D_OK;
}

HRESULT IDirect3DDevice9::CreateOffscreenPlainSurface(UINT width, UINT height, D3DFORMAT format, D3DPOOL pool,
                                                      IDirect3DSurface9** surface, void*) {
  if (!surface) return D3DERR_INVALIDCALL;
  *surface = nullptr;
  if (!vx::d3d9::IsColourFormat(format) || width == 0 || height == 0 ||
      (pool != D3DPOOL_DEFAULT && pool != D3DPOOL_SYSTEMMEM))
    return vx::d3d9::Refuse(u"CreateOffscreenPlainSurface: bad parameters");
  IDirect3DSurface9* s = vx::d3d9::MakeSurface(width, height, format);
  if (!s) return E_OUTOFMEMORY;
  s->Store()->pool = pool;
  // Plain surfaces can always be locked. The offscreenPlain flag lets them serve as a StretchRect
  // destination or a ColorFill target, like a render target.
  s->Store()->lockable = true;
  s->Store()->offscreenPlain = true;
  *surface = s;
  return D3D_OK;
}

HRESULT IDirect3DDevice9::UpdateTexture(IDirect3DTexture9* source, IDirect3DTexture9* destination) {
  using vx::d3d9::Refuse;
  if (!source || !destination || source == destination) return D3DERR_INVALIDCALL;
  SurfaceStore* s0 = source->Level(0)->Store();
  SurfaceStore* d0 = destination->Level(0)->Store();
  // Only the top level is checked for pool, format and size. Matching top sizes give matching
  // chains, so a destination with no more levels than the source lines up level by level.
  if (s0->pool != D3DPOOL_SYSTEMMEM || d0->pool != D3DPOOL_DEFAULT)
    return Refuse(u"UpdateTexture: needs a system-memory source and a default-pool destination");
  if (s0->format != d0->format || s0->width != d0->width || s0->height != d0->height ||
      destination->GetLevelCount() > source->GetLevelCount())
    return Refuse(u"UpdateTexture: textures do not match");
  for (UINT l = 0; l < destination->GetLevelCount(); ++l) {
    SurfaceStore* s = source->Level(l)->Store();
    SurfaceStore* d = destination->Level(l)->Store();
    // The check runs level by level, so a refusal here leaves the levels before it already copied.
    if (s->locked || d->locked) return Refuse(u"UpdateTexture: a level is locked");
    // Each row copies width times bytes per pixel and steps by each store's own pitch, so row
    // padding is never copied.
    for (uint32_t y = 0; y < d->height; ++y)
      std::memcpy(d->pixels + static_cast<size_t>(y) * d->pitch, s->pixels + static_cast<size_t>(y) * s->pitch,
                  static_cast<size_t>(d->width) * DescribeFormat(d->format).bytesPerPixel);
  }
  return D3D_OK;
}

HRESULT IDirect3DDevice9::UpdateSurface(IDirect3DSurface9* source, const RECT* sourceRect,
                                        IDirect3DSurface9* destination, const POINT* destinationPoint) {
  using vx::d3d9::Refuse;
  if (!source || !destination || source == destination) return D3DERR_INVALIDCALL;
  SurfaceStore* s = source->Store();
  SurfaceStore* d = destination->Store();
  if (s->pool != D3DPOOL_SYSTEMMEM || d->pool != D3DPOOL_DEFAULT || s->depth || d->depth)
    return Refuse(u"UpdateSurface: needs a system-memory source and a default-pool destination");
  if (s->format != d->format) return Refuse(u"UpdateSurface: formats differ");
  if (s->locked || d->locked) return Refuse(u"UpdateSurface: a surface is locked");
  RECT sr = sourceRect ? *sourceRect : vx::d3d9::Whole(s);
  if (!vx::d3d9::RectInside(sr, s->width, s->height)) return Refuse(u"UpdateSurface: source rectangle outside");
  POINT at = destinationPoint ? *destinationPoint : POINT{0, 0};
  // The destination rectangle is the source rectangle moved to the given point. For example source
  // {4,2,12,6} at point {10,20} gives {10,20,18,24}, eight pixels by four rows.
  RECT dr{at.x, at.y, at.x + (sr.right - sr.left), at.y + (sr.bottom - sr.top)};
  if (!vx::d3d9::RectInside(dr, d->width, d->height)) return Refuse(u"UpdateSurface: destination outside");
  // The formats were checked to be equal, so one row byte count serves both surfaces.
  size_t bytes = static_cast<size_t>(sr.right - sr.left) * DescribeFormat(s->format).bytesPerPixel;
  for (int32_t y = 0; y < sr.bottom - sr.top; ++y)
    std::memcpy(vx::d3d9::PixelAt(d, static_cast<uint32_t>(dr.left), static_cast<uint32_t>(dr.top + y)),
                vx::d3d9::PixelAt(s, static_cast<uint32_t>(sr.left), static_cast<uint32_t>(sr.top + y)), bytes);
  return D3D_OK;
}

HRESULT IDirect3DDevice9::StretchRect(IDirect3DSurface9* source, const RECT* sourceRect,
                                      IDirect3DSurface9* destination, const RECT* destinationRect,
                                      D3DTEXTUREFILTERTYPE filter) {
  using vx::d3d9::Refuse;
  if (!source || !destination) return D3DERR_INVALIDCALL;
  SurfaceStore* s = source->Store();
  SurfaceStore* d = destination->Store();
  if (s->pool != D3DPOOL_DEFAULT || d->pool != D3DPOOL_DEFAULT || s->depth || d->depth)
    return Refuse(u"StretchRect: both surfaces must be default-pool colour surfaces");
  if (!d->renderTarget && !d->offscreenPlain) return Refuse(u"StretchRect: destination is no render target");
  if (s->locked || d->locked) return Refuse(u"StretchRect: a surface is locked");
  // Only none, point and linear filtering are accepted. Everything below linear is copied
  // nearest-neighbour.
  if (filter > D3DTEXF_LINEAR) return Refuse(u"StretchRect: filter not offered");
  RECT sr = sourceRect ? *sourceRect : vx::d3d9::Whole(s);
  RECT dr = destinationRect ? *destinationRect : vx::d3d9::Whole(d);
  if (!vx::d3d9::RectInside(sr, s->width, s->height) || !vx::d3d9::RectInside(dr, d->width, d->height))
    return Refuse(u"StretchRect: rectangle outside its surface");
  // Standard interval-overlap test. Two rectangles on the same surface are refused only if they
  // intersect on both axes, so disjoint areas of one surface may be copied.
  if (s == d && sr.left < dr.right && dr.left < sr.right && sr.top < dr.bottom && dr.top < sr.bottom)
    return Refuse(u"StretchRect: overlapping rectangles of one surface");
  vx::d3d9::StretchCopy(s, sr, d, dr, filter == D3DTEXF_LINEAR);
  return D3D_OK;
}

HRESULT IDirect3DDevice9::GetRenderTargetData(IDirect3DSurface9* renderTarget, IDirect3DSurface9* destination) {
  using vx::d3d9::Refuse;
  if (!renderTarget || !destination) return D3DERR_INVALIDCALL;
  SurfaceStore* s = renderTarget->Store();
  SurfaceStore* d = destination->Store();
  if (!s->renderTarget || d->pool != D3DPOOL_SYSTEMMEM) return Refuse(u"GetRenderTargetData: wrong surfaces");
  if (s->format != d->format || s->width != d->width || s->height != d->height)
    return Refuse(u"GetRenderTargetData: surfaces do not match");
  if (d->locked) return Refuse(u"GetRenderTargetData: destination is locked");
  // Sizes and formats match, so StretchCopy takes its plain row-copy path.
  vx::d3d9::StretchCopy(s, vx::d3d9::Whole(s), d, vx::d3d9::Whole(d), false);
  return D3D_OK;
}

HRESULT IDirect3DDevice9::ColorFill(IDirect3DSurface9* surface, const RECT* rect, D3DCOLOR color) {
  using vx::d3d9::Refuse;
  if (!surface) return D3DERR_INVALIDCALL;
  SurfaceStore* s = surface->Store();
  if (s->pool != D3DPOOL_DEFAULT || s->depth || (!s->renderTarget && !s->offscreenPlain))
    return Refuse(u"ColorFill: needs a default-pool render target or plain surface");
  if (s->locked) return Refuse(u"ColorFill: surface is locked");
  RECT r = rect ? *rect : vx::d3d9::Whole(s);
  if (!vx::d3d9::RectInside(r, s->width, s->height)) return Refuse(u"ColorFill: rectangle outside");
  // FillRect does no clipping itself, which is why the rectangle is checked above.
  vx::d3d9::FillRect(s, r.left, r.top, r.right, r.bottom, color);
  return D3D_OK;
}

}  // namespace vx::d3d9
