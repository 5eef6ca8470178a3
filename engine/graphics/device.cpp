// The graphics device and screen set-up: start and end of the layer, the factory and the
// device with the windowed present parameters, the texture format table, the read-back
// timing, the Z buffer, the vertical-blank measurement and wait, screen-mode changes and
// the restore after a device loss.
#include <cstring>
#include <system_error>
#include <thread>

#include "files/files.h"
#include "core/engine_state.h"
#include "graphics/graphics.h"
#include "platform/clock.h"
#include "platform/com_classes.h"
#include "platform/startup_trace.h"
#include "vexil.h"

namespace vx::graphics {

using namespace vx::d3d9;

namespace {

// Optional platform callbacks; a null dwmEnableComposition makes SetComposition do nothing, and a
// null coCreateInstance makes CreateDirect3D fail to get the vertical-blank object.
GraphicsHooks gHooks{};
ScreenMode gScreen{};
WindowOutput gOutput{};
GraphicsDevice gDevice{};
TextureFormatTable gFormats{};
bool gInitialised = false;
// Read only by CreateDevice9 when it builds the presentation parameters, so a change through
// SetWaitVSync reaches the screen only when the device is next made.
bool gWaitVSync = true;
// Combined with the device caps in both SetBlendOpSupportForTesting and CreateDevice9, so turning
// it off forces the emulated path even on hardware that supports the blend operation.
bool gBlendOpForTest = true;
HandleManager gShaderHandles, gVertexBufferHandles, gIndexBufferHandles;

// Nulls the module after freeing it, so the checks of gDevice.module in ReleaseDirect3D do not
// free the library a second time.
void FreeDeviceLibrary() {
  platform::FreeSystemLibrary(gDevice.module);
  gDevice.module = nullptr;
}

// Converts monotonic ticks to microseconds: with a 10 MHz frequency, 25,000,000 ticks give
// 2,500,000. TimeReadBack's two durations use this unit.
uint64_t NowMicroseconds() { return platform::MonotonicTicks() * 1000000u / platform::MonotonicFrequency(); }

// The class and interface of the vertical-blank object, as the component registry knows them
// (identifiers of our own: the object is this layer's stand-in).
constexpr platform::Guid kDirectDrawClass{0x56584444, 0x0007, 0x4766, {0x78, 0x76, 0x62, 0x6c, 0x61, 0x6e, 0x6b, 0x01}};
// MakeDirectDraw compares the requested interface against this exact value, and CreateDirect3D
// asks for it through coCreateInstance.
constexpr platform::Guid kDirectDraw7Interface{0x56584444, 0x0007, 0x4766,
                                               {0x78, 0x76, 0x62, 0x6c, 0x61, 0x6e, 0x6b, 0x07}};

// Class factory registered for kDirectDrawClass; it clears the out pointer first, so every failure
// path leaves *object null, and it succeeds only for the one interface it knows.
int32_t MakeDirectDraw(const platform::Guid& interfaceId, void** object) {
  *object = nullptr;
  if (!(interfaceId == kDirectDraw7Interface)) return static_cast<int32_t>(0x80004002u);  // no such interface
  IDirectDraw7* dd = nullptr;
  if (CreateDirectDraw7(&dd) != 0 || !dd) return E_OUTOFMEMORY;
  *object = dd;
  return 0;
}

// Releases and nulls through the reference, so a second call on the same member finds null and
// releases nothing. The many release paths below depend on this.
template <typename T>
void ReleaseObject(T*& object) {
  if (object) object->Release();
  object = nullptr;
}

// ---- Texture format table ----

struct RoleRule {
  const char16_t* chosen;   // "%s" takes the format name
  const char16_t* missing;  // logged when no candidate is usable
  // When set and no candidate is usable, FillFormatTable stops and returns the logged result,
  // which fails device creation.
  bool required;
  // Selects D3DUSAGE_RENDERTARGET for the format check instead of plain texture usage.
  bool renderTarget;
  // Shorter lists are zero-padded; the zero entries are D3DFMT_UNKNOWN, which Usable rejects, so
  // the padding is never chosen.
  D3DFORMAT candidates[5];
};

// Roles 0-24 (25 and 26 copy others, 27 is the Z buffer). Role 11's list depends on the
// back buffer and is filled in at run time.
const RoleRule kRoles[25] = {
    {u"16bit カラーフォーマットは %s です", u"使用できる 16bit カラーフォーマットが見つかりませんでした\n", true, false,
     {D3DFMT_R5G6B5, D3DFMT_X1R5G5B5}},
    {u"32bit カラーフォーマットは %s です", nullptr, false, false, {D3DFMT_X8R8G8B8}},
    {u"アルファ付き 16bit カラーフォーマットは %s です",
     u"使用できるアルファ付き 16bit カラーフォーマットが見つかりませんでした\n", true, false,
     {D3DFMT_A4R4G4B4, D3DFMT_A8R8G8B8}},
    {u"アルファ付き 32bit カラーフォーマットは %s です",
     u"使用できるアルファ付き 32bit カラーフォーマットが見つかりませんでした\n", true, false,
     {D3DFMT_A8R8G8B8, D3DFMT_A4R4G4B4}},
    {u"アルファテスト用 16bit カラーフォーマットは %s です",
     u"使用できるアルファテスト用 16bit カラーフォーマットが見つかりませんでした\n", true, false,
     {D3DFMT_A1R5G5B5, D3DFMT_A8R8G8B8, D3DFMT_A4R4G4B4}},
    {u"アルファテスト用 32bit カラーフォーマットは %s です",
     u"使用できるアルファテスト用 32bit カラーフォーマットが見つかりませんでした\n", true, false,
     {D3DFMT_A8R8G8B8, D3DFMT_A1R5G5B5, D3DFMT_A4R4G4B4}},
    {u"ＤＸＴ１テクスチャフォーマットは%s", nullptr, false, false, {D3DFMT_DXT1}},
    {u"ＤＸＴ２テクスチャフォーマットは%s", nullptr, false, false, {D3DFMT_DXT2}},
    {u"ＤＸＴ３テクスチャフォーマットは%s", nullptr, false, false, {D3DFMT_DXT3}},
    {u"ＤＸＴ４テクスチャフォーマットは%s", nullptr, false, false, {D3DFMT_DXT4}},
    {u"ＤＸＴ５テクスチャフォーマットは%s", nullptr, false, false, {D3DFMT_DXT5}},
    {u"描画用 16bit カラーフォーマットは %s です", u"使用できる描画用 16bit カラーフォーマットがありませんでした\n", false,
     true, {}},
    {u"描画用 32bit カラーフォーマットは %s です", u"使用できる描画用 32bit カラーフォーマットがありませんでした\n", false,
     true, {D3DFMT_X8R8G8B8, D3DFMT_R5G6B5, D3DFMT_X1R5G5B5}},
    {u"描画用アルファ付き 32bit カラーフォーマットは %s です",
     u"使用できる描画用アルファ付き 32bit カラーフォーマットがありませんでした\n", false, true,
     {D3DFMT_A8R8G8B8, D3DFMT_A4R4G4B4}},
    {u"描画用 ABGR 16bit 整数カラーフォーマットは %s です",
     u"使用できる描画用 ABGR 16bit 整数カラーフォーマットがありませんでした\n", false, true, {D3DFMT_A16B16G16R16}},
    {u"描画用 ABGR 16bit 浮動小数点カラーフォーマットは %s です",
     u"使用できる描画用 ABGR 16bit 浮動小数点カラーフォーマットがありませんでした\n", false, true,
     {D3DFMT_A16B16G16R16F}},
    {u"描画用 ABGR 32bit 浮動小数点カラーフォーマットは %s です",
     u"使用できる描画用 ABGR 32bit 浮動小数点カラーフォーマットがありませんでした\n", false, true,
     {D3DFMT_A32B32G32R32F, D3DFMT_A16B16G16R16F}},
    {u"描画用 1チャンネル 8bit 整数カラーフォーマットは %s です",
     u"使用できる描画用 1チャンネル 8bit 整数カラーフォーマットがありませんでした\n", false, true,
     {D3DFMT_L8, D3DFMT_A8L8, D3DFMT_A8R8G8B8}},
    {u"描画用 1チャンネル 16bit 整数カラーフォーマットは %s です",
     u"使用できる描画用 1チャンネル 16bit 整数カラーフォーマットがありませんでした\n", false, true,
     {D3DFMT_L16, D3DFMT_G16R16, D3DFMT_A16B16G16R16}},
    {u"描画用 1チャンネル 16bit 浮動小数点カラーフォーマットは %s です",
     u"使用できる描画用 1チャンネル 16bit 浮動小数点カラーフォーマットがありませんでした\n", false, true,
     {D3DFMT_R16F, D3DFMT_G16R16F, D3DFMT_A16B16G16R16F, D3DFMT_A32B32G32R32F}},
    {u"描画用 1チャンネル 32bit 浮動小数点カラーフォーマットは %s です",
     u"使用できる描画用 1チャンネル 32bit 浮動小数点カラーフォーマットがありませんでした\n", false, true,
     {D3DFMT_R32F, D3DFMT_G32R32F, D3DFMT_A32B32G32R32F, D3DFMT_A16B16G16R16F}},
    {u"描画用 2チャンネル 8bit 整数カラーフォーマットは %s です",
     u"使用できる描画用 2チャンネル 8bit 整数カラーフォーマットがありませんでした\n", false, true,
     {D3DFMT_A8L8, D3DFMT_A8R8G8B8}},
    {u"描画用 2チャンネル 16bit 整数カラーフォーマットは %s です",
     u"使用できる描画用 2チャンネル 16bit 整数カラーフォーマットがありませんでした\n", false, true,
     {D3DFMT_G16R16, D3DFMT_A16B16G16R16}},
    {u"描画用 2チャンネル 16bit 浮動小数点カラーフォーマットは %s です",
     u"使用できる描画用 2チャンネル 16bit 浮動小数点カラーフォーマットがありませんでした\n", false, true,
     {D3DFMT_G16R16F, D3DFMT_A16B16G16R16F, D3DFMT_A32B32G32R32F}},
    {u"描画用 2チャンネル 32bit 浮動小数点カラーフォーマットは %s です",
     u"使用できる描画用 2チャンネル 32bit 浮動小数点カラーフォーマットがありませんでした\n", false, true,
     {D3DFMT_G32R32F, D3DFMT_A32B32G32R32F, D3DFMT_A16B16G16R16F}},
};

// A candidate counts only if the HAL adapter accepts it as a texture of the given usage alongside
// the current back-buffer format; a zero candidate is rejected before the device is asked.
bool Usable(D3DFORMAT backFormat, DWORD usage, D3DFORMAT candidate) {
  return candidate != D3DFMT_UNKNOWN &&
         gDevice.direct3d->CheckDeviceFormat(0, D3DDEVTYPE_HAL, backFormat, usage, D3DRTYPE_TEXTURE, candidate) == 0;
}

// Fills gFormats from the back-buffer format in gDevice, so CreateDevice9 must set
// backBufferFormat first. A return below zero means the Z buffer or a required role had no format.
int FillFormatTable(int colourBits) {
  // Zeroing makes every role start as D3DFMT_UNKNOWN (zero), which the `!chosen` tests and the
  // Z-buffer check rely on.
  std::memset(&gFormats, 0, sizeof(gFormats));
  const D3DFORMAT back = gDevice.backBufferFormat;
  // The Z buffer first.
  const D3DFORMAT depthCandidates[] = {D3DFMT_D16, D3DFMT_D24X8, D3DFMT_D32};
  for (D3DFORMAT f : depthCandidates) {
    // A depth format must be creatable as a depth-stencil surface and also match the back buffer;
    // the first of D16, D24X8, D32 that passes both checks wins.
    if (gDevice.direct3d->CheckDeviceFormat(0, D3DDEVTYPE_HAL, back, D3DUSAGE_DEPTHSTENCIL, D3DRTYPE_SURFACE, f) == 0 &&
        gDevice.direct3d->CheckDepthStencilMatch(0, D3DDEVTYPE_HAL, back, back, f) == 0) {
      gFormats.format[kZBuffer] = f;
      break;
    }
  }
  if (!gFormats.format[kZBuffer]) return LogWrite(u"使用できる Zバッファフォーマットが見つかりませんでした\n");
  LogWriteFormat(u"Ｚバッファのフォーマットは %s です", FormatName(gFormats.format[kZBuffer]));

  for (int role = 0; role < 25; ++role) {
    const RoleRule& rule = kRoles[role];
    const DWORD usage = rule.renderTarget ? D3DUSAGE_RENDERTARGET : 0;
    D3DFORMAT candidates[5] = {};
    std::memcpy(candidates, rule.candidates, sizeof(candidates));
    // Role 11 prefers the back buffer's own 16-bit layout: an R5G6B5 back buffer gives R5G6B5,
    // X1R5G5B5, X8R8G8B8, and any other back buffer gives X1R5G5B5 first.
    if (role == kTarget16) {
      const bool r565 = back == D3DFMT_R5G6B5;
      candidates[0] = r565 ? D3DFMT_R5G6B5 : D3DFMT_X1R5G5B5;
      candidates[1] = r565 ? D3DFMT_X1R5G5B5 : D3DFMT_R5G6B5;
      candidates[2] = D3DFMT_X8R8G8B8;
    }
    D3DFORMAT chosen = D3DFMT_UNKNOWN;
    for (D3DFORMAT c : candidates)
      if (Usable(back, usage, c)) {
        chosen = c;
        break;
      }
    // Fallbacks of the roles that always get a format.
    if (!chosen && role == kColour32) chosen = gFormats.format[kColour16];
    if (!chosen && role == kDxt1) chosen = gFormats.format[kAlphaTest16];
    if (!chosen && role >= kDxt2 && role <= kDxt5) chosen = gFormats.format[kAlpha32];
    gFormats.format[role] = chosen;
    if (role >= kDxt1 && role <= kDxt5) {
      // The compressed roles count as native only when the chosen format is their own DXT format.
      // A DXT3 that fell back to kAlpha32's format logs the not-usable text instead of its name.
      const bool native = chosen == rule.candidates[0];
      char16_t text[32];
      const char16_t* names[] = {u"D3DFMT_DXT1 です", u"D3DFMT_DXT2 です", u"D3DFMT_DXT3 です", u"D3DFMT_DXT4 です",
                                 u"D3DFMT_DXT5 です"};
      const char16_t* said = native ? names[role - kDxt1] : u"使えません";
      size_t n = 0;
      while (said[n] && n + 1 < 32) text[n] = said[n], ++n;
      text[n] = 0;
      LogWriteFormat(rule.chosen, text);
      continue;
    }
    // Optional roles with no format stay zero and log their missing text if they have one; only
    // required roles end the table.
    if (!chosen) {
      if (rule.required) return LogWrite(rule.missing);
      if (rule.missing) LogWrite(rule.missing);
      continue;
    }
    LogWriteFormat(rule.chosen, FormatName(chosen));
  }
  // Picks the screen-sized roles by the requested depth: colourBits 32 takes kTarget32 and
  // kAlphaTest32, and any other value takes the 16-bit entries.
  gFormats.format[kScreenTarget] = colourBits == 32 ? gFormats.format[kTarget32] : gFormats.format[kTarget16];
  gFormats.format[kScreenAlphaTest] =
      colourBits == 32 ? gFormats.format[kAlphaTest32] : gFormats.format[kAlphaTest16];
  return 0;
}

// ---- Read-back timing ----

// One timed pass: A by locking the back buffer, B through a temporary render target.
void TimeReadBack(int64_t* lockTime, int64_t* copyTime) {
  *lockTime = *copyTime = -1;
  // Times two ways of reading a square of the back buffer. Each result stays -1 when its path
  // fails.
  IDirect3DDevice9* d = gDevice.device;
  int32_t side = 256;
  const int32_t w = SurfaceWidth(), h = SurfaceHeight();
  while (side > 1 && (w < side || h < side)) side /= 2;
  const D3DFORMAT f = gDevice.backBufferFormat;
  const RECT rect{0, 0, side, side};
  // 256 pixels at 4 bytes each, enough for one row at the largest side.
  uint8_t row[256 * 4];

  IDirect3DSurface9* memory = nullptr;
  if (d->CreateOffscreenPlainSurface(side, side, f, D3DPOOL_SYSTEMMEM, &memory, nullptr) == 0) {
    D3DLOCKED_RECT out{};
    if (memory->LockRect(&out, nullptr, 0) == 0) {
      // The first time covers only the back-buffer lock and row copies; the system-memory surface
      // is made before the clock starts.
      uint64_t start = NowMicroseconds();
      D3DLOCKED_RECT in{};
      if (gDevice.backBuffer->LockRect(&in, &rect, D3DLOCK_READONLY) == 0) {
        // Four bytes per pixel for X8R8G8B8, two for every other back-buffer format.
        const size_t bytes = static_cast<size_t>(side) * (f == D3DFMT_X8R8G8B8 ? 4 : 2);
        for (int32_t y = 0; y < side; ++y)
          std::memcpy(static_cast<uint8_t*>(out.pBits) + y * out.Pitch, static_cast<uint8_t*>(in.pBits) + y * in.Pitch,
                      bytes);
        gDevice.backBuffer->UnlockRect();
        *lockTime = static_cast<int64_t>(NowMicroseconds() - start);
      }
      memory->UnlockRect();
    }
    memory->Release();
  }

  // The second time starts before the render target and system-memory copy are made, so their
  // creation is part of the cost compared.
  uint64_t start = NowMicroseconds();
  IDirect3DSurface9* target = nullptr;
  IDirect3DSurface9* copy = nullptr;
  // Short-circuits at the first failing step; the ReleaseObject calls below handle whichever
  // surfaces were made.
  bool ok = d->CreateRenderTarget(side, side, f, D3DMULTISAMPLE_NONE, 0, FALSE, &target, nullptr) == 0 &&
            d->CreateOffscreenPlainSurface(side, side, f, D3DPOOL_SYSTEMMEM, &copy, nullptr) == 0 &&
            d->StretchRect(gDevice.backBuffer, &rect, target, nullptr, D3DTEXF_NONE) == 0 &&
            d->GetRenderTargetData(target, copy) == 0;
  if (ok) {
    D3DLOCKED_RECT in{};
    ok = copy->LockRect(&in, nullptr, D3DLOCK_READONLY) == 0;
    if (ok) {
      const size_t bytes = static_cast<size_t>(side) * (f == D3DFMT_X8R8G8B8 ? 4 : 2);
      for (int32_t y = 0; y < side && bytes <= sizeof(row); ++y)
        std::memcpy(row, static_cast<uint8_t*>(in.pBits) + y * in.Pitch, bytes);
      copy->UnlockRect();
    }
  }
  ReleaseObject(target);
  ReleaseObject(copy);
  if (ok) *copyTime = static_cast<int64_t>(NowMicroseconds() - start);
}

void ChooseReadBackMethod() {
  int64_t a = -1, b = -1;
  // Each call overwrites both values, so only the third pass's times are compared.
  for (int pass = 0; pass < 3; ++pass) TimeReadBack(&a, &b);
  gDevice.useBackBufferLock = false;
  // If either method failed, useBackBufferLock stays false.
  if (a < 0 || b < 0) {
    LogWrite(u"バックバッファロックはロックできません\n");
    return;
  }
  LogWriteFormat(u"バックバッファロック転送の時間:%dnsec  一時的な描画可能バッファを使用した転送の時間:%dnsec",
                 static_cast<int>(a), static_cast<int>(b));
  // The lock is used only when strictly faster; equal times choose the temporary render target.
  gDevice.useBackBufferLock = a < b;
  LogWrite(gDevice.useBackBufferLock ? u"バックバッファロックを使用します\n" : u"バックバッファロックを使用しません\n");
}

// Smallest power of two not below v, capped at 1 << 30: 640 gives 1024, 480 gives 512, and zero or
// one gives 1.
int32_t PowerOfTwoAtLeast(int32_t v) {
  int32_t p = 1;
  while (p < v && p < (1 << 30)) p <<= 1;
  return p;
}

// Calls the hook only on a change of state tracked in dwmDisabled, so repeated requests do nothing
// and the message is logged once per disable.
void SetComposition(bool on) {
  if (!gHooks.dwmEnableComposition) return;
  if (on && gDevice.dwmDisabled) {
    gHooks.dwmEnableComposition(1);
    gDevice.dwmDisabled = false;
  } else if (!on && !gDevice.dwmDisabled) {
    gHooks.dwmEnableComposition(0);
    gDevice.dwmDisabled = true;
    LogWrite(u"Desktop Window Manager を無効にしました\n");
  }
}

}  // namespace

// ---- The screen, the window and small accessors ----

void SetGraphicsHooks(const GraphicsHooks& hooks) { gHooks = hooks; }

ScreenMode& Screen() { return gScreen; }
WindowOutput& Output() { return gOutput; }
VexilWindow* MainWindow() { return gOutput.window; }
bool Windowed() { return gOutput.windowed; }
// Only a windowed output applies its scale: windowed with scale 3 gives 3, and full screen or
// scale 0 gives 1.
int WindowScale() { return gOutput.windowed && gOutput.scale > 1 ? gOutput.scale : 1; }

void WaitIfInactive() {
  if (!ApplicationShown()) WaitUntilActive();
}

GraphicsDevice& Device() { return gDevice; }
TextureFormatTable& Formats() { return gFormats; }
bool Initialised() { return gInitialised; }
// True only after InitGraphics succeeded with a hardware device still present.
bool HasDevice() { return gInitialised && gDevice.hardwarePath && gDevice.device; }
bool WaitVSyncSetting() { return gWaitVSync; }
// Applies at once to the current caps summary and is kept for the next CreateDevice9, which uses
// the same test.
void SetBlendOpSupportForTesting(bool supported) {
  gBlendOpForTest = supported;
  gDevice.summary.blendOpSupported =
      supported && (gDevice.caps.PrimitiveMiscCaps & D3DPMISCCAPS_BLENDOP) != 0;
}

// Low-resolution emulation always draws on a 640 x 480 surface, and a zero size means 640 x 480;
// ShownWidth and ShownHeight report 320 x 240 for the emulated case.
int SurfaceWidth() {
  if (gScreen.lowResEmulation) return 640;
  return gScreen.width == 0 ? 640 : gScreen.width;
}
int SurfaceHeight() {
  if (gScreen.lowResEmulation) return 480;
  return gScreen.height == 0 ? 480 : gScreen.height;
}
int ShownWidth() { return gScreen.lowResEmulation ? 320 : SurfaceWidth(); }
int ShownHeight() { return gScreen.lowResEmulation ? 240 : SurfaceHeight(); }

const char16_t* FormatName(D3DFORMAT f) {
  switch (f) {
    case D3DFMT_X8R8G8B8: return u"D3DFMT_X8R8G8B8";
    case D3DFMT_A8R8G8B8: return u"D3DFMT_A8R8G8B8";
    case D3DFMT_R5G6B5: return u"D3DFMT_R5G6B5";
    case D3DFMT_X1R5G5B5: return u"D3DFMT_X1R5G5B5";
    case D3DFMT_A1R5G5B5: return u"D3DFMT_A1R5G5B5";
    case D3DFMT_A4R4G4B4: return u"D3DFMT_A4R4G4B4";
    case D3DFMT_L8: return u"D3DFMT_L8";
    case D3DFMT_A8L8: return u"D3DFMT_A8L8";
    case D3DFMT_L16: return u"D3DFMT_L16";
    case D3DFMT_G16R16: return u"D3DFMT_G16R16";
    case D3DFMT_A16B16G16R16: return u"D3DFMT_A16B16G16R16";
    case D3DFMT_R16F: return u"D3DFMT_R16F";
    case D3DFMT_G16R16F: return u"D3DFMT_G16R16F";
    case D3DFMT_A16B16G16R16F: return u"D3DFMT_A16B16G16R16F";
    case D3DFMT_R32F: return u"D3DFMT_R32F";
    case D3DFMT_G32R32F: return u"D3DFMT_G32R32F";
    case D3DFMT_A32B32G32R32F: return u"D3DFMT_A32B32G32R32F";
    case D3DFMT_D16: return u"D3DFMT_D16";
    case D3DFMT_D24X8: return u"D3DFMT_D24X8";
    case D3DFMT_D32: return u"D3DFMT_D32";
    case D3DFMT_DXT1: return u"D3DFMT_DXT1";
    case D3DFMT_DXT2: return u"D3DFMT_DXT2";
    case D3DFMT_DXT3: return u"D3DFMT_DXT3";
    case D3DFMT_DXT4: return u"D3DFMT_DXT4";
    case D3DFMT_DXT5: return u"D3DFMT_DXT5";
    default: return u"D3DFMT_UNKNOWN";
  }
}

// Clears the description first, so an unsupported format returns false with a zeroed cd.
bool FormatColorData(D3DFORMAT f, image::ColorData* cd) {
  std::memset(cd, 0, sizeof(*cd));
  switch (f) {
    case D3DFMT_X8R8G8B8: image::MakeXrgb32Format(cd); return true;
    case D3DFMT_A8R8G8B8: image::MakeArgb32Format(cd); return true;
    // Masks for red, green, blue and alpha in that order; a zero alpha mask means no alpha.
    case D3DFMT_R5G6B5: image::MakePixelFormat(cd, 16, 0xF800, 0x07E0, 0x001F, 0); return true;
    case D3DFMT_X1R5G5B5: image::MakePixelFormat(cd, 16, 0x7C00, 0x03E0, 0x001F, 0); return true;
    case D3DFMT_A1R5G5B5: image::MakePixelFormat(cd, 16, 0x7C00, 0x03E0, 0x001F, 0x8000); return true;
    case D3DFMT_A4R4G4B4: image::MakePixelFormat(cd, 16, 0x0F00, 0x00F0, 0x000F, 0xF000); return true;
    default: return false;
  }
}

// ---- Start and end ----

int InitGraphics() {
  // Calling again while initialised does nothing and reports success.
  if (gInitialised) return 0;
  ScreenMode& screen = gScreen;
  if (screen.width == 0) screen.width = 640;
  if (screen.height == 0) screen.height = 480;
  if (screen.colourBits == 0) screen.colourBits = 16;
  // A full-screen 320 x 240 request becomes a 640 x 480 surface with emulation on, which
  // SurfaceWidth and ShownWidth then report.
  if (!Windowed() && screen.width == 320 && screen.height == 240) {
    screen.lowResEmulation = true;
    screen.width = 640;
    screen.height = 480;
  }
  // Shader constants serve 3D and filters, which are not built.

  if (CreateDirect3D() < 0) {
    TermGraphics();
    return -1;
  }
  // CreateDirect3D returns 0 even when no hardware device could be made, so the hardware path is
  // checked here.
  if (!gDevice.hardwarePath) {
    // Without a device the engine would draw in software; that renderer is not built, so
    // start-up fails here instead of running with nothing that can draw.
    ReleaseDirect3D();
    return LogWrite(u"Direct3D デバイスを作成できなかったため描画機能を初期化できません\n");
  }

  if (InitGraphHandleType() < 0) {
    ReleaseDirect3D();
    return -1;
  }
  InitHandleType(&gShaderHandles, 12 << 26, static_cast<int32_t>(sizeof(HandleRecord)), 4096, nullptr, nullptr,
                 u"シェーダー");
  InitHandleType(&gVertexBufferHandles, 15 << 26, static_cast<int32_t>(sizeof(HandleRecord)), 16384, nullptr,
                 nullptr, u"頂点バッファ");
  InitHandleType(&gIndexBufferHandles, 16 << 26, static_cast<int32_t>(sizeof(HandleRecord)), 16384, nullptr,
                 nullptr, u"インデックスバッファ");

  // Set before SetupDrawing so that TermGraphics, which returns at once unless initialised,
  // releases everything if drawing setup fails.
  gInitialised = true;
  // The remaining steps run in order after the device exists: draw settings, targets, the front
  // screen as draw target, clip, mask, and finally the cached states written to the device.
  InstallPresentSink();
  if (SetupDrawing() < 0) {
    TermGraphics();
    return -1;
  }
  ResetDrawSettings();
  ResetTargets();
  SelectDrawTarget(kDrawTargetFront);
  ResetClipRect();
  InitMask();
  WriteAllCachedStates();
  return 0;
}

int TermGraphics() {
  if (!gInitialised) return 0;
  // Pending drawing is flushed and handle tables closed while the device still exists;
  // ReleaseDirect3D comes last because the earlier releases need it.
  FlushBatch();
  TermMask();
  TermGraphHandleType();
  TermHandleType(&gShaderHandles);
  TermHandleType(&gVertexBufferHandles);
  TermHandleType(&gIndexBufferHandles);
  ReleaseStagingTextures(true);
  ReleaseDrawing();
  ResetTargets();
  ReleaseDirect3D();
  gInitialised = false;
  return 0;
}

// ---- Factory, device, Z buffer ----

int CreateDirect3D() {
  // The device library's two factories are the software device's own.
  platform::ProvideSystemFunction("d3d9", "Direct3DCreate9Ex", reinterpret_cast<void*>(&Direct3DCreate9Ex));
  // Both factory entry points are registered before the library is loaded, so the names
  // CreateFactory looks up in that module resolve to them.
  platform::ProvideSystemFunction("d3d9", "Direct3DCreate9", reinterpret_cast<void*>(&Direct3DCreate9));
  gDevice.module = platform::LoadSystemLibrary(u"d3d9.dll");
  if (!gDevice.module) return LogWrite(u"d3d9.dll の読み込みに失敗しました\n");
  LogWrite(u"DirectDraw オブジェクトの取得を行います....  ");
  platform::RegisterClassFactory(kDirectDrawClass, MakeDirectDraw);
  void* object = nullptr;
  // A success code is zero or above; any failure, or a missing hook, leaves directDraw null and
  // unloads the library.
  const int32_t made = gHooks.coCreateInstance
                           ? gHooks.coCreateInstance(&kDirectDrawClass, nullptr, 7, &kDirectDraw7Interface, &object)
                           : platform::kClassNotRegistered;
  gDevice.directDraw = made >= 0 ? static_cast<IDirectDraw7*>(object) : nullptr;
  if (!gDevice.directDraw) {
    LogWrite(u"オブジェクトの取得に失敗しました\n");
    FreeDeviceLibrary();
    return -1;
  }
  LogWrite(u"成功\n");
  LogWrite(u"引き続き初期化処理... ");
  if (gDevice.directDraw->Initialize(nullptr) != 0) {
    LogWrite(u"DirectDrawオブジェクトの初期化に失敗しました\n");
    ReleaseObject(gDevice.directDraw);
    LogWrite(u"Direct3D9 DLL の解放 3\n");
    FreeDeviceLibrary();
    return -1;
  }
  LogWrite(u"初期化に成功しました\n");
  // The vertical-blank object is tied to the main window with normal cooperation.
  gDevice.directDraw->SetCooperativeLevel(MainWindow(), DDSCL_NORMAL);

  gDevice.hardwarePath = false;
  // CreateDevice9 returns -2 only after an Ex device failed; that sets exDisabled, so the next
  // CreateFactory makes the plain factory and the loop runs at most twice.
  for (;;) {
    if (CreateFactory() < 0) break;
    int made = CreateDevice9();
    if (made == -2) continue;
    if (made < 0) break;
    // The Z buffer is made last because CreateDevice9's format table chooses its format.
    if (CreateZBuffer() < 0) break;
    gDevice.hardwarePath = true;
    // Programmable shaders: the device reports no shader model, so they stay off.
    gDevice.programmableShaders = gDevice.vs20 && gDevice.ps20;
    LogWrite(gDevice.programmableShaders ? u"プログラマブルシェーダーを使用します\n"
                                         : u"プログラマブルシェーダーを使用しません\n");
    break;
  }
  // On failure the partial objects are released, but directDraw and the library stay, and the
  // refresh is still measured for the blank wait.
  if (!gDevice.hardwarePath) {
    ReleaseObject(gDevice.zBuffer);
    if (gDevice.device) {
      LogWrite(u"Direct3DDevice9 の解放 2\n");
      ReleaseObject(gDevice.device);
    }
    ReleaseObject(gDevice.direct3d);
    gDevice.direct3dEx = nullptr;
    MeasureVBlankPeriod();
  }
  return 0;
}

int CreateFactory() {
  // direct3dEx points at the same object as direct3d and holds no reference of its own, so only
  // direct3d is released and the other pointer is just cleared.
  if (gDevice.direct3d) {
    gDevice.direct3d->Release();
    gDevice.direct3d = nullptr;
    gDevice.direct3dEx = nullptr;
  }
  // Once exDisabled is set, every later call skips straight to the plain factory.
  if (!gDevice.exDisabled) {
    LogWrite(u"IDirect3D9Ex オブジェクトを取得します.... ");
    IDirect3D9Ex* ex = nullptr;
    // A library without the Ex factory is asked for the plain one.
    auto createEx = reinterpret_cast<decltype(&Direct3DCreate9Ex)>(
        platform::GetSystemFunction(gDevice.module, "Direct3DCreate9Ex"));
    if (createEx && createEx(D3D_SDK_VERSION, &ex) == 0 && ex) {
      gDevice.direct3d = ex;
      gDevice.direct3dEx = ex;
      LogWrite(u"成功\n");
      return 0;
    }
  }
  LogWrite(u"IDirect3D9 オブジェクトを取得します.... ");
  auto create =
      reinterpret_cast<decltype(&Direct3DCreate9)>(platform::GetSystemFunction(gDevice.module, "Direct3DCreate9"));
  if (!create) return LogWrite(u"Direct3DCreate9 APIのアドレス取得に失敗しました\n");
  gDevice.direct3d = create(D3D_SDK_VERSION);
  if (!gDevice.direct3d) return LogWrite(u"IDirect3D9 オブジェクトの取得に失敗しました\n");
  LogWrite(u"成功\n");
  return 0;
}

// Replaces any existing device, releasing the back buffer and swap chain first since they belong
// to it. Returns -2 only when the Ex device fails, so the caller can retry on the plain factory.
int CreateDevice9() {
  if (!gDevice.direct3d) return -1;
  if (gDevice.device) {
    LogWrite(u"Direct3DDevice9 の解放 1\n");
    ReleaseObject(gDevice.backBuffer);
    ReleaseObject(gDevice.swapChain);
    ReleaseObject(gDevice.device);
  }
  ScreenMode& screen = gScreen;
  const bool windowed = Windowed();
  D3DPRESENT_PARAMETERS pp{};
  pp.BackBufferWidth = static_cast<UINT>(SurfaceWidth());
  pp.BackBufferHeight = static_cast<UINT>(SurfaceHeight());
  D3DDISPLAYMODEEX mode{};
  bool exclusive = false;
  if (windowed) {
    D3DDISPLAYMODE desktop{};
    gDevice.direct3d->GetAdapterDisplayMode(0, &desktop);
    pp.BackBufferFormat = desktop.Format;
    // Windowed mode follows the desktop's format: a 32-bit desktop turns a 16-bit request into 32,
    // and any other desktop format leaves colourBits as it was.
    if (desktop.Format == D3DFMT_X8R8G8B8) screen.colourBits = 32;
    if (desktop.Format == D3DFMT_R5G6B5 || desktop.Format == D3DFMT_X1R5G5B5 || desktop.Format == D3DFMT_A1R5G5B5)
      screen.colourBits = 16;
    SetComposition(true);
  } else {
    if (screen.colourBits != 16 && screen.colourBits != 32)
      return LogWrite(u"非対応のバックバッファービット深度が指定されました\n");
    // 16-bit prefers R5G6B5 when the adapter lists any modes for it, otherwise X1R5G5B5.
    if (screen.colourBits == 16)
      pp.BackBufferFormat =
          gDevice.direct3d->GetAdapterModeCount(0, D3DFMT_R5G6B5) > 0 ? D3DFMT_R5G6B5 : D3DFMT_X1R5G5B5;
    else
      pp.BackBufferFormat = D3DFMT_X8R8G8B8;
    // SDL's full-screen desktop mode stands in for exclusive full screen: the window
    // covers the display and presentation scales, so the device itself stays windowed.
    exclusive = false;
  }
  pp.BackBufferCount = 1;
  pp.MultiSampleType = D3DMULTISAMPLE_NONE;
  pp.MultiSampleQuality = 0;
  pp.SwapEffect = D3DSWAPEFFECT_COPY;
  pp.hDeviceWindow = MainWindow();
  pp.Windowed = exclusive ? FALSE : TRUE;
  pp.EnableAutoDepthStencil = FALSE;
  pp.Flags = D3DPRESENTFLAG_LOCKABLE_BACKBUFFER;
  pp.FullScreen_RefreshRateInHz = exclusive ? static_cast<UINT>(screen.refreshRate) : 0;
  // Presents once per refresh when gWaitVSync is set, otherwise immediately.
  pp.PresentationInterval = gWaitVSync ? D3DPRESENT_INTERVAL_ONE : D3DPRESENT_INTERVAL_IMMEDIATE;
  if (exclusive) {
    SetComposition(false);
    mode = D3DDISPLAYMODEEX{24, pp.BackBufferWidth, pp.BackBufferHeight, static_cast<UINT>(screen.refreshRate),
                            pp.BackBufferFormat, D3DSCANLINEORDERING_PROGRESSIVE};
  }

  D3DCAPS9 halCaps{};
  gDevice.direct3d->GetDeviceCaps(0, D3DDEVTYPE_HAL, &halCaps);
  // The low 16 bits hold the major and minor version, so 0x200 and above means version 2.0 or
  // later for both shader types; only then is mixed vertex processing asked for.
  const bool shaderModel2 =
      (halCaps.VertexShaderVersion & 0xFFFF) >= 0x200 && (halCaps.PixelShaderVersion & 0xFFFF) >= 0x200;
  const DWORD flags = shaderModel2 ? D3DCREATE_MIXED_VERTEXPROCESSING : D3DCREATE_SOFTWARE_VERTEXPROCESSING;
  // The vertex-processing line names the attempt that made the device: the first one, or
  // the retry with software vertex processing.
  bool retried = false;
  if (gDevice.direct3dEx) {
    LogWrite(u"IDirect3DDevice9Ex オブジェクトを取得します.... ");
    IDirect3DDevice9Ex* ex = nullptr;
    // Each attempt gets a fresh copy of pp because the device call may write into the parameters
    // it is given.
    D3DPRESENT_PARAMETERS first = pp;
    HRESULT hr = gDevice.direct3dEx->CreateDeviceEx(0, D3DDEVTYPE_HAL, MainWindow(), flags, &first,
                                                    exclusive ? &mode : nullptr, &ex);
    if (FAILED(hr)) {
      D3DPRESENT_PARAMETERS second = pp;
      retried = true;
      hr = gDevice.direct3dEx->CreateDeviceEx(0, D3DDEVTYPE_HAL, MainWindow(), D3DCREATE_SOFTWARE_VERTEXPROCESSING,
                                              &second, exclusive ? &mode : nullptr, &ex);
    }
    if (FAILED(hr)) {
      // Disabling Ex makes CreateDirect3D's loop rebuild the factory without it.
      gDevice.exDisabled = true;
      LogWrite(u"Direct3DDevice9Ex の作成に失敗しました\n");
      return -2;
    }
    // Limits queued frames to one.
    ex->SetMaximumFrameLatency(1);
    gDevice.device = ex;
  } else {
    LogWrite(u"IDirect3DDevice9 オブジェクトを取得します.... ");
    D3DPRESENT_PARAMETERS first = pp;
    HRESULT hr = gDevice.direct3d->CreateDevice(0, D3DDEVTYPE_HAL, MainWindow(), flags, &first, &gDevice.device);
    if (FAILED(hr)) {
      D3DPRESENT_PARAMETERS second = pp;
      retried = true;
      hr = gDevice.direct3d->CreateDevice(0, D3DDEVTYPE_HAL, MainWindow(), D3DCREATE_SOFTWARE_VERTEXPROCESSING,
                                          &second, &gDevice.device);
    }
    if (FAILED(hr)) return LogWrite(u"Direct3DDevice9 の作成に失敗しました\n");
  }
  // Logs software vertex processing when the retry made the device, and hardware otherwise, even
  // if the first attempt itself asked for software processing.
  LogWrite(retried ? u"ソフトウエア頂点演算を使用します\n" : u"ハードウエア頂点演算を使用します\n");

  // Any earlier measurement is taken or discarded and a new one started; the cached states are
  // forgotten since a new device begins with its own defaults.
  MeasureVBlankPeriod();
  ForgetCachedStates();
  gDevice.device->SetRenderState(D3DRS_ZENABLE, D3DZB_TRUE);
  // Clears and presents black four times before the back buffer is taken.
  for (int i = 0; i < 4; ++i) {
    gDevice.device->Clear(0, nullptr, D3DCLEAR_TARGET, 0x00000000u, 1.0f, 0);
    gDevice.device->Present(nullptr, nullptr, MainWindow(), nullptr);
  }
  // The back buffer and swap chain are held as references in gDevice and released by
  // ReleaseDirect3D or the next CreateDevice9.
  gDevice.device->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &gDevice.backBuffer);
  gDevice.device->GetSwapChain(0, &gDevice.swapChain);
  LogWrite(u"成功\n");

  gDevice.device->GetDeviceCaps(&gDevice.caps);
  DeviceCapsSummary& s = gDevice.summary;
  // A zero maximum is treated as 256; maxTextureSize is the smaller of the two, for example 4096
  // by 2048 gives 2048.
  s.maxTextureWidth = gDevice.caps.MaxTextureWidth ? static_cast<int32_t>(gDevice.caps.MaxTextureWidth) : 256;
  s.maxTextureHeight = gDevice.caps.MaxTextureHeight ? static_cast<int32_t>(gDevice.caps.MaxTextureHeight) : 256;
  s.maxTextureSize = s.maxTextureWidth < s.maxTextureHeight ? s.maxTextureWidth : s.maxTextureHeight;
  s.pow2Required = (gDevice.caps.TextureCaps & D3DPTEXTURECAPS_POW2) != 0;
  s.nonPow2Conditional = (gDevice.caps.TextureCaps & D3DPTEXTURECAPS_NONPOW2CONDITIONAL) != 0;
  s.squareOnly = (gDevice.caps.TextureCaps & D3DPTEXTURECAPS_SQUAREONLY) != 0;
  s.tempRegister = (gDevice.caps.PrimitiveMiscCaps & D3DPMISCCAPS_TSSARGTEMP) != 0;
  s.blendOpSupported = gBlendOpForTest && (gDevice.caps.PrimitiveMiscCaps & D3DPMISCCAPS_BLENDOP) != 0;
  // Capped at 16, the number of render-target slots SelectTargetAfterModeChange clears.
  s.renderTargetCount =
      gDevice.caps.NumSimultaneousRTs > 16 ? 16 : static_cast<int32_t>(gDevice.caps.NumSimultaneousRTs);
  gDevice.vs20 = (gDevice.caps.VertexShaderVersion & 0xFFFF) >= 0x200;
  gDevice.ps20 = (gDevice.caps.PixelShaderVersion & 0xFFFF) >= 0x200;
  D3DADAPTER_IDENTIFIER9 id{};
  gDevice.direct3d->GetAdapterIdentifier(0, 0, &id);
  LogWriteNarrowFormat("Driver:%s  Description:%s", id.Driver, id.Description);

  D3DSURFACE_DESC desc{};
  gDevice.backBuffer->GetDesc(&desc);
  // The actual back-buffer format, which may differ from the one requested, drives the format
  // table and the read-back timing.
  gDevice.backBufferFormat = desc.Format;
  if (desc.Format == D3DFMT_X8R8G8B8 || desc.Format == D3DFMT_R5G6B5 || desc.Format == D3DFMT_X1R5G5B5)
    LogWriteFormat(u"画面のフォーマットは %s です", FormatName(desc.Format));
  else
    LogWriteFormat(u"バックバッファが対応していないフォーマット %d です", static_cast<int>(desc.Format));

  // A failure here returns -1 with the device still held; CreateDirect3D releases it.
  if (FillFormatTable(gScreen.colourBits) < 0) return -1;

  LogWriteFormat(u"同時にレンダリングできるバッファの数:%d", s.renderTargetCount);
  LogWriteFormat(u"最大テクスチャサイズ　幅:%d 高さ:%d", s.maxTextureWidth, s.maxTextureHeight);
  LogWriteFormat(u"テクスチャステージテンポラリレジスタ：%s", s.tempRegister ? u"使用可" : u"使用不可");
  LogWriteFormat(u"減算合成のハードウェア対応：%s", s.blendOpSupported ? u"ネイティブ" : u"エミュレート");
  if (shaderModel2) {
    LogWriteFormat(u"ハードウェア頂点シェーダーバージョンコード：%x", gDevice.caps.VertexShaderVersion);
    LogWrite(u"エミュレーション頂点シェーダーバージョンコード：エミュレーション無し\n");
  } else {
    LogWriteFormat(u"ハードウェア頂点シェーダーバージョンコード：%x", halCaps.VertexShaderVersion);
    LogWriteFormat(u"エミュレーション頂点シェーダーバージョンコード：%x", gDevice.caps.VertexShaderVersion);
  }
  LogWriteFormat(u"ピクセルシェーダーバージョンコード：%x", gDevice.caps.PixelShaderVersion);

  // Runs last because it reads from the back buffer and uses SurfaceWidth and SurfaceHeight.
  ChooseReadBackMethod();
  return 0;
}

// Any earlier Z buffer is dropped first; on any failing step the new one is released and the log
// result returned.
int CreateZBuffer() {
  ReleaseObject(gDevice.zBuffer);
  LogWrite(u"Ｚバッファを作成します.... ");
  // Power-of-two sides cover the surface: 640 x 480 gives a 1024 x 512 depth buffer.
  const UINT w = static_cast<UINT>(PowerOfTwoAtLeast(SurfaceWidth()));
  const UINT h = static_cast<UINT>(PowerOfTwoAtLeast(SurfaceHeight()));
  if (FAILED(gDevice.device->CreateDepthStencilSurface(w, h, gFormats.format[kZBuffer], D3DMULTISAMPLE_NONE, 0, TRUE,
                                                       &gDevice.zBuffer, nullptr)) ||
      FAILED(gDevice.device->SetDepthStencilSurface(gDevice.zBuffer)) ||
      FAILED(gDevice.device->Clear(0, nullptr, D3DCLEAR_ZBUFFER, 0, 1.0f, 0))) {
    ReleaseObject(gDevice.zBuffer);
    return LogWrite(u"Ｚバッファの作成に失敗しました\n");
  }
  LogWrite(u"成功\n");
  return 0;
}

// ---- Vertical blank ----

namespace {

// The refresh measurement's outcome: the period (-1 when the blanks never agreed) and the
// time of the blank it ended on.
struct VBlankMeasurement {
  // In microseconds of the vertical-blank clock.
  int64_t period = -1;
  // The clock value at the latest blank waited for, which WaitVBlankAfter measures the lead from.
  uint64_t lastBlank = 0;
};

// The wait before a blank: sleeps until shortly before the next one is due after lastBlank,
// then waits for it. Shared by the frame's wait and the measurement's closing wait.
void WaitVBlankAfter(IDirectDraw7* dd, int64_t period, uint64_t& lastBlank) {
  // The lead is 3000 microseconds short of the period: a 16667 period gives 13667. An unknown
  // period uses 4000.
  const int64_t lead = period >= 0 ? period - 3000 : 4000;
  auto since = [&] { return static_cast<int64_t>(VBlankClockNow() - lastBlank); };
  // When the lead has already passed, it waits for the blank at once and yields afterwards.
  if (since() >= lead) {
    dd->WaitForVerticalBlank(DDWAITVB_BLOCKBEGIN, nullptr);
    lastBlank = VBlankClockNow();
    VBlankClockSleep(0);
    return;
  }
  VBlankClockSleep(0);
  // Up to the lead in one sleep where the clock allows it (each wake-up costs processor time).
  while (since() < lead) VBlankClockSleepFor(lead - since());
  dd->WaitForVerticalBlank(DDWAITVB_BLOCKBEGIN, nullptr);
  lastBlank = VBlankClockNow();
}

// Up to 60 blanks until 10 intervals in a row agree within a millisecond, then one wait.
VBlankMeasurement MeasureBlanks(IDirectDraw7* dd, uint64_t lastBlank) {
  // The first wait only aligns to a blank; intervals are taken from the blanks after it.
  VBlankMeasurement result;
  result.lastBlank = lastBlank;
  dd->WaitForVerticalBlank(DDWAITVB_BLOCKBEGIN, nullptr);
  uint64_t previous = VBlankClockNow();
  int64_t lastInterval = -1;
  int agreeing = 0;
  int64_t sum = 0;
  for (int i = 0; i < 60; ++i) {
    dd->WaitForVerticalBlank(DDWAITVB_BLOCKBEGIN, nullptr);
    uint64_t now = VBlankClockNow();
    int64_t interval = static_cast<int64_t>(now - previous);
    previous = now;
    int64_t difference = interval - lastInterval;
    // An interval more than 999 microseconds away from the one before restarts the run. Each
    // interval is compared with its predecessor, not with the first, so a slow drift can still
    // reach ten.
    if (lastInterval < 0 || difference >= 1000 || difference <= -1000) {
      agreeing = 1;
      sum = interval;
    } else {
      ++agreeing;
      sum += interval;
    }
    lastInterval = interval;
    // Ten agreeing intervals give their mean: 16660 ten times gives 16660. With no such run within
    // 60 blanks the period stays -1.
    if (agreeing == 10) {
      result.period = sum / 10;
      break;
    }
    VBlankClockSleep(5);
  }
  // Ends on a blank, updating lastBlank, so the frame timing that follows starts from a known
  // blank.
  WaitVBlankAfter(dd, result.period, result.lastBlank);
  return result;
}

// On the machine's clock the measurement runs beside start-up on a thread of its own (it
// only sleeps: eleven refreshes or more that the loading can use), and its outcome is taken
// before anything needs it: the first flip, a wait for the blank, the next measurement, the
// end of the device. It holds its own reference to the vertical-blank object meanwhile.
struct PendingMeasurement {
  // Only one measurement can run at a time; MeasureVBlankPeriod joins the previous one before
  // starting another, since assigning to a joinable std::thread ends the program.
  std::thread thread;
  // Holds its own AddRef so the object outlives the thread even if the device's pointer changes.
  IDirectDraw7* object = nullptr;
  // Written only by the thread and read only after join, which orders the write before the read.
  VBlankMeasurement result;
};
PendingMeasurement gPendingMeasurement;

// Joins a measurement left running at the program's end (the engine was ended before its
// first flip and before the device went).
struct PendingMeasurementJoin {
  // A std::thread still joinable at destruction ends the program, so a measurement still running
  // at exit is joined here.
  ~PendingMeasurementJoin() {
    if (gPendingMeasurement.thread.joinable()) gPendingMeasurement.thread.join();
  }
} gPendingMeasurementJoin;

}  // namespace

// True from the start of a threaded measurement until FinishVBlankMeasurement joins it.
bool VBlankMeasurementPending() { return gPendingMeasurement.thread.joinable(); }

void FinishVBlankMeasurement() {
  PendingMeasurement& pending = gPendingMeasurement;
  if (!pending.thread.joinable()) return;
  pending.thread.join();
  // The device the measurement was made for may have gone meanwhile; a new one measures again.
  if (pending.object == gDevice.directDraw) {
    gDevice.vblankPeriod = pending.result.period;
    gDevice.lastVBlankTime = pending.result.lastBlank;
  }
  // The thread's reference is dropped whether or not the result was used.
  ReleaseObject(pending.object);
  platform::TraceStartupStep("refresh measurement taken");
}

// Both run on the clock of the vertical-blank wait, so that a replaced display clock
// (tests, replays) moves them together.
void MeasureVBlankPeriod() {
  platform::TraceStartupStep("graphics device made");
  // Joins any earlier measurement first, and marks the period unknown while the new one is made.
  FinishVBlankMeasurement();
  gDevice.vblankPeriod = -1;
  if (!gDevice.directDraw) return;
  if (VBlankClockIsMachines()) {
    // The display's rate is read here, on this thread, before the measurement's waits need it.
    (void)VBlankPeriodMicroseconds();
    PendingMeasurement& pending = gPendingMeasurement;
    pending.object = gDevice.directDraw;
    // The reference is taken before the thread starts, so the thread never sees a released object.
    pending.object->AddRef();
    const uint64_t lastBlank = gDevice.lastVBlankTime;
    try {
      // Captures lastBlank by value; the thread reads the object through gPendingMeasurement,
      // which this thread does not change until the join.
      pending.thread = std::thread([lastBlank] {
        // Its wake-ups are what it measures: ahead of the loading beside it where allowed.
        platform::RaiseThreadToTimeCritical();
        gPendingMeasurement.result = MeasureBlanks(gPendingMeasurement.object, lastBlank);
      });
      return;
    } catch (const std::system_error&) {
      ReleaseObject(pending.object);  // no thread to be had: measured here instead
    }
  }
  // Runs the measurement synchronously when the clock is not the machine's or no thread could be
  // started.
  const VBlankMeasurement measured = MeasureBlanks(gDevice.directDraw, gDevice.lastVBlankTime);
  gDevice.vblankPeriod = measured.period;
  gDevice.lastVBlankTime = measured.lastBlank;
}

void WaitVBlank() {
  // The pending measurement is taken first, so the wait uses the latest period.
  FinishVBlankMeasurement();
  if (!gDevice.directDraw) return;
  WaitVBlankAfter(gDevice.directDraw, gDevice.vblankPeriod, gDevice.lastVBlankTime);
}

// ---- Scenes ----

void OpenScene() {
  if (!gDevice.device || gDevice.sceneOpen) return;
  // sceneOpen is set only when BeginScene succeeds, so CloseScene ends only scenes that actually
  // began.
  if (gDevice.device->BeginScene() == 0) {
    gDevice.sceneOpen = true;
    ForgetStageTexture(0);
  }
}

void CloseScene() {
  if (!gDevice.device || !gDevice.sceneOpen) return;
  gDevice.device->EndScene();
  gDevice.sceneOpen = false;
}

// ---- Release, restore and mode changes ----

void ReleaseDirect3D() {
  // Shader objects and 3D vertex buffers are not built.
  if (gDevice.displayModeChanged) gDevice.displayModeChanged = false;
  // The depth buffer is unbound from the device before it is released, and every surface is
  // released before the device that made them.
  if (gDevice.device) gDevice.device->SetDepthStencilSurface(nullptr);
  ReleaseObject(gDevice.zBuffer);
  ReleaseObject(gDevice.subBackBuffer);
  ReleaseObject(gDevice.backBuffer);
  ReleaseObject(gDevice.swapChain);
  if (gDevice.device) {
    // The device keeps references to bound textures; unbinding lets them go with it.
    LogWrite(u"Direct3DDevice9 の解放 3\n");
    ReleaseObject(gDevice.device);
  }
  gDevice.sceneOpen = false;
  ReleaseObject(gDevice.direct3d);
  gDevice.direct3dEx = nullptr;
  // The measurement thread is joined before the vertical-blank object goes, so the device's
  // reference is released after the thread's own.
  FinishVBlankMeasurement();
  ReleaseObject(gDevice.directDraw);
  if (gDevice.module) {
    LogWrite(u"Direct3D9 DLL の解放 4\n");
    FreeDeviceLibrary();
  }
  // Leaves the layer with no device, so HasDevice is false and the next device starts from
  // forgotten cached states.
  gDevice.hardwarePath = false;
  ForgetCachedStates();
}

void ReleaseDeviceResources() {
  // Drawing resources are dropped only when a hardware device existed; the device objects are
  // released in either case.
  if (gDevice.hardwarePath) {
    FlushBatch();
    ReleaseMaskSurfaces();
    ReleaseGraphTextures();
    ReleaseStagingTextures(false);
    ResetTargets();
  }
  ReleaseDirect3D();
}

// The device part of a restore after a device loss; the runtime runs the whole sequence
// (engine/runtime/sequences.cpp). The drawing settings and the draw target are kept over it.
DeviceRestore ReleaseForRestore() {
  // The settings and the first render target are captured before anything is released.
  const DeviceRestore saved{Settings(), Targets().renderTargets[0]};
  ReleaseDeviceResources();
  return saved;
}

int RecreateDevice(const DeviceRestore& saved) {
  // CreateDirect3D reports success without a hardware device, so hardwarePath is checked too.
  if (CreateDirect3D() < 0 || !gDevice.hardwarePath) return LogWrite(u"グラフィックスデバイスの復帰に失敗しました\n");
  InstallPresentSink();
  SetupDrawing();
  RecreateGraphTextures();
  RecreateStagingTextures();
  RestoreMaskSurfaces();
  Targets().renderTargets[0] = saved.target;
  Settings() = saved.settings;
  // If the saved target can no longer be selected, drawing falls back to the front screen.
  if (SelectDrawTarget(saved.target) < 0) SelectDrawTarget(kDrawTargetFront);
  WriteAllCachedStates();
  // Two clear-and-flip passes blank the buffers before graphs are restored.
  for (int i = 0; i < 2; ++i) {
    ClearScreen(nullptr);
    FlipScreen();
  }
  RestoreAllGraphs();
  return 0;
}

void FinishRestore(const DeviceRestore& saved) {
  Settings() = saved.settings;
  const DrawSettings& s = saved.settings;
  // The clip is set again from the requested rectangle in the saved settings, through SetClipRect.
  SetClipRect(s.requestedClip[0], s.requestedClip[1], s.requestedClip[2], s.requestedClip[3]);
}

// A -1 argument keeps the current value. Returns whether a reopen is needed: any difference, or
// force. For example, full screen at 640 x 480 without emulation asked for 320 x 240 gives 640 x
// 480 with emulation, and returns true.
bool PlanScreenMode(int width, int height, int colourBits, int force, int refreshRate, ScreenMode* want) {
  const ScreenMode old = gScreen;
  *want = old;
  if (Windowed()) {
    // In a window an emulated 320 x 240 becomes a real one again, but only when forced.
    if (old.lowResEmulation && old.width == 640 && old.height == 480 && force) {
      want->width = 320;
      want->height = 240;
    }
    want->lowResEmulation = false;
    if (width != -1) want->width = width;
    if (height != -1) want->height = height;
  } else {
    // Full screen never opens 320 x 240 directly; it takes the emulated 640 x 480 instead.
    if (width == 320 && height == 240) {
      want->width = 640;
      want->height = 480;
      want->lowResEmulation = true;
    } else {
      want->lowResEmulation = false;
      if (width != -1) want->width = width;
      if (height != -1) want->height = height;
    }
  }
  if (colourBits != -1) want->colourBits = colourBits;
  if (refreshRate != -1) want->refreshRate = refreshRate;
  return force || want->width != old.width || want->height != old.height || want->colourBits != old.colourBits ||
         want->refreshRate != old.refreshRate || want->lowResEmulation != old.lowResEmulation;
}

void ReopenScreen(const ScreenMode& want) {
  // The modes tried in turn: the one asked for; for 320 x 240, the same shown from the
  // corner of a 640 x 480 screen; the mode before; and 640 x 480 x 16 as the last resort.
  ScreenMode attempts[4];
  int count = 0;
  attempts[count++] = want;
  if (want.width == 320 && want.height == 240)
    attempts[count++] = ScreenMode{640, 480, want.colourBits, want.refreshRate, true};
  // The previous mode is taken from gScreen before TermGraphics, which does not change it.
  attempts[count++] = gScreen;
  attempts[count++] = ScreenMode{640, 480, 16, 0, false};
  // The current screen is closed before the attempts; each attempt puts its mode in gScreen and
  // runs InitGraphics, stopping at the first success.
  TermGraphics();
  for (int i = 0; i < count; ++i) {
    gScreen = attempts[i];
    if (InitGraphics() == 0) return;
  }
  // Reached only when all attempts, including 640 x 480 x 16, fail.
  FatalError(u"予期せぬ画面モード変更不能現象が起きました2\n");
}

void SelectTargetAfterModeChange(int32_t target) {
  // Graphs were deleted with the old screen; a graph target falls back to the front screen.
  SelectDrawTarget(target < 0 ? target : kDrawTargetFront);
  for (int slot = 1; slot < 16; ++slot) Targets().renderTargets[slot] = -1;
}

}  // namespace vx::graphics

// Any non-zero value turns waiting on. It reaches the device only when CreateDevice9 next builds
// the presentation parameters. Always returns 0.
int SetWaitVSync(int on) {
  vx::graphics::gWaitVSync = on != 0;
  return 0;
}
