// Blits read back from the back buffer: exact copies, clipping with unchanged texel
// alignment, the blend formulas, the rotated draw's alignment, batching, the alpha
// decision of the transparent flag, the emulated subtract and the settings' clamping.
#include <cmath>

#include "graphics_fixture.h"

namespace {

using vx::graphics::Device;
using vx::graphics::Settings;
using vx::d3d9::DWORD;

// Fixture whose helpers draw known images, so each test can compare read-back pixels with the
// source colour at the same offset. Frames are 400 wide, so screen pixel (x, y) of a read-back is
// frame[y * 400 + x].
class Draw : public GraphicsTest {
 protected:
  // A 32 x 32 image whose every pixel differs (opaque).
  Handle LoadPattern(const std::string& name = "pattern.png", bool alpha = false) {
    // 32 * 32 = 1024 pixels stored row by row, so pattern pixel (x, y) sits at y * 32 + x. The
    // alpha byte is forced to 0xFF so no pixel blends away.
    std::vector<uint32_t> px(32 * 32);
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x) px[y * 32 + x] = 0xFF000000u | image_test::TestColor(x, y);
    return LoadGraph(WritePng(name, 32, 32, px, alpha).c_str());
  }
  // Drops the alpha byte because read-back pixels are compared as 0xRRGGBB. For example, the pixel
  // at frame[(200 + y) * 400 + 100 + x] is compared with PatternAt(x, y).
  static uint32_t PatternAt(int x, int y) { return image_test::TestColor(x, y) & 0x00FFFFFFu; }

  // Fills the back buffer with one colour by drawing an opaque graph over all of it.
  void Fill(uint32_t rgb) {
    // The colour is written into the file name in decimal, so each fill colour gets its own file.
    // The 400 x 600 size matches the back buffer, so one blit at (0, 0) covers every pixel.
    Handle g = LoadGraph(WriteSolidPng("fill" + std::to_string(rgb) + ".png", 400, 600, 0xFF000000u | rgb, false).c_str());
    ASSERT_GE(g, 0);
    // Mode 0 with parameter 0 makes the fill replace the frame instead of mixing with it. A test
    // that calls Fill sets its own blend mode afterwards.
    SetBlendMode(0, 0);
    ASSERT_EQ(BlitGraph(0, 0, g, 0), 0);
    // The graph is deleted as soon as it is drawn; its pixels stay in the back buffer, so repeated
    // fills do not leave graphs behind.
    DeleteGraph(g);
  }
};

TEST_F(Draw, BlitGraphReproducesA32x32ImageExactly) {
  Handle g = LoadPattern();
  ASSERT_GE(g, 0);
  ClearScreen();
  ASSERT_EQ(BlitGraph(100, 200, g, 0), 0);
  std::vector<uint32_t> frame = ReadBack();
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) ASSERT_EQ(frame[(200 + y) * 400 + 100 + x], PatternAt(x, y)) << x << "," << y;
  // The three pixels just outside the square (row 199, column 132 and row 232) stay cleared. This
  // shows the quad is not one pixel too large on any side.
  EXPECT_EQ(frame[199 * 400 + 100], 0u);
  EXPECT_EQ(frame[200 * 400 + 132], 0u);
  EXPECT_EQ(frame[232 * 400 + 131], 0u);
}

TEST_F(Draw, BlitHalfOutsideTheClipShowsTheInsidePartWithTheSameTexels) {
  Handle g = LoadPattern();
  ASSERT_GE(g, 0);
  struct Case {
    int clip[4];
    int x, y;
  } cases[] = {{{116, 0, 400, 600}, 100, 200},   // left half cut
               {{0, 0, 400, 216}, 100, 200},     // bottom half cut
               {{105, 207, 121, 219}, 100, 200}, // a window inside
               {{0, 0, 10, 600}, -20, 50}};      // partly off the target too
  // In each case the clip is set only for the blit and is reset before the read-back, so the whole
  // 400 x 600 frame can be checked.
  for (const Case& c : cases) {
    ResetClipRect();
    ClearScreen();
    SetClipRect(c.clip[0], c.clip[1], c.clip[2], c.clip[3]);
    ASSERT_EQ(BlitGraph(c.x, c.y, g, 0), 0);
    ResetClipRect();
    std::vector<uint32_t> frame = ReadBack();
    for (int y = 0; y < 600; ++y)
      for (int x = 0; x < 400; ++x) {
        const bool inGraph = x >= c.x && x < c.x + 32 && y >= c.y && y < c.y + 32;
        const bool inClip = x >= c.clip[0] && x < c.clip[2] && y >= c.clip[1] && y < c.clip[3];
        // Outside the graph or the clip the pixel must be cleared. Inside both, it must be the
        // pattern at its offset from the blit origin. For example, clip left 116 with the blit at
        // x 100 shows columns 116..131 as pattern columns 16..31. For the last case, the blit at x
        // -20 with clip right 10 shows pattern columns 20..29.
        const uint32_t want = inGraph && inClip ? PatternAt(x - c.x, y - c.y) : 0u;
        ASSERT_EQ(frame[y * 400 + x], want) << "clip " << c.clip[0] << " at " << x << "," << y;
      }
  }
}

// Worked case for mode 1, parameter 32, red channel: d = 0x20 = 32 and s = 0xC0 = 192. The formula
// gives (192 * 32 + 32 * 223) / 255 = 13280 / 255 = 52.
TEST_F(Draw, BlendModesFollowTheirFormulasWithinOne) {
  const uint32_t dst = 0x204060, src = 0xC08020;
  Handle s = LoadGraph(WriteSolidPng("src.png", 16, 16, 0xFF000000u | src, false).c_str());
  ASSERT_GE(s, 0);
  struct Case {
    int mode, param;
    int (*formula)(int d, int s, int p);
  } cases[] = {
      {1, 32, [](int d, int s, int p) { return (s * p + d * (255 - p)) / 255; }},
      {2, 255, [](int d, int s, int p) { return std::min(255, d + s * p / 255); }},
      {2, 100, [](int d, int s, int p) { return std::min(255, d + s * p / 255); }},
      {3, 128, [](int d, int s, int p) { return std::max(0, d - s * p / 255); }},
      {4, 0, [](int d, int s, int p) { return d * s / 255; }},
  };
  for (const Case& c : cases) {
    // Fill resets the whole frame to dst, so every case starts from the same destination.
    Fill(dst);
    SetBlendMode(c.mode, c.param);
    ASSERT_EQ(BlitGraph(10, 10, s, 0), 0);
    SetBlendMode(0, 0);
    uint32_t got = PixelAt(15, 15);
    // Shifts 16, 8 and 0 select the red, green and blue channels. The result may differ from the
    // formula by one to allow for rounding.
    for (int shift : {16, 8, 0}) {
      int want = c.formula(Channel(dst, shift), Channel(src, shift), c.param);
      EXPECT_NEAR(Channel(got, shift), want, 1) << "mode " << c.mode << " param " << c.param << " shift " << shift;
    }
    // (9, 9) is one pixel left of and above the blit at (10, 10), so blending must not reach it.
    EXPECT_EQ(PixelAt(9, 9), dst) << "outside the blit";
  }
}

// The result is checked against the same formula with and without the device's blend operation.
// For red: 0x80 = 128 minus 0x30 = 48 scaled by 200 / 255 (37) gives 91. For green: 160 - 75 = 85.
// For blue: 240 - 125 = 115.
TEST_F(Draw, SubtractWithoutBlendOperationIsEmulatedByInvertAddInvert) {
  const uint32_t dst = 0x80A0F0, src = 0x3060A0;
  Handle s = LoadGraph(WriteSolidPng("src.png", 8, 8, 0xFF000000u | src, false).c_str());
  ASSERT_GE(s, 0);
  uint32_t results[2];
  for (int emulate = 0; emulate < 2; ++emulate) {
    // The first pass (emulate 0) reports native support and the second takes the emulated path.
    // The assert confirms the device summary actually holds the value.
    vx::graphics::SetBlendOpSupportForTesting(emulate == 0);
    ASSERT_EQ(Device().summary.blendOpSupported, emulate == 0);
    Fill(dst);
    SetBlendMode(3, 200);
    ASSERT_EQ(BlitGraph(20, 20, s, 0), 0);
    // After the blit the settings still read mode 3 with parameter 200, so whatever the emulation
    // changes during the draw is put back.
    EXPECT_EQ(Settings().blendMode, 3) << "mode and parameter are restored";
    EXPECT_EQ(Settings().blendParam, 200);
    SetBlendMode(0, 0);
    results[emulate] = PixelAt(22, 22);
    EXPECT_EQ(PixelAt(19, 22), dst);
    for (int shift : {16, 8, 0})
      EXPECT_NEAR(Channel(results[emulate], shift), std::max(0, Channel(dst, shift) - Channel(src, shift) * 200 / 255),
                  1)
          << "emulated " << emulate;
  }
}

TEST_F(Draw, BlendModesSetTheirFactorsOperationsAndStages) {
  using namespace vx::d3d9;
  // Half-transparent white (alpha 0x80), so each mode's alpha path is exercised.
  Handle g = LoadGraph(WriteSolidPng("a.png", 8, 8, 0x80FFFFFFu).c_str());
  ASSERT_GE(g, 0);
  IDirect3DDevice9* d = Device().device;
  auto rs = [&](D3DRENDERSTATETYPE s) {
    DWORD v = 0;
    d->GetRenderState(s, &v);
    return v;
  };
  auto ts = [&](DWORD stage, D3DTEXTURESTAGESTATETYPE t) {
    DWORD v = 0;
    d->GetTextureStageState(stage, t, &v);
    return v;
  };
  struct Case {
    int mode;
    DWORD src, dest, op;
    DWORD colourOp, colourArg1, stage1Op;
  } cases[] = {
      {1, D3DBLEND_SRCALPHA, D3DBLEND_INVSRCALPHA, D3DBLENDOP_ADD, D3DTOP_SELECTARG1, D3DTA_TEXTURE, D3DTOP_DISABLE},
      {2, D3DBLEND_SRCALPHA, D3DBLEND_ONE, D3DBLENDOP_ADD, D3DTOP_SELECTARG1, D3DTA_TEXTURE, D3DTOP_DISABLE},
      {3, D3DBLEND_SRCALPHA, D3DBLEND_ONE, D3DBLENDOP_REVSUBTRACT, D3DTOP_SELECTARG1, D3DTA_TEXTURE, D3DTOP_DISABLE},
      {4, D3DBLEND_ZERO, D3DBLEND_SRCCOLOR, D3DBLENDOP_ADD, D3DTOP_SELECTARG1, D3DTA_TEXTURE, D3DTOP_DISABLE},
      {8, D3DBLEND_ZERO, D3DBLEND_ONE, D3DBLENDOP_ADD, D3DTOP_SELECTARG1, D3DTA_TEXTURE, D3DTOP_DISABLE},
      {9, D3DBLEND_INVDESTCOLOR, D3DBLEND_ZERO, D3DBLENDOP_ADD, D3DTOP_SELECTARG1, D3DTA_TEXTURE, D3DTOP_DISABLE},
      {10, D3DBLEND_SRCALPHA, D3DBLEND_INVSRCALPHA, D3DBLENDOP_ADD, D3DTOP_SELECTARG1,
       D3DTA_TEXTURE | D3DTA_COMPLEMENT, D3DTOP_DISABLE},
      {11, D3DBLEND_ZERO, D3DBLEND_SRCCOLOR, D3DBLENDOP_ADD, D3DTOP_SELECTARG1, D3DTA_TEXTURE,
       D3DTOP_BLENDCURRENTALPHA},
      {12, D3DBLEND_SRCALPHA, D3DBLEND_INVSRCALPHA, D3DBLENDOP_ADD, D3DTOP_MODULATE4X, D3DTA_TEXTURE,
       D3DTOP_DISABLE},
      {13, D3DBLEND_SRCALPHA, D3DBLEND_ONE, D3DBLENDOP_ADD, D3DTOP_MODULATE4X, D3DTA_TEXTURE, D3DTOP_DISABLE},
      {14, D3DBLEND_ONE, D3DBLEND_ZERO, D3DBLENDOP_ADD, D3DTOP_SELECTARG1, D3DTA_TEXTURE, D3DTOP_DISABLE},
      {15, D3DBLEND_SRCALPHA, D3DBLEND_ONE, D3DBLENDOP_REVSUBTRACT, D3DTOP_SELECTARG1, D3DTA_TEXTURE,
       D3DTOP_DISABLE},
  };
  for (const Case& c : cases) {
    SetBlendMode(c.mode, 200);
    ASSERT_EQ(BlitGraph(0, 0, g, 1), 0);
    // Flushing makes the device carry out the queued draw, so the states read back are the ones
    // this mode's draw set.
    FlushBatch();
    EXPECT_EQ(rs(D3DRS_ALPHABLENDENABLE), 1u) << c.mode;
    EXPECT_EQ(rs(D3DRS_SRCBLEND), c.src) << c.mode;
    EXPECT_EQ(rs(D3DRS_DESTBLEND), c.dest) << c.mode;
    EXPECT_EQ(rs(D3DRS_BLENDOP), c.op) << c.mode;
    EXPECT_EQ(ts(0, D3DTSS_COLOROP), c.colourOp) << c.mode;
    EXPECT_EQ(ts(0, D3DTSS_COLORARG1), c.colourArg1) << c.mode;
    // In every listed mode, stage 0 alpha multiplies the texture alpha by the diffuse alpha.
    EXPECT_EQ(ts(0, D3DTSS_ALPHAOP), static_cast<DWORD>(D3DTOP_MODULATE)) << c.mode << ": texture and diffuse alpha";
    EXPECT_EQ(ts(1, D3DTSS_COLOROP), c.stage1Op) << c.mode;
  }
  // Mode 0: blending only for the texture's alpha; the brightness brings the diffuse in.
  SetBlendMode(0, 0);
  SetBrightness(128, 255, 255);
  BlitGraph(0, 0, g, 0);
  FlushBatch();
  EXPECT_EQ(rs(D3DRS_ALPHABLENDENABLE), 0u);
  EXPECT_EQ(ts(0, D3DTSS_COLOROP), static_cast<DWORD>(D3DTOP_MODULATE));
  EXPECT_EQ(ts(0, D3DTSS_ALPHAOP), static_cast<DWORD>(D3DTOP_SELECTARG2));
  // The same graph with the transparent flag set turns blending on with source alpha and takes
  // alpha from the texture.
  BlitGraph(0, 0, g, 1);
  FlushBatch();
  EXPECT_EQ(rs(D3DRS_ALPHABLENDENABLE), 1u);
  EXPECT_EQ(rs(D3DRS_SRCBLEND), static_cast<DWORD>(D3DBLEND_SRCALPHA));
  EXPECT_EQ(ts(0, D3DTSS_ALPHAOP), static_cast<DWORD>(D3DTOP_SELECTARG1));
  // Brightness goes back to full so later tests are not tinted.
  SetBrightness(255, 255, 255);
}

TEST_F(Draw, ColourKeyedGraphGetsAlphaTestOnlyAtIntegerPositions) {
  // JPEG-like opaque image without alpha: colour-keyed on black.
  Handle g = LoadGraph(WriteSolidPng("key.png", 16, 16, 0xFF102030u, false).c_str());
  ASSERT_GE(g, 0);
  vx::d3d9::IDirect3DDevice9* d = Device().device;
  auto state = [&](vx::d3d9::D3DRENDERSTATETYPE s) {
    DWORD v = 0;
    d->GetRenderState(s, &v);
    return v;
  };
  // A blit at whole-pixel coordinates uses the alpha test (reference 16, pass when greater)
  // without blending. The stretched blit from 10 to 34 scales 16 pixels to 24 (1.5 times), so it
  // switches to blending.
  SetSampleFilter(1);
  ASSERT_EQ(BlitGraph(10, 10, g, 1), 0);
  FlushBatch();
  EXPECT_EQ(state(vx::d3d9::D3DRS_ALPHATESTENABLE), 1u);
  EXPECT_EQ(state(vx::d3d9::D3DRS_ALPHAREF), 16u);
  EXPECT_EQ(state(vx::d3d9::D3DRS_ALPHAFUNC), static_cast<DWORD>(vx::d3d9::D3DCMP_GREATER));
  EXPECT_EQ(state(vx::d3d9::D3DRS_ALPHABLENDENABLE), 0u);
  ASSERT_EQ(BlitGraphStretched(10, 10, 34, 34, g, 1), 0);
  FlushBatch();
  EXPECT_EQ(state(vx::d3d9::D3DRS_ALPHATESTENABLE), 0u);
  EXPECT_EQ(state(vx::d3d9::D3DRS_ALPHABLENDENABLE), 1u);
  // The filter goes back to 0 so later tests sample as before.
  SetSampleFilter(0);
}

TEST_F(Draw, ConsecutiveBlitsOfOneGraphAreOneDrawCall) {
  Handle g = LoadPattern();
  ASSERT_GE(g, 0);
  // The first blit and flush are not counted, so the count taken as before covers only the
  // following draws.
  BlitGraph(0, 0, g, 0);
  FlushBatch();
  const uint64_t before = vx::graphics::DrawCallCount();
  BlitGraph(10, 10, g, 0);
  BlitGraph(50, 50, g, 0);
  FlushBatch();
  EXPECT_EQ(vx::graphics::DrawCallCount() - before, 1u);
  SetBlendMode(1, 128);
  BlitGraph(10, 10, g, 0);
  SetBlendMode(0, 0);
  BlitGraph(10, 10, g, 0);
  FlushBatch();
  // The two earlier blits make one call. The blend-1 blit and the mode-0 blit each need their own
  // call, giving 1 + 2 = 3.
  EXPECT_EQ(vx::graphics::DrawCallCount() - before, 3u) << "a blend change flushes";
}

// A rotated draw at scale 1 and angle 0, centred on graph point (12, 7) at (160, 320), must match
// a plain blit at (148, 313). Both an even 32 x 32 and an odd 31 x 17 graph are checked, so the
// centre offset adds no half-pixel shift.
TEST_F(Draw, RotatedAtAngleZeroScaleOneEqualsBlitGraph) {
  Handle even = LoadPattern();
  std::vector<uint32_t> odd(31 * 17);
  // i % 31 and i / 31 are the x and y of pixel i in a 31-wide image.
  for (int i = 0; i < 31 * 17; ++i) odd[i] = 0xFF000000u | image_test::TestColor(i % 31, i / 31);
  Handle oddGraph = LoadGraph(WritePng("odd.png", 31, 17, odd, false).c_str());
  ASSERT_GE(even, 0);
  ASSERT_GE(oddGraph, 0);
  for (Handle g : {even, oddGraph}) {
    ClearScreen();
    ASSERT_EQ(BlitGraph(160 - 12, 320 - 7, g, 0), 0);
    std::vector<uint32_t> plain = ReadBack();
    ClearScreen();
    ASSERT_EQ(BlitGraphRotated(160, 320, 12, 7, 1.0, 0.0, g, 0, 0), 0);
    EXPECT_EQ(ReadBack(), plain);
  }
}

TEST_F(Draw, RotatedByQuarterTurnsLandsOnWholePixels) {
  Handle g = LoadPattern();
  ASSERT_GE(g, 0);
  // A quarter turn clockwise maps the graph's (x, y) to (-y, x) about the centre.
  ClearScreen();
  // Pattern pixel (0, 0) lands on (215, 284) and (31, 31) on (184, 315). In general screen x is
  // 200 + 15 - y and screen y is 300 - 16 + x, all on whole pixels.
  ASSERT_EQ(BlitGraphRotated(200, 300, 16, 16, 1.0, M_PI / 2, g, 0, 0), 0);
  std::vector<uint32_t> frame = ReadBack();
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) ASSERT_EQ(frame[(284 + x) * 400 + (215 - y)], PatternAt(x, y)) << x << "," << y;
}

TEST_F(Draw, RotatedDrawsAtTheGameAnglesGiveTheSameFrameEveryRun) {
  std::vector<uint32_t> px(600 * 500);
  for (int y = 0; y < 500; ++y)
    for (int x = 0; x < 600; ++x) px[y * 600 + x] = (static_cast<uint32_t>(std::abs((x + y) % 96 - 48)) * 4) << 24 | 0x406080u;
  Handle overlay = LoadGraph(WritePng("overlay.png", 600, 500, px).c_str());
  ASSERT_GE(overlay, 0);
  // Each frame draws the overlay twice, additively and with the transparent flag, about the same
  // centre. The two angles are n steps and n - 160 steps of the same angle. The function then
  // restores blend and clip and hashes the read-back.
  auto frame = [&](int n) {
    ClearScreen();
    SetClipRect(28, 60, 292, 580);
    SetBlendMode(2, 255);
    BlitGraphRotated(160, 320, 300, 250, 1.0, n * 0.019634954084936207, overlay, 1, 0);
    BlitGraphRotated(160, 320, 300, 250, 1.0, (n - 160) * 0.019634954084936207, overlay, 1, 0);
    SetBlendMode(0, 0);
    ResetClipRect();
    return Hash(ReadBack());
  };
  std::vector<uint64_t> first, second;
  for (int n : {1, 40, 80, 160, 241, 320}) first.push_back(frame(n));
  // The same sequence is drawn a second time, so any state carried between frames that changed the
  // pixels would show up as a mismatch.
  for (int n : {1, 40, 80, 160, 241, 320}) second.push_back(frame(n));
  EXPECT_EQ(first, second);
  // Recorded from this drawing code on the software device; a change here is a change in
  // what the player sees and needs a reviewed update.
  const std::vector<uint64_t> recorded = {0x55462dcac28ce04full, 0x8e1598fa93a7940dull, 0x48fd57798faf1f9bull,
                                          0xef44dc0d84a5f803ull, 0x88e87c5346faff85ull, 0xef44dc0d84a5f803ull};
  EXPECT_EQ(first, recorded);
}

TEST_F(Draw, StretchedBlitsScaleAndMirrorAndBrightnessTints) {
  Handle g = LoadPattern();
  ASSERT_GE(g, 0);
  ClearScreen();
  // 100 to 164 is 64 pixels from 32, so each pattern pixel covers a 2 x 2 block: screen offset (x,
  // y) shows PatternAt(x / 2, y / 2).
  ASSERT_EQ(BlitGraphStretched(100, 100, 164, 164, g, 0), 0);  // twice the size
  // Left 231 is greater than right 199, so the width is -32. Column 199 + x shows pattern column
  // 31 - x.
  ASSERT_EQ(BlitGraphStretched(231, 300, 199, 332, g, 0), 0);  // mirrored left to right
  std::vector<uint32_t> frame = ReadBack();
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) ASSERT_EQ(frame[(100 + y) * 400 + 100 + x], PatternAt(x / 2, y / 2)) << x << "," << y;
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) ASSERT_EQ(frame[(300 + y) * 400 + 199 + x], PatternAt(31 - x, y)) << x << "," << y;
  Handle white = LoadGraph(WriteSolidPng("w.png", 4, 4, 0xFFFFFFFFu, false).c_str());
  SetBrightness(128, 255, 64);
  BlitGraph(0, 0, white, 0);
  SetBrightness(255, 255, 255);
  // Brightness 128, 255, 64 on white gives 0x80FF40: each channel of 255 is scaled by its
  // brightness over 255.
  EXPECT_EQ(PixelAt(1, 1), 0x80FF40u);
  ClearScreen();
  ASSERT_EQ(BlitGraphF(10.0f, 20.0f, g, 0), 0);
  EXPECT_EQ(PixelAt(10, 20), PatternAt(0, 0)) << "a whole-number float position draws as BlitGraph";
  // Drawn from (10, 20), the 32 x 32 graph ends at (41, 51), so the float position adds no offset.
  EXPECT_EQ(PixelAt(41, 51), PatternAt(31, 31));
}

// The blend parameter is clamped to 0..255 and the clip corners are put in order and clamped to
// the 400 x 600 target. Each brightness channel is clamped separately. The sample filter value 7
// is stored as given.
TEST_F(Draw, SettingsAreClampedAndOrdered) {
  struct Case {
    int param, stored;
  } blend[] = {{300, 255}, {-5, 0}, {128, 128}};
  for (const Case& c : blend) {
    SetBlendMode(1, c.param);
    EXPECT_EQ(Settings().blendParam, c.stored) << c.param;
  }
  SetBlendMode(0, 0);
  // Given as (292, 580, 28, 60), the corners are swapped into left 28, top 60, right 292, bottom
  // 580.
  SetClipRect(292, 580, 28, 60);
  EXPECT_EQ(Settings().clipLeft, 28);
  EXPECT_EQ(Settings().clipTop, 60);
  EXPECT_EQ(Settings().clipRight, 292);
  EXPECT_EQ(Settings().clipBottom, 580);
  SetClipRect(-10, -10, 1000, 1000);
  EXPECT_EQ(Settings().clipRight, 400);
  EXPECT_EQ(Settings().clipBottom, 600);
  SetBrightness(300, -1, 7);
  EXPECT_EQ(Settings().drawBright[0], 255);
  EXPECT_EQ(Settings().drawBright[1], 0);
  EXPECT_EQ(Settings().drawBright[2], 7);
  SetBrightness(255, 255, 255);
  EXPECT_EQ(SetSampleFilter(7), 0);
  EXPECT_EQ(Settings().sampleFilter, 7);
  SetSampleFilter(0);
}

TEST_F(Draw, ZeroWidthClipMakesEveryBlitReturnZeroAndDrawNothing) {
  Handle g = LoadPattern();
  ASSERT_GE(g, 0);
  ClearScreen();
  // Left equal to right gives a zero-width clip. Every blit then returns 0, not -1, and the frame
  // must hash the same as an all-zero 400 x 600 buffer.
  SetClipRect(100, 100, 100, 300);
  EXPECT_EQ(BlitGraph(90, 150, g, 0), 0);
  EXPECT_EQ(BlitGraphStretched(90, 150, 200, 250, g, 0), 0);
  EXPECT_EQ(BlitGraphRotated(100, 200, 16, 16, 1.0, 0.5, g, 0, 0), 0);
  EXPECT_EQ(BlitGraphRect(90, 150, 0, 0, 16, 16, g, 0, 0), 0);
  ResetClipRect();
  EXPECT_EQ(Hash(ReadBack()), Hash(std::vector<uint32_t>(400 * 600, 0u)));
}

TEST_F(Draw, BlitGraphRectDrawsThePartAndRestoresTheClip) {
  Handle g = LoadPattern();
  ASSERT_GE(g, 0);
  ClearScreen();
  SetClipRect(0, 0, 300, 500);
  // The destination is (50, 60) and the source part is 10 x 6 starting at (8, 4). The caller's 300
  // x 500 clip must still be in place afterwards.
  ASSERT_EQ(BlitGraphRect(50, 60, 8, 4, 10, 6, g, 0, 0), 0);
  EXPECT_EQ(Settings().clipRight, 300);
  EXPECT_EQ(Settings().clipBottom, 500);
  ResetClipRect();
  std::vector<uint32_t> frame = ReadBack();
  // The checked region (40..69 by 55..74) surrounds the 10 x 6 destination, so a one-pixel spill
  // on any side would be caught.
  for (int y = 55; y < 75; ++y)
    for (int x = 40; x < 70; ++x) {
      const bool in = x >= 50 && x < 60 && y >= 60 && y < 66;
      ASSERT_EQ(frame[y * 400 + x], in ? PatternAt(x - 50 + 8, y - 60 + 4) : 0u) << x << "," << y;
    }
  ClearScreen();
  // With the last argument set to 1 the part is mirrored: screen column 50 shows source column 17
  // (8 + 9) and column 59 shows column 8.
  ASSERT_EQ(BlitGraphRect(50, 60, 8, 4, 10, 6, g, 0, 1), 0);
  frame = ReadBack();
  for (int y = 60; y < 66; ++y)
    for (int x = 50; x < 60; ++x)
      ASSERT_EQ(frame[y * 400 + x], PatternAt(8 + 9 - (x - 50), y - 60 + 4)) << "mirrored " << x << "," << y;
  // A part of zero width is refused with -1, unlike the zero-width clip above, which returns 0.
  EXPECT_EQ(BlitGraphRect(50, 60, 0, 0, 0, 6, g, 0, 0), -1);
}

TEST_F(Draw, BadHandlesAndMissingDeviceGiveMinusOne) {
  Handle g = LoadPattern();
  ASSERT_GE(g, 0);
  ASSERT_EQ(DeleteGraph(g), 0);
  // Four handles are tried: the just-deleted one, -1, an arbitrary number and a value with high
  // bits set. Every graph call must reject each of them with -1.
  for (Handle bad : {g, Handle{-1}, Handle{12345}, Handle{(7 << 26) | 1}}) {
    EXPECT_EQ(BlitGraph(0, 0, bad, 0), -1);
    EXPECT_EQ(BlitGraphF(0.5f, 0, bad, 0), -1);
    EXPECT_EQ(BlitGraphStretched(0, 0, 5, 5, bad, 0), -1);
    EXPECT_EQ(BlitGraphRotated(0, 0, 0, 0, 1.0, 1.0, bad, 0, 0), -1);
    EXPECT_EQ(BlitGraphRect(0, 0, 0, 0, 4, 4, bad, 0, 0), -1);
    EXPECT_EQ(GetGraphSize(bad, nullptr, nullptr), -1);
    EXPECT_EQ(DeleteGraph(bad), -1);
  }
  // This handle was valid when loaded; once the engine has ended, even it gives -1.
  Handle live = LoadPattern("again.png");
  EndEngine();
  for (Handle h : {live, Handle{-1}}) {
    EXPECT_EQ(BlitGraph(0, 0, h, 0), -1);
    EXPECT_EQ(BlitGraphRotated(0, 0, 0, 0, 1.0, 1.0, h, 0, 0), -1);
  }
  // pattern.png was written by the first LoadPattern, so the file exists and the -1 comes from the
  // ended engine.
  EXPECT_EQ(LoadGraph(PathOf("pattern.png").c_str()), -1);
  EXPECT_EQ(MakeGraph(8, 8), -1);
  EXPECT_EQ(FlipScreen(), -1);
  EXPECT_EQ(ClearScreen(), -1);
  EXPECT_EQ(SelectDrawTarget(kDrawTargetBack), -1);
  EXPECT_EQ(BeginMaskLayer(), -1);
}

}  // namespace
