// Inside the text layer: font records and their glyph caches (fonts.cpp) and the string
// drawing that reads them (draw_text.cpp). Public operations are declared in vexil.h;
// the lifecycle, graphics restore and the tests use what is here.
#pragma once

#include <cstdint>

#include "core/handle.h"
#include "image/base_image.h"
#include "platform/glyphs.h"
#include "vexil.h"

namespace vx::text {

constexpr int kMaxFonts = 40;
constexpr int kMaxCells = 2024;
constexpr int kCodeSlotCount = 65536;
constexpr int kFixedStringUnits = 256;

struct CodeSlot;

struct GlyphEntry {
  uint8_t inUse;
  int16_t originX;
  int16_t top;
  int16_t advance;
  int32_t cell;
  int16_t width, height;
  CodeSlot* slot;
};

struct CodeSlot {
  int32_t cached;
  GlyphEntry* glyph;
};

// One character of a prepared string: its UTF-16 code and two zero units.
struct CharEntry {
  char16_t code, unused1, unused2;
};

struct FontRecord {
  HandleRecord header;
  GlyphEntry* glyphs;   // kMaxCells + 1 entries, used as a ring
  CodeSlot* codeSlots;  // one per UTF-16 code unit
  int32_t nextGlyph;
  int32_t cellCount;
  uint8_t* memCache;
  int32_t memPitch;
  int32_t memBitsPerPixel;
  char16_t faceName[257];
  int32_t thickness, size, cellHeight, heightAdjust, italic, spacing, cellWidth;
  platform::GlyphFace* face;
  int32_t fontType, charsetClass, edgeSize;
  int32_t requestedCells, noTextureCache;
  int32_t texWidth, texHeight, cellsPerColumn;
  Handle cacheGraph, edgeGraph;
  int32_t cacheLost;
  image::BaseImage staging;
  int32_t useTexture;
  int32_t* lostFlag;
};

// The engine-wide settings of the default font.
struct DefaultFontSettings {
  char16_t faceName[257];
  int32_t size, thickness, fontType, charsetClass, edgeSize, italic, spacing;
  int32_t noTextureCache, cellCount;
};

HandleManager& FontHandles();
// The record of a valid font Handle that is not being created asynchronously, or null.
FontRecord* FontOf(Handle font);
DefaultFontSettings& DefaultSettings();

int InitFonts();
int TermFonts();
// The device came back: every texture cache is made again on its next draw.
int RestoreFontCaches();
// Makes the cache texture again when it was lost. 0 or -1.
int RecreateCacheTexture(FontRecord* font);
void ResetCache(FontRecord* font);

// Caches the characters (entries' first units); returns the entry of the last one
// processed, null when the font is invalid or a character could not be fetched last.
GlyphEntry* CacheCharacters(Handle font, int count, const CharEntry* characters);
// Turns the string (length -1: up to its terminator) into entries and caches its new
// characters. entries receives the fixed buffer or an allocation the caller frees with
// ReleaseEntries. 0 or -1.
int PrepareString(int length, Handle font, const char16_t* text, CharEntry** entries, int* count);
void ReleaseEntries(CharEntry* entries);

// Cache cell placement.
inline int32_t CellX(const FontRecord* f, int32_t cell) { return (cell / f->cellsPerColumn) * f->cellWidth; }
inline int32_t CellY(const FontRecord* f, int32_t cell) { return (cell % f->cellsPerColumn) * f->cellWidth; }

// The edge stamp of an edge size: 1 where a glyph pixel at the centre marks the edge.
bool EdgeStampHit(int edgeSize, int dx, int dy);

}  // namespace vx::text
