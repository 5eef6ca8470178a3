// Graph Handles: the division of a side into textures (the worked examples), the textures
// a load makes, edge duplication, the colour key, bad files and sizes, deletion.
#include <cmath>

#include "graphics/d3d9/device_internal.h"
#include "graphics_fixture.h"

namespace {

using vx::graphics::GraphOf;
using vx::graphics::GraphRecord;

// Each case is a side and the texture sides expected with a 2048 limit and powers of two demanded.
// 400 rounds up to 512 and 600 to 1024, while 24 rounds up to 32 and 5 to 8. 2500 leaves 452 after
// one 2048 tile, covered by a single 512. 3000 leaves 952, covered by a single 1024. 2100 leaves
// 52, which is expected as 32 + 16 + 8 rather than one 64.
TEST(TextureDivision, WorkedExamples) {
  struct Case {
    int side;
    std::vector<int32_t> tiles;
  } cases[] = {{400, {512}},  {600, {1024}},       {32, {32}},         {24, {32}},
               {9, {16}},     {5, {8}},            {2048, {2048}},     {2500, {2048, 512}},
               {3000, {2048, 1024}}, {2100, {2048, 32, 16, 8}}, {4096, {2048, 2048}}};
  for (const Case& c : cases) {
    int32_t out[64];
    int n = vx::graphics::DivideTextureSide(c.side, 2048, false, true, false, out, 64);
    // A negative count, the failure result, is clamped to zero, so a failed division compares as
    // an empty list and names the side that failed.
    EXPECT_EQ(std::vector<int32_t>(out, out + (n > 0 ? n : 0)), c.tiles) << c.side;
  }
}

TEST(TextureDivision, RenderTargetsTakeExactSizesWhenTheDeviceAllows) {
  int32_t out[8];
  // With the third flag set, 600 is kept exactly. Setting the fourth flag alone rounds it to 1024;
  // setting the fifth flag as well brings the exact 600 back.
  ASSERT_EQ(vx::graphics::DivideTextureSide(600, 2048, true, false, false, out, 8), 1);
  EXPECT_EQ(out[0], 600);
  ASSERT_EQ(vx::graphics::DivideTextureSide(600, 2048, true, true, false, out, 8), 1);
  EXPECT_EQ(out[0], 1024) << "a device that demands powers of two";
  ASSERT_EQ(vx::graphics::DivideTextureSide(600, 2048, true, true, true, out, 8), 1);
  EXPECT_EQ(out[0], 600) << "conditional support for other sizes";
}

// Adds nothing to GraphicsTest; every test below runs on the started engine with the back screen
// selected.
class Graphs : public GraphicsTest {};

// Alpha of 0x80 in every pixel makes this an alpha image. Because 32 is already a power of two,
// the texture is exactly the image's size.
TEST_F(Graphs, PngWithAlphaGivesOneAlpha32TextureOfItsSize) {
  Handle g = LoadGraph(WriteSolidPng("red.png", 32, 32, 0x80FF0000u).c_str());
  ASSERT_GE(g, 0);
  const GraphRecord* r = GraphOf(g);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->image->tileCount, 1);
  EXPECT_EQ(r->image->formatRole, vx::graphics::kAlpha32);
  EXPECT_EQ(r->image->tiles[0].textureWidth, 32);
  EXPECT_EQ(r->image->tiles[0].textureHeight, 32);
  EXPECT_FALSE(r->image->format.colourKey);
  int w = 0, h = 0;
  EXPECT_EQ(GetGraphSize(g, &w, &h), 0);
  EXPECT_EQ(w, 32);
  EXPECT_EQ(h, 32);
}

// 400 x 600 divides into 512 x 1024, as in the worked examples, so the texture has unused columns
// and rows past the image.
TEST_F(Graphs, OpaqueImageGetsOnePowerOfTwoTextureWithItsEdgesRepeated) {
  image_test::Bytes rgb = image_test::SmoothRgb(400, 600);
  WriteFile("bg.jpg", image_test::JpegBytes(400, 600, 3, rgb, 90));
  Handle g = LoadGraph(PathOf("bg.jpg").c_str());
  ASSERT_GE(g, 0);
  const GraphRecord* r = GraphOf(g);
  ASSERT_EQ(r->image->tileCount, 1);
  EXPECT_EQ(r->image->formatRole, vx::graphics::kAlphaTest32);
  const vx::graphics::GraphTile& t = r->image->tiles[0];
  EXPECT_EQ(t.textureWidth, 512);
  EXPECT_EQ(t.textureHeight, 1024);
  // The texels as the device holds them.
  auto* texels = t.texture->Level(0)->Store();
  auto at = [&](int x, int y) {
    return *reinterpret_cast<const uint32_t*>(texels->pixels + y * texels->pitch + x * 4);
  };
  // Column 400 is the first texel past the image, so it must equal column 399; every 37th row is
  // sampled. The next loop checks row 600 against row 599 the same way.
  for (int y = 0; y < 600; y += 37) EXPECT_EQ(at(400, y), at(399, y)) << "column at row " << y;
  for (int x = 0; x < 400; x += 37) EXPECT_EQ(at(x, 600), at(x, 599)) << "row at column " << x;
  // The corner texel past both edges must hold the image's bottom-right pixel.
  EXPECT_EQ(at(400, 600), at(399, 599));
}

// The PNG has no alpha channel, so the colour key decides transparency. px[3] is (3, 0), and
// px[17] is (1, 1) in a 16-wide image.
TEST_F(Graphs, ColourKeyMakesExactlyThePureBlackPixelsTransparent) {
  std::vector<uint32_t> px(16 * 16, 0xFF204080u);
  px[3] = 0xFF000000u;
  px[17] = 0xFF010000u;  // almost black stays opaque
  Handle g = LoadGraph(WritePng("key.png", 16, 16, px, false).c_str());
  ASSERT_GE(g, 0);
  const auto* texels = GraphOf(g)->image->tiles[0].texture->Level(0)->Store();
  // Byte 3 of each texel is its alpha byte, which the colour key sets.
  auto alpha = [&](int x, int y) { return texels->pixels[y * texels->pitch + x * 4 + 3]; };
  EXPECT_EQ(alpha(3, 0), 0);
  EXPECT_EQ(alpha(1, 1), 255);
  EXPECT_EQ(alpha(0, 0), 255);
  // Drawn with the transparent flag the black pixel leaves the target alone.
  ClearScreen();
  Handle white = LoadGraph(WriteSolidPng("white.png", 16, 16, 0xFFFFFFFFu, false).c_str());
  // White is drawn first. Drawing the keyed graph with the transparent flag must leave (3, 0)
  // white, while (4, 0) takes the image colour; PixelAt drops the alpha byte.
  BlitGraph(0, 0, white, 0);
  BlitGraph(0, 0, g, 1);
  EXPECT_EQ(PixelAt(3, 0), 0xFFFFFFu);
  EXPECT_EQ(PixelAt(4, 0), 0x204080u);
}

// The 300 x 20 image is built in memory, and the texture limit is forced down to 128 so that one
// row of the image needs several tiles.
TEST_F(Graphs, WideImageIsSplitAndEachTileKeepsItsCoordinatesInside) {
  vx::image::BaseImage img{};
  ASSERT_EQ(vx::image::AllocXrgb32Image(300, 20, &img), 0);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 300; ++x)
      static_cast<uint32_t*>(img.pixels)[y * (img.pitch / 4) + x] = image_test::TestColor(x, y) & 0xFFFFFFu;
  vx::graphics::GraphSource source{};
  source.kind = vx::graphics::RestoreKind::Image;
  source.image = &img;
  source.target = -1;
  source.params = vx::graphics::CreateParams();
  source.params.maxTextureSizeOverride = 128;
  Handle g = vx::graphics::CreateGraph(source);
  // The source image is freed before anything is drawn, so the frame below is produced without it.
  vx::image::FreeImage(&img);
  ASSERT_GE(g, 0);
  const GraphRecord* r = GraphOf(g);
  ASSERT_EQ(r->drawTileCount, 4);  // 128 + 128 + 32 + 16 across, 32 down
  for (int i = 0; i < r->drawTileCount; ++i)
    for (const auto& c : r->drawTiles[i].corners) {
      EXPECT_GE(c.u, 0.0f);
      EXPECT_LE(c.u, 1.0f);
      EXPECT_GE(c.v, 0.0f);
      EXPECT_LE(c.v, 1.0f);
    }
  ClearScreen();
  ASSERT_EQ(BlitGraph(10, 10, g, 0), 0);
  std::vector<uint32_t> frame = ReadBack();
  // The back buffer is 400 wide, so the pixel for image pixel (x, y) drawn at (10, 10) is at (10 +
  // y) * 400 + 10 + x.
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 300; ++x)
      ASSERT_EQ(frame[(10 + y) * 400 + 10 + x], image_test::TestColor(x, y) & 0xFFFFFFu) << x << "," << y;
}

TEST_F(Graphs, MissingFileIsLoggedAndLeavesNoHandle) {
  // The live count must be the same after the failed load, so a failure leaves no Handle behind.
  const int live = vx::graphics::GraphHandles().live;
  EXPECT_EQ(LoadGraph(PathOf("nothing.png").c_str()), -1);
  EXPECT_EQ(vx::graphics::GraphHandles().live, live);
  EXPECT_NE(LogText().find("画像ファイル " + dir_.File("nothing.png") + " がありません"), std::string::npos);
}

// The three files are a valid PNG cut in half, 100 bytes of noise and an empty file. Each is tried
// through both loaders.
TEST_F(Graphs, CorruptFilesLeaveNoHandleAndNoAllocation) {
  image_test::Bytes png = image_test::PngBytes({16, 16, PNG_COLOR_TYPE_RGB, 8, {}, {}, image_test::Bytes(16 * 16 * 3, 7)});
  png.resize(png.size() / 2);
  WriteFile("half.png", png);
  WriteFile("junk.png", image_test::Bytes(100, 0x5A));
  WriteFile("empty.png", {});
  const int live = vx::graphics::GraphHandles().live;
  // If no totals line is found, AllocatedBlocks gives -1 on both reads, and the comparison below
  // still holds.
  const int blocks = AllocatedBlocks();
  for (const char* name : {"half.png", "junk.png", "empty.png"}) {
    EXPECT_EQ(LoadGraph(PathOf(name).c_str()), -1) << name;
    EXPECT_EQ(LoadMaskGraph(PathOf(name).c_str()), -1) << name;
  }
  EXPECT_EQ(vx::graphics::GraphHandles().live, live);
  EXPECT_EQ(AllocatedBlocks(), blocks);
}

TEST_F(Graphs, MakeGraphRefusesAbsurdSizes) {
  struct Case {
    int w, h;
  } refused[] = {{0, 10}, {10, 0}, {-5, 10}, {10, -1}, {100000, 10}, {16384, 16384}, {INT32_MAX, INT32_MAX}};
  for (const Case& c : refused) EXPECT_EQ(MakeGraph(c.w, c.h), -1) << c.w << "x" << c.h;
  Handle g = MakeGraph(100, 50);
  ASSERT_GE(g, 0);
  int w = 0, h = 0;
  GetGraphSize(g, &w, &h);
  EXPECT_EQ(w, 100);
  EXPECT_EQ(h, 50);
}

TEST_F(Graphs, DeletingGraphsTwiceAndAllGraphsTwiceIsHarmless) {
  Handle a = LoadGraph(WriteSolidPng("a.png", 8, 8, 0xFF112233u).c_str());
  Handle b = LoadGraph(WriteSolidPng("b.png", 8, 8, 0xFF445566u).c_str());
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_EQ(DeleteGraph(a), 0);
  // A Handle that was deleted once is rejected by the second delete.
  EXPECT_EQ(DeleteGraph(a), -1) << "stale Handle";
  // Deleting everything is allowed to repeat. It must end with no live graphs, so b is gone and
  // can no longer be drawn.
  EXPECT_EQ(DeleteAllGraphs(), 0);
  EXPECT_EQ(DeleteAllGraphs(), 0);
  EXPECT_EQ(vx::graphics::GraphHandles().live, 0);
  EXPECT_EQ(BlitGraph(0, 0, b, 0), -1);
}

TEST_F(Graphs, RepeatedLoadsOfEqualSizesReuseOneStagingTexture) {
  const int before = vx::graphics::StagingTextureCount();
  for (int i = 0; i < 5; ++i)
    ASSERT_GE(LoadGraph(WriteSolidPng("s" + std::to_string(i) + ".png", 24, 24, 0xFF000000u | i).c_str()), 0);
  // Five loads of one size must add exactly one staging texture.
  EXPECT_EQ(vx::graphics::StagingTextureCount() - before, 1);
}

TEST_F(Graphs, DeletingTheDrawTargetReturnsDrawingToTheFrontScreen) {
  vx::graphics::GraphCreateParams p = vx::graphics::CreateParams();
  p.drawValid = true;
  // drawValid makes the 64 x 48 graph usable as a draw target.
  Handle target = vx::graphics::MakeGraphWithParams(p, 64, 48, 0, 0);
  ASSERT_GE(target, 0);
  ASSERT_EQ(SelectDrawTarget(target), 0);
  int w = 0, h = 0;
  // Selecting the graph as target moves the clip's right edge to the graph's width.
  EXPECT_EQ(vx::graphics::Settings().clipRight, 64);
  ASSERT_EQ(DeleteGraph(target), 0);
  // Deleting the selected target switches drawing to the front screen, and the clip widens back to
  // 400.
  EXPECT_EQ(vx::graphics::Targets().renderTargets[0], kDrawTargetFront);
  GetDrawTargetSize(kDrawTargetFront, &w, &h);
  EXPECT_EQ(vx::graphics::Targets().targetWidth, 400);
  EXPECT_EQ(vx::graphics::Settings().clipRight, 400);
}

}  // namespace

namespace {

// A 24-bit bottom-up BMP of 0xRRGGBB pixels.
image_test::Bytes Bmp24(int w, int h, const std::vector<uint32_t>& rgb) {
  image_test::BmpSpec spec;
  (void)spec;
  // BMP rows are padded to a multiple of 4 bytes: 5 pixels take 15 bytes padded to 16, while 300
  // pixels take 900 bytes with no padding.
  const int rowBytes = (w * 3 + 3) & ~3;
  image_test::Bytes b;
  image_test::Bytes rows;
  // BMP stores rows bottom-up, so the last image row is written first, with bytes in blue, green,
  // red order.
  for (int y = h - 1; y >= 0; --y) {
    for (int x = 0; x < w; ++x) {
      const uint32_t c = rgb[static_cast<size_t>(y) * w + x];
      rows.push_back(c & 0xFF), rows.push_back((c >> 8) & 0xFF), rows.push_back((c >> 16) & 0xFF);
    }
    for (int p = w * 3; p < rowBytes; ++p) rows.push_back(0);
  }
  b.push_back('B'), b.push_back('M');
  // The file header holds the total size (a 54-byte header plus the rows), a reserved zero and the
  // 54-byte offset to the pixels.
  image_test::PutLe32(b, 54 + static_cast<uint32_t>(rows.size()));
  image_test::PutLe32(b, 0);
  image_test::PutLe32(b, 54);
  // The 40-byte info header follows: width, a positive height for bottom-up rows, 1 plane, 24 bits
  // per pixel and six zero fields.
  image_test::PutLe32(b, 40);
  image_test::PutLe32(b, static_cast<uint32_t>(w));
  image_test::PutLe32(b, static_cast<uint32_t>(h));
  image_test::PutLe16(b, 1);
  image_test::PutLe16(b, 24);
  for (int i = 0; i < 6; ++i) image_test::PutLe32(b, 0);
  image_test::PutBytes(b, rows);
  return b;
}

// Only pic.bmp is loaded; pic_a.bmp beside it must supply the alpha, which turns the opaque BMP
// into an alpha image.
TEST_F(Graphs, AlphaCompanionFileGivesTheAlpha) {
  const int w = 300, h = 300;
  std::vector<uint32_t> rgb(w * h), alpha(w * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      rgb[y * w + x] = 0x204080u + static_cast<uint32_t>(x % 7);
      // The alpha wraps every 256 steps; for example, x = 100, y = 100 gives 300 & 0xFF = 44. It
      // is written grey, so each channel holds the same a.
      const uint32_t a = static_cast<uint32_t>((x + 2 * y) & 0xFF);
      alpha[y * w + x] = a << 16 | a << 8 | a;
    }
  WriteFile("pic.bmp", Bmp24(w, h, rgb));
  WriteFile("pic_a.bmp", Bmp24(w, h, alpha));
  Handle g = LoadGraph(PathOf("pic.bmp").c_str());
  ASSERT_GE(g, 0);
  const auto* texels = GraphOf(g)->image->tiles[0].texture->Level(0)->Store();
  EXPECT_EQ(GraphOf(g)->image->formatRole, vx::graphics::kAlpha32);
  for (int y = 0; y < h; y += 13)
    for (int x = 0; x < w; x += 11) {
      const uint32_t t = *reinterpret_cast<const uint32_t*>(texels->pixels + y * texels->pitch + x * 4);
      // The expected texel is the companion's low byte as alpha over the RGB; every 11th column of
      // every 13th row is checked.
      ASSERT_EQ(t, ((alpha[y * w + x] & 0xFF) << 24) | rgb[y * w + x]) << x << "," << y;
    }
}

}  // namespace

