// String drawing: every character is one rectangle of its font's glyph cache texture,
// tinted by the text colour times the draw brightness; also formatted drawing and colours.
#include <cmath>
#include <cstdarg>
#include <cstring>

#include "core/format.h"
#include "graphics/graphics.h"
#include "text/text.h"

namespace vx::text {
namespace {

// The screen's pixel layout: a 16-bit screen uses the 5-6-5 format, and any other depth uses
// X8R8G8B8.
image::ColorData ScreenColorData() {
  image::ColorData cd{};
  const bool bits16 = graphics::Screen().colourBits == 16;
  graphics::FormatColorData(bits16 ? d3d9::D3DFMT_R5G6B5 : d3d9::D3DFMT_X8R8G8B8, &cd);
  return cd;
}

// Runs draw with the clip rectangle narrowed to (l, t)-(r, b); nothing when that is empty.
template <typename Draw>
int WithinClip(int32_t l, int32_t t, int32_t r, int32_t b, Draw&& draw) {
  graphics::DrawSettings& s = graphics::Settings();
  if (s.clipEmpty) return 0;
  // All settings are saved, but only the clip fields are put back afterwards, so any other change
  // made by draw stays in place.
  const graphics::DrawSettings saved = s;
  // The requested box is intersected with the current clip: with a clip of 0..640 and a request of
  // -10..50, left becomes 0.
  l = l > s.clipLeft ? l : s.clipLeft;
  t = t > s.clipTop ? t : s.clipTop;
  r = r < s.clipRight ? r : s.clipRight;
  b = b < s.clipBottom ? b : s.clipBottom;
  // An empty intersection skips the draw and leaves the clip unchanged.
  if (l >= r || t >= b) return 0;
  s.clipLeft = l, s.clipTop = t, s.clipRight = r, s.clipBottom = b;
  s.clipLeftF = static_cast<float>(l), s.clipTopF = static_cast<float>(t);
  s.clipRightF = static_cast<float>(r), s.clipBottomF = static_cast<float>(b);
  // The viewport is applied again after each change of clip, once before the draw and once after
  // the restore.
  graphics::ApplyClipViewport();
  const int result = draw();
  s.clipLeft = saved.clipLeft, s.clipTop = saved.clipTop, s.clipRight = saved.clipRight, s.clipBottom = saved.clipBottom;
  s.clipLeftF = saved.clipLeftF, s.clipTopF = saved.clipTopF;
  s.clipRightF = saved.clipRightF, s.clipBottomF = saved.clipBottomF;
  graphics::ApplyClipViewport();
  return result;
}

// Brightness is set only when the tint differs from the current draw brightness, so consecutive
// glyphs with the same tint make no call.
void SetTint(uint32_t tint) {
  const uint8_t* now = graphics::Settings().drawBright;
  const int r = (tint >> 16) & 0xFF, g = (tint >> 8) & 0xFF, b = tint & 0xFF;
  if (now[0] != r || now[1] != g || now[2] != b) SetBrightness(r, g, b);
}

// Each channel is scaled by the draw brightness: red 200 at brightness 128 gives 200*128/255 =
// 100.
uint32_t Tint(uint32_t color) {
  int r = 0, g = 0, b = 0;
  SplitColor(color, &r, &g, &b);
  const uint8_t* bright = graphics::Settings().drawBright;
  return static_cast<uint32_t>((r * bright[0] / 255) << 16 | (g * bright[1] / 255) << 8 | (b * bright[2] / 255));
}

// One glyph rectangle of the cache graph (srcX already in the half the caller wants).
void DrawGlyph(Handle graph, bool vertical, bool scaled, double gx, double gy, double scaleX, double scaleY, int srcX,
               int srcY, int w, int h, int texWidth, int texHeight) {
  if (vertical) {
    // A quarter turn clockwise about the glyph's top-left, which lands on (gx, gy).
    const int ax = static_cast<int>(gx), ay = static_cast<int>(gy);
    // The clip box covers the turned glyph, which reaches h pixels to the left of the anchor and w
    // pixels below it.
    WithinClip(ax - h, ay, ax, ay + w, [&] {
      return BlitGraphRotated(ax, ay, srcX, srcY, 1.0, 3.14159265358979323846 / 2, graph, 1, 0);
    });
  } else if (scaled) {
    // The whole cache texture is stretched so that the glyph's source rectangle lands at (gx, gy):
    // with srcX 40, scaleX 2 and gx 100, the texture's left edge goes to 20, and the clip keeps
    // only the glyph's scaled box.
    const double l = gx - srcX * scaleX, t = gy - srcY * scaleY;
    WithinClip(static_cast<int32_t>(std::floor(gx)), static_cast<int32_t>(std::floor(gy)),
               static_cast<int32_t>(std::ceil(gx + w * scaleX)), static_cast<int32_t>(std::ceil(gy + h * scaleY)), [&] {
                 return BlitGraphStretched(static_cast<int>(std::lround(l)), static_cast<int>(std::lround(t)),
                                           static_cast<int>(std::lround(l + texWidth * scaleX)),
                                           static_cast<int>(std::lround(t + texHeight * scaleY)), graph, 1);
               });
  } else {
    // An unscaled horizontal glyph copies its source rectangle directly, at a position truncated
    // to whole pixels.
    graphics::DrawGraphPart(graph, static_cast<int>(gx), static_cast<int>(gy), srcX, srcY, w, h);
  }
}


// A font without a texture cache: the glyphs' cache bits are written into an image of the
// text's size in the tints, which is then drawn as one graph.
int DrawFromMemoryCache(int x, int y, const char16_t* text, uint32_t color, uint32_t edgeColor, Handle font,
                        int vertical) {
  int size[2] = {};
  // A first pass only measures the run, to get the text's width in size[0].
  if (RenderGlyphRun(0, x, y, 0, 1.0, 1.0, text, color, nullptr, nullptr, font, 0, -1, 0, size) < 0) return -1;
  FontRecord* f = FontOf(font);
  // Vertical text and a zero width draw nothing on this path.
  if (!f || !f->memCache || size[0] <= 0 || vertical) return 0;
  image::BaseImage img{};
  image::ColorData cd{};
  image::MakeArgb32Format(&cd);
  if (image::AllocImage(size[0], f->cellHeight, &cd, &img) < 0) return -1;
  // The image starts fully transparent, so pixels outside the glyphs stay clear.
  std::memset(img.pixels, 0, static_cast<size_t>(img.pitch) * img.height);
  const uint32_t tint = Tint(color) & 0xFFFFFF, edgeTint = Tint(edgeColor) & 0xFFFFFF;
  CharEntry* entries = nullptr;
  int count = 0;
  PrepareString(-1, font, text, &entries, &count);
  f = FontOf(font);
  int pen = 0;
  for (int i = 0; i < count && f; ++i) {
    const CodeSlot& slot = f->codeSlots[entries[i].code];
    const GlyphEntry* e = slot.cached ? slot.glyph : nullptr;
    // Glyphs missing from the cache are skipped, and the pen does not move for them.
    if (!e) continue;
    const bool aa = (f->fontType & 2) != 0;
    const int32_t cy = CellY(f, e->cell);
    for (int32_t gy = 0; gy < e->height; ++gy)
      for (int32_t gx = 0; gx < e->width; ++gx) {
        const uint8_t* row = f->memCache + static_cast<size_t>(cy + gy) * f->memPitch;
        uint32_t alpha = 0, edgeAlpha = 0;
        // There are three cache layouts: 1 bit per pixel with the high bit first; anti-aliased,
        // with the glyph level in the low nibble and the edge level in the high nibble; or one
        // byte per pixel, where 1 marks the glyph and 2 marks the edge.
        if (f->memBitsPerPixel == 1) {
          alpha = (row[gx >> 3] & (0x80 >> (gx & 7))) ? 255 : 0;
        } else if (aa) {
          // A nibble level n above 0 maps to (n+1)*255/16: level 15 gives 255 and level 1 gives
          // 31.
          alpha = (row[gx] & 0x0F) ? ((row[gx] & 0x0F) + 1) * 255 / 16 : 0;
          edgeAlpha = (row[gx] >> 4) ? ((row[gx] >> 4) + 1) * 255 / 16 : 0;
        } else {
          alpha = row[gx] == 1 ? 255 : 0;
          edgeAlpha = row[gx] == 2 ? 255 : 0;
        }
        const int32_t dx = pen + e->originX + gx, dy = e->top + gy;
        // Pixels that are fully transparent, or that fall outside the image, are left untouched.
        if ((!alpha && !edgeAlpha) || dx < 0 || dx >= img.width || dy < 0 || dy >= img.height) continue;
        // The glyph over its outline, as the texture path draws the edge first.
        const uint32_t r = (((tint >> 16) & 255) * alpha + ((edgeTint >> 16) & 255) * (255 - alpha) * edgeAlpha / 255) / 255;
        const uint32_t g = (((tint >> 8) & 255) * alpha + ((edgeTint >> 8) & 255) * (255 - alpha) * edgeAlpha / 255) / 255;
        const uint32_t b = ((tint & 255) * alpha + (edgeTint & 255) * (255 - alpha) * edgeAlpha / 255) / 255;
        // The coverage puts the glyph over its edge: alpha 128 with edgeAlpha 255 gives 128 +
        // 127*255/255 = 255.
        const uint32_t a = alpha + (255 - alpha) * edgeAlpha / 255;
        // Straight alpha: the colour is divided back out of the coverage.
        const uint32_t pixel = a ? (a << 24 | (r * 255 / a) << 16 | (g * 255 / a) << 8 | (b * 255 / a)) : 0;
        reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(img.pixels) + dy * img.pitch)[dx] = pixel;
      }
    // The pen moves by advance plus spacing, the same step the measuring pass takes.
    pen += e->advance + f->spacing;
  }
  ReleaseEntries(entries);
  graphics::GraphSource source{};
  source.kind = graphics::RestoreKind::Image;
  source.image = &img;
  source.target = -1;
  source.params = graphics::CreateParams();
  source.params.keepRestoreData = false;
  const Handle graph = graphics::CreateGraph(source);
  image::FreeImage(&img);
  if (graph < 0) return -1;
  const graphics::DrawSettings saved = graphics::Settings();
  // Brightness is full for this blit because the tints are already in the pixels; the saved
  // brightness is set again after it.
  SetBrightness(255, 255, 255);
  // The image is raised by half of heightAdjust, the same shift that RenderGlyphRun applies.
  BlitGraph(x, y - f->heightAdjust / 2, graph, 1);
  SetBrightness(saved.drawBright[0], saved.drawBright[1], saved.drawBright[2]);
  DeleteGraph(graph);
  return 0;
}

}  // namespace
}  // namespace vx::text

using namespace vx;
using namespace vx::text;

uint32_t MakeColor(int red, int green, int blue) {
  const image::ColorData cd = ScreenColorData();
  const uint32_t r = static_cast<uint32_t>(red) & 0xFF, g = static_cast<uint32_t>(green) & 0xFF,
                 b = static_cast<uint32_t>(blue) & 0xFF;
  // Each 8-bit channel keeps only its top bits and moves to its place: in 5-6-5, red 255 becomes
  // 31 and green 255 becomes 63; the format's noneMask bits are added on top.
  return ((b >> (8 - cd.blueWidth)) << cd.blueLoc) + ((g >> (8 - cd.greenWidth)) << cd.greenLoc) +
         ((r >> (8 - cd.redWidth)) << cd.redLoc) + cd.noneMask;
}

int SplitColor(uint32_t color, int* red, int* green, int* blue) {
  const image::ColorData cd = ScreenColorData();
  auto channel = [&](uint32_t mask, int loc, int width) {
    // Each channel is scaled back to 0..255: a 5-bit 31 gives 255 and a 5-bit 16 gives 131; a
    // channel of width zero reads as 0.
    return width ? static_cast<int>(((color & mask) >> loc) * 255 / ((1u << width) - 1)) : 0;
  };
  if (red) *red = channel(cd.redMask, cd.redLoc, cd.redWidth);
  if (green) *green = channel(cd.greenMask, cd.greenLoc, cd.greenWidth);
  if (blue) *blue = channel(cd.blueMask, cd.blueLoc, cd.blueWidth);
  return 0;
}

int RenderGlyphRun(int draw, int x, int y, int scaled, double scaleX, double scaleY, const char16_t* text,
                   uint32_t color, void* softwareTarget, const VexilRect* clip, Handle font, uint32_t edgeColor,
                   int length, int vertical, int* sizeOut) {
  (void)softwareTarget;
  (void)clip;
  FontRecord* f = FontOf(font);
  if (!f) return LogWrite(u"フォントハンドル値が異常です\n");
  // The start moves back by half of heightAdjust (scaled by scaleY) across the line: y moves up
  // for horizontal text, x moves left for vertical text.
  const int d = static_cast<int>(f->heightAdjust * scaleY);
  if (vertical)
    x -= d / 2;
  else
    y -= d / 2;
  // Scaling applies only to texture fonts, and only when drawing scaled or just measuring; in
  // every other case both factors become 1.
  if (!(f->useTexture && (scaled || !draw))) scaleX = scaleY = 1.0;
  const uint32_t tint = Tint(color), edgeTint = Tint(edgeColor);
  // Null or empty text returns 0 and leaves sizeOut unchanged.
  if (!text || !text[0]) return 0;

  CharEntry* entries = nullptr;
  int count = 0;
  if (PrepareString(length < 0 ? -1 : length, font, text, &entries, &count) < 0)
    return LogWrite(u"テキストキャッシュの作成に失敗しました");
  f = FontOf(font);
  graphics::DrawSettings& s = graphics::Settings();
  const Handle savedBlendGraph = s.blendGraph;
  const uint8_t savedBright[3] = {s.drawBright[0], s.drawBright[1], s.drawBright[2]};
  const bool edge = (f->fontType & 1) != 0;
  const double along = vertical ? scaleY : scaleX;
  double pen = 0.0;
  bool tinted = false;
  for (int i = 0; i < count; ++i) {
    const char16_t code = entries[i].code;
    GlyphEntry* e = f->codeSlots[code].cached ? f->codeSlots[code].glyph : nullptr;
    if (!e) {
      const CharEntry one{code, 0, 0};
      // A glyph not yet cached is cached on its own at this point.
      e = CacheCharacters(font, 1, &one);
      if (!e) {
        // A glyph the face cannot deliver is left out; a font that cannot cache at all fails.
        if (!f->face) {
          ReleaseEntries(entries);
          if (tinted) SetBrightness(savedBright[0], savedBright[1], savedBright[2]);
          return LogWrite(u"テキストキャッシュの作成に失敗しました");
        }
        continue;
      }
    }
    // ASCII and ideographic spaces, and glyphs with no width and no height, move the pen but are
    // not drawn.
    const bool blank = code == 0x20 || code == 0x3000 || (e->width == 0 && e->height == 0);
    if (draw && !blank && f->useTexture && f->cacheGraph >= 0) {
      // The source rectangle starts one pixel inside the glyph's cell.
      const int srcX = CellX(f, e->cell) + 1, srcY = CellY(f, e->cell) + 1;
      s.blendGraph = -1;
      // tinted records that brightness may have changed, so that it is restored on the normal exit
      // and on the failing one.
      tinted = true;
      double gx, gy;
      if (vertical) {
        // For vertical text, x moves right by cellHeight minus the glyph's top, because the turn
        // swings the glyph to the left of its anchor; the pen runs down y.
        gx = x + f->cellHeight - e->top;
        gy = y + pen + e->originX;
      } else if (scaled) {
        gx = x + pen + e->originX * scaleX;
        gy = y + e->top * scaleY;
      } else {
        // The unscaled pen is truncated, so each glyph lands on whole pixels.
        gx = x + std::trunc(pen) + e->originX;
        gy = y + e->top;
      }
      // An edge font's cache texture is twice as wide, with each glyph's outline at srcX plus
      // texWidth; the outline is drawn first, in the edge tint, under the glyph.
      if (edge) {
        SetTint(edgeTint);
        DrawGlyph(f->cacheGraph, vertical, scaled, gx, gy, scaleX, scaleY, srcX + f->texWidth, srcY, e->width,
                  e->height, f->texWidth * 2, f->texHeight);
      }
      SetTint(tint);
      DrawGlyph(f->cacheGraph, vertical, scaled, gx, gy, scaleX, scaleY, srcX, srcY, e->width, e->height,
                f->texWidth * (edge ? 2 : 1), f->texHeight);
      s.blendGraph = savedBlendGraph;
    }
    // The pen moves along the text by the scaled advance: advance 10, spacing 2 and scale 1.5 give
    // 18.
    pen += (e->advance + f->spacing) * along;
  }
  if (tinted) SetBrightness(savedBright[0], savedBright[1], savedBright[2]);
  if (sizeOut) {
    // The size along the text is the pen truncated to an int; the size across it is cellHeight.
    sizeOut[0] = vertical ? f->cellHeight : static_cast<int>(pen);
    sizeOut[1] = vertical ? static_cast<int>(pen) : f->cellHeight;
  }
  ReleaseEntries(entries);
  return static_cast<int>(pen);
}

int DrawTextWithFont(int x, int y, const char16_t* text, uint32_t color, Handle font, uint32_t edgeColor,
                     int vertical) {
  // Null or empty text, or an empty clip, draws nothing and returns 0.
  if (!text || !text[0] || graphics::Settings().clipEmpty) return 0;
  FontRecord* f = FontOf(font);
  if (!f) return LogWrite(u"フォントハンドル値が異常です\n");
  // After any wait while the application is inactive, the font is looked up and checked again.
  graphics::WaitIfInactive();
  f = FontOf(font);
  if (!f) return LogWrite(u"フォントハンドル値が異常です\n");
  const graphics::DrawSettings& s = graphics::Settings();
  if (graphics::MaskActive() || graphics::Targets().renderTargets[0] == kDrawTargetFront ||
      (s.blendMode == 3 && f->useTexture)) {
    // The text's box; each glyph's blit prepares and applies the mask within it.
    const int32_t left = vertical ? x + f->heightAdjust / 2 : x, top = vertical ? y : y - f->heightAdjust / 2;
    // On this path, text that starts at or past the right clip edge (the bottom edge for vertical
    // text) is skipped.
    if ((vertical ? top : left) >= (vertical ? s.clipBottom : s.clipRight)) return 0;
  }
  // A font without a texture cache draws through a single image built from its memory cache.
  if (!f->useTexture) return DrawFromMemoryCache(x, y, text, color, edgeColor, font, vertical);
  // A lost cache texture is created again before any glyph is drawn.
  if (f->cacheLost && RecreateCacheTexture(f) < 0) return LogWrite(u"テキストキャッシュの作成に失敗しました");
  // A negative result from the run becomes -1; any other result becomes 0.
  return RenderGlyphRun(1, x, y, 0, 1.0, 1.0, text, color, nullptr, nullptr, font, edgeColor, -1, vertical,
                        nullptr) < 0 ? -1 : 0;
}

int DrawTextFormat(int x, int y, uint32_t color, const char16_t* format, ...) {
  if (!format) return -1;
  // The formatted text is limited to this buffer of 2048 UTF-16 units.
  char16_t buffer[2048];
  va_list args;
  va_start(args, format);
  FormatTextV(buffer, 2048, format, args);
  va_end(args);
  if (RefreshDefaultFont() < 0) return -1;
  // The text is drawn with the default font, no edge colour and horizontal layout.
  return DrawTextWithFont(x, y, buffer, color, GetDefaultFont(), 0, 0);
}
