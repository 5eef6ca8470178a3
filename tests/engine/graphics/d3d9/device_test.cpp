// The software device's factory, device life, resources, locks, copies, presentation and
// its answers to bad input.
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/display.h"
#include "engine/graphics/d3d9/d3d9_fixture.h"
#include "graphics/d3d9/device_internal.h"

namespace {

using d3d9test::DeviceTest;
using d3d9test::MakeDevice;
using d3d9test::TLVertex;

TEST(D3D9Factory, ExFactoryCanBeSwitchedOffAndThePlainOneRemains) {
  IDirect3D9Ex* ex = nullptr;
  // D3D_SDK_VERSION is the only version accepted, as the plain factory check below shows.
  ASSERT_EQ(Direct3DCreate9Ex(D3D_SDK_VERSION, &ex), D3D_OK);
  ASSERT_NE(ex, nullptr);
  D3DPRESENT_PARAMETERS pp{};
  pp.BackBufferWidth = 40;
  pp.BackBufferHeight = 30;
  pp.BackBufferFormat = D3DFMT_UNKNOWN;  // windowed: the desktop's format
  pp.SwapEffect = D3DSWAPEFFECT_COPY;
  pp.Windowed = TRUE;
  IDirect3DDevice9Ex* device = nullptr;
  ASSERT_EQ(ex->CreateDeviceEx(0, D3DDEVTYPE_HAL, nullptr, D3DCREATE_MIXED_VERTEXPROCESSING, &pp, nullptr, &device),
            D3D_OK);
  // Asking for D3DFMT_UNKNOWN in a windowed device is resolved and written back into pp.
  EXPECT_EQ(pp.BackBufferFormat, D3DFMT_X8R8G8B8);
  EXPECT_EQ(device->SetMaximumFrameLatency(1), D3D_OK);
  EXPECT_TRUE(device->IsEx());
  // The Ex device has no managed pool; the default pool with a system-memory upload does it.
  IDirect3DTexture9* t = nullptr;
  // The failed call leaves the out pointer null rather than untouched.
  EXPECT_EQ(device->CreateTexture(8, 8, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &t, nullptr), D3DERR_INVALIDCALL);
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(device->Release(), 0u);
  ex->Release();

  vx::d3d9::SetExFactoryAvailable(false);
  // The out pointer is preset to a non-null value so the next check proves the refusal clears it.
  ex = reinterpret_cast<IDirect3D9Ex*>(1);
  EXPECT_EQ(Direct3DCreate9Ex(D3D_SDK_VERSION, &ex), D3DERR_NOTAVAILABLE);
  EXPECT_EQ(ex, nullptr);
  // Availability is switched back on before anything else, so later tests get a working Ex
  // factory.
  vx::d3d9::SetExFactoryAvailable(true);
  IDirect3D9* plain = Direct3DCreate9(D3D_SDK_VERSION);
  ASSERT_NE(plain, nullptr);
  // Any version other than D3D_SDK_VERSION yields no factory at all.
  EXPECT_EQ(Direct3DCreate9(31), nullptr);
  plain->Release();
}

TEST(D3D9Factory, AdapterReportsDesktopCapsAndFormats) {
  IDirect3D9* f = Direct3DCreate9(D3D_SDK_VERSION);
  ASSERT_NE(f, nullptr);
  D3DDISPLAYMODE mode;
  ASSERT_EQ(f->GetAdapterDisplayMode(0, &mode), D3D_OK);
  vx::platform::DisplayMode desk = vx::platform::GetDesktopDisplayMode();
  EXPECT_EQ(mode.Width, static_cast<UINT>(desk.width));
  EXPECT_EQ(mode.Height, static_cast<UINT>(desk.height));
  // A 16-bit desktop reports R5G6B5; any other depth reports X8R8G8B8.
  EXPECT_EQ(mode.Format, desk.bitsPerPixel == 16 ? D3DFMT_R5G6B5 : D3DFMT_X8R8G8B8);
  EXPECT_GT(desk.refreshRate, 0);
  EXPECT_GE(f->GetAdapterModeCount(0, mode.Format), 1u);
  D3DDISPLAYMODE first;
  EXPECT_EQ(f->EnumAdapterModes(0, mode.Format, 0, &first), D3D_OK);
  // A mode index past the count is refused.
  EXPECT_EQ(f->EnumAdapterModes(0, mode.Format, 100000, &first), D3DERR_INVALIDCALL);
  D3DADAPTER_IDENTIFIER9 id;
  EXPECT_EQ(f->GetAdapterIdentifier(0, 0, &id), D3D_OK);
  EXPECT_GT(std::strlen(id.Driver), 0u);

  D3DCAPS9 caps;
  ASSERT_EQ(f->GetDeviceCaps(0, D3DDEVTYPE_HAL, &caps), D3D_OK);
  // The caps describe a target with no power-of-two or square-only limits, blend operations and
  // the temp register available, one render target, and version 0 for both shader kinds.
  EXPECT_EQ(caps.MaxTextureWidth, 4096u);
  EXPECT_EQ(caps.MaxTextureHeight, 4096u);
  EXPECT_EQ(caps.TextureCaps & (D3DPTEXTURECAPS_POW2 | D3DPTEXTURECAPS_SQUAREONLY), 0u);
  EXPECT_NE(caps.PrimitiveMiscCaps & D3DPMISCCAPS_BLENDOP, 0u);
  EXPECT_NE(caps.PrimitiveMiscCaps & D3DPMISCCAPS_TSSARGTEMP, 0u);
  EXPECT_EQ(caps.NumSimultaneousRTs, 1u);
  EXPECT_EQ(caps.VertexShaderVersion & 0xFFFF, 0u);
  EXPECT_EQ(caps.PixelShaderVersion & 0xFFFF, 0u);

  const struct {
    DWORD usage;
    D3DFORMAT format;
    HRESULT want;
  } checks[] = {
      {0, D3DFMT_X8R8G8B8, D3D_OK},         {0, D3DFMT_A8R8G8B8, D3D_OK},
      {0, D3DFMT_R5G6B5, D3D_OK},           {0, D3DFMT_X1R5G5B5, D3D_OK},
      {0, D3DFMT_A1R5G5B5, D3D_OK},         {0, D3DFMT_A4R4G4B4, D3D_OK},
      {0, D3DFMT_L8, D3D_OK},               {0, D3DFMT_A8L8, D3D_OK},
      {0, D3DFMT_DXT1, D3DERR_NOTAVAILABLE}, {0, D3DFMT_DXT5, D3DERR_NOTAVAILABLE},
      {D3DUSAGE_RENDERTARGET, D3DFMT_A8R8G8B8, D3D_OK},
      {D3DUSAGE_RENDERTARGET, D3DFMT_A16B16G16R16F, D3DERR_NOTAVAILABLE},
      {D3DUSAGE_RENDERTARGET, D3DFMT_L16, D3DERR_NOTAVAILABLE},
      {D3DUSAGE_DEPTHSTENCIL, D3DFMT_D16, D3D_OK},  {D3DUSAGE_DEPTHSTENCIL, D3DFMT_D24X8, D3D_OK},
      {D3DUSAGE_DEPTHSTENCIL, D3DFMT_D32, D3D_OK},  {D3DUSAGE_DEPTHSTENCIL, D3DFMT_X8R8G8B8, D3DERR_NOTAVAILABLE},
  };
  // Every check is made against an X8R8G8B8 adapter format as a texture resource. Compressed,
  // float and 16-bit luminance formats are not offered, and a colour format is refused as depth.
  for (const auto& c : checks)
    EXPECT_EQ(f->CheckDeviceFormat(0, D3DDEVTYPE_HAL, D3DFMT_X8R8G8B8, c.usage, D3DRTYPE_TEXTURE, c.format), c.want)
        << "format " << c.format << " usage " << c.usage;
  EXPECT_EQ(f->CheckDepthStencilMatch(0, D3DDEVTYPE_HAL, D3DFMT_X8R8G8B8, D3DFMT_X8R8G8B8, D3DFMT_D24X8), D3D_OK);
  // A colour format offered as the depth-stencil of a match is refused.
  EXPECT_EQ(f->CheckDepthStencilMatch(0, D3DDEVTYPE_HAL, D3DFMT_X8R8G8B8, D3DFMT_X8R8G8B8, D3DFMT_A8R8G8B8),
            D3DERR_NOTAVAILABLE);
  f->Release();
}

TEST(D3D9Factory, DeviceCreationRefusesBadParameters) {
  IDirect3D9* f = Direct3DCreate9(D3D_SDK_VERSION);
  auto base = [] {
    D3DPRESENT_PARAMETERS pp{};
    pp.BackBufferWidth = 32;
    pp.BackBufferHeight = 32;
    pp.BackBufferFormat = D3DFMT_X8R8G8B8;
    pp.SwapEffect = D3DSWAPEFFECT_COPY;
    pp.Windowed = TRUE;
    return pp;
  };
  const struct {
    const char* name;
    void (*change)(D3DPRESENT_PARAMETERS&);
  } cases[] = {
      {"zero width", [](D3DPRESENT_PARAMETERS& p) { p.BackBufferWidth = 0; }},
      {"huge height", [](D3DPRESENT_PARAMETERS& p) { p.BackBufferHeight = 1u << 20; }},
      {"compressed format", [](D3DPRESENT_PARAMETERS& p) { p.BackBufferFormat = D3DFMT_DXT1; }},
      {"two back buffers", [](D3DPRESENT_PARAMETERS& p) { p.BackBufferCount = 2; }},
      {"multisampling", [](D3DPRESENT_PARAMETERS& p) { p.MultiSampleType = static_cast<D3DMULTISAMPLE_TYPE>(4); }},
      {"swap effect", [](D3DPRESENT_PARAMETERS& p) { p.SwapEffect = static_cast<D3DSWAPEFFECT>(9); }},
      {"interval", [](D3DPRESENT_PARAMETERS& p) { p.PresentationInterval = 7; }},
      {"depth format", [](D3DPRESENT_PARAMETERS& p) {
         p.EnableAutoDepthStencil = TRUE;
         p.AutoDepthStencilFormat = D3DFMT_A8R8G8B8;
       }},
  };
  // Each case changes a single field of a valid base, so any refusal belongs to that field. The
  // out pointer is preset to non-null to show that a failure clears it.
  for (const auto& c : cases) {
    D3DPRESENT_PARAMETERS pp = base();
    c.change(pp);
    IDirect3DDevice9* d = reinterpret_cast<IDirect3DDevice9*>(1);
    EXPECT_EQ(f->CreateDevice(0, D3DDEVTYPE_HAL, nullptr, 0, &pp, &d), D3DERR_INVALIDCALL) << c.name;
    EXPECT_EQ(d, nullptr) << c.name;
  }
  D3DPRESENT_PARAMETERS pp = base();
  IDirect3DDevice9* d = nullptr;
  // Only the HAL type on adapter 0 is served: REF is not available, and adapter 1 is an invalid
  // call.
  EXPECT_EQ(f->CreateDevice(0, D3DDEVTYPE_REF, nullptr, 0, &pp, &d), D3DERR_NOTAVAILABLE);
  EXPECT_EQ(f->CreateDevice(1, D3DDEVTYPE_HAL, nullptr, 0, &pp, &d), D3DERR_INVALIDCALL);
  f->Release();
}

TEST_F(DeviceTest, LostDeviceRefusesPresentUntilReset) {
  EXPECT_EQ(device_->TestCooperativeLevel(), D3D_OK);
  // While the device is Lost, both Present and Reset fail with DEVICELOST. Only the NotReset state
  // lets Reset through.
  device_->SetLostStateForTesting(IDirect3DDevice9::LostState::Lost);
  EXPECT_EQ(device_->TestCooperativeLevel(), D3DERR_DEVICELOST);
  EXPECT_EQ(device_->Present(nullptr, nullptr, nullptr, nullptr), D3DERR_DEVICELOST);
  D3DPRESENT_PARAMETERS pp{};
  pp.BackBufferWidth = 20;
  pp.BackBufferHeight = 10;
  pp.BackBufferFormat = D3DFMT_X8R8G8B8;
  pp.SwapEffect = D3DSWAPEFFECT_COPY;
  pp.Windowed = TRUE;
  EXPECT_EQ(device_->Reset(&pp), D3DERR_DEVICELOST);
  device_->SetLostStateForTesting(IDirect3DDevice9::LostState::NotReset);
  EXPECT_EQ(device_->TestCooperativeLevel(), D3DERR_DEVICENOTRESET);
  ASSERT_EQ(device_->Reset(&pp), D3D_OK);
  EXPECT_EQ(device_->TestCooperativeLevel(), D3D_OK);
  IDirect3DSurface9* back = nullptr;
  ASSERT_EQ(device_->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &back), D3D_OK);
  D3DSURFACE_DESC desc;
  back->GetDesc(&desc);
  // Reset replaces the back buffer with one of the new 20 by 10 size.
  EXPECT_EQ(desc.Width, 20u);
  EXPECT_EQ(desc.Height, 10u);
  back->Release();
  EXPECT_EQ(device_->Present(nullptr, nullptr, nullptr, nullptr), D3D_OK);
}

TEST_F(DeviceTest, LockRoundTripsEveryFormat) {
  const struct {
    D3DFORMAT format;
    uint32_t bytes;
  } formats[] = {{D3DFMT_X8R8G8B8, 4}, {D3DFMT_A8R8G8B8, 4}, {D3DFMT_R5G6B5, 2}, {D3DFMT_X1R5G5B5, 2},
                 {D3DFMT_A1R5G5B5, 2}, {D3DFMT_A4R4G4B4, 2}, {D3DFMT_L8, 1},     {D3DFMT_A8L8, 2}};
  for (const auto& f : formats) {
    IDirect3DSurface9* s = nullptr;
    ASSERT_EQ(device_->CreateOffscreenPlainSurface(7, 5, f.format, D3DPOOL_SYSTEMMEM, &s, nullptr), D3D_OK);
    D3DLOCKED_RECT lr;
    ASSERT_EQ(s->LockRect(&lr, nullptr, D3DLOCK_DISCARD), D3D_OK);
    EXPECT_GE(lr.Pitch, static_cast<INT>(7 * f.bytes));
    for (int y = 0; y < 5; ++y)
      for (uint32_t b = 0; b < 7 * f.bytes; ++b) static_cast<uint8_t*>(lr.pBits)[y * lr.Pitch + b] = uint8_t(b * 37 + y);
    ASSERT_EQ(s->UnlockRect(), D3D_OK);
    RECT r{2, 1, 6, 4};
    ASSERT_EQ(s->LockRect(&lr, &r, D3DLOCK_READONLY), D3D_OK);
    // A rectangle lock returns pBits at (left, top), so rectangle byte b of row y is surface byte
    // b + 2 * bytes of row y + 1. For L8, byte 0 of row 0 reads 2 * 37 + 1 = 75.
    for (int y = 0; y < 3; ++y)
      for (uint32_t b = 0; b < 4 * f.bytes; ++b)
        ASSERT_EQ(static_cast<uint8_t*>(lr.pBits)[y * lr.Pitch + b], uint8_t((b + 2 * f.bytes) * 37 + y + 1))
            << "format " << f.format;
    s->UnlockRect();
    s->Release();
  }
}

TEST_F(DeviceTest, LocksAreRefusedWhereTheSurfaceCannotBeMapped) {
  D3DLOCKED_RECT lr;
  IDirect3DSurface9* rt = nullptr;
  ASSERT_EQ(device_->CreateRenderTarget(8, 8, D3DFMT_X8R8G8B8, D3DMULTISAMPLE_NONE, 0, FALSE, &rt, nullptr), D3D_OK);
  // A refused lock sets pBits to null.
  EXPECT_EQ(rt->LockRect(&lr, nullptr, 0), D3DERR_INVALIDCALL);
  EXPECT_EQ(lr.pBits, nullptr);
  rt->Release();
  IDirect3DTexture9* t = nullptr;
  ASSERT_EQ(device_->CreateTexture(8, 8, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_DEFAULT, &t, nullptr), D3D_OK);
  EXPECT_EQ(t->LockRect(0, &lr, nullptr, 0), D3DERR_INVALIDCALL);
  t->Release();
  IDirect3DSurface9* depth = nullptr;
  ASSERT_EQ(device_->CreateDepthStencilSurface(8, 8, D3DFMT_D16, D3DMULTISAMPLE_NONE, 0, TRUE, &depth, nullptr),
            D3D_OK);
  EXPECT_EQ(depth->LockRect(&lr, nullptr, 0), D3DERR_INVALIDCALL);
  depth->Release();

  ASSERT_EQ(back_->LockRect(&lr, nullptr, 0), D3D_OK);
  // A second lock of a surface that is already locked is refused, and so is an unlock without a
  // lock.
  EXPECT_EQ(back_->LockRect(&lr, nullptr, 0), D3DERR_INVALIDCALL);  // already locked
  EXPECT_EQ(back_->UnlockRect(), D3D_OK);
  EXPECT_EQ(back_->UnlockRect(), D3DERR_INVALIDCALL);
  // These rectangles are, in order: a negative left, a right past 64, a bottom past 48, a zero
  // width, and a left greater than the right.
  const RECT outside[] = {{-1, 0, 4, 4}, {0, 0, 65, 4}, {0, 40, 4, 49}, {5, 5, 5, 9}, {6, 2, 3, 4}};
  for (const RECT& r : outside) EXPECT_EQ(back_->LockRect(&lr, &r, 0), D3DERR_INVALIDCALL);
}

TEST_F(DeviceTest, ReferencesKeepObjectsAliveUntilTheLastRelease) {
  IDirect3DTexture9* t = nullptr;
  ASSERT_EQ(device_->CreateTexture(8, 8, 1, D3DUSAGE_RENDERTARGET, D3DFMT_A8R8G8B8, D3DPOOL_DEFAULT, &t, nullptr),
            D3D_OK);
  IDirect3DSurface9* level = nullptr;
  ASSERT_EQ(t->GetSurfaceLevel(0, &level), D3D_OK);  // a level holds its texture
  ASSERT_EQ(device_->SetTexture(0, t), D3D_OK);      // so does a binding
  ASSERT_EQ(device_->SetRenderTarget(0, level), D3D_OK);
  // The texture's count also covers its level. The creator, GetSurfaceLevel, the texture binding
  // and the render-target binding of the level make four references, so this release leaves 3.
  EXPECT_EQ(t->Release(), 3u);
  ASSERT_EQ(device_->ColorFill(level, nullptr, 0xFF00FF00), D3D_OK);  // still alive
  // Two references are left: the texture binding and the render-target binding of the level.
  EXPECT_EQ(level->Release(), 2u);
  ASSERT_EQ(device_->SetRenderTarget(0, back_), D3D_OK);
  IDirect3DSurface9* current = nullptr;
  ASSERT_EQ(device_->GetRenderTarget(0, &current), D3D_OK);
  EXPECT_EQ(current, back_);
  current->Release();
  // Rebinding the render target to back_ dropped one reference, so clearing this binding drops the
  // last one.
  EXPECT_EQ(device_->SetTexture(0, nullptr), D3D_OK);  // last reference: the texture goes
  EXPECT_EQ(device_->SetDialogBoxMode(TRUE), D3D_OK);  // the back buffer is lockable
  IDirect3DSwapChain9* chain = nullptr;
  ASSERT_EQ(device_->GetSwapChain(0, &chain), D3D_OK);
  D3DPRESENT_PARAMETERS pp;
  ASSERT_EQ(chain->GetPresentParameters(&pp), D3D_OK);
  EXPECT_EQ(pp.BackBufferWidth, kWidth);
  EXPECT_EQ(pp.SwapEffect, D3DSWAPEFFECT_COPY);
  chain->Release();
  EXPECT_EQ(device_->GetSwapChain(1, &chain), D3DERR_INVALIDCALL);
  D3DMATRIX m{}, back{};
  ASSERT_EQ(device_->GetTransform(D3DTS_PROJECTION, &back), D3D_OK);
  EXPECT_EQ(back.m[2][2], 1.0f);  // identity until set
  m.m[3][0] = 7.5f;
  ASSERT_EQ(device_->SetTransform(D3DTS_PROJECTION, &m), D3D_OK);
  ASSERT_EQ(device_->GetTransform(D3DTS_PROJECTION, &back), D3D_OK);
  EXPECT_EQ(back.m[3][0], 7.5f);
  // An unknown transform type is refused.
  EXPECT_EQ(device_->SetTransform(static_cast<D3DTRANSFORMSTATETYPE>(99), &m), D3DERR_INVALIDCALL);
}

TEST_F(DeviceTest, ZeroSizedAndOversizedResourcesAreRefused) {
  IDirect3DTexture9* t = nullptr;
  IDirect3DSurface9* s = nullptr;
  EXPECT_EQ(device_->CreateTexture(0, 8, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &t, nullptr), D3DERR_INVALIDCALL);
  EXPECT_EQ(device_->CreateTexture(8, 4097, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &t, nullptr), D3DERR_INVALIDCALL);
  EXPECT_EQ(device_->CreateTexture(8, 8, 1, 0, D3DFMT_DXT1, D3DPOOL_MANAGED, &t, nullptr), D3DERR_INVALIDCALL);
  // The managed pool cannot hold render targets.
  EXPECT_EQ(device_->CreateTexture(8, 8, 1, D3DUSAGE_RENDERTARGET, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &t, nullptr),
            D3DERR_INVALIDCALL);
  // None of these refusals wrote to t.
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(device_->CreateRenderTarget(0, 0, D3DFMT_X8R8G8B8, D3DMULTISAMPLE_NONE, 0, FALSE, &s, nullptr),
            D3DERR_INVALIDCALL);
  EXPECT_EQ(device_->CreateOffscreenPlainSurface(4, 0, D3DFMT_X8R8G8B8, D3DPOOL_SYSTEMMEM, &s, nullptr),
            D3DERR_INVALIDCALL);
  EXPECT_EQ(device_->CreateDepthStencilSurface(8, 8, D3DFMT_X8R8G8B8, D3DMULTISAMPLE_NONE, 0, TRUE, &s, nullptr),
            D3DERR_INVALIDCALL);
  EXPECT_EQ(s, nullptr);
  // Levels: 0 asks for the whole chain.
  ASSERT_EQ(device_->CreateTexture(16, 4, 0, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &t, nullptr), D3D_OK);
  // Each level halves the dimensions but stops at 1: 16x4, 8x2, 4x1, 2x1, 1x1 make five levels.
  EXPECT_EQ(t->GetLevelCount(), 5u);
  D3DSURFACE_DESC desc;
  ASSERT_EQ(t->GetLevelDesc(4, &desc), D3D_OK);
  EXPECT_EQ(desc.Width, 1u);
  EXPECT_EQ(desc.Height, 1u);
  EXPECT_EQ(t->GetSurfaceLevel(5, &s), D3DERR_INVALIDCALL);
  t->Release();
}

TEST_F(DeviceTest, UploadsCopiesFillsAndReadBack) {
  // System memory -> default-pool texture through UpdateTexture and UpdateSurface.
  IDirect3DTexture9* staging = nullptr;
  IDirect3DTexture9* gpu = nullptr;
  ASSERT_EQ(device_->CreateTexture(8, 8, 1, D3DUSAGE_DYNAMIC, D3DFMT_A8R8G8B8, D3DPOOL_SYSTEMMEM, &staging, nullptr),
            D3D_OK);
  ASSERT_EQ(device_->CreateTexture(8, 8, 1, D3DUSAGE_RENDERTARGET, D3DFMT_A8R8G8B8, D3DPOOL_DEFAULT, &gpu, nullptr),
            D3D_OK);
  D3DLOCKED_RECT lr;
  ASSERT_EQ(staging->LockRect(0, &lr, nullptr, D3DLOCK_DISCARD), D3D_OK);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(lr.pBits) + y * lr.Pitch)[x] = 0xFF000000u | (y << 8) | x;
  staging->UnlockRect(0);
  // UpdateTexture only copies from the system-memory pool into the default pool.
  EXPECT_EQ(device_->UpdateTexture(gpu, staging), D3DERR_INVALIDCALL);  // wrong direction
  ASSERT_EQ(device_->UpdateTexture(staging, gpu), D3D_OK);
  EXPECT_EQ(device_->SetTexture(0, staging), D3DERR_INVALIDCALL);     // system memory is not drawn

  IDirect3DSurface9* gpuLevel = nullptr;
  IDirect3DSurface9* stagingLevel = nullptr;
  gpu->GetSurfaceLevel(0, &gpuLevel);
  staging->GetSurfaceLevel(0, &stagingLevel);
  RECT part{1, 2, 4, 5};
  POINT at{5, 5};
  // A 3 by 3 part placed at (5, 5) ends at 8, the edge of the 8 by 8 level. Placed at (6, 6), it
  // would reach 9.
  EXPECT_EQ(device_->UpdateSurface(stagingLevel, &part, gpuLevel, &at), D3D_OK);
  POINT tooFar{6, 6};
  EXPECT_EQ(device_->UpdateSurface(stagingLevel, &part, gpuLevel, &tooFar), D3DERR_INVALIDCALL);

  // StretchRect point and linear, then read back through GetRenderTargetData.
  IDirect3DSurface9* rt = nullptr;
  ASSERT_EQ(device_->CreateRenderTarget(4, 2, D3DFMT_A8R8G8B8, D3DMULTISAMPLE_NONE, 0, FALSE, &rt, nullptr), D3D_OK);
  RECT src{0, 0, 8, 4};
  // The 8 by 4 source is halved on both axes into the 4 by 2 target.
  ASSERT_EQ(device_->StretchRect(gpuLevel, &src, rt, nullptr, D3DTEXF_POINT), D3D_OK);
  IDirect3DSurface9* sys = nullptr;
  ASSERT_EQ(device_->CreateOffscreenPlainSurface(4, 2, D3DFMT_A8R8G8B8, D3DPOOL_SYSTEMMEM, &sys, nullptr), D3D_OK);
  ASSERT_EQ(device_->GetRenderTargetData(rt, sys), D3D_OK);
  ASSERT_EQ(sys->LockRect(&lr, nullptr, D3DLOCK_READONLY), D3D_OK);
  // Destination pixel centre x + 0.5 maps to source 2x + 1: texel (2x + 1, 2y + 1).
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x)
      EXPECT_EQ(reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(lr.pBits) + y * lr.Pitch)[x],
                0xFF000000u | ((2 * y + 1) << 8) | (2 * x + 1));
  sys->UnlockRect();
  ASSERT_EQ(device_->StretchRect(gpuLevel, &src, rt, nullptr, D3DTEXF_LINEAR), D3D_OK);
  ASSERT_EQ(device_->GetRenderTargetData(rt, sys), D3D_OK);
  ASSERT_EQ(sys->LockRect(&lr, nullptr, D3DLOCK_READONLY), D3D_OK);
  // Halfway between texels 2x and 2x + 1 (and rows 2y, 2y + 1): the average, rounded up.
  EXPECT_EQ(reinterpret_cast<uint32_t*>(lr.pBits)[1], 0xFF000000u | (1 << 8) | 3);
  sys->UnlockRect();

  // ColorFill of a rectangle; refused outside.
  RECT fill{1, 0, 3, 2};
  // Only columns 1 and 2 of both rows are filled. The 0x80 alpha survives because the target is
  // A8R8G8B8.
  ASSERT_EQ(device_->ColorFill(rt, &fill, 0x80112233), D3D_OK);
  RECT bad{3, 0, 5, 2};
  // A right edge of 5 lies past the target's width of 4.
  EXPECT_EQ(device_->ColorFill(rt, &bad, 0), D3DERR_INVALIDCALL);
  EXPECT_EQ(device_->ColorFill(stagingLevel, nullptr, 0), D3DERR_INVALIDCALL);
  ASSERT_EQ(device_->GetRenderTargetData(rt, sys), D3D_OK);
  ASSERT_EQ(sys->LockRect(&lr, nullptr, D3DLOCK_READONLY), D3D_OK);
  // Pixel 0 lies outside the fill, so it keeps the linear result there: texels 0 and 1 average
  // 0.5, which rounds up to 1 on both axes.
  EXPECT_EQ(reinterpret_cast<uint32_t*>(lr.pBits)[0], 0xFF000000u | (1 << 8) | 1);
  EXPECT_EQ(reinterpret_cast<uint32_t*>(lr.pBits)[1], 0x80112233u);
  EXPECT_EQ(reinterpret_cast<uint32_t*>(lr.pBits)[2], 0x80112233u);
  sys->UnlockRect();

  // StretchRect refuses rectangles outside, system-memory surfaces and overlaps.
  RECT outside{0, 0, 9, 4};
  EXPECT_EQ(device_->StretchRect(gpuLevel, &outside, rt, nullptr, D3DTEXF_POINT), D3DERR_INVALIDCALL);
  EXPECT_EQ(device_->StretchRect(stagingLevel, nullptr, rt, nullptr, D3DTEXF_POINT), D3DERR_INVALIDCALL);
  RECT a{0, 0, 4, 4}, b{2, 2, 6, 6};
  // Source and destination overlap on the same surface, so the copy is refused.
  EXPECT_EQ(device_->StretchRect(gpuLevel, &a, gpuLevel, &b, D3DTEXF_POINT), D3DERR_INVALIDCALL);

  sys->Release();
  rt->Release();
  gpuLevel->Release();
  stagingLevel->Release();
  gpu->Release();
  staging->Release();
}

TEST_F(DeviceTest, StretchRectConvertsBetweenFormats) {
  // Same-size copies across formats: 8-bit channels narrow with rounding to nearest and
  // widen again by bit replication.
  const uint32_t colours[4] = {0xFF847F03u, 0x80FFFFFFu, 0x00000000u, 0x7F123456u};
  const struct {
    D3DFORMAT format;
    uint32_t (*expect)(uint32_t);
  } cases[] = {
      {D3DFMT_R5G6B5,
       [](uint32_t c) {
         auto ch = [&](int shift, int bits) {
           // Narrowing example: red 0x84 to 5 bits is (132 * 31 + 127) / 255 = 16, and widening
           // gives (16 << 3) | (16 >> 2) = 132 again. Green 0x7F to 6 bits gives 31, which widens
           // to 0x7D.
           uint32_t max = (1u << bits) - 1, v = (((c >> shift) & 255) * max + 127) / 255;
           return bits == 5 ? (v << 3) | (v >> 2) : (v << 2) | (v >> 4);
         };
         // R5G6B5 has no alpha, so every colour reads back as opaque.
         return 0xFF000000u | ch(16, 5) << 16 | ch(8, 6) << 8 | ch(0, 5);
       }},
      {D3DFMT_A4R4G4B4,
       [](uint32_t c) {
         uint32_t out = 0;
         // Multiplying by 17 repeats the 4-bit value in both nibbles. For example, alpha 0x80
         // narrows to (128 * 15 + 127) / 255 = 8 and widens to 0x88.
         for (int shift = 0; shift < 32; shift += 8) out |= ((((c >> shift) & 255) * 15 + 127) / 255) * 17 << shift;
         return out;
       }},
      {D3DFMT_A1R5G5B5,
       [](uint32_t c) {
         auto ch = [&](int shift) {
           uint32_t v = (((c >> shift) & 255) * 31 + 127) / 255;
           return (v << 3) | (v >> 2);
         };
         // One alpha bit is set from an 8-bit alpha of 128 or more. So 0x80 comes back as 0xFF and
         // 0x7F as 0.
         return ((c >> 24) >= 128 ? 0xFF000000u : 0u) | ch(16) << 16 | ch(8) << 8 | ch(0);
       }},
      {D3DFMT_A8L8, [](uint32_t c) { uint32_t r = (c >> 16) & 255; return (c & 0xFF000000u) | r << 16 | r << 8 | r; }},
  };
  IDirect3DSurface9* source = nullptr;
  // The source and read-back targets are created lockable (TRUE); the narrow target in between
  // never needs to be locked.
  ASSERT_EQ(device_->CreateRenderTarget(4, 1, D3DFMT_A8R8G8B8, D3DMULTISAMPLE_NONE, 0, TRUE, &source, nullptr),
            D3D_OK);
  D3DLOCKED_RECT lr;
  ASSERT_EQ(source->LockRect(&lr, nullptr, 0), D3D_OK);
  std::memcpy(lr.pBits, colours, sizeof(colours));
  source->UnlockRect();
  for (const auto& c : cases) {
    IDirect3DSurface9* narrow = nullptr;
    IDirect3DSurface9* back = nullptr;
    ASSERT_EQ(device_->CreateRenderTarget(4, 1, c.format, D3DMULTISAMPLE_NONE, 0, FALSE, &narrow, nullptr), D3D_OK);
    ASSERT_EQ(device_->CreateRenderTarget(4, 1, D3DFMT_A8R8G8B8, D3DMULTISAMPLE_NONE, 0, TRUE, &back, nullptr), D3D_OK);
    ASSERT_EQ(device_->StretchRect(source, nullptr, narrow, nullptr, D3DTEXF_NONE), D3D_OK);
    ASSERT_EQ(device_->StretchRect(narrow, nullptr, back, nullptr, D3DTEXF_NONE), D3D_OK);
    ASSERT_EQ(back->LockRect(&lr, nullptr, D3DLOCK_READONLY), D3D_OK);
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(static_cast<uint32_t*>(lr.pBits)[i], c.expect(colours[i])) << "format " << c.format << " colour " << i;
    back->UnlockRect();
    back->Release();
    narrow->Release();
  }
  source->Release();
}

TEST_F(DeviceTest, ClearHonoursRectanglesAndViewport) {
  Fill(0xFF000000);
  D3DRECT rects[2] = {{1, 1, 3, 2}, {60, 40, 100, 100}};
  ASSERT_EQ(device_->Clear(2, rects, D3DCLEAR_TARGET, 0xFFFFFFFF, 1.0f, 0), D3D_OK);
  EXPECT_EQ(Pixel(1, 1), 0xFFFFFFFFu);
  EXPECT_EQ(Pixel(3, 1), 0xFF000000u);
  // The second rectangle runs past the surface and is cut to it, so the corner pixel is still
  // cleared.
  EXPECT_EQ(Pixel(63, 47), 0xFFFFFFFFu);  // cut at the surface
  // The viewport covers columns and rows 10 to 14. A clear with no rectangles is limited to it,
  // which is why (9, 10) and (15, 14) stay black.
  D3DVIEWPORT9 vp{10, 10, 5, 5, 0, 1};
  ASSERT_EQ(device_->SetViewport(&vp), D3D_OK);
  ASSERT_EQ(device_->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF00FF00, 1.0f, 0), D3D_OK);
  EXPECT_EQ(Pixel(10, 10), 0xFF00FF00u);
  EXPECT_EQ(Pixel(9, 10), 0xFF000000u);
  EXPECT_EQ(Pixel(15, 14), 0xFF000000u);
  // A nonzero count with no rectangle array is refused.
  EXPECT_EQ(device_->Clear(1, nullptr, D3DCLEAR_TARGET, 0, 1.0f, 0), D3DERR_INVALIDCALL);
  EXPECT_EQ(device_->Clear(0, nullptr, D3DCLEAR_ZBUFFER, 0, 1.0f, 0), D3DERR_INVALIDCALL);  // no depth buffer
  // SetRenderTarget resets the viewport to the whole target.
  ASSERT_EQ(device_->SetRenderTarget(0, back_), D3D_OK);
  D3DVIEWPORT9 now;
  device_->GetViewport(&now);
  EXPECT_EQ(now.Width, kWidth);
  EXPECT_EQ(now.Height, kHeight);
  D3DVIEWPORT9 tooBig{60, 0, 10, 10, 0, 1};
  // The viewport would end at x = 70, past the width of 64.
  EXPECT_EQ(device_->SetViewport(&tooBig), D3DERR_INVALIDCALL);
}

// A clear of the whole target is written when the pixels are next used, or never when a
// draw first overwrites every pixel from its own inputs. Each case clears a striped target
// to white and then does one thing: what it shows must be what clearing at once would show.
TEST_F(DeviceTest, AWholeTargetClearIsWrittenBeforeAnythingUsesThePixels) {
  constexpr uint32_t kWhite = 0xFFFFFFFFu, kBlue = 0xFF0000FFu;
  IDirect3DTexture9* blue = Texture(8, 8, [](int, int) { return 0xFF0000FFu; });
  // The whole quad stretches this texture over 64 pixels, so the clear half (alpha 0) covers x <
  // 32.
  IDirect3DTexture9* halfClear = Texture(8, 8, [](int x, int) { return x < 4 ? 0x000000FFu : 0xFF0000FFu; });
  std::vector<TLVertex> whole, part;
  // Offsetting the edges by half a pixel makes the quad cover the centre of every pixel of the
  // target exactly once.
  Quad(whole, -0.5f, -0.5f, kWidth - 0.5f, kHeight - 0.5f, 0xFFFFFFFF);
  Quad(part, 9.5f, 9.5f, 19.5f, 19.5f, 0xFFFFFFFF);
  // Restores the state that earlier cases change, so each case starts from an opaque copy of the
  // blue texture.
  auto plain = [&] {
    TextureStage(blue);
    device_->SetRenderState(D3DRS_ALPHABLENDENABLE, FALSE);
    device_->SetRenderState(D3DRS_ALPHATESTENABLE, FALSE);
    device_->SetRenderState(D3DRS_COLORWRITEENABLE, 0xF);
    device_->SetRenderState(D3DRS_SCISSORTESTENABLE, FALSE);
    device_->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
  };
  struct Case {
    const char* name;
    std::function<void()> act;
    uint32_t at0, at15, atCorner;  // pixels (0, 0), (15, 15), (63, 47) afterwards (the
                                   // half-clear texture is clear left of x = 32)
    bool dropped;                  // the clear was never written
    bool owedAfter = false;        // still owed after the action (nothing used the pixels)
  } cases[] = {
      {"read back", [] {}, kWhite, kWhite, kWhite, false, true},
      {"a draw over part", [&] { plain(); Draw(part); }, kWhite, kBlue, kWhite, false},
      {"a copy over everything", [&] { plain(); Draw(whole); }, kBlue, kBlue, kBlue, true},
      {"a blend over everything",
       [&] {
         plain();
         TextureStage(halfClear);
         device_->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
         device_->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_SRCALPHA);
         device_->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA);
         Draw(whole);
         device_->SetRenderState(D3DRS_ALPHABLENDENABLE, FALSE);
       },
       kWhite, kWhite, kBlue, false},
      {"an alpha test over everything",
       [&] {
         plain();
         TextureStage(halfClear);
         device_->SetRenderState(D3DRS_ALPHATESTENABLE, TRUE);
         device_->SetRenderState(D3DRS_ALPHAFUNC, D3DCMP_GREATER);
         device_->SetRenderState(D3DRS_ALPHAREF, 0);
         Draw(whole);
         device_->SetRenderState(D3DRS_ALPHATESTENABLE, FALSE);
       },
       kWhite, kWhite, kBlue, false},
      {"a write mask over everything",
       [&] {
         plain();
         // Only blue is written. Blue over white leaves white, so the clear must have been written
         // first.
         device_->SetRenderState(D3DRS_COLORWRITEENABLE, 4);  // blue only
         Draw(whole);
         device_->SetRenderState(D3DRS_COLORWRITEENABLE, 0xF);
       },
       kWhite, kWhite, kWhite, false},
      {"a scissored copy",
       [&] {
         plain();
         RECT cut{0, 0, 32, 48};
         device_->SetScissorRect(&cut);
         device_->SetRenderState(D3DRS_SCISSORTESTENABLE, TRUE);
         Draw(whole);
         device_->SetRenderState(D3DRS_SCISSORTESTENABLE, FALSE);
       },
       kBlue, kBlue, kWhite, false},
      {"a culled copy",
       [&] {
         plain();
         // Clockwise culling removes the whole quad, so only the clear shows.
         device_->SetRenderState(D3DRS_CULLMODE, D3DCULL_CW);
         Draw(whole);
         device_->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
       },
       kWhite, kWhite, kWhite, false},
      {"a clear of part",
       [&] {
         D3DRECT r{0, 0, 1, 1};
         device_->Clear(1, &r, D3DCLEAR_TARGET, kBlue, 1.0f, 0);
       },
       kBlue, kWhite, kWhite, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stripes that a clear left unwritten would show.
    D3DLOCKED_RECT lr;
    ASSERT_EQ(back_->LockRect(&lr, nullptr, 0), D3D_OK);
    // Alternating stripes four columns wide. A clear that was owed but never written would show
    // them instead of white.
    for (UINT y = 0; y < kHeight; ++y)
      for (UINT x = 0; x < kWidth; ++x)
        reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(lr.pBits) + y * lr.Pitch)[x] = (x / 4) % 2 ? 0xFF112233u : 0xFF445566u;
    back_->UnlockRect();
    Fill(kWhite);
    // Fill leaves the clear owed rather than written.
    EXPECT_TRUE(back_->StoreAsIs()->clearPending);
    const uint64_t written = vx::d3d9::OwedClearsWritten();
    c.act();
    EXPECT_EQ(back_->StoreAsIs()->clearPending, c.owedAfter);
    // Reading a pixel uses the pixels, so any clear still owed is written before the counter is
    // compared.
    Pixel(0, 0);
    EXPECT_EQ(vx::d3d9::OwedClearsWritten() == written, c.dropped) << "written once unless dropped";
    EXPECT_EQ(Pixel(0, 0), c.at0);
    EXPECT_EQ(Pixel(15, 15), c.at15);
    EXPECT_EQ(Pixel(63, 47), c.atCorner);
  }
  // A present shows the clear, as does a copy of the target elsewhere.
  Fill(0xFF808080u);
  IDirect3DSurface9* copy = nullptr;
  ASSERT_EQ(device_->CreateOffscreenPlainSurface(kWidth, kHeight, D3DFMT_X8R8G8B8, D3DPOOL_SYSTEMMEM, &copy, nullptr),
            D3D_OK);
  ASSERT_EQ(device_->GetRenderTargetData(back_, copy), D3D_OK);
  D3DLOCKED_RECT lr;
  ASSERT_EQ(copy->LockRect(&lr, nullptr, D3DLOCK_READONLY), D3D_OK);
  EXPECT_EQ(*static_cast<uint32_t*>(lr.pBits) | 0xFF000000u, 0xFF808080u);
  copy->UnlockRect();
  copy->Release();
}

// Records what the sink received last. result is what the sink returns, which lets a test make
// Present fail.
struct Capture {
  int frames = 0;
  RECT source{}, destination{};
  HWND window = nullptr;
  uint32_t firstPixel = 0;
  int result = 0;
};

int CaptureFrame(void* context, const vx::d3d9::PresentFrame& f) {
  auto* c = static_cast<Capture*>(context);
  ++c->frames;
  c->source = f.source;
  c->destination = f.destination;
  c->window = f.window;
  // The frame's first pixel is read at the source rectangle's top-left, taking 4 bytes per pixel
  // from pitch and left.
  std::memcpy(&c->firstPixel,
              static_cast<const uint8_t*>(f.pixels) + f.source.top * f.pitch + f.source.left * 4, 4);
  return c->result;
}

// The fake clock counts microseconds. FakeSleep adds ms * 1000, or 100 when ms is zero or less, so
// every sleep moves the clock forward.
uint64_t g_fakeNow = 0;
int g_sleeps = 0;
uint64_t FakeNow() { return g_fakeNow; }
void FakeSleep(int ms) {
  ++g_sleeps;
  g_fakeNow += ms > 0 ? static_cast<uint64_t>(ms) * 1000 : 100;
}

TEST_F(DeviceTest, PresentHandsRectanglesToTheSink) {
  Capture capture;
  vx::d3d9::SetPresentSink(CaptureFrame, &capture);
  Fill(0xFF000000);
  D3DRECT spot{5, 6, 6, 7};
  device_->Clear(1, &spot, D3DCLEAR_TARGET, 0xFFABCDEF, 1.0f, 0);
  RECT src{5, 6, 25, 16}, dst{0, 0, 40, 20};
  HWND window = reinterpret_cast<HWND>(0x1234);
  // The source rectangle starts at (5, 6), the one pixel cleared to 0xFFABCDEF, so that colour is
  // the first pixel the sink sees.
  ASSERT_EQ(device_->Present(&src, &dst, window, nullptr), D3D_OK);
  EXPECT_EQ(capture.frames, 1);
  EXPECT_EQ(capture.source.left, 5);
  EXPECT_EQ(capture.source.bottom, 16);
  EXPECT_EQ(capture.destination.right, 40);
  EXPECT_EQ(capture.window, window);
  EXPECT_EQ(capture.firstPixel | 0xFF000000u, 0xFFABCDEFu);
  // Through the swap chain, whole buffer.
  IDirect3DSwapChain9* chain = nullptr;
  ASSERT_EQ(device_->GetSwapChain(0, &chain), D3D_OK);
  ASSERT_EQ(chain->Present(nullptr, nullptr, nullptr, nullptr, 0), D3D_OK);
  EXPECT_EQ(capture.source.right, static_cast<int32_t>(kWidth));
  EXPECT_EQ(capture.destination.bottom, static_cast<int32_t>(kHeight));
  // Bad rectangles are refused before the sink sees anything; a sink failure fails Present.
  RECT outside{0, 0, 65, 10};
  // A right edge of 65 is past the width of 64. The empty destination below has zero width.
  EXPECT_EQ(chain->Present(&outside, nullptr, nullptr, nullptr, 0), D3DERR_INVALIDCALL);
  RECT empty{3, 3, 3, 9};
  EXPECT_EQ(device_->Present(nullptr, &empty, nullptr, nullptr), D3DERR_INVALIDCALL);
  // Neither refused call reached the sink, so the count is unchanged.
  EXPECT_EQ(capture.frames, 2);
  capture.result = -1;
  // A negative result from the sink makes Present fail.
  EXPECT_TRUE(FAILED(device_->Present(nullptr, nullptr, nullptr, nullptr)));
  chain->Release();
  vx::d3d9::SetPresentSink(nullptr, nullptr);
}

TEST(D3D9VBlank, IntervalOneWaitsForTheNextRefreshAndImmediateDoesNot) {
  vx::d3d9::SetVBlankClock(FakeNow, FakeSleep);
  uint64_t period = vx::d3d9::VBlankPeriodMicroseconds();
  EXPECT_GE(period, 1000u);
  EXPECT_LE(period, 1000000u / 24);
  // The clock is set a third of a period past the 10th refresh, so the next refresh is at 11
  // periods.
  g_fakeNow = 10 * period + period / 3;
  uint64_t reached = vx::d3d9::WaitForNextVBlank();
  EXPECT_GE(reached, 11 * period);
  EXPECT_LT(reached, 11 * period + 1000);

  IDirect3D9* f = Direct3DCreate9(D3D_SDK_VERSION);
  IDirect3DDevice9* paced = MakeDevice(f, 8, 8, D3DFMT_X8R8G8B8, D3DPRESENT_INTERVAL_ONE);
  IDirect3DDevice9* free = MakeDevice(f, 8, 8, D3DFMT_X8R8G8B8, D3DPRESENT_INTERVAL_IMMEDIATE);
  ASSERT_NE(paced, nullptr);
  ASSERT_NE(free, nullptr);
  // Just past the 20th refresh, the immediate device neither sleeps nor moves the clock. The
  // interval-one device sleeps until at least the 21st.
  g_fakeNow = 20 * period + 5;
  g_sleeps = 0;
  ASSERT_EQ(free->Present(nullptr, nullptr, nullptr, nullptr), D3D_OK);
  EXPECT_EQ(g_sleeps, 0);
  EXPECT_EQ(g_fakeNow, 20 * period + 5);
  ASSERT_EQ(paced->Present(nullptr, nullptr, nullptr, nullptr), D3D_OK);
  EXPECT_GT(g_sleeps, 0);
  EXPECT_GE(g_fakeNow, 21 * period);

  IDirectDraw7* dd = nullptr;
  ASSERT_EQ(CreateDirectDraw7(&dd), D3D_OK);
  // Waiting before Initialize is refused.
  EXPECT_EQ(dd->WaitForVerticalBlank(DDWAITVB_BLOCKBEGIN, nullptr), D3DERR_INVALIDCALL);  // not initialised
  ASSERT_EQ(dd->Initialize(nullptr), D3D_OK);
  ASSERT_EQ(dd->SetCooperativeLevel(nullptr, DDSCL_NORMAL), D3D_OK);
  g_fakeNow = 30 * period + 1;
  ASSERT_EQ(dd->WaitForVerticalBlank(DDWAITVB_BLOCKBEGIN, nullptr), D3D_OK);
  EXPECT_GE(g_fakeNow, 31 * period);
  dd->Release();
  paced->Release();
  free->Release();
  f->Release();
  vx::d3d9::SetVBlankClock(nullptr, nullptr);
}

TEST_F(DeviceTest, BadDrawsAreRefusedOrClippedAndNeverWriteOutside) {
  Fill(0xFF000000);
  std::vector<TLVertex> v;
  Quad(v, 2, 2, 10, 10, 0xFFFFFFFF);
  // The default stage 0 reads a texture: without one bound the draw is refused.
  device_->SetTexture(0, nullptr);
  // The fixture's default stage reads a texture, so with none bound the draw is refused.
  EXPECT_EQ(Draw(v), D3DERR_INVALIDCALL);
  // The cases here, in order: no vertex data, a stride smaller than a vertex, zero primitives and
  // an unknown primitive type.
  EXPECT_EQ(device_->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 2, nullptr, sizeof(TLVertex)), D3DERR_INVALIDCALL);
  EXPECT_EQ(device_->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 2, v.data(), 8), D3DERR_INVALIDCALL);
  EXPECT_EQ(device_->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 0, v.data(), sizeof(TLVertex)), D3DERR_INVALIDCALL);
  EXPECT_EQ(device_->DrawPrimitiveUP(static_cast<D3DPRIMITIVETYPE>(42), 1, v.data(), sizeof(TLVertex)),
            D3DERR_INVALIDCALL);
  device_->SetFVF(D3DFVF_XYZ | D3DFVF_DIFFUSE);
  // A format without XYZRHW is refused.
  EXPECT_EQ(Draw(v), D3DERR_INVALIDCALL);
  device_->SetFVF(d3d9test::kFvf);
  EXPECT_EQ(device_->SetTextureStageState(0, D3DTSS_COLOROP, 999), D3DERR_INVALIDCALL);
  // Only render-target index 0 exists, and it cannot be set to null.
  EXPECT_EQ(device_->SetRenderTarget(1, back_), D3DERR_INVALIDCALL);
  EXPECT_EQ(device_->SetRenderTarget(0, nullptr), D3DERR_INVALIDCALL);
  // Column 5 is sampled every seventh row; it lies inside the refused quad.
  for (int y = 0; y < static_cast<int>(kHeight); y += 7) EXPECT_EQ(Pixel(5, y), 0xFF000000u);

  // Untextured drawing selects the diffuse colour; NaN and enormous vertices drop their
  // triangle, huge but valid ones are clipped to the target.
  device_->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
  device_->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_DIFFUSE);
  device_->SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1);
  device_->SetTextureStageState(0, D3DTSS_ALPHAARG1, D3DTA_DIFFUSE);
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // Two triangles. The first has a NaN x; the second has an enormous x and an infinite y. Both are
  // dropped, so the whole target stays black.
  std::vector<TLVertex> bad = {{nan, 0, 0, 1, 0xFFFF0000, 0, 0},    {40, 0, 0, 1, 0xFFFF0000, 0, 0},
                               {0, 40, 0, 1, 0xFFFF0000, 0, 0},     {1e30f, 0, 0, 1, 0xFFFF0000, 0, 0},
                               {0, inf, 0, 1, 0xFFFF0000, 0, 0},    {5, 5, 0, 1, 0xFFFF0000, 0, 0}};
  EXPECT_EQ(Draw(bad), D3D_OK);
  for (int y = 0; y < static_cast<int>(kHeight); ++y)
    for (int x = 0; x < static_cast<int>(kWidth); ++x) ASSERT_EQ(Pixel(x, y), 0xFF000000u);
  // A triangle reaching a million pixels past every side covers the whole viewport.
  std::vector<TLVertex> huge = {{-1e6f, -1e6f, 0, 1, 0xFF00FF00, 0, 0},
                                {2e6f, -1e6f, 0, 1, 0xFF00FF00, 0, 0},
                                {-1e6f, 2e6f, 0, 1, 0xFF00FF00, 0, 0}};
  // Draw into a sub-rectangle of a bigger render target and check its border stays clean.
  IDirect3DSurface9* rt = nullptr;
  // Created lockable (TRUE) so that its border can be read back below.
  ASSERT_EQ(device_->CreateRenderTarget(16, 16, D3DFMT_X8R8G8B8, D3DMULTISAMPLE_NONE, 0, TRUE, &rt, nullptr), D3D_OK);
  ASSERT_EQ(device_->SetRenderTarget(0, rt), D3D_OK);
  device_->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF000000, 1.0f, 0);
  // The viewport covers columns and rows 4 to 11. Clipping to it must leave a four-pixel black
  // border.
  D3DVIEWPORT9 vp{4, 4, 8, 8, 0, 1};
  device_->SetViewport(&vp);
  EXPECT_EQ(Draw(huge), D3D_OK);
  D3DLOCKED_RECT lr;
  ASSERT_EQ(rt->LockRect(&lr, nullptr, D3DLOCK_READONLY), D3D_OK);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      bool inside = x >= 4 && x < 12 && y >= 4 && y < 12;
      ASSERT_EQ(reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(lr.pBits) + y * lr.Pitch)[x] | 0xFF000000u,
                inside ? 0xFF00FF00u : 0xFF000000u)
          << x << "," << y;
    }
  rt->UnlockRect();
  // Drawing into a locked target is refused.
  ASSERT_EQ(rt->LockRect(&lr, nullptr, 0), D3D_OK);
  // Drawing into a target that is locked is refused.
  EXPECT_EQ(Draw(huge), D3DERR_INVALIDCALL);
  rt->UnlockRect();
  device_->SetRenderTarget(0, back_);
  rt->Release();
}

TEST(D3D9Display, DesktopModeIsSane) {
  vx::platform::DisplayMode m = vx::platform::GetDesktopDisplayMode();
  EXPECT_GT(m.width, 0);
  EXPECT_GT(m.height, 0);
  // Only 16 or 32 bits per pixel are accepted.
  EXPECT_TRUE(m.bitsPerPixel == 16 || m.bitsPerPixel == 32);
  EXPECT_GT(m.refreshRate, 0);
  vx::platform::DisplayMode list[4];
  // With room for four entries, at least one mode is returned.
  EXPECT_GE(vx::platform::GetDisplayModes(list, 4), 1);
}

}  // namespace
