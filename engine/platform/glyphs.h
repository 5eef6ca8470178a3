// Glyph source: finds font faces by family name with a fallback chain, and renders single
// characters as 1-bit or 17-level coverage bitmaps with the metrics text layout needs.
// The text layer above uses it; no rasteriser type appears here.
#pragma once

#include <cstdint>

namespace vx::platform {

struct GlyphFace;  // an opened face at one size and style

// How a face request was satisfied.
enum class GlyphFaceMatch : int {
  Requested = 0,    // the family asked for (or the default gothic face for the default name)
  JapaneseMono = 1, // a monospace face that covers Japanese
  AnyFace = 2,      // whatever face the system has
};

struct GlyphFaceInfo {
  GlyphFaceMatch match;
  char16_t family[64];  // the family actually opened
};

// Cell-relative text metrics, in pixels: height = ascent + descent; internalLeading is
// the part of height above the em square.
struct GlyphTextMetrics {
  int32_t height, ascent, descent, internalLeading, externalLeading, maxCharWidth;
};

// One glyph: its bitmap's top-left relative to the pen on the baseline (y up), the bitmap
// (black box) size and the pen advance.
struct GlyphMetrics {
  int32_t originX, originY;
  int32_t blackBoxX, blackBoxY;
  int32_t cellIncX;
};

enum class GlyphBitmapFormat : int {
  Mono = 0,     // 1 bit per pixel, most significant bit first, rows padded to 4 bytes
  Gray17 = 1,   // 1 byte per pixel holding coverage 0..16, rows padded to 4 bytes
};

// Opens the face for the family name (null or empty: the default gothic face) with the
// given cell height in pixels, weight (100-900, emboldened when the face is lighter than
// 600 and 600 or more is asked) and italic flag (sheared when the face has no italic).
// Null when no face at all can be opened.
GlyphFace* OpenGlyphFace(const char16_t* family, int cellHeight, int weight, bool italic, GlyphFaceInfo* info);
void CloseGlyphFace(GlyphFace* face);
int GetGlyphTextMetrics(GlyphFace* face, GlyphTextMetrics* out);
// Renders the UTF-16 code unit. With a null buffer only measures. Returns the bitmap size
// in bytes (0 for an empty glyph such as a space), or -1 when rendering failed or the
// buffer is too small. Codes the face lacks render as its missing-glyph box.
int32_t RenderGlyph(GlyphFace* face, uint32_t code, GlyphBitmapFormat format, GlyphMetrics* metrics, void* buffer,
                    int32_t bufferSize);

}  // namespace vx::platform
