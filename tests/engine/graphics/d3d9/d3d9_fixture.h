// Shared fixture of the software device tests: a small device with a lockable back buffer,
// textures filled from functions, quads of pre-transformed vertices and pixel read-back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "graphics/d3d9/d3d9.h"

using namespace vx::d3d9;

namespace d3d9test {

// Field order and sizes must match kFvf, because Draw passes sizeof(TLVertex) as the stride. The
// position is already in screen pixels, with rhw beside it; then come the diffuse colour and a
// single (u, v) pair.
struct TLVertex {
  float x, y, z, rhw;
  D3DCOLOR diffuse;
  float u, v;
};
// SetUp declares this format once. Any test that switches to another FVF must set it back before
// drawing TLVertex data again.
constexpr DWORD kFvf = D3DFVF_XYZRHW | D3DFVF_DIFFUSE | D3DFVF_TEX1;

// Builds a windowed device with a single lockable back buffer and the copy swap effect. The
// HRESULT is ignored, so callers test the returned pointer for null instead.
inline IDirect3DDevice9* MakeDevice(IDirect3D9* factory, UINT w, UINT h, D3DFORMAT format = D3DFMT_X8R8G8B8,
                                    UINT interval = D3DPRESENT_INTERVAL_IMMEDIATE) {
  D3DPRESENT_PARAMETERS pp{};
  pp.BackBufferWidth = w;
  pp.BackBufferHeight = h;
  pp.BackBufferFormat = format;
  pp.BackBufferCount = 1;
  pp.SwapEffect = D3DSWAPEFFECT_COPY;
  pp.Windowed = TRUE;
  // This flag is what lets Pixel, Frame and the tests lock back_ directly.
  pp.Flags = D3DPRESENTFLAG_LOCKABLE_BACKBUFFER;
  pp.PresentationInterval = interval;
  IDirect3DDevice9* device = nullptr;
  factory->CreateDevice(0, D3DDEVTYPE_HAL, nullptr, D3DCREATE_SOFTWARE_VERTEXPROCESSING, &pp, &device);
  return device;
}

class DeviceTest : public ::testing::Test {
 protected:
  // The default state set here is what every DeviceTest starts from: a 64 by 48 X8R8G8B8 target,
  // no culling, no lighting and the TLVertex format.
  void SetUp() override {
    factory_ = Direct3DCreate9(D3D_SDK_VERSION);
    ASSERT_NE(factory_, nullptr);
    device_ = MakeDevice(factory_, kWidth, kHeight);
    ASSERT_NE(device_, nullptr);
    ASSERT_EQ(device_->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &back_), D3D_OK);
    // With culling off, a quad draws whatever the winding of its triangles.
    device_->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
    device_->SetRenderState(D3DRS_LIGHTING, FALSE);
    device_->SetFVF(kFvf);
    // Clamping on all eight samplers keeps texture coordinates of exactly 0 or 1 from wrapping to
    // the opposite edge of a texture.
    for (DWORD s = 0; s < 8; ++s) {
      device_->SetSamplerState(s, D3DSAMP_ADDRESSU, D3DTADDRESS_CLAMP);
      device_->SetSamplerState(s, D3DSAMP_ADDRESSV, D3DTADDRESS_CLAMP);
    }
  }
  // Releases everything in reverse order of creation: textures, then back buffer, then device,
  // then factory.
  void TearDown() override {
    for (auto* t : textures_) t->Release();
    if (back_) back_->Release();
    if (device_) {
      // The device must reach a count of zero here, so a reference leaked by any test fails at
      // teardown. EXPECT rather than ASSERT lets the factory still be released afterwards.
      EXPECT_EQ(device_->Release(), 0u);
    }
    if (factory_) factory_->Release();
  }

  // A managed texture whose texel (x, y) is f(x, y).
  IDirect3DTexture9* Texture(UINT w, UINT h, const std::function<uint32_t(int, int)>& f,
                             D3DFORMAT format = D3DFMT_A8R8G8B8) {
    IDirect3DTexture9* t = nullptr;
    // On a failed creation this records the failure and returns null, rather than aborting the
    // test.
    EXPECT_EQ(device_->CreateTexture(w, h, 1, 0, format, D3DPOOL_MANAGED, &t, nullptr), D3D_OK);
    if (!t) return nullptr;
    D3DLOCKED_RECT lr;
    EXPECT_EQ(t->LockRect(0, &lr, nullptr, 0), D3D_OK);
    // Each texel is written as 32 bits, so f must yield 4-byte texels and the format must be a
    // 4-byte one. Rows are addressed through Pitch because they may be wider than w * 4 bytes.
    for (UINT y = 0; y < h; ++y)
      for (UINT x = 0; x < w; ++x)
        static_cast<uint32_t*>(static_cast<void*>(static_cast<uint8_t*>(lr.pBits) + y * lr.Pitch))[x] =
            f(static_cast<int>(x), static_cast<int>(y));
    t->UnlockRect(0);
    // textures_ holds the only reference, and TearDown releases it. Callers must not release
    // textures made here.
    textures_.push_back(t);
    return t;
  }

  // ASSERT inside a void helper ends only the helper, not the calling test.
  void Fill(D3DCOLOR c) { ASSERT_EQ(device_->Clear(0, nullptr, D3DCLEAR_TARGET, c, 1.0f, 0), D3D_OK); }

  // Pixel (x, y) of the back buffer, alpha forced to 255 as the format holds none.
  uint32_t Pixel(int x, int y) {
    D3DLOCKED_RECT lr;
    RECT r{x, y, x + 1, y + 1};
    // The value returned when the lock fails has a top byte other than 0xFF, so it can never equal
    // a successful read, whose alpha is always forced to 255.
    if (back_->LockRect(&lr, &r, D3DLOCK_READONLY) != D3D_OK) return 0xDEADBEEF;
    uint32_t v = *static_cast<uint32_t*>(lr.pBits);
    back_->UnlockRect();
    return v | 0xFF000000u;
  }

  // Returns the whole back buffer, row-major at index y * kWidth + x, with alpha left raw. It is
  // all zeros if the lock fails.
  std::vector<uint32_t> Frame() {
    std::vector<uint32_t> out(kWidth * kHeight);
    D3DLOCKED_RECT lr;
    if (back_->LockRect(&lr, nullptr, D3DLOCK_READONLY) != D3D_OK) return out;
    for (UINT y = 0; y < kHeight; ++y)
      for (UINT x = 0; x < kWidth; ++x)
        out[y * kWidth + x] = static_cast<uint32_t*>(static_cast<void*>(static_cast<uint8_t*>(lr.pBits) + y * lr.Pitch))[x];
    back_->UnlockRect();
    return out;
  }

  // The engine's quad: six vertices top-left, top-right, bottom-left, bottom-right,
  // bottom-left, top-right, covering (x0, y0)-(x1, y1) with texture (u0, v0)-(u1, v1).
  static void Quad(std::vector<TLVertex>& out, float x0, float y0, float x1, float y1, D3DCOLOR c, float u0 = 0,
                   float v0 = 0, float u1 = 1, float v1 = 1) {
    // All four corners share depth 0.2 and rhw 1, so the screen position is used exactly as given.
    TLVertex tl{x0, y0, 0.2f, 1, c, u0, v0}, tr{x1, y0, 0.2f, 1, c, u1, v0};
    TLVertex bl{x0, y1, 0.2f, 1, c, u0, v1}, br{x1, y1, 0.2f, 1, c, u1, v1};
    // The two triangles share the tr-bl diagonal and together cover the rectangle once.
    out.insert(out.end(), {tl, tr, bl, br, bl, tr});
  }

  HRESULT Draw(const std::vector<TLVertex>& v, D3DPRIMITIVETYPE type = D3DPT_TRIANGLELIST) {
    // Turns the vertex count into the primitive count each type expects. For example, six vertices
    // give 2 for a triangle list, 4 for a strip or fan, 3 for a line list, 5 for a line strip and
    // 6 for points.
    UINT prims = type == D3DPT_TRIANGLELIST ? static_cast<UINT>(v.size() / 3)
                 : type == D3DPT_TRIANGLESTRIP || type == D3DPT_TRIANGLEFAN ? static_cast<UINT>(v.size() - 2)
                 : type == D3DPT_LINELIST ? static_cast<UINT>(v.size() / 2)
                 : type == D3DPT_LINESTRIP ? static_cast<UINT>(v.size() - 1)
                                           : static_cast<UINT>(v.size());
    return device_->DrawPrimitiveUP(type, prims, v.data(), sizeof(TLVertex));
  }

  // Stage 0 = texture colour; alpha from the texture or the diffuse colour.
  void TextureStage(IDirect3DTexture9* t, DWORD colorOp = D3DTOP_SELECTARG1, DWORD alphaOp = D3DTOP_SELECTARG1) {
    device_->SetTexture(0, t);
    device_->SetTextureStageState(0, D3DTSS_COLOROP, colorOp);
    device_->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TEXTURE);
    device_->SetTextureStageState(0, D3DTSS_COLORARG2, D3DTA_DIFFUSE);
    device_->SetTextureStageState(0, D3DTSS_ALPHAOP, alphaOp);
    device_->SetTextureStageState(0, D3DTSS_ALPHAARG1, D3DTA_TEXTURE);
    device_->SetTextureStageState(0, D3DTSS_ALPHAARG2, D3DTA_DIFFUSE);
    // With stage 1 disabled, stage 0 alone decides the colour and alpha that reach blending.
    device_->SetTextureStageState(1, D3DTSS_COLOROP, D3DTOP_DISABLE);
  }

  // Pixel, Frame and the tests that check sizes and edges all rely on these dimensions.
  static constexpr UINT kWidth = 64, kHeight = 48;
  IDirect3D9* factory_ = nullptr;
  IDirect3DDevice9* device_ = nullptr;
  IDirect3DSurface9* back_ = nullptr;
  std::vector<IDirect3DTexture9*> textures_;
};

// Divides by 255 rounding to nearest, as in the conversion expectations. For example, 382 gives 1,
// since (382 + 127) / 255 = 1, while 383 gives 2, since 510 / 255 = 2.
inline uint32_t Round255(uint32_t x) { return (x + 127) / 255; }

}  // namespace d3d9test
