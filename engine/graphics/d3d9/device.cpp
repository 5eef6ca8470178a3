// The factory, the device and its swap chain: adapter queries, caps, format checks, device
// creation and loss, states, Clear, DrawPrimitiveUP, Present through the present sink, and
// the vertical-blank pacing.
#include <atomic>
#include <algorithm>
#include <cmath>
#include <cstring>

#include "graphics/d3d9/device_internal.h"
#include "platform/clock.h"
#include "platform/display.h"
#include "vexil.h"

namespace vx::d3d9 {

namespace {

// When no sink is set, Present still waits its vertical blanks but hands the frame to no one and
// returns D3D_OK.
PresentSinkFunction g_sink = nullptr;
// Asked after a successful whole-buffer present for window memory to draw the next frame in; while
// null, back buffers always keep their own memory.
LendFunction g_lend = nullptr;
// The back buffer drawn in memory the sink's window lent (one at a time), or null.
SurfaceStore* g_lentStore = nullptr;
void* g_sinkContext = nullptr;
// Direct3DCreate9Ex fails with NOTAVAILABLE while this is false; SetExFactoryAvailable switches
// it.
std::atomic<bool> g_exAvailable{true};
// Read by the caps, the format checks, device creation and DesktopMode; failDeviceCreations is
// counted down by each creation it makes fail.
DriverQuirks g_quirks;

// Divides the platform's monotonic ticks by 1000; the vertical-blank code compares the result with
// periods in microseconds.
uint64_t PlatformNow() { return vx::platform::MonotonicTicks() / 1000u; }
// Replaceable through SetVBlankClock; WaitForNextVBlank and VBlankClockSleepFor use the
// single-sleep path only while both still hold the platform functions.
uint64_t (*g_now)() = PlatformNow;
void (*g_sleep)(int) = vx::platform::SleepMilliseconds;
// Desktop refresh rate in hertz, published by LoadModes; zero until then.
std::atomic<int> g_refreshRate{0};

// Modes past the first 64 the platform reports are dropped.
constexpr int kMaxModes = 64;
// loaded is only ever set to true, so every LoadModes call after the first returns at once with
// the first readings.
struct ModeCache {
  bool loaded = false;
  int count = 0;
  vx::platform::DisplayMode modes[kMaxModes];
  vx::platform::DisplayMode desktop{};
};
ModeCache g_modes;

// On the first call, reads the desktop mode and up to kMaxModes display modes; count is the
// smaller of the platform's total and 64, so a reported 90 gives 64.
void LoadModes() {
  if (g_modes.loaded) return;
  g_modes.desktop = vx::platform::GetDesktopDisplayMode();
  int total = vx::platform::GetDisplayModes(g_modes.modes, kMaxModes);
  g_modes.count = total < kMaxModes ? total : kMaxModes;
  g_modes.loaded = true;
  // Publishing the rate here lets VBlankPeriodMicroseconds skip LoadModes once a nonzero rate is
  // known.
  g_refreshRate = g_modes.desktop.refreshRate;
}

// 16 bits maps to R5G6B5; every other depth, 24 and 32 alike, maps to X8R8G8B8.
D3DFORMAT FormatOfBits(int bits) { return bits == 16 ? D3DFMT_R5G6B5 : D3DFMT_X8R8G8B8; }

// Formats an adapter may run in; the two alpha formats are accepted only as back buffers.
bool IsDisplayFormat(D3DFORMAT f) {
  return f == D3DFMT_X8R8G8B8 || f == D3DFMT_R5G6B5 || f == D3DFMT_X1R5G5B5;
}

bool IsBackBufferFormat(D3DFORMAT f) {
  return IsDisplayFormat(f) || f == D3DFMT_A8R8G8B8 || f == D3DFMT_A1R5G5B5;
}

// Logs the reason and returns INVALIDCALL, so every refusal routed through here looks the same to
// the caller.
HRESULT Refuse(const char16_t* what) {
  LogWriteFormat(u"d3d9: %s", what);
  return D3DERR_INVALIDCALL;
}

void SetDefaultStates(DeviceState* s, bool depthBuffer) {
  for (D3DMATRIX& m : s->transforms) {
    m = D3DMATRIX{};
    for (int i = 0; i < 4; ++i) m.m[i][i] = 1.0f;
  }
  std::memset(s->renderStates, 0, sizeof(s->renderStates));
  DWORD* rs = s->renderStates;
  rs[D3DRS_ZENABLE] = depthBuffer ? D3DZB_TRUE : D3DZB_FALSE;
  rs[D3DRS_FILLMODE] = D3DFILL_SOLID;
  rs[D3DRS_SHADEMODE] = D3DSHADE_GOURAUD;
  rs[D3DRS_ZWRITEENABLE] = TRUE;
  rs[D3DRS_LASTPIXEL] = TRUE;
  rs[D3DRS_SRCBLEND] = D3DBLEND_ONE;
  rs[D3DRS_DESTBLEND] = D3DBLEND_ZERO;
  rs[D3DRS_CULLMODE] = D3DCULL_CCW;
  rs[D3DRS_ZFUNC] = D3DCMP_LESSEQUAL;
  rs[D3DRS_ALPHAFUNC] = D3DCMP_ALWAYS;
  rs[D3DRS_TEXTUREFACTOR] = 0xFFFFFFFFu;
  rs[D3DRS_LIGHTING] = TRUE;
  rs[D3DRS_BLENDOP] = D3DBLENDOP_ADD;
  rs[D3DRS_COLORWRITEENABLE] = 0xF;
  float one = 1.0f;
  // FOGEND holds a float, so its bits are copied into the DWORD slot; GetRenderState then returns
  // the bit pattern of 1.0f.
  std::memcpy(&rs[D3DRS_FOGEND], &one, 4);
  for (DWORD i = 0; i < D3DMAXTEXTURESTAGES; ++i) {
    DWORD* ss = s->samplerStates[i];
    ss[D3DSAMP_ADDRESSU] = ss[D3DSAMP_ADDRESSV] = ss[D3DSAMP_ADDRESSW] = D3DTADDRESS_WRAP;
    ss[D3DSAMP_MAGFILTER] = ss[D3DSAMP_MINFILTER] = D3DTEXF_POINT;
    ss[D3DSAMP_MIPFILTER] = D3DTEXF_NONE;
    ss[D3DSAMP_MAXANISOTROPY] = 1;
    DWORD* ts = s->stageStates[i];
    // Only stage 0 is enabled, so DrawPrimitiveUP's stage loop stops at stage 1 until a caller
    // enables more.
    ts[D3DTSS_COLOROP] = i == 0 ? D3DTOP_MODULATE : D3DTOP_DISABLE;
    ts[D3DTSS_ALPHAOP] = i == 0 ? D3DTOP_SELECTARG1 : D3DTOP_DISABLE;
    ts[D3DTSS_COLORARG1] = ts[D3DTSS_ALPHAARG1] = D3DTA_TEXTURE;
    ts[D3DTSS_COLORARG2] = ts[D3DTSS_ALPHAARG2] = D3DTA_CURRENT;
    ts[D3DTSS_COLORARG0] = ts[D3DTSS_ALPHAARG0] = D3DTA_CURRENT;
    ts[D3DTSS_RESULTARG] = D3DTA_CURRENT;
    // By default each stage reads the texture coordinate set with its own index.
    ts[D3DTSS_TEXCOORDINDEX] = i;
  }
}

// Requires renderTarget to be set; the viewport becomes the whole target, e.g. 0, 0, 800, 600 with
// Z from 0 to 1 for an 800x600 target.
void FullViewport(DeviceState* s) {
  const SurfaceStore* t = s->renderTarget->StoreAsIs();
  s->viewport = D3DVIEWPORT9{0, 0, t->width, t->height, 0.0f, 1.0f};
}

// Which arguments a texture operation reads.
bool ReadsArg1(DWORD op) { return op != D3DTOP_SELECTARG2; }
// SELECTARG1 reads only its first argument and SELECTARG2 only its second; every other operation
// counts as reading both.
bool ReadsArg2(DWORD op) { return op != D3DTOP_SELECTARG1; }
// A stage reads its texture when an argument it uses selects TEXTURE once the modifiers are masked
// off, or when the operation is BLENDTEXTUREALPHA, which takes the texture's alpha whatever its
// arguments.
bool ReadsTexture(DWORD op, DWORD a1, DWORD a2) {
  return (ReadsArg1(op) && (a1 & D3DTA_SELECTMASK) == D3DTA_TEXTURE) ||
         (ReadsArg2(op) && (a2 & D3DTA_SELECTMASK) == D3DTA_TEXTURE) || op == D3DTOP_BLENDTEXTUREALPHA;
}

// The operations SetTextureStageState accepts for COLOROP and ALPHAOP; anything else is refused
// there before it is stored.
bool KnownOp(DWORD op) {
  switch (op) {
    case D3DTOP_DISABLE: case D3DTOP_SELECTARG1: case D3DTOP_SELECTARG2: case D3DTOP_MODULATE:
    case D3DTOP_MODULATE2X: case D3DTOP_MODULATE4X: case D3DTOP_ADD: case D3DTOP_ADDSIGNED:
    case D3DTOP_SUBTRACT: case D3DTOP_BLENDDIFFUSEALPHA: case D3DTOP_BLENDTEXTUREALPHA:
    case D3DTOP_BLENDFACTORALPHA: case D3DTOP_BLENDCURRENTALPHA: return true;
    default: return false;
  }
}

// Byte size of one pre-transformed vertex: 16 for x, y, z and rhw, 4 each for diffuse and
// specular, 8 per texture set. XYZRHW | DIFFUSE | TEX1 gives 16 + 4 + 8 = 28, and DrawPrimitiveUP
// needs the stride to be at least this.
uint32_t VertexSize(DWORD fvf) {
  uint32_t size = 16;
  if (fvf & D3DFVF_DIFFUSE) size += 4;
  if (fvf & D3DFVF_SPECULAR) size += 4;
  size += 8 * ((fvf & D3DFVF_TEXCOUNT_MASK) >> D3DFVF_TEXCOUNT_SHIFT);
  return size;
}

// Vertices needed for a primitive count: 10 triangles take 30 as a list and 12 as a strip or fan,
// 5 lines take 10 as a list and 6 as a strip; an unknown type gives 0.
uint32_t VertexCountOf(D3DPRIMITIVETYPE type, uint32_t primitives) {
  switch (type) {
    case D3DPT_POINTLIST: return primitives;
    case D3DPT_LINELIST: return primitives * 2;
    case D3DPT_LINESTRIP: return primitives + 1;
    case D3DPT_TRIANGLELIST: return primitives * 3;
    case D3DPT_TRIANGLESTRIP:
    case D3DPT_TRIANGLEFAN: return primitives + 2;
    default: return 0;
  }
}

}  // namespace

// Any lent back buffer gets its own memory back before the sink changes, so nothing goes on
// drawing into memory lent through the old sink.
void SetPresentSink(PresentSinkFunction sink, void* context, LendFunction lend) {
  if (g_lentStore) MoveStorePixels(g_lentStore, nullptr, 0);
  g_lentStore = nullptr;
  g_sink = sink;
  g_sinkContext = context;
  g_lend = lend;
}

// Does nothing unless pixels is the memory the lent store currently draws into, so returning an
// older address cannot unhook a newer loan.
void ReturnLentMemory(const void* pixels) {
  if (!g_lentStore || g_lentStore->pixels != pixels) return;
  MoveStorePixels(g_lentStore, nullptr, 0);
  g_lentStore = nullptr;
}

// Clears the record only when store is the lent one, and moves no pixels.
void ForgetLentStore(const SurfaceStore* store) {
  if (store == g_lentStore) g_lentStore = nullptr;
}

// A back buffer shown whole and one to one is drawn from now on in the memory its window
// shows from, when the window lends it; otherwise (or when the window stops lending) it
// goes back to memory of its own.
void LendAfterPresent(SurfaceStore* back, const RECT& src, const RECT& dst, HWND window) {
  // Whole means the source covers the back buffer and the destination has the same size at the
  // origin, e.g. a 640x480 buffer shown with src and dst both {0, 0, 640, 480}.
  const bool whole = src.left == 0 && src.top == 0 && static_cast<uint32_t>(src.right) == back->width &&
                     static_cast<uint32_t>(src.bottom) == back->height && dst.left == 0 && dst.top == 0 &&
                     dst.right == src.right && dst.bottom == src.bottom;
  LentMemory lent{};
  // Only one store is lent at a time: memory is requested only when none is lent or this buffer
  // already is.
  if (g_lend && whole && (g_lentStore == nullptr || g_lentStore == back))
    lent = g_lend(g_sinkContext, window, back->width, back->height, back->format);
  // When the window does not lend this time and this buffer was the lent one, it moves back to
  // memory of its own.
  if (lent.pixels) {
    MoveStorePixels(back, lent.pixels, lent.pitch);
    g_lentStore = back;
  } else if (g_lentStore == back) {
    MoveStorePixels(back, nullptr, 0);
    g_lentStore = nullptr;
  }
}

void SetExFactoryAvailable(bool available) { g_exAvailable = available; }
void SetDriverQuirksForTesting(const DriverQuirks& quirks) { g_quirks = quirks; }

// Null arguments restore the platform clock and sleep, so passing nulls undoes a replaced clock.
void SetVBlankClock(uint64_t (*nowMicroseconds)(), void (*sleepMilliseconds)(int)) {
  g_now = nowMicroseconds ? nowMicroseconds : PlatformNow;
  g_sleep = sleepMilliseconds ? sleepMilliseconds : vx::platform::SleepMilliseconds;
}

// Falls back to 60 Hz when the rate is unknown or above 1000: 60 gives 16666 microseconds per
// frame, 144 gives 6944.
uint64_t VBlankPeriodMicroseconds() {
  if (g_refreshRate.load() <= 0) LoadModes();
  int hz = g_refreshRate.load();
  if (hz <= 0 || hz > 1000) hz = 60;
  return 1000000u / static_cast<uint64_t>(hz);
}

uint64_t VBlankClockNow() { return g_now(); }
// True only while neither the clock nor the sleep has been replaced.
bool VBlankClockIsMachines() { return g_now == PlatformNow && g_sleep == vx::platform::SleepMilliseconds; }
void VBlankClockSleep(int milliseconds) { g_sleep(milliseconds); }
// With the machine's clock this sleeps the whole span at once, capped at one second; a replaced
// clock sleeps one millisecond per call and leaves the looping to the caller.
void VBlankClockSleepFor(int64_t microseconds) {
  if (microseconds <= 0) return;
  if (g_now == PlatformNow && g_sleep == vx::platform::SleepMilliseconds) {
    vx::platform::SleepMicroseconds(static_cast<int>(std::min<int64_t>(microseconds, 1000000)));
    return;
  }
  g_sleep(1);  // a replaced clock is stepped a millisecond at a time, as the caller loops
}

// Blank edges are taken as multiples of the period since clock zero; the wait runs to the first
// edge strictly after now and returns the time read on waking. At 60 Hz, now = 100000 gives next =
// (6 + 1) * 16666 = 116662.
uint64_t WaitForNextVBlank() {
  uint64_t period = VBlankPeriodMicroseconds();
  uint64_t now = g_now();
  uint64_t next = (now / period + 1) * period;
  // The machine's clock wakes within a few tens of microseconds of the edge (the timer's
  // slack), well inside a frame: the whole wait is one sleep and costs no processor time.
  const bool machineClock = g_now == PlatformNow && g_sleep == vx::platform::SleepMilliseconds;
  // Looped because a sleep can end before the edge; the clock is read again after each sleep.
  while (now < next) {
    // With a replaced clock and 16662 microseconds remaining, the first call sleeps (16662 - 500)
    // / 1000 = 16 ms; once 1500 or less remains each call passes 0.
    uint64_t remaining = next - now;
    if (machineClock) {
      vx::platform::SleepMicroseconds(static_cast<int>(remaining));
    } else {
      // Sleep in whole milliseconds while more than one remains, then yield up to the edge.
      g_sleep(remaining > 1500 ? static_cast<int>((remaining - 500) / 1000) : 0);
    }
    now = g_now();
  }
  return now;
}

// The desktopBits quirk, when nonzero, replaces the real depth before it is turned into a format.
D3DDISPLAYMODE DesktopMode() {
  LoadModes();
  const vx::platform::DisplayMode& m = g_modes.desktop;
  const int bits = g_quirks.desktopBits ? g_quirks.desktopBits : m.bitsPerPixel;
  return D3DDISPLAYMODE{static_cast<UINT>(m.width), static_cast<UINT>(m.height), static_cast<UINT>(m.refreshRate),
                        FormatOfBits(bits)};
}


using vx::d3d9::DeviceState;
using vx::d3d9::ObjectMaker;
using vx::d3d9::Refuse;
using vx::d3d9::SurfaceStore;

// ---- Factory ----

IDirect3D9* Direct3DCreate9(UINT sdkVersion) {
  // A wrong version gets null rather than an error code.
  if (sdkVersion != D3D_SDK_VERSION) return nullptr;
  vx::d3d9::LoadModes();
  return ObjectMaker::Make<IDirect3D9>();
}

// *factory is nulled straight after the pointer test, so every later failure leaves it null;
// availability is checked before the version.
HRESULT Direct3DCreate9Ex(UINT sdkVersion, IDirect3D9Ex** factory) {
  if (!factory) return D3DERR_INVALIDCALL;
  *factory = nullptr;
  if (!vx::d3d9::g_exAvailable) return D3DERR_NOTAVAILABLE;
  if (sdkVersion != D3D_SDK_VERSION) return D3DERR_INVALIDCALL;
  vx::d3d9::LoadModes();
  *factory = ObjectMaker::Make<IDirect3D9Ex>();
  return *factory ? D3D_OK : E_OUTOFMEMORY;
}

// One adapter, number 0; every method that takes an adapter refuses the others.
UINT IDirect3D9::GetAdapterCount() { return 1; }

HRESULT IDirect3D9::GetAdapterDisplayMode(UINT adapter, D3DDISPLAYMODE* mode) {
  if (adapter != 0 || !mode) return D3DERR_INVALIDCALL;
  *mode = vx::d3d9::DesktopMode();
  return D3D_OK;
}

// Counts only modes whose depth maps to format, so X1R5G5B5 or A8R8G8B8 gives 0; any other adapter
// also gives 0 rather than an error.
UINT IDirect3D9::GetAdapterModeCount(UINT adapter, D3DFORMAT format) {
  if (adapter != 0) return 0;
  vx::d3d9::LoadModes();
  UINT n = 0;
  for (int i = 0; i < vx::d3d9::g_modes.count; ++i)
    if (vx::d3d9::FormatOfBits(vx::d3d9::g_modes.modes[i].bitsPerPixel) == format) ++n;
  return n;
}

// index counts among the matching modes only, in the platform's order: index 2 is the third mode
// whose depth maps to format. Past the last match the call fails.
HRESULT IDirect3D9::EnumAdapterModes(UINT adapter, D3DFORMAT format, UINT index, D3DDISPLAYMODE* mode) {
  if (adapter != 0 || !mode) return D3DERR_INVALIDCALL;
  vx::d3d9::LoadModes();
  UINT n = 0;
  for (int i = 0; i < vx::d3d9::g_modes.count; ++i) {
    const vx::platform::DisplayMode& m = vx::d3d9::g_modes.modes[i];
    if (vx::d3d9::FormatOfBits(m.bitsPerPixel) != format) continue;
    if (n++ == index) {
      *mode = D3DDISPLAYMODE{static_cast<UINT>(m.width), static_cast<UINT>(m.height),
                             static_cast<UINT>(m.refreshRate), format};
      return D3D_OK;
    }
  }
  return D3DERR_INVALIDCALL;
}

// The flags argument is ignored.
HRESULT IDirect3D9::GetAdapterIdentifier(UINT adapter, DWORD, D3DADAPTER_IDENTIFIER9* id) {
  if (adapter != 0 || !id) return D3DERR_INVALIDCALL;
  std::memset(id, 0, sizeof(*id));
  std::strcpy(id->Driver, "vexil_soft");
  std::strcpy(id->Description, "Vexil software rasteriser");
  std::strcpy(id->DeviceName, "DISPLAY1");
  return D3D_OK;
}

// Only the HAL type is reported; REF gets NOTAVAILABLE.
HRESULT IDirect3D9::GetDeviceCaps(UINT adapter, D3DDEVTYPE type, D3DCAPS9* caps) {
  if (adapter != 0 || !caps) return D3DERR_INVALIDCALL;
  if (type != D3DDEVTYPE_HAL) return D3DERR_NOTAVAILABLE;
  std::memset(caps, 0, sizeof(*caps));
  caps->DeviceType = D3DDEVTYPE_HAL;
  caps->PresentationIntervals = D3DPRESENT_INTERVAL_ONE | D3DPRESENT_INTERVAL_TWO | D3DPRESENT_INTERVAL_IMMEDIATE;
  caps->PrimitiveMiscCaps = D3DPMISCCAPS_CULLNONE | D3DPMISCCAPS_BLENDOP | D3DPMISCCAPS_TSSARGTEMP;
  caps->RasterCaps = D3DPRASTERCAPS_SCISSORTEST;
  caps->ZCmpCaps = caps->AlphaCmpCaps = D3DPCMPCAPS_ALL;
  caps->SrcBlendCaps = caps->DestBlendCaps = 0x3FF;
  caps->TextureCaps = D3DPTEXTURECAPS_ALPHA;  // any size, not only powers of two
  caps->TextureFilterCaps = D3DPTFILTERCAPS_MINFPOINT | D3DPTFILTERCAPS_MINFLINEAR | D3DPTFILTERCAPS_MAGFPOINT |
                            D3DPTFILTERCAPS_MAGFLINEAR;
  caps->TextureAddressCaps = D3DPTADDRESSCAPS_WRAP | D3DPTADDRESSCAPS_CLAMP;
  // Reports 0 instead of 4096 while the zeroMaxTextureSize quirk is set.
  caps->MaxTextureWidth = caps->MaxTextureHeight = vx::d3d9::g_quirks.zeroMaxTextureSize ? 0 : 4096;
  caps->MaxTextureBlendStages = caps->MaxSimultaneousTextures = D3DMAXTEXTURESTAGES;
  caps->MaxPrimitiveCount = 0xFFFFF;
  caps->NumSimultaneousRTs = 1;
  caps->VertexShaderVersion = 0;
  caps->PixelShaderVersion = 0;
  return D3D_OK;
}

// The adapter format must be a display format; then a depth-stencil usage is judged only by
// IsDepthFormat and the noDepthFormats quirk, and any other usage by IsColourFormat.
HRESULT IDirect3D9::CheckDeviceFormat(UINT adapter, D3DDEVTYPE type, D3DFORMAT adapterFormat, DWORD usage,
                                      D3DRESOURCETYPE resourceType, D3DFORMAT checkFormat) {
  if (adapter != 0) return D3DERR_INVALIDCALL;
  if (type != D3DDEVTYPE_HAL || !vx::d3d9::IsDisplayFormat(adapterFormat)) return D3DERR_NOTAVAILABLE;
  if (resourceType != D3DRTYPE_TEXTURE && resourceType != D3DRTYPE_SURFACE) return D3DERR_NOTAVAILABLE;
  if (usage & D3DUSAGE_DEPTHSTENCIL)
    return vx::d3d9::IsDepthFormat(checkFormat) && !vx::d3d9::g_quirks.noDepthFormats ? D3D_OK : D3DERR_NOTAVAILABLE;
  return vx::d3d9::IsColourFormat(checkFormat) ? D3D_OK : D3DERR_NOTAVAILABLE;
}

// The pair matches when the target is a colour format and the depth a depth format, unless
// noDepthFormats is set; sizes play no part.
HRESULT IDirect3D9::CheckDepthStencilMatch(UINT adapter, D3DDEVTYPE type, D3DFORMAT adapterFormat,
                                           D3DFORMAT renderTargetFormat, D3DFORMAT depthFormat) {
  if (adapter != 0) return D3DERR_INVALIDCALL;
  if (type != D3DDEVTYPE_HAL || !vx::d3d9::IsDisplayFormat(adapterFormat)) return D3DERR_NOTAVAILABLE;
  return vx::d3d9::IsColourFormat(renderTargetFormat) && vx::d3d9::IsDepthFormat(depthFormat) &&
                 !vx::d3d9::g_quirks.noDepthFormats
             ? D3D_OK
             : D3DERR_NOTAVAILABLE;
}

// Validates the parameters, filling an UNKNOWN format and a zero count into the caller's record,
// then builds the state, back buffer, swap chain and optional depth buffer. On a failure after
// state_ is set, the caller's Release lets the device destructor free what was built so far.
HRESULT IDirect3D9::BuildDevice(IDirect3DDevice9* device, UINT adapter, D3DDEVTYPE type, HWND window, DWORD flags,
                                D3DPRESENT_PARAMETERS* p, bool ex) {
  if (adapter != 0 || !p) return Refuse(u"CreateDevice: bad adapter or parameters");
  if (type != D3DDEVTYPE_HAL) return D3DERR_NOTAVAILABLE;
  // Each creation while the counter is positive fails and uses up one count: a count of 2 fails
  // the next two creations, through CreateDevice and CreateDeviceEx alike.
  if (vx::d3d9::g_quirks.failDeviceCreations > 0) {
    --vx::d3d9::g_quirks.failDeviceCreations;
    return D3DERR_NOTAVAILABLE;
  }
  if (p->BackBufferFormat == D3DFMT_UNKNOWN && p->Windowed) p->BackBufferFormat = vx::d3d9::DesktopMode().Format;
  if (!vx::d3d9::IsBackBufferFormat(p->BackBufferFormat)) return Refuse(u"CreateDevice: back-buffer format");
  if (p->BackBufferWidth == 0 || p->BackBufferHeight == 0 || p->BackBufferWidth > 16384 ||
      p->BackBufferHeight > 16384)
    return Refuse(u"CreateDevice: back-buffer size");
  if (p->BackBufferCount == 0) p->BackBufferCount = 1;
  if (p->BackBufferCount != 1) return Refuse(u"CreateDevice: one back buffer only");
  if (p->MultiSampleType != D3DMULTISAMPLE_NONE) return Refuse(u"CreateDevice: no multisampling");
  if (p->SwapEffect < D3DSWAPEFFECT_DISCARD || p->SwapEffect > D3DSWAPEFFECT_COPY)
    return Refuse(u"CreateDevice: swap effect");
  UINT interval = p->PresentationInterval;
  // Accepts 0..4 and IMMEDIATE; every other value is refused.
  if (interval != D3DPRESENT_INTERVAL_IMMEDIATE && interval > D3DPRESENT_INTERVAL_FOUR)
    return Refuse(u"CreateDevice: presentation interval");
  if (p->EnableAutoDepthStencil && !vx::d3d9::IsDepthFormat(p->AutoDepthStencilFormat))
    return Refuse(u"CreateDevice: depth format");

  // Zeroed memory with the DeviceState built in place; the destructor undoes this with an explicit
  // ~DeviceState and FreeMemory.
  void* mem = AllocMemoryZeroed(sizeof(DeviceState), "d3d9 device", __LINE__);
  if (!mem) return E_OUTOFMEMORY;
  DeviceState* s = new (mem) DeviceState();
  device->state_ = s;
  s->ex = ex;
  // The window in the parameters takes precedence over the window argument.
  s->window = p->hDeviceWindow ? p->hDeviceWindow : window;
  s->behaviour = flags;
  IDirect3DSurface9* back = vx::d3d9::MakeSurface(p->BackBufferWidth, p->BackBufferHeight, p->BackBufferFormat);
  IDirect3DSwapChain9* chain = ObjectMaker::Make<IDirect3DSwapChain9>();
  if (!back || !chain) {
    if (back) back->Release();
    if (chain) chain->Release();
    return E_OUTOFMEMORY;
  }
  back->Store()->renderTarget = true;
  back->Store()->usage = D3DUSAGE_RENDERTARGET;
  back->Store()->lockable = (p->Flags & D3DPRESENTFLAG_LOCKABLE_BACKBUFFER) != 0;
  // The reference from MakeSurface passes to the swap chain, whose destructor releases it; the
  // AddRef below gives renderTarget a reference of its own.
  ObjectMaker::SetSwapChain(chain, device, back, *p);
  s->swapChain = chain;
  back->AddRef();
  s->renderTarget = back;
  if (p->EnableAutoDepthStencil) {
    HRESULT hr = device->CreateDepthStencilSurface(p->BackBufferWidth, p->BackBufferHeight,
                                                   p->AutoDepthStencilFormat, D3DMULTISAMPLE_NONE, 0, FALSE,
                                                   &s->depthStencil, nullptr);
    if (FAILED(hr)) return hr;
  }
  vx::d3d9::SetDefaultStates(s, p->EnableAutoDepthStencil != 0);
  vx::d3d9::FullViewport(s);
  // The scissor starts as the whole back buffer and clips only once SCISSORTESTENABLE is set.
  s->scissor = RECT{0, 0, static_cast<int32_t>(p->BackBufferWidth), static_cast<int32_t>(p->BackBufferHeight)};
  return D3D_OK;
}

// *device stays null on every failure; a half-built device is released, never returned.
HRESULT IDirect3D9::CreateDevice(UINT adapter, D3DDEVTYPE type, HWND window, DWORD flags,
                                 D3DPRESENT_PARAMETERS* parameters, IDirect3DDevice9** device) {
  if (!device) return D3DERR_INVALIDCALL;
  *device = nullptr;
  IDirect3DDevice9* d = ObjectMaker::Make<IDirect3DDevice9>();
  if (!d) return E_OUTOFMEMORY;
  HRESULT hr = BuildDevice(d, adapter, type, window, flags, parameters, false);
  if (FAILED(hr)) {
    d->Release();
    return hr;
  }
  *device = d;
  return D3D_OK;
}

HRESULT IDirect3D9Ex::CreateDeviceEx(UINT adapter, D3DDEVTYPE type, HWND window, DWORD flags,
                                     D3DPRESENT_PARAMETERS* parameters, D3DDISPLAYMODEEX* fullscreenMode,
                                     IDirect3DDevice9Ex** device) {
  if (!device) return D3DERR_INVALIDCALL;
  *device = nullptr;
  // A windowed device must not be given a full-screen mode; a null parameters pointer is left for
  // BuildDevice to refuse.
  if (parameters && parameters->Windowed && fullscreenMode) return Refuse(u"CreateDeviceEx: mode for a window");
  IDirect3DDevice9Ex* d = ObjectMaker::Make<IDirect3DDevice9Ex>();
  if (!d) return E_OUTOFMEMORY;
  HRESULT hr = BuildDevice(d, adapter, type, window, flags, parameters, true);
  if (FAILED(hr)) {
    d->Release();
    return hr;
  }
  *device = d;
  return D3D_OK;
}

// ---- Swap chain ----

IDirect3DSwapChain9::~IDirect3DSwapChain9() {
  if (backBuffer_) backBuffer_->Release();
}

HRESULT IDirect3DSwapChain9::Present(const RECT* source, const RECT* destination, HWND window, const void*,
                                     DWORD) {
  // A chain without a device refuses to present.
  return device_ ? device_->PresentFrom(this, source, destination, window) : D3DERR_INVALIDCALL;
}

HRESULT IDirect3DSwapChain9::GetBackBuffer(UINT index, D3DBACKBUFFER_TYPE, IDirect3DSurface9** surface) {
  if (!surface) return D3DERR_INVALIDCALL;
  *surface = nullptr;
  // Only back buffer 0 exists; the caller gets a reference of its own.
  if (index != 0) return D3DERR_INVALIDCALL;
  backBuffer_->AddRef();
  *surface = backBuffer_;
  return D3D_OK;
}

HRESULT IDirect3DSwapChain9::GetPresentParameters(D3DPRESENT_PARAMETERS* parameters) {
  if (!parameters) return D3DERR_INVALIDCALL;
  *parameters = parameters_;
  return D3D_OK;
}

// ---- Device ----

IDirect3DDevice9::~IDirect3DDevice9() {
  // Releases every reference the state holds, then frees the vertex scratch and the state memory;
  // a device whose state_ was never set has nothing to free.
  DeviceState* s = state_;
  if (!s) return;
  for (auto*& t : s->textures)
    if (t) t->Release();
  if (s->renderTarget) s->renderTarget->Release();
  if (s->depthStencil) s->depthStencil->Release();
  if (s->swapChain) s->swapChain->Release();
  FreeMemory(s->scratch);
  s->~DeviceState();
  FreeMemory(s);
}

bool IDirect3DDevice9::IsEx() const { return state_ && state_->ex; }

// Clear and DrawPrimitiveUP still validate while lost but draw only in the Working state.
void IDirect3DDevice9::SetLostStateForTesting(LostState state) { state_->lost = state; }
// The flag is passed to DrawVertices with each draw.
void IDirect3DDevice9::UseReferenceRasterizer(bool on) { state_->reference = on; }

// Lost and NotReset map to their errors; any other state gives D3D_OK.
HRESULT IDirect3DDevice9::TestCooperativeLevel() {
  switch (state_->lost) {
    case LostState::Lost: return D3DERR_DEVICELOST;
    case LostState::NotReset: return D3DERR_DEVICENOTRESET;
    default: return D3D_OK;
  }
}

// Refused while Lost but allowed in NotReset. The new back buffer is built before anything is
// released, so a bad format or failed allocation leaves the old one in place; then every texture
// is unbound, the automatic depth buffer rebuilt, default states and viewport restored, and the
// FVF and scene flag cleared.
HRESULT IDirect3DDevice9::Reset(D3DPRESENT_PARAMETERS* p) {
  DeviceState* s = state_;
  if (s->lost == LostState::Lost) return D3DERR_DEVICELOST;
  if (!p || p->BackBufferWidth == 0 || p->BackBufferHeight == 0 || p->BackBufferWidth > 16384 ||
      p->BackBufferHeight > 16384)
    return Refuse(u"Reset: bad parameters");
  if (p->BackBufferFormat == D3DFMT_UNKNOWN && p->Windowed) p->BackBufferFormat = vx::d3d9::DesktopMode().Format;
  if (!vx::d3d9::IsBackBufferFormat(p->BackBufferFormat)) return Refuse(u"Reset: back-buffer format");
  IDirect3DSurface9* back = vx::d3d9::MakeSurface(p->BackBufferWidth, p->BackBufferHeight, p->BackBufferFormat);
  if (!back) return E_OUTOFMEMORY;
  back->Store()->renderTarget = true;
  back->Store()->usage = D3DUSAGE_RENDERTARGET;
  back->Store()->lockable = (p->Flags & D3DPRESENTFLAG_LOCKABLE_BACKBUFFER) != 0;
  // The swap chain's reference to the old back buffer is dropped before the new one is installed.
  ObjectMaker::BackBufferOf(s->swapChain)->Release();
  ObjectMaker::SetSwapChain(s->swapChain, this, back, *p);
  for (auto*& t : s->textures)
    if (t) {
      t->Release();
      t = nullptr;
    }
  if (s->depthStencil) s->depthStencil->Release();
  s->depthStencil = nullptr;
  // An automatic depth buffer with a non-depth format is simply not made here, leaving the device
  // without one.
  if (p->EnableAutoDepthStencil && vx::d3d9::IsDepthFormat(p->AutoDepthStencilFormat))
    CreateDepthStencilSurface(p->BackBufferWidth, p->BackBufferHeight, p->AutoDepthStencilFormat,
                              D3DMULTISAMPLE_NONE, 0, FALSE, &s->depthStencil, nullptr);
  s->renderTarget->Release();
  back->AddRef();
  s->renderTarget = back;
  // Depth testing starts on only if a depth buffer was actually made above.
  vx::d3d9::SetDefaultStates(s, s->depthStencil != nullptr);
  vx::d3d9::FullViewport(s);
  s->fvf = 0;
  s->inScene = false;
  s->lost = LostState::Working;
  return D3D_OK;
}

// 0 selects 3 frames; values above 16 are refused.
HRESULT IDirect3DDevice9Ex::SetMaximumFrameLatency(UINT frames) {
  if (frames > 16) return D3DERR_INVALIDCALL;
  state_->frameLatency = frames == 0 ? 3 : frames;
  return D3D_OK;
}

HRESULT IDirect3DDevice9Ex::GetMaximumFrameLatency(UINT* frames) {
  if (!frames) return D3DERR_INVALIDCALL;
  *frames = state_->frameLatency;
  return D3D_OK;
}

HRESULT IDirect3DDevice9Ex::CheckDeviceState(HWND) { return TestCooperativeLevel(); }

// Caps come from a temporary factory, so the device and the factory report the same values.
HRESULT IDirect3DDevice9::GetDeviceCaps(D3DCAPS9* caps) {
  IDirect3D9* factory = ObjectMaker::Make<IDirect3D9>();
  if (!factory) return E_OUTOFMEMORY;
  HRESULT hr = factory->GetDeviceCaps(0, D3DDEVTYPE_HAL, caps);
  factory->Release();
  return hr;
}

HRESULT IDirect3DDevice9::GetBackBuffer(UINT swapChain, UINT index, D3DBACKBUFFER_TYPE type,
                                        IDirect3DSurface9** surface) {
  // Only swap chain 0 exists; the out pointer is nulled on refusal.
  if (swapChain != 0) {
    if (surface) *surface = nullptr;
    return D3DERR_INVALIDCALL;
  }
  return state_->swapChain->GetBackBuffer(index, type, surface);
}

HRESULT IDirect3DDevice9::GetSwapChain(UINT swapChain, IDirect3DSwapChain9** chain) {
  if (!chain) return D3DERR_INVALIDCALL;
  *chain = nullptr;
  if (swapChain != 0) return D3DERR_INVALIDCALL;
  state_->swapChain->AddRef();
  *chain = state_->swapChain;
  return D3D_OK;
}

// Turning the mode on needs a lockable back buffer; turning it off always succeeds.
HRESULT IDirect3DDevice9::SetDialogBoxMode(BOOL enable) {
  SurfaceStore* back = ObjectMaker::BackBufferOf(state_->swapChain)->Store();
  if (enable && !back->lockable) return Refuse(u"SetDialogBoxMode needs a lockable back buffer");
  state_->dialogBoxMode = enable != 0;
  return D3D_OK;
}

// AddRef before Release keeps a surface alive when it is set again as the target. The viewport and
// scissor are reset to the new surface's size, discarding the old ones.
HRESULT IDirect3DDevice9::SetRenderTarget(DWORD index, IDirect3DSurface9* surface) {
  if (index != 0) return Refuse(u"SetRenderTarget: one render target only");
  if (!surface || !surface->StoreAsIs()->renderTarget) return Refuse(u"SetRenderTarget: not a render target");
  surface->AddRef();
  state_->renderTarget->Release();
  state_->renderTarget = surface;
  vx::d3d9::FullViewport(state_);
  state_->scissor = RECT{0, 0, static_cast<int32_t>(surface->StoreAsIs()->width),
                         static_cast<int32_t>(surface->StoreAsIs()->height)};
  return D3D_OK;
}

HRESULT IDirect3DDevice9::GetRenderTarget(DWORD index, IDirect3DSurface9** surface) {
  if (!surface) return D3DERR_INVALIDCALL;
  *surface = nullptr;
  // Indices other than 0 give NOTFOUND with *surface null.
  if (index != 0) return D3DERR_NOTFOUND;
  state_->renderTarget->AddRef();
  *surface = state_->renderTarget;
  return D3D_OK;
}

// Null unbinds the depth buffer and a non-depth surface is refused; the new reference is taken
// before the old is released, as in SetRenderTarget.
HRESULT IDirect3DDevice9::SetDepthStencilSurface(IDirect3DSurface9* surface) {
  if (surface && !surface->Store()->depth) return Refuse(u"SetDepthStencilSurface: not a depth surface");
  if (surface) surface->AddRef();
  if (state_->depthStencil) state_->depthStencil->Release();
  state_->depthStencil = surface;
  return D3D_OK;
}

// With no depth buffer bound, *surface is null and the result is NOTFOUND.
HRESULT IDirect3DDevice9::GetDepthStencilSurface(IDirect3DSurface9** surface) {
  if (!surface) return D3DERR_INVALIDCALL;
  *surface = state_->depthStencil;
  if (!*surface) return D3DERR_NOTFOUND;
  (*surface)->AddRef();
  return D3D_OK;
}

HRESULT IDirect3DDevice9::SetViewport(const D3DVIEWPORT9* v) {
  if (!v) return D3DERR_INVALIDCALL;
  const SurfaceStore* t = state_->renderTarget->StoreAsIs();
  // The sums are formed in 64 bits so X + Width cannot wrap: X = 600 and Width = 100 on a 640-wide
  // target give 700 and are refused. The negated comparisons also refuse NaN depths.
  uint64_t right = static_cast<uint64_t>(v->X) + v->Width, bottom = static_cast<uint64_t>(v->Y) + v->Height;
  if (v->Width == 0 || v->Height == 0 || right > t->width || bottom > t->height || !(v->MinZ >= 0.0f) ||
      !(v->MaxZ <= 1.0f) || !(v->MinZ <= v->MaxZ))
    return Refuse(u"SetViewport: outside the render target");
  state_->viewport = *v;
  return D3D_OK;
}

HRESULT IDirect3DDevice9::GetViewport(D3DVIEWPORT9* v) {
  if (!v) return D3DERR_INVALIDCALL;
  *v = state_->viewport;
  return D3D_OK;
}

// Stored without checks; ClipRect intersects it with the viewport, so an inverted rectangle clips
// everything and an oversized one adds no clipping.
HRESULT IDirect3DDevice9::SetScissorRect(const RECT* rect) {
  if (!rect) return D3DERR_INVALIDCALL;
  state_->scissor = *rect;
  return D3D_OK;
}

// Scenes do not nest: a second BeginScene is refused until EndScene. Clear and drawing do not
// check inScene.
HRESULT IDirect3DDevice9::BeginScene() {
  if (state_->inScene) return Refuse(u"BeginScene inside a scene");
  state_->inScene = true;
  return D3D_OK;
}

HRESULT IDirect3DDevice9::EndScene() {
  if (!state_->inScene) return Refuse(u"EndScene without BeginScene");
  state_->inScene = false;
  return D3D_OK;
}

namespace {

// The drawing rectangle: viewport, cut by the scissor rectangle when that test is on.
void ClipRect(const DeviceState* s, int32_t* x0, int32_t* y0, int32_t* x1, int32_t* y1) {
  const SurfaceStore* t = s->renderTarget->StoreAsIs();
  // The viewport fields are unsigned 32-bit values, so they are widened before adding and X +
  // Width cannot wrap.
  int64_t l = s->viewport.X, tp = s->viewport.Y;
  int64_t r = l + s->viewport.Width, b = tp + s->viewport.Height;
  // The viewport is cut to the target's size; with the scissor test on, viewport 0, 0, 640, 480
  // and scissor 100, 50, 300, 200 give 100, 50 to 300, 200.
  r = std::min<int64_t>(r, t->width);
  b = std::min<int64_t>(b, t->height);
  // A scissor outside the viewport leaves right below left; the outputs raise right and bottom to
  // left and top, giving an empty rectangle rather than an inverted one.
  if (s->renderStates[D3DRS_SCISSORTESTENABLE]) {
    l = std::max<int64_t>(l, s->scissor.left);
    tp = std::max<int64_t>(tp, s->scissor.top);
    r = std::min<int64_t>(r, s->scissor.right);
    b = std::min<int64_t>(b, s->scissor.bottom);
  }
  *x0 = static_cast<int32_t>(l);
  *y0 = static_cast<int32_t>(tp);
  *x1 = static_cast<int32_t>(std::max(r, l));
  *y1 = static_cast<int32_t>(std::max(b, tp));
}

}  // namespace

// Every check comes before the lost test, so a lost device still refuses bad calls but skips the
// clear itself. With no rectangles the whole clip rectangle is cleared; otherwise each rectangle
// is cut to it and empty pieces are skipped.
HRESULT IDirect3DDevice9::Clear(DWORD count, const D3DRECT* rects, DWORD flags, D3DCOLOR color, float z, DWORD) {
  DeviceState* s = state_;
  if (count > 0 && !rects) return Refuse(u"Clear: rectangle count without rectangles");
  if (flags == 0 || (flags & ~(D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER | D3DCLEAR_STENCIL)))
    return Refuse(u"Clear: flags");
  if (flags & D3DCLEAR_STENCIL) return Refuse(u"Clear: no stencil buffer");
  if ((flags & D3DCLEAR_ZBUFFER) && !s->depthStencil) return Refuse(u"Clear: no depth buffer");
  // The negated range test also refuses a NaN depth.
  if ((flags & D3DCLEAR_ZBUFFER) && !(z >= 0.0f && z <= 1.0f)) return Refuse(u"Clear: depth outside 0..1");
  if (s->lost != LostState::Working) return D3D_OK;
  SurfaceStore* target = s->renderTarget->StoreAsIs();
  SurfaceStore* depth = s->depthStencil ? s->depthStencil->Store() : nullptr;
  int32_t cx0, cy0, cx1, cy1;
  ClipRect(s, &cx0, &cy0, &cx1, &cy1);
  D3DRECT whole{cx0, cy0, cx1, cy1};
  DWORD n = count ? count : 1;
  const D3DRECT* list = count ? rects : &whole;
  for (DWORD i = 0; i < n; ++i) {
    int32_t x0 = std::max(list[i].x1, cx0), y0 = std::max(list[i].y1, cy0);
    int32_t x1 = std::min(list[i].x2, cx1), y1 = std::min(list[i].y2, cy1);
    if (x0 >= x1 || y0 >= y1) continue;
    // A locked target's colour is left untouched without an error; the depth part still runs.
    if ((flags & D3DCLEAR_TARGET) && !target->locked) {
      // A clear of the whole surface is owed until the pixels are used; a draw that then
      // overwrites them all never needs it written.
      if (x0 == 0 && y0 == 0 && static_cast<uint32_t>(x1) == target->width &&
          static_cast<uint32_t>(y1) == target->height) {
        target->clearPending = true;
        target->clearColour = color;
      } else {
        // Any owed whole-surface clear is written first, so this partial fill lands on top of it.
        vx::d3d9::ResolveClear(target);
        vx::d3d9::FillRect(target, x0, y0, x1, y1, color);
      }
    }
    if ((flags & D3DCLEAR_ZBUFFER) && depth) {
      // The depth surface may be smaller than the target, so the fill is cut to its size as well.
      int32_t dx1 = std::min<int32_t>(x1, static_cast<int32_t>(depth->width));
      int32_t dy1 = std::min<int32_t>(y1, static_cast<int32_t>(depth->height));
      if (x0 < dx1 && y0 < dy1) vx::d3d9::FillDepth(depth, x0, y0, dx1, dy1, z);
    }
  }
  return D3D_OK;
}

// Presents the device's single swap chain.
HRESULT IDirect3DDevice9::Present(const RECT* source, const RECT* destination, HWND window, const void*) {
  return PresentFrom(state_->swapChain, source, destination, window);
}

// Fails on a lost device, validates the rectangles, waits the interval's vertical blanks, then
// hands the back buffer's pixels to the sink; a window argument overrides the device window for
// this frame only.
HRESULT IDirect3DDevice9::PresentFrom(IDirect3DSwapChain9* chain, const RECT* source, const RECT* destination,
                                      HWND window) {
  DeviceState* s = state_;
  if (s->lost == LostState::Lost) return D3DERR_DEVICELOST;
  if (s->lost == LostState::NotReset) return D3DERR_DEVICENOTRESET;
  IDirect3DSurface9* backSurface = ObjectMaker::BackBufferOf(chain);
  SurfaceStore* back = backSurface->Store();
  // The source defaults to the whole back buffer; right and bottom are exclusive and must not pass
  // its size.
  RECT src = source ? *source : RECT{0, 0, static_cast<int32_t>(back->width), static_cast<int32_t>(back->height)};
  if (src.left < 0 || src.top < 0 || src.left >= src.right || src.top >= src.bottom ||
      static_cast<uint32_t>(src.right) > back->width || static_cast<uint32_t>(src.bottom) > back->height)
    return Refuse(u"Present: source rectangle outside the back buffer");
  // The destination defaults to the source's size at the origin, e.g. source {100, 100, 300, 200}
  // gives {0, 0, 200, 100}; it is not checked against any window.
  RECT dst = destination ? *destination : RECT{0, 0, src.right - src.left, src.bottom - src.top};
  if (dst.left >= dst.right || dst.top >= dst.bottom) return Refuse(u"Present: empty destination rectangle");
  if (back->locked) return Refuse(u"Present: back buffer is locked");
  D3DPRESENT_PARAMETERS p;
  chain->GetPresentParameters(&p);
  // IMMEDIATE waits for no blank, DEFAULT for one, and ONE..FOUR for their own count.
  UINT waits = p.PresentationInterval == D3DPRESENT_INTERVAL_IMMEDIATE ? 0
               : p.PresentationInterval == D3DPRESENT_INTERVAL_DEFAULT ? 1
                                                                       : p.PresentationInterval;
  for (UINT i = 0; i < waits; ++i) vx::d3d9::WaitForNextVBlank();
  // Without a sink the frame goes nowhere, yet the pacing above has still been applied.
  if (!vx::d3d9::g_sink) return D3D_OK;
  vx::d3d9::PresentFrame frame{back->pixels, back->pitch, back->format, back->width, back->height,
                               src, dst, window ? window : s->window};
  // A nonzero return means the sink did not take the frame; lending is then not attempted.
  if (vx::d3d9::g_sink(vx::d3d9::g_sinkContext, frame) != 0) {
    LogWriteFormat(u"d3d9: the window did not take the frame");
    return E_FAIL;
  }
  // Lending comes after the sink has the frame, so lent memory is drawn into only from the next
  // frame on.
  vx::d3d9::LendAfterPresent(back, src, dst, frame.window);
  return D3D_OK;
}

HRESULT IDirect3DDevice9::SetRenderState(D3DRENDERSTATETYPE state, DWORD value) {
  // Only the array bound is checked; any value is stored, including values for states this device
  // never reads.
  if (state >= kD3DRenderStateCount) return D3DERR_INVALIDCALL;
  state_->renderStates[state] = value;
  return D3D_OK;
}

HRESULT IDirect3DDevice9::GetRenderState(D3DRENDERSTATETYPE state, DWORD* value) {
  if (state >= kD3DRenderStateCount || !value) return D3DERR_INVALIDCALL;
  *value = state_->renderStates[state];
  return D3D_OK;
}

HRESULT IDirect3DDevice9::SetSamplerState(DWORD sampler, D3DSAMPLERSTATETYPE type, DWORD value) {
  if (sampler >= D3DMAXTEXTURESTAGES || type >= kD3DSamplerStateCount) return D3DERR_INVALIDCALL;
  state_->samplerStates[sampler][type] = value;
  return D3D_OK;
}

HRESULT IDirect3DDevice9::GetSamplerState(DWORD sampler, D3DSAMPLERSTATETYPE type, DWORD* value) {
  if (sampler >= D3DMAXTEXTURESTAGES || type >= kD3DSamplerStateCount || !value) return D3DERR_INVALIDCALL;
  *value = state_->samplerStates[sampler][type];
  return D3D_OK;
}

HRESULT IDirect3DDevice9::SetTextureStageState(DWORD stage, D3DTEXTURESTAGESTATETYPE type, DWORD value) {
  if (stage >= D3DMAXTEXTURESTAGES || type >= kD3DTextureStageStateCount) return D3DERR_INVALIDCALL;
  // Only the two operation types are checked; arguments and other stage states are stored as
  // given.
  if ((type == D3DTSS_COLOROP || type == D3DTSS_ALPHAOP) && !vx::d3d9::KnownOp(value))
    return Refuse(u"SetTextureStageState: operation not offered");
  state_->stageStates[stage][type] = value;
  return D3D_OK;
}

HRESULT IDirect3DDevice9::GetTextureStageState(DWORD stage, D3DTEXTURESTAGESTATETYPE type, DWORD* value) {
  if (stage >= D3DMAXTEXTURESTAGES || type >= kD3DTextureStageStateCount || !value) return D3DERR_INVALIDCALL;
  *value = state_->stageStates[stage][type];
  return D3D_OK;
}

// AddRef before Release keeps a texture alive when it is bound again to the same stage; null
// unbinds.
HRESULT IDirect3DDevice9::SetTexture(DWORD stage, IDirect3DTexture9* texture) {
  if (stage >= D3DMAXTEXTURESTAGES) return D3DERR_INVALIDCALL;
  if (texture && texture->Level(0)->Store()->pool == D3DPOOL_SYSTEMMEM)
    return Refuse(u"SetTexture: system-memory textures cannot be drawn");
  if (texture) texture->AddRef();
  if (state_->textures[stage]) state_->textures[stage]->Release();
  state_->textures[stage] = texture;
  return D3D_OK;
}

// Not checked here; DrawPrimitiveUP refuses formats it cannot draw.
HRESULT IDirect3DDevice9::SetFVF(DWORD fvf) {
  state_->fvf = fvf;
  return D3D_OK;
}

HRESULT IDirect3DDevice9::GetFVF(DWORD* fvf) {
  if (!fvf) return D3DERR_INVALIDCALL;
  *fvf = state_->fvf;
  return D3D_OK;
}

namespace {

// Maps each of the four transform types to its slot in transforms; anything else gives -1, which
// both callers refuse.
int TransformSlot(D3DTRANSFORMSTATETYPE state) {
  switch (state) {
    case D3DTS_VIEW: return 0;
    case D3DTS_PROJECTION: return 1;
    case D3DTS_TEXTURE0: return 2;
    case D3DTS_WORLD: return 3;
    default: return -1;
  }
}

}  // namespace

HRESULT IDirect3DDevice9::SetTransform(D3DTRANSFORMSTATETYPE state, const D3DMATRIX* matrix) {
  int slot = TransformSlot(state);
  if (slot < 0 || !matrix) return D3DERR_INVALIDCALL;
  state_->transforms[slot] = *matrix;
  return D3D_OK;
}

HRESULT IDirect3DDevice9::GetTransform(D3DTRANSFORMSTATETYPE state, D3DMATRIX* matrix) {
  int slot = TransformSlot(state);
  if (slot < 0 || !matrix) return D3DERR_INVALIDCALL;
  *matrix = state_->transforms[slot];
  return D3D_OK;
}

// Only null is accepted, matching the shader versions of 0 in the caps.
HRESULT IDirect3DDevice9::SetVertexShader(void* shader) { return shader ? D3DERR_INVALIDCALL : D3D_OK; }
HRESULT IDirect3DDevice9::SetPixelShader(void* shader) { return shader ? D3DERR_INVALIDCALL : D3D_OK; }

// Validates the call and gathers render, stage and sampler state into a RasterState, then copies
// the caller's vertices into the device's scratch array in a fixed layout and hands them to
// DrawVertices. Every refusal comes before the lost check, so a lost device still reports bad
// calls.
HRESULT IDirect3DDevice9::DrawPrimitiveUP(D3DPRIMITIVETYPE type, UINT primitiveCount, const void* vertices,
                                          UINT stride) {
  DeviceState* s = state_;
  if (!vertices || primitiveCount == 0 || primitiveCount > 0xFFFFF) return Refuse(u"DrawPrimitiveUP: no vertices");
  if (type < D3DPT_POINTLIST || type > D3DPT_TRIANGLEFAN) return Refuse(u"DrawPrimitiveUP: primitive type");
  DWORD fvf = s->fvf;
  if ((fvf & D3DFVF_POSITION_MASK) != D3DFVF_XYZRHW)
    return Refuse(u"DrawPrimitiveUP: only pre-transformed vertices are drawn");
  uint32_t sets = (fvf & D3DFVF_TEXCOUNT_MASK) >> D3DFVF_TEXCOUNT_SHIFT;
  // The set count field can hold up to 15; more than 8 is refused.
  if (sets > 8) return Refuse(u"DrawPrimitiveUP: vertex format");
  if (stride < vx::d3d9::VertexSize(fvf)) return Refuse(u"DrawPrimitiveUP: stride shorter than the vertex");
  // The caller's buffer must hold count vertices spaced stride bytes apart.
  uint32_t count = vx::d3d9::VertexCountOf(type, primitiveCount);

  vx::d3d9::RasterState rs;
  rs.target = s->renderTarget->StoreAsIs();  // DrawVertices settles an owed clear
  if (rs.target->locked) return Refuse(u"DrawPrimitiveUP: render target is locked");
  ClipRect(s, &rs.clipX0, &rs.clipY0, &rs.clipX1, &rs.clipY1);
  const DWORD* r = s->renderStates;
  if (s->depthStencil) {
    SurfaceStore* d = s->depthStencil->Store();
    // A depth buffer smaller than the target in either direction is left out, and the draw runs
    // without depth.
    if (d->width >= rs.target->width && d->height >= rs.target->height) rs.depth = d;
  }
  // The depth surface is resolved only when it will be tested or written.
  if (rs.depth && (r[D3DRS_ZENABLE] != D3DZB_FALSE || r[D3DRS_ZWRITEENABLE] != 0)) vx::d3d9::ResolveDepth(rs.depth);
  rs.zEnable = r[D3DRS_ZENABLE] != D3DZB_FALSE;
  rs.zWrite = r[D3DRS_ZWRITEENABLE] != 0;
  rs.zFunc = r[D3DRS_ZFUNC];
  rs.alphaTest = r[D3DRS_ALPHATESTENABLE] != 0;
  rs.alphaFunc = r[D3DRS_ALPHAFUNC];
  // Only the low byte of ALPHAREF is used: 0x1FF becomes 0xFF.
  rs.alphaRef = r[D3DRS_ALPHAREF] & 0xFF;
  rs.blend = r[D3DRS_ALPHABLENDENABLE] != 0;
  rs.srcBlend = r[D3DRS_SRCBLEND];
  rs.destBlend = r[D3DRS_DESTBLEND];
  rs.blendOp = r[D3DRS_BLENDOP];
  rs.textureFactor = r[D3DRS_TEXTUREFACTOR];
  rs.specularAdd = r[D3DRS_SPECULARENABLE] != 0;
  rs.flatShade = r[D3DRS_SHADEMODE] == D3DSHADE_FLAT;
  rs.cullMode = r[D3DRS_CULLMODE];
  rs.lastPixel = r[D3DRS_LASTPIXEL] != 0;
  rs.colorWriteMask = r[D3DRS_COLORWRITEENABLE] & 0xF;
  rs.hasDiffuse = (fvf & D3DFVF_DIFFUSE) != 0;
  rs.hasSpecular = (fvf & D3DFVF_SPECULAR) != 0;
  rs.texCoordSets = sets;
  rs.stageCount = 0;
  // Stages are taken in order up to the first one whose COLOROP is DISABLE; a disabled stage 0
  // means no stages at all.
  for (DWORD st = 0; st < D3DMAXTEXTURESTAGES; ++st) {
    const DWORD* ts = s->stageStates[st];
    if (ts[D3DTSS_COLOROP] == D3DTOP_DISABLE) break;
    vx::d3d9::StageConfig& c = rs.stages[st];
    c.colorOp = ts[D3DTSS_COLOROP];
    c.colorArg1 = ts[D3DTSS_COLORARG1];
    c.colorArg2 = ts[D3DTSS_COLORARG2];
    c.colorArg0 = ts[D3DTSS_COLORARG0];
    c.alphaOp = ts[D3DTSS_ALPHAOP];
    c.alphaArg1 = ts[D3DTSS_ALPHAARG1];
    c.alphaArg2 = ts[D3DTSS_ALPHAARG2];
    c.alphaArg0 = ts[D3DTSS_ALPHAARG0];
    c.texCoordIndex = ts[D3DTSS_TEXCOORDINDEX];
    c.resultArg = ts[D3DTSS_RESULTARG];
    const DWORD* ss = s->samplerStates[st];
    c.magFilter = ss[D3DSAMP_MAGFILTER];
    c.minFilter = ss[D3DSAMP_MINFILTER];
    c.addressU = ss[D3DSAMP_ADDRESSU];
    c.addressV = ss[D3DSAMP_ADDRESSV];
    // The alpha operation's texture read counts only when that operation is enabled; the colour
    // operation cannot be DISABLE here.
    bool reads = vx::d3d9::ReadsTexture(c.colorOp, c.colorArg1, c.colorArg2) ||
                 (c.alphaOp != D3DTOP_DISABLE && vx::d3d9::ReadsTexture(c.alphaOp, c.alphaArg1, c.alphaArg2));
    // A texture is attached only to a stage that reads it, and only its level 0 is used.
    c.texture = reads && s->textures[st] ? s->textures[st]->Level(0)->Store() : nullptr;
    if (reads && !c.texture) return Refuse(u"DrawPrimitiveUP: a stage reads a texture but none is bound");
    if (c.texture && c.texture->locked) return Refuse(u"DrawPrimitiveUP: a bound texture is locked");
    rs.stageCount = st + 1;
  }
  // Past all the checks, a lost device returns success without drawing.
  if (s->lost != LostState::Working) return D3D_OK;

  // The scratch array grows to the largest count seen and is kept for later draws; it is not
  // shrunk here.
  if (s->scratchCapacity < count) {
    void* grown = ReallocMemory(s->scratch, static_cast<size_t>(count) * sizeof(vx::d3d9::RasterVertex),
                                "d3d9 vertices", __LINE__);
    if (!grown) return E_OUTOFMEMORY;
    s->scratch = static_cast<vx::d3d9::RasterVertex*>(grown);
    s->scratchCapacity = count;
  }
  const uint8_t* in = static_cast<const uint8_t*>(vertices);
  // Fields follow in FVF order: position, diffuse, specular, then the texture sets, each present
  // only if its bit is set.
  for (uint32_t i = 0; i < count; ++i, in += stride) {
    vx::d3d9::RasterVertex& v = s->scratch[i];
    // x, y, z and rhw are the first 16 bytes of every vertex.
    std::memcpy(&v.x, in, 16);
    size_t off = 16;
    // Without a diffuse colour a vertex is opaque white; without a specular colour it is zero.
    v.diffuse = 0xFFFFFFFFu;
    v.specular = 0;
    if (fvf & D3DFVF_DIFFUSE) {
      std::memcpy(&v.diffuse, in + off, 4);
      off += 4;
    }
    if (fvf & D3DFVF_SPECULAR) {
      std::memcpy(&v.specular, in + off, 4);
      off += 4;
    }
    // Sets beyond the declared ones are never read (the rasteriser checks the count). One
    // fixed-size copy per set: a copy of variable length becomes a string move whose start-up
    // costs more than a whole vertex.
    for (uint32_t k = 0; k < sets; ++k) std::memcpy(v.tex[k], in + off + 8 * k, 8);
  }
  vx::d3d9::DrawVertices(rs, type, s->scratch, count, s->reference);
  return D3D_OK;
}

// ---- Vertical blank ----

HRESULT CreateDirectDraw7(IDirectDraw7** object) {
  // *object is null on failure; the object still needs Initialize before the other calls succeed.
  if (!object) return D3DERR_INVALIDCALL;
  *object = ObjectMaker::Make<IDirectDraw7>();
  return *object ? D3D_OK : E_OUTOFMEMORY;
}

// Initialize succeeds once; a second call is refused.
HRESULT IDirectDraw7::Initialize(void*) {
  if (initialised_) return D3DERR_INVALIDCALL;
  initialised_ = true;
  return D3D_OK;
}

HRESULT IDirectDraw7::SetCooperativeLevel(HWND, DWORD) { return initialised_ ? D3D_OK : D3DERR_INVALIDCALL; }

// Only the wait for the start of the blank is accepted; it shares WaitForNextVBlank with Present's
// pacing.
HRESULT IDirectDraw7::WaitForVerticalBlank(DWORD flags, void*) {
  if (!initialised_) return D3DERR_INVALIDCALL;
  if (flags != DDWAITVB_BLOCKBEGIN) return D3DERR_INVALIDCALL;
  vx::d3d9::WaitForNextVBlank();
  return D3D_OK;
}

}  // namespace vx::d3d9
