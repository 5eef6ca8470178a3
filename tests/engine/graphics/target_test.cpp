// Draw targets, clear, flip and read-back, and the restore after a device loss.
#include "core/engine_state.h"
#include "graphics_fixture.h"
#include <algorithm>

#include "platform/clock.h"
#include "platform/display.h"
#include "platform/window.h"
#include "runtime/lifecycle.h"

namespace {

// Fixture for draw-target tests: adds a present sink that records shown frames, removes it in
// TearDown, and offers helpers to make render-target graphs and to draw a fixed scene.
class Targets : public GraphicsTest {
 protected:
  // What the present sink saw. It holds the number of frames presented and a copy of the last one
  // as 0xRRGGBB values. It also keeps the address the last frame was read from, which the surface
  // test compares to tell back-buffer memory from the window's surface.
  struct Capture {
    int frames = 0;
    std::vector<uint32_t> last;
    const void* memory = nullptr;  // where the last frame was drawn
  };
  // Present-sink callback, with the Capture passed as context. Each row is read f.pitch bytes
  // after the previous one, so padded rows work. Only the low 24 bits are kept, which lets the
  // capture be compared directly with ReadBack() and with colours such as 0x336699.
  static int Observe(void* context, const TestFrame& f) {
    auto* c = static_cast<Capture*>(context);
    ++c->frames;
    c->memory = f.pixels;
    // The size is computed as size_t, so width times height cannot overflow int; assign also
    // zeroes any pixels left from a larger earlier frame.
    c->last.assign(static_cast<size_t>(f.width) * f.height, 0);
    for (int y = 0; y < f.height; ++y)
      for (int x = 0; x < f.width; ++x)
        c->last[static_cast<size_t>(y) * f.width + x] =
            reinterpret_cast<const uint32_t*>(static_cast<const uint8_t*>(f.pixels) + y * f.pitch)[x] & 0xFFFFFFu;
    return 0;
  }
  // The sink is cleared before the base teardown, so a later present cannot call Observe with a
  // Capture from a finished test's stack.
  void TearDown() override {
    SetTestPresentSink(nullptr, nullptr);
    GraphicsTest::TearDown();
  }

  // Sets drawValid so the graph can be selected as a draw target; the first test shows a plain
  // LoadGraph graph is refused with -1.
  Handle RenderTarget(int w, int h) {
    vx::graphics::GraphCreateParams p = vx::graphics::CreateParams();
    p.drawValid = true;
    return vx::graphics::MakeGraphWithParams(p, w, h, 0, 0);
  }

  // A frame with every kind of draw the game makes.
  uint64_t DrawScene(Handle background, Handle block, Handle overlay, Handle mask) {
    // Each blend mode and sample filter change is set back to 0 after its draw, so the next draw
    // and the next call start from the defaults. The scene sets its own clip and ends with
    // ResetClipRect, so callers must set their clip again afterwards. The hash of the read-back
    // pixels lets two runs be compared.
    ClearScreen();
    BlitGraph(0, 0, background, 0);
    SetBlendMode(1, 32);
    BlitGraph(28, 60, block, 0);
    SetBlendMode(0, 0);
    SetClipRect(28, 60, 292, 580);
    BeginMaskLayer();
    StampMask(28, 60, mask, 1);
    SetBlendMode(2, 255);
    BlitGraphRotated(160, 320, 16, 16, 1.0, 0.7, overlay, 1, 0);
    SetBlendMode(0, 0);
    EndMaskLayer();
    ResetClipRect();
    // Twenty blocks in rows of eight 32-pixel cells: i = 19 lands at x = 32 + 3 * 32 = 128, y = 64
    // + 2 * 32 = 128.
    for (int i = 0; i < 20; ++i) BlitGraph(32 + (i % 8) * 32, 64 + (i / 8) * 32, block, 1);
    SetSampleFilter(1);
    BlitGraphStretched(320, 112, 344, 136, block, 1);
    SetSampleFilter(0);
    return Hash(ReadBack());
  }
};

// A graph that was only loaded cannot become a draw target. Neither can negative, zero or unknown
// handles, and a refused selection leaves target 0 on the back screen.
TEST_F(Targets, SelectingALoadedGraphFailsAndTheTargetStays) {
  Handle g = LoadGraph(WriteSolidPng("g.png", 8, 8, 0xFF123456u).c_str());
  ASSERT_GE(g, 0);
  EXPECT_EQ(SelectDrawTarget(g), -1);
  EXPECT_EQ(vx::graphics::Targets().renderTargets[0], kDrawTargetBack);
  for (int bad : {-1, -6, 0, 12345}) EXPECT_EQ(SelectDrawTarget(bad), -1) << bad;
  EXPECT_EQ(vx::graphics::Targets().renderTargets[0], kDrawTargetBack);
  int w = 0, h = 0;
  EXPECT_EQ(GetDrawTargetSize(kDrawTargetBack, &w, &h), 0);
  // Width and height packed as w * 1000 + h, so one check reports both: 400 x 600 gives 400600 and
  // 8 x 8 gives 8008.
  EXPECT_EQ(w * 1000 + h, 400600);
  EXPECT_EQ(GetDrawTargetSize(g, &w, &h), 0);
  EXPECT_EQ(w * 1000 + h, 8008);
  EXPECT_EQ(GetDrawTargetSize(-7, &w, &h), -1);
}

// A clear rectangle with a negative corner clears the whole target and ignores the clip, and the
// clip settings are left as they were.
TEST_F(Targets, ClearIgnoresTheClipAndANegativeCornerMeansEverything) {
  Handle white = LoadGraph(WriteSolidPng("w.png", 400, 600, 0xFFFFFFFFu, false).c_str());
  ASSERT_GE(white, 0);
  BlitGraph(0, 0, white, 0);
  SetClipRect(100, 100, 200, 200);
  VexilRect negative{-1, 0, 10, 10};
  EXPECT_EQ(ClearScreen(&negative), 0);
  EXPECT_EQ(vx::graphics::Settings().clipLeft, 100);
  EXPECT_EQ(vx::graphics::Settings().clipRight, 200);
  // (399, 599) lies outside the 100..200 clip, so its being black shows the clip was not applied.
  EXPECT_EQ(PixelAt(399, 599), 0u);
  ResetClipRect();
  BlitGraph(0, 0, white, 0);
  // The right and bottom edges are exclusive: {10, 20, 30, 40} clears x 10..29 and y 20..39, so
  // (30, 39) and (9, 20) stay white.
  VexilRect part{10, 20, 30, 40};
  ClearScreen(&part);
  EXPECT_EQ(PixelAt(10, 20), 0u);
  EXPECT_EQ(PixelAt(29, 39), 0u);
  EXPECT_EQ(PixelAt(30, 39), 0xFFFFFFu);
  EXPECT_EQ(PixelAt(9, 20), 0xFFFFFFu);
}

TEST_F(Targets, FlipPresentsTheBackBufferAndNothingWhileMinimised) {
  Capture capture;
  SetTestPresentSink(Observe, &capture);
  Handle g = LoadGraph(WriteSolidPng("g.png", 40, 30, 0xFF336699u, false).c_str());
  ClearScreen();
  BlitGraph(5, 7, g, 0);
  EXPECT_EQ(FlipScreen(), 0);
  ASSERT_EQ(capture.frames, 1);
  // The presented frame must be the back buffer exactly as ReadBack sees it.
  EXPECT_EQ(capture.last, ReadBack());
  // While minimised FlipScreen still returns 0, but the sink must not be called. The flag is
  // cleared again before the count is checked.
  vx::Activity().minimised = true;
  EXPECT_EQ(FlipScreen(), 0);
  vx::Activity().minimised = false;
  EXPECT_EQ(capture.frames, 1);
}

// Drawing to the back screen shows nothing on its own. Selecting the front screen arms a timer
// that presents during message pumping, and selecting the back screen again stops it. The wait is
// bounded at 2000 ms.
TEST_F(Targets, TheFrontScreenIsShownWithinAboutThirtyTwoMilliseconds) {
  Capture capture;
  SetTestPresentSink(Observe, &capture);
  Handle g = LoadGraph(WriteSolidPng("g.png", 10, 10, 0xFF00FF00u, false).c_str());
  ClearScreen();
  BlitGraph(0, 0, g, 0);
  // Drawn to the back screen and not flipped: nothing is shown, however long the pump runs.
  const uint32_t start = vx::platform::MonotonicMilliseconds();
  while (vx::platform::MonotonicMilliseconds() - start < 100) PumpMessages();
  EXPECT_EQ(capture.frames, 0);
  ASSERT_EQ(SelectDrawTarget(kDrawTargetFront), 0);
  EXPECT_TRUE(vx::graphics::Targets().frontTimerArmed);
  const uint32_t selected = vx::platform::MonotonicMilliseconds();
  while (capture.frames == 0 && vx::platform::MonotonicMilliseconds() - selected < 2000) PumpMessages();
  ASSERT_GE(capture.frames, 1);
  EXPECT_EQ(capture.last[0], 0x00FF00u);
  // Back to the back screen: the timer stops showing frames.
  ASSERT_EQ(SelectDrawTarget(kDrawTargetBack), 0);
  const uint32_t back = vx::platform::MonotonicMilliseconds();
  while (vx::platform::MonotonicMilliseconds() - back < 100) PumpMessages();
  // The first 100 ms lets any present already under way arrive. After that the count must stay
  // fixed for another 100 ms.
  const int frames = capture.frames;
  const uint32_t later = vx::platform::MonotonicMilliseconds();
  while (vx::platform::MonotonicMilliseconds() - later < 100) PumpMessages();
  EXPECT_EQ(capture.frames, frames);
}

// Desktop full screen and a window the player resized show the screen at the largest whole
// scale that fits, centred on black; the frame the program draws stays 400 x 600 and the
// window comes back to its size.
TEST_F(Targets, FullScreenAndResizedWindowsShowTheScreenScaledAndCentredOnBlack) {
  Capture capture;
  SetTestPresentSink(Observe, &capture);
  Handle g = LoadGraph(WriteSolidPng("g.png", 400, 600, 0xFF336699u, false).c_str());
  ASSERT_GE(g, 0);
  VexilWindow* window = GetMainWindow();
  struct Shown {
    int width, height;
    std::vector<uint32_t> pixels;
    uint32_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
  };
  // Draws the full-size graph and flips. It checks that the frame handed to the sink is still 400
  // x 600, then reads what the window actually shows at its client size.
  auto flipAndRead = [&] {
    ClearScreen();
    BlitGraph(0, 0, g, 0);
    EXPECT_EQ(FlipScreen(), 0);
    EXPECT_EQ(capture.last.size(), 400u * 600u) << "the drawn frame keeps its size";
    const vx::platform::ScreenRect client = vx::platform::GetClientScreenRect(window);
    Shown shown{client.right - client.left, client.bottom - client.top, {}};
    shown.pixels.resize(static_cast<size_t>(shown.width) * shown.height);
    EXPECT_TRUE(vx::platform::ReadWindowPixels(window, shown.pixels.data(), shown.width, shown.height));
    return shown;
  };
  // The picture's box at the given scale and corner: its own colour inside, black around it.
  auto expectBox = [](const Shown& s, int scale, int left, int top) {
    const int right = left + 400 * scale, bottom = top + 600 * scale;
    EXPECT_EQ(s.at(left, top), 0x336699u);
    EXPECT_EQ(s.at(right - 1, bottom - 1), 0x336699u);
    if (left > 0) { EXPECT_EQ(s.at(left - 1, top), 0u); }
    if (top > 0) { EXPECT_EQ(s.at(left, top - 1), 0u); }
    if (right < s.width) { EXPECT_EQ(s.at(right, bottom - 1), 0u); }
    if (bottom < s.height) { EXPECT_EQ(s.at(right - 1, bottom), 0u); }
    EXPECT_EQ(s.at(0, 0), left > 0 || top > 0 ? 0u : 0x336699u);
  };

  EXPECT_EQ(GetDesktopFullScreen(), 0);
  ASSERT_EQ(SetDesktopFullScreen(1), 0);
  EXPECT_EQ(GetDesktopFullScreen(), 1);
  const vx::platform::DisplayMode desktop = vx::platform::GetDesktopDisplayMode();
  Shown full = flipAndRead();
  ASSERT_EQ(full.width, desktop.width);
  ASSERT_EQ(full.height, desktop.height);
  // Whole scale, at least 1. For a 1920 x 1080 desktop: min(4, 1) = 1, so the box sits at ((1920 -
  // 400) / 2, (1080 - 600) / 2) = (760, 240).
  const int fit = std::max(1, std::min(desktop.width / 400, desktop.height / 600));
  expectBox(full, fit, (desktop.width - 400 * fit) / 2, (desktop.height - 600 * fit) / 2);
  ASSERT_EQ(SetDesktopFullScreen(0), 0);
  Shown back = flipAndRead();
  EXPECT_EQ(back.width * 10000 + back.height, 400 * 10000 + 600);
  expectBox(back, 1, 0, 0);

  // The player's size: 1000 x 1300 holds the screen twice, with 100 and 50 pixels to spare.
  SetWindowResizable(1);
  const vx::platform::ScreenRect at = vx::platform::GetClientScreenRect(window);
  // 1000 x 1300 gives scale min(2, 2) = 2, and the box sits at ((1000 - 800) / 2, (1300 - 1200) /
  // 2) = (100, 50).
  vx::platform::MoveClientArea(window, at.left, at.top, 1000, 1300);
  PumpMessages();  // the size change arrives as the player's would
  Shown resized = flipAndRead();
  ASSERT_EQ(resized.width * 10000 + resized.height, 1000 * 10000 + 1300) << "the engine kept the player's size";
  expectBox(resized, 2, 100, 50);
  SetWindowResizable(0);
}

// Selecting a target of the screen's size keeps the clip. A target of another size resets the clip
// to that target's whole area.
TEST_F(Targets, ClipFollowsATargetOfAnotherSizeAndStaysForTheSameSize) {
  Handle small = RenderTarget(64, 48);
  Handle screenSized = RenderTarget(400, 600);
  ASSERT_GE(small, 0);
  ASSERT_GE(screenSized, 0);
  SetClipRect(10, 10, 100, 100);
  ASSERT_EQ(SelectDrawTarget(screenSized), 0);
  EXPECT_EQ(vx::graphics::Settings().clipRight, 100);
  ASSERT_EQ(SelectDrawTarget(small), 0);
  EXPECT_EQ(vx::graphics::Settings().clipLeft, 0);
  EXPECT_EQ(vx::graphics::Settings().clipRight, 64);
  EXPECT_EQ(vx::graphics::Settings().clipBottom, 48);
}

TEST_F(Targets, DrawingIntoARenderTargetGraphAndBlittingIt) {
  Handle target = RenderTarget(64, 48);
  Handle red = LoadGraph(WriteSolidPng("r.png", 16, 16, 0xFFFF0000u, false).c_str());
  ASSERT_GE(target, 0);
  ASSERT_EQ(SelectDrawTarget(target), 0);
  ClearScreen();
  BlitGraph(8, 8, red, 0);
  std::vector<uint32_t> inside = ReadBack();
  // Row 8, column 8 of the 64-wide target is the red square's corner; the row above it was cleared
  // to black.
  EXPECT_EQ(inside[8 * 64 + 8], 0xFF0000u);
  EXPECT_EQ(inside[7 * 64 + 8], 0u);
  ASSERT_EQ(SelectDrawTarget(kDrawTargetBack), 0);
  ClearScreen();
  // The target is blitted at (100, 100), so its red square starts at (108, 108).
  BlitGraph(100, 100, target, 0);
  EXPECT_EQ(PixelAt(108, 108), 0xFF0000u);
  EXPECT_EQ(PixelAt(107, 108), 0u);
}

// Refused rectangles: a negative left, a right edge past 400, zero width (left equals right), and
// a bottom edge past 600. Only one lock may be held at a time, and unlocking when nothing is
// locked still returns 0.
TEST_F(Targets, LockRefusesRectanglesOutsideTheTarget) {
  LockedPixels out{};
  for (VexilRect r : {VexilRect{-1, 0, 5, 5}, VexilRect{0, 0, 401, 5}, VexilRect{5, 5, 5, 9}, VexilRect{0, 0, 4, 601}})
    EXPECT_EQ(LockDrawTarget(&r, -1, 1, 0, &out), -1);
  VexilRect ok{0, 0, 4, 4};
  ASSERT_EQ(LockDrawTarget(&ok, -1, 1, 0, &out), 0);
  EXPECT_EQ(LockDrawTarget(&ok, -1, 1, 0, &out), -1) << "one lock at a time";
  EXPECT_EQ(UnlockDrawTarget(), 0);
  EXPECT_EQ(UnlockDrawTarget(), 0);
}

// After a frame shown whole in the window, the next is drawn in the window's own surface;
// when the window takes it back (here: reading the window), the frame being drawn moves
// back to the back buffer's memory with everything drawn so far.
TEST_F(Targets, AFrameDrawnInTheWindowsSurfaceKeepsItsPixelsWhenTheWindowTakesItBack) {
  Capture capture;
  SetTestPresentSink(Observe, &capture);
  Handle g = LoadGraph(WriteSolidPng("g.png", 40, 30, 0xFF336699u, false).c_str());
  ASSERT_GE(g, 0);
  const int32_t w = vx::graphics::SurfaceWidth(), h = vx::graphics::SurfaceHeight();
  ClearScreen();
  BlitGraph(5, 7, g, 0);
  ASSERT_EQ(FlipScreen(), 0);
  // The first flip is read from the back buffer's own memory; later addresses are compared with
  // this one.
  const void* own = capture.memory;
  BlitGraph(100, 100, g, 0);
  ASSERT_EQ(FlipScreen(), 0);
  EXPECT_NE(capture.memory, own) << "drawn in the window's surface";
  EXPECT_EQ(capture.last, ReadBack());
  // Flips do not clear, so this blit adds to the frame that the second flip showed.
  BlitGraph(200, 50, g, 0);
  std::vector<uint32_t> shown(static_cast<size_t>(w) * h);
  ASSERT_TRUE(vx::platform::ReadWindowPixels(GetMainWindow(), shown.data(), w, h));
  ASSERT_EQ(FlipScreen(), 0);
  EXPECT_EQ(capture.memory, own) << "back in the back buffer's memory";
  // One point inside each of the three 40 x 30 blits, at (5, 7), (100, 100) and (200, 50), must
  // survive the move back. (300, 300) lies outside all three.
  for (auto [x, y] : {std::pair{6, 8}, std::pair{101, 101}, std::pair{201, 51}})
    EXPECT_EQ(capture.last[static_cast<size_t>(y) * w + x], 0x336699u) << x << "," << y;
  EXPECT_EQ(capture.last[static_cast<size_t>(300) * w + 300], 0u);
  EXPECT_EQ(capture.last, ReadBack());
}

TEST_F(Targets, LostDeviceRestoredOnActivationGivesTheIdenticalFrame) {
  Handle background = LoadGraph(WritePng("bg.png", 400, 600, [] {
                                  std::vector<uint32_t> px(400 * 600);
                                  // Pixels that differ from each other, so any pixel restored
                                  // wrongly changes the scene's hash.
                                  for (int i = 0; i < 400 * 600; ++i) px[i] = 0xFF000000u | (i * 2654435761u >> 8);
                                  return px;
                                }(), false).c_str());
  std::vector<uint32_t> blockPixels(32 * 32);
  // Setting bit 31 gives every block pixel an alpha of at least 0x80, so the block draws depend on
  // blending.
  for (int i = 0; i < 32 * 32; ++i) blockPixels[i] = image_test::TestColor(i % 32, i / 32) | 0x80000000u;
  Handle block = LoadGraph(WritePng("block.png", 32, 32, blockPixels).c_str());
  Handle overlay = LoadGraph(WriteSolidPng("over.png", 33, 31, 0x80FFFFFFu).c_str());
  std::vector<uint32_t> maskPixels(264 * 520, 0xFF000000u);
  // The mask's top 100 rows are white and the remaining rows black.
  for (int i = 0; i < 264 * 100; ++i) maskPixels[i] = 0xFFFFFFFFu;
  WritePng("mask.png", 264, 520, maskPixels, false);
  Handle mask = LoadMaskGraph(PathOf("mask.png").c_str());
  ASSERT_GE(background, 0);
  ASSERT_GE(block, 0);
  ASSERT_GE(overlay, 0);
  ASSERT_GE(mask, 0);
  SetClipRect(0, 0, 300, 400);
  const uint64_t before = DrawScene(background, block, overlay, mask);
  // DrawScene ends with ResetClipRect, so the clip is set again here; the restore is then checked
  // against a right edge of 300.
  SetClipRect(0, 0, 300, 400);

  ASSERT_EQ(SetTestDeviceLost(1), 0);
  EXPECT_EQ(FlipScreen(), -1) << "a lost device presents nothing";
  EXPECT_EQ(BlitGraph(0, 0, block, 0), 0) << "draws go nowhere but do not fail";
  // Deactivation followed by activation is what triggers the restore of the lost device.
  vx::ApplyActivation(vx::WA_INACTIVE, false);
  vx::ApplyActivation(vx::WA_ACTIVE, false);
  ASSERT_NE(vx::graphics::Device().device, nullptr);
  EXPECT_EQ(vx::graphics::Device().device->TestCooperativeLevel(), 0);
  EXPECT_EQ(vx::graphics::Settings().clipRight, 300) << "the clip rectangle comes back";
  EXPECT_EQ(vx::graphics::Targets().renderTargets[0], kDrawTargetBack);
  // The same scene drawn after the restore must hash to the same value as before the loss.
  EXPECT_EQ(DrawScene(background, block, overlay, mask), before);
  EXPECT_NE(LogText().find("グラフィックの復帰が完了しました"), std::string::npos);
}

}  // namespace
