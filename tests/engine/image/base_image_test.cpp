// BaseImage and ColorData: the standard formats, packing and unpacking, pixel access,
// block decompression, rectangle copies, scaling, halving and the bitmap conversions.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "image/base_image.h"
#include "image/image_internal.h"
#include "vexil.h"

using namespace vx::image;

namespace {

ColorData Masked(int bits, uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
  ColorData cd;
  MakePixelFormat(&cd, bits, r, g, b, a);
  return cd;
}

uint32_t At32(const BaseImage& image, int x, int y) {
  uint32_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(image.pixels) + y * image.pitch + x * 4, 4);
  return v;
}

void Set32(BaseImage& image, int x, int y, uint32_t v) {
  std::memcpy(static_cast<uint8_t*>(image.pixels) + y * image.pitch + x * 4, &v, 4);
}

TEST(ColorFormats, StandardConstructors) {
  struct Row {
    int (*make)(ColorData*);
    int pixelBytes, depth;
    uint32_t alphaMask, noneMask;
    int noneLoc, noneWidth;
  } rows[] = {
      {MakePaletteFormat, 1, 8, 0, 0xFF000000, 24, 8},
      {MakeGrayFormat, 1, 8, 0, 0xFF000000, 24, 8},
      {MakeRgb24Format, 3, 24, 0, 0, 0, 0},
      {MakeXrgb32Format, 4, 32, 0, 0xFF000000, 24, 8},
      {MakeArgb32Format, 4, 32, 0xFF000000, 0, 0, 0},
  };
  for (const Row& r : rows) {
    ColorData cd;
    std::memset(&cd, 0x77, sizeof(cd));
    EXPECT_EQ(0, r.make(&cd));
    EXPECT_EQ(0, cd.format);
    EXPECT_EQ(0, cd.channelCount);
    EXPECT_EQ(r.pixelBytes, cd.pixelBytes);
    EXPECT_EQ(r.depth, cd.colorBitDepth);
    EXPECT_EQ(0x00FF0000u, cd.redMask);
    EXPECT_EQ(16, cd.redLoc);
    EXPECT_EQ(8, cd.greenLoc);
    EXPECT_EQ(8, cd.blueWidth);
    EXPECT_EQ(r.alphaMask, cd.alphaMask);
    EXPECT_EQ(r.alphaMask ? 8 : 0, cd.alphaWidth);
    EXPECT_EQ(r.noneMask, cd.noneMask);
    EXPECT_EQ(r.noneLoc, cd.noneLoc);
    EXPECT_EQ(r.noneWidth, cd.noneWidth);
  }
  ColorData gray;
  MakeGrayFormat(&gray);
  EXPECT_EQ(0x00646464u, vx::image::PaletteEntry(&gray, 100));
}

TEST(ColorFormats, MakePixelFormatAndUnusedMask) {
  ColorData cd = Masked(16, 0x7C00, 0x3E0, 0x1F, 0);
  EXPECT_EQ(2, cd.pixelBytes);
  EXPECT_EQ(10, cd.redLoc);
  EXPECT_EQ(5, cd.redWidth);
  EXPECT_EQ(5, cd.greenLoc);
  EXPECT_EQ(0x8000u, cd.noneMask);
  EXPECT_EQ(15, cd.noneLoc);
  EXPECT_EQ(1, cd.noneWidth);
  cd = Masked(32, 0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000);
  EXPECT_EQ(10, cd.redWidth);
  EXPECT_EQ(30, cd.alphaLoc);
  EXPECT_EQ(0u, cd.noneMask);
  // Channel formats store only the channel description.
  EXPECT_EQ(0, MakePixelFormat(&cd, 0, 0, 0, 0, 0, 4, 16, 1));
  EXPECT_EQ(8, cd.pixelBytes);
  EXPECT_EQ(1, cd.floatChannels);
  EXPECT_EQ(0u, cd.redMask);
  // UpdateUnusedMask after widening alpha into the unused bit.
  cd = Masked(16, 0x7C00, 0x3E0, 0x1F, 0);
  cd.alphaMask = 0x8000;
  cd.alphaWidth = 1;
  EXPECT_EQ(&cd, UpdateUnusedMask(&cd));
  EXPECT_EQ(0u, cd.noneMask);
  cd.alphaMask = 0;
  cd.alphaWidth = 0;
  UpdateUnusedMask(&cd);
  EXPECT_EQ(0x8000u, cd.noneMask);
}

TEST(ColorFormats, PackAndUnpack) {
  ColorData xrgb, argb;
  MakeXrgb32Format(&xrgb);
  MakeArgb32Format(&argb);
  const ColorData rgb565 = Masked(16, 0xF800, 0x7E0, 0x1F, 0);
  const ColorData argb4444 = Masked(16, 0xF00, 0xF0, 0xF, 0xF000);
  EXPECT_EQ(0xFFFF0000u, PackColor(&xrgb, 255, 0, 0, 0));  // unused byte all ones
  EXPECT_EQ(0x04010203u, PackColor(&argb, 1, 2, 3, 4));
  EXPECT_EQ(0x04010203u, PackColor(&argb, 0x101, 0x202, 0x303, 0x404));  // low 8 bits only
  EXPECT_EQ(0xFFFFu, PackColor(&rgb565, 255, 255, 255, 0));
  EXPECT_EQ(0x8F0Fu, PackColor(&argb4444, 0xFF, 0x0F, 0xF0, 0x80));

  int r, g, b, a;
  UnpackColor(&rgb565, 0x8000 | 0x07E0, &r, &g, &b, &a);
  EXPECT_EQ(131, r);  // 16 of 31
  EXPECT_EQ(255, g);
  EXPECT_EQ(0, b);
  EXPECT_EQ(0, a);  // no alpha channel
  UnpackColor(&argb4444, 0x8F00, &r, nullptr, nullptr, &a);
  EXPECT_EQ(255, r);
  EXPECT_EQ(0x88, a);
  UnpackColor(&argb, 0x80112233, &r, &g, &b, &a);
  EXPECT_EQ(0x11, r);
  EXPECT_EQ(0x80, a);

  // Palette: the nearest entry, the lowest index among equals.
  ColorData pal;
  MakePaletteFormat(&pal);
  for (int i = 0; i < 256; ++i) pal.palette[i * 4 + 1] = 0x80;  // all mid green
  pal.palette[3 * 4 + 2] = 0xFF, pal.palette[3 * 4 + 1] = 0;
  pal.palette[7 * 4 + 2] = 0xFF, pal.palette[7 * 4 + 1] = 0;
  EXPECT_EQ(3u, PackColor(&pal, 255, 0, 0, 0));
  EXPECT_EQ(3u, PackColor(&pal, 200, 10, 0, 0));
  EXPECT_EQ(0u, PackColor(&pal, 0, 0x80, 0, 0));
}

TEST(BaseImageTest, AllocationPixelAccessAndDataSize) {
  BaseImage image;
  ASSERT_EQ(0, AllocArgb32Image(3, 2, &image));
  EXPECT_EQ(12, image.pitch);
  ASSERT_EQ(0, WritePixel(&image, 2, 1, 0x11, 0x22, 0x33, 0x44));
  EXPECT_EQ(0x44112233u, At32(image, 2, 1));
  EXPECT_EQ(0x44112233u, ReadPixelArgb(&image, 2, 1));
  int r, g, b, a;
  ASSERT_EQ(0, ReadPixel(&image, 2, 1, &r, &g, &b, &a));
  EXPECT_EQ(0x11, r);
  EXPECT_EQ(0x44, a);
  EXPECT_EQ(-1, ReadPixel(&image, 3, 0, &r, &g, &b, &a));
  EXPECT_EQ(-1, WritePixel(&image, 0, 2, 0, 0, 0, 0));
  EXPECT_EQ(-1, WritePixel(&image, -1, 0, 0, 0, 0, 0));
  EXPECT_EQ(24u, ImageDataSize(&image));
  FreeImage(&image);
  EXPECT_EQ(nullptr, image.pixels);
  EXPECT_EQ(0u, ReadPixelArgb(&image, 0, 0));

  // 24-bit rows are rounded up to 4 bytes.
  ColorData rgb;
  MakeRgb24Format(&rgb);
  ASSERT_EQ(0, AllocImage(5, 1, &rgb, &image));
  EXPECT_EQ(16, image.pitch);
  FreeImage(&image);
  EXPECT_EQ(-1, AllocImage(0x7FFFFFFF, 0x7FFFFFFF, &rgb, &image));

  // ReadPixelArgb places each channel at the top of its byte.
  const ColorData rgb565 = Masked(16, 0xF800, 0x7E0, 0x1F, 0);
  ASSERT_EQ(0, AllocImage(1, 1, &rgb565, &image));
  *static_cast<uint16_t*>(image.pixels) = 0xF81F;
  EXPECT_EQ(0x00F800F8u, ReadPixelArgb(&image, 0, 0));
  FreeImage(&image);

  // DXT1, 64 x 64, three levels: 2048 + 512 + 128.
  BaseImage dxt{};
  dxt.colorData.format = 1;
  dxt.width = dxt.height = 64;
  dxt.mipMapCount = 3;
  EXPECT_EQ(2048u + 512u + 128u, ImageDataSize(&dxt));
  dxt.colorData.format = 5;
  dxt.mipMapCount = 7;  // 4096 1024 256 64 16 16 16: no block smaller than one block
  EXPECT_EQ(4096u + 1024u + 256u + 64u + 16u * 3, ImageDataSize(&dxt));
}

TEST(BaseImageTest, ExpandBlockCompressed) {
  struct Case {
    const char* name;
    int format;
    std::vector<uint8_t> block;
    uint32_t want[4];  // pixels 0..3 of the first row
  } cases[] = {
      // Four-colour mode (c0 > c1): white, black, two thirds between.
      {"DXT1 four colours", 1, {0xFF, 0xFF, 0x00, 0x00, 0xE4, 0, 0, 0},
       {0xFFFFFFFF, 0xFF000000, 0xFFAAAAAA, 0xFF555555}},
      // Three-colour mode (c0 <= c1): the fourth colour is transparent black.
      {"DXT1 three colours", 1, {0x00, 0x00, 0xFF, 0xFF, 0xE4, 0, 0, 0},
       {0xFF000000, 0xFFFFFFFF, 0xFF7F7F7F, 0x00000000}},
      // Explicit 4-bit alpha 0, 5, 10, 15 (x 17).
      {"DXT3", 3, {0x50, 0xFA, 0, 0, 0, 0, 0, 0, 0x00, 0xF8, 0x00, 0xF8, 0, 0, 0, 0},
       {0x00FF0000, 0x55FF0000, 0xAAFF0000, 0xFFFF0000}},
      // Interpolated alpha: a0 = 255, a1 = 0, indices 0, 1, 2, 7.
      {"DXT5", 5, {0xFF, 0x00, 0x88, 0x0E, 0, 0, 0, 0, 0x1F, 0x00, 0x1F, 0x00, 0, 0, 0, 0},
       {0xFF0000FF, 0x000000FF, 0xDA0000FF, 0x240000FF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BaseImage image{};
    image.colorData.format = static_cast<uint8_t>(c.format);
    image.width = 4;
    image.height = 4;
    image.pixels = VX_ALLOC(c.block.size());
    std::memcpy(image.pixels, c.block.data(), c.block.size());
    ASSERT_EQ(0, ExpandBlockCompressed(&image));
    EXPECT_EQ(0, image.colorData.format);
    EXPECT_EQ(0xFF000000u, image.colorData.alphaMask);
    for (int x = 0; x < 4; ++x) EXPECT_EQ(c.want[x], At32(image, x, 0)) << x;
    FreeImage(&image);
  }
}

TEST(BaseImageTest, MirrorClearCopyStretch) {
  BaseImage a, b;
  ASSERT_EQ(0, AllocArgb32Image(3, 2, &a));
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) Set32(a, x, y, 0xFF000000u | (y << 8) | x);
  ASSERT_EQ(0, MirrorImage(&a));
  EXPECT_EQ(0xFF000002u, At32(a, 0, 0));
  EXPECT_EQ(0xFF000100u, At32(a, 2, 1));
  MirrorImage(&a);
  BaseImage empty{};
  EXPECT_EQ(-1, MirrorImage(&empty));

  // Copy with a negative source point: the destination point moves instead.
  ASSERT_EQ(0, AllocXrgb32Image(4, 4, &b));
  ClearImageRect(&b, 0, 0, 4, 4);
  ASSERT_EQ(0, CopyImageRect(-1, 0, 3, 2, 0, 0, &a, &b));
  EXPECT_EQ(0u, At32(b, 0, 0));
  EXPECT_EQ(0xFF000000u, At32(b, 1, 0));
  EXPECT_EQ(0xFF000101u, At32(b, 2, 1));
  EXPECT_EQ(0u, At32(b, 3, 0));
  ClearImageRect(&b, 1, 0, 1, 1);
  EXPECT_EQ(0u, At32(b, 1, 0));
  EXPECT_EQ(0xFF000101u, At32(b, 2, 1));
  EXPECT_EQ(0, CopyImageRect(5, 5, 2, 2, 0, 0, &a, &b));  // nothing left after clipping

  // Nearest: 2 x 2 to 4 x 4 doubles each pixel; a rectangle outside its image is refused.
  ImageRect dst{0, 0, 4, 4};
  ImageRect bad{0, 0, 5, 2};
  EXPECT_EQ(-1, StretchImageRect(&bad, &a, &dst, &b, 0));
  ImageRect half{0, 0, 2, 2};
  ASSERT_EQ(0, StretchImageRect(&half, &a, &dst, &b, 0));
  EXPECT_EQ(0xFF000000u, At32(b, 1, 1));
  EXPECT_EQ(0xFF000101u, At32(b, 3, 3));

  // Bilinear between two pixels 0 and 0xFF in blue: a 2 x 1 source to 4 x 1.
  BaseImage c, d;
  ASSERT_EQ(0, AllocArgb32Image(2, 1, &c));
  Set32(c, 0, 0, 0xFF000000u);
  Set32(c, 1, 0, 0xFF0000FFu);
  ASSERT_EQ(0, AllocArgb32Image(4, 1, &d));
  ImageRect s2{0, 0, 2, 1}, d4{0, 0, 4, 1};
  ASSERT_EQ(0, StretchImageRect(&s2, &c, &d4, &d, 1));
  EXPECT_EQ(0x00u, At32(d, 0, 0) & 0xFF);
  EXPECT_EQ(0x7Fu, At32(d, 1, 0) & 0xFF);  // half way, weights shifted down
  EXPECT_EQ(0xFEu, At32(d, 2, 0) & 0xFF);  // the right neighbour clamps to the last column
  FreeImage(&a);
  FreeImage(&b);
  FreeImage(&c);
  FreeImage(&d);
}

TEST(BaseImageTest, HalveImage) {
  ColorData argb;
  MakeArgb32Format(&argb);
  uint32_t src[4 * 4] = {};
  uint32_t dst[4] = {};
  EXPECT_EQ(-1, HalveImage(&argb, src, 12, dst, 8, 3, 4));
  // 1 x 4: vertical pairs averaged per channel (truncating).
  const uint32_t column[4] = {0x10203040, 0x30405061, 0xFF000000, 0x00FF0000};
  ASSERT_EQ(0, HalveImage(&argb, column, 4, dst, 4, 1, 4));
  EXPECT_EQ(0x20304050u, dst[0]);
  EXPECT_EQ(0x7F7F0000u, dst[1]);
  // 2 x 2 of 5-6-5: four values averaged per channel.
  const ColorData rgb565 = Masked(16, 0xF800, 0x7E0, 0x1F, 0);
  const uint16_t block[4] = {0xF800, 0x0000, 0x001F, 0x07E0};
  uint16_t out = 0;
  ASSERT_EQ(0, HalveImage(&rgb565, block, 4, &out, 2, 2, 2));
  EXPECT_EQ((7 << 11) | (15 << 5) | 7, out);
  // 1 x 1 is copied.
  ASSERT_EQ(0, HalveImage(&argb, column, 4, dst, 4, 1, 1));
  EXPECT_EQ(column[0], dst[0]);
}

TEST(Bitmaps, ImageToDibAndCreateDibGraph) {
  ColorData rgb;
  MakeRgb24Format(&rgb);
  BaseImage image;
  ASSERT_EQ(0, AllocImage(4, 2, &rgb, &image));  // pitch 12: already bitmap rows
  std::memset(image.pixels, 0, 24);
  uint8_t* p = static_cast<uint8_t*>(image.pixels);
  p[0] = 1, p[1] = 2, p[2] = 3;        // (0,0)
  p[12 + 9] = 4, p[12 + 10] = 5, p[12 + 11] = 6;  // (3,1)
  DibHeader header;
  void* data = nullptr;
  EXPECT_EQ(0, ImageToDib(&image, &header, &data, 0, 0));
  EXPECT_EQ(image.pixels, data);
  EXPECT_EQ(24, header.bitCount);
  EXPECT_EQ(-2, header.height);
  EXPECT_EQ(1, ImageToDib(&image, &header, &data, 1, 0));
  EXPECT_EQ(0, std::memcmp(data, image.pixels, 24));
  FreeMemory(data);

  // A 32-bit image is converted into new 24-bit rows.
  BaseImage argb;
  ASSERT_EQ(0, AllocArgb32Image(1, 1, &argb));
  Set32(argb, 0, 0, 0x80112233u);
  ASSERT_EQ(1, ImageToDib(&argb, &header, &data, 0, 0));
  EXPECT_EQ(0x33, static_cast<uint8_t*>(data)[0]);
  EXPECT_EQ(0x11, static_cast<uint8_t*>(data)[2]);
  FreeMemory(data);
  FreeImage(&argb);

  // CreateDIBGraph: 24 bits by default, mirrored on request.
  ASSERT_EQ(0, ImageToDib(&image, &header, &data, 0, 0));
  DibBitmap* bitmap = CreateDIBGraph(&header, data, 1, nullptr);
  ASSERT_NE(nullptr, bitmap);
  EXPECT_EQ(24, bitmap->header.bitCount);
  EXPECT_EQ(-2, bitmap->header.height);
  EXPECT_EQ(1, bitmap->pixels[9]);   // (0,0) now at (3,0)
  EXPECT_EQ(3, bitmap->pixels[11]);
  EXPECT_EQ(6, bitmap->pixels[12 + 2]);  // (3,1) now at (0,1)
  DeleteDibBitmap(bitmap);
  // A 32-bit ColorData with a 24-bit source gives 24 bits and says so.
  ColorData cd;
  MakeXrgb32Format(&cd);
  bitmap = CreateDIBGraph(&header, data, 0, &cd);
  ASSERT_NE(nullptr, bitmap);
  EXPECT_EQ(24, bitmap->header.bitCount);
  EXPECT_EQ(3, cd.pixelBytes);
  DeleteDibBitmap(bitmap);
  // A 16-bit ColorData gives 16-bit bit fields.
  cd = Masked(16, 0xF800, 0x7E0, 0x1F, 0);
  bitmap = CreateDIBGraph(&header, data, 0, &cd);
  ASSERT_NE(nullptr, bitmap);
  EXPECT_EQ(16, bitmap->header.bitCount);
  EXPECT_EQ(3u, bitmap->header.compression);
  EXPECT_EQ(0xF800u, bitmap->header.redMask);
  EXPECT_EQ(8, bitmap->pitch);
  uint16_t first;
  std::memcpy(&first, bitmap->pixels, 2);
  EXPECT_EQ((3 >> 3) << 11 | (2 >> 2) << 5 | (1 >> 3), first);
  DeleteDibBitmap(bitmap);
  FreeImage(&image);

  // Palette images stay 8-bit with their palette.
  ColorData pal;
  MakeGrayFormat(&pal);
  ASSERT_EQ(0, AllocImage(3, 1, &pal, &image));
  std::memset(image.pixels, 0x40, 4);
  ASSERT_EQ(0, ImageToDib(&image, &header, &data, 0, 0));
  EXPECT_EQ(8, header.bitCount);
  EXPECT_EQ(0x40, header.palette[0x40 * 4 + 2]);
  bitmap = CreateDIBGraph(&header, data, 0, &cd);
  ASSERT_NE(nullptr, bitmap);
  EXPECT_EQ(8, bitmap->header.bitCount);
  EXPECT_EQ(0x40, bitmap->pixels[2]);
  DeleteDibBitmap(bitmap);
  FreeImage(&image);
}

}  // namespace
