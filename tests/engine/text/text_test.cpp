// Fonts and text drawing on a running engine: the glyph cache's cells, eviction and edge
// cells, string preparation, tinting, the handle limit, a lost cache texture, and a small
// golden image of the game's score line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/graphics/graphics_fixture.h"
#include "platform/glyphs.h"
#include "support/file_bytes.h"
#include "text/text.h"

using vx::text::CharEntry;
using vx::text::FontOf;
using vx::text::FontRecord;
using vx::text::GlyphEntry;

namespace {

// Helpers for tests on a running engine. They compare a font's cached cells in its staging image
// against bitmaps rendered straight from the platform glyph source, and count lit pixels in
// read-back frames. Those frames are indexed as rows of 400 pixels.
class TextTest : public GraphicsTest {
 protected:
  // The record behind the default handle, so a test can inspect the cache fields (codeSlots,
  // nextGlyph, cellCount) directly.
  FontRecord* Default() { return FontOf(GetDefaultFont()); }

  // The cell's pixels in the staging image: 1 where the glyph (left half) has any alpha.
  static std::vector<int> CellBits(const FontRecord* f, const GlyphEntry* e, int half = 0) {
    std::vector<int> bits;
    // Each cell's glyph starts one pixel in from the cell's corner. A half of 1 moves right by
    // texWidth into the second half of the staging image, which is twice as wide. Bits come out
    // row by row, width × height of them.
    const int x0 = vx::text::CellX(f, e->cell) + 1 + half * f->texWidth, y0 = vx::text::CellY(f, e->cell) + 1;
    for (int y = 0; y < e->height; ++y)
      for (int x = 0; x < e->width; ++x) {
        const auto* row = reinterpret_cast<const uint16_t*>(static_cast<const uint8_t*>(f->staging.pixels) +
                                                            (y0 + y) * f->staging.pitch);
        // Staging pixels are 16-bit. Antialiased types (bit value 2) count any nonzero top nibble,
        // while others test only the top bit. So 0x7FFF counts as lit for an antialiased font but
        // not for a plain one.
        bits.push_back((row[x0 + x] & (f->fontType & 2 ? 0xF000 : 0x8000)) != 0 ? 1 : 0);
      }
    return bits;
  }

  // The same glyph rendered straight from the platform glyph source.
  static std::vector<int> SourceBits(const FontRecord* f, char16_t code) {
    vx::platform::GlyphMetrics m{};
    std::vector<uint8_t> buffer(4096);
    // The 4096-byte buffer is assumed to hold any mono glyph of these sizes. A result of 0 or
    // less, as for a glyph with no pixels, yields an empty vector.
    const int n = vx::platform::RenderGlyph(f->face, code, vx::platform::GlyphBitmapFormat::Mono, &m, buffer.data(),
                                            static_cast<int>(buffer.size()));
    std::vector<int> bits;
    if (n <= 0) return bits;
    // Mono rows are padded to 32 bits, so a 9-pixel-wide box uses a 4-byte pitch and a 33-pixel
    // one uses 8.
    const int pitch = ((m.blackBoxX + 31) / 32) * 4;
    for (int y = 0; y < m.blackBoxY; ++y)
      for (int x = 0; x < m.blackBoxX; ++x) bits.push_back((buffer[y * pitch + (x >> 3)] >> (7 - (x & 7))) & 1);
    return bits;
  }

  // A null buffer of size 0 asks only for the metrics, and the render result is ignored.
  static vx::platform::GlyphMetrics SourceMetrics(const FontRecord* f, char16_t code) {
    vx::platform::GlyphMetrics m{};
    vx::platform::RenderGlyph(f->face, code, vx::platform::GlyphBitmapFormat::Mono, &m, nullptr, 0);
    return m;
  }

  // Counts nonzero values, so it also serves for the 0/1 vectors built from CellBits.
  int LitCount(const std::vector<uint32_t>& pixels) {
    int n = 0;
    for (uint32_t p : pixels) n += p != 0;
    return n;
  }
};

TEST_F(TextTest, DefaultFontIsTheGothicFaceAtSixteenWithLifecycleLines) {
  ASSERT_EQ(IsValidFont(GetDefaultFont()), 1);
  // The buffer starts with 'x', so the 0 expected below proves the call wrote an empty face name.
  char16_t face[257] = {u'x'};
  int size = 0, thickness = 0;
  ASSERT_EQ(GetFontInfo(GetDefaultFont(), face, &size, &thickness), 0);
  EXPECT_EQ(face[0], 0);
  EXPECT_EQ(size, 16);
  EXPECT_EQ(thickness, 6);
  EXPECT_EQ(Default()->fontType, 0);
  EXPECT_EQ(Default()->edgeSize, 1);
  // The width is a multiple of 8 and never less than the height, which matches the cell rounding
  // traced in the edge-cell test.
  EXPECT_EQ(Default()->cellWidth % 8, 0);
  EXPECT_GE(Default()->cellWidth, Default()->cellHeight);
  const std::string log = LogText();
  // On failure the whole log is printed to show which lines were written.
  EXPECT_EQ(Count(log, "フォントの初期化を行います"), 1) << log;
  EXPECT_EQ(Count(log, "フォントの初期化は正常に終了しました"), 1);
  // Ending the engine writes the second message again, so it now appears twice.
  EndEngine();
  EXPECT_EQ(Count(LogText(), "フォントの初期化は正常に終了しました"), 2);
}

TEST_F(TextTest, ScoreFormatDrawsTenGlyphsWhoseCellsHoldTheDigits) {
  // "%010d" with 1200 gives "0000001200": ten glyphs drawn from only three distinct codes.
  ASSERT_EQ(DrawTextFormat(10, 10, MakeColor(255, 255, 255), u"%010d", 1200), 0);
  FontRecord* f = Default();
  for (char16_t c : std::u16string(u"0012")) {
    // codeSlots is indexed by UTF-16 code. Looping over "0012" visits '0' twice, which is
    // harmless.
    ASSERT_EQ(f->codeSlots[c].cached, 1) << static_cast<int>(c);
    const GlyphEntry* e = f->codeSlots[c].glyph;
    EXPECT_EQ(CellBits(f, e), SourceBits(f, c)) << static_cast<int>(c);
  }
  EXPECT_EQ(f->nextGlyph, 3);  // '0', '1', '2' once each
  const std::vector<uint32_t> pixels = ReadBack();
  // Ten glyph boxes side by side, each with lit pixels.
  int pen = 10;
  const char16_t* digits = u"0000001200";
  for (int i = 0; i < 10; ++i) {
    const GlyphEntry* e = f->codeSlots[digits[i]].glyph;
    int lit = 0;
    for (int y = 0; y < e->height; ++y)
      for (int x = 0; x < e->width; ++x) lit += pixels[(10 + e->top + y) * 400 + pen + e->originX + x] != 0;
    EXPECT_GT(lit, 0) << i;
    // Each drawn box must light exactly as many pixels as its cached cell holds. The lambda turns
    // the 0/1 bits into the vector type LitCount takes.
    EXPECT_EQ(lit, LitCount([&] {
                std::vector<uint32_t> v;
                for (int b : CellBits(f, e)) v.push_back(static_cast<uint32_t>(b));
                return v;
              }()))
        << i;
    pen += e->advance;
  }
}

TEST_F(TextTest, SpaceAdvancesWithoutDrawingAndSurrogatePairsAreSkipped) {
  const Handle font = GetDefaultFont();
  // Runs called with 0 first and colour 0 only measure here, and the result is the run's width in
  // pixels.
  const int a = RenderGlyphRun(0, 0, 0, 0, 1, 1, u"A", 0, nullptr, nullptr, font, 0, -1, 0, nullptr);
  const int b = RenderGlyphRun(0, 0, 0, 0, 1, 1, u"B", 0, nullptr, nullptr, font, 0, -1, 0, nullptr);
  const int space = RenderGlyphRun(0, 0, 0, 0, 1, 1, u" ", 0, nullptr, nullptr, font, 0, -1, 0, nullptr);
  EXPECT_EQ(space, SourceMetrics(Default(), u' ').cellIncX);
  EXPECT_GT(space, 0);
  // The space's advance lies between A and B, so the widths simply add up.
  EXPECT_EQ(RenderGlyphRun(0, 0, 0, 0, 1, 1, u"A B", 0, nullptr, nullptr, font, 0, -1, 0, nullptr), a + space + b);

  // Three ASCII spaces and the ideographic space U+3000 advance the pen but light nothing.
  ASSERT_EQ(DrawTextWithFont(5, 5, u"   \u3000", MakeColor(255, 255, 255), font), 0);
  EXPECT_EQ(LitCount(ReadBack()), 0);

  CharEntry* entries = nullptr;
  int count = 0;
  // The surrogate pair is dropped during preparation: three code units come out as two entries,
  // and the high half never gets a cache slot.
  ASSERT_EQ(vx::text::PrepareString(-1, font, u"a\U0001F600b", &entries, &count), 0);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(entries[0].code, u'a');
  EXPECT_EQ(entries[1].code, u'b');
  vx::text::ReleaseEntries(entries);
  EXPECT_EQ(Default()->codeSlots[0xD83D].cached, 0);
  // The dropped pair contributes no width at all.
  EXPECT_EQ(RenderGlyphRun(0, 0, 0, 0, 1, 1, u"a\U0001F600b", 0, nullptr, nullptr, font, 0, -1, 0, nullptr),
            RenderGlyphRun(0, 0, 0, 0, 1, 1, u"ab", 0, nullptr, nullptr, font, 0, -1, 0, nullptr));
  // A lone high surrogate is a character of its own (the face's missing-glyph box).
  EXPECT_GT(RenderGlyphRun(0, 0, 0, 0, 1, 1, u"\xD83D", 0, nullptr, nullptr, font, 0, -1, 0, nullptr), 0);
  // An empty text draws nothing and returns 0.
  EXPECT_EQ(DrawTextWithFont(5, 5, u"", MakeColor(255, 255, 255), font), 0);
  // A line feed and codes the face lacks are characters in line, drawn as the face gives them.
  for (const char16_t* text : {u"a\nb", u"a\uFFFFb", u"a\uE000b", u"\xDC00"}) {
    EXPECT_EQ(DrawTextWithFont(5, 5, text, MakeColor(255, 255, 255), font), 0);
    int expected = 0;
    // Each code unit is measured on its own, including the line feed and the lone low surrogate,
    // and the widths are summed.
    for (const char16_t* c = text; *c; ++c) expected += SourceMetrics(Default(), *c).cellIncX;
    EXPECT_EQ(RenderGlyphRun(0, 0, 0, 0, 1, 1, text, 0, nullptr, nullptr, font, 0, -1, 0, nullptr), expected);
  }
}

TEST_F(TextTest, MoreDistinctCharactersThanCellsKeepsTheMostRecent) {
  // Asks for a small cache. The test then checks that the cellCount it got lies in 20..99.
  const FontCacheOptions options{0, 20};
  const Handle font = CreateFontToHandle(&options, nullptr, 16, -1, 0, -1, -1, 0);
  ASSERT_GE(font, 0);
  FontRecord* f = FontOf(font);
  const int cells = f->cellCount;
  ASSERT_GE(cells, 20);
  ASSERT_LT(cells, 100);
  std::u16string text;
  // There are seven more distinct ideographs, starting at U+4E00, than the cache has cells.
  for (int i = 0; i < cells + 7; ++i) text += static_cast<char16_t>(0x4E00 + i);
  // One preparation caches only the first cellCount of them.
  CharEntry* entries = nullptr;
  int count = 0;
  ASSERT_EQ(vx::text::PrepareString(-1, font, text.c_str(), &entries, &count), 0);
  vx::text::ReleaseEntries(entries);
  // All entries are still returned, even though only the first cellCount codes got cells.
  EXPECT_EQ(count, cells + 7);
  EXPECT_EQ(f->codeSlots[0x4E00].cached, 1);
  EXPECT_EQ(f->codeSlots[0x4E00 + cells].cached, 0);
  // Drawing fetches the rest one by one; the ring then holds exactly the last cellCount.
  ASSERT_EQ(DrawTextWithFont(0, 100, text.c_str(), MakeColor(255, 255, 255), font), 0);
  // The ring overwrote the oldest cells. With 30 cells, codes +0..+36 were drawn, so +7..+36
  // remain and +0..+6 are no longer cached.
  for (int i = 0; i < cells + 7; ++i) EXPECT_EQ(f->codeSlots[0x4E00 + i].cached, i >= 7 ? 1 : 0) << i;
  for (int i = 7; i < cells + 7; ++i) {
    const GlyphEntry* e = f->codeSlots[0x4E00 + i].glyph;
    // Each surviving entry points back at its own code's slot, and its cell holds that code's
    // bitmap rather than an evicted one's.
    EXPECT_EQ(e->slot, &f->codeSlots[0x4E00 + i]);
    EXPECT_EQ(CellBits(f, e), SourceBits(f, static_cast<char16_t>(0x4E00 + i))) << i;
  }
  DeleteFontHandle(font);
}

TEST_F(TextTest, EdgeCellsGrowByTwiceTheEdgeSizeAndStampTheOutline) {
  const Handle plain = CreateFontToHandle(nullptr, nullptr, 20, -1, 0, -1, -1, 0);
  ASSERT_GE(plain, 0);
  vx::platform::GlyphTextMetrics tm{};
  vx::platform::GetGlyphTextMetrics(FontOf(plain)->face, &tm);
  for (int edge = 1; edge <= 5; ++edge) {
    const Handle font = CreateFontToHandle(nullptr, nullptr, 20, -1, kFontTypeEdge, -1, edge, 0);
    ASSERT_GE(font, 0) << edge;
    const FontRecord* f = FontOf(font);
    // Width is maxCharWidth + 2 + 2·edge rounded up to a multiple of 8, and height is rounded up
    // to even. With maxCharWidth 19, height 21 and edge 3, that gives (34 & ~7) = 32 and (28 & ~1)
    // = 28, and the width stays 32.
    int width = (tm.maxCharWidth + 2 + 2 * edge + 7) & ~7;
    const int height = (tm.height + 2 * edge + 1) & ~1;
    if (width < height) width = height;
    EXPECT_EQ(f->cellWidth, width) << edge;
    EXPECT_EQ(f->cellHeight, height) << edge;
    // The staging image holds the glyph half and the edge half side by side.
    EXPECT_EQ(f->texWidth * 2, f->staging.width);
    DeleteFontHandle(font);
  }
  // Stamp sizes: the four neighbours, then the masks, then the whole square.
  const int expected[] = {4, 21, 29, 69, 121};
  for (int edge = 1; edge <= 5; ++edge) {
    int n = 0;
    for (int dy = -edge; dy <= edge; ++dy)
      for (int dx = -edge; dx <= edge; ++dx) n += vx::text::EdgeStampHit(edge, dx, dy);
    EXPECT_EQ(n, expected[edge - 1]) << edge;
  }
  // An edge size above 1 sets the edge bit by itself; the edge half shows the outline colour.
  const Handle edged = CreateFontToHandle(nullptr, nullptr, 20, -1, 0, -1, 2, 0);
  ASSERT_GE(edged, 0);
  // The font type 0 passed in was turned into kFontTypeEdge because the edge size is 2.
  EXPECT_EQ(FontOf(edged)->fontType, kFontTypeEdge);
  // The sixth argument is the outline colour.
  ASSERT_EQ(DrawTextWithFont(10, 10, u"I", MakeColor(255, 255, 255), edged, MakeColor(255, 0, 0)), 0);
  const std::vector<uint32_t> pixels = ReadBack();
  int red = 0, white = 0;
  // Read-back pixels carry no alpha byte, unlike MakeColor's 0xFF top byte, so white reads as
  // 0xFFFFFF. The outline of "I" covers more pixels than its body.
  for (uint32_t p : pixels) red += p == 0xFF0000, white += p == 0xFFFFFF;
  EXPECT_GT(white, 0);
  EXPECT_GT(red, white);
}

TEST_F(TextTest, TextIsTintedByTheDrawBrightness) {
  // MakeColor fills the top byte with 0xFF.
  EXPECT_EQ(MakeColor(255, 255, 0), 0xFFFFFF00u);
  EXPECT_EQ(MakeColor(255, 255, 255), 0xFFFFFFFFu);
  int r = 0, g = 0, b = 0;
  SplitColor(MakeColor(12, 200, 255), &r, &g, &b);
  EXPECT_EQ(r, 12);
  EXPECT_EQ(g, 200);
  EXPECT_EQ(b, 255);
  SetBrightness(128, 128, 128);
  ASSERT_EQ(DrawTextFormat(10, 10, MakeColor(255, 255, 0), u"Score"), 0);
  const uint8_t* bright = vx::graphics::Settings().drawBright;
  EXPECT_EQ(bright[0], 128);  // restored after the text
  int lit = 0;
  for (uint32_t p : ReadBack()) {
    if (!p) continue;
    ++lit;
    // At brightness 128, each channel of 255 reads back as 0x80. Every lit pixel must be exactly
    // 0x808000, with no partial pixels from the plain default font.
    EXPECT_EQ(p, 0x808000u);
  }
  EXPECT_GT(lit, 20);
}

TEST_F(TextTest, BadHandlesAndTheHandleLimitFailWithTheirMessages) {
  // A handle of -1 fails, and this is the first of the three logged handle errors.
  EXPECT_EQ(DrawTextWithFont(0, 0, u"x", 0, -1), -1);
  const Handle font = CreateFontToHandle(nullptr, nullptr, 12, -1, 0, -1, -1, 0);
  ASSERT_GE(font, 0);
  int lost = 5;
  ASSERT_EQ(SetFontLostFlag(font, &lost), 0);
  // The flag is cleared at once and set to 1 when the font is deleted.
  EXPECT_EQ(lost, 0);
  ASSERT_EQ(DeleteFontHandle(font), 0);
  EXPECT_EQ(lost, 1);
  EXPECT_EQ(IsValidFont(font), 0);
  EXPECT_EQ(DrawTextWithFont(0, 0, u"x", 0, font), -1);
  EXPECT_EQ(GetFontSize(font), -1);
  // Three calls log the message: the two draws and GetFontSize. IsValidFont returns 0 without
  // adding a line.
  EXPECT_EQ(Count(LogText(), "フォントハンドル値が異常です"), 3);

  const FontCacheOptions small{0, 4};
  std::vector<Handle> made;
  Handle h;
  while ((h = CreateFontToHandle(&small, nullptr, 8, -1, 0, -1, -1, 0)) >= 0 && made.size() < 50) made.push_back(h);
  EXPECT_EQ(made.size(), 39u);  // the default font holds the fortieth
  EXPECT_EQ(h, -1);
  EXPECT_NE(LogText().find("フォントハンドルの数が限界数( 40 )に達していて新たなハンドルを作成できません"), std::string::npos);
  for (Handle m : made) DeleteFontHandle(m);
}

TEST_F(TextTest, UnknownFaceFallsBackAndLogsTheFaceTaken) {
  const Handle font = CreateFontToHandle(nullptr, u"No Such Face 42", 16, -1, 0, -1, -1, 0);
  ASSERT_GE(font, 0);
  EXPECT_NE(LogText().find("No Such Face 42"), std::string::npos);
  char16_t face[257] = {};
  GetFontInfo(font, face, nullptr, nullptr);
  // The requested name is reported back, not the face actually taken. Null size and thickness
  // pointers are accepted.
  EXPECT_EQ(std::u16string(face), u"No Such Face 42");
  EXPECT_EQ(DrawTextWithFont(0, 0, u"ok", MakeColor(255, 255, 255), font), 0);
}

TEST_F(TextTest, LostCacheTextureIsRecreatedAndDrawsTheSamePixels) {
  ASSERT_EQ(DrawTextFormat(10, 10, MakeColor(255, 255, 255), u"Score %d", 1200), 0);
  const std::vector<uint32_t> before = ReadBack();
  ClearScreen();
  DeleteAllGraphs();
  // Deleting all graphs also marks the default font's cache texture as lost.
  EXPECT_EQ(Default()->cacheLost, 1);
  ASSERT_EQ(DrawTextFormat(10, 10, MakeColor(255, 255, 255), u"Score %d", 1200), 0);
  // The next draw rebuilds the cache, clears the flag, and must reproduce the earlier frame pixel
  // for pixel.
  EXPECT_EQ(Default()->cacheLost, 0);
  EXPECT_EQ(ReadBack(), before);
  EXPECT_GT(LitCount(before), 50);
  // A device restored after loss makes the caches again as well.
  ASSERT_EQ(vx::RestoreLostDevice(), 0);
  ClearScreen();
  ASSERT_EQ(DrawTextFormat(10, 10, MakeColor(255, 255, 255), u"Score %d", 1200), 0);
  EXPECT_EQ(ReadBack(), before);
}

TEST_F(TextTest, FormatResultsLongerThanTheBufferAreCut) {
  std::u16string wide(3000, u'.');
  ASSERT_EQ(DrawTextFormat(0, 0, MakeColor(255, 255, 255), u"%s", wide.c_str()), 0);
  const Handle font = GetDefaultFont();
  const int dot = RenderGlyphRun(0, 0, 0, 0, 1, 1, u".", 0, nullptr, nullptr, font, 0, -1, 0, nullptr);
  // The 2047 argument limits the measured run to its first 2047 characters, so it measures 2047
  // dots.
  EXPECT_EQ(RenderGlyphRun(0, 0, 0, 0, 1, 1, wide.c_str(), 0, nullptr, nullptr, font, 0, 2047, 0, nullptr), 2047 * dot);
}

// The score line of the game's screen in the default font, against a picture kept as text
// ('#' lit, '.' dark). VEXIL_WRITE_GOLDEN=1 writes the file instead.
TEST_F(TextTest, ScoreLineMatchesTheGoldenImageAndSitsOnOneBaseline) {
  const uint32_t white = MakeColor(255, 255, 255);
  ASSERT_EQ(DrawTextFormat(2, 2, white, u"Score"), 0);
  ASSERT_EQ(DrawTextFormat(2, 22, white, u"%010d", 1200), 0);
  const std::vector<uint32_t> pixels = ReadBack();
  std::ostringstream picture;
  // Only the top-left 100×42 region is pictured, which covers both lines drawn at y 2 and y 22.
  for (int y = 0; y < 42; ++y) {
    for (int x = 0; x < 100; ++x) picture << (pixels[y * 400 + x] ? '#' : '.');
    picture << '\n';
  }
  const std::string path = std::string(VEXIL_SOURCE_DIR) + "/tests/engine/text/golden_score_line.txt";
  // In write mode the file is written before it is read back, so the comparison below passes
  // against it.
  if (const char* w = std::getenv("VEXIL_WRITE_GOLDEN"); w && *w == '1') {
    vx::testing::WriteFileBytes(path, picture.str());
  }
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  std::stringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(picture.str(), expected.str());

  // Every digit's lowest lit row is the baseline row, and pens advance by the face's increments.
  const FontRecord* f = Default();
  vx::platform::GlyphTextMetrics tm{};
  vx::platform::GetGlyphTextMetrics(f->face, &tm);
  // The baseline is the row under the ascent; a glyph's box ends originY - blackBoxY above it.
  const int baseline = 22 - f->heightAdjust / 2 + tm.ascent;
  int pen = 2;
  for (char16_t c : std::u16string(u"0000001200")) {
    const vx::platform::GlyphMetrics m = SourceMetrics(f, c);
    int lowest = -1, highest = -1;
    // Only the glyph's own columns at the current pen are scanned. Rows rise in order, so lowest
    // ends on the last lit row and highest on the first.
    for (int y = 20; y < 42; ++y)
      for (int x = pen + m.originX; x < pen + m.originX + m.blackBoxX; ++x)
        if (pixels[y * 400 + x]) {
          lowest = y;
          if (highest < 0) highest = y;
        }
    EXPECT_EQ(lowest, baseline - (m.originY - m.blackBoxY) - 1) << static_cast<int>(c);
    EXPECT_EQ(highest, baseline - m.originY) << static_cast<int>(c);
    // Every digit's box ends the same distance above the baseline as '0' does.
    EXPECT_EQ(m.originY - m.blackBoxY, SourceMetrics(f, u'0').originY - SourceMetrics(f, u'0').blackBoxY);
    // A cached glyph's top is measured from the cell's top, so adding originY reaches the ascent.
    EXPECT_EQ(f->codeSlots[c].glyph->top + m.originY, tm.ascent);
    pen += m.cellIncX;
  }
  // The measured run equals the sum of cell increments, which is the pen's travel from x 2.
  EXPECT_EQ(RenderGlyphRun(0, 0, 0, 0, 1, 1, u"0000001200", 0, nullptr, nullptr, GetDefaultFont(), 0, -1, 0, nullptr),
            pen - 2);
}

TEST_F(TextTest, FontsOfOneTextureSizeKeepTheirOwnCells) {
  // Uploads go through staging textures shared by every texture of a size: a new glyph of one
  // font must not bring another font's cells into its texture.
  const uint32_t white = MakeColor(255, 255, 255);
  ASSERT_EQ(DrawTextFormat(10, 10, white, u"Score"), 0);
  const std::vector<uint32_t> first = ReadBack();
  // A second face setting at the same size, thickness 2, is created. Its cache texture is asserted
  // to be the same width as the default font's.
  const Handle other = CreateFontToHandle(nullptr, nullptr, 16, 2, 0, -1, -1, 0);
  ASSERT_GE(other, 0);
  ASSERT_EQ(FontOf(other)->texWidth, Default()->texWidth);
  ClearScreen();
  ASSERT_EQ(DrawTextWithFont(10, 100, u"WXYZ", white, other), 0);
  ClearScreen();
  ASSERT_EQ(DrawTextFormat(10, 10, white, u"Score"), 0);
  // Drawing with the other font in between must leave the default font's cells, and so its pixels,
  // unchanged.
  EXPECT_EQ(ReadBack(), first);
}

TEST_F(TextTest, ScaledAndVerticalRunsMeasureAndDraw) {
  const Handle font = GetDefaultFont();
  const uint32_t white = MakeColor(255, 255, 255);
  const int plain = RenderGlyphRun(0, 0, 0, 0, 1, 1, u"Hold", 0, nullptr, nullptr, font, 0, -1, 0, nullptr);
  int size[2] = {};
  // With the scaled arguments 1, 2, 2, the width doubles. The size array receives the width first
  // and cellHeight second.
  EXPECT_EQ(RenderGlyphRun(0, 0, 0, 1, 2, 2, u"Hold", 0, nullptr, nullptr, font, 0, -1, 0, size), 2 * plain);
  EXPECT_EQ(size[0], 2 * plain);
  EXPECT_EQ(size[1], Default()->cellHeight);
  // The vertical flag swaps the two sizes, but the run's return value stays its length along the
  // text.
  EXPECT_EQ(RenderGlyphRun(0, 0, 0, 0, 1, 1, u"Hold", 0, nullptr, nullptr, font, 0, -1, 1, size), plain);
  EXPECT_EQ(size[0], Default()->cellHeight);
  EXPECT_EQ(size[1], plain);
  // A length of 2 measures only "Ho".
  EXPECT_EQ(RenderGlyphRun(0, 0, 0, 0, 1, 1, u"Hold", 0, nullptr, nullptr, font, 0, 2, 0, nullptr),
            RenderGlyphRun(0, 0, 0, 0, 1, 1, u"Ho", 0, nullptr, nullptr, font, 0, -1, 0, nullptr));

  // Twice the size lights about four times the pixels, in a box twice as large.
  ASSERT_EQ(RenderGlyphRun(1, 10, 10, 0, 1, 1, u"Hold", white, nullptr, nullptr, font, 0, -1, 0, nullptr), plain);
  const int one = LitCount(ReadBack());
  ClearScreen();
  ASSERT_EQ(RenderGlyphRun(1, 10, 10, 1, 2, 2, u"Hold", white, nullptr, nullptr, font, 0, -1, 0, nullptr), 2 * plain);
  const int two = LitCount(ReadBack());
  // The test expects exactly four times the lit pixels, not just about four.
  EXPECT_EQ(two, 4 * one);

  // Vertical text runs downwards: its lit pixels span more rows than columns.
  ClearScreen();
  // The seventh argument selects vertical drawing.
  ASSERT_EQ(DrawTextWithFont(100, 100, u"Hold", white, font, 0, 1), 0);
  const std::vector<uint32_t> pixels = ReadBack();
  int left = 400, right = -1, top = 600, bottom = -1;
  for (int y = 0; y < 600; ++y)
    for (int x = 0; x < 400; ++x)
      if (pixels[y * 400 + x]) left = std::min(left, x), right = std::max(right, x), top = std::min(top, y), bottom = std::max(bottom, y);
  EXPECT_EQ(LitCount(pixels), one);
  EXPECT_GT(bottom - top, 2 * (right - left));
  EXPECT_GE(top, 100);
  // The text stays within plain pixels below y 100 and within one cellHeight to the right of x
  // 100.
  EXPECT_LE(bottom, 100 + plain);
  EXPECT_GE(left, 100);
  EXPECT_LE(right, 100 + Default()->cellHeight);
}

TEST_F(TextTest, MaskedTextRightOfTheClipDrawsNothing) {
  ASSERT_EQ(BeginMaskLayer(), 0);
  SetClipRect(0, 0, 100, 100);
  // Text starting at x 100, on the clip's right bound, must light nothing, just like text at 150.
  EXPECT_EQ(DrawTextWithFont(100, 10, u"Next", MakeColor(255, 255, 255), GetDefaultFont()), 0);
  EXPECT_EQ(DrawTextWithFont(150, 10, u"Next", MakeColor(255, 255, 255), GetDefaultFont()), 0);
  EndMaskLayer();
  ResetClipRect();
  EXPECT_EQ(LitCount(ReadBack()), 0);
}

TEST_F(TextTest, RecreatingAndRefreshingFontsKeepsHandlesAndSettings) {
  // The last argument sets italic, checked below as f->italic.
  const Handle font = CreateFontToHandle(nullptr, nullptr, 20, 4, kFontTypeAntialias, -1, -1, 1);
  ASSERT_GE(font, 0);
  ASSERT_EQ(SetFontSpacing(3, font), 0);
  ASSERT_EQ(DrawTextWithFont(0, 0, u"abc", MakeColor(255, 255, 255), font), 0);
  const int width = RenderGlyphRun(0, 0, 0, 0, 1, 1, u"abc", 0, nullptr, nullptr, font, 0, -1, 0, nullptr);
  // Recreation keeps the handle and every setting, including the spacing set afterwards, but
  // starts with an empty cache.
  ASSERT_EQ(RecreateAllFonts(), 0);
  ASSERT_EQ(IsValidFont(font), 1);
  const FontRecord* f = FontOf(font);
  EXPECT_EQ(f->size, 20);
  EXPECT_EQ(f->thickness, 4);
  EXPECT_EQ(f->fontType, kFontTypeAntialias);
  EXPECT_EQ(f->italic, 1);
  EXPECT_EQ(f->spacing, 3);
  EXPECT_EQ(f->codeSlots[u'a'].cached, 0);  // a fresh cache
  // The width, spacing included, is the same after recreation.
  EXPECT_EQ(RenderGlyphRun(0, 0, 0, 0, 1, 1, u"abc", 0, nullptr, nullptr, font, 0, -1, 0, nullptr), width);

  // The default font follows the default settings; unchanged settings keep it.
  const Handle before = GetDefaultFont();
  // Refreshing with unchanged default settings keeps the same handle.
  ASSERT_EQ(RefreshDefaultFont(), 0);
  EXPECT_EQ(GetDefaultFont(), before);
  // A new default size replaces the handle, and the old one becomes invalid.
  ASSERT_EQ(SetDefaultFont(nullptr, 24, -1), 0);
  EXPECT_NE(GetDefaultFont(), before);
  EXPECT_EQ(IsValidFont(before), 0);
  EXPECT_EQ(GetFontSize(GetDefaultFont()), 24);
}

TEST_F(TextTest, AntialiasedEdgeCoverageFollowsTheBlendRule) {
  const Handle font = CreateFontToHandle(nullptr, nullptr, 24, -1, kFontTypeAntialiasEdge, -1, 1, 0);
  ASSERT_GE(font, 0);
  const CharEntry one{u'O', 0, 0};
  // One character is cached directly, bypassing any draw.
  const GlyphEntry* e = vx::text::CacheCharacters(font, 1, &one);
  ASSERT_NE(e, nullptr);
  const FontRecord* f = FontOf(font);
  // Coverage v of a glyph pixel stamps its four neighbours with at least (256 - (16 - 0)(16 - v)) / 16 = v.
  auto alpha = [&](int half, int x, int y) {
    const int cx = vx::text::CellX(f, e->cell) + 1 + half * f->texWidth + x, cy = vx::text::CellY(f, e->cell) + 1 + y;
    const auto* row = reinterpret_cast<const uint16_t*>(static_cast<const uint8_t*>(f->staging.pixels) + cy * f->staging.pitch);
    // The value 0x0FFF marks an empty pixel. Otherwise the top nibble plus one gives coverage
    // 1..16.
    return row[cx] == 0x0FFF ? 0 : (row[cx] >> 12) + 1;  // coverage 0..16
  };
  int checked = 0;
  // Interior pixels only, so every neighbour checked stays inside the cell.
  for (int y = 1; y + 1 < e->height; ++y)
    for (int x = 1; x + 1 < e->width; ++x) {
      const int v = alpha(0, x, y);
      if (!v) continue;
      for (auto [dx, dy] : {std::pair{1, 0}, std::pair{-1, 0}, std::pair{0, 1}, std::pair{0, -1}}) {
        EXPECT_GE(alpha(1, x + dx, y + dy), v);
        ++checked;
      }
    }
  EXPECT_GT(checked, 20);
  // The outline reaches one pixel beyond the glyph's box on every side.
  vx::platform::GlyphMetrics m{};
  vx::platform::RenderGlyph(f->face, u'O', vx::platform::GlyphBitmapFormat::Gray17, &m, nullptr, 0);
  // An edge size of 1 widens the box and the advance by 2.
  EXPECT_EQ(e->width, m.blackBoxX + 2);
  EXPECT_EQ(e->height, m.blackBoxY + 2);
  EXPECT_EQ(e->advance, m.cellIncX + 2);
}

TEST_F(TextTest, ScreenModeChangeRecreatesFontsUnderTheirHandles) {
  const Handle font = CreateFontToHandle(nullptr, nullptr, 18, -1, kFontTypeEdge, -1, 2, 0);
  ASSERT_GE(font, 0);
  ASSERT_EQ(SetFontSpacing(2, font), 0);
  const Handle defaultFont = GetDefaultFont();
  const Handle graph = MakeGraph(16, 16);
  ASSERT_EQ(DrawTextWithFont(10, 10, u"Mode", MakeColor(255, 255, 255), font, MakeColor(0, 0, 255)), 0);
  // A mode change keeps font handles and their settings, but the graph made above stops being
  // valid.
  ASSERT_EQ(SetScreenMode(320, 240, 32, 60), 0);
  EXPECT_EQ(IsValidFont(font), 1);
  EXPECT_EQ(GetDefaultFont(), defaultFont);
  EXPECT_EQ(FontOf(font)->spacing, 2);
  EXPECT_EQ(FontOf(font)->edgeSize, 2);
  EXPECT_EQ(GetGraphSize(graph, nullptr, nullptr), -1);  // graphs went with the old screen
  // The back buffer is selected as the draw target again before drawing in the new mode.
  ASSERT_EQ(SelectDrawTarget(kDrawTargetBack), 0);
  ClearScreen();
  ASSERT_EQ(DrawTextWithFont(10, 10, u"Mode", MakeColor(255, 255, 255), font, MakeColor(0, 0, 255)), 0);
  ASSERT_EQ(DrawTextFormat(10, 40, MakeColor(255, 255, 255), u"%d", 42), 0);
  int white = 0, blue = 0;
  for (uint32_t p : ReadBack()) white += p == 0xFFFFFF, blue += p == 0x0000FF;
  EXPECT_GT(white, 20);
  EXPECT_GT(blue, white);
  // The 400×600 mode that the pixel indexing here assumes is set back.
  SetScreenMode(400, 600, 32, 60);
}

TEST_F(TextTest, MemoryCacheFontsDrawTheSamePixelsAsTextureFonts) {
  // The first option field selects the memory cache, which the test sees as useTexture 0.
  const FontCacheOptions memory{1, 0};
  for (int type : {kFontTypeNormal, kFontTypeEdge, kFontTypeAntialias, kFontTypeAntialiasEdge}) {
    const Handle texture = CreateFontToHandle(nullptr, nullptr, 16, -1, type, -1, -1, 0);
    const Handle software = CreateFontToHandle(&memory, nullptr, 16, -1, type, -1, -1, 0);
    ASSERT_GE(software, 0);
    EXPECT_EQ(FontOf(software)->useTexture, 0);
    // Plain fonts (type 0) store 1 bit per pixel, and the other types store 8.
    EXPECT_EQ(FontOf(software)->memBitsPerPixel, type == 0 ? 1 : 8);
    // The cell count is 0x50000 / cellWidth² clamped to 20..2024. A 16-pixel cell gives 327680 /
    // 256 = 1280.
    EXPECT_EQ(FontOf(software)->cellCount, std::min(2024, std::max(20, 0x50000 / (FontOf(software)->cellWidth * FontOf(software)->cellWidth))));
    ClearScreen();
    ASSERT_EQ(DrawTextWithFont(10, 10, u"Score 0123", MakeColor(255, 255, 0), texture, MakeColor(0, 0, 255)), 0);
    const std::vector<uint32_t> expected = ReadBack();
    ClearScreen();
    ASSERT_EQ(DrawTextWithFont(10, 10, u"Score 0123", MakeColor(255, 255, 0), software, MakeColor(0, 0, 255)), 0);
    const std::vector<uint32_t> drawn = ReadBack();
    EXPECT_GT(LitCount(drawn), 50) << type;
    // Only plain and edge fonts must match the texture font pixel for pixel. Antialiased ones are
    // compared only by their count of lit pixels.
    if (!(type & kFontTypeAntialias)) EXPECT_EQ(drawn, expected) << type;
    else EXPECT_EQ(LitCount(drawn), LitCount(expected));
  }
}

}  // namespace
