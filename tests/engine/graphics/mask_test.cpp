// The mask layer: stamping modes, the clip's cut of a stamp, draws landing only where the
// layer holds 0, and the layer's end and new beginning.
#include <random>

#include "graphics/graphics.h"
#include "graphics_fixture.h"

namespace {

using vx::graphics::MaskBufferByte;

// Each test starts with a checkerboard mask Handle, an opaque green 64 x 64 graph and a cleared
// screen.
class Mask : public GraphicsTest {
 protected:
  void SetUp() override {
    GraphicsTest::SetUp();
    // 64 x 64: white (blocked) 16 x 16 blocks on a black (open) checkerboard.
    std::vector<uint32_t> px(64 * 64);
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 64; ++x) px[y * 64 + x] = ((x / 16 + y / 16) % 2) ? 0xFFFFFFFFu : 0xFF000000u;
    mask_ = LoadMaskGraph(WritePng("mask.png", 64, 64, px, false).c_str());
    ASSERT_GE(mask_, 0);
    green_ = LoadGraph(WriteSolidPng("green.png", 64, 64, 0xFF00FF00u, false).c_str());
    ASSERT_GE(green_, 0);
    ClearScreen();
  }
  static bool Blocked(int x, int y) { return ((x / 16 + y / 16) % 2) != 0; }
  Handle mask_ = -1, green_ = -1;
};

TEST_F(Mask, OrStampedWhiteBlocksKeepDrawsOffThem) {
  ASSERT_EQ(BeginMaskLayer(), 0);
  // Mode 1 stamps the checkerboard at (100, 200), where the green is then drawn. After the layer
  // ends, white cells must stay black and black cells turn green.
  ASSERT_EQ(StampMask(100, 200, mask_, 1), 0);
  ASSERT_EQ(BlitGraph(100, 200, green_, 0), 0);
  ASSERT_EQ(EndMaskLayer(), 0);
  std::vector<uint32_t> frame = ReadBack();
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x)
      ASSERT_EQ(frame[(200 + y) * 400 + 100 + x], Blocked(x, y) ? 0u : 0x00FF00u) << x << "," << y;
}

TEST_F(Mask, RotatedDrawThroughTheMaskIsCutByIt) {
  Handle plain = LoadGraph(WriteSolidPng("white.png", 40, 40, 0xFFFFFFFFu, false).c_str());
  ASSERT_EQ(BeginMaskLayer(), 0);
  StampMask(100, 200, mask_, 1);
  SetBlendMode(2, 255);
  // A turned and scaled white square in blend mode 2 must still stay off every white cell. Needing
  // more than 100 drawn pixels shows that the draw was not simply dropped.
  ASSERT_EQ(BlitGraphRotated(132, 232, 20, 20, 1.0, 0.5, plain, 1, 0), 0);
  SetBlendMode(0, 0);
  EndMaskLayer();
  std::vector<uint32_t> frame = ReadBack();
  int drawn = 0;
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) {
      const uint32_t p = frame[(200 + y) * 400 + 100 + x];
      if (Blocked(x, y)) {
        ASSERT_EQ(p, 0u) << x << "," << y;
      }
      drawn += p != 0;
    }
  EXPECT_GT(drawn, 100);
}

TEST_F(Mask, AndIntoAFreshLayerLeavesEverythingDrawable) {
  ASSERT_EQ(BeginMaskLayer(), 0);
  // Mode 0 into a fresh layer must leave every byte 0, including a 10-pixel margin around the
  // stamp.
  ASSERT_EQ(StampMask(100, 200, mask_, 0), 0);
  for (int y = 190; y < 270; y += 3)
    for (int x = 90; x < 170; x += 3) ASSERT_EQ(MaskBufferByte(x, y), 0) << x << "," << y;
  BlitGraph(100, 200, green_, 0);
  EndMaskLayer();
  // (120, 200) is a white cell of the mask (block (1, 0)), yet the green reaches it because
  // nothing was stamped.
  EXPECT_EQ(PixelAt(120, 200), 0x00FF00u);
}

TEST_F(Mask, StampsAreCutByTheClip) {
  // The clip is set before the layer begins and reset before the bytes are read, so the stamp is
  // cut by the clip that held while stamping.
  SetClipRect(120, 210, 400, 600);
  ASSERT_EQ(BeginMaskLayer(), 0);
  ASSERT_EQ(StampMask(100, 200, mask_, 2), 0);
  ResetClipRect();
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) {
      const bool inside = 100 + x >= 120 && 200 + y >= 210;
      // For example, mask pixel (20, 10) lands at (120, 210), inside the clip, in a white cell, so
      // its byte is 255. Pixel (10, 10) lands left of the clip, so its byte is 0.
      ASSERT_EQ(MaskBufferByte(100 + x, 200 + y), inside && Blocked(x, y) ? 255 : 0) << x << "," << y;
    }
  EndMaskLayer();
}

TEST_F(Mask, NothingIsMaskedAfterTheEndOrAtANewBeginning) {
  ASSERT_EQ(BeginMaskLayer(), 0);
  StampMask(100, 200, mask_, 1);
  ASSERT_EQ(EndMaskLayer(), 0);
  // -1 means no layer buffer exists after the end. The green then reaches the white cell at (120,
  // 200).
  EXPECT_EQ(MaskBufferByte(120, 200), -1);
  BlitGraph(100, 200, green_, 0);
  EXPECT_EQ(PixelAt(120, 200), 0x00FF00u);
  ClearScreen();
  ASSERT_EQ(BeginMaskLayer(), 0);
  // A new beginning starts all zero, so the earlier stamp no longer blocks.
  EXPECT_EQ(MaskBufferByte(120, 200), 0);
  BlitGraph(100, 200, green_, 0);
  EndMaskLayer();
  EXPECT_EQ(PixelAt(120, 200), 0x00FF00u);
}

TEST_F(Mask, LayerWithoutStampsDrawsAsWithout) {
  // The 32 x 32 test pattern carries alpha and is drawn in blend mode 1 at 200, plain and turned.
  // A frame with an empty layer must be pixel for pixel the same as one with no layer.
  Handle pattern = LoadGraph(WritePng("p.png", 32, 32, [] {
                               std::vector<uint32_t> px(32 * 32);
                               for (int i = 0; i < 32 * 32; ++i) px[i] = image_test::TestColor(i % 32, i / 32);
                               return px;
                             }()).c_str());
  auto frame = [&](bool layer) {
    ClearScreen();
    BlitGraph(0, 0, green_, 0);
    if (layer) BeginMaskLayer();
    SetBlendMode(1, 200);
    BlitGraph(10, 10, pattern, 1);
    BlitGraphRotated(40, 40, 16, 16, 1.5, 0.3, pattern, 1, 0);
    SetBlendMode(0, 0);
    if (layer) EndMaskLayer();
    return ReadBack();
  };
  EXPECT_EQ(frame(true), frame(false));
}

// Blits through the mask on the screen draw straight on it and put back the pixels under
// the mask; on a graph target they draw on a copy written back through the mask. Random
// scenes (stamps of every mode, clips, plain, rotated and scaled blits in every blend
// mode) come out the same both ways.
TEST_F(Mask, DrawingStraightOnTheScreenMatchesTheCopyThrough) {
  // A fixed seed gives the same noise mask and pattern on every run.
  std::mt19937 rng(20261214);
  std::vector<uint32_t> noise(48 * 40), pattern(40 * 30);
  // About one pixel in three of the noise mask is white (blocked).
  for (uint32_t& p : noise) p = rng() % 3 == 0 ? 0xFFFFFFFFu : 0xFF000000u;
  for (uint32_t& p : pattern) p = rng();
  const Handle noisy = LoadMaskGraph(WritePng("noise.png", 48, 40, noise, false).c_str());
  const Handle picture = LoadGraph(WritePng("pattern.png", 40, 30, pattern).c_str());
  ASSERT_GE(noisy, 0);
  ASSERT_GE(picture, 0);
  auto frame = [&](uint32_t seed, bool copyThrough) {
    vx::graphics::SetMaskCopyThroughOnly(copyThrough);
    // Both calls for a seed reseed r here, so the straight and copy-through frames make the same
    // picks in the same order; the comparison depends on that.
    std::mt19937 r(seed);
    auto pick = [&](int n) { return static_cast<int>(r() % static_cast<uint32_t>(n)); };
    ClearScreen();
    BlitGraph(0, 0, green_, 0);
    BlitGraph(60, 40, picture, 0);
    // One scene in three gets a clip, which may reach past the 400 x 600 screen.
    if (pick(3) == 0) SetClipRect(pick(80), pick(80), 80 + pick(300), 80 + pick(500));
    BeginMaskLayer();
    // Stamp positions run from -20 to 139, so stamps can hang off the top and left edges. The mode
    // is 0, 1 or 2.
    StampMask(pick(160) - 20, pick(160) - 20, pick(2) ? noisy : mask_, pick(3));
    // Stamps between the blits too, and the same blit twice (the same rectangle).
    for (int i = 0; i < 6; ++i) {
      if (pick(3) == 0) StampMask(pick(160) - 20, pick(160) - 20, pick(2) ? noisy : mask_, pick(3));
      SetBlendMode(pick(5), pick(256));
      const int x = pick(180) - 20, y = pick(180) - 20;
      const bool turned = pick(2) != 0;
      const double scale = 0.5 + pick(30) / 10.0, angle = pick(628) / 100.0;
      const int transparent = pick(2), flip = pick(2);
      // again starts at 0 or 1, so the blit is drawn once or twice at the same rectangle, possibly
      // with a stamp between the two.
      for (int again = pick(2); again >= 0; --again) {
        if (!turned) BlitGraph(x, y, picture, transparent);
        else BlitGraphRotated(x, y, 20, 15, scale, angle, picture, transparent, flip);
        if (again && pick(2)) StampMask(x - 10 + pick(20), y - 10 + pick(20), pick(2) ? noisy : mask_, pick(3));
      }
    }
    SetBlendMode(0, 0);
    EndMaskLayer();
    ResetClipRect();
    // Switched off before ReadBack, so later scenes and tests draw the straight way.
    vx::graphics::SetMaskCopyThroughOnly(false);
    return ReadBack();
  };
  // Forty scenes, seeds 1 to 40, each compared whole.
  for (uint32_t seed = 1; seed <= 40; ++seed) ASSERT_EQ(frame(seed, false), frame(seed, true)) << "scene " << seed;
}

// The mask layer on a 16-bit desktop: the mask texture is A1R5G5B5, so only a byte's top
// bit becomes its alpha and bytes below 128 let drawing through. Drawing straight on the
// screen must block exactly what the write-back through that texture blocks.
class Mask16 : public GraphicsTest {
 protected:
  void SetUp() override {
    GraphicsTest::SetUp();
    // The engine is restarted so that the 16-bit desktop quirk takes effect at device creation.
    EndEngine();
    vx::d3d9::DriverQuirks quirks;
    quirks.desktopBits = 16;
    vx::d3d9::SetDriverQuirksForTesting(quirks);
    ASSERT_EQ(InitEngine(), 0) << LogText();
    ASSERT_EQ(SelectDrawTarget(kDrawTargetBack), 0);
  }
  void TearDown() override {
    vx::d3d9::SetDriverQuirksForTesting(vx::d3d9::DriverQuirks{});
    // Reset here as well, so an assertion that leaves the loop early does not leave copy-through
    // on for later tests.
    vx::graphics::SetMaskCopyThroughOnly(false);
    GraphicsTest::TearDown();
  }
  // The 16-bit back buffer's pixel.
  uint16_t Pixel16(int x, int y) {
    LockedPixels locked{};
    VexilRect r{x, y, x + 1, y + 1};
    if (LockDrawTarget(&r, -1, 1, 0, &locked) != 0) return 0xDEAD;
    EXPECT_EQ(locked.bitsPerPixel, 16);
    const uint16_t v = *static_cast<const uint16_t*>(locked.pixels);
    UnlockDrawTarget();
    return v;
  }
};

TEST_F(Mask16, BytesBelow128LetDrawingThroughBothWays) {
  // The check is meaningful only when the screen alpha-test format really is A1R5G5B5.
  ASSERT_EQ(vx::graphics::Formats().format[vx::graphics::kScreenAlphaTest], vx::d3d9::D3DFMT_A1R5G5B5);
  const uint8_t bytes[] = {0, 1, 127, 128, 255};
  // One 8-pixel column per byte value (the mask takes the blue channel).
  std::vector<uint32_t> px(40 * 8);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 40; ++x) px[y * 40 + x] = 0xFF000000u | bytes[x / 8];
  const Handle mask = LoadMaskGraph(WritePng("levels.png", 40, 8, px, false).c_str());
  const Handle green = LoadGraph(WriteSolidPng("green.png", 40, 8, 0xFF00FF00u, false).c_str());
  ASSERT_GE(mask, 0);
  ASSERT_GE(green, 0);
  for (bool copyThrough : {false, true}) {
    vx::graphics::SetMaskCopyThroughOnly(copyThrough);
    ClearScreen();
    ASSERT_EQ(BeginMaskLayer(), 0);
    ASSERT_EQ(StampMask(20, 30, mask, VX_MASK_COPY), 0);
    ASSERT_EQ(BlitGraph(20, 30, green, 0), 0);
    ASSERT_EQ(EndMaskLayer(), 0);
    // Column i is sampled at its middle, x = 20 + 8i + 3. Bytes 0, 1 and 127 must let the green
    // through, while 128 and 255 must leave the cleared pixel, whichever way the blit runs.
    for (int i = 0; i < 5; ++i)
      for (int y = 30; y < 38; ++y)
        EXPECT_EQ(Pixel16(20 + 8 * i + 3, y), bytes[i] < 128 ? 0x07E0 : 0x0000)
            << "mask byte " << int(bytes[i]) << (copyThrough ? ", copy-through" : ", straight") << ", row " << y;
  }
}

TEST_F(Mask, BadMaskHandlesAndMissingLayer) {
  // With no layer begun, a good stamp does nothing and reports success. Bad input still fails: -1,
  // a graph that is no mask, and SetMaskDrawing without a buffer.
  EXPECT_EQ(StampMask(0, 0, mask_, 1), 0) << "no layer: nothing to do";
  EXPECT_EQ(StampMask(0, 0, -1, 1), -1);
  EXPECT_EQ(StampMask(0, 0, green_, 1), -1) << "a graph is no mask";
  EXPECT_EQ(SetMaskDrawing(1), -1) << "no layer buffer";
  EXPECT_EQ(LoadMaskGraph(PathOf("none.png").c_str()), -1);
  // The first delete succeeds and the second is rejected. Inside a layer, the deleted Handle can
  // no longer be stamped.
  EXPECT_EQ(DeleteMaskGraph(mask_), 0);
  EXPECT_EQ(DeleteMaskGraph(mask_), -1);
  ASSERT_EQ(BeginMaskLayer(), 0);
  EXPECT_EQ(StampMask(0, 0, mask_, 1), -1) << "stale Handle";
  EndMaskLayer();
}

}  // namespace
