// The glyph source over FreeType (rasterising) and fontconfig (finding faces by family).
// Sizes follow the cell-height convention: ascent plus descent equals the requested height.
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <cstring>
#include <mutex>
#include <string>

#include "platform/glyphs.h"
#include "platform/text.h"

namespace vx::platform {

struct GlyphFace {
  FT_Face face;
  bool embolden;
  bool shear;
  GlyphTextMetrics metrics;
};

namespace {

std::mutex gLibraryLock;
FT_Library gLibrary = nullptr;

// Creates the shared FreeType library on first use under the lock; a failed init leaves it null,
// so a later call tries again.
FT_Library Library() {
  std::lock_guard<std::mutex> lock(gLibraryLock);
  if (!gLibrary && FT_Init_FreeType(&gLibrary) != 0) gLibrary = nullptr;
  return gLibrary;
}

// These names stand for the default request, which FindFace replaces with IPAGothic.
bool IsDefaultName(const std::string& name) {
  return name.empty() || name == "ＭＳ ゴシック" || name == "MS Gothic";
}

// Checks every family name the font carries, ignoring case. FcFontMatch returns its nearest font
// even for an unknown family, so this check is what rejects a substitute.
bool SameFamily(FcPattern* font, const std::string& want) {
  FcChar8* family = nullptr;
  for (int i = 0; FcPatternGetString(font, FC_FAMILY, i, &family) == FcResultMatch; ++i)
    if (FcStrCmpIgnoreCase(family, reinterpret_cast<const FcChar8*>(want.c_str())) == 0) return true;
  return false;
}

// Matches the pattern text; accept decides whether the best match will do.
template <typename Accept>
bool MatchFace(const char* patternText, Accept accept, std::string* file, int* index, std::string* family) {
  // Config and default substitution must run on the pattern before FcFontMatch. The strings read
  // from the matched font belong to it, so they are copied out before it is destroyed.
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(patternText));
  if (!pattern) return false;
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* font = FcFontMatch(nullptr, pattern, &result);
  FcPatternDestroy(pattern);
  if (!font) return false;
  bool ok = false;
  FcChar8* path = nullptr;
  if (accept(font) && FcPatternGetString(font, FC_FILE, 0, &path) == FcResultMatch) {
    *file = reinterpret_cast<const char*>(path);
    int i = 0;
    *index = FcPatternGetInteger(font, FC_INDEX, 0, &i) == FcResultMatch ? i : 0;
    FcChar8* name = nullptr;
    *family = FcPatternGetString(font, FC_FAMILY, 0, &name) == FcResultMatch ? reinterpret_cast<const char*>(name) : "";
    ok = true;
  }
  FcPatternDestroy(font);
  return ok;
}

// A face qualifies only when its character set holds both of these code points.
bool CoversJapanese(FcPattern* font) {
  FcCharSet* set = nullptr;
  return FcPatternGetCharSet(font, FC_CHARSET, 0, &set) == FcResultMatch && FcCharSetHasChar(set, 0x3042) &&
         FcCharSetHasChar(set, 0x6F22);
}

// Family name through the fallback chain: requested, the gothic face, a Japanese monospace face, anything.
bool FindFace(const std::string& want, std::string* file, int* index, std::string* family, GlyphFaceMatch* match) {
  // Without fontconfig no face can be found at all.
  if (!FcInit()) return false;
  const std::string first = IsDefaultName(want) ? std::string("IPAGothic") : want;
  // Family names with pattern syntax characters are escaped for FcNameParse.
  std::string escaped;
  // For example, "A-B" becomes "A\-B", so the dash is not taken as a size separator.
  for (char c : first) {
    if (c == '-' || c == ':' || c == ',' || c == '\\') escaped += '\\';
    escaped += c;
  }
  *match = GlyphFaceMatch::Requested;
  if (MatchFace(escaped.c_str(), [&](FcPattern* f) { return SameFamily(f, first); }, file, index, family)) return true;
  // Skipped for the default name, because the first attempt already asked for IPAGothic.
  if (!IsDefaultName(want) &&
      MatchFace("IPAGothic", [&](FcPattern* f) { return SameFamily(f, "IPAGothic"); }, file, index, family)) {
    *match = GlyphFaceMatch::JapaneseMono;
    return true;
  }
  *match = GlyphFaceMatch::JapaneseMono;
  // Tries a strictly monospaced face first, then any Japanese face in the monospace family.
  if (MatchFace("monospace:lang=ja:spacing=mono", CoversJapanese, file, index, family)) return true;
  if (MatchFace("monospace:lang=ja", CoversJapanese, file, index, family)) return true;
  *match = GlyphFaceMatch::AnyFace;
  // An empty pattern with an accept-all test takes whatever fontconfig ranks best.
  return MatchFace("", [](FcPattern*) { return true; }, file, index, family);
}

// Rounds 26.6 fixed point up to whole pixels: 64 gives 1, 65 gives 2.
int32_t Ceil26(FT_Pos v) { return static_cast<int32_t>((v + 63) >> 6); }

}  // namespace

GlyphFace* OpenGlyphFace(const char16_t* family, int cellHeight, int weight, bool italic, GlyphFaceInfo* info) {
  FT_Library library = Library();
  // A height of zero or less is refused before any font search.
  if (!library || cellHeight <= 0) return nullptr;
  const std::string want = family ? Utf16ToUtf8(family) : std::string();
  std::string file, found;
  int index = 0;
  GlyphFaceMatch match = GlyphFaceMatch::AnyFace;
  if (!FindFace(want, &file, &index, &found, &match)) return nullptr;
  FT_Face face = nullptr;
  if (FT_New_Face(library, file.c_str(), index, &face) != 0) return nullptr;
  if (FT_IS_SCALABLE(face)) {
    FT_Size_RequestRec request{};
    request.type = FT_SIZE_REQUEST_TYPE_CELL;
    // The height is in 26.6 units, so a cell of 16 pixels is requested as 1024.
    request.height = static_cast<FT_Long>(cellHeight) << 6;
    if (FT_Request_Size(face, &request) != 0) {
      FT_Done_Face(face);
      return nullptr;
    }
  } else if (face->num_fixed_sizes > 0) {
    // A bitmap-only face cannot be scaled, so its first strike is used.
    FT_Select_Size(face, 0);
  }
  auto* g = new GlyphFace{};
  g->face = face;
  g->embolden = weight >= 600 && !(face->style_flags & FT_STYLE_FLAG_BOLD);
  g->shear = italic && !(face->style_flags & FT_STYLE_FLAG_ITALIC);
  const FT_Size_Metrics& m = face->size->metrics;
  GlyphTextMetrics& t = g->metrics;
  t.ascent = Ceil26(m.ascender);
  t.descent = Ceil26(-m.descender);
  t.height = t.ascent + t.descent;
  // For example, ascent 14 plus descent 4 gives height 18; with an em of 16 pixels, 2 lies above
  // the em square. This is clamped at 0.
  t.internalLeading = t.height - m.y_ppem;
  if (t.internalLeading < 0) t.internalLeading = 0;
  t.externalLeading = 0;
  // The extra pixel matches the one-pixel widening that RenderGlyph applies to emboldened
  // outlines.
  t.maxCharWidth = Ceil26(m.max_advance) + (g->embolden ? 1 : 0);
  if (info) {
    info->match = match;
    std::u16string name = Utf8ToUtf16(found.c_str());
    // Truncated to 63 units so that the terminator fits in family[64].
    size_t n = name.size() < 63 ? name.size() : 63;
    std::memcpy(info->family, name.data(), n * sizeof(char16_t));
    info->family[n] = 0;
  }
  return g;
}

void CloseGlyphFace(GlyphFace* face) {
  if (!face) return;
  FT_Done_Face(face->face);
  delete face;
}

int GetGlyphTextMetrics(GlyphFace* face, GlyphTextMetrics* out) {
  if (!face || !out) return -1;
  *out = face->metrics;
  return 0;
}

int32_t RenderGlyph(GlyphFace* face, uint32_t code, GlyphBitmapFormat format, GlyphMetrics* metrics, void* buffer,
                    int32_t bufferSize) {
  if (!face || !metrics) return -1;
  const bool mono = format == GlyphBitmapFormat::Mono;
  const FT_UInt index = FT_Get_Char_Index(face->face, code);  // 0: the missing-glyph box
  // Embedded bitmaps are ruled out so the slot holds an outline that can be sheared and
  // emboldened.
  const FT_Int32 load = FT_LOAD_NO_BITMAP | (mono ? FT_LOAD_TARGET_MONO : FT_LOAD_TARGET_NORMAL);
  if (FT_Load_Glyph(face->face, index, load) != 0) return -1;
  FT_GlyphSlot slot = face->face->glyph;
  if (slot->format == FT_GLYPH_FORMAT_OUTLINE) {
    if (face->shear) {
      FT_Matrix shear{0x10000, 0x366A, 0, 0x10000};  // about 12 degrees
      FT_Outline_Transform(&slot->outline, &shear);
    }
    // A strength of 64 is one pixel, applied horizontally only.
    if (face->embolden) FT_Outline_EmboldenXY(&slot->outline, 64, 0);
  }
  if (FT_Render_Glyph(slot, mono ? FT_RENDER_MODE_MONO : FT_RENDER_MODE_NORMAL) != 0) return -1;
  const FT_Bitmap& bm = slot->bitmap;
  const int32_t w = static_cast<int32_t>(bm.width), h = static_cast<int32_t>(bm.rows);
  metrics->originX = slot->bitmap_left;
  metrics->originY = slot->bitmap_top;
  metrics->blackBoxX = w;
  metrics->blackBoxY = h;
  // Rounds the 26.6 advance to the nearest pixel: 600 gives 9.
  metrics->cellIncX = static_cast<int32_t>((slot->advance.x + 32) >> 6) + (face->embolden ? 1 : 0);
  // Metrics are filled even for an empty glyph, which needs no bitmap.
  if (w == 0 || h == 0) return 0;
  // Width 10 gives a pitch of 4 bytes in mono and 12 in gray.
  const int32_t pitch = mono ? ((w + 31) / 32) * 4 : (w + 3) & ~3;
  const int32_t size = pitch * h;
  if (!buffer) return size;
  if (bufferSize < size) return -1;
  auto* out = static_cast<uint8_t*>(buffer);
  // Zeroing clears the row padding and gives the mono bits a clean buffer to be ORed into.
  std::memset(out, 0, static_cast<size_t>(size));
  for (int32_t y = 0; y < h; ++y) {
    // FreeType's own pitch can differ from the output pitch, so each row is addressed separately.
    const uint8_t* row = bm.buffer + static_cast<ptrdiff_t>(y) * bm.pitch;
    uint8_t* dst = out + y * pitch;
    if (mono) {
      if (bm.pixel_mode == FT_PIXEL_MODE_MONO) {
        std::memcpy(dst, row, static_cast<size_t>((w + 7) / 8));
      } else {
        for (int32_t x = 0; x < w; ++x)
          if (row[x] >= 128) dst[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
      }
    } else if (bm.pixel_mode == FT_PIXEL_MODE_MONO) {
      // A mono source in a gray target gives full coverage 16 or nothing.
      for (int32_t x = 0; x < w; ++x) dst[x] = (row[x >> 3] & (0x80 >> (x & 7))) ? 16 : 0;
    } else {
      // Scales 0-255 to 0-16 with rounding: 255 gives 16 and 128 gives 8.
      for (int32_t x = 0; x < w; ++x) dst[x] = static_cast<uint8_t>((row[x] * 16 + 127) / 255);
    }
  }
  return size;
}

}  // namespace vx::platform
