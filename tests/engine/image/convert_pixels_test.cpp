// ConvertPixels: the table-driven general path against the plain reference over many
// format pairs and every mode combination; each special case against the general path on
// the same input; and the transparency rules that graph creation relies on.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "image/base_image.h"
#include "image/image_internal.h"

using namespace vx::image;

namespace {

using vx::image::ConvertPixelsGeneral;
using vx::image::ConvertPixelsReference;

// A format paired with the name used in the SCOPED_TRACE labels.
struct NamedFormat {
  const char* name;
  ColorData cd;
};

ColorData Masked(int bits, uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
  ColorData cd;
  MakePixelFormat(&cd, bits, r, g, b, a);
  return cd;
}

// The list order matters: f[9] must be the palette format, because the wide-mask entry copies its
// palette.
std::vector<NamedFormat> Formats() {
  std::vector<NamedFormat> f;
  ColorData cd;
  MakeArgb32Format(&cd);
  f.push_back({"ARGB32", cd});
  MakeXrgb32Format(&cd);
  f.push_back({"XRGB32", cd});
  MakeRgb24Format(&cd);
  f.push_back({"RGB24", cd});
  f.push_back({"R5G6B5", Masked(16, 0xF800, 0x7E0, 0x1F, 0)});
  f.push_back({"X1R5G5B5", Masked(16, 0x7C00, 0x3E0, 0x1F, 0)});
  f.push_back({"A1R5G5B5", Masked(16, 0x7C00, 0x3E0, 0x1F, 0x8000)});
  f.push_back({"A4R4G4B4", Masked(16, 0xF00, 0xF0, 0xF, 0xF000)});
  f.push_back({"A8B8G8R8", Masked(32, 0xFF, 0xFF00, 0xFF0000, 0xFF000000)});
  f.push_back({"A2R10G10B10", Masked(32, 0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000)});
  MakePaletteFormat(&cd);
  std::mt19937 rng(7);
  for (auto& b : cd.palette) b = static_cast<uint8_t>(rng());
  // The fourth byte of every palette entry is zeroed after the random fill.
  for (int i = 0; i < 256; ++i) cd.palette[i * 4 + 3] = 0;
  f.push_back({"palette", cd});
  MakeGrayFormat(&cd);
  f.push_back({"gray", cd});
  // Channels wider than 12 bits, as files may describe them (also as palette entries).
  f.push_back({"G16R16", Masked(32, 0xFFFF, 0xFFFF0000, 0, 0)});
  // An 8-bit format with masks wider than 8 bits, using the same palette as f[9].
  ColorData wide = Masked(8, 0xFFFF00, 0xFF, 0, 0);
  std::memcpy(wide.palette, f[9].cd.palette, sizeof(wide.palette));
  f.push_back({"palette with 16-bit entry masks", wide});
  return f;
}

// A 7 x 5 source. The 64 x 8-byte destination holds destX 2 plus six 4-byte pixels, and destY 1
// plus three rows.
constexpr int kW = 7, kH = 5;
constexpr uint32_t kKey = 0xFF00FF;

// A source picture of random pixels, with some pixels set to the key colour.
std::vector<uint8_t> SourcePixels(const ColorData& cd, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> p(static_cast<size_t>(kW) * kH * 4);
  for (auto& b : p) b = static_cast<uint8_t>(rng());
  const uint32_t key = PackColor(&cd, 0xFF, 0x00, 0xFF, 0xFF);
  // Every third pixel is the key. It is written at i * pixelBytes, so it lands on a pixel boundary
  // in every format. The buffer is sized for 4 bytes per pixel, which covers all formats.
  for (int i = 0; i < kW * kH; i += 3) vx::image::StorePixel(&p[static_cast<size_t>(i) * cd.pixelBytes], cd.pixelBytes, key);
  return p;
}

struct Modes {
  int mirror, keyToAlpha, alphaOnly, alphaFromRed, skipKey, alphaImage;
};

std::string ModeName(const Modes& m) {
  std::string s;
  if (m.mirror) s += " mirror";
  if (m.keyToAlpha) s += " keyToAlpha";
  if (m.alphaOnly) s += " alphaOnly";
  if (m.alphaFromRed) s += " alphaFromRed";
  if (m.skipKey) s += " skipKey";
  if (m.alphaImage) s += " alphaImage";
  return s;
}

TEST(ConvertPixels, GeneralPathMatchesTheReferenceForEveryPairAndMode) {
  const auto formats = Formats();
  ColorData alphaCd;
  MakeXrgb32Format(&alphaCd);
  std::vector<uint8_t> alpha(static_cast<size_t>(kW) * kH * 4);
  std::mt19937 rng(99);
  for (auto& b : alpha) b = static_cast<uint8_t>(rng());
  ColorData grayAlpha;
  MakeGrayFormat(&grayAlpha);

  for (const auto& src : formats) {
    const auto source = SourcePixels(src.cd, 1);
    for (const auto& dst : formats) {
      for (int bits = 0; bits < 64; ++bits) {
        // bits runs through all 64 flag combinations; for example 37 (binary 100101) sets mirror,
        // alphaOnly and alphaImage.
        Modes m{bits & 1, (bits >> 1) & 1, (bits >> 2) & 1, (bits >> 3) & 1, (bits >> 4) & 1, (bits >> 5) & 1};
        for (const ColorData* acd : {&alphaCd, &grayAlpha}) {
          // The gray alpha image is only tried when an alpha image is used. Otherwise the alpha
          // pointer is null and the run would repeat the previous one.
          if (!m.alphaImage && acd == &grayAlpha) continue;
          SCOPED_TRACE(std::string(src.name) + " -> " + dst.name + ModeName(m) +
                       (acd == &grayAlpha ? " (gray alpha image)" : ""));
          // Both buffers start with the same fill, so bytes a path leaves alone (for example
          // skipped keys) compare equal.
          std::vector<uint8_t> fast(64 * 8, 0x33), ref(64 * 8, 0x33);
          // Right and bottom are exclusive: columns 1..6 and rows 1..3 are converted.
          const ImageRect rect{1, 1, kW, kH - 1};
          const int32_t srcPitch = kW * src.cd.pixelBytes, dstPitch = 64;
          const void* ap = m.alphaImage ? alpha.data() : nullptr;
          // Alpha pitch follows the alpha format: 7 bytes for gray and 28 for XRGB32.
          const int32_t apitch = kW * acd->pixelBytes;
          PixelConversion c{.destPixels = fast.data(), .destPitch = dstPitch, .destColor = &dst.cd,
                            .srcPixels = source.data(), .srcPitch = srcPitch, .srcColor = &src.cd,
                            .alphaPixels = ap, .alphaPitch = apitch, .alphaColor = acd,
                            .destX = 2, .destY = 1, .srcRect = &rect, .mirror = m.mirror,
                            .keyToAlpha = m.keyToAlpha, .keyColor = kKey, .alphaOnly = m.alphaOnly,
                            .alphaFromRed = m.alphaFromRed, .skipKey = m.skipKey};
          ASSERT_EQ(0, ConvertPixelsGeneral(c));
          // Only the destination changes, so both paths see identical parameters.
          c.destPixels = ref.data();
          ASSERT_EQ(0, ConvertPixelsReference(c));
          // ASSERT stops at the first mismatch, and the trace names the pair and modes.
          ASSERT_EQ(ref, fast);
        }
      }
    }
  }
}

// One row per special case and mode: ConvertPixels must take its special path and give the
// general path's result on sources whose unused bits are all ones.
TEST(ConvertPixels, SpecialCasesAgreeWithTheGeneralPath) {
  const auto formats = Formats();
  auto find = [&](const char* name) {
    for (const auto& f : formats)
      if (std::string(f.name) == name) return f.cd;
    // An unknown name gives a default ColorData.
    return ColorData{};
  };
  struct Row {
    const char* name;
    const char* src;
    const char* dst;
    Modes modes;
  };
  const Row rows[] = {
      {"4: same layout copy", "ARGB32", "ARGB32", {}},
      {"4: same layout copy, 24-bit", "RGB24", "RGB24", {}},
      {"4: same layout copy, 16-bit", "R5G6B5", "R5G6B5", {}},
      {"4: mirror", "ARGB32", "ARGB32", {1, 0, 0, 0, 0, 0}},
      {"4: mirror, 24-bit", "RGB24", "RGB24", {1, 0, 0, 0, 0, 0}},
      {"4: skip key", "XRGB32", "XRGB32", {0, 0, 0, 0, 1, 0}},
      {"4: skip key, 16-bit", "X1R5G5B5", "X1R5G5B5", {0, 0, 0, 0, 1, 0}},
      {"5: XRGB to ARGB skipping the key", "XRGB32", "ARGB32", {0, 0, 0, 0, 1, 0}},
      {"6: key to alpha, 32-bit", "XRGB32", "ARGB32", {0, 1, 0, 0, 0, 0}},
      {"6: key to alpha, mirrored", "XRGB32", "ARGB32", {1, 1, 0, 0, 0, 0}},
      {"6: key to alpha, 16-bit", "X1R5G5B5", "A1R5G5B5", {0, 1, 0, 0, 0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ColorData src = find(row.src), dst = find(row.dst);
    // Source pixels made with PackColor, so that unused bits are ones.
    std::vector<uint8_t> source(static_cast<size_t>(kW) * kH * 4);
    std::mt19937 rng(5);
    for (int i = 0; i < kW * kH; ++i) {
      // Every fourth pixel, starting with pixel 0, is the key colour.
      uint32_t v = i % 4 == 0 ? PackColor(&src, 0xFF, 0, 0xFF, 0xFF)
                              : PackColor(&src, rng() & 0xFF, rng() & 0xFF, rng() & 0xFF, rng() & 0xFF);
      vx::image::StorePixel(&source[static_cast<size_t>(i) * src.pixelBytes], src.pixelBytes, v);
    }
    std::vector<uint8_t> special(64 * 8, 0x5C), general(64 * 8, 0x5C);
    const ImageRect rect{0, 0, kW, kH};
    const Modes& m = row.modes;
    // Skipped keys are pixel values of the source format; key to alpha takes 0xRRGGBB.
    const uint32_t key = m.skipKey ? PackColor(&src, 0xFF, 0, 0xFF, 0xFF) : kKey;
    PixelConversion c{.destPixels = special.data(), .destPitch = 64, .destColor = &dst,
                      .srcPixels = source.data(), .srcPitch = kW * src.pixelBytes, .srcColor = &src,
                      .srcRect = &rect, .mirror = m.mirror, .keyToAlpha = m.keyToAlpha, .keyColor = key,
                      .alphaOnly = m.alphaOnly, .alphaFromRed = m.alphaFromRed, .skipKey = m.skipKey};
    ASSERT_EQ(0, ConvertPixels(c));
    c.destPixels = general.data();
    ASSERT_EQ(0, ConvertPixelsGeneral(c));
    EXPECT_EQ(general, special);
    // The key pixels were really skipped or made transparent.
    if (m.skipKey) {
      // Pixel 0 is a key, so its first destination byte must keep the fill.
      EXPECT_EQ(0x5C, special[0]);
    }
    // Mirroring moves pixel 0 to another column, so only the unmirrored layout is checked.
    if (m.keyToAlpha && !m.mirror) {
      EXPECT_EQ(0u, vx::image::LoadPixel(&special[0], dst.pixelBytes) & dst.alphaMask);
    }
  }
}

// Entries 0..4 are black, red, green, blue and white, stored with blue at byte 0 and red at byte
// 2. All later entries are black.
TEST(ConvertPixels, PaletteDestinations) {
  ColorData pal;
  MakePaletteFormat(&pal);
  const uint32_t entries[] = {0x000000, 0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
  for (int i = 0; i < 5; ++i) {
    pal.palette[i * 4 + 0] = static_cast<uint8_t>(entries[i]);
    pal.palette[i * 4 + 1] = static_cast<uint8_t>(entries[i] >> 8);
    pal.palette[i * 4 + 2] = static_cast<uint8_t>(entries[i] >> 16);
  }
  for (int i = 5; i < 256; ++i) std::memcpy(&pal.palette[i * 4], &pal.palette[0], 4);  // all black
  const ImageRect rect{0, 0, 4, 1};

  // 1. Differing palettes: indices remapped to the nearest colour.
  ColorData other;
  MakeGrayFormat(&other);
  const uint8_t grays[4] = {0, 250, 10, 255};
  uint8_t out[4] = {};
  ASSERT_EQ(0, ConvertPixels({.destPixels = out, .destPitch = 4, .destColor = &pal, .srcPixels = grays,
                              .srcPitch = 4, .srcColor = &other, .srcRect = &rect, .remapPalette = 1}));
  // Gray 0 and 10 map to black (index 0, the lowest among the equal black entries), and 250 and
  // 255 map to white (index 4).
  EXPECT_EQ((std::vector<uint8_t>{0, 4, 0, 4}), std::vector<uint8_t>(out, out + 4));

  // 2. Direct colour: nearest entry; a 5-6-5 source is widened first (31 is 255).
  const ColorData rgb565 = Masked(16, 0xF800, 0x7E0, 0x1F, 0);
  const uint16_t src565[4] = {0xF800, 0x07E0, 0x001F, 0x8410};
  ASSERT_EQ(0, ConvertPixels({.destPixels = out, .destPitch = 4, .destColor = &pal, .srcPixels = src565,
                              .srcPitch = 8, .srcColor = &rgb565, .srcRect = &rect}));
  // 0x8410 widens to just over half in each channel, which is nearer white (4) than black.
  EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4}), std::vector<uint8_t>(out, out + 4));

  // 3. Same palettes: indices copied, the largest index returned; a direct-colour source
  //    that reaches this case is refused.
  const uint8_t indices[4] = {3, 9, 1, 0};
  // Index 9 is copied even though its entry is black, and the result is the largest index.
  EXPECT_EQ(9, ConvertPixels({.destPixels = out, .destPitch = 4, .destColor = &pal, .srcPixels = indices,
                              .srcPitch = 4, .srcColor = &pal, .srcRect = &rect, .remapPalette = 1}));
  EXPECT_EQ((std::vector<uint8_t>{3, 9, 1, 0}), std::vector<uint8_t>(out, out + 4));
}

TEST(ConvertPixels, TransparencyRules) {
  ColorData argb, rgb24, xrgb;
  MakeArgb32Format(&argb);
  MakeRgb24Format(&rgb24);
  MakeXrgb32Format(&xrgb);
  const ImageRect rect{0, 0, 3, 1};

  // Key to alpha from RGB24 with magenta: magenta transparent, everything else opaque.
  const uint8_t src[9] = {0xFF, 0x00, 0xFF, 0x10, 0x20, 0x30, 0xFE, 0x00, 0xFF};
  uint32_t out[3] = {};
  ASSERT_EQ(0, ConvertPixels({.destPixels = out, .destPitch = 12, .destColor = &argb, .srcPixels = src,
                              .srcPitch = 9, .srcColor = &rgb24, .srcRect = &rect, .keyToAlpha = 1,
                              .keyColor = 0xFF00FF}));
  // The RGB24 bytes are blue, green, red. The magenta pixel gets alpha 0, while 0xFE red is not
  // the key and stays opaque.
  EXPECT_EQ(0x00FF00FFu, out[0]);
  EXPECT_EQ(0xFF302010u, out[1]);
  EXPECT_EQ(0xFFFF00FEu, out[2]);

  // An alpha image's red channel becomes the alpha of a source without alpha.
  const uint32_t alphaXrgb[3] = {0xFF800000u, 0xFF00FFFFu, 0xFFFF0000u};
  ASSERT_EQ(0, ConvertPixels({.destPixels = out, .destPitch = 12, .destColor = &argb, .srcPixels = src,
                              .srcPitch = 9, .srcColor = &rgb24, .alphaPixels = alphaXrgb, .alphaPitch = 12,
                              .alphaColor = &xrgb, .srcRect = &rect, .keyToAlpha = 1, .keyColor = 0xFF00FF}));
  // Pixel 1's alpha comes from the alpha image's red (0), even though the pixel is not the key.
  EXPECT_EQ(0x80FF00FFu, out[0]);  // the alpha image wins over key to alpha
  EXPECT_EQ(0x00302010u, out[1]);
  EXPECT_EQ(0xFFFF00FEu, out[2]);
  // A gray alpha image reads its palette entry's red.
  ColorData gray;
  MakeGrayFormat(&gray);
  const uint8_t alphaGray[3] = {128, 0, 7};
  ASSERT_EQ(0, ConvertPixels({.destPixels = out, .destPitch = 12, .destColor = &argb, .srcPixels = src,
                              .srcPitch = 9, .srcColor = &rgb24, .alphaPixels = alphaGray, .alphaPitch = 3,
                              .alphaColor = &gray, .srcRect = &rect}));
  // For gray images each palette entry's red equals its index (compare 100 giving 0x646464), so
  // 128 gives alpha 0x80 and 7 gives 0x07.
  EXPECT_EQ(0x80FF00FFu, out[0]);
  EXPECT_EQ(0x07FF00FEu, out[2]);
  // A source with alpha ignores the alpha image.
  const uint32_t srcArgb[3] = {0x11223344u, 0x55667788u, 0x99AABBCCu};
  ASSERT_EQ(0, ConvertPixels({.destPixels = out, .destPitch = 12, .destColor = &argb, .srcPixels = srcArgb,
                              .srcPitch = 12, .srcColor = &argb, .alphaPixels = alphaXrgb, .alphaPitch = 12,
                              .alphaColor = &xrgb, .srcRect = &rect}));
  EXPECT_EQ(0x11223344u, out[0]);

  // Alpha from red and alpha only.
  ASSERT_EQ(0, ConvertPixels({.destPixels = out, .destPitch = 12, .destColor = &argb, .srcPixels = src,
                              .srcPitch = 9, .srcColor = &rgb24, .srcRect = &rect, .alphaOnly = 1,
                              .alphaFromRed = 1}));
  // Only alpha is written, taken from the source's red: 0xFF for pixel 0 and 0x30 for pixel 1; the
  // colour channels are zero.
  EXPECT_EQ(0xFF000000u, out[0]);
  EXPECT_EQ(0x30000000u, out[1]);

  // Widening: 5-bit 31 gives 255, 16 gives 131 (and 6-bit 63 gives 255).
  const ColorData rgb565 = Masked(16, 0xF800, 0x7E0, 0x1F, 0);
  const uint16_t wide[3] = {0xF800, 0x8000 | 0x07E0, 0x0010};
  ASSERT_EQ(0, ConvertPixels({.destPixels = out, .destPitch = 12, .destColor = &argb, .srcPixels = wide,
                              .srcPitch = 6, .srcColor = &rgb565, .srcRect = &rect}));
  EXPECT_EQ(0xFFFF0000u, out[0]);
  // 0x8000 | 0x07E0 has red 16 of 31, giving 0x83, and green 63 of 63, giving 0xFF.
  EXPECT_EQ(0xFF83FF00u, out[1]);
  EXPECT_EQ(0xFF000083u, out[2]);

  // Narrowing truncates; unused bits of 16-bit destinations are set.
  const ColorData x1555 = Masked(16, 0x7C00, 0x3E0, 0x1F, 0);
  uint16_t narrow[3] = {};
  ASSERT_EQ(0, ConvertPixels({.destPixels = narrow, .destPitch = 6, .destColor = &x1555, .srcPixels = srcArgb,
                              .srcPitch = 12, .srcColor = &argb, .srcRect = &rect}));
  // The source's alpha 0x11 is dropped, the unused top bit 0x8000 is set, and each channel keeps
  // its top 5 bits.
  EXPECT_EQ(0x8000 | (0x22 >> 3) << 10 | (0x33 >> 3) << 5 | (0x44 >> 3), narrow[0]);

  // An empty rectangle is refused.
  const ImageRect empty{1, 0, 1, 1};
  // Left equals right, so the rectangle has no width.
  EXPECT_EQ(-1, ConvertPixels({.destPixels = out, .destPitch = 12, .destColor = &argb, .srcPixels = src,
                               .srcPitch = 9, .srcColor = &rgb24, .srcRect = &empty}));
}

}  // namespace
