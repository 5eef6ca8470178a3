// Draw targets, clear and flip: which surface draws go to (the back buffer, the front
// screen or a render-target graph), clearing it, presenting the back buffer to the main
// window through the device's present sink, the front screen's timer, and reading a
// target's pixels back.
#include <algorithm>
#include <cstring>

#include "core/engine_state.h"
#include "graphics/graphics.h"
#include "platform/startup_trace.h"
#include "platform/window.h"
#include "vexil.h"

namespace vx::graphics {

using namespace vx::d3d9;

namespace {

// Shared target state, reached from outside through Targets(): the 16 render-target slots and
// their bound surfaces, the current target's size, the depth graph and whether the front-screen
// timer is armed.
TargetState gTargets{};
// True only while PresentBackBuffer runs; its done lambda clears it on every return path.
bool gPresenting = false;

// Set by SetPresentObserver; when it is set, its return value replaces the window's result in
// PresentToWindow.
PresentObserver gObserver = nullptr;
void* gObserverContext = nullptr;

// At most one lock is held at a time: LockDrawTargetImage refuses while held is true, and
// UnlockDrawTarget resets the whole state.
struct LockState {
  bool held;
  IDirect3DSurface9* surface;  // the surface whose lock is held
  bool copy;                   // a system-memory copy (released at unlock)
};
LockState gLock{};

// The window takes the back buffer's rows as they are (32-bit, or 16-bit it widens itself).
int PresentToWindow(void*, const PresentFrame& f) {
  // The result is 0 unless PresentPixels fails (-1); an observer's return value then overrides it.
  int result = 0;
  auto* window = static_cast<VexilWindow*>(f.window);
  if (window && platform::IsWindowAlive(window)) {
    const int32_t w = f.source.right - f.source.left, h = f.source.bottom - f.source.top;
    const platform::ScreenRect dest{f.destination.left, f.destination.top, f.destination.right, f.destination.bottom};
    // The 32-bit formats take 4 bytes per pixel, every other format 2; R5G6B5 maps to Rgb565 and
    // any other 16-bit format to Xrgb1555.
    const bool wide = f.format == D3DFMT_X8R8G8B8 || f.format == D3DFMT_A8R8G8B8;
    const platform::PixelLayout layout = wide                          ? platform::PixelLayout::Xrgb8888
                                         : f.format == D3DFMT_R5G6B5 ? platform::PixelLayout::Rgb565
                                                                     : platform::PixelLayout::Xrgb1555;
    // Address of the source's top-left pixel: row offset top*pitch plus column offset left*bytes
    // per pixel. For example, left 10, top 2, pitch 2560 and a 32-bit format give 2*2560+10*4 =
    // 5160 bytes in.
    const auto* first = static_cast<const uint8_t*>(f.pixels) + f.source.top * f.pitch + f.source.left * (wide ? 4 : 2);
    if (!platform::PresentPixels(window, first, w, h, f.pitch, &dest, layout)) result = -1;
  }
  // The observer is called even when the window is missing or no longer alive.
  if (gObserver) result = gObserver(gObserverContext, f);
  return result;
}

// A back buffer shown one to one in the main window is drawn in the window's own surface,
// which then needs no copy to be shown; the window recalls it before the surface can go.
void ReturnToDevice(void*, void* pixels) { ReturnLentMemory(pixels); }

LentMemory LendWindowMemory(void*, HWND window, uint32_t width, uint32_t height, D3DFORMAT format) {
  auto* w = static_cast<VexilWindow*>(window);
  platform::LentPixels lent;
  // Only X8R8G8B8 surfaces of a live window are lent; anything else returns a value-initialised
  // LentMemory.
  if (format != D3DFMT_X8R8G8B8 || !w || !platform::IsWindowAlive(w) ||
      !platform::LendWindowPixels(w, static_cast<int>(width), static_cast<int>(height), ReturnToDevice, nullptr, &lent))
    return LentMemory{};
  return LentMemory{lent.pixels, lent.pitch};
}

// Where the screen goes in a window whose size the player decides (desktop full screen, a
// resized window): the largest whole multiple of its size that fits, centred (the window
// blacks the rest). Nothing else: the window then has the size the screen asks for.
bool PlayerSizedDestination(int32_t sourceWidth, int32_t sourceHeight, RECT* destination) {
  auto* window = static_cast<VexilWindow*>(MainWindow());
  if (!window || !platform::PlayerSizesWindow(window) || sourceWidth <= 0 || sourceHeight <= 0) return false;
  const platform::ScreenRect client = platform::GetClientScreenRect(window);
  const int32_t cw = client.right - client.left, ch = client.bottom - client.top;
  if (cw <= 0 || ch <= 0) return false;
  // Example: a 320x240 source in a 1000x700 client gives scale min(3,2)=2, so 640x480 at
  // x=(1000-640)/2=180 and y=(700-480)/2=110, which is RECT{180,110,820,590}.
  int32_t scale = std::min(cw / sourceWidth, ch / sourceHeight);
  // The scale drops below 1 when the client is smaller than the source in either direction; the
  // image is then kept at 1:1 from 0,0 and overflows the client.
  if (scale < 1) scale = 1;
  const int32_t w = sourceWidth * scale, h = sourceHeight * scale;
  const int32_t x = cw > w ? (cw - w) / 2 : 0, y = ch > h ? (ch - h) / 2 : 0;
  *destination = RECT{x, y, x + w, y + h};
  return true;
}

// The size of a target; false for values that are no target.
bool TargetSize(int target, int32_t* w, int32_t* h) {
  if (IsScreenTarget(target)) {
    *w = SurfaceWidth();
    *h = SurfaceHeight();
    return true;
  }
  const GraphRecord* g = GraphOf(target);
  if (!g) return false;
  *w = g->width;
  *h = g->height;
  return true;
}

IDirect3DSurface9* SurfaceOf(int target) {
  // The sub back buffer, when present, is the surface draws go to; PresentBackBuffer stretches it
  // into the real back buffer.
  if (IsScreenTarget(target)) return Device().subBackBuffer ? Device().subBackBuffer : Device().backBuffer;
  const GraphRecord* g = GraphOf(target);
  // A graph that is not drawValid yields null. Only tile 0 is drawn to, and its multisample
  // surface is preferred.
  if (!g || !g->image || !g->image->format.drawValid) return nullptr;
  const GraphTile& t = g->image->tiles[0];
  return t.multisampleSurface ? t.multisampleSurface : t.surface;
}

void ArmFrontTimer() {
  VexilWindow* window = MainWindow();
  if (window && platform::IsWindowAlive(window)) {
    // frontTimerArmed is set only when the timer was actually set on a live window.
    platform::SetWindowTimer(window, kFrontScreenTimerId, 32);
    gTargets.frontTimerArmed = true;
  }
}

void DisarmFrontTimer() {
  // The flag is cleared even when the window is already gone, so a later ArmFrontTimer can set the
  // timer again.
  if (!gTargets.frontTimerArmed) return;
  VexilWindow* window = MainWindow();
  if (window && platform::IsWindowAlive(window)) platform::KillWindowTimer(window, kFrontScreenTimerId);
  gTargets.frontTimerArmed = false;
}

}  // namespace

TargetState& Targets() { return gTargets; }
bool Presenting() { return gPresenting; }

void ResetTargets() {
  DisarmFrontTimer();
  // Every slot is cleared; surfaces[0] stays null until BindRenderTarget runs.
  for (int i = 0; i < 16; ++i) {
    gTargets.renderTargets[i] = -1;
    gTargets.surfaces[i] = nullptr;
  }
  gTargets.renderTargets[0] = kDrawTargetFront;
  gTargets.targetWidth = SurfaceWidth();
  gTargets.targetHeight = SurfaceHeight();
  gTargets.depthGraph = -1;
}

// The values -2 to -5 are screen targets. -1 is not: LockDrawTargetImage reads it as the current
// slot-0 target.
bool IsScreenTarget(int target) { return target == -2 || target == -3 || target == -4 || target == -5; }

IDirect3DSurface9* RealTargetSurface() { return SurfaceOf(gTargets.renderTargets[0]); }

void BindRenderTarget(IDirect3DSurface9* surface) {
  IDirect3DDevice9* d = Device().device;
  if (!d || !surface) return;
  // Queued draws are flushed first so that they land on the old target.
  FlushBatch();
  d->SetRenderTarget(0, surface);
  gTargets.surfaces[0] = surface;
  // In Direct3D 9, SetRenderTarget on slot 0 resets the device viewport, so the cached viewport is
  // stale afterwards.
  ForgetViewport();
  // The depth surface: the target graph's own, none when the target outgrows the screen's
  // Z buffer, else the screen's Z buffer.
  IDirect3DSurface9* depth = Device().zBuffer;
  D3DSURFACE_DESC desc{};
  surface->GetDesc(&desc);
  // The graph is found from slot 0, not from the surface passed in, so callers must set slot 0
  // before binding.
  const GraphRecord* g = IsScreenTarget(gTargets.renderTargets[0]) ? nullptr : GraphOf(gTargets.renderTargets[0]);
  // The graph's own depth surface is used only while no mask screen is active.
  if (g && g->image && g->image->tiles[0].depth && !MaskScreen()) {
    depth = g->image->tiles[0].depth;
  } else if (depth) {
    D3DSURFACE_DESC z{};
    depth->GetDesc(&z);
    // A Direct3D 9 depth surface may not be smaller than the render target. For example, a
    // 1024x768 target with an 800x600 Z buffer is drawn with no depth at all.
    if (desc.Width > z.Width || desc.Height > z.Height) depth = nullptr;
  }
  d->SetDepthStencilSurface(depth);
}

void ForgetTargetGraph(Handle graph) {
  // The graph is removed from the depth slot and from slots 1 to 15 even when it is not the draw
  // target.
  if (gTargets.depthGraph == graph) gTargets.depthGraph = -1;
  for (int i = 1; i < 16; ++i)
    if (gTargets.renderTargets[i] == graph) gTargets.renderTargets[i] = -1;
  if (gTargets.renderTargets[0] != graph) return;
  if (HasDevice()) {
    // The graph is going: draws return to the front screen.
    FlushBatch();
    gTargets.renderTargets[0] = kDrawTargetFront;
    const bool mask = MaskDrawing();
    // Mask drawing is switched off around the rebind and restored afterwards; SelectDrawTarget
    // uses the same pattern.
    if (mask) SetMaskDrawing(0);
    BindRenderTarget(Device().subBackBuffer ? Device().subBackBuffer : Device().backBuffer);
    const int32_t w = SurfaceWidth(), h = SurfaceHeight();
    const bool sameSize = w == gTargets.targetWidth && h == gTargets.targetHeight;
    gTargets.targetWidth = w;
    gTargets.targetHeight = h;
    // A change of size resets the clip rect; an unchanged size only reapplies the existing clip
    // viewport.
    if (!sameSize)
      ResetClipRect();
    else
      ApplyClipViewport();
    ArmFrontTimer();
    if (mask) SetMaskDrawing(1);
  } else {
    // Without a device only the slot is reset, and no surface is bound.
    gTargets.renderTargets[0] = kDrawTargetFront;
  }
}

int SetRenderTargetSlot(int slot, Handle graph) {
  // Further render targets serve programmable shaders, which this device does not have.
  if (slot < 1 || slot > 15 || !HasDevice() || !Device().programmableShaders) return -1;
  if (slot >= Device().summary.renderTargetCount) return -1;
  gTargets.renderTargets[slot] = graph;
  return 0;
}

int RepaintFromBackBuffer() {
  if (!HasDevice()) return -1;
  return PresentBackBuffer();
}

void FrontScreenTimer() {
  VexilWindow* window = MainWindow();
  // The timer is killed on every tick and re-armed only while slot 0 is still the front screen, so
  // switching to another target stops it after one tick.
  if (window && platform::IsWindowAlive(window)) platform::KillWindowTimer(window, kFrontScreenTimerId);
  gTargets.frontTimerArmed = false;
  if (!HasDevice() || gTargets.renderTargets[0] != kDrawTargetFront) return;
  // The back buffer is presented only while the application is shown, but the timer is re-armed in
  // either case.
  if (ApplicationShown()) PresentBackBuffer();
  ArmFrontTimer();
}

void InstallPresentSink() { SetPresentSink(PresentToWindow, nullptr, LendWindowMemory); }

void SetPresentObserver(PresentObserver observer, void* context) {
  gObserver = observer;
  gObserverContext = context;
  // The sink is reinstalled after the observer changes, using the same functions as
  // InstallPresentSink.
  InstallPresentSink();
}

int LockDrawTargetImage(const VexilRect* rect, int target, int readOnly, int tile, image::BaseImage* out) {
  // The output is zeroed first, so every failure leaves an empty image.
  std::memset(out, 0, sizeof(*out));
  if (!HasDevice() || gLock.held) return -1;
  FlushBatch();
  // Pending draws are flushed and the scene is closed so that the pixels read include them.
  CloseScene();
  if (target == -1) target = gTargets.renderTargets[0];
  int32_t w = 0, h = 0;
  if (!TargetSize(target, &w, &h)) return -1;
  const VexilRect r = rect ? *rect : VexilRect{0, 0, w, h};
  // The rect must be non-empty and lie inside the target, with right and bottom exclusive. On a
  // 640x480 target, {0,0,640,480} passes and {0,0,641,480} fails.
  if (r.left < 0 || r.top < 0 || r.right > w || r.bottom > h || r.left >= r.right || r.top >= r.bottom) return -1;
  IDirect3DSurface9* surface = nullptr;
  if (IsScreenTarget(target)) {
    surface = Device().subBackBuffer ? Device().subBackBuffer : Device().backBuffer;
  } else {
    const GraphRecord* g = GraphOf(target);
    // The tile index is checked only for graphs; screen targets ignore it.
    if (!g || tile < 0 || tile >= g->image->tileCount) return -1;
    const GraphTile& t = g->image->tiles[tile];
    surface = t.multisampleSurface ? t.multisampleSurface : t.surface;
  }
  if (!surface) return -1;
  D3DSURFACE_DESC desc{};
  surface->GetDesc(&desc);
  image::ColorData cd{};
  if (!FormatColorData(desc.Format, &cd)) return -1;
  const RECT area{r.left, r.top, r.right, r.bottom};
  D3DLOCKED_RECT locked{};
  IDirect3DDevice9* d = Device().device;
  bool copy = false;
  // A direct lock of the area is tried only when useBackBufferLock is set. Otherwise, or if that
  // lock fails, the area is stretched into a new render target of the area's size, read back into
  // system memory, and that memory surface is locked whole.
  if (!(Device().useBackBufferLock && surface->LockRect(&locked, &area, readOnly ? D3DLOCK_READONLY : 0) == 0)) {
    IDirect3DSurface9* target2 = nullptr;
    IDirect3DSurface9* memory = nullptr;
    const UINT cw = static_cast<UINT>(r.right - r.left), ch = static_cast<UINT>(r.bottom - r.top);
    if (FAILED(d->CreateRenderTarget(cw, ch, desc.Format, D3DMULTISAMPLE_NONE, 0, FALSE, &target2, nullptr)))
      return LogWrite(u"バックバッファロック用描画可能サーフェスの作成に失敗しました\n");
    if (FAILED(d->CreateOffscreenPlainSurface(cw, ch, desc.Format, D3DPOOL_SYSTEMMEM, &memory, nullptr))) {
      target2->Release();
      return LogWrite(u"バックバッファロック用システムメモリサーフェスの作成に失敗しました\n");
    }
    const bool ok = d->StretchRect(surface, &area, target2, nullptr, D3DTEXF_NONE) == 0 &&
                    d->GetRenderTargetData(target2, memory) == 0 && memory->LockRect(&locked, nullptr, 0) == 0;
    // The temporary render target is released on every path; the memory surface stays locked until
    // UnlockDrawTarget.
    target2->Release();
    if (!ok) {
      memory->Release();
      return -1;
    }
    surface = memory;
    copy = true;
  }
  // In both paths the locked pixels start at the rect's top-left, so width, height and pitch
  // describe the same area.
  gLock = LockState{true, surface, copy};
  out->colorData = cd;
  out->width = r.right - r.left;
  out->height = r.bottom - r.top;
  out->pitch = locked.Pitch;
  out->pixels = locked.pBits;
  return 0;
}

}  // namespace vx::graphics

using namespace vx::graphics;

int SelectDrawTarget(int target) {
  if (!HasDevice()) return -1;
  WaitIfInactive();
  int32_t w = 0, h = 0;
  if (!IsScreenTarget(target)) {
    const GraphRecord* g = GraphOf(target);
    // Graphs must be drawValid to become a target; screen targets skip this check.
    if (!g || !g->image->format.drawValid) return -1;
  }
  if (!TargetSize(target, &w, &h)) return -1;
  const bool mask = MaskDrawing();
  if (mask) SetMaskDrawing(0);
  TargetState& t = Targets();
  t.renderTargets[0] = target;
  const bool sameSize = w == t.targetWidth && h == t.targetHeight;
  t.targetWidth = w;
  t.targetHeight = h;
  vx::graphics::FlushBatch();
  CloseScene();
  // Texture stage 0 is unbound before the new surface is bound, so a graph that becomes the target
  // is no longer set as a texture.
  SetTextureCached(0, nullptr);
  BindRenderTarget(RealTargetSurface());
  if (target == kDrawTargetFront) {
    // Only the front screen arms the timer, and only when it is not already armed. Selecting
    // another target does not kill it; FrontScreenTimer stops re-arming instead.
    if (!t.frontTimerArmed) vx::graphics::ArmFrontTimer();
  }
  if (!sameSize)
    ResetClipRect();
  else
    ApplyClipViewport();
  // The 3D camera would follow the new target size here; 3D is not built.
  if (mask) SetMaskDrawing(1);
  return 0;
}

int GetDrawTargetSize(int target, int* width, int* height) {
  int32_t w = 0, h = 0;
  if (!vx::graphics::TargetSize(target, &w, &h)) return -1;
  // Either output pointer may be null.
  if (width) *width = w;
  if (height) *height = h;
  return 0;
}

int ClearScreen(const VexilRect* rect) {
  if (!HasDevice()) return -1;
  vx::graphics::FlushBatch();
  CloseScene();
  IDirect3DDevice9* d = Device().device;
  IDirect3DSurface9* real = RealTargetSurface();
  IDirect3DSurface9* mask = MaskScreen();
  // With a mask screen in use, the real target is bound for the clear and the mask is rebound
  // after it.
  if (mask) BindRenderTarget(real);
  const TargetState& t = Targets();
  // In Direct3D 9, Clear is confined to the viewport, so the viewport is widened to the whole
  // target before clearing.
  const D3DVIEWPORT9 whole{0, 0, static_cast<DWORD>(t.targetWidth), static_cast<DWORD>(t.targetHeight), 0.0f, 1.0f};
  d->SetViewport(&whole);
  ForgetViewport();
  D3DRECT area{0, 0, t.targetWidth, t.targetHeight};
  // A rect counts only when its left and top are non-negative; for example, {-1,0,...} clears the
  // whole target.
  const bool partial = rect && rect->left >= 0 && rect->top >= 0;
  if (partial) area = D3DRECT{rect->left, rect->top, rect->right, rect->bottom};
  d->Clear(partial ? 1 : 0, partial ? &area : nullptr, D3DCLEAR_TARGET, 0x00000000u, 1.0f, 0);
  IDirect3DSurface9* depth = nullptr;
  // GetDepthStencilSurface adds a reference, which is released once the depth is cleared.
  if (d->GetDepthStencilSurface(&depth) == 0 && depth) {
    d->Clear(partial ? 1 : 0, partial ? &area : nullptr, D3DCLEAR_ZBUFFER, 0, 1.0f, 0);
    depth->Release();
  }
  if (mask) {
    d->SetRenderTarget(0, mask);
    ForgetViewport();
  }
  ApplyClipViewport();
  return 0;
}

int vx::graphics::PresentBackBuffer() {
  gPresenting = true;
  auto done = [](int result) {
    gPresenting = false;
    return result;
  };
  if (!HasDevice() || vx::EngineEnding()) return done(-1);
  GraphicsDevice& dev = Device();
  const ScreenMode& screen = Screen();
  // Low-resolution emulation presents only the top-left 320x240 of the surface.
  const RECT source = screen.lowResEmulation ? RECT{0, 0, 320, 240} : RECT{0, 0, SurfaceWidth(), SurfaceHeight()};
  const int scale = Windowed() ? WindowScale() : 1;
  // Examples: windowed at scale 2 with a 640x480 surface gives 1280x960; low-res full screen gives
  // 640x480; low-res windowed at scale 2 also gives 640x480.
  RECT destination = screen.lowResEmulation && !Windowed()
                         ? RECT{0, 0, 640, 480}
                         : RECT{0, 0, (source.right - source.left) * scale, (source.bottom - source.top) * scale};
  // In a window the player sizes, the centred whole-multiple rect replaces this destination;
  // otherwise it stays as set.
  if (Windowed())
    PlayerSizedDestination(source.right - source.left, source.bottom - source.top, &destination);
  vx::graphics::FlushBatch();
  CloseScene();
  // The sub back buffer is copied into the back buffer first; if that copy fails, nothing is
  // presented.
  if (dev.subBackBuffer && FAILED(dev.device->StretchRect(dev.subBackBuffer, nullptr, dev.backBuffer, nullptr,
                                                           D3DTEXF_NONE)))
    return done(-1);
  // With no swap chain, or while minimised, the call reports success without presenting.
  if (!dev.swapChain) return done(0);
  if (vx::ApplicationMinimised()) return done(0);
  if (FAILED(dev.swapChain->Present(&source, &destination, MainWindow(), nullptr, 0))) return done(-1);
  return done(0);
}

int FlipScreen() {
  // The refresh period measured beside start-up is in place before the program's first frame
  // (a repaint of the window before it does not wait for it).
  vx::graphics::FinishVBlankMeasurement();
  const int result = vx::graphics::PresentBackBuffer();
  // The program's own first frame ends the start-up trace (repaints of the window do not).
  if (result == 0) vx::platform::TraceFirstFrame();
  return result;
}

int LockDrawTarget(const VexilRect* rect, int target, int readOnly, int tile, LockedPixels* out) {
  // The output is reset first, so a failed lock leaves it empty.
  if (!out) return -1;
  *out = LockedPixels{};
  vx::image::BaseImage image{};
  if (LockDrawTargetImage(rect, target, readOnly, tile, &image) < 0) return -1;
  out->pixels = image.pixels;
  out->pitch = image.pitch;
  out->width = image.width;
  out->height = image.height;
  out->bitsPerPixel = image.colorData.pixelBytes * 8;
  return 0;
}

int UnlockDrawTarget() {
  vx::graphics::LockState& lock = vx::graphics::gLock;
  // Unlocking with nothing held is not an error.
  if (!lock.held) return 0;
  lock.surface->UnlockRect();
  // Only the system-memory copy is released; the device's own surfaces are only unlocked.
  if (lock.copy) lock.surface->Release();
  lock = vx::graphics::LockState{};
  return 0;
}
