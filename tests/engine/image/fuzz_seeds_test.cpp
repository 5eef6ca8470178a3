// The fuzz seeds: one small file per format variant, made by the fixture writers, and small
// hostile files (refused, or decoded without what made them costly). The test checks each
// variant's result and that the committed corpus has a seed of that name with the same
// result (the bytes may differ with library versions); with VEXIL_UPDATE_IMAGE_SEEDS=1 in
// the environment it rewrites the corpus.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "support/file_bytes.h"
#include "support/image_fixtures.h"
#include "image/image_load.h"
#include "support/stream_fixture.h"

using namespace vx::image;

using namespace image_test;

namespace {

// Builds the ordinary seeds, each a name and its bytes; the test expects every one of them to
// decode, jpeg_truncated included.
std::vector<std::pair<std::string, Bytes>> Variants() {
  std::vector<std::pair<std::string, Bytes>> v;
  // An 8 x 8 image at four bytes a pixel, 256 bytes; the buffers below are cut or widened from it
  // to fit each layout.
  const Bytes rgba = RgbaRows(8, 8);
  Bytes rgb;
  // Drops every fourth byte: 64 pixels of three samples, 192 bytes.
  for (size_t i = 0; i < rgba.size(); i += 4) rgb.insert(rgb.end(), rgba.begin() + i, rgba.begin() + i + 3);
  Bytes rgba16;
  // Doubles each byte into a 16-bit sample with a fixed low byte, 512 bytes in all.
  for (uint8_t b : rgba) {
    rgba16.push_back(b);
    rgba16.push_back(0x5A);
  }
  // One byte a pixel for 8 x 8 is 64 bytes.
  Bytes gray(rgba.begin(), rgba.begin() + 64);
  Bytes gray16;
  for (uint8_t b : gray) {
    gray16.push_back(b);
    gray16.push_back(0x11);
  }
  // Two samples a pixel for 8 x 8 is 128 bytes.
  Bytes grayAlpha(rgba.begin(), rgba.begin() + 128);
  const std::vector<uint32_t> pal = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
  // At 2 bits a pixel an 8-wide row takes 2 bytes, so 8 rows take 16; i * 37 wraps in uint8_t.
  Bytes indices2(16);
  for (size_t i = 0; i < indices2.size(); ++i) indices2[i] = static_cast<uint8_t>(i * 37);
  v.push_back({"png_rgb", PngBytes({8, 8, PNG_COLOR_TYPE_RGB, 8, {}, {}, rgb})});
  v.push_back({"png_rgba", PngBytes({8, 8, PNG_COLOR_TYPE_RGBA, 8, {}, {}, rgba})});
  v.push_back({"png_rgba16", PngBytes({8, 8, PNG_COLOR_TYPE_RGBA, 16, {}, {}, rgba16})});
  v.push_back({"png_palette2", PngBytes({8, 8, PNG_COLOR_TYPE_PALETTE, 2, pal, {}, indices2})});
  v.push_back({"png_palette_trns", PngBytes({8, 8, PNG_COLOR_TYPE_PALETTE, 2, pal, {0, 128}, indices2})});
  // At 1 bit a pixel each 8-wide row is one byte, so 8 rows take the first 8 bytes.
  v.push_back({"png_gray1", PngBytes({8, 8, PNG_COLOR_TYPE_GRAY, 1, {}, {}, Bytes(indices2.begin(), indices2.begin() + 8)})});
  v.push_back({"png_gray16", PngBytes({8, 8, PNG_COLOR_TYPE_GRAY, 16, {}, {}, gray16})});
  v.push_back({"png_gray_alpha", PngBytes({8, 8, PNG_COLOR_TYPE_GRAY_ALPHA, 8, {}, {}, grayAlpha})});
  // Passes the first pixel's three samples in the slot that png_palette_trns fills with {0, 128}.
  v.push_back({"png_rgb_trns", PngBytes({8, 8, PNG_COLOR_TYPE_RGB, 8, {}, {rgb[0], rgb[1], rgb[2]}, rgb})});
  v.push_back({"png_interlaced", PngBytes({8, 8, PNG_COLOR_TYPE_RGBA, 8, {}, {}, rgba, true})});

  const Bytes jpeg = JpegBytes(16, 16, 3, SmoothRgb(16, 16), 75);
  v.push_back({"jpeg_rgb", jpeg});
  const Bytes smooth = SmoothRgb(16, 8);
  // A one-component 16 x 8 image needs 128 bytes, taken from the front of a 384-byte RGB buffer.
  v.push_back({"jpeg_gray", JpegBytes(16, 8, 1, Bytes(smooth.begin(), smooth.begin() + 128), 75)});
  const Bytes larger = JpegBytes(48, 48, 3, SmoothRgb(48, 48), 75);
  // Keeps three quarters of a 48 x 48 JPEG, e.g. 2000 bytes become 1500; the test still expects it
  // to decode.
  v.push_back({"jpeg_truncated", Bytes(larger.begin(), larger.begin() + static_cast<long>(larger.size() * 3 / 4))});

  // Every BMP seed is 4 pixels wide; masks default to zeros and are copied into the spec as given.
  auto bmp = [](uint16_t bits, uint32_t compression, int32_t height, Bytes palette, Bytes data,
                std::array<uint32_t, 3> masks = {0, 0, 0}) {
    BmpSpec s;
    s.width = 4, s.height = height, s.bitCount = bits, s.compression = compression;
    s.palette = std::move(palette);
    s.data = std::move(data);
    std::copy(masks.begin(), masks.end(), s.masks);
    return BmpBytes(s);
  };
  const Bytes pal16 = PaletteBytes({0, 0x800000, 0x008000, 0x000080, 0x808000, 0x800080, 0x008080, 0xC0C0C0,
                                    0x808080, 0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00, 0xFF00FF, 0x00FFFF, 0xFFFFFF});
  Bytes pal256;
  for (int i = 0; i < 256; ++i) {
    pal256.push_back(static_cast<uint8_t>(i));
    pal256.push_back(static_cast<uint8_t>(255 - i));
    pal256.push_back(static_cast<uint8_t>(i * 3));
    pal256.push_back(0);
  }
  // 4 pixels x 3 bytes is 12 bytes a row, already a multiple of 4, so 3 rows take 36 bytes.
  v.push_back({"bmp_24", bmp(24, 0, 3, {}, Bytes(36, 0x42))});
  v.push_back({"bmp_24_topdown", bmp(24, 0, -3, {}, Bytes(rgb.begin(), rgb.begin() + 36))});
  // 4 pixels x 4 bytes x 2 rows is 32 bytes.
  v.push_back({"bmp_32", bmp(32, 0, 2, {}, Bytes(rgba.begin(), rgba.begin() + 32))});
  v.push_back({"bmp_8", bmp(8, 0, 2, pal256, Bytes(indices2.begin(), indices2.begin() + 8))});
  // 4 pixels at 4 bits fill 2 bytes, padded with two zeros to a 4-byte row.
  v.push_back({"bmp_4", bmp(4, 0, 2, pal16, {0x12, 0x34, 0, 0, 0x56, 0x78, 0, 0})});
  v.push_back({"bmp_rle8", bmp(8, 1, 3, pal256, {2, 5, 0, 2, 7, 9, 0, 0, 0, 2, 1, 1, 3, 200, 0, 1})});
  v.push_back({"bmp_rle4", bmp(4, 2, 2, pal16, {4, 0x1F, 0, 0, 0, 3, 0xAB, 0xC0, 0, 1})});
  // All 4 pixels fit in one byte, so each row is that byte and three bytes of padding.
  v.push_back({"bmp_1", bmp(1, 0, 2, PaletteBytes({0x000000, 0xFFFFFF}), {0xA0, 0, 0, 0, 0x50, 0, 0, 0})});
  // 4 pixels at 2 bytes fill one 8-byte row.
  v.push_back({"bmp_16", bmp(16, 0, 1, {}, {0x00, 0x7C, 0xE0, 0x03, 0x1F, 0x00, 0xFF, 0x7F})});
  v.push_back({"bmp_16_565", bmp(16, 3, 1, {}, {0x00, 0xF8, 0xE0, 0x07, 0x1F, 0x00, 0xFF, 0xFF}, {0xF800, 0x7E0, 0x1F})});
  v.push_back({"bmp_32_fields", bmp(32, 3, 1, {}, Bytes(rgba.begin(), rgba.begin() + 16), {0xFF, 0xFF00, 0xFF0000})});

  // 4 x 4 pixels from 64 bytes is four bytes a pixel.
  v.push_back({"raw_8", RawBgraBytes(0x08080808, 4, 4, Bytes(rgba.begin(), rgba.begin() + 64))});
  // 2 x 2 pixels from 32 bytes is eight bytes a pixel.
  v.push_back({"raw_16", RawBgraBytes(0x10101010, 2, 2, Bytes(rgba.begin(), rgba.begin() + 32))});

  // Every TGA seed is 4 x 2; the map entry size is 24 bits when a map is given and 0 otherwise.
  auto tga = [](uint8_t type, uint8_t bits, uint8_t descriptor, Bytes data, Bytes map = {}, bool footer = false) {
    TgaSpec s;
    s.type = type, s.width = 4, s.height = 2, s.pixelBits = bits, s.descriptor = descriptor;
    s.data = std::move(data);
    s.map = std::move(map);
    s.mapEntryBits = s.map.empty() ? 0 : 24;
    s.footer = footer;
    return TgaBytes(s);
  };
  // 8 pixels x 3 bytes is 24 bytes; only this seed asks for the footer.
  v.push_back({"tga_24", tga(2, 24, 0, Bytes(rgb.begin(), rgb.begin() + 24), {}, true)});
  v.push_back({"tga_32_topdown_rtl", tga(2, 32, 0x38, Bytes(rgba.begin(), rgba.begin() + 32))});
  v.push_back({"tga_16", tga(2, 16, 0x20, Bytes(rgba.begin(), rgba.begin() + 16))});
  v.push_back({"tga_rle24", tga(10, 24, 0, {0x83, 1, 2, 3, 0x03, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15})});
  // 48 bytes at 24 bits an entry is a 16-entry map.
  const Bytes map(rgb.begin(), rgb.begin() + 48);
  // One index a pixel, 0 to 7, all inside the 16-entry map.
  v.push_back({"tga_mapped", tga(1, 8, 0x20, {0, 1, 2, 3, 4, 5, 6, 7}, map)});
  v.push_back({"tga_mapped_rle", tga(9, 8, 0, {0x81, 3, 0x05, 0, 1, 2, 3, 4, 5}, map)});

  // Every DDS seed is 8 x 8; unused masks stay zero.
  auto dds = [](uint32_t fourCc, uint32_t pfFlags, uint32_t bits, std::array<uint32_t, 4> masks, uint32_t mips, Bytes data) {
    DdsSpec s;
    s.width = 8, s.height = 8, s.fourCc = fourCc, s.pfFlags = pfFlags, s.rgbBits = bits, s.mipCount = mips;
    std::copy(masks.begin(), masks.end(), s.masks);
    s.data = std::move(data);
    return DdsBytes(s);
  };
  Bytes blocks(256);
  for (size_t i = 0; i < blocks.size(); ++i) blocks[i] = static_cast<uint8_t>(i * 73);
  // DXT1 stores 8 bytes per 4 x 4 block: 32 bytes for 8 x 8, then 8 each for 4 x 4, 2 x 2 and 1 x
  // 1, 56 in all.
  v.push_back({"dds_dxt1_mips", dds(MakeFourCc("DXT1"), 0x4, 0, {}, 4, Bytes(blocks.begin(), blocks.begin() + 56))});
  // DXT3 and DXT5 store 16 bytes per block, and 8 x 8 is four blocks, 64 bytes.
  v.push_back({"dds_dxt3", dds(MakeFourCc("DXT3"), 0x4, 0, {}, 0, Bytes(blocks.begin(), blocks.begin() + 64))});
  v.push_back({"dds_dxt5", dds(MakeFourCc("DXT5"), 0x4, 0, {}, 0, Bytes(blocks.begin(), blocks.begin() + 64))});
  v.push_back({"dds_d3d23", dds(23, 0x4, 0, {}, 0, Bytes(blocks.begin(), blocks.begin() + 128))});
  v.push_back({"dds_d3d27", dds(27, 0x4, 0, {}, 0, Bytes(blocks.begin(), blocks.begin() + 64))});
  // 8 x 8 pixels at 32 bits is all 256 bytes.
  v.push_back({"dds_rgb32", dds(0, 0x41, 32, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}, 0, Bytes(blocks.begin(), blocks.begin() + 256))});
  return v;
}

// Small cousins of the hostile files, which a mutation can grow back into the real thing.
std::vector<std::pair<std::string, Bytes>> HostileVariants() {
  // The test expects the two text seeds to decode and the scan and palette seeds to be refused.
  return {
      {"hostile_jpeg_scans", JpegScanBomb(512, 512, 12)},
      {"hostile_png_ztxt", PngTextBomb(3, 1 << 20, false)},
      {"hostile_png_itxt", PngTextBomb(3, 1 << 20, true)},
      {"hostile_png_palette", PngPaletteBomb(2048)},
  };
}

TEST(FuzzSeeds, EveryVariantDecodesAndTheCorpusHoldsIt) {
  // The corpus sits in the source tree, so written seeds land where they are committed.
  const std::string dir = std::string(VEXIL_SOURCE_DIR) + "/fuzz/corpus/image_decode/";
  // Only the exact value "1" turns on rewriting.
  const char* update = std::getenv("VEXIL_UPDATE_IMAGE_SEEDS");
  // Success means DecodeImage returned 0; the image is freed on every path, a failed decode
  // included.
  auto decodes = [](const Bytes& bytes) {
    ByteStream stream{bytes};
    StreamData data = StreamOver(&stream);
    ImageLoadParams params{};
    BaseImage image{};
    const int result = DecodeImage(&params, &data, &image);
    FreeImage(&image);
    return result == 0;
  };
  auto all = Variants();
  const size_t ordinary = all.size();
  // Hostile seeds go after the ordinary ones, so an index below ordinary marks an ordinary seed.
  for (auto& v : HostileVariants()) all.push_back(std::move(v));
  for (size_t i = 0; i < all.size(); ++i) {
    const auto& [name, bytes] = all[i];
    SCOPED_TRACE(name);
    // E.g. hostile_png_itxt contains "txt" and is expected to decode, while hostile_png_palette is
    // expected to be refused.
    const bool expected = i < ordinary || name.find("txt") != std::string::npos;
    EXPECT_EQ(expected, decodes(bytes));
    // Writing before the read means that in update mode the check below reads back exactly these
    // bytes.
    if (update && std::string(update) == "1") {
      vx::testing::WriteFileBytes(dir + name, bytes);
    }
    const Bytes committed = vx::testing::ReadFileBytes(dir + name);
    EXPECT_FALSE(committed.empty()) << "missing fuzz seed: rerun with VEXIL_UPDATE_IMAGE_SEEDS=1";
    // Compares the decode result, not the bytes, with the fresh variant's result.
    EXPECT_EQ(expected, decodes(committed));
  }
}

}  // namespace
