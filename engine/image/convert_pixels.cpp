// ConvertPixels: the one routine that copies pixels between any two formats and applies
// the transparency rules (key to alpha, skipped key pixels, an alpha image's red channel,
// alpha from red). Six special cases are straight loops per pixel size; everything else
// goes through the general path, whose shifts, masks and channel scales are worked out
// into tables before the pixel loop. ConvertPixelsReference is the plain per-pixel form of
// the general path that the fast one is tested against.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "image/base_image.h"
#include "image/image_internal.h"

namespace vx::image {

namespace {

// The request's flags once ApplyModeRules has settled which modes rule out others. Every path
// below reads these flags, not the raw PixelConversion fields.
struct Modes {
  bool mirror, keyToAlpha, useAlphaImage, alphaOnly, alphaFromRed, skipKey, remapPalette;
};

struct Geometry {
  int32_t width, height;
};

// A colour description is accepted only if it has the plain format and 1 to 4 bytes per pixel. The
// Load/Store templates and every size switch below cover only 1 to 4, so a null or other format
// stops the conversion in PrepareRows and alpha images are ignored.
bool Usable(const ColorData* cd) {
  return cd && cd->format == kImageFormatPlain && cd->pixelBytes >= 1 && cd->pixelBytes <= 4;
}

// The request's flags after the rules that let one mode rule out another. remapPalette
// counts only where the caller takes case 1 (ConvertPixels itself).
Modes ApplyModeRules(const PixelConversion& c, bool remapAllowed) {
  const ColorData* dst = c.destColor;
  const ColorData* src = c.srcColor;
  Modes m{};
  m.mirror = c.mirror != 0;
  // Key skipping is dropped whenever the copy is mirrored, so no mirrored path ever has to leave
  // destination pixels untouched.
  m.skipKey = c.skipKey != 0 && !m.mirror;
  const bool alphaGiven = c.alphaPixels != nullptr && Usable(c.alphaColor);
  // The alpha image is used only when the destination can hold alpha, the source has none of its
  // own, and the alpha image itself passes Usable.
  m.useAlphaImage = HasAlpha(dst) && alphaGiven && !HasAlpha(src);
  // Key to alpha gives way to a usable alpha image and to alpha-from-red, so at most one of these
  // alpha sources is ever active in the general path.
  m.keyToAlpha = c.keyToAlpha != 0 && HasAlpha(dst) && !HasAlpha(src) && !alphaGiven &&
                 c.alphaFromRed == 0;
  m.alphaOnly = c.alphaOnly != 0;
  m.alphaFromRed = c.alphaFromRed != 0;
  m.remapPalette = remapAllowed && c.remapPalette != 0;
  return m;
}

uint32_t RgbMask(const ColorData* cd) { return cd->redMask | cd->greenMask | cd->blueMask; }

// Red, green, blue and alpha bits together, without the destination-only noneMask bits.
// Comparisons that use this mask ignore padding bits, so a stray byte in an XRGB pixel cannot
// spoil a match.
uint32_t ChannelMask(const ColorData* cd) { return RgbMask(cd) | cd->alphaMask; }

// Source channels masked and shifted down, then widened to 8 bits.
uint32_t Channel8(uint32_t value, uint32_t mask, int loc, int width) {
  // For example, for 565 green (mask 0x07E0, loc 5, width 6) this keeps bits 5 to 10, giving 0 to
  // 63, and ConvertChannel widens that to an 8-bit value.
  return ConvertChannel((value & mask) >> loc, width, 8);
}

// Reads one pixel of B bytes as a little-endian integer. memcpy avoids unaligned loads for 2 and 4
// bytes; the 3-byte form is assembled byte by byte, so bytes 0x11 0x22 0x33 give 0x332211.
template <int B>
inline uint32_t Load(const uint8_t* p) {
  if constexpr (B == 4) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  } else if constexpr (B == 3) {
    // Three-byte pixels have no native integer type, so the low byte comes first by construction.
    return static_cast<uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16));
  } else if constexpr (B == 2) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  } else {
    return p[0];
  }
}

// Writes the low B bytes of v in the same byte order Load reads them, so Store<B>(p, Load<B>(p))
// leaves memory unchanged. Higher bits of v are dropped.
template <int B>
inline void Store(uint8_t* p, uint32_t v) {
  if constexpr (B == 4) {
    std::memcpy(p, &v, 4);
  } else if constexpr (B == 3) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
  } else if constexpr (B == 2) {
    uint16_t s = static_cast<uint16_t>(v);
    std::memcpy(p, &s, 2);
  } else {
    p[0] = static_cast<uint8_t>(v);
  }
}

// Both pointers already point at the rectangle's top-left pixel, and the pitches are the byte
// distances between rows. width and height are the rectangle's size in pixels.
struct Rows {
  uint8_t* dst;
  int32_t dstPitch;
  const uint8_t* src;
  int32_t srcPitch;
  int32_t width, height;
};

// Case 4: same layout, rows copied (mirrored, or skipping key pixels).
template <int B>
void CopySameLayout(const Rows& r, bool mirror, bool skipKey, uint32_t key, uint32_t keyMask) {
  for (int32_t y = 0; y < r.height; ++y) {
    const uint8_t* s = r.src + static_cast<size_t>(y) * r.srcPitch;
    uint8_t* d = r.dst + static_cast<size_t>(y) * r.dstPitch;
    if (mirror) {
      // Mirroring starts at the last pixel of the destination row and walks back while the source
      // walks forward, so the pixel at x lands at width - 1 - x.
      uint8_t* dp = d + static_cast<size_t>(r.width - 1) * B;
      for (int32_t x = 0; x < r.width; ++x, s += B, dp -= B) std::memcpy(dp, s, B);
    } else if (skipKey) {
      for (int32_t x = 0; x < r.width; ++x, s += B, d += B) {
        uint32_t v = Load<B>(s);
        // A skipped pixel leaves whatever the destination already held there. Because this compare
        // is done in the source's own bit layout, the key was masked to that layout by the caller.
        if ((v & keyMask) != key) Store<B>(d, v);
      }
    } else {
      // With neither mirroring nor skipping, the layouts match, so one memcpy per row copies width
      // * B bytes.
      std::memcpy(d, s, static_cast<size_t>(r.width) * B);
    }
  }
}

// Case 6: same depth and colour masks, key colour to cleared alpha bits.
template <int B>
void KeyToAlphaSameLayout(const Rows& r, bool mirror, uint32_t rgbMask, uint32_t key,
                          uint32_t alphaMask) {
  // A negative step, together with starting d at the row's last pixel, writes the row in reverse.
  const int step = mirror ? -B : B;
  for (int32_t y = 0; y < r.height; ++y) {
    const uint8_t* s = r.src + static_cast<size_t>(y) * r.srcPitch;
    uint8_t* d = r.dst + static_cast<size_t>(y) * r.dstPitch;
    if (mirror) d += static_cast<size_t>(r.width - 1) * B;
    for (int32_t x = 0; x < r.width; ++x, s += B, d += step) {
      uint32_t v = Load<B>(s);
      // Only the colour bits decide. For example, with rgbMask 0x00FFFFFF and alphaMask
      // 0xFF000000, a pixel whose colour equals the key gets its alpha bits cleared, and every
      // other pixel gets them all set.
      Store<B>(d, (v & rgbMask) == key ? v & ~alphaMask : v | alphaMask);
    }
  }
}

// Case 2: direct colour into an 8-bit destination through PackColor.
template <int B>
void PackIntoPalette(const Rows& r, const ColorData* dst, const ColorData* src) {
  // The last source value and its palette index are remembered across pixels and rows, so a run of
  // identical pixels calls PackColor only once. haveLast forces the first pixel through PackColor
  // even when its value is 0.
  uint32_t lastValue = 0;
  uint32_t lastIndex = 0;
  bool haveLast = false;
  for (int32_t y = 0; y < r.height; ++y) {
    const uint8_t* s = r.src + static_cast<size_t>(y) * r.srcPitch;
    uint8_t* d = r.dst + static_cast<size_t>(y) * r.dstPitch;
    for (int32_t x = 0; x < r.width; ++x, s += B, ++d) {
      // Bits outside the channel masks are removed first, so pixels that differ only in padding
      // still hit the cache.
      uint32_t v = Load<B>(s) & ChannelMask(src);
      if (!haveLast || v != lastValue) {
        lastValue = v;
        lastIndex = PackColor(dst, Channel8(v, src->redMask, src->redLoc, src->redWidth),
                              Channel8(v, src->greenMask, src->greenLoc, src->greenWidth),
                              Channel8(v, src->blueMask, src->blueLoc, src->blueWidth),
                              Channel8(v, src->alphaMask, src->alphaLoc, src->alphaWidth));
        haveLast = true;
      }
      *d = static_cast<uint8_t>(lastIndex);
    }
  }
}

// The general path's precomputed description of one conversion.
enum class AlphaKind { kNone, kConstant, kKey, kAlphaImage, kSource, kFromRed };

// Everything the pixel loops need, worked out once per conversion. The table pointers point into
// the calling thread's ConversionTables, so a General is valid only until that thread's next
// conversion refills them.
struct General {
  int srcBytes, dstBytes;
  uint32_t rgbMaskSrc;
  // Channel tables: source channel value -> converted value at its destination location.
  const uint32_t* tableR;
  const uint32_t* tableG;
  const uint32_t* tableB;
  const uint32_t* tableA;  // source alpha, alpha image red, or null
  uint32_t maskR, maskG, maskB, maskA;  // source masks after the shift
  int locR, locG, locB, locA;
  // The unused-bit pattern is applied only for 2- and 4-byte destinations. For kConstant the
  // destination's full alpha mask is added here too, so no per-pixel alpha work is needed.
  uint32_t orBits;  // destination unused bits (16/32-bit) and constant alpha
  AlphaKind alphaKind;
  // keyCompare is the key in the source's colour layout, and fullAlpha is the destination alpha
  // mask given to non-key pixels.
  uint32_t keyCompare, fullAlpha;
  bool skipKey;
  uint32_t skipMask, skipCompare;
  // Alpha image.
  const uint8_t* alphaPixels;
  int32_t alphaPitch;
  int alphaBytes;
  uint32_t alphaRedMask;
  int alphaRedLoc;
  // Palette sources: per index the converted colour (without alpha-image alpha) and skip.
  const uint32_t* paletteOut;
  const uint8_t* paletteSkip;
};

// Tables are indexed by a raw channel value, so 12 bits means 4096 entries per channel. Formats
// with wider channels cannot be tabled and go to RunReference.
constexpr int kMaxTableBits = 12;

void FillTable(uint32_t* table, int fromWidth, int toWidth, int toLoc, uint32_t toMask,
               bool zero) {
  // One entry per possible source value, for example 32 entries for a 5-bit channel. The caller's
  // DepthMask index keeps every lookup inside this range.
  const uint32_t count = 1u << fromWidth;
  for (uint32_t v = 0; v < count; ++v) {
    // When zero is set (alphaOnly) or the destination lacks the channel, every entry is 0, so the
    // OR in the pixel loop adds nothing for that channel.
    table[v] = zero || toWidth == 0 ? 0 : (ConvertChannel(v, fromWidth, toWidth) << toLoc) & toMask;
  }
}

// The general loop for direct-colour sources. Each output is the OR of three table lookups, the
// constant bits and the alpha for the chosen AlphaKind, written with DB bytes.
template <int SB, int DB>
void GeneralRows(const General& g, const Rows& r, bool mirror, int32_t srcLeft, int32_t srcTop) {
  const int step = mirror ? -DB : DB;
  for (int32_t y = 0; y < r.height; ++y) {
    const uint8_t* s = r.src + static_cast<size_t>(y) * r.srcPitch;
    uint8_t* d = r.dst + static_cast<size_t>(y) * r.dstPitch;
    // For mirroring, the write starts at the row's last destination pixel; step then walks it
    // backwards.
    if (mirror) d += static_cast<size_t>(r.width - 1) * DB;
    const uint8_t* a = nullptr;
    if (g.alphaKind == AlphaKind::kAlphaImage) {
      // The alpha image is addressed in source coordinates, at the same row and column as the
      // source pixel being read.
      a = g.alphaPixels + static_cast<size_t>(srcTop + y) * g.alphaPitch +
          static_cast<size_t>(srcLeft) * g.alphaBytes;
    }
    for (int32_t x = 0; x < r.width; ++x, s += SB, d += step) {
      const uint32_t v = Load<SB>(s);
      // continue still runs the loop increment, so s, d and x stay in step past a skipped pixel.
      if (g.skipKey && (v & g.skipMask) == g.skipCompare) continue;
      // Each table already holds the converted value shifted into place and masked to its
      // destination channel, so ORing the lookups builds the packed pixel.
      uint32_t out = g.tableR[(v >> g.locR) & g.maskR] | g.tableG[(v >> g.locG) & g.maskG] |
                     g.tableB[(v >> g.locB) & g.maskB] | g.orBits;
      switch (g.alphaKind) {
        case AlphaKind::kKey:
          out |= (v & g.rgbMaskSrc) == g.keyCompare ? 0 : g.fullAlpha;
          break;
        case AlphaKind::kSource:
        case AlphaKind::kFromRed:
          out |= g.tableA[(v >> g.locA) & g.maskA];
          break;
        default:
          break;
      }
      if (g.alphaKind == AlphaKind::kAlphaImage) {
        const uint8_t* ap = a + static_cast<size_t>(x) * g.alphaBytes;
        // A 1-byte alpha image uses its index directly, because tableA was filled per palette
        // index. Wider images have their red channel extracted with the stored mask and location.
        uint32_t red = g.alphaBytes == 1 ? ap[0] : (LoadPixel(ap, g.alphaBytes) & g.alphaRedMask) >> g.alphaRedLoc;
        out |= g.tableA[red];
      }
      Store<DB>(d, out);
    }
  }
}

// Palette sources: the per-index output is worked out once; rows are then table lookups.
template <int DB>
void PaletteRows(const General& g, const Rows& r, bool mirror, int32_t srcLeft, int32_t srcTop) {
  // Same row walk as GeneralRows, but each source byte is a palette index, so the source always
  // advances by one byte.
  const int step = mirror ? -DB : DB;
  for (int32_t y = 0; y < r.height; ++y) {
    const uint8_t* s = r.src + static_cast<size_t>(y) * r.srcPitch;
    uint8_t* d = r.dst + static_cast<size_t>(y) * r.dstPitch;
    if (mirror) d += static_cast<size_t>(r.width - 1) * DB;
    const uint8_t* a = nullptr;
    if (g.alphaKind == AlphaKind::kAlphaImage) {
      a = g.alphaPixels + static_cast<size_t>(srcTop + y) * g.alphaPitch +
          static_cast<size_t>(srcLeft) * g.alphaBytes;
    }
    for (int32_t x = 0; x < r.width; ++x, ++s, d += step) {
      // An index is at most 255, which keeps it inside the 256-entry paletteOut and paletteSkip
      // arrays.
      const uint32_t index = *s;
      // paletteSkip is consulted only under skipKey, because it is filled whether or not skipping
      // is requested.
      if (g.skipKey && g.paletteSkip[index]) continue;
      uint32_t out = g.paletteOut[index];
      // a is non-null only for kAlphaImage. Alpha-image alpha varies per pixel, so it cannot be
      // folded into paletteOut.
      if (a) {
        const uint8_t* ap = a + static_cast<size_t>(x) * g.alphaBytes;
        uint32_t red = g.alphaBytes == 1 ? ap[0] : (LoadPixel(ap, g.alphaBytes) & g.alphaRedMask) >> g.alphaRedLoc;
        out |= g.tableA[red];
      }
      Store<DB>(d, out);
    }
  }
}

// Turns the runtime destination size into a template argument. Any size other than 1 to 3 is
// handled as 4, which PrepareRows' Usable check limits to 4.
template <int SB>
void GeneralDispatchDest(const General& g, const Rows& r, bool mirror, int32_t l, int32_t t) {
  switch (g.dstBytes) {
    case 1: GeneralRows<SB, 1>(g, r, mirror, l, t); break;
    case 2: GeneralRows<SB, 2>(g, r, mirror, l, t); break;
    case 3: GeneralRows<SB, 3>(g, r, mirror, l, t); break;
    default: GeneralRows<SB, 4>(g, r, mirror, l, t); break;
  }
}

// The alpha image's red channel as its own value (palette entry red for 1-byte images).
struct AlphaRed {
  uint32_t mask;
  int loc, width;
};

AlphaRed AlphaImageRed(const ColorData* alphaColor) {
  // For a 1-byte alpha image the red value is the palette entry's full red byte, so it is treated
  // as an 8-bit channel at location 0.
  if (alphaColor->pixelBytes == 1) return {0xFF, 0, 8};
  return {alphaColor->redMask, alphaColor->redLoc, alphaColor->redWidth};
}

uint32_t PaletteKeyCompare(const ColorData* src, uint32_t keyColor) {
  // The key is matched to its nearest palette entry, and that entry's RGB becomes the compare
  // value. A palette pixel then counts as key when its entry has exactly the colour PackColor
  // chose for the key.
  uint32_t index = PackColor(src, (keyColor >> 16) & 0xFF, (keyColor >> 8) & 0xFF, keyColor & 0xFF, 255);
  return PaletteEntry(src, index) & 0x00FFFFFFu;
}

// The key cut to the source pixel size and masked with the source channel masks.
uint32_t SkipCompare(const ColorData* src, uint32_t keyColor) {
  // Palette sources compare the entry's RGB against the key's low 24 bits directly.
  if (src->pixelBytes == 1) return keyColor & 0x00FFFFFFu;
  // For example, for a 2-byte source the key is cut to 0xFFFF and then to the channel bits,
  // matching the (v & ChannelMask) side of the comparison.
  return keyColor & DepthMask(src->pixelBytes * 8) & ChannelMask(src);
}

uint32_t KeyCompare(const ColorData* src, uint32_t keyColor) {
  // Direct-colour sources pack the key into their own layout and keep only its colour bits. Alpha
  // does not take part because the result is masked with RgbMask.
  if (src->pixelBytes == 1) return PaletteKeyCompare(src, keyColor);
  return PackColor(src, (keyColor >> 16) & 0xFF, (keyColor >> 8) & 0xFF, keyColor & 0xFF, 255) &
         RgbMask(src);
}

int RunGeneral(uint8_t* dst, int32_t dstPitch, const ColorData* dstCd, const uint8_t* src,
               int32_t srcPitch, const ColorData* srcCd, const void* alphaPixels,
               int32_t alphaPitch, const ColorData* alphaCd, const ImageRect* rect,
               const Modes& m, uint32_t keyColor, const Rows& rows);

// Declared ahead because RunGeneral falls back to it before its definition. Both take the same
// parameter list so the fallback can forward them unchanged.
int RunReference(uint8_t* dst, int32_t dstPitch, const ColorData* dstCd, const uint8_t* src,
                 int32_t srcPitch, const ColorData* srcCd, const void* alphaPixels,
                 int32_t alphaPitch, const ColorData* alphaCd, const ImageRect* rect,
                 const Modes& m, uint32_t keyColor, const Rows& rows);

// Checks the operands and works out the row pointers of the rectangle.
bool PrepareRows(const PixelConversion& c, Rows* rows) {
  const ImageRect* srcRect = c.srcRect;
  if (!c.destPixels || !c.srcPixels || !srcRect || !Usable(c.destColor) || !Usable(c.srcColor)) {
    return false;
  }
  // The width and height are computed in 64 bits, so right - left cannot overflow int32 before the
  // sign check.
  const int64_t w = int64_t{srcRect->right} - srcRect->left;
  const int64_t h = int64_t{srcRect->bottom} - srcRect->top;
  // Empty or inverted rectangles and negative origins are rejected, and the caller returns -1.
  if (w <= 0 || h <= 0 || srcRect->left < 0 || srcRect->top < 0 || c.destX < 0 || c.destY < 0) {
    return false;
  }
  // The row pointers are moved to the rectangle's top-left here, so every loop indexes from 0.
  rows->src = static_cast<const uint8_t*>(c.srcPixels) + static_cast<size_t>(srcRect->top) * c.srcPitch +
              static_cast<size_t>(srcRect->left) * c.srcColor->pixelBytes;
  rows->dst = static_cast<uint8_t*>(c.destPixels) + static_cast<size_t>(c.destY) * c.destPitch +
              static_cast<size_t>(c.destX) * c.destColor->pixelBytes;
  rows->srcPitch = c.srcPitch;
  rows->dstPitch = c.destPitch;
  rows->width = static_cast<int32_t>(w);
  rows->height = static_cast<int32_t>(h);
  return true;
}

// The lookup tables of a conversion, one set per thread that converts. They are made on the
// heap on a thread's first conversion: as static thread storage they would be zeroed for every
// thread the program starts (the load queue alone starts 32), whether it converts or not.
struct ConversionTables {
  // Four 4096-entry channel tables (red, green, blue, alpha) plus the per-index palette output and
  // skip flags, about 65 KB in all.
  uint32_t channel[4][1u << kMaxTableBits];
  uint32_t paletteOut[256];
  uint8_t paletteSkip[256];
};

ConversionTables* ThreadTables() {
  thread_local std::unique_ptr<ConversionTables> tables;
  // nothrow allocation returns null on failure instead of throwing. RunGeneral treats a null
  // result as a reason to take the untabled reference path, and the next call on this thread tries
  // to allocate again.
  if (!tables) tables.reset(new (std::nothrow) ConversionTables);
  return tables.get();
}

int RunGeneral(uint8_t*, int32_t, const ColorData* dstCd, const uint8_t*, int32_t,
               const ColorData* srcCd, const void* alphaPixels, int32_t alphaPitch,
               const ColorData* alphaCd, const ImageRect* rect, const Modes& m,
               uint32_t keyColor, const Rows& rows) {
  // Only 1-byte sources are palette-indexed, and they take PaletteRows below.
  const bool paletteSource = srcCd->pixelBytes == 1;
  // Channels wider than the tables (possible in formats read from files) take the plain path.
  for (int width : {srcCd->redWidth, srcCd->greenWidth, srcCd->blueWidth, srcCd->alphaWidth}) {
    // A channel wider than 12 bits would index past its 4096-entry table, so the whole conversion
    // falls back. The null destination and source pointers are unused there, because RunReference
    // reads the pointers from rows.
    if (width > kMaxTableBits) {
      return RunReference(nullptr, 0, dstCd, nullptr, 0, srcCd, alphaPixels, alphaPitch, alphaCd,
                          rect, m, keyColor, rows);
    }
  }
  AlphaRed alphaRed{};
  if (m.useAlphaImage) {
    alphaRed = AlphaImageRed(alphaCd);
    // The same width limit applies to the alpha image's red channel, which indexes tableA.
    if (alphaRed.width > kMaxTableBits) {
      return RunReference(nullptr, 0, dstCd, nullptr, 0, srcCd, alphaPixels, alphaPitch,
                          alphaCd, rect, m, keyColor, rows);
    }
  }

  // Tables are shared by every conversion on this thread and are fully refilled by each call
  // before use.
  ConversionTables* threadTables = ThreadTables();
  if (!threadTables) {
    return RunReference(nullptr, 0, dstCd, nullptr, 0, srcCd, alphaPixels, alphaPitch, alphaCd, rect, m, keyColor,
                        rows);
  }
  auto& tables = threadTables->channel;
  uint32_t* paletteOut = threadTables->paletteOut;
  uint8_t* paletteSkip = threadTables->paletteSkip;

  General g{};
  g.srcBytes = srcCd->pixelBytes;
  g.dstBytes = dstCd->pixelBytes;
  g.rgbMaskSrc = RgbMask(srcCd);
  g.fullAlpha = dstCd->alphaMask;
  g.skipKey = m.skipKey;
  // Padding bits exist only in 2- and 4-byte destinations, so 1- and 3-byte outputs never get
  // noneMask.
  g.orBits = (g.dstBytes == 2 || g.dstBytes == 4) ? dstCd->noneMask : 0;

  // Red, green and blue as the source stores them: palette entries use the entry masks.
  const ColorData* chan = srcCd;
  // alphaOnly zeroes the colour tables instead of adding a branch to the loop, so the colour
  // channels come out 0 while alpha is still written.
  FillTable(tables[0], chan->redWidth, dstCd->redWidth, dstCd->redLoc, dstCd->redMask, m.alphaOnly);
  FillTable(tables[1], chan->greenWidth, dstCd->greenWidth, dstCd->greenLoc, dstCd->greenMask, m.alphaOnly);
  FillTable(tables[2], chan->blueWidth, dstCd->blueWidth, dstCd->blueLoc, dstCd->blueMask, m.alphaOnly);
  g.tableR = tables[0];
  g.tableG = tables[1];
  g.tableB = tables[2];
  g.tableA = tables[3];
  // The masks are applied after the shift, so each lookup index is at most 2^width - 1, within its
  // table.
  g.maskR = DepthMask(chan->redWidth);
  g.maskG = DepthMask(chan->greenWidth);
  g.maskB = DepthMask(chan->blueWidth);
  g.locR = chan->redLoc;
  g.locG = chan->greenLoc;
  g.locB = chan->blueLoc;

  // Alpha from red takes priority over every other alpha source, matching the mode rules that
  // turned key to alpha off for it.
  if (m.alphaFromRed) {
    g.alphaKind = AlphaKind::kFromRed;
    // The red value as read, unconverted, placed in the destination's alpha bits.
    const uint32_t count = 1u << chan->redWidth;
    for (uint32_t v = 0; v < count; ++v) {
      // No width conversion is done. For example, a 5-bit red of 31 into an 8-bit alpha gives
      // alpha 31, not 255, which is the same result as RunReference's r & fullAlpha.
      tables[3][v] = dstCd->alphaWidth == 0 ? 0 : (v << dstCd->alphaLoc) & dstCd->alphaMask;
    }
    // Alpha is read from the red bits of the same source pixel.
    g.maskA = g.maskR;
    g.locA = g.locR;
  } else if (m.keyToAlpha) {
    g.alphaKind = AlphaKind::kKey;
    g.keyCompare = KeyCompare(srcCd, keyColor);
  } else if (m.useAlphaImage) {
    g.alphaKind = AlphaKind::kAlphaImage;
    // tableA maps the alpha image's raw red value to destination alpha bits, and the 1-byte case
    // below overwrites it.
    FillTable(tables[3], alphaRed.width, dstCd->alphaWidth, dstCd->alphaLoc, dstCd->alphaMask, false);
    if (alphaCd->pixelBytes == 1) {
      // 1-byte alpha images: the index selects a palette entry whose red byte counts.
      for (uint32_t i = 0; i < 256; ++i) {
        const uint32_t red = (PaletteEntry(alphaCd, i) >> 16) & 0xFF;
        // All 256 entries are replaced with the palette entry's red byte, widened from 8 bits and
        // placed in the alpha bits.
        tables[3][i] = (ConvertChannel(red, 8, dstCd->alphaWidth) << dstCd->alphaLoc) & dstCd->alphaMask;
      }
    }
    g.alphaPixels = static_cast<const uint8_t*>(alphaPixels);
    g.alphaPitch = alphaPitch;
    g.alphaBytes = alphaCd->pixelBytes;
    g.alphaRedMask = alphaRed.mask;
    g.alphaRedLoc = alphaRed.loc;
  } else if (!HasAlpha(srcCd)) {
    // A source without alpha gives every pixel full destination alpha through orBits.
    g.alphaKind = AlphaKind::kConstant;
    g.orBits |= dstCd->alphaMask;
  } else if (!HasAlpha(dstCd)) {
    // Both kNone and kConstant add nothing per pixel. kNone is chosen only when the source has
    // alpha that the destination cannot hold, so it is discarded.
    g.alphaKind = AlphaKind::kNone;
  } else {
    // Both images have alpha, so the source alpha is rescaled through tableA.
    g.alphaKind = AlphaKind::kSource;
    FillTable(tables[3], srcCd->alphaWidth, dstCd->alphaWidth, dstCd->alphaLoc, dstCd->alphaMask, false);
    g.maskA = DepthMask(srcCd->alphaWidth);
    g.locA = srcCd->alphaLoc;
  }

  // Without skipKey, skipMask and skipCompare stay 0, and the loops never test them because
  // g.skipKey is false.
  if (m.skipKey) {
    g.skipMask = ChannelMask(srcCd);
    g.skipCompare = SkipCompare(srcCd, keyColor);
  }

  // For palette sources every index's output is computed once from its palette entry, so 256
  // conversions replace one per pixel.
  if (paletteSource) {
    for (uint32_t i = 0; i < 256; ++i) {
      const uint32_t e = PaletteEntry(srcCd, i);
      uint32_t out = g.tableR[(e >> g.locR) & g.maskR] | g.tableG[(e >> g.locG) & g.maskG] |
                     g.tableB[(e >> g.locB) & g.maskB] | g.orBits;
      switch (g.alphaKind) {
        // Key to alpha compares the entry's RGB with the nearest-entry colour that
        // PaletteKeyCompare produced.
        case AlphaKind::kKey: out |= (e & 0x00FFFFFFu) == g.keyCompare ? 0 : g.fullAlpha; break;
        case AlphaKind::kFromRed: out |= g.tableA[(e >> g.locA) & g.maskA]; break;
        default: break;
      }
      paletteOut[i] = out;
      // The skip flag is filled for every index, but PaletteRows reads it only under skipKey.
      paletteSkip[i] = (e & 0x00FFFFFFu) == g.skipCompare;
    }
    g.paletteOut = paletteOut;
    g.paletteSkip = paletteSkip;
    switch (g.dstBytes) {
      case 1: PaletteRows<1>(g, rows, m.mirror, rect->left, rect->top); break;
      case 2: PaletteRows<2>(g, rows, m.mirror, rect->left, rect->top); break;
      case 3: PaletteRows<3>(g, rows, m.mirror, rect->left, rect->top); break;
      default: PaletteRows<4>(g, rows, m.mirror, rect->left, rect->top); break;
    }
    return 0;
  }
  // The source size here is 2, 3 or 4, because 1-byte sources returned above and the default arm
  // covers 4.
  switch (g.srcBytes) {
    case 2: GeneralDispatchDest<2>(g, rows, m.mirror, rect->left, rect->top); break;
    case 3: GeneralDispatchDest<3>(g, rows, m.mirror, rect->left, rect->top); break;
    default: GeneralDispatchDest<4>(g, rows, m.mirror, rect->left, rect->top); break;
  }
  return 0;
}

// The general path written out step by step, one pixel at a time, with nothing
// precomputed beyond the mode rules.
int RunReference(uint8_t*, int32_t, const ColorData* dstCd, const uint8_t*, int32_t,
                 const ColorData* srcCd, const void* alphaPixels, int32_t alphaPitch,
                 const ColorData* alphaCd, const ImageRect* rect, const Modes& m,
                 uint32_t keyColor, const Rows& rows) {
  // Used as the fallback for untableable formats or a failed allocation, and as the slow form the
  // tabled path is checked against. Every value is computed per pixel straight from the ColorData
  // fields.
  const int sb = srcCd->pixelBytes, db = dstCd->pixelBytes;
  for (int32_t y = 0; y < rows.height; ++y) {
    for (int32_t x = 0; x < rows.width; ++x) {
      const uint8_t* sp = rows.src + static_cast<size_t>(y) * rows.srcPitch + static_cast<size_t>(x) * sb;
      // Mirroring only changes which destination column is written; the source is always read left
      // to right.
      const int32_t dx = m.mirror ? rows.width - 1 - x : x;
      uint8_t* dp = rows.dst + static_cast<size_t>(y) * rows.dstPitch + static_cast<size_t>(dx) * db;
      // 1. The source value.
      uint32_t v = sb == 1 ? PaletteEntry(srcCd, sp[0]) : LoadPixel(sp, sb);
      // 2. Skipped key pixels.
      if (m.skipKey) {
        // Palette sources compare the entry's colour with the key's raw low 24 bits, while wider
        // sources use the masked key from SkipCompare.
        bool equal = sb == 1 ? (v & 0x00FFFFFFu) == (keyColor & 0x00FFFFFFu)
                             : (v & ChannelMask(srcCd)) == SkipCompare(srcCd, keyColor);
        if (equal) continue;
      }
      // 3. Channels as stored.
      uint32_t r = srcCd->redWidth ? (v & srcCd->redMask) >> srcCd->redLoc : 0;
      uint32_t g = srcCd->greenWidth ? (v & srcCd->greenMask) >> srcCd->greenLoc : 0;
      uint32_t b = srcCd->blueWidth ? (v & srcCd->blueMask) >> srcCd->blueLoc : 0;
      // 4. Alpha in the destination's width.
      uint32_t a;
      const uint32_t fullAlpha = DepthMask(dstCd->alphaWidth);
      if (m.alphaFromRed) {
        // The red value is kept as read and only masked to the destination alpha width.
        a = r & fullAlpha;
      } else if (m.keyToAlpha) {
        // Unlike skipping, key to alpha for palette sources compares against the nearest palette
        // colour from KeyCompare.
        a = (v & RgbMask(srcCd)) == KeyCompare(srcCd, keyColor) ? 0 : fullAlpha;
      } else if (m.useAlphaImage) {
        const uint8_t* ap = static_cast<const uint8_t*>(alphaPixels) +
                            static_cast<size_t>(rect->top + y) * alphaPitch +
                            static_cast<size_t>(rect->left + x) * alphaCd->pixelBytes;
        AlphaRed red = AlphaImageRed(alphaCd);
        // The alpha image is read at the source pixel's own coordinates, using the palette red
        // byte for 1-byte images.
        uint32_t av = alphaCd->pixelBytes == 1 ? (PaletteEntry(alphaCd, ap[0]) >> 16) & 0xFF
                                               : (LoadPixel(ap, alphaCd->pixelBytes) & red.mask) >> red.loc;
        // The red value is rescaled from the alpha image's red width to the destination's alpha
        // width.
        a = ConvertChannel(av, red.width, dstCd->alphaWidth);
      } else if (!HasAlpha(srcCd)) {
        a = fullAlpha;
      } else if (!HasAlpha(dstCd)) {
        a = 0;
      } else {
        a = ConvertChannel((v & srcCd->alphaMask) >> srcCd->alphaLoc, srcCd->alphaWidth,
                           dstCd->alphaWidth);
      }
      // 5. Channel widths.
      r = ConvertChannel(r, srcCd->redWidth, dstCd->redWidth);
      g = ConvertChannel(g, srcCd->greenWidth, dstCd->greenWidth);
      b = ConvertChannel(b, srcCd->blueWidth, dstCd->blueWidth);
      // 6. Alpha only.
      if (m.alphaOnly) r = g = b = 0;
      // 7. Pack and store.
      uint32_t out = ((r << dstCd->redLoc) & dstCd->redMask) | ((g << dstCd->greenLoc) & dstCd->greenMask) |
                     ((b << dstCd->blueLoc) & dstCd->blueMask);
      // A destination without alpha bits ignores a, so the alpha branches above may compute values
      // that are never stored.
      if (dstCd->alphaWidth) out |= (a << dstCd->alphaLoc) & dstCd->alphaMask;
      // The padding bits are set last, so 1- and 3-byte destinations never receive them.
      if (db == 2 || db == 4) out |= dstCd->noneMask;
      StorePixel(dp, db, out);
    }
  }
  return 0;
}

// Alpha is not compared here; case 4 checks alphaMask separately, and case 6 does not check it at
// all because it writes the destination's alpha.
bool SameRgbMasks(const ColorData* a, const ColorData* b) {
  return a->redMask == b->redMask && a->greenMask == b->greenMask && a->blueMask == b->blueMask;
}

}  // namespace

// Returns -1 for rejected operands, the largest copied index for case 3, and 0 otherwise. The
// cases are tried in order and the first match does all the work.
int ConvertPixels(const PixelConversion& c) {
  Rows rows;
  if (!PrepareRows(c, &rows)) return -1;
  const Modes m = ApplyModeRules(c, true);
  const uint32_t keyColor = c.keyColor;
  const ColorData* dst = c.destColor;
  const ColorData* src = c.srcColor;
  // The 1-byte flags select the palette cases, since only 1-byte formats are indexed.
  const bool dst8 = dst->pixelBytes == 1, src8 = src->pixelBytes == 1;

  // 1. Palette to palette with differing palettes: indices remapped by nearest colour.
  if (m.remapPalette && dst8 && src8 && !m.mirror &&
      std::memcmp(dst->palette, src->palette, sizeof(dst->palette)) != 0) {
    // The table maps each source index to the destination index PackColor picks for that entry's
    // colour, with alpha passed as 0.
    uint8_t remap[256];
    for (int i = 0; i < 256; ++i) {
      const uint8_t* e = src->palette + i * 4;
      // Palette entries are 4 bytes each, stored blue, green, red, and passed to PackColor in red,
      // green, blue order.
      remap[i] = static_cast<uint8_t>(PackColor(dst, e[2], e[1], e[0], 0));
    }
    for (int32_t y = 0; y < rows.height; ++y) {
      const uint8_t* s = rows.src + static_cast<size_t>(y) * rows.srcPitch;
      uint8_t* d = rows.dst + static_cast<size_t>(y) * rows.dstPitch;
      // No mode other than the remap is applied; when the two palettes are equal, this case is not
      // taken and case 3 copies the indices instead.
      for (int32_t x = 0; x < rows.width; ++x) d[x] = remap[s[x]];
    }
    return 0;
  }
  // 2. Direct colour into an 8-bit destination: nearest palette entry.
  if (dst8 && !src8 && !m.alphaFromRed && !m.mirror) {
    // Only 2 to 4 bytes can reach this case, because 1-byte sources fail !src8.
    switch (src->pixelBytes) {
      case 2: PackIntoPalette<2>(rows, dst, src); break;
      case 3: PackIntoPalette<3>(rows, dst, src); break;
      case 4: PackIntoPalette<4>(rows, dst, src); break;
      default: break;
    }
    return 0;
  }
  // 3. 8-bit indices copied as they are; the result is the largest index.
  if (dst8 && !m.alphaOnly && !m.skipKey && !m.alphaFromRed && !m.mirror) {
    if (!src8) return -1;
    // The scan for the largest index runs over the source row that was just copied. A uint8_t
    // result converts to a return value from 0 to 255.
    uint8_t largest = 0;
    for (int32_t y = 0; y < rows.height; ++y) {
      const uint8_t* s = rows.src + static_cast<size_t>(y) * rows.srcPitch;
      std::memcpy(rows.dst + static_cast<size_t>(y) * rows.dstPitch, s, static_cast<size_t>(rows.width));
      for (int32_t x = 0; x < rows.width; ++x) largest = std::max(largest, s[x]);
    }
    return largest;
  }
  // 4. The same layout: rows copied (mirrored, or skipping key pixels).
  if (src->colorBitDepth == dst->colorBitDepth && src->pixelBytes == dst->pixelBytes &&
      SameRgbMasks(src, dst) && src->alphaMask == dst->alphaMask && !m.keyToAlpha &&
      !m.useAlphaImage && !m.alphaOnly && !m.alphaFromRed) {
    // Bits that belong to no channel do not take part in the key comparison.
    const uint32_t keyMask = src8 ? 0xFFu : ChannelMask(src);
    // For example, with a 2-byte 565 source the key is cut to 16 bits and then to the colour bits,
    // so the compare inside CopySameLayout matches (v & keyMask).
    const uint32_t key = keyColor & DepthMask(src->pixelBytes * 8) & keyMask;
    switch (src->pixelBytes) {
      case 1: CopySameLayout<1>(rows, m.mirror, m.skipKey, key, keyMask); break;
      case 2: CopySameLayout<2>(rows, m.mirror, m.skipKey, key, keyMask); break;
      case 3: CopySameLayout<3>(rows, m.mirror, m.skipKey, key, keyMask); break;
      default: CopySameLayout<4>(rows, m.mirror, m.skipKey, key, keyMask); break;
    }
    return 0;
  }
  // 5. XRGB to ARGB skipping the key: copied pixels become opaque.
  if (m.skipKey && IsXrgb32Layout(src) && IsArgb32Layout(dst) && !m.keyToAlpha &&
      !m.useAlphaImage && !m.alphaOnly && !m.alphaFromRed) {
    // Only the low 24 bits take part in the comparison, and every copied pixel gets 0xFF in its
    // top byte.
    const uint32_t key = keyColor & 0x00FFFFFFu;
    for (int32_t y = 0; y < rows.height; ++y) {
      const uint8_t* s = rows.src + static_cast<size_t>(y) * rows.srcPitch;
      uint8_t* d = rows.dst + static_cast<size_t>(y) * rows.dstPitch;
      for (int32_t x = 0; x < rows.width; ++x, s += 4, d += 4) {
        const uint32_t v = Load<4>(s);
        if ((v & 0x00FFFFFFu) != key) Store<4>(d, v | 0xFF000000u);
      }
    }
    return 0;
  }
  // 6. Same depth and colour masks with key to alpha.
  if (!m.skipKey && m.keyToAlpha && HasAlpha(dst) && src->colorBitDepth == dst->colorBitDepth &&
      src->pixelBytes == dst->pixelBytes && SameRgbMasks(src, dst) && !m.alphaOnly &&
      !m.alphaFromRed && !src8) {
    // The masks are equal for source and destination, so a key packed in the destination layout
    // lines up bit for bit with the source colour bits.
    const uint32_t rgb = RgbMask(src);
    const uint32_t key =
        PackColor(dst, (keyColor >> 16) & 0xFF, (keyColor >> 8) & 0xFF, keyColor & 0xFF, 255) & rgb;
    switch (src->pixelBytes) {
      case 2: KeyToAlphaSameLayout<2>(rows, m.mirror, rgb, key, dst->alphaMask); break;
      case 3: KeyToAlphaSameLayout<3>(rows, m.mirror, rgb, key, dst->alphaMask); break;
      default: KeyToAlphaSameLayout<4>(rows, m.mirror, rgb, key, dst->alphaMask); break;
    }
    return 0;
  }
  // 7. Everything else, pixel by pixel.
  return RunGeneral(rows.dst, c.destPitch, dst, rows.src, c.srcPitch, src, c.alphaPixels,
                    c.alphaPitch, c.alphaColor, c.srcRect, m, keyColor, rows);
}

// Skips cases 1 to 6 and always uses the tabled general path. remapPalette is forced off, so
// palette sources are converted through their entries.
int ConvertPixelsGeneral(const PixelConversion& c) {
  Rows rows;
  if (!PrepareRows(c, &rows)) return -1;
  const Modes m = ApplyModeRules(c, false);
  return RunGeneral(rows.dst, c.destPitch, c.destColor, rows.src, c.srcPitch, c.srcColor,
                    c.alphaPixels, c.alphaPitch, c.alphaColor, c.srcRect, m, c.keyColor, rows);
}

// Same rules as ConvertPixelsGeneral but computed pixel by pixel, so its output can be compared
// with the tabled path for the same request.
int ConvertPixelsReference(const PixelConversion& c) {
  Rows rows;
  if (!PrepareRows(c, &rows)) return -1;
  const Modes m = ApplyModeRules(c, false);
  return RunReference(rows.dst, c.destPitch, c.destColor, rows.src, c.srcPitch, c.srcColor,
                      c.alphaPixels, c.alphaPitch, c.alphaColor, c.srcRect, m, c.keyColor, rows);
}

}  // namespace vx::image
