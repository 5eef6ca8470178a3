// The program's icon, drawn at any size from the game's own blocks (BlockShade): four blocks,
// one of each colour with its symbol, on a rounded tile in the colours of the game's sky.
#include <algorithm>
#include <cmath>

#include "assets.h"

namespace assetgen {
namespace {

double Clamp01(double v) { return std::min(1.0, std::max(0.0, v)); }

// Signed distance from (x, y) to a rounded square (negative inside).
double RoundedSquare(double x, double y, double x0, double y0, double side, double radius) {
  const double half = side / 2 - radius;
  const double qx = std::abs(x - (x0 + side / 2)) - half, qy = std::abs(y - (y0 + side / 2)) - half;
  return std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) - radius;
}

// Premultiplied colour, for laying one layer over another.
struct Layer {
  double r = 0, g = 0, b = 0, a = 0;
  void Over(double cr, double cg, double cb, double alpha) {
    r = cr * alpha + r * (1 - alpha);
    g = cg * alpha + g * (1 - alpha);
    b = cb * alpha + b * (1 - alpha);
    a = alpha + a * (1 - alpha);
  }
};

uint8_t Byte(double v) { return static_cast<uint8_t>(std::lround(255.0 * Clamp01(v))); }

}  // namespace

Picture MakeIcon(int size) {
  // Laid out on a 64-unit square: the tile fills 2 to 62, the blocks 24 units each with a
  // 2-unit gap, red and blue above, green and yellow below.
  const double pixelsPerUnit = size / 64.0;
  constexpr double kTile = 60, kTileAt = 2, kTileRadius = 11;
  constexpr double kBlock = 24, kGap = 2, kBlocksAt = (64 - 2 * kBlock - kGap) / 2;
  const int codes[2][2] = {{Red, Blue}, {Green, Yellow}};
  Picture p(size, size);
  for (int py = 0; py < size; ++py) {
    for (int px = 0; px < size; ++px) {
      const double x = (px + 0.5) / pixelsPerUnit, y = (py + 0.5) / pixelsPerUnit;
      Layer out;
      const double tile = RoundedSquare(x, y, kTileAt, kTileAt, kTile, kTileRadius);
      const double tileCover = Clamp01(0.5 - tile * pixelsPerUnit);
      if (tileCover > 0) {
        // The game's background: deep blue at the top to plum at the bottom, with a light
        // edge like the field's frame.
        const double t = Clamp01((y - kTileAt) / kTile);
        double r = 0.05 + 0.12 * t, g = 0.07, b = 0.17 + 0.07 * t;
        const double edge = Clamp01(1 - std::abs(tile + 1.2) / 0.9) * 0.55;
        r += (0.75 - r) * edge;
        g += (0.80 - g) * edge;
        b += (0.95 - b) * edge;
        out.Over(r, g, b, tileCover);
        // Each block's soft shadow, a little below and to the right.
        for (int row = 0; row < 2; ++row)
          for (int col = 0; col < 2; ++col) {
            const double bx = kBlocksAt + col * (kBlock + kGap), by = kBlocksAt + row * (kBlock + kGap);
            const double d = RoundedSquare(x, y, bx + 0.8, by + 1.4, kBlock, 4.5);
            const double shadow = 0.55 * Clamp01(0.5 - d / 2.5);
            if (shadow > 0) out.Over(0, 0, 0.02, shadow * tileCover);
          }
      }
      for (int row = 0; row < 2; ++row)
        for (int col = 0; col < 2; ++col) {
          const double bx = kBlocksAt + col * (kBlock + kGap), by = kBlocksAt + row * (kBlock + kGap);
          if (x < bx || y < by || x >= bx + kBlock || y >= by + kBlock) continue;
          // The block's own 32-unit square.
          const double unit = kBlock / 32;
          const Shade s = BlockShade(codes[row][col], (x - bx) / unit, (y - by) / unit, pixelsPerUnit * unit);
          if (s.coverage > 0) out.Over(s.r, s.g, s.b, s.coverage);
        }
      uint8_t* pixel = p.At(px, py);
      if (out.a > 0) {
        pixel[0] = Byte(out.r / out.a);
        pixel[1] = Byte(out.g / out.a);
        pixel[2] = Byte(out.b / out.a);
      }
      pixel[3] = Byte(out.a);
    }
  }
  return p;
}

}  // namespace assetgen
