// Font Handles and their glyph caches: faces from the platform glyph source, a ring of
// square cache cells in a 16-bit texture (or in memory without a device), filled one
// character at a time and evicted first-in, first-out.
#include <cmath>
#include <cstring>

#include "core/text16.h"
#include "graphics/graphics.h"
#include "text/text.h"

namespace vx::text {
namespace {

// Type tag passed to InitHandleType when the font handle table is set up.
constexpr int32_t kFontType = 8 << 26;
// Face opened whenever a record's faceName is empty.
constexpr char16_t kDefaultFace[] = u"ＭＳ ゴシック";

HandleManager gFonts;
DefaultFontSettings gDefaults;
Handle gDefaultFont = -1;
// Shared output for PrepareString when a string fits; the caller gets this array back, so its
// contents last only until the next call that uses it.
CharEntry gFixedEntries[kFixedStringUnits + 1];
char16_t gFixedCollect[kFixedStringUnits + 1];

// Counts UTF-16 units up to the terminator; the string must not be null.
size_t Length16(const char16_t* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// Copies at most capacity - 1 units and always terminates; a null input yields an empty string.
// With capacity 257, up to 256 units are kept.
void Copy16(char16_t* out, const char16_t* in, size_t capacity) {
  size_t n = 0;
  if (in)
    for (; in[n] && n + 1 < capacity; ++n) out[n] = in[n];
  out[n] = 0;
}

// Equal only when both strings end at the same position with every unit matching.
bool Same16(const char16_t* a, const char16_t* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

// Frees what BuildFont makes (face, memory cache, texture, staging image) but keeps the glyph ring
// and code slots, so RecreateAllFonts can rebuild into the same tables.
void ReleaseFontResources(FontRecord* f) {
  if (f->face) platform::CloseGlyphFace(f->face);
  f->face = nullptr;
  FreeMemory(f->memCache);
  f->memCache = nullptr;
  // A lost texture's Handle is stale (it may even name another graph by now).
  if (f->cacheGraph >= 0 && !f->cacheLost) {
    // The notice points into this record, which is going away or being rebuilt.
    if (graphics::GraphRecord* g = graphics::GraphOf(f->cacheGraph)) g->deletedNotify = nullptr;
    DeleteGraph(f->cacheGraph);
  }
  // Both graph handles go to -1 even when the texture was already lost, so nothing later deletes a
  // stale handle.
  f->cacheGraph = f->edgeGraph = -1;
  FreeMemory(f->staging.pixels);
  f->staging.pixels = nullptr;
}

// Called for each new record; -1 marks "no texture" so ReleaseFontResources skips DeleteGraph.
void InitFontRecord(HandleRecord* record) {
  auto* f = reinterpret_cast<FontRecord*>(record);
  f->cacheGraph = f->edgeGraph = -1;
}

// Runs when a font handle is deleted: frees everything, raises the flag set by SetFontLostFlag,
// and forgets the default font if it was this one.
int32_t DeleteFontRecord(HandleRecord* record) {
  auto* f = reinterpret_cast<FontRecord*>(record);
  ReleaseFontResources(f);
  FreeMemory(f->glyphs);
  FreeMemory(f->codeSlots);
  f->glyphs = nullptr;
  f->codeSlots = nullptr;
  if (f->lostFlag) *f->lostFlag = 1;
  if (f->header.handle == gDefaultFont) gDefaultFont = -1;
  return 0;
}

// The platform face for the record's settings at a cell height; logs the fallback taken.
platform::GlyphFace* OpenFace(const FontRecord* f, int height, bool italic, bool logFallback) {
  // Filled by the platform with how the request was matched, used only for the fallback log.
  platform::GlyphFaceInfo info{};
  const bool named = f->faceName[0] != 0;
  platform::GlyphFace* face =
      platform::OpenGlyphFace(named ? f->faceName : kDefaultFace, height, f->thickness * 100, italic, &info);
  if (face && logFallback && info.match != platform::GlyphFaceMatch::Requested)
    LogWriteFormat(u"フォント %s が見つからないため %s を使用します", named ? f->faceName : kDefaultFace,
                   info.family);
  return face;
}

// Steps of creation from the stored settings: face, height fitting, cells, cache.
int BuildFont(FontRecord* f) {
  const bool named = f->faceName[0] != 0;
  platform::GlyphFace* face = OpenFace(f, f->size, f->italic != 0, true);
  // Only the default face gets a second, non-italic try without logging; a named face that fails
  // is an error.
  if (!face && !named) face = OpenFace(f, f->size, false, false);
  if (!face) return LogWrite(named ? u"指定のフォントの作成に失敗しました\n" : u"フォントの作成に失敗しました\n");

  platform::GlyphTextMetrics first{};
  platform::GetGlyphTextMetrics(face, &first);
  f->heightAdjust = 0;
  // When the face's height includes leading, the face is reopened larger so the height without
  // leading equals the requested size: size 16, height 20, leading 4 gives 16 / (1 - 4/20) = 20.
  const int32_t leading = first.internalLeading + first.externalLeading;
  if (leading > 0 && first.height > 0) {
    const float height = static_cast<float>(f->size) / (1.0f - static_cast<float>(leading) / static_cast<float>(first.height));
    if (platform::GlyphFace* fitted = OpenFace(f, static_cast<int>(height), f->italic != 0, false)) {
      platform::GlyphTextMetrics second{};
      platform::GetGlyphTextMetrics(fitted, &second);
      // The height difference between the fitted and first faces is kept for callers; it stays 0
      // when no fitting happens.
      f->heightAdjust = second.height - first.height;
      platform::CloseGlyphFace(face);
      face = fitted;
    }
  }
  platform::GlyphTextMetrics tm{};
  platform::GetGlyphTextMetrics(face, &tm);
  const bool edge = (f->fontType & 1) != 0;
  // Two extra pixels plus the edge on both sides, rounded up to a multiple of 8: maxCharWidth 14
  // with edge 1 gives 18, then 24.
  int32_t cellWidth = tm.maxCharWidth + 2 + (edge ? 2 * f->edgeSize : 0);
  cellWidth = (cellWidth + 7) & ~7;
  int32_t cellHeight = tm.height + (edge ? 2 * f->edgeSize : 0);
  // Height is rounded up to even, and cells are square with side cellWidth: height 20 + 2 = 22,
  // and 24 ≥ 22 so the side stays 24.
  cellHeight = (cellHeight + 1) & ~1;
  if (cellWidth < cellHeight) cellWidth = cellHeight;
  f->cellWidth = cellWidth;
  f->cellHeight = cellHeight;
  if (f->face) platform::CloseGlyphFace(f->face);
  f->face = face;

  if (f->useTexture) {
    int32_t w = 512, h = 512, cells;
    if (f->requestedCells > 0) {
      // A square texture just big enough for one more cell per row than the square root of the
      // request, grown by powers of two from 8: 100 cells with side 24 needs 11 × 24 = 264, giving
      // 512 and (512/24)² = 441 cells.
      const int32_t need = (static_cast<int32_t>(std::sqrt(static_cast<double>(f->requestedCells))) + 1) * cellWidth;
      int32_t side = 8;
      while (side < need) side *= 2;
      w = h = side;
      cells = (side / cellWidth) * (side / cellWidth);
    } else {
      cells = (w / cellWidth) * (h / cellWidth);
      // Without a request the 512 × 512 texture grows, alternating width then height, until at
      // least 10 cells fit.
      while (cells < 10) {
        if (h < w) h *= 2;
        else w *= 2;
        cells = (w / cellWidth) * (h / cellWidth);
      }
    }
    f->texWidth = w;
    f->texHeight = h;
    f->cellCount = cells < kMaxCells ? cells : kMaxCells;
    // Cells are laid out in columns of this many, using the cell side for both axes.
    f->cellsPerColumn = h / cellWidth;
    // Forces RecreateCacheTexture to make a new texture instead of returning at once.
    f->cacheLost = 1;
    if (RecreateCacheTexture(f) < 0) {
      LogWrite(u"テクスチャ文字キャッシュの作成に失敗しました\n");
      // On failure the font falls through to the memory cache below.
      f->useTexture = 0;
    } else {
      image::ColorData cd{};
      // Antialiased fonts use 4-bit alpha for coverage; others use a 1-bit alpha.
      const bool aa = (f->fontType & 2) != 0;
      if (aa)
        image::MakePixelFormat(&cd, 16, 0x0F00, 0x00F0, 0x000F, 0xF000);
      else
        image::MakePixelFormat(&cd, 16, 0x7C00, 0x03E0, 0x001F, 0x8000);
      // Edge fonts keep the glyph in the left half and its outline in the right half, so the
      // staging image is twice as wide.
      const int32_t sw = w * (edge ? 2 : 1);
      f->staging.colorData = cd;
      f->staging.width = sw;
      f->staging.height = h;
      f->staging.pitch = sw * 2;
      f->staging.pixels = VX_ALLOC_ZEROED(static_cast<size_t>(sw) * 2 * static_cast<size_t>(h));
      if (!f->staging.pixels) return LogWrite(u"文字キャッシュ基本イメージ用のメモリの確保に失敗しました\n");
      ResetCache(f);
      return 0;
    }
  }
  // Memory cache: one column of cells.
  f->memBitsPerPixel = f->fontType == 0 ? 1 : 8;
  // A single column of count cells; at least 20 and at most kMaxCells.
  int32_t count = f->requestedCells > 0 ? f->requestedCells : 0x50000 / (cellWidth * cellWidth);
  if (count < 20) count = 20;
  if (count > kMaxCells) count = kMaxCells;
  f->cellCount = count;
  f->cellsPerColumn = count;
  // Bytes per row of the column, rounded up: a 24-pixel cell needs 3 bytes at 1 bit and 24 at 8
  // bits.
  f->memPitch = (f->memBitsPerPixel * cellWidth + 7) / 8;
  f->memCache = static_cast<uint8_t*>(VX_ALLOC_ZEROED(static_cast<size_t>(f->memPitch) * cellWidth * count));
  if (!f->memCache) return LogWrite(u"フォントのキャッシュ用メモリの確保に失敗しました in CreateFontToHandle\n");
  ResetCache(f);
  return 0;
}

struct FontSettings {
  const char16_t* faceName;
  int size, thickness, fontType, charsetClass, edgeSize, italic, noTextureCache, cellCount;
};

// Negative settings select defaults. An edge size above 1 forces the edge bit, and an 8-bit screen
// drops antialiasing. The tables are allocated only when absent, so a rebuild reuses them.
int ApplySettings(FontRecord* f, const FontSettings& s) {
  Copy16(f->faceName, s.faceName, 257);
  f->size = s.size < 0 ? 16 : s.size;
  f->thickness = s.thickness < 0 ? 6 : s.thickness;
  f->fontType = s.fontType < 0 ? 0 : (s.fontType & 3);
  f->charsetClass = s.charsetClass < 0 ? gDefaults.charsetClass : s.charsetClass;
  f->edgeSize = s.edgeSize < 0 ? 1 : s.edgeSize;
  if (f->edgeSize > 1) f->fontType |= 1;
  if (graphics::Screen().colourBits == 8) f->fontType &= ~2;
  f->italic = s.italic ? 1 : 0;
  f->spacing = 0;
  f->noTextureCache = s.noTextureCache;
  f->requestedCells = s.cellCount > 0 ? (s.cellCount < kMaxCells ? s.cellCount : kMaxCells) : 0;
  // The texture cache needs a device on the hardware path, and the settings must not refuse it.
  f->useTexture = graphics::HasDevice() && graphics::Device().hardwarePath && !s.noTextureCache ? 1 : 0;
  if (!f->glyphs) f->glyphs = static_cast<GlyphEntry*>(VX_ALLOC_ZEROED(sizeof(GlyphEntry) * (kMaxCells + 1)));
  if (!f->codeSlots) f->codeSlots = static_cast<CodeSlot*>(VX_ALLOC_ZEROED(sizeof(CodeSlot) * kCodeSlotCount));
  if (!f->glyphs || !f->codeSlots) return LogWrite(u"フォントのキャッシュ用メモリの確保に失敗しました in CreateFontToHandle\n");
  return BuildFont(f);
}

// Replaces any live record under the requested handle; a failed build deletes the new handle and
// returns -1.
Handle CreateFontWith(const FontSettings& s, Handle handle) {
  if (!gFonts.initialised) return -1;
  if (handle != -1 && GetHandleRecord(&gFonts, handle)) DeleteHandle(&gFonts, handle);
  const Handle font = AddHandle(&gFonts, handle);
  if (font < 0) return -1;
  auto* f = GetRecordAs<FontRecord>(&gFonts, font);
  if (ApplySettings(f, s) < 0) {
    DeleteHandle(&gFonts, font);
    return -1;
  }
  return font;
}

FontSettings DefaultFontSettingsNow() {
  return FontSettings{gDefaults.faceName, gDefaults.size, gDefaults.thickness, gDefaults.fontType,
                      gDefaults.charsetClass, gDefaults.edgeSize, gDefaults.italic, gDefaults.noTextureCache,
                      gDefaults.cellCount};
}

// Deletes every font and, when asked, makes the default font again.
void ResetFonts(bool createDefault) {
  LogWrite(u"フォントの初期化を行います\n");
  LogIndent();
  // The default font's current settings are copied before deletion; its face name goes into a
  // local buffer because the record is freed by DeleteAllHandles.
  FontSettings keep = DefaultFontSettingsNow();
  char16_t face[257];
  if (FontRecord* d = FontOf(gDefaultFont)) {
    Copy16(face, d->faceName, 257);
    keep = FontSettings{face, d->size, d->thickness, d->fontType, d->charsetClass, d->edgeSize, d->italic,
                        d->noTextureCache, d->requestedCells};
  }
  DeleteAllHandles(&gFonts, nullptr);
  gDefaultFont = -1;
  if (createDefault) gDefaultFont = CreateFontWith(keep, -1);
  LogUnindent();
  LogWrite(u"フォントの初期化は正常に終了しました\n");
}

// Antialiased values 0 to 16 become 4-bit alpha over white: 0 and 1 give 0x0FFF, and 16 gives (16
// << 12) - 1, truncated to 0xFFFF. Mono pixels differ only in the top alpha bit.
void WriteTexturePixel(FontRecord* f, int32_t x, int32_t y, int value, bool aa) {
  auto* row = reinterpret_cast<uint16_t*>(static_cast<uint8_t*>(f->staging.pixels) + y * f->staging.pitch);
  if (aa)
    row[x] = static_cast<uint16_t>(value == 0 ? 0x0FFF : ((value << 12) - 1));
  else
    row[x] = static_cast<uint16_t>(value ? 0xFFFF : 0x7FFF);
}

// Erases one cell: for edge fonts this covers both texture halves, clipped to the texture. For the
// memory cache it clears whole rows, which is exact because that cache is a single column.
void ClearCell(FontRecord* f, int32_t cell) {
  const int32_t cx = CellX(f, cell), cy = CellY(f, cell), side = f->cellWidth;
  if (f->useTexture) {
    const bool aa = (f->fontType & 2) != 0;
    const int halves = (f->fontType & 1) ? 2 : 1;
    for (int half = 0; half < halves; ++half)
      for (int32_t y = cy; y < cy + side && y < f->texHeight; ++y)
        for (int32_t x = cx; x < cx + side && x < f->texWidth; ++x) WriteTexturePixel(f, x + half * f->texWidth, y, 0, aa);
  } else if (f->memCache) {
    std::memset(f->memCache + static_cast<size_t>(cy) * f->memPitch, 0, static_cast<size_t>(f->memPitch) * side);
  }
}

}  // namespace

HandleManager& FontHandles() { return gFonts; }
DefaultFontSettings& DefaultSettings() { return gDefaults; }

// Null when the handle is unknown, still has loads pending, or has no glyph table, so every public
// call below refuses such fonts.
FontRecord* FontOf(Handle font) {
  auto* f = GetRecordAs<FontRecord>(&gFonts, font);
  return f && f->header.pendingLoads == 0 && f->glyphs ? f : nullptr;
}

// Whether a source pixel at offset (dx, dy) paints the outline for a given edge size. Size 1 hits
// only the four direct neighbours, sizes 2 to 4 use the stamp tables, and larger sizes fill the
// whole square.
bool EdgeStampHit(int edgeSize, int dx, int dy) {
  static const char* const kStamp2[] = {"01110", "11111", "11111", "11111", "01110"};
  static const char* const kStamp3[] = {"0001000", "0111110", "0111110", "1111111", "0111110", "0111110", "0001000"};
  static const char* const kStamp4[] = {"001111100", "011111110", "111111111", "111111111", "111111111",
                                        "111111111", "111111111", "011111110", "001111100"};
  if (dx < -edgeSize || dx > edgeSize || dy < -edgeSize || dy > edgeSize) return false;
  switch (edgeSize) {
    case 1: return (dx == 0) != (dy == 0);
    case 2: return kStamp2[dy + 2][dx + 2] == '1';
    case 3: return kStamp3[dy + 3][dx + 3] == '1';
    case 4: return kStamp4[dy + 4][dx + 4] == '1';
    default: return edgeSize > 4;
  }
}

// Empties the cache: every code slot is uncached, glyph entry i owns cell i, and the entry past
// the last cell holds -1. Filling restarts at entry 0.
void ResetCache(FontRecord* f) {
  std::memset(f->codeSlots, 0, sizeof(CodeSlot) * kCodeSlotCount);
  std::memset(f->glyphs, 0, sizeof(GlyphEntry) * (kMaxCells + 1));
  for (int32_t i = 0; i < f->cellCount; ++i) f->glyphs[i].cell = i;
  f->glyphs[f->cellCount].cell = -1;
  f->nextGlyph = 0;
}

// Does nothing unless cacheLost is set, so it can be called freely; the graph record gets a
// pointer to cacheLost so the flag can be raised when the texture is deleted elsewhere.
int RecreateCacheTexture(FontRecord* f) {
  if (!f->cacheLost) return 0;
  f->cacheLost = 0;
  const bool edge = (f->fontType & 1) != 0;
  graphics::GraphCreateParams p = graphics::CreateParams();
  p.colourBits = 16;
  p.useTransparentColour = false;
  p.drawValid = false;
  p.mipLevels = 1;
  // Both kinds keep coverage in alpha: a keyed texture would lose the 1-bit alpha of the cells.
  const Handle graph = graphics::MakeGraphOfFormat(p, f->texWidth * (edge ? 2 : 1), f->texHeight, true);
  if (graph < 0) return -1;
  f->cacheGraph = graph;
  f->edgeGraph = -1;
  if (graphics::GraphRecord* g = graphics::GraphOf(graph)) g->deletedNotify = &f->cacheLost;
  // A rebuilt texture is cleared through the staging image, and the glyph ring is reset because
  // the texture's contents are gone.
  if (f->staging.pixels) {
    const bool aa = (f->fontType & 2) != 0;
    for (int32_t y = 0; y < f->staging.height; ++y)
      for (int32_t x = 0; x < f->staging.width; ++x) WriteTexturePixel(f, x, y, 0, aa);
    graphics::TransferImageRectToGraph(&f->staging, graph, 0, 0, f->staging.width, f->staging.height);
  } else {
    // The first texture of a font is filled once its staging image exists.
    image::BaseImage blank{};
    image::MakePixelFormat(&blank.colorData, 16, 0x0F00, 0x00F0, 0x000F, 0xF000);
    blank.width = f->texWidth * (edge ? 2 : 1);
    blank.height = f->texHeight;
    blank.pitch = blank.width * 2;
    blank.pixels = VX_ALLOC(static_cast<size_t>(blank.pitch) * blank.height);
    if (blank.pixels) {
      auto* px = static_cast<uint16_t*>(blank.pixels);
      for (int32_t i = 0; i < blank.width * blank.height; ++i) px[i] = 0x0FFF;
      graphics::TransferImageRectToGraph(&blank, graph, 0, 0, blank.width, blank.height);
      FreeMemory(blank.pixels);
    }
  }
  if (f->glyphs) ResetCache(f);
  return 0;
}

// Renders characters into the ring in order, evicting the oldest entry each time. It returns the
// entry of the last character, or null if that character failed. A failed character leaves its
// entry empty and does not advance the ring.
GlyphEntry* CacheCharacters(Handle font, int count, const CharEntry* characters) {
  FontRecord* f = FontOf(font);
  if (!f || !f->face) return nullptr;
  platform::GlyphTextMetrics tm{};
  if (platform::GetGlyphTextMetrics(f->face, &tm) < 0) FatalError(u"テキストキャッシュサーフェスのＤＣの取得に失敗しました");
  const bool aa = (f->fontType & 2) != 0, edge = (f->fontType & 1) != 0;
  const int32_t es = edge ? f->edgeSize : 0;
  const platform::GlyphBitmapFormat format = aa ? platform::GlyphBitmapFormat::Gray17 : platform::GlyphBitmapFormat::Mono;
  GlyphEntry* last = nullptr;
  uint8_t* buffer = nullptr;
  int32_t bufferSize = 0;
  // Coverage of both halves of one cell while an edge font's glyph is composed.
  uint8_t* work = nullptr;
  for (int i = 0; i < count; ++i) {
    const char16_t code = characters[i].code;
    GlyphEntry* e = &f->glyphs[f->nextGlyph];
    // The evicted entry's code slot is unlinked first so lookups cannot reach a cell about to be
    // overwritten.
    if (e->inUse && e->slot) {
      e->slot->cached = 0;
      e->slot->glyph = nullptr;
    }
    e->inUse = 0;
    e->slot = nullptr;
    ClearCell(f, e->cell);
    last = nullptr;

    platform::GlyphMetrics gm{};
    // A call with no buffer asks only for the bitmap size and metrics.
    const int32_t need = platform::RenderGlyph(f->face, code, format, &gm, nullptr, 0);
    if (need < 0) {
      LogWrite(u"GetGlyphOutline 関数が失敗しました\n");
      continue;
    }
    e->originX = e->top = e->width = e->height = 0;
    e->advance = static_cast<int16_t>(gm.cellIncX);
    // Spaces, ideographic spaces and empty bitmaps keep only their advance.
    const bool blank = code == 0x20 || code == 0x3000 || need == 0;
    if (!blank) {
      if (need > bufferSize) {
        FreeMemory(buffer);
        buffer = static_cast<uint8_t*>(VX_ALLOC(static_cast<size_t>(need)));
        if (!buffer) FatalError(u"アンチエイリアス文字取得用バッファの確保に失敗しました");
        bufferSize = need;
      }
      if (platform::RenderGlyph(f->face, code, format, &gm, buffer, bufferSize) < 0) {
        LogWrite(u"GetGlyphOutline 関数が失敗しました\n");
        continue;
      }
      // A glyph larger than its cell is cut to the cell.
      const int32_t room = f->cellWidth - (f->useTexture ? 1 : 0) - 2 * es;
      const int32_t w = gm.blackBoxX < room ? gm.blackBoxX : room, h = gm.blackBoxY < room ? gm.blackBoxY : room;
      // Source rows are padded to 4 bytes: blackBoxX 10 gives a pitch of 12 when antialiased and 4
      // when mono.
      const int32_t pitch = aa ? (gm.blackBoxX + 3) & ~3 : ((gm.blackBoxX + 31) / 32) * 4;
      e->originX = static_cast<int16_t>(gm.originX);
      // Distance from the cell top to the bitmap top, from the font ascent and the glyph origin.
      e->top = static_cast<int16_t>(tm.ascent - gm.originY);
      e->width = static_cast<int16_t>(w);
      e->height = static_cast<int16_t>(h);
      auto value = [&](int32_t x, int32_t y) -> int {
        const uint8_t* row = buffer + y * pitch;
        return aa ? row[x] : ((row[x >> 3] >> (7 - (x & 7))) & 1);
      };
      const int32_t cx = CellX(f, e->cell) + (f->useTexture ? 1 : 0), cy = CellY(f, e->cell) + (f->useTexture ? 1 : 0);
      const int32_t bw = w + 2 * es, bh = h + 2 * es;
      // Edge fonts: the glyph and its outline as values over the box (glyph offset by the edge size).
      uint8_t* glyph = nullptr;
      uint8_t* outline = nullptr;
      if (edge) {
        // One buffer holds the glyph plane, then the outline plane, each bw × bh.
        work = static_cast<uint8_t*>(VX_REALLOC(work, static_cast<size_t>(bw) * bh * 2));
        if (!work) FatalError(u"アンチエイリアス文字取得用バッファの確保に失敗しました");
        glyph = work;
        outline = work + bw * bh;
        std::memset(work, 0, static_cast<size_t>(bw) * bh * 2);
        for (int32_t y = 0; y < h; ++y)
          for (int32_t x = 0; x < w; ++x) glyph[(y + es) * bw + x + es] = static_cast<uint8_t>(value(x, y));
        for (int32_t y = 0; y < h; ++y)
          for (int32_t x = 0; x < w; ++x) {
            const int v = value(x, y);
            if (!v) continue;
            for (int dy = -es; dy <= es; ++dy)
              for (int dx = -es; dx <= es; ++dx) {
                if (!EdgeStampHit(es, dx, dy)) continue;
                uint8_t& o = outline[(y + es + dy) * bw + x + es + dx];
                if (aa) {
                  // Blends each stamp hit into the outline as 1 - (1 - o)(1 - v) on a 0 to 16
                  // scale and keeps the larger value: with o 8 and v 8, (256 - 64) / 16 = 12, and
                  // with o 0 and v 16 it is 16.
                  const int e2 = (256 - (16 - o) * (16 - v)) / 16;
                  o = static_cast<uint8_t>(e2 > o ? e2 : o);
                } else {
                  o = 1;
                }
              }
          }
      }
      if (f->useTexture) {
        if (!edge) {
          for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) WriteTexturePixel(f, cx + x, cy + y, value(x, y), aa);
        } else {
          for (int32_t y = 0; y < bh; ++y)
            for (int32_t x = 0; x < bw; ++x) {
              WriteTexturePixel(f, cx + x, cy + y, glyph[y * bw + x], aa);
              WriteTexturePixel(f, cx + x + f->texWidth, cy + y, outline[y * bw + x], aa);
            }
        }
        // Only the touched box is uploaded, and for edge fonts the matching box in the right half
        // as well.
        if (f->cacheGraph >= 0) {
          graphics::TransferImageRectToGraph(&f->staging, f->cacheGraph, cx, cy, bw, bh);
          if (edge) graphics::TransferImageRectToGraph(&f->staging, f->cacheGraph, cx + f->texWidth, cy, bw, bh);
        }
      } else if (f->memCache) {
        // Type 0: bits; type 1: 1 glyph, 2 edge; type 2: coverage - 1; type 3: glyph coverage - 1
        // low, edge coverage - 1 high.
        for (int32_t y = 0; y < bh; ++y)
          for (int32_t x = 0; x < bw; ++x) {
            const int v = edge ? glyph[y * bw + x] : (x < w && y < h ? value(x, y) : 0);
            const int o = edge ? outline[y * bw + x] : 0;
            uint8_t* row = f->memCache + static_cast<size_t>(cy + y) * f->memPitch;
            const int32_t px = cx + x;
            if (f->memBitsPerPixel == 1) {
              if (v) row[px >> 3] |= static_cast<uint8_t>(0x80 >> (px & 7));
            } else if (aa) {
              row[px] = static_cast<uint8_t>((v ? v - 1 : 0) | ((o ? o - 1 : 0) << 4));
            } else {
              row[px] = static_cast<uint8_t>(v ? 1 : o ? 2 : 0);
            }
          }
      }
    }
    if (edge) {
      // Edge fonts widen the advance and the box by the edge on both sides; blank glyphs only
      // advance further.
      e->advance = static_cast<int16_t>(e->advance + 2 * es);
      if (!blank) {
        e->width = static_cast<int16_t>(e->width + 2 * es);
        e->height = static_cast<int16_t>(e->height + 2 * es);
      }
    }
    // The code slot is indexed directly by the UTF-16 unit.
    CodeSlot* slot = &f->codeSlots[code];
    slot->cached = 1;
    slot->glyph = e;
    e->slot = slot;
    e->inUse = 1;
    // Wraps to entry 0 after the last cell, which makes the ring first-in, first-out.
    if (++f->nextGlyph >= f->cellCount) f->nextGlyph = 0;
    last = e;
  }
  FreeMemory(buffer);
  FreeMemory(work);
  return last;
}

// Splits text into entries and caches every character not yet cached in one batch. The caller must
// pass *entries to ReleaseEntries.
int PrepareString(int length, Handle font, const char16_t* text, CharEntry** entries, int* count) {
  FontRecord* f = FontOf(font);
  *entries = nullptr;
  *count = 0;
  if (!f || !text) return -1;
  size_t n = Length16(text);
  // A non-negative length shorter than the string limits it; -1 means the whole string.
  if (length != -1 && length >= 0 && static_cast<size_t>(length) < n) n = static_cast<size_t>(length);
  CharEntry* out = gFixedEntries;
  char16_t* collect = gFixedCollect;
  if (n > kFixedStringUnits) {
    // Long strings get one block holding n entries followed by n collect units.
    out = static_cast<CharEntry*>(VX_ALLOC(sizeof(CharEntry) * n + sizeof(char16_t) * n));
    if (!out) return -1;
    collect = reinterpret_cast<char16_t*>(out + n);
  }
  int entriesMade = 0, collected = 0;
  // Marks characters already collected in this call, so each is collected once.
  for (size_t i = 0; i < n; ++i) {
    const char16_t c = text[i];
    // A surrogate pair is skipped whole and makes no entry.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      ++i;
      continue;
    }
    out[entriesMade++] = CharEntry{c, 0, 0};
    // At most cellCount characters are collected, so one batch never evicts a character it cached
    // itself.
    if (f->codeSlots[c].cached || collected >= f->cellCount) continue;
    bool seen = false;
    for (int k = 0; k < collected && !seen; ++k) seen = collect[k] == c;
    if (!seen) collect[collected++] = c;
  }
  if (collected > 0) {
    // If this allocation fails, the entries are still returned, but nothing is cached.
    CharEntry* batch = static_cast<CharEntry*>(VX_ALLOC(sizeof(CharEntry) * static_cast<size_t>(collected)));
    if (batch) {
      for (int k = 0; k < collected; ++k) batch[k] = CharEntry{collect[k], 0, 0};
      CacheCharacters(font, collected, batch);
      FreeMemory(batch);
    }
  }
  *entries = out;
  *count = entriesMade;
  return 0;
}

void ReleaseEntries(CharEntry* entries) {
  // The shared fixed array is never freed.
  if (entries && entries != gFixedEntries) FreeMemory(entries);
}

int InitFonts() {
  // The handle table is set up once; a second call only resets defaults and fonts.
  if (!gFonts.initialised &&
      InitHandleType(&gFonts, kFontType, static_cast<int32_t>(sizeof(FontRecord)), kMaxFonts, InitFontRecord,
                     DeleteFontRecord, u"フォント") < 0)
    return -1;
  gDefaults = DefaultFontSettings{};
  gDefaults.size = 16;
  gDefaults.thickness = 6;
  gDefaults.charsetClass = 1;  // no OEM code page here: the Japanese class
  gDefaults.edgeSize = 1;
  ResetFonts(true);
  return 0;
}

int TermFonts() {
  if (!gFonts.initialised) return 0;
  gDefaultFont = -1;
  ResetFonts(false);
  TermHandleType(&gFonts);
  return 0;
}

int RestoreFontCaches() {
  if (!gFonts.initialised) return 0;
  // Walks the live handle list between its head and tail sentinels.
  for (HandleListNode* n = gFonts.list.head.next; n && n != &gFonts.list.tail; n = n->next) {
    auto* f = static_cast<FontRecord*>(n->record);
    if (!f->useTexture) continue;
    // Deletes the texture and marks the cache lost; RecreateCacheTexture then makes a new texture
    // and empties the ring.
    if (f->cacheGraph >= 0 && !f->cacheLost) {
      if (graphics::GraphRecord* g = graphics::GraphOf(f->cacheGraph)) g->deletedNotify = nullptr;
      DeleteGraph(f->cacheGraph);
      f->cacheGraph = -1;
    }
    f->cacheLost = 1;
  }
  return 0;
}

}  // namespace vx::text

using namespace vx;
using namespace vx::text;

Handle CreateFontToHandle(const FontCacheOptions* cacheOptions, const char16_t* faceName, int size, int thickness,
                          int fontType, int charsetClass, int edgeSize, int italic, Handle handle, int async) {
  (void)async;  // created at once: the load queue never runs font creation in this program
  // A null face name becomes empty, which selects the default face; without options the texture is
  // allowed and the cell count is automatic.
  const FontSettings s{faceName ? faceName : u"", size, thickness, fontType, charsetClass, edgeSize, italic,
                       cacheOptions ? cacheOptions->noTextureCache : 0, cacheOptions ? cacheOptions->cellCount : 0};
  return CreateFontWith(s, handle);
}

int DeleteFontHandle(Handle font) {
  if (!FontOf(font)) return LogWrite(u"フォントハンドル値が異常です\n");
  return DeleteHandle(&gFonts, font);
}

Handle GetDefaultFont() { return gDefaultFont; }

int IsValidFont(Handle font) { return FontOf(font) ? 1 : 0; }

int GetFontSize(Handle font) {
  FontRecord* f = FontOf(font);
  if (!f) return LogWrite(u"フォントハンドル値が異常です\n");
  return f->size;
}

int GetFontInfo(Handle font, char16_t* faceName, int* size, int* thickness) {
  FontRecord* f = FontOf(font);
  if (!f) return LogWrite(u"フォントハンドル値が異常です\n");
  if (faceName) Copy16(faceName, f->faceName, 257);
  if (size) *size = f->size;
  if (thickness) *thickness = f->thickness;
  return 0;
}

int SetFontSpacing(int spacing, Handle font) {
  FontRecord* f = FontOf(font);
  if (!f) return LogWrite(u"フォントハンドル値が異常です\n");
  f->spacing = spacing;
  return 0;
}

// The flag is cleared now and set to 1 when the font is deleted; passing null stops reporting.
int SetFontLostFlag(Handle font, int* flag) {
  FontRecord* f = FontOf(font);
  if (!f) return LogWrite(u"フォントハンドル値が異常です\n");
  f->lostFlag = flag;
  if (flag) *flag = 0;
  return 0;
}

int RefreshDefaultFont() {
  if (!gFonts.initialised) return -1;
  FontRecord* d = FontOf(gDefaultFont);
  const DefaultFontSettings& s = gDefaults;
  // If every compared setting still matches, the font is kept; spacing, the texture refusal and
  // the cell count are not compared.
  if (d && Same16(d->faceName, s.faceName) && d->fontType == s.fontType && d->size == s.size &&
      d->thickness == s.thickness && d->charsetClass == s.charsetClass && d->edgeSize == s.edgeSize &&
      d->italic == s.italic)
    return 0;
  if (d) DeleteHandle(&gFonts, gDefaultFont);
  gDefaultFont = CreateFontWith(DefaultFontSettingsNow(), -1);
  // A font made by CreateFontWith starts with spacing 0, so the default spacing is applied
  // afterwards.
  if (FontOf(gDefaultFont)) FontOf(gDefaultFont)->spacing = s.spacing;
  return gDefaultFont < 0 ? -1 : 0;
}

int SetDefaultFont(const char16_t* faceName, int size, int thickness) {
  Copy16(gDefaults.faceName, faceName ? faceName : u"", 257);
  // Only -1 is mapped here; other negatives reach ApplySettings, which maps them to the same
  // defaults.
  gDefaults.size = size == -1 ? 16 : size;
  gDefaults.thickness = thickness == -1 ? 6 : thickness;
  return RefreshDefaultFont();
}

int RecreateAllFonts() {
  if (!gFonts.initialised) return -1;
  for (HandleListNode* n = gFonts.list.head.next; n && n != &gFonts.list.tail; n = n->next) {
    auto* f = static_cast<FontRecord*>(n->record);
    char16_t face[257];
    // The face name is copied out because ApplySettings writes into the same record's faceName.
    Copy16(face, f->faceName, 257);
    const FontSettings s{face, f->size, f->thickness, f->fontType, f->charsetClass, f->edgeSize, f->italic,
                         f->noTextureCache, f->requestedCells};
    // ApplySettings zeroes spacing, so it is saved and put back after a successful rebuild.
    const int32_t spacing = f->spacing;
    ReleaseFontResources(f);
    // A font whose rebuild fails stays in the list without a face, and CacheCharacters returns
    // null for it.
    if (ApplySettings(f, s) == 0) f->spacing = spacing;
  }
  return 0;
}
