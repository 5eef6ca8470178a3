// The game's pictures, drawn with a little geometry per pixel, and their PNG and JPEG files.
#include <png.h>
#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "assets.h"

namespace assetgen {
namespace {

// Every generator builds its result from these helpers in the 0 to 1 range; Clamp01 keeps
// overshoot out and Byte rounds to the nearest step, so 0.5 becomes 128.
constexpr double kPi = 3.14159265358979323846;

double Clamp01(double v) { return std::min(1.0, std::max(0.0, v)); }
uint8_t Byte(double v) { return static_cast<uint8_t>(std::lround(255.0 * Clamp01(v))); }

struct Colour {
  double r, g, b;
};
Colour Mix(Colour a, Colour b, double t) { return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t}; }
Colour Scale(Colour a, double s) { return {a.r * s, a.g * s, a.b * s}; }

// Overwrites the pixel outright, colour and alpha kept apart (not premultiplied); nothing here
// blends with what was there.
void Put(Picture& p, int x, int y, Colour c, double alpha) {
  uint8_t* px = p.At(x, y);
  px[0] = Byte(c.r);
  px[1] = Byte(c.g);
  px[2] = Byte(c.b);
  px[3] = Byte(alpha);
}

// Signed distance from (x, y) to a rounded rectangle (negative inside).
double RoundedBox(double x, double y, double x0, double y0, double x1, double y1, double radius) {
  // The box is shrunk by the radius on each side, then the radius is taken off the distance to
  // that inner box: for the block body (1, 1) to (31, 31) with radius 6, the point (31, 16) gives
  // qx = 6, qy = -9, so 6 - 6 = 0 (on the edge) and (16, 16) gives -9 - 6 = -15.
  double cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
  double hx = (x1 - x0) / 2 - radius, hy = (y1 - y0) / 2 - radius;
  double qx = std::abs(x - cx) - hx, qy = std::abs(y - cy) - hy;
  double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
  return outside + std::min(std::max(qx, qy), 0.0) - radius;
}

// A small deterministic generator for scattered details (stars).
struct Lcg {
  uint32_t state;
  // Keeps the top 24 bits of the state and divides by 2^24, so each value lies in [0, 1), never
  // reaching 1.
  double Next() {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) / 16777216.0;
  }
};

}  // namespace

double SymbolDistance(int code, double x, double y) {
  // Every symbol is centred on (16, 16.5), so they share one centre.
  const double dx = x - 16, dy = y - 16.5;
  const double r = std::hypot(dx, dy);
  switch (code) {
    case Red: return r - 4.5;                                                           // a dot
    // Within 1.7 of a circle of radius 6.5: a band from 4.8 to 8.2.
    case Blue: return std::abs(r - 6.5) - 1.7;                                          // a ring
    case Green: {  // a cross, its two strokes running corner to corner
      // Projects the point onto the diagonal (sx, 1), whose squared length is 2, hence the
      // halving; clamping t to plus or minus 6 makes each stroke a segment from (-6 sx, -6) to (6
      // sx, 6).
      auto stroke = [&](double sx) {
        const double t = std::clamp((dx * sx + dy) / 2.0, -6.0, 6.0);
        return std::hypot(dx - t * sx, dy - t);
      };
      return std::min(stroke(1.0), stroke(-1.0)) - 1.7;
    }
    // 18 units wide and 4.5 tall, centred on the same (16, 16.5) as the other symbols.
    case Yellow: return RoundedBox(x, y, 7.0, 14.25, 25.0, 18.75, 1.5);                 // a bar
    // Far outside everything, so an unknown code gets no symbol at all.
    default: return 1e9;
  }
}

Shade BlockShade(int code, double fx, double fy, double pixelsPerUnit) {
  static const Colour kBase[5] = {{0, 0, 0}, {0.90, 0.24, 0.28}, {0.24, 0.48, 0.93}, {0.28, 0.78, 0.36}, {0.96, 0.80, 0.24}};
  const Colour base = kBase[code];
  const Colour white{1, 1, 1};
  // A coverage of 0.5 - d * pixelsPerUnit fades over one pixel whatever the scale: at
  // pixelsPerUnit 1 a point on the edge gets 0.5, and one half a unit inside gets 1.
  const double d = RoundedBox(fx, fy, 1, 1, 31, 31, 6);
  const double coverage = Clamp01(0.5 - d * pixelsPerUnit);
  if (coverage <= 0) return {0, 0, 0, 0};
  // Lighter at the top, darker at the bottom, a dark rim and a soft highlight.
  Colour c = Mix(Mix(base, white, 0.30), Scale(base, 0.68), fy / 32.0);
  // Zero until 3 units inside the edge, 1 from 1 unit inside outward: a darkening band about two
  // units wide.
  const double rim = Clamp01((d + 3.0) / 2.0);
  c = Mix(c, Scale(base, 0.45), rim);
  // An ellipse centred on (12, 10), 9 units across and 5 down, whitening at most 45% at its
  // centre.
  const double hx = (fx - 12) / 9, hy = (fy - 10) / 5;
  c = Mix(c, white, 0.45 * Clamp01(1 - (hx * hx + hy * hy)));
  // The colour's own symbol, pressed into the face in a deep shade, so that blocks are
  // told apart by shape as well as by colour.
  const double symbol = Clamp01(0.5 - SymbolDistance(code, fx, fy) * pixelsPerUnit);
  c = Mix(c, Scale(base, 0.34), 0.88 * symbol);
  return {c.r, c.g, c.b, coverage};
}

Picture MakeBlock(int code) {
  Picture p(32, 32);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      // Samples each pixel's centre at one pixel to a unit; pixels left uncovered keep the zero
      // alpha they were made with.
      const Shade s = BlockShade(code, x + 0.5, y + 0.5, 1.0);
      if (s.coverage <= 0) continue;
      Put(p, x, y, {s.r, s.g, s.b}, s.coverage);
    }
  }
  return p;
}

Picture MakeFlash(int frame) {
  // A bright burst that widens into a ring and fades over the ten frames.
  Picture p(32, 32);
  // Frame 0 to 9 maps t from 0 to 1: the ring grows from radius 3 to 14 while strength falls from
  // 1 to 0.15.
  const double t = frame / 9.0;
  const double radius = 3 + 11 * t, strength = 1.0 - 0.85 * t;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      const double dx = x + 0.5 - 16, dy = y + 0.5 - 16;
      const double r = std::hypot(dx, dy);
      const double ring = std::exp(-std::pow((r - radius) / 2.2, 2));
      const double core = (1 - t) * std::exp(-r * r / 30.0);
      // Two thin streaks along the axes through the centre, fading with distance and over the
      // frames.
      const double sparkle = (1 - t) * 0.5 * (std::exp(-dx * dx / 1.5) + std::exp(-dy * dy / 1.5)) * std::exp(-r / 10);
      const double v = strength * std::min(1.0, ring + core + sparkle);
      // Alpha is always 1 here; main writes these without alpha because they are added, not laid
      // over.
      Put(p, x, y, {v, v, std::min(1.0, v * 1.1 + 0.05 * v)}, 1.0);
    }
  }
  return p;
}

Picture MakeBackground() {
  Picture p(400, 600);
  const Colour top{0.05, 0.07, 0.17}, bottom{0.17, 0.07, 0.24};
  for (int y = 0; y < 600; ++y) {
    for (int x = 0; x < 400; ++x) {
      // Dividing by 599 makes the last row reach the bottom colour exactly.
      Colour c = Mix(top, bottom, y / 599.0);
      // Faint diagonal bands.
      const double band = 0.5 + 0.5 * std::sin((x + y * 0.6) * 2 * kPi / 90.0);
      c = Mix(c, Scale(c, 1.35), 0.25 * band);
      Put(p, x, y, c, 1);
    }
  }
  // A fixed seed puts the 140 stars in the same places on every run.
  Lcg random{20261213u};
  for (int i = 0; i < 140; ++i) {
    const int x = static_cast<int>(random.Next() * 400), y = static_cast<int>(random.Next() * 600);
    const double v = 0.35 + 0.6 * random.Next();
    const Colour star{v, v, std::min(1.0, v * 1.15)};
    Put(p, x, y, star, 1);
    // Bright stars light their four neighbours, only ever raising them (max), and the bounds check
    // keeps stars at the border from writing outside.
    if (v > 0.8) {
      for (auto [dx, dy] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}})
        if (x + dx >= 0 && x + dx < 400 && y + dy >= 0 && y + dy < 600) {
          uint8_t* px = p.At(x + dx, y + dy);
          for (int k = 0; k < 3; ++k) px[k] = static_cast<uint8_t>(std::max<int>(px[k], static_cast<int>(v * 120)));
        }
    }
  }
  return p;
}

Picture MakeFieldFrame() {
  // Shown at alpha 32: a light panel whose border and cell grid show faintly.
  Picture p(264, 520);
  for (int y = 0; y < 520; ++y) {
    for (int x = 0; x < 264; ++x) {
      // A 4-pixel border around 256 by 512 pixels: 8 by 16 cells of 32, with a grid line on each
      // cell's first row and column.
      const bool border = x < 4 || x >= 260 || y < 4 || y >= 516;
      const bool grid = !border && ((x - 4) % 32 == 0 || (y - 4) % 32 == 0);
      double v = border ? 1.0 : grid ? 0.85 : 0.45 + 0.15 * (y / 520.0);
      Put(p, x, y, {v, v, std::min(1.0, v * 1.08)}, 1);
    }
  }
  return p;
}

Picture MakeFieldMask() {
  // Black (drawing lets through) over the cells, white over the border.
  Picture p(264, 520);
  for (int y = 0; y < 520; ++y)
    for (int x = 0; x < 264; ++x) {
      // The same 4-pixel border as MakeFieldFrame, so mask and frame line up.
      const bool inside = x >= 4 && x < 260 && y >= 4 && y < 516;
      const double v = inside ? 0 : 1;
      Put(p, x, y, {v, v, v}, 1);
    }
  return p;
}

Picture MakeOverlay() {
  // Soft beams of light from (300, 250), fading with distance; added over the field.
  Picture p(600, 500);
  for (int y = 0; y < 500; ++y) {
    for (int x = 0; x < 600; ++x) {
      const double dx = x + 0.5 - 300, dy = y + 0.5 - 250;
      const double r = std::hypot(dx, dy), angle = std::atan2(dy, dx);
      // Five beams from cos(5 angle), narrowed by the sixth power; fall reaches zero 250 pixels
      // out, and the 0.06 term adds a faint glow between the beams.
      const double beams = std::pow(0.5 + 0.5 * std::cos(5 * angle), 6);
      const double fall = Clamp01(1 - r / 250.0);
      const double v = 0.30 * beams * fall * fall + 0.06 * fall;
      Put(p, x, y, {v * 0.75, v * 0.9, v * 1.2}, 1);
    }
  }
  return p;
}

bool WritePng(const std::string& path, const Picture& picture, bool withAlpha, std::string* error) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) {
    *error = "cannot create " + path;
    return false;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // Both a failed set-up and any later libpng error (which jumps back here) end in this branch.
  if (!png || !info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    *error = "cannot write " + path;
    return false;
  }
  png_init_io(png, file);
  png_set_compression_level(png, 9);
  png_set_IHDR(png, info, picture.width, picture.height, 8, withAlpha ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Sized for four bytes a pixel; without alpha only the first three of each pixel are copied,
  // packed tight.
  std::vector<uint8_t> row(static_cast<size_t>(picture.width) * 4);
  for (int y = 0; y < picture.height; ++y) {
    const uint8_t* src = &picture.rgba[static_cast<size_t>(y) * picture.width * 4];
    size_t n = 0;
    for (int x = 0; x < picture.width; ++x)
      for (int k = 0; k < (withAlpha ? 4 : 3); ++k) row[n++] = src[x * 4 + k];
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // The comma expression stores the message and yields false when closing fails.
  return std::fclose(file) == 0 || (*error = "cannot finish " + path, false);
}

bool WriteJpeg(const std::string& path, const Picture& picture, int quality, std::string* error) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) {
    *error = "cannot create " + path;
    return false;
  }
  jpeg_compress_struct jpeg{};
  jpeg_error_mgr errors{};
  // With libjpeg's standard error handler an encoding error ends the program instead of returning
  // here.
  jpeg.err = jpeg_std_error(&errors);
  jpeg_create_compress(&jpeg);
  jpeg_stdio_dest(&jpeg, file);
  jpeg.image_width = static_cast<JDIMENSION>(picture.width);
  jpeg.image_height = static_cast<JDIMENSION>(picture.height);
  // Alpha is dropped: only the three colour bytes of each pixel are fed in.
  jpeg.input_components = 3;
  jpeg.in_color_space = JCS_RGB;
  // jpeg_set_defaults reads in_color_space, so it must come after it is set.
  jpeg_set_defaults(&jpeg);
  jpeg_set_quality(&jpeg, quality, TRUE);
  jpeg_start_compress(&jpeg, TRUE);
  std::vector<uint8_t> row(static_cast<size_t>(picture.width) * 3);
  // jpeg_write_scanlines advances next_scanline, which also picks the source row.
  while (jpeg.next_scanline < jpeg.image_height) {
    const uint8_t* src = &picture.rgba[static_cast<size_t>(jpeg.next_scanline) * picture.width * 4];
    for (int x = 0; x < picture.width; ++x)
      for (int k = 0; k < 3; ++k) row[x * 3 + k] = src[x * 4 + k];
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&jpeg, rows, 1);
  }
  jpeg_finish_compress(&jpeg);
  jpeg_destroy_compress(&jpeg);
  return std::fclose(file) == 0 || (*error = "cannot finish " + path, false);
}

}  // namespace assetgen
