// The decoder chain on small generated files: one case per format variant, checking the
// result's ColorData, size, pitch and pixels; then damaged files, which must all be
// refused without crashing, reading out of bounds or leaving memory allocated.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <functional>

#include "image/image_internal.h"
#include "image/image_load.h"
#include "support/file_bytes.h"
#include "support/image_fixtures.h"
#include "support/stream_fixture.h"

using namespace vx::image;

using namespace image_test;

namespace {

// Wraps the bytes in a ByteStream and hands the decoder default load parameters, returning its
// status unchanged; the tests treat 0 as success and -1 as refusal. The stream lives on this
// frame, so decoding must be finished when the call returns.
int Decode(const Bytes& bytes, BaseImage* image) {
  ByteStream stream{bytes};
  StreamData data = StreamOver(&stream);
  ImageLoadParams params{};
  return DecodeImage(&params, &data, image);
}

// Rows are pitch bytes apart, and pitch may exceed width times pixel size. For example, the
// 3-pixel BMP rows below have pitch 12, so row 1 starts at byte 12. The size_t cast keeps y times
// pitch from overflowing int.
const uint8_t* Row(const BaseImage& image, int y) {
  return static_cast<const uint8_t*>(image.pixels) + static_cast<size_t>(y) * image.pitch;
}

// Copies through memcpy rather than casting the pointer, so rows need no 4-byte alignment. The
// expected values in these tests read byte 0 as the lowest byte: bytes 1, 2, 3, 0x80 give
// 0x80030201.
uint32_t Pixel32(const BaseImage& image, int x, int y) {
  uint32_t v;
  std::memcpy(&v, Row(image, y) + x * 4, 4);
  return v;
}

// Builds the value explicitly with byte 0 lowest, so bytes 10, 11, 12 give 0x0C0B0A whatever the
// host order.
uint32_t Pixel24(const BaseImage& image, int x, int y) {
  const uint8_t* p = Row(image, y) + x * 3;
  return static_cast<uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16));
}

uint32_t Palette(const BaseImage& image, int index) {
  return vx::image::PaletteEntry(&image.colorData, static_cast<uint32_t>(index));
}

enum class Layout { kArgb32, kXrgb32, kRgb24, kPalette, kGray };

// Builds the reference ColorData from the same Make*Format helper the library provides, then
// compares format, sizes and every mask. Only gray compares the palette, because palette images
// take their entries from the file.
void ExpectLayout(const ColorData& cd, Layout layout) {
  ColorData want;
  switch (layout) {
    case Layout::kArgb32: MakeArgb32Format(&want); break;
    case Layout::kXrgb32: MakeXrgb32Format(&want); break;
    case Layout::kRgb24: MakeRgb24Format(&want); break;
    case Layout::kPalette: MakePaletteFormat(&want); break;
    case Layout::kGray: MakeGrayFormat(&want); break;
  }
  EXPECT_EQ(want.format, cd.format);
  EXPECT_EQ(want.pixelBytes, cd.pixelBytes);
  EXPECT_EQ(want.colorBitDepth, cd.colorBitDepth);
  EXPECT_EQ(want.redMask, cd.redMask);
  EXPECT_EQ(want.greenMask, cd.greenMask);
  EXPECT_EQ(want.blueMask, cd.blueMask);
  EXPECT_EQ(want.alphaMask, cd.alphaMask);
  EXPECT_EQ(want.noneMask, cd.noneMask);
  if (layout == Layout::kGray) {
    EXPECT_EQ(0, std::memcmp(want.palette, cd.palette, sizeof(want.palette)));
  }
}

// ---- PNG ----

TEST(DecodePng, RgbAndRgbaKeepTheirSamplesInBlueGreenRedOrder) {
  const int w = 5, h = 3;
  Bytes rgba = RgbaRows(w, h);
  Bytes rgb;
  // Drops every fourth byte (the alpha) so the RGB file carries the same colours as the RGBA one.
  for (size_t i = 0; i < rgba.size(); i += 4) rgb.insert(rgb.end(), rgba.begin() + i, rgba.begin() + i + 3);

  BaseImage image{};
  ASSERT_EQ(0, Decode(PngBytes({w, h, PNG_COLOR_TYPE_RGBA, 8, {}, {}, rgba}), &image));
  ExpectLayout(image.colorData, Layout::kArgb32);
  EXPECT_EQ(w, image.width);
  EXPECT_EQ(h, image.height);
  // 5 pixels of 4 bytes: pitch 20, with no padding added.
  EXPECT_EQ(w * 4, image.pitch);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) EXPECT_EQ(TestColor(x, y), Pixel32(image, x, y)) << x << "," << y;
  FreeImage(&image);

  // The same colours without alpha give the 24-bit layout, whose pitch is 15 for these 5 pixels.
  ASSERT_EQ(0, Decode(PngBytes({w, h, PNG_COLOR_TYPE_RGB, 8, {}, {}, rgb}), &image));
  ExpectLayout(image.colorData, Layout::kRgb24);
  EXPECT_EQ(w * 3, image.pitch);  // libpng's row size, not rounded up
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) EXPECT_EQ(TestColor(x, y) & 0xFFFFFF, Pixel24(image, x, y));
  FreeImage(&image);

  // Interlaced files give the same pixels.
  PngSpec interlaced{w, h, PNG_COLOR_TYPE_RGBA, 8, {}, {}, rgba, true};
  // The trailing true in the spec above asks for an interlaced file; the pixels must match the
  // plain decode exactly.
  ASSERT_EQ(0, Decode(PngBytes(interlaced), &image));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) EXPECT_EQ(TestColor(x, y), Pixel32(image, x, y));
  FreeImage(&image);
}

TEST(DecodePng, SixteenBitSamplesKeepTheirHighByte) {
  const int w = 2, h = 2;
  Bytes rows;
  for (int i = 0; i < w * h; ++i) {
    // red 0x12xx, green 0x34xx, blue 0x56xx, alpha 0x78xx (big-endian in the file)
    for (uint8_t hi : {0x12, 0x34, 0x56, 0x78}) {
      rows.push_back(hi);
      // Each sample's low byte is 0xEE, so any low byte leaking into the output would show up as
      // 0xEE.
      rows.push_back(0xEE);
    }
  }
  BaseImage image{};
  ASSERT_EQ(0, Decode(PngBytes({w, h, PNG_COLOR_TYPE_RGBA, 16, {}, {}, rows}), &image));
  ExpectLayout(image.colorData, Layout::kArgb32);
  // Alpha 0x78 lands in the top byte and red, green and blue follow as 0x12, 0x34, 0x56, so memory
  // holds blue first. None of the 0xEE low bytes survive.
  EXPECT_EQ(0x78123456u, Pixel32(image, 1, 1));
  FreeImage(&image);
}

TEST(DecodePng, PaletteStaysIndexedWithoutTransparencyAndExpandsWithIt) {
  const int w = 4, h = 2;
  const std::vector<uint32_t> palette = {0xFF0000, 0x00FF00, 0x0000FF};
  // 2-bit indices, packed: row 0 = 0 1 2 1, row 1 = 2 2 0 0
  Bytes rows = {0x19, 0xA0};
  BaseImage image{};
  // Each byte packs four 2-bit indices, high bits first. 0x19 is 00 01 10 01, giving 0 1 2 1, and
  // 0xA0 is 10 10 00 00, giving 2 2 0 0.
  ASSERT_EQ(0, Decode(PngBytes({w, h, PNG_COLOR_TYPE_PALETTE, 2, palette, {}, rows}), &image));
  ExpectLayout(image.colorData, Layout::kPalette);
  EXPECT_EQ(w, image.pitch);  // one index per byte
  const uint8_t want[2][4] = {{0, 1, 2, 1}, {2, 2, 0, 0}};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) EXPECT_EQ(want[y][x], Row(image, y)[x]);
  // Without a tRNS chunk the entries carry no alpha. Red 0xFF0000 stays 0x00FF0000.
  EXPECT_EQ(0x00FF0000u, Palette(image, 0));  // alpha bytes 0
  EXPECT_EQ(0x000000FFu, Palette(image, 2));
  EXPECT_EQ(0u, Palette(image, 3));  // beyond the file's palette: black
  FreeImage(&image);

  // A tRNS chunk giving entries 0 to 2 the alphas 0x80, 0xFF and 0 makes the decoder expand the
  // indices to 32-bit pixels instead of keeping the palette.
  ASSERT_EQ(0, Decode(PngBytes({w, h, PNG_COLOR_TYPE_PALETTE, 2, palette, {0x80, 0xFF, 0x00}, rows}), &image));
  ExpectLayout(image.colorData, Layout::kArgb32);
  EXPECT_EQ(0x80FF0000u, Pixel32(image, 0, 0));
  EXPECT_EQ(0xFF00FF00u, Pixel32(image, 1, 0));
  // Entry 2 has alpha 0, so the blue pixel keeps its colour and gets a zero top byte.
  EXPECT_EQ(0x000000FFu, Pixel32(image, 2, 0));
  FreeImage(&image);
}

TEST(DecodePng, GrayFormats) {
  BaseImage image{};
  // 1-bit gray expands to 8-bit gray values 0 and 255.
  ASSERT_EQ(0, Decode(PngBytes({3, 1, PNG_COLOR_TYPE_GRAY, 1, {}, {}, {0xA0}}), &image));
  ExpectLayout(image.colorData, Layout::kGray);
  EXPECT_EQ(255, Row(image, 0)[0]);
  EXPECT_EQ(0, Row(image, 0)[1]);
  EXPECT_EQ(255, Row(image, 0)[2]);
  FreeImage(&image);

  // 16-bit gray: high bytes, gray format.
  ASSERT_EQ(0, Decode(PngBytes({2, 1, PNG_COLOR_TYPE_GRAY, 16, {}, {}, {0x40, 0x11, 0xC0, 0x22}}), &image));
  ExpectLayout(image.colorData, Layout::kGray);
  EXPECT_EQ(0x40, Row(image, 0)[0]);
  EXPECT_EQ(0xC0, Row(image, 0)[1]);
  FreeImage(&image);

  // Gray with alpha: a 16-bit format whose colour is the low byte; alpha counts as unused.
  ASSERT_EQ(0, Decode(PngBytes({2, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, {}, {}, {0x40, 0x80, 0xC0, 0xFF}}), &image));
  // Checks the masks by hand because no Layout value describes this 2-byte format.
  const ColorData& cd = image.colorData;
  EXPECT_EQ(2, cd.pixelBytes);
  EXPECT_EQ(16, cd.colorBitDepth);
  EXPECT_EQ(0xFFu, cd.redMask);
  EXPECT_EQ(0xFFu, cd.greenMask);
  EXPECT_EQ(0xFFu, cd.blueMask);
  EXPECT_EQ(0u, cd.alphaMask);
  EXPECT_EQ(0xFF00u, cd.noneMask);
  // Each pixel is stored gray then alpha, so pixel 0 read as a little-endian 16-bit value is
  // 0x8040: gray 0x40 in the low byte, alpha 0x80 in the high byte.
  EXPECT_EQ(0x8040, Row(image, 0)[0] | (Row(image, 0)[1] << 8));
  int r, g, b, a;
  // Pixel 1 has gray 0xC0 and file alpha 0xFF. All three colour masks select the gray byte, so r
  // and b both read 0xC0. Alpha reads 0 because alphaMask is 0, even though the file says opaque.
  ASSERT_EQ(0, ReadPixel(&image, 1, 0, &r, &g, &b, &a));
  EXPECT_EQ(0xC0, r);
  EXPECT_EQ(0xC0, b);
  EXPECT_EQ(0, a);
  FreeImage(&image);
}

TEST(DecodePng, RgbWithTransparentKeyGetsAlpha) {
  Bytes rows = {10, 20, 30, 1, 2, 3};
  BaseImage image{};
  // The transparent key 1, 2, 3 matches the second pixel exactly, so only that pixel loses its
  // alpha.
  ASSERT_EQ(0, Decode(PngBytes({2, 1, PNG_COLOR_TYPE_RGB, 8, {}, {1, 2, 3}, rows}), &image));
  ExpectLayout(image.colorData, Layout::kArgb32);
  // 10, 20, 30 are 0x0A, 0x14, 0x1E, with an opaque top byte because the key did not match.
  EXPECT_EQ(0xFF0A141Eu, Pixel32(image, 0, 0));
  EXPECT_EQ(0x00010203u, Pixel32(image, 1, 0));
  FreeImage(&image);
}

// ---- JPEG ----

// What libjpeg itself makes of the file, red and blue swapped to the engine's order.
Bytes DirectJpeg(const Bytes& file, int* components) {
  // Uses libjpeg's standard error manager, whose fatal-error path exits the process. Only files
  // known to be valid may be passed here.
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, file.data(), file.size());
  jpeg_read_header(&cinfo, TRUE);
  jpeg_start_decompress(&cinfo);
  *components = cinfo.output_components;
  // The buffer is sized from the output dimensions, which are known only after
  // jpeg_start_decompress, with no row padding.
  Bytes out(static_cast<size_t>(cinfo.output_width) * cinfo.output_height * cinfo.output_components);
  while (cinfo.output_scanline < cinfo.output_height) {
    // The row pointer is taken from output_scanline before the read advances it, so each call
    // fills the next row in place.
    JSAMPROW row = out.data() + static_cast<size_t>(cinfo.output_scanline) * cinfo.output_width * *components;
    jpeg_read_scanlines(&cinfo, &row, 1);
    // Only colour rows are swapped to blue-green-red; one-component gray rows are already in the
    // engine's form.
    if (*components == 3)
      for (JDIMENSION x = 0; x < cinfo.output_width; ++x) std::swap(row[x * 3], row[x * 3 + 2]);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return out;
}

TEST(DecodeJpeg, ColourAndGrayMatchLibjpegInEngineOrder) {
  struct Case {
    int components;
    Layout layout;
  } cases[] = {{3, Layout::kRgb24}, {1, Layout::kGray}};
  for (const Case& c : cases) {
    const int w = 21, h = 13;
    Bytes samples = SmoothRgb(w, h);
    // For gray, the first w times h bytes of the colour samples serve as the single plane.
    if (c.components == 1) samples.resize(static_cast<size_t>(w) * h);
    const Bytes file = JpegBytes(w, h, c.components, samples);
    BaseImage image{};
    ASSERT_EQ(0, Decode(file, &image));
    ExpectLayout(image.colorData, c.layout);
    EXPECT_EQ(w * c.components, image.pitch);
    int components = 0;
    const Bytes direct = DirectJpeg(file, &components);
    ASSERT_EQ(direct.size(), static_cast<size_t>(image.pitch) * h);
    // A byte-for-byte match with libjpeg, so the engine must neither alter nor reorder samples
    // beyond the red-blue swap.
    EXPECT_EQ(0, std::memcmp(direct.data(), image.pixels, direct.size()));
    // And the picture is the one written: red rises left to right.
    if (c.components == 3) {
      // Byte 2 of each 3-byte pixel is red in the engine's order. It must be low at the left edge
      // and high at the right edge of a middle row.
      EXPECT_LT(Row(image, 6)[2], 40);
      EXPECT_GT(Row(image, 6)[(w - 1) * 3 + 2], 215);
    }
    FreeImage(&image);
  }
}

TEST(DecodeJpeg, TruncatedDataStillDecodesToFullSize) {
  const int w = 64, h = 64;
  Bytes file = JpegBytes(w, h, 3, SmoothRgb(w, h));
  // Keeping two thirds of the file cuts off the later scan data but leaves the header's dimensions
  // intact.
  file.resize(file.size() * 2 / 3);
  BaseImage image{};
  ASSERT_EQ(0, Decode(file, &image));
  EXPECT_EQ(w, image.width);
  EXPECT_EQ(h, image.height);
  // The top rows are there.
  EXPECT_LT(Row(image, 2)[2], 40);
  EXPECT_GT(Row(image, 2)[(w - 1) * 3 + 2], 215);
  FreeImage(&image);
}

// ---- BMP ----

TEST(DecodeBmp, TrueColourRowsBecomeTopDown) {
  // 3 x 2, 24 bits, bottom-up: stored rows are row 1 then row 0, each padded to 12 bytes.
  BmpSpec s;
  s.width = 3;
  s.height = 2;
  s.bitCount = 24;
  // 3 pixels of 3 bytes are 9 bytes, padded to a multiple of 4: 12.
  s.data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0,  // bottom row
            10, 11, 12, 13, 14, 15, 16, 17, 18, 0, 0, 0};
  BaseImage image{};
  ASSERT_EQ(0, Decode(BmpBytes(s), &image));
  ExpectLayout(image.colorData, Layout::kRgb24);
  // The decoded pitch keeps the file's 4-byte row alignment.
  EXPECT_EQ(12, image.pitch);
  // A positive height means bottom-up, so image row 0 is the second stored row: bytes 10, 11, 12
  // give 0x0C0B0A.
  EXPECT_EQ(0x0C0B0Au, Pixel24(image, 0, 0));
  // Pixel 2 of the bottom image row comes from the first stored row, bytes 7, 8, 9.
  EXPECT_EQ(0x090807u, Pixel24(image, 2, 1));
  FreeImage(&image);

  s.height = -2;  // top-down: stored order kept
  ASSERT_EQ(0, Decode(BmpBytes(s), &image));
  EXPECT_EQ(0x030201u, Pixel24(image, 0, 0));
  FreeImage(&image);

  // 32 bits: the fourth byte is alpha; a file whose fourth bytes are all zero is opaque.
  BmpSpec s32;
  s32.width = 2;
  s32.height = 1;
  s32.bitCount = 32;
  // The second pixel's fourth byte is 0 while the first pixel's is 0x80. Because one alpha byte is
  // nonzero, the zero is taken as real transparency.
  s32.data = {1, 2, 3, 0x80, 4, 5, 6, 0x00};
  ASSERT_EQ(0, Decode(BmpBytes(s32), &image));
  ExpectLayout(image.colorData, Layout::kArgb32);
  EXPECT_EQ(0x80030201u, Pixel32(image, 0, 0));
  EXPECT_EQ(0x00060504u, Pixel32(image, 1, 0));
  FreeImage(&image);
  // With every fourth byte zero, the decoder reads the channel as absent and makes each pixel
  // opaque, 0xFF.
  s32.data = {1, 2, 3, 0, 4, 5, 6, 0};
  ASSERT_EQ(0, Decode(BmpBytes(s32), &image));
  EXPECT_EQ(0xFF030201u, Pixel32(image, 0, 0));
  FreeImage(&image);
}

TEST(DecodeBmp, IndexedAndRunLengthFiles) {
  const Bytes palette16 = PaletteBytes({0x000000, 0xFF0000, 0x00FF00, 0x0000FF, 0x123456, 0x654321,
                                        0x111111, 0x222222, 0x333333, 0x444444, 0x555555, 0x666666,
                                        0x777777, 0x888888, 0x999999, 0xAAAAAA});
  struct Case {
    const char* name;
    uint16_t bitCount;
    uint32_t compression;
    Bytes palette;
    uint32_t colorsUsed;
    Bytes data;
    uint8_t want[2][5];  // top row first
  };
  // In the 8-bit case, 5 indices pad to 8-byte rows, and the first stored row is the bottom one.
  // In the 4-bit case, rows are 3 bytes padded to 4: the bottom row 0x12 0x34 0xF0 gives 1 2 3 4
  // 15, with the last nibble dropped. A colorsUsed of 0 leaves the 16-entry table in use. In RLE8,
  // the absolute run carries three indices, 2 1 4, plus a pad byte; the 4 falls past the width,
  // and the run of 9 fills only the 3 pixels left.
  const Case cases[] = {
      {"8-bit", 8, 0, PaletteBytes({0x102030, 0x405060, 0x708090}), 3,
       {2, 1, 0, 1, 2, 0, 0, 0, 0, 1, 2, 1, 0, 0, 0, 0},
       {{0, 1, 2, 1, 0}, {2, 1, 0, 1, 2}}},
      {"4-bit", 4, 0, palette16, 0, {0x12, 0x34, 0xF0, 0, 0xAB, 0xCD, 0xE0, 0},
       {{10, 11, 12, 13, 14}, {1, 2, 3, 4, 15}}},
      // RLE8: bottom line = run of 3 x 7, absolute 2 1, end of line; top line = delta
      // (2, 0), run 2 x 5 ... clipped at the width, end of bitmap.
      {"RLE8", 8, 1, PaletteBytes({0, 1, 2, 3, 4, 5, 6, 7}), 8,
       {3, 7, 0, 3, 2, 1, 4, 0, 0, 0, 0, 2, 2, 0, 9, 5, 0, 1},
       {{0, 0, 5, 5, 5}, {7, 7, 7, 2, 1}}},
      // RLE4: bottom line = run of 5 alternating 1,2; top line = absolute 3,4,5 then a
      // delta past the end of the image, which ends decoding.
      {"RLE4", 4, 2, palette16, 0, {5, 0x12, 0, 0, 0, 3, 0x34, 0x50, 0, 2, 0, 5},
       {{3, 4, 5, 0, 0}, {1, 2, 1, 2, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BmpSpec s;
    s.width = 5;
    s.height = 2;
    s.bitCount = c.bitCount;
    s.compression = c.compression;
    s.palette = c.palette;
    s.colorsUsed = c.colorsUsed;
    s.data = c.data;
    BaseImage image{};
    ASSERT_EQ(0, Decode(BmpBytes(s), &image));
    ExpectLayout(image.colorData, Layout::kPalette);
    // Indexed output takes one byte per pixel padded to 4 bytes, so 5 pixels give pitch 8. The
    // file's own 4-bit rows are only 4 bytes.
    EXPECT_EQ(8, image.pitch);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 5; ++x) EXPECT_EQ(c.want[y][x], Row(image, y)[x]) << x << "," << y;
    // File entries are blue, green, red, reserved. Assembled low byte first, they give the same
    // 0xRRGGBB value the decoder must return with zero alpha.
    for (size_t i = 0; i < c.palette.size() / 4; ++i) {
      const uint8_t* e = &c.palette[i * 4];
      EXPECT_EQ(static_cast<uint32_t>(e[0] | (e[1] << 8) | (e[2] << 16)), Palette(image, static_cast<int>(i)));
    }
    FreeImage(&image);
  }
}

TEST(DecodeBmp, OneBitSixteenBitAndBitFieldsBecomeRgb24) {
  struct Case {
    const char* name;
    uint16_t bitCount;
    uint32_t compression;
    uint32_t masks[3];
    Bytes palette;
    Bytes data;  // one row of 3 pixels, padded
    uint32_t want[3];
  };
  // These formats are all expanded to 24-bit. 1-bit data 0xA0 is bits 1 0 1, which pick entries 1,
  // 0, 1. In 5-6-5, blue 0x0010 is 16 of 31 and widens to 0x83, while red and green at full scale
  // give 0xFF. In the 32-bit bitfields case the red mask is the lowest byte, so 0x11 becomes red,
  // the top byte of the result.
  const Case cases[] = {
      {"1-bit", 1, 0, {}, PaletteBytes({0x102030, 0xA0B0C0}), {0xA0, 0, 0, 0}, {0xA0B0C0, 0x102030, 0xA0B0C0}},
      // 5-5-5: 31 widens to 255, 16 to 131.
      {"16-bit", 16, 0, {}, {}, {0x00, 0x7C, 0x00, 0x02, 0x1F, 0x00, 0, 0}, {0xFF0000, 0x008300, 0x0000FF}},
      {"16-bit 565", 16, 3, {0xF800, 0x07E0, 0x001F}, {}, {0x00, 0xF8, 0xE0, 0x07, 0x10, 0x00, 0, 0},
       {0xFF0000, 0x00FF00, 0x000083}},
      {"32-bit fields", 32, 3, {0x000000FF, 0x0000FF00, 0x00FF0000}, {},
       {0x11, 0x22, 0x33, 0, 0x44, 0x55, 0x66, 0, 0x77, 0x88, 0x99, 0},
       {0x112233, 0x445566, 0x778899}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BmpSpec s;
    s.width = 3;
    s.height = 1;
    s.bitCount = c.bitCount;
    s.compression = c.compression;
    // Cases without bitfields copy all-zero masks, which are used only when compression selects
    // bitfields.
    std::memcpy(s.masks, c.masks, sizeof(s.masks));
    s.palette = c.palette;
    s.data = c.data;
    BaseImage image{};
    ASSERT_EQ(0, Decode(BmpBytes(s), &image));
    ExpectLayout(image.colorData, Layout::kRgb24);
    // Three 3-byte pixels are 9 bytes, padded to pitch 12 as in the file.
    EXPECT_EQ(12, image.pitch);
    for (int x = 0; x < 3; ++x) EXPECT_EQ(c.want[x], Pixel24(image, x, 0)) << x;
    FreeImage(&image);
  }
}

// ---- raw BGRA, TGA, DDS ----

TEST(DecodeRawBgra, EightAndSixteenBitChannels) {
  BaseImage image{};
  // Two 4-byte pixels decode byte for byte: pitch 8, and bytes 1, 2, 3, 4 read back as 0x04030201.
  ASSERT_EQ(0, Decode(RawBgraBytes(0x08080808, 2, 1, {1, 2, 3, 4, 5, 6, 7, 8}), &image));
  ExpectLayout(image.colorData, Layout::kArgb32);
  EXPECT_EQ(8, image.pitch);
  EXPECT_EQ(0x04030201u, Pixel32(image, 0, 0));
  EXPECT_EQ(0x08070605u, Pixel32(image, 1, 0));
  FreeImage(&image);
  // The 16-bit channels keep their second byte and drop each 0xEE, giving 0x44332211.
  ASSERT_EQ(0, Decode(RawBgraBytes(0x10101010, 1, 1, {0xEE, 0x11, 0xEE, 0x22, 0xEE, 0x33, 0xEE, 0x44}), &image));
  EXPECT_EQ(0x44332211u, Pixel32(image, 0, 0));
  FreeImage(&image);
}

TEST(DecodeTga, TypesAndStorageOrders) {
  // A 3 x 2 picture with colours 0xRRGGBB = row*0x100000 + col*0x10 + 1..6
  auto color = [](int x, int y) { return static_cast<uint32_t>(0x100000 * (y + 1) + 0x10 * (x + 1) + 1); };
  // Emits the picture in file order. bottomUp reverses the rows, rightToLeft reverses the columns,
  // and each pixel is written low byte first as blue, green, red. A fourth byte, when asked for,
  // is alpha 0x80.
  auto stored = [&](bool bottomUp, bool rightToLeft, int bytes) {
    Bytes b;
    for (int sy = 0; sy < 2; ++sy) {
      for (int sx = 0; sx < 3; ++sx) {
        int y = bottomUp ? 1 - sy : sy, x = rightToLeft ? 2 - sx : sx;
        uint32_t c = color(x, y);
        for (int i = 0; i < bytes; ++i) b.push_back(static_cast<uint8_t>(i == 3 ? 0x80 : c >> (8 * i)));
      }
    }
    return b;
  };
  struct Case {
    const char* name;
    TgaSpec spec;
    Layout layout;
  };
  std::vector<Case> cases;
  {
    TgaSpec s;
    s.type = 2, s.width = 3, s.height = 2, s.pixelBits = 24, s.descriptor = 0;
    s.data = stored(true, false, 3);
    cases.push_back({"24-bit bottom-up", s, Layout::kRgb24});
    // Descriptor bit 0x20 marks top-down storage and 0x10 right-to-left, matching the
    // stored(false, true) data.
    s.descriptor = 0x30;
    s.data = stored(false, true, 3);
    s.footer = true;
    cases.push_back({"24-bit top-down right-to-left with footer", s, Layout::kRgb24});
    s.footer = false;
    // In 0x28, the top-down bit is set and the low nibble gives 8 alpha bits.
    s.pixelBits = 32, s.descriptor = 0x28;
    s.data = stored(false, false, 4);
    cases.push_back({"32-bit top-down", s, Layout::kArgb32});
    // Run-length: one raw packet of 3 (bottom row), then one raw packet of 2 and a run of 1.
    s.type = 10, s.pixelBits = 24, s.descriptor = 0;
    Bytes raw = stored(true, false, 3);
    s.data = {0x02};
    s.data.insert(s.data.end(), raw.begin(), raw.begin() + 9);
    s.data.push_back(0x01);
    s.data.insert(s.data.end(), raw.begin() + 9, raw.begin() + 15);
    s.data.push_back(0x80);
    s.data.insert(s.data.end(), raw.begin() + 15, raw.begin() + 18);
    cases.push_back({"24-bit RLE", s, Layout::kRgb24});
  }
  {
    // Colour-mapped: 8-bit indices into a 24-bit map starting at entry 2.
    TgaSpec s;
    // With mapFirst 2, index 2 selects map entry 0. The indices 2 to 7 therefore cover the six map
    // entries in picture order.
    s.type = 1, s.width = 3, s.height = 2, s.pixelBits = 8, s.descriptor = 0x20;
    s.mapFirst = 2, s.mapEntryBits = 24;
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x) {
        uint32_t c = color(x, y);
        s.map.push_back(static_cast<uint8_t>(c));
        s.map.push_back(static_cast<uint8_t>(c >> 8));
        s.map.push_back(static_cast<uint8_t>(c >> 16));
        s.data.push_back(static_cast<uint8_t>(2 + y * 3 + x));
      }
    cases.push_back({"mapped", s, Layout::kRgb24});
    s.type = 9;
    // 0x05 is a raw packet of 6 indices, the whole top-down picture.
    s.data = {0x05, 2, 3, 4, 5, 6, 7};
    cases.push_back({"mapped RLE", s, Layout::kRgb24});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BaseImage image{};
    ASSERT_EQ(0, Decode(TgaBytes(c.spec), &image));
    ExpectLayout(image.colorData, c.layout);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x) {
        // Only the 32-bit case has alpha, and its 0x80 fourth bytes must survive into the top
        // byte.
        if (c.layout == Layout::kArgb32) {
          EXPECT_EQ(0x80000000u | color(x, y), Pixel32(image, x, y)) << x << "," << y;
        } else {
          EXPECT_EQ(color(x, y), Pixel24(image, x, y)) << x << "," << y;
        }
      }
    FreeImage(&image);
  }
  // 16-bit: 1-5-5-5 with the top bit unused.
  TgaSpec s;
  s.type = 2, s.width = 1, s.height = 1, s.pixelBits = 16, s.descriptor = 0;
  // Little-endian 0xFC1F is 1 11111 00000 11111: an unused top bit, then red 31, green 0, blue 31.
  s.data = {0x1F, 0xFC};
  BaseImage image{};
  ASSERT_EQ(0, Decode(TgaBytes(s), &image));
  EXPECT_EQ(2, image.colorData.pixelBytes);
  EXPECT_EQ(0x7C00u, image.colorData.redMask);
  EXPECT_EQ(0x03E0u, image.colorData.greenMask);
  EXPECT_EQ(0x001Fu, image.colorData.blueMask);
  EXPECT_EQ(0x8000u, image.colorData.noneMask);
  int r, g, b;
  // A null alpha pointer is accepted when the caller wants only colour.
  ASSERT_EQ(0, ReadPixel(&image, 0, 0, &r, &g, &b, nullptr));
  EXPECT_EQ(255, r);
  EXPECT_EQ(0, g);
  EXPECT_EQ(255, b);
  FreeImage(&image);
}

TEST(DecodeDds, BlockFormatsKeepTheirLevelsAndMaskFormatsTheirMasks) {
  BaseImage image{};
  {
    // 8 x 8 DXT1 with three levels: 4 blocks, 1 block, 1 block.
    DdsSpec s;
    // The 8-by-8 level is 4 blocks, 4-by-4 is 1 block, and 2-by-2 still takes a whole block: 6
    // blocks of 8 bytes.
    s.width = 8, s.height = 8, s.mipCount = 3, s.fourCc = MakeFourCc("DXT1");
    for (int i = 0; i < 6 * 8; ++i) s.data.push_back(static_cast<uint8_t>(i));
    ASSERT_EQ(0, Decode(DdsBytes(s), &image));
    EXPECT_EQ(1, image.colorData.format);
    EXPECT_EQ(0xFF000000u, image.colorData.alphaMask);
    EXPECT_EQ(3, image.mipMapCount);
    EXPECT_EQ(48u, ImageDataSize(&image));
    // The blocks are kept compressed and copied verbatim, all three levels back to back.
    EXPECT_EQ(0, std::memcmp(image.pixels, s.data.data(), 48));
    FreeImage(&image);
  }
  {
    // 4 x 4 DXT5, one solid red block with alpha 0x80 everywhere.
    DdsSpec s;
    s.width = 4, s.height = 4, s.fourCc = MakeFourCc("DXT5");
    // Alpha block: both endpoints 0x80 with all indices 0. Colour block: both endpoints 0xF800,
    // full red in 5-6-5, with all indices 0.
    s.data = {0x80, 0x80, 0, 0, 0, 0, 0, 0, 0x00, 0xF8, 0x00, 0xF8, 0, 0, 0, 0};
    ASSERT_EQ(0, Decode(DdsBytes(s), &image));
    EXPECT_EQ(5, image.colorData.format);
    // Decompresses into the 32-bit layout, after which every pixel, including the corner (3, 3),
    // is red with alpha 0x80.
    ASSERT_EQ(0, ExpandBlockCompressed(&image));
    ExpectLayout(image.colorData, Layout::kArgb32);
    EXPECT_EQ(0x80FF0000u, Pixel32(image, 3, 3));
    FreeImage(&image);
  }
  // Flag 0x4 selects a FourCC, here numeric format codes named in each case. 0x40 selects explicit
  // RGB masks, and 0x41 adds an alpha flag. Without that flag, the given alpha mask 0x8000 is
  // dropped to 0.
  struct MaskCase {
    const char* name;
    uint32_t pfFlags, fourCc, rgbBits, masks[4];
    uint32_t wantMasks[4];
    int bytes;
  } cases[] = {
      {"D3D 23 (565)", 0x4, 23, 0, {}, {0xF800, 0x7E0, 0x1F, 0}, 2},
      {"D3D 26 (4444)", 0x4, 26, 0, {}, {0xF00, 0xF0, 0xF, 0xF000}, 2},
      {"D3D 35 (2-10-10-10)", 0x4, 35, 0, {}, {0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000}, 4},
      {"RGB masks with alpha", 0x41, 0, 32, {0xFF, 0xFF00, 0xFF0000, 0xFF000000}, {0xFF, 0xFF00, 0xFF0000, 0xFF000000}, 4},
      {"RGB masks without alpha flag", 0x40, 0, 16, {0x7C00, 0x3E0, 0x1F, 0x8000}, {0x7C00, 0x3E0, 0x1F, 0}, 2},
  };
  for (const MaskCase& c : cases) {
    SCOPED_TRACE(c.name);
    DdsSpec s;
    s.width = 2, s.height = 2, s.pfFlags = c.pfFlags, s.fourCc = c.fourCc, s.rgbBits = c.rgbBits;
    std::memcpy(s.masks, c.masks, sizeof(s.masks));
    // Four pixels of c.bytes each, all set to 0x5A.
    s.data.assign(static_cast<size_t>(4 * c.bytes), 0x5A);
    ASSERT_EQ(0, Decode(DdsBytes(s), &image));
    EXPECT_EQ(0, image.colorData.format);
    EXPECT_EQ(c.bytes, image.colorData.pixelBytes);
    EXPECT_EQ(c.wantMasks[0], image.colorData.redMask);
    EXPECT_EQ(c.wantMasks[1], image.colorData.greenMask);
    EXPECT_EQ(c.wantMasks[2], image.colorData.blueMask);
    EXPECT_EQ(c.wantMasks[3], image.colorData.alphaMask);
    // The last byte of row 1 proves the second row is present and that the pitch is 2 times
    // c.bytes.
    EXPECT_EQ(0x5A, Row(image, 1)[c.bytes * 2 - 1]);
    FreeImage(&image);
  }
  // 8-bit 3-3-2 reads like a palette image whose entries are the expanded colours.
  DdsSpec s;
  s.width = 1, s.height = 1, s.fourCc = 27;
  // 0xE3 is 111 000 11: red 7 and blue 3 are full scale, green 0.
  s.data = {0xE3};
  ASSERT_EQ(0, Decode(DdsBytes(s), &image));
  int r, g, b;
  ASSERT_EQ(0, ReadPixel(&image, 0, 0, &r, &g, &b, nullptr));
  EXPECT_EQ(255, r);
  EXPECT_EQ(0, g);
  EXPECT_EQ(255, b);
  FreeImage(&image);
}

// ---- damaged files ----

Bytes Truncated(Bytes b, size_t size) {
  // Taking the minimum leaves a file shorter than the requested size unchanged.
  b.resize(std::min(size, b.size()));
  return b;
}

Bytes Patched(Bytes b, size_t offset, uint32_t value) {
  // Overwrites 4 bytes at offset with a little-endian value; the copy taken by value leaves the
  // original intact.
  vx::testing::SetLe32(b, offset, value);
  return b;
}

TEST(DecodeImage, DamagedFilesAreRefusedWithNothingAllocated) {
  BmpSpec bmp24;
  bmp24.width = 4, bmp24.height = 4, bmp24.bitCount = 24;
  // 4 pixels of 3 bytes fill 12-byte rows with no padding, so 4 rows take 48 bytes.
  bmp24.data.assign(48, 7);
  const Bytes goodBmp = BmpBytes(bmp24);
  BmpSpec bmp8 = bmp24;
  bmp8.bitCount = 8;
  bmp8.palette = PaletteBytes(std::vector<uint32_t>(256, 0x123456));
  // 4 one-byte indices make 4-byte rows, 16 bytes in all.
  bmp8.data.assign(16, 1);
  const Bytes goodBmp8 = BmpBytes(bmp8);
  const Bytes goodPng = PngBytes({8, 8, PNG_COLOR_TYPE_RGBA, 8, {}, {}, RgbaRows(8, 8)});
  const Bytes goodJpeg = JpegBytes(16, 16, 3, SmoothRgb(16, 16));
  TgaSpec tga;
  tga.type = 2, tga.width = 4, tga.height = 4, tga.pixelBits = 24;
  tga.data.assign(48, 9);
  const Bytes goodTga = TgaBytes(tga);
  TgaSpec tgaRle = tga;
  tgaRle.type = 10;
  tgaRle.data = {0xFF, 1, 2, 3};  // a run of 128 for a 16-pixel image: clipped, fine
  DdsSpec dds;
  dds.width = 8, dds.height = 8, dds.fourCc = MakeFourCc("DXT1");
  // An 8-by-8 DXT1 level is 4 blocks of 8 bytes.
  dds.data.assign(32, 0);
  const Bytes goodDds = DdsBytes(dds);
  const Bytes goodRaw = RawBgraBytes(0x08080808, 2, 2, Bytes(16, 1));

  // The intact files decode, so each damaged copy below fails for its damage alone.
  for (const Bytes* good : {&goodBmp, &goodBmp8, &goodPng, &goodJpeg, &goodTga, &goodDds, &goodRaw}) {
    BaseImage image{};
    ASSERT_EQ(0, Decode(*good, &image));
    FreeImage(&image);
  }
  {
    // The uncut run-length file must decode, so the shortened one below fails only for its cut.
    BaseImage image{};
    ASSERT_EQ(0, Decode(TgaBytes(tgaRle), &image));
    FreeImage(&image);
  }

  struct Case {
    const char* name;
    Bytes bytes;
  };
  TgaSpec tgaWide = tga;
  tgaWide.width = 9000;
  TgaSpec tgaRleShort = tgaRle;
  // 0x83 is a run of 4 pixels using colour 1, 2, 3. 0x05 then promises 6 raw pixels, 18 bytes, but
  // only 2 bytes follow.
  tgaRleShort.data = {0x83, 1, 2, 3, 0x05, 1, 2};
  DdsSpec ddsMips = dds;
  // Four levels of 8 by 8 DXT1 need 4, 1, 1 and 1 blocks, 56 bytes, but only 32 are present.
  ddsMips.mipCount = 4;
  PngSpec huge{8, 8, PNG_COLOR_TYPE_RGBA, 8, {}, {}, RgbaRows(8, 8)};
  // BMP offsets follow the 14-byte file header: 10 is the data offset, and 18, 22 and 30 are
  // width, height and compression in the 40-byte info header. The 8-bit palette of 1024 bytes is
  // cut after 100. TGA byte 8 is the x origin. In DDS, after the 4-byte magic, 12 and 16 are
  // height and width and 84 is the FourCC.
  const Case cases[] = {
      {"empty", {}},
      {"BM only", {'B', 'M'}},
      {"BMP header cut", Truncated(goodBmp, 30)},
      {"BMP rows cut", Truncated(goodBmp, goodBmp.size() - 5)},
      {"BMP 0x7fffffff squared", Patched(Patched(goodBmp, 18, 0x7FFFFFFF), 22, 0x7FFFFFFF)},
      {"BMP palette shorter than claimed", Truncated(goodBmp8, 14 + 40 + 100)},
      {"BMP data offset beyond the end", Patched(goodBmp, 10, 0x10000)},
      {"BMP unknown compression", Patched(goodBmp, 30, 4)},
      {"PNG cut in its data", Truncated(goodPng, goodPng.size() - 20)},
      {"PNG signature only", Truncated(goodPng, 8)},
      {"PNG 1000000 x 1000000", [&] {
         Bytes b = goodPng;
         // IHDR width and height are big-endian at 16 and 20, its CRC at 29.
         b[16] = 0, b[17] = 0x0F, b[18] = 0x42, b[19] = 0x40;
         b[20] = 0, b[21] = 0x0F, b[22] = 0x42, b[23] = 0x40;
         // The IHDR CRC covers its type and 13 data bytes, 17 bytes from offset 12. It is
         // rewritten so that only the size, not a checksum, can cause the refusal.
         const uLong crc = crc32(0, b.data() + 12, 17);
         for (int i = 0; i < 4; ++i) b[29 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
         return b;
       }()},
      {"JPEG header only", Truncated(goodJpeg, 200)},
      {"JPEG SOI only", Truncated(goodJpeg, 2)},
      {"JPEG 65000 x 65000", [&] {
         Bytes b = goodJpeg;
         for (size_t i = 2; i + 8 < b.size(); ++i) {
           // The search starts after the 2-byte SOI. After the marker come a 2-byte length and a
           // 1-byte precision, so height sits at +5 and width at +7; 0xFDE8 is 65000.
           if (b[i] == 0xFF && b[i + 1] == 0xC0) {  // start of frame: height, width at +5
             b[i + 5] = 0xFD, b[i + 6] = 0xE8, b[i + 7] = 0xFD, b[i + 8] = 0xE8;
             break;
           }
         }
         return b;
       }()},
      {"TGA rows cut", Truncated(goodTga, goodTga.size() - 3)},
      {"TGA wider than 8192", TgaBytes(tgaWide)},
      {"TGA origin set", Patched(goodTga, 8, 1)},
      {"TGA run-length data cut", TgaBytes(tgaRleShort)},
      {"DDS header cut", Truncated(goodDds, 100)},
      {"DDS blocks cut", Truncated(goodDds, goodDds.size() - 1)},
      {"DDS mip levels missing", DdsBytes(ddsMips)},
      {"DDS 0x7fffffff squared", Patched(Patched(goodDds, 12, 0x7FFFFFFF), 16, 0x7FFFFFFF)},
      {"DDS unknown FourCC", Patched(goodDds, 84, 0x12345678)},
      {"raw cut", Truncated(goodRaw, goodRaw.size() - 1)},
      {"raw 0x7fffffff squared", Patched(Patched(goodRaw, 8, 0x7FFFFFFF), 12, 0x7FFFFFFF)},
      {"raw unknown depth", Patched(goodRaw, 4, 0x08080800)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BaseImage image;
    // Filling with 0xCD makes the checks below pass only if the decoder itself clears pixels and
    // width on failure. No FreeImage follows, so a refusal must leave nothing to free.
    std::memset(&image, 0xCD, sizeof(image));
    EXPECT_EQ(-1, Decode(c.bytes, &image));
    EXPECT_EQ(nullptr, image.pixels);
    EXPECT_EQ(0, image.width);
  }
}

// ---- hostile files: small files that would cost seconds and gigabytes ----

// Decodes in a child process and reports how far the child's peak resident size grew, in
// MiB (a process's peak only ever grows, so each measurement needs a fresh one), or -1
// when the child failed. `decoded` receives the decoder's result.
double PeakGrowthMiB(const Bytes& file, int* decoded) {
  // The pipe carries the child's two-long report back, since a forked child shares no memory with
  // the test.
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    rusage before{}, after{};
    // ru_maxrss is the process's peak so far. Subtracting the value before decoding removes what
    // the forked test process already held.
    getrusage(RUSAGE_SELF, &before);
    BaseImage image{};
    const long result = Decode(file, &image);
    FreeImage(&image);
    getrusage(RUSAGE_SELF, &after);
    const long report[2] = {result, after.ru_maxrss - before.ru_maxrss};
    // _exit skips exit handlers and static destructors that the child inherited from the test
    // process. The exit status reports whether the whole report was written.
    _exit(write(fds[1], report, sizeof(report)) == sizeof(report) ? 0 : 1);
  }
  // Closing the parent's write end lets read return early, rather than block, if the child dies
  // before writing.
  close(fds[1]);
  long report[2] = {0, 0};
  const bool got = read(fds[0], report, sizeof(report)) == sizeof(report);
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  // Any child failure returns -1 and leaves *decoded untouched.
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  *decoded = static_cast<int>(report[0]);
  // Linux reports ru_maxrss in KiB, so dividing by 1024 gives MiB.
  return static_cast<double>(report[1]) / 1024.0;
}

TEST(DecodeJpeg, ProgressiveScansBeyondTheCoefficientBudgetAreRefused) {
  // Ordinary progressive files, gray and colour, decode as their baseline twins do.
  const Bytes smooth = SmoothRgb(40, 24);
  for (int components : {1, 3}) {
    SCOPED_TRACE(components);
    // The first 40 by 24 by components bytes of the colour samples; for gray this is one plane.
    const Bytes samples(smooth.begin(), smooth.begin() + 40 * 24 * components);
    BaseImage baseline{}, progressive{};
    ASSERT_EQ(0, Decode(JpegBytes(40, 24, components, samples, 90), &baseline));
    ASSERT_EQ(0, Decode(JpegBytes(40, 24, components, samples, 90, true), &progressive));
    EXPECT_EQ(40, progressive.width);
    int far = 0;
    for (int y = 0; y < 24; ++y)
      for (int x = 0; x < 40 * components; ++x) far += std::abs(Row(baseline, y)[x] - Row(progressive, y)[x]) > 8;
    EXPECT_EQ(0, far);
    FreeImage(&baseline);
    FreeImage(&progressive);
  }
  // Scans that sweep every block with end-of-band runs: a first scan and a refinement are
  // a normal script's work; a dozen refinements of a 512 x 512 frame in 170 bytes are not.
  struct Case {
    int refinements;
    int result;
  };
  // A single refinement is accepted, while 12 and 400 exceed the budget and must be refused.
  for (const Case& c : {Case{1, 0}, Case{12, -1}, Case{400, -1}}) {
    SCOPED_TRACE(c.refinements);
    BaseImage image;
    std::memset(&image, 0xCD, sizeof(image));
    EXPECT_EQ(c.result, Decode(JpegScanBomb(512, 512, c.refinements), &image));
    if (c.result == 0) {
      EXPECT_EQ(512, image.width);
      EXPECT_EQ(0x80, Row(image, 511)[511]);  // every coefficient zero: mid gray
      FreeImage(&image);
    } else {
      EXPECT_EQ(nullptr, image.pixels);
    }
  }
}

TEST(DecodePng, CompressedTextChunksAreNotKept) {
  // A dozen zTXt or iTXt chunks of 8 MB each before a 1 x 1 image: the image decodes, and
  // the text never sits in memory (it would take about 95 MB).
  for (bool international : {false, true}) {
    SCOPED_TRACE(international ? "iTXt" : "zTXt");
    const Bytes file = PngTextBomb(12, 7900000, international);
    // The twelve chunks together fit in under 120000 bytes of file while expanding to about 95 MB.
    ASSERT_LT(file.size(), 120000u);
    int decoded = -1;
    // Measured in a child process, because this process's peak may already be above the level
    // being tested.
    const double growth = PeakGrowthMiB(file, &decoded);
    EXPECT_EQ(0, decoded);
    EXPECT_GE(growth, 0.0);
    // 24 MiB is far below the roughly 90 MiB the expanded text would need, so any text kept in
    // memory fails this check.
    EXPECT_LT(growth, 24.0);
  }
  BaseImage image{};
  // A small version decoded in this process shows that the text chunks do not stop the image
  // itself from loading.
  ASSERT_EQ(0, Decode(PngTextBomb(2, 1000, false), &image));
  EXPECT_EQ(1, image.width);
  EXPECT_EQ(0x80, Row(image, 0)[0]);
  FreeImage(&image);
}

TEST(DecodePng, DecodedSizeIsBoundedByTheOutputFormat) {
  // 2048 x 2048 1-bit samples are 512 KB raw and deflate to under 1 KB: as stored they pass
  // the deflate bound. Expanded through the palette with transparency they are 16 MiB;
  // without transparency they stay indexed, one byte a pixel, 4 MiB.
  const Bytes bomb = PngPaletteBomb(2048);
  ASSERT_LT(bomb.size(), 1500u);
  BaseImage image;
  std::memset(&image, 0xCD, sizeof(image));
  EXPECT_EQ(-1, Decode(bomb, &image));
  EXPECT_EQ(nullptr, image.pixels);

  Bytes indexed = bomb;  // the same file with its tRNS chunk (13 bytes, after PLTE) removed
  // The 8-byte signature, a 25-byte IHDR chunk (13 data bytes plus length, type and CRC) and an
  // 18-byte PLTE chunk (two entries) put tRNS at byte 51. Its 13 bytes hold one alpha entry.
  const size_t trns = 8 + 25 + 18;
  // Checks the chunk type sits where expected before cutting, so a changed fixture fails here
  // rather than decoding garbage.
  ASSERT_EQ(0, std::memcmp(indexed.data() + trns + 4, "tRNS", 4));
  indexed.erase(indexed.begin() + static_cast<long>(trns), indexed.begin() + static_cast<long>(trns + 13));
  // The cut leaves the chunk sequence valid, since each chunk carries its own length and CRC.
  ASSERT_EQ(0, Decode(indexed, &image));
  EXPECT_EQ(2048, image.width);
  EXPECT_EQ(1, image.colorData.pixelBytes);
  FreeImage(&image);
}

TEST(DecodeBmp, RunsThatOverflowTheImageAreClipped) {
  // A 4 x 2 RLE8 image: runs of 255 pixels, then an absolute run of 200 whose bytes are
  // missing. Nothing is written outside the image (checked under ASan).
  BmpSpec s;
  s.width = 4, s.height = 2, s.bitCount = 8, s.compression = 1;
  s.palette = PaletteBytes({0, 1, 2, 3});
  s.colorsUsed = 4;
  // A run of 255 of index 1, then end of line; a run of 255 of index 2; then an absolute run of
  // 200 with only the 2 bytes 1, 2 present. Each run is clipped to the 4-pixel row.
  s.data = {255, 1, 0, 0, 255, 2, 0, 200, 1, 2};
  BaseImage image{};
  ASSERT_EQ(0, Decode(BmpBytes(s), &image));
  // Top row first: the second run fills the top row with 2, and the first fills the bottom row
  // with 1.
  const uint8_t want[2][4] = {{2, 2, 2, 2}, {1, 1, 1, 1}};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(want[y][x], Row(image, y)[x]);
  FreeImage(&image);
}

}  // namespace

namespace {

// The suffix goes before the last dot of the final path component only. Both slash kinds end a
// directory, a dot in a directory name is ignored, a surrogate pair stays whole, and an empty name
// becomes "_a".
TEST(AlphaFileName, InsertsBeforeTheExtensionOfTheFileName) {
  struct Case {
    const char16_t* path;
    const char16_t* want;
  } cases[] = {
      {u"data/bg.jpg", u"data/bg_a.jpg"},
      {u"data/bg", u"data/bg_a"},
      {u"data/red.png", u"data/red_a.png"},
      {u"a.b.c", u"a.b_a.c"},
      {u"data\\x.png", u"data\\x_a.png"},
      {u"dir.v2/file", u"dir.v2/file_a"},
      {u"data/\U0001F600.png", u"data/\U0001F600_a.png"},
      {u"", u"_a"},
  };
  for (const Case& c : cases) {
    // 64 units hold every expected result with its terminator.
    char16_t out[64];
    ASSERT_EQ(0, AlphaFileName(c.path, out, 64));
    EXPECT_EQ(std::u16string(c.want), std::u16string(out));
  }
  char16_t small[8];
  // "data/bg_a.jpg" needs 13 units plus a terminator, more than 8, so the call fails.
  EXPECT_EQ(-1, AlphaFileName(u"data/bg.jpg", small, 8));
  EXPECT_EQ(0, AlphaFileName(u"abc.d", small, 8));  // 7 units and the terminator fit
}

}  // namespace
