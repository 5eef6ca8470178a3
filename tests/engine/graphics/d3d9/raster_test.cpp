// Pixel tests of the software device, read back through the device. Each runs on the span
// fast paths and on the per-pixel reference path.
#include <cmath>

#include "engine/graphics/d3d9/d3d9_fixture.h"

namespace {

using d3d9test::Round255;
using d3d9test::TLVertex;

// A fixture run twice through the instantiation at the end: parameter false takes the span fast
// paths and true the per-pixel reference path, so every expected value below must hold on both.
class RasterTest : public d3d9test::DeviceTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    // Must follow DeviceTest::SetUp, which is where device_ is made; the choice of path then holds
    // for every draw in the test.
    device_->UseReferenceRasterizer(GetParam());
  }
  // A 64 x 64 16-bit depth buffer in place, and the diffuse colour drawn as it is.
  void DepthAndDiffuse() {
    IDirect3DSurface9* depth = nullptr;
    // ASSERT_EQ inside a void helper returns only from the helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    ASSERT_EQ(device_->CreateDepthStencilSurface(64, 64, D3DFMT_D16, D3DMULTISAMPLE_NONE, 0, TRUE, &depth, nullptr),
              D3D_OK);
    ASSERT_EQ(device_->SetDepthStencilSurface(depth), D3D_OK);
    depth->Release();
    // Colour and alpha come straight from the vertex diffuse, so a drawn pixel shows exactly the
    // vertex colour and depth is the only thing that decides it.
    device_->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
    device_->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_DIFFUSE);
    device_->SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1);
    device_->SetTextureStageState(0, D3DTSS_ALPHAARG1, D3DTA_DIFFUSE);
  }
};

// Gives every texel a colour of its own, so a sample from the wrong place shows as a wrong value.
// Red is x * 7 + 3, green y * 5 + 1 and blue the low byte of x * y. For example, Pattern(2, 3) =
// 0xFF111006. For the 32 x 32 texture the largest red is 220 and the largest green 156, so neither
// spills into the next byte.
uint32_t Pattern(int x, int y) {
  return 0xFF000000u | (static_cast<uint32_t>(x * 7 + 3) << 16) | (static_cast<uint32_t>(y * 5 + 1) << 8) |
         static_cast<uint32_t>((x * y) & 0xFF);
}

TEST_P(RasterTest, TexturedRectangleShiftedByHalfReproducesItsTexels) {
  Fill(0xFF000000);
  auto* t = Texture(16, 8, Pattern);
  TextureStage(t, D3DTOP_SELECTARG1, D3DTOP_SELECTARG1);
  for (DWORD filter : {D3DTEXF_POINT, D3DTEXF_LINEAR}) {
    device_->SetSamplerState(0, D3DSAMP_MAGFILTER, filter);
    device_->SetSamplerState(0, D3DSAMP_MINFILTER, filter);
    std::vector<TLVertex> v;
    // Corners sit half a pixel up and left of integers, which puts each pixel centre from (10, 20)
    // to (25, 27) exactly on a texel centre. Point and linear filtering must then both return the
    // texel itself, with no bleed from its neighbours.
    Quad(v, 10 - 0.5f, 20 - 0.5f, 26 - 0.5f, 28 - 0.5f, 0xFFFFFFFF);
    ASSERT_EQ(Draw(v), D3D_OK);
    // The scan reaches two pixels past each edge, so spill beyond the rectangle is caught as well
    // as gaps inside it.
    for (int y = 18; y < 30; ++y)
      for (int x = 8; x < 28; ++x) {
        bool inside = x >= 10 && x < 26 && y >= 20 && y < 28;
        ASSERT_EQ(Pixel(x, y), inside ? Pattern(x - 10, y - 20) : 0xFF000000u) << x << "," << y << " f" << filter;
      }
  }
}

TEST_P(RasterTest, ViewportCutShowsExactlyTheInsidePartWithSameAlignment) {
  Fill(0xFF102030);
  auto* t = Texture(32, 32, Pattern);
  TextureStage(t);
  // X 12, Y 9, width 10, height 7 and depth 0 to 1, so only pixels 12..21 by 9..15 may change.
  D3DVIEWPORT9 vp{12, 9, 10, 7, 0, 1};
  ASSERT_EQ(device_->SetViewport(&vp), D3D_OK);
  std::vector<TLVertex> v;
  // The 32 x 32 quad starts at pixel (5, 4), far outside the viewport. Cutting it must not move
  // texture coordinates, so pixel (12, 9) still shows texel (7, 5).
  Quad(v, 5 - 0.5f, 4 - 0.5f, 37 - 0.5f, 36 - 0.5f, 0xFFFFFFFF);
  ASSERT_EQ(Draw(v), D3D_OK);
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 40; ++x) {
      bool inside = x >= 12 && x < 22 && y >= 9 && y < 16;
      ASSERT_EQ(Pixel(x, y), inside ? Pattern(x - 5, y - 4) : 0xFF102030u) << x << "," << y;
    }
}

struct BlendCase {
  const char* name;
  DWORD src, dst, op;
  // Takes one colour channel s of the texel, the texel alpha a and the destination channel d, all
  // 0..255, and returns the expected result channel.
  std::function<uint32_t(uint32_t s, uint32_t a, uint32_t d)> expect;  // per colour channel
};

TEST_P(RasterTest, BlendFactorsAndOperationsFollowTheFormulas) {
  // Alpha blend weighs source and destination by a and 255 - a. Additive saturates at 255. Reverse
  // subtract computes destination minus source times alpha, compares the full products first and
  // clamps at 0. Multiply is destination times source colour, invert is source times the
  // destination's complement, and copy is the source unchanged.
  const BlendCase cases[] = {
      {"alpha", D3DBLEND_SRCALPHA, D3DBLEND_INVSRCALPHA, D3DBLENDOP_ADD,
       [](uint32_t s, uint32_t a, uint32_t d) { return Round255(s * a + d * (255 - a)); }},
      {"additive", D3DBLEND_SRCALPHA, D3DBLEND_ONE, D3DBLENDOP_ADD,
       [](uint32_t s, uint32_t a, uint32_t d) { return std::min(255u, d + Round255(s * a)); }},
      {"reverse subtract", D3DBLEND_SRCALPHA, D3DBLEND_ONE, D3DBLENDOP_REVSUBTRACT,
       [](uint32_t s, uint32_t a, uint32_t d) { return d * 255 > s * a ? Round255(d * 255 - s * a) : 0u; }},
      {"multiply", D3DBLEND_ZERO, D3DBLEND_SRCCOLOR, D3DBLENDOP_ADD,
       [](uint32_t s, uint32_t, uint32_t d) { return Round255(d * s); }},
      {"invert", D3DBLEND_INVDESTCOLOR, D3DBLEND_ZERO, D3DBLENDOP_ADD,
       [](uint32_t s, uint32_t, uint32_t d) { return Round255(s * (255 - d)); }},
      {"copy", D3DBLEND_ONE, D3DBLEND_ZERO, D3DBLENDOP_ADD, [](uint32_t s, uint32_t, uint32_t) { return s; }},
  };
  // The 0xFF blue channel makes any addition saturate. For example, additive on texel 2's blue
  // adds 255 to 255 and must stay at 255.
  const uint32_t dstColour = 0xFF80C0FFu;
  // Texel colours and alphas chosen to hit rounding edges and saturation.
  const uint32_t texels[4] = {0x20FF8001u, 0x80407F00u, 0xFF00FFFFu, 0x00FFFFFFu};
  auto* t = Texture(4, 1, [&](int x, int) { return texels[x]; });
  TextureStage(t);
  device_->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
  for (const auto& c : cases) {
    // Refilled for each case so every case blends against the same destination.
    Fill(dstColour);
    device_->SetRenderState(D3DRS_SRCBLEND, c.src);
    device_->SetRenderState(D3DRS_DESTBLEND, c.dst);
    device_->SetRenderState(D3DRS_BLENDOP, c.op);
    std::vector<TLVertex> v;
    // A 4 x 1 rectangle whose pixel centres 0..3 fall on the centres of the four texels, so pixel
    // x blends texel x.
    Quad(v, -0.5f, -0.5f, 3.5f, 0.5f, 0xFFFFFFFF);
    ASSERT_EQ(Draw(v), D3D_OK);
    for (int x = 0; x < 4; ++x) {
      // Only the three colour channels go through the formula; the read-back alpha byte is
      // expected to be 0xFF in every case.
      uint32_t s = texels[x], a = s >> 24, want = 0xFF000000u;
      // Shifts 0, 8 and 16 pick blue, green and red in turn.
      for (int shift = 0; shift < 24; shift += 8)
        want |= c.expect((s >> shift) & 255, a, (dstColour >> shift) & 255) << shift;
      EXPECT_EQ(Pixel(x, 0), want) << c.name << " texel " << x;
    }
  }
}

TEST_P(RasterTest, AlphaTestComparesAtItsThreshold) {
  const struct {
    DWORD func;
    // One entry per comparison function, giving the expected outcome for each texel alpha against
    // the reference 16.
    bool pass[3];  // alpha 15, 16, 17 against reference 16
  } cases[] = {
      {D3DCMP_NEVER, {false, false, false}},   {D3DCMP_LESS, {true, false, false}},
      {D3DCMP_EQUAL, {false, true, false}},    {D3DCMP_LESSEQUAL, {true, true, false}},
      {D3DCMP_GREATER, {false, false, true}},  {D3DCMP_NOTEQUAL, {true, false, true}},
      {D3DCMP_GREATEREQUAL, {false, true, true}}, {D3DCMP_ALWAYS, {true, true, true}},
  };
  // Texel x has alpha 15 + x and white colour, so a pixel reads white where the test passes and
  // stays black where it fails.
  auto* t = Texture(3, 1, [](int x, int) { return (static_cast<uint32_t>(15 + x) << 24) | 0x00FFFFFFu; });
  TextureStage(t);
  device_->SetRenderState(D3DRS_ALPHATESTENABLE, TRUE);
  device_->SetRenderState(D3DRS_ALPHAREF, 16);
  for (const auto& c : cases) {
    Fill(0xFF000000);
    device_->SetRenderState(D3DRS_ALPHAFUNC, c.func);
    std::vector<TLVertex> v;
    Quad(v, -0.5f, -0.5f, 2.5f, 0.5f, 0xFFFFFFFF);
    ASSERT_EQ(Draw(v), D3D_OK);
    for (int x = 0; x < 3; ++x)
      EXPECT_EQ(Pixel(x, 0), c.pass[x] ? 0xFFFFFFFFu : 0xFF000000u) << "func " << c.func << " alpha " << 15 + x;
  }
}

TEST_P(RasterTest, ModulateMultipliesTextureByDiffuse) {
  Fill(0xFF000000);
  // Texel 0 is white, so pixel 0 must equal the diffuse colour. Texel 1 checks the per-channel
  // products.
  auto* t = Texture(2, 1, [](int x, int) { return x ? 0xFF10FF80u : 0xFFFFFFFFu; });
  TextureStage(t, D3DTOP_MODULATE, D3DTOP_MODULATE);
  const D3DCOLOR diffuse = 0xFF40A0C0u;
  std::vector<TLVertex> v;
  Quad(v, -0.5f, -0.5f, 1.5f, 0.5f, diffuse);
  ASSERT_EQ(Draw(v), D3D_OK);
  EXPECT_EQ(Pixel(0, 0), 0xFF40A0C0u);
  EXPECT_EQ(Pixel(1, 0), 0xFF000000u | (Round255(0x10 * 0x40) << 16) | (Round255(0xFF * 0xA0) << 8) |
                             Round255(0x80 * 0xC0));
}

TEST_P(RasterTest, BilinearSampleHalfwayBetweenTexelsAveragesThem) {
  Fill(0xFF000000);
  // Two texels under a rectangle from x = -1 to 3: pixel centre i reads texel coordinate
  // (i + 1) / 2, so pixel 0 sits on texel 0's centre, pixel 2 on texel 1's and pixel 1
  // exactly halfway between them, where both weigh one half.
  auto* t = Texture(2, 1, [](int x, int) { return x ? 0xFFFF0001u : 0xFF0020FFu; });
  TextureStage(t);
  device_->SetSamplerState(0, D3DSAMP_MAGFILTER, D3DTEXF_LINEAR);
  std::vector<TLVertex> v;
  Quad(v, -1.0f, -0.5f, 3.0f, 0.5f, 0xFFFFFFFF);
  ASSERT_EQ(Draw(v), D3D_OK);
  // Both texels weigh one half, so each channel is their sum halved with rounding. Red is (0 + 255
  // + 1) / 2 = 128, green (32 + 0 + 1) / 2 = 16 and blue (255 + 1 + 1) / 2 = 128.
  EXPECT_EQ(Pixel(1, 0), 0xFF000000u | (((0x00 + 0xFF + 1) / 2) << 16) | (((0x20 + 0x00 + 1) / 2) << 8) |
                             ((0xFF + 0x01 + 1) / 2));
  EXPECT_EQ(Pixel(0, 0), 0xFF0020FFu);
  EXPECT_EQ(Pixel(2, 0), 0xFFFF0001u);
  // Pixel 3's centre lies exactly on the right edge x = 3, which is not drawn, so the pixel keeps
  // the fill.
  EXPECT_EQ(Pixel(3, 0), 0xFF000000u);
}

TEST_P(RasterTest, RotatedQuadCoversPixelsWhoseCentresLieInsideOnce) {
  Fill(0xFF000000);
  device_->SetTexture(0, nullptr);
  device_->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
  device_->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_DIFFUSE);
  device_->SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1);
  device_->SetTextureStageState(0, D3DTSS_ALPHAARG1, D3DTA_DIFFUSE);
  // ONE + ONE blending adds colours. A pixel covered by both triangles would read 0x202020, which
  // makes a doubled shared edge visible.
  device_->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
  device_->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_ONE);
  device_->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_ONE);
  // The angle is in radians; hw and hh are half the width and height. The centre is off the pixel
  // grid so that edges cross pixel centres at varied places.
  const double angle = 0.37, cx = 30.3, cy = 22.1, hw = 17, hh = 9;
  float px[4], py[4];
  const double corner[4][2] = {{-hw, -hh}, {hw, -hh}, {-hw, hh}, {hw, hh}};
  for (int i = 0; i < 4; ++i) {
    px[i] = static_cast<float>(cx + std::cos(angle) * corner[i][0] - std::sin(angle) * corner[i][1]);
    py[i] = static_cast<float>(cy + std::sin(angle) * corner[i][0] + std::cos(angle) * corner[i][1]);
  }
  const D3DCOLOR c = 0xFF101010;
  // Triangles (0, 1, 2) and (3, 2, 1) share the diagonal from corner 1 to corner 2, which is where
  // double cover or gaps would appear.
  std::vector<TLVertex> v = {{px[0], py[0], 0, 1, c, 0, 0}, {px[1], py[1], 0, 1, c, 0, 0},
                             {px[2], py[2], 0, 1, c, 0, 0}, {px[3], py[3], 0, 1, c, 0, 0},
                             {px[2], py[2], 0, 1, c, 0, 0}, {px[1], py[1], 0, 1, c, 0, 0}};
  ASSERT_EQ(Draw(v), D3D_OK);
  int covered = 0;
  for (int y = 0; y < static_cast<int>(kHeight); ++y)
    for (int x = 0; x < static_cast<int>(kWidth); ++x) {
      // Distance of the pixel centre from the quad's centre in the quad's own axes.
      double dx = x - cx, dy = y - cy;
      // Rotates back by the angle, the inverse of the corner transform above.
      double lx = std::cos(angle) * dx + std::sin(angle) * dy, ly = -std::sin(angle) * dx + std::cos(angle) * dy;
      // Centres within 1e-3 of an edge count as neither inside nor outside, so the way the
      // rasterizer resolves exact edge ties is left unchecked here.
      bool inside = std::fabs(lx) < hw - 1e-3 && std::fabs(ly) < hh - 1e-3;
      bool outside = std::fabs(lx) > hw + 1e-3 || std::fabs(ly) > hh + 1e-3;
      uint32_t p = Pixel(x, y);
      ASSERT_TRUE(p == 0xFF000000u || p == 0xFF101010u) << "pixel drawn twice at " << x << "," << y;
      if (inside) {
        ASSERT_EQ(p, 0xFF101010u) << x << "," << y;
      }
      if (outside) {
        ASSERT_EQ(p, 0xFF000000u) << x << "," << y;
      }
      covered += p == 0xFF101010u;
    }
  // The covered count must be near the area 4 * 17 * 9 = 612, within one tenth of the perimeter,
  // 104 * 0.1 = 10.4 pixels.
  EXPECT_NEAR(covered, 4 * hw * hh, 4 * (hw + hh) * 0.1);
}

TEST_P(RasterTest, MaskCompositeTakesDrawnPixelsOnlyWhereMaskAlphaIsZero) {
  // Stage 0: the drawn screen copy (a render-target texture); stage 1: the mask image's
  // alpha; alpha test EQUAL 0 keeps the pixels whose mask byte is 0.
  IDirect3DTexture9* screen = nullptr;
  ASSERT_EQ(device_->CreateTexture(64, 64, 1, D3DUSAGE_RENDERTARGET, D3DFMT_X8R8G8B8, D3DPOOL_DEFAULT, &screen,
                                   nullptr),
            D3D_OK);
  textures_.push_back(screen);
  IDirect3DSurface9* screenSurface = nullptr;
  screen->GetSurfaceLevel(0, &screenSurface);
  // The render-target texture is filled green so the drawn pixels are recognisable.
  ASSERT_EQ(device_->ColorFill(screenSurface, nullptr, 0xFF00FF00), D3D_OK);
  screenSurface->Release();
  IDirect3DTexture9* mask = nullptr;
  ASSERT_EQ(device_->CreateTexture(64, 64, 1, D3DUSAGE_DYNAMIC, D3DFMT_A8R8G8B8, D3DPOOL_DEFAULT, &mask, nullptr),
            D3D_OK);
  textures_.push_back(mask);
  D3DLOCKED_RECT lr;
  ASSERT_EQ(mask->LockRect(0, &lr, nullptr, D3DLOCK_DISCARD), D3D_OK);
  // Mask alpha is 0 where (x + y) % 3 == 0 and 0xFF elsewhere, with colour bytes 0. Rows step by
  // Pitch in bytes, hence the byte pointer before indexing in 32-bit texels.
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x)
      static_cast<uint32_t*>(static_cast<void*>(static_cast<uint8_t*>(lr.pBits) + y * lr.Pitch))[x] =
          ((x + y) % 3 == 0 ? 0x00u : 0xFFu) << 24;
  mask->UnlockRect(0);

  Fill(0xFF800000);
  device_->SetRenderState(D3DRS_ALPHATESTENABLE, TRUE);
  device_->SetRenderState(D3DRS_ALPHAREF, 0);
  device_->SetRenderState(D3DRS_ALPHAFUNC, D3DCMP_EQUAL);
  device_->SetRenderState(D3DRS_ALPHABLENDENABLE, FALSE);
  device_->SetTexture(0, screen);
  device_->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
  device_->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TEXTURE);
  device_->SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1);
  // At stage 0, CURRENT is the diffuse alpha. Stage 1 replaces it with the mask alpha, while its
  // colour passes the screen copy through unchanged.
  device_->SetTextureStageState(0, D3DTSS_ALPHAARG1, D3DTA_CURRENT);
  device_->SetTextureStageState(0, D3DTSS_TEXCOORDINDEX, 0);
  device_->SetTexture(1, mask);
  device_->SetTextureStageState(1, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
  device_->SetTextureStageState(1, D3DTSS_COLORARG1, D3DTA_CURRENT);
  device_->SetTextureStageState(1, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1);
  device_->SetTextureStageState(1, D3DTSS_ALPHAARG1, D3DTA_TEXTURE);
  device_->SetTextureStageState(1, D3DTSS_TEXCOORDINDEX, 0);
  // Point filtering keeps each mask alpha exactly 0 or 0xFF. Blending neighbours would turn zeros
  // into non-zero values and fail the EQUAL 0 test.
  device_->SetSamplerState(1, D3DSAMP_MAGFILTER, D3DTEXF_POINT);
  // Disabling stage 2 ends the stage cascade after the mask stage.
  device_->SetTextureStageState(2, D3DTSS_COLOROP, D3DTOP_DISABLE);
  // A triangle strip of four vertices over (8, 4)-(40, 30), texture coordinate = corner / 64.
  auto vert = [](float x, float y) { return TLVertex{x - 0.5f, y - 0.5f, 0, 1, 0xFFFFFFFF, x / 64, y / 64}; };
  std::vector<TLVertex> v = {vert(8, 4), vert(40, 4), vert(8, 30), vert(40, 30)};
  ASSERT_EQ(Draw(v, D3DPT_TRIANGLESTRIP), D3D_OK);
  for (int y = 0; y < static_cast<int>(kHeight); ++y)
    for (int x = 0; x < static_cast<int>(kWidth); ++x) {
      // Pixels pass only inside the strip and where the mask byte is 0; all others keep the dark
      // red fill.
      bool drawn = x >= 8 && x < 40 && y >= 4 && y < 30 && (x + y) % 3 == 0;
      ASSERT_EQ(Pixel(x, y), drawn ? 0xFF00FF00u : 0xFF800000u) << x << "," << y;
    }
}

TEST_P(RasterTest, DepthTestKeepsTheNearerTriangle) {
  ASSERT_NO_FATAL_FAILURE(DepthAndDiffuse());
  // The depth buffer starts at 1.0, so the first quad passes LESS everywhere it covers.
  ASSERT_EQ(device_->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, 0xFF000000, 1.0f, 0), D3D_OK);
  device_->SetRenderState(D3DRS_ZENABLE, D3DZB_TRUE);
  device_->SetRenderState(D3DRS_ZWRITEENABLE, TRUE);
  device_->SetRenderState(D3DRS_ZFUNC, D3DCMP_LESS);
  std::vector<TLVertex> near, far;
  Quad(near, 0, 0, 20, 20, 0xFF0000FF);
  // The two quads overlap over pixels 10..19. Order matters: the near quad is drawn first, so the
  // far one has to fail the test there rather than simply come second.
  Quad(far, 10, 10, 30, 30, 0xFFFF0000);
  for (auto& v : near) v.z = 0.25f;
  for (auto& v : far) v.z = 0.75f;
  ASSERT_EQ(Draw(near), D3D_OK);
  ASSERT_EQ(Draw(far), D3D_OK);
  EXPECT_EQ(Pixel(5, 5), 0xFF0000FFu);
  EXPECT_EQ(Pixel(15, 15), 0xFF0000FFu);  // far one fails the test here
  EXPECT_EQ(Pixel(25, 25), 0xFFFF0000u);
  // With depth off, the same far quad now overwrites the overlap regardless of the stored depth.
  device_->SetRenderState(D3DRS_ZENABLE, D3DZB_FALSE);
  device_->SetRenderState(D3DRS_ZWRITEENABLE, FALSE);
  ASSERT_EQ(Draw(far), D3D_OK);
  EXPECT_EQ(Pixel(15, 15), 0xFFFF0000u);
}

// Depth clears are kept as one pending fill; one of the same value inside it is dropped, any
// other writes the pending one first. The depth a draw then meets is what clearing at once
// would have left.
TEST_P(RasterTest, DepthClearsInsideAPendingOneLeaveTheDepthAClearAtOnceWould) {
  ASSERT_NO_FATAL_FAILURE(DepthAndDiffuse());
  ASSERT_EQ(device_->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF000000, 1.0f, 0), D3D_OK);
  struct DepthClear {
    D3DRECT rect;
    float z;
  };
  // The two 0.5 clears overlap, and the later one adds nothing new. Their union is still pixels
  // 10..19, which must end up at 0.5.
  const DepthClear clears[] = {
      {{0, 0, 64, 48}, 1.0f},      // the value the new buffer holds, over the target
      {{10, 10, 20, 20}, 0.5f},    // another value inside it
      {{12, 12, 18, 18}, 0.5f},    // the same value inside that
      {{30, 30, 40, 40}, 0.25f},   // elsewhere
  };
  for (const DepthClear& c : clears) ASSERT_EQ(device_->Clear(1, &c.rect, D3DCLEAR_ZBUFFER, 0, c.z, 0), D3D_OK);
  device_->SetRenderState(D3DRS_ZENABLE, D3DZB_TRUE);
  // Depth writes are off, so the quad tests against the cleared values without changing them.
  device_->SetRenderState(D3DRS_ZWRITEENABLE, FALSE);
  device_->SetRenderState(D3DRS_ZFUNC, D3DCMP_LESS);
  std::vector<TLVertex> v;
  Quad(v, -0.5f, -0.5f, kWidth - 0.5f, kHeight - 0.5f, 0xFF00FF00);
  // 0.75 passes LESS against 1.0 but fails against 0.5 and 0.25, so exactly the two cleared
  // squares stay black.
  for (auto& vertex : v) vertex.z = 0.75f;
  ASSERT_EQ(Draw(v), D3D_OK);
  for (int y = 0; y < static_cast<int>(kHeight); ++y)
    for (int x = 0; x < static_cast<int>(kWidth); ++x) {
      const bool nearer = (x >= 10 && x < 20 && y >= 10 && y < 20) || (x >= 30 && x < 40 && y >= 30 && y < 40);
      ASSERT_EQ(Pixel(x, y), nearer ? 0xFF000000u : 0xFF00FF00u) << x << "," << y;
    }
}

TEST_P(RasterTest, TwoStageBlendCurrentAlphaFadesTowardTheFactor) {
  // Stage 1 without a texture: BLENDCURRENTALPHA (CURRENT, TFACTOR).
  Fill(0xFF000000);
  auto* t = Texture(1, 1, [](int, int) { return 0x40102030u; });
  TextureStage(t);
  // BLENDCURRENTALPHA weighs arg1 by the current alpha (the texel's 0x40) and arg2, the white
  // texture factor, by the rest. The mix lambda states this per channel.
  device_->SetTextureStageState(1, D3DTSS_COLOROP, D3DTOP_BLENDCURRENTALPHA);
  device_->SetTextureStageState(1, D3DTSS_COLORARG1, D3DTA_CURRENT);
  device_->SetTextureStageState(1, D3DTSS_COLORARG2, D3DTA_TFACTOR);
  device_->SetTextureStageState(1, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1);
  device_->SetTextureStageState(1, D3DTSS_ALPHAARG1, D3DTA_CURRENT);
  device_->SetTextureStageState(1, D3DTSS_TEXCOORDINDEX, 1);
  device_->SetRenderState(D3DRS_TEXTUREFACTOR, 0xFFFFFFFF);
  std::vector<TLVertex> v;
  Quad(v, -0.5f, -0.5f, 0.5f, 0.5f, 0xFFFFFFFF);
  ASSERT_EQ(Draw(v), D3D_OK);
  auto mix = [](uint32_t c) { return Round255(c * 0x40 + 255 * (255 - 0x40)); };
  EXPECT_EQ(Pixel(0, 0), 0xFF000000u | (mix(0x10) << 16) | (mix(0x20) << 8) | mix(0x30));
}

TEST_P(RasterTest, ComplementAndModulate4x) {
  Fill(0xFF000000);
  auto* t = Texture(1, 1, [](int, int) { return 0xFF30C0F0u; });
  TextureStage(t);
  // COMPLEMENT takes 255 minus each channel: 0x30, 0xC0 and 0xF0 become 0xCF, 0x3F and 0x0F.
  device_->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TEXTURE | D3DTA_COMPLEMENT);
  std::vector<TLVertex> v;
  Quad(v, -0.5f, -0.5f, 0.5f, 0.5f, 0xFFFFFFFF);
  ASSERT_EQ(Draw(v), D3D_OK);
  EXPECT_EQ(Pixel(0, 0), 0xFFCF3F0Fu);
  device_->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TEXTURE);
  device_->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_MODULATE4X);
  v.clear();
  Quad(v, -0.5f, -0.5f, 0.5f, 0.5f, 0xFF204080);
  ASSERT_EQ(Draw(v), D3D_OK);
  // Four times the product, clamped. Red 0x30 * 0x20 * 4 stays well below 255, while blue 0xF0 *
  // 0x80 * 4 saturates.
  auto m4 = [](uint32_t a, uint32_t b) { return std::min(255u, Round255(4 * a * b)); };
  EXPECT_EQ(Pixel(0, 0), 0xFF000000u | (m4(0x30, 0x20) << 16) | (m4(0xC0, 0x40) << 8) | m4(0xF0, 0x80));
}

TEST_P(RasterTest, SixteenBitTargetRoundsToNearest) {
  IDirect3DSurface9* rt = nullptr;
  // A separate 8 x 8 R5G6B5 target. The quad below covers all of it, so the first pixel read back
  // is drawn.
  ASSERT_EQ(device_->CreateRenderTarget(8, 8, D3DFMT_R5G6B5, D3DMULTISAMPLE_NONE, 0, TRUE, &rt, nullptr), D3D_OK);
  ASSERT_EQ(device_->SetRenderTarget(0, rt), D3D_OK);
  device_->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
  device_->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_DIFFUSE);
  device_->SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1);
  device_->SetTextureStageState(0, D3DTSS_ALPHAARG1, D3DTA_DIFFUSE);
  std::vector<TLVertex> v;
  Quad(v, -0.5f, -0.5f, 7.5f, 7.5f, 0xFF847F03);
  ASSERT_EQ(Draw(v), D3D_OK);
  D3DLOCKED_RECT lr;
  ASSERT_EQ(rt->LockRect(&lr, nullptr, D3DLOCK_READONLY), D3D_OK);
  uint16_t p = *static_cast<uint16_t*>(lr.pBits);
  rt->UnlockRect();
  // Each channel is scaled to 5 or 6 bits with rounding to nearest: red 0x84 gives 16, green 0x7F
  // gives 31 and blue 0x03 gives 0.
  EXPECT_EQ(p, static_cast<uint16_t>((((0x84 * 31 + 127) / 255) << 11) | (((0x7F * 63 + 127) / 255) << 5) |
                                     ((0x03 * 31 + 127) / 255)));
  // The back buffer is bound again before the local target is released, so the device is not left
  // drawing into it.
  device_->SetRenderTarget(0, back_);
  rt->Release();
}

TEST_P(RasterTest, LinesAndPointsLandOnPixelCentres) {
  Fill(0xFF000000);
  device_->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
  device_->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_DIFFUSE);
  device_->SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1);
  device_->SetTextureStageState(0, D3DTSS_ALPHAARG1, D3DTA_DIFFUSE);
  // Vertices at integer coordinates lie on pixel centres. The expectation covers x = 2 through 10
  // inclusive, end pixel included.
  std::vector<TLVertex> line = {{2, 3, 0, 1, 0xFFFFFFFF, 0, 0}, {10, 3, 0, 1, 0xFFFFFFFF, 0, 0}};
  ASSERT_EQ(Draw(line, D3DPT_LINELIST), D3D_OK);
  for (int x = 0; x < 14; ++x) EXPECT_EQ(Pixel(x, 3), x >= 2 && x <= 10 ? 0xFFFFFFFFu : 0xFF000000u) << x;
  // The point at (5.4, 7.6) must land on the nearest centre (5, 8) and nowhere else. The one at x
  // = -3 lies off target and must neither write nor make the draw fail.
  std::vector<TLVertex> points = {{5.4f, 7.6f, 0, 1, 0xFF00FF00, 0, 0}, {-3, 7, 0, 1, 0xFF00FF00, 0, 0}};
  ASSERT_EQ(Draw(points, D3DPT_POINTLIST), D3D_OK);
  EXPECT_EQ(Pixel(5, 8), 0xFF00FF00u);
  EXPECT_EQ(Pixel(5, 7), 0xFF000000u);
}

// A vertex format may carry up to eight texture coordinate sets, and a stage may read any
// of them: each set here points at a texel of its own.
TEST_P(RasterTest, EveryDeclaredTextureCoordinateSetCanBeRead) {
  struct Vertex {
    float x, y, z, rhw;
    D3DCOLOR diffuse;
    float tex[8][2];
  };
  Fill(0xFF000000);
  // Texel x has green 0x10 + 0x20 * x. For example, set 2 reads texel 5, whose green is 0xB0.
  auto* t = Texture(8, 1, [](int x, int) { return 0xFF000000u | static_cast<uint32_t>(0x10 + 0x20 * x) << 8; });
  TextureStage(t);
  device_->SetSamplerState(0, D3DSAMP_MAGFILTER, D3DTEXF_POINT);
  device_->SetSamplerState(0, D3DSAMP_MINFILTER, D3DTEXF_POINT);
  // TEXCOUNT 8 declares eight coordinate sets, which matches the layout of Vertex.
  ASSERT_EQ(device_->SetFVF(D3DFVF_XYZRHW | D3DFVF_DIFFUSE | (8 << D3DFVF_TEXCOUNT_SHIFT)), D3D_OK);
  std::vector<Vertex> quad;
  // Six vertices, two triangles, covering only pixel (0, 0).
  for (auto [x, y] : {std::pair{-0.5f, -0.5f}, {0.5f, -0.5f}, {-0.5f, 0.5f}, {0.5f, 0.5f}, {-0.5f, 0.5f}, {0.5f, -0.5f}}) {
    Vertex v{x, y, 0.2f, 1, 0xFFFFFFFF, {}};
    for (int set = 0; set < 8; ++set) {
      v.tex[set][0] = (7 - set + 0.5f) / 8;  // set k reads texel 7 - k
      v.tex[set][1] = 0.5f;
    }
    quad.push_back(v);
  }
  for (DWORD set = 0; set < 8; ++set) {
    SCOPED_TRACE(set);
    // The stage reads coordinate set `set`. Each pass redraws pixel (0, 0) and must show that
    // set's texel, not set 0's.
    device_->SetTextureStageState(0, D3DTSS_TEXCOORDINDEX, set);
    ASSERT_EQ(device_->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 2, quad.data(), sizeof(Vertex)), D3D_OK);
    EXPECT_EQ(Pixel(0, 0), 0xFF000000u | (0x10 + 0x20 * (7 - set)) << 8);
  }
  // Set 0 is restored for whatever follows in the fixture.
  device_->SetTextureStageState(0, D3DTSS_TEXCOORDINDEX, 0);
}

// Names the runs Fast (parameter false) and Reference (true).
INSTANTIATE_TEST_SUITE_P(Paths, RasterTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Reference" : "Fast"; });

}  // namespace
