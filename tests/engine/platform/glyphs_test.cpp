// The glyph source: face lookup and its fallbacks, text metrics, and 1-bit and 17-level
// glyph bitmaps with their metrics.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/glyphs.h"

using namespace vx::platform;

namespace {

// Deleter for FacePtr, so every face a test opens is passed to CloseGlyphFace when its pointer
// leaves scope, even when an ASSERT returns early.
struct FaceCloser {
  void operator()(GlyphFace* f) const { CloseGlyphFace(f); }
};
using FacePtr = std::unique_ptr<GlyphFace, FaceCloser>;

// Wraps OpenGlyphFace in an owning pointer. Tests that pass nothing more get weight 600 and an
// upright face, and info is filled only when a pointer is given.
FacePtr Open(const char16_t* family, int height, int weight = 600, bool italic = false, GlyphFaceInfo* info = nullptr) {
  return FacePtr(OpenGlyphFace(family, height, weight, italic, info));
}

TEST(Glyphs, DefaultNamesResolveToTheGothicFaceAndUnknownNamesFallBack) {
  struct Case {
    const char16_t* name;
    GlyphFaceMatch match;
  };
  // The null, empty and two named cases all count as Requested, and the unknown name gives
  // JapaneseMono. Every case must still report the same family, so the fallback lands on that face
  // too.
  const Case cases[] = {
      {nullptr, GlyphFaceMatch::Requested},
      {u"", GlyphFaceMatch::Requested},
      {u"ＭＳ ゴシック", GlyphFaceMatch::Requested},
      {u"IPAGothic", GlyphFaceMatch::Requested},
      {u"No Such Face 42", GlyphFaceMatch::JapaneseMono},
  };
  for (const Case& c : cases) {
    GlyphFaceInfo info{};
    FacePtr face = Open(c.name, 16, 600, false, &info);
    ASSERT_TRUE(face) << (c.name ? "named" : "null");
    EXPECT_EQ(info.match, c.match);
    EXPECT_EQ(std::u16string(info.family), u"IPAGothic");
  }
  // A height of zero yields no face, so Open returns an empty pointer.
  EXPECT_FALSE(Open(nullptr, 0));
}

TEST(Glyphs, TextMetricsFollowTheCellHeight) {
  // At each height the reported height may be one pixel off the request. Ascent plus descent must
  // equal it exactly, and the widest character must be at least half the height (8 gives at least
  // 4).
  for (int height : {8, 16, 24, 40}) {
    FacePtr face = Open(nullptr, height);
    ASSERT_TRUE(face);
    GlyphTextMetrics tm{};
    ASSERT_EQ(GetGlyphTextMetrics(face.get(), &tm), 0);
    EXPECT_NEAR(tm.height, height, 1) << height;
    EXPECT_EQ(tm.ascent + tm.descent, tm.height);
    EXPECT_GE(tm.internalLeading, 0);
    EXPECT_GE(tm.maxCharWidth, height / 2);
  }
}

TEST(Glyphs, BitmapsInBothFormatsAgreeWithTheirMetrics) {
  FacePtr face = Open(nullptr, 24, 400);
  ASSERT_TRUE(face);
  GlyphMetrics mono{}, gray{};
  std::vector<uint8_t> bits(8192), levels(8192);
  const int monoSize = RenderGlyph(face.get(), u'A', GlyphBitmapFormat::Mono, &mono, bits.data(), 8192);
  const int graySize = RenderGlyph(face.get(), u'A', GlyphBitmapFormat::Gray17, &gray, levels.data(), 8192);
  ASSERT_GT(monoSize, 0);
  ASSERT_GT(graySize, 0);
  // Mono rows are padded to whole 32-bit words. A 13-pixel-wide box takes (13+31)/32 = 1 word, or
  // 4 bytes, per row, so 13 rows need 52 bytes.
  EXPECT_EQ(monoSize, ((mono.blackBoxX + 31) / 32) * 4 * mono.blackBoxY);
  // Gray rows use one byte per pixel, padded to a multiple of four: a width of 13 rounds to 16, so
  // 13 rows need 208 bytes.
  EXPECT_EQ(graySize, ((gray.blackBoxX + 3) & ~3) * gray.blackBoxY);
  // A null buffer with size 0 returns only the size needed. A buffer one byte short is refused
  // with -1.
  EXPECT_EQ(RenderGlyph(face.get(), u'A', GlyphBitmapFormat::Mono, &mono, nullptr, 0), monoSize);
  EXPECT_EQ(RenderGlyph(face.get(), u'A', GlyphBitmapFormat::Mono, &mono, bits.data(), monoSize - 1), -1);
  EXPECT_EQ(mono.cellIncX, gray.cellIncX);
  EXPECT_GT(mono.originY, 0);
  int maxLevel = 0, set = 0;
  for (int i = 0; i < graySize; ++i) maxLevel = std::max<int>(maxLevel, levels[i]);
  for (int i = 0; i < monoSize; ++i) set += __builtin_popcount(bits[i]);
  // The 17 levels run from 0 to 16, so a fully covered pixel of 'A' reaches 16. More than 20 set
  // bits shows the mono glyph was actually drawn.
  EXPECT_EQ(maxLevel, 16);
  EXPECT_GT(set, 20);

  // A space advances; a code the face lacks draws its missing-glyph box.
  GlyphMetrics space{};
  EXPECT_GE(RenderGlyph(face.get(), u' ', GlyphBitmapFormat::Mono, &space, bits.data(), 8192), 0);
  EXPECT_GT(space.cellIncX, 0);
  GlyphMetrics missing{};
  // The face has no glyph for 0xFFFF, yet RenderGlyph must still succeed rather than fail.
  EXPECT_GE(RenderGlyph(face.get(), 0xFFFF, GlyphBitmapFormat::Gray17, &missing, levels.data(), 8192), 0);
}

TEST(Glyphs, BoldIsSynthesisedAndItalicSheared) {
  FacePtr regular = Open(nullptr, 24, 400), bold = Open(nullptr, 24, 700), italic = Open(nullptr, 24, 400, true);
  GlyphMetrics r{}, b{}, i{};
  // Only the metrics are wanted here, so a null buffer and size 0 skip the bitmap.
  RenderGlyph(regular.get(), u'l', GlyphBitmapFormat::Mono, &r, nullptr, 0);
  RenderGlyph(bold.get(), u'l', GlyphBitmapFormat::Mono, &b, nullptr, 0);
  RenderGlyph(italic.get(), u'l', GlyphBitmapFormat::Mono, &i, nullptr, 0);
  // Synthetic bold widens both the advance, by exactly one pixel, and the ink box. The italic
  // shear widens only the ink box and keeps the advance.
  EXPECT_EQ(b.cellIncX, r.cellIncX + 1);
  EXPECT_GT(b.blackBoxX, r.blackBoxX);
  EXPECT_GT(i.blackBoxX, r.blackBoxX);  // the upright stroke leans
  EXPECT_EQ(i.cellIncX, r.cellIncX);
}

}  // namespace
