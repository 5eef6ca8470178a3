// Sprites on the engine's graphics: a background, a row of sprites under each blend mode
// inside a clip rectangle, and an image turning behind a mask, at 60 frames per second.
// Escape or the window's close box ends it. The images are written as BMP files (with
// "_a" alpha companions) into a temporary directory at start and removed at the end.
//
//   example_sprites [--log] [--class NAME] [--freeze N] [--dump FILE]
//     --log          writes Log.txt in the working directory
//     --class NAME   the window class (so that runs side by side are not taken for copies)
//     --freeze N     stops the animation after frame N and keeps showing that frame
//     --dump FILE    with --freeze: writes the frozen frame, as read back from the back
//                    buffer, to FILE (binary PPM) and prints "dumped"
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "vexil.h"

namespace {

constexpr int kWidth = 400, kHeight = 600;
constexpr double kPi = 3.14159265358979323846;

// 24-bit bottom-up BMP from 0xRRGGBB pixels.
bool WriteBmp(const std::filesystem::path& path, int w, int h, const std::vector<uint32_t>& rgb) {
  const int rowBytes = (w * 3 + 3) & ~3;
  const uint32_t imageBytes = static_cast<uint32_t>(rowBytes * h);
  std::vector<uint8_t> b;
  auto put16 = [&](uint32_t v) { b.push_back(v & 0xFF), b.push_back((v >> 8) & 0xFF); };
  auto put32 = [&](uint32_t v) { put16(v & 0xFFFF), put16(v >> 16); };
  b.push_back('B'), b.push_back('M');
  put32(54 + imageBytes), put32(0), put32(54);
  put32(40), put32(static_cast<uint32_t>(w)), put32(static_cast<uint32_t>(h)), put16(1), put16(24);
  put32(0), put32(imageBytes), put32(2835), put32(2835), put32(0), put32(0);
  for (int y = h - 1; y >= 0; --y) {
    for (int x = 0; x < w; ++x) {
      const uint32_t c = rgb[static_cast<size_t>(y) * w + x];
      b.push_back(c & 0xFF), b.push_back((c >> 8) & 0xFF), b.push_back((c >> 16) & 0xFF);
    }
    for (int p = w * 3; p < rowBytes; ++p) b.push_back(0);
  }
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  return static_cast<bool>(out);
}

// An image and its alpha companion (the alpha as grey, read from the red channel).
bool WriteWithAlpha(const std::filesystem::path& dir, const std::string& stem, int w, int h,
                    const std::vector<uint32_t>& argb) {
  std::vector<uint32_t> rgb(argb.size()), alpha(argb.size());
  for (size_t i = 0; i < argb.size(); ++i) {
    rgb[i] = argb[i] & 0xFFFFFF;
    const uint32_t a = argb[i] >> 24;
    alpha[i] = a << 16 | a << 8 | a;
  }
  return WriteBmp(dir / (stem + ".bmp"), w, h, rgb) && WriteBmp(dir / (stem + "_a.bmp"), w, h, alpha);
}

bool WriteImages(const std::filesystem::path& dir) {
  std::vector<uint32_t> bg(kWidth * kHeight);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const uint32_t r = 20 + x * 60 / kWidth, g = 30 + y * 80 / kHeight, b = 90 + ((x / 20 + y / 20) % 2) * 30;
      bg[y * kWidth + x] = r << 16 | g << 8 | b;
    }
  // A round sprite with a soft edge.
  std::vector<uint32_t> sprite(32 * 32);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      const double d = std::hypot(x - 15.5, y - 15.5);
      const uint32_t a = d < 12 ? 255 : d < 15.5 ? static_cast<uint32_t>((15.5 - d) / 3.5 * 255) : 0;
      // White where transparent, so that the multiplying row leaves the background there.
      sprite[y * 32 + x] = a << 24 | (a ? ((200 + y) << 16 | (120 + x * 3) << 8 | 60) : 0xFFFFFFu);
    }
  // A colour-keyed star: black is transparent.
  std::vector<uint32_t> star(32 * 32, 0);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      const double a = std::atan2(y - 15.5, x - 15.5), d = std::hypot(x - 15.5, y - 15.5);
      if (d < 8 + 7 * std::cos(5 * a)) star[y * 32 + x] = 0xF0E040;
    }
  // The turning image: coloured stripes, opaque in the middle, fading outwards.
  std::vector<uint32_t> overlay(300 * 300);
  for (int y = 0; y < 300; ++y)
    for (int x = 0; x < 300; ++x) {
      const double d = std::hypot(x - 149.5, y - 149.5);
      const uint32_t a = d < 150 ? static_cast<uint32_t>(230 * (1 - d / 170)) : 0;
      const uint32_t c = ((x / 25) % 3) == 0 ? 0x3070FF : ((x / 25) % 3) == 1 ? 0xFF5080 : 0x40E060;
      overlay[y * 300 + x] = a << 24 | c;
    }
  // The mask: open (black) in a round window with a slit across, blocked (white) elsewhere.
  std::vector<uint32_t> mask(280 * 260);
  for (int y = 0; y < 260; ++y)
    for (int x = 0; x < 280; ++x) {
      const bool open = std::hypot(x - 139.5, y - 129.5) < 95 || std::fabs(y - 129.5) < 14;
      mask[y * 280 + x] = open ? 0x000000 : 0xFFFFFF;
    }
  return WriteBmp(dir / "bg.bmp", kWidth, kHeight, bg) && WriteWithAlpha(dir, "sprite", 32, 32, sprite) &&
         WriteBmp(dir / "star.bmp", 32, 32, star) && WriteWithAlpha(dir, "overlay", 300, 300, overlay) &&
         WriteBmp(dir / "mask.bmp", 280, 260, mask);
}

std::u16string Wide(const std::filesystem::path& p) {
  const std::string s = p.string();
  return std::u16string(s.begin(), s.end());
}

bool DumpFrame(const char* path) {
  LockedPixels px{};
  if (LockDrawTarget(nullptr, kDrawTargetBack, 1, 0, &px) != 0) return false;
  std::vector<uint8_t> out;
  const std::string header = "P6\n" + std::to_string(px.width) + " " + std::to_string(px.height) + "\n255\n";
  out.insert(out.end(), header.begin(), header.end());
  for (int y = 0; y < px.height; ++y)
    for (int x = 0; x < px.width; ++x) {
      const uint32_t c = reinterpret_cast<const uint32_t*>(static_cast<const uint8_t*>(px.pixels) + y * px.pitch)[x];
      out.push_back((c >> 16) & 0xFF), out.push_back((c >> 8) & 0xFF), out.push_back(c & 0xFF);
    }
  UnlockDrawTarget();
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return static_cast<bool>(file);
}

struct Images {
  Handle background, sprite, star, overlay, mask;
};

void DrawFrame(const Images& im, int frame) {
  ClearScreen();
  BlitGraph(0, 0, im.background, 0);

  // One row per blend mode, moving inside a clip rectangle.
  SetClipRect(20, 30, 380, 300);
  struct Row {
    int mode, param;
  } rows[] = {{0, 0}, {1, 128}, {2, 255}, {3, 160}, {4, 255}};
  for (int r = 0; r < 5; ++r) {
    SetBlendMode(rows[r].mode, rows[r].param);
    for (int i = 0; i < 7; ++i) {
      const int x = 10 + ((frame * (r + 1) + i * 60) % 400);
      const int y = 40 + r * 52 + static_cast<int>(8 * std::sin((frame + i * 20) * 0.1));
      BlitGraph(x, y, i % 2 ? im.star : im.sprite, 1);
    }
  }
  SetBlendMode(0, 0);
  SetSampleFilter(1);
  BlitGraphStretched(300, 250, 348, 298, im.sprite, 1);
  SetSampleFilter(0);
  ResetClipRect();

  // The turning image, seen only through the mask's window.
  SetClipRect(60, 320, 340, 580);
  BeginMaskLayer();
  StampMask(60, 320, im.mask, 1);
  SetBlendMode(2, 255);
  BlitGraphRotated(200, 450, 150, 150, 1.0, frame * kPi / 160, im.overlay, 1, 0);
  SetBlendMode(0, 0);
  EndMaskLayer();
  ResetClipRect();
}

}  // namespace

int main(int argc, char** argv) {
  bool log = false;
  int freezeAt = -1;
  const char* dumpPath = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--log") == 0) {
      log = true;
    } else if (std::strcmp(argv[i], "--class") == 0 && i + 1 < argc) {
      std::u16string name(argv[i + 1], argv[i + 1] + std::strlen(argv[i + 1]));
      SetMainWindowClassName(name.c_str());
      ++i;
    } else if (std::strcmp(argv[i], "--freeze") == 0 && i + 1 < argc) {
      freezeAt = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--dump") == 0 && i + 1 < argc) {
      dumpPath = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--log] [--class NAME] [--freeze N] [--dump FILE]\n", argv[0]);
      return 2;
    }
  }

  std::error_code error;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path(error) / ("vexil-sprites-" + std::to_string(
                                                         std::chrono::steady_clock::now().time_since_epoch().count()));
  if (!std::filesystem::create_directory(dir, error) || !WriteImages(dir)) {
    std::fprintf(stderr, "cannot write the images\n");
    return 1;
  }

  SetScreenMode(kWidth, kHeight, 32, 60);
  ChangeWindowMode(1);
  SetWindowTitle(u"Vexil sprites");
  EnableLogFile(log ? 1 : 0);
  if (InitEngine() < 0 || SelectDrawTarget(kDrawTargetBack) != 0) {
    std::printf("start-up failed\n");
    std::filesystem::remove_all(dir, error);
    return 1;
  }
  Images im{LoadGraph(Wide(dir / "bg.bmp").c_str()), LoadGraph(Wide(dir / "sprite.bmp").c_str()),
            LoadGraph(Wide(dir / "star.bmp").c_str()), LoadGraph(Wide(dir / "overlay.bmp").c_str()),
            LoadMaskGraph(Wide(dir / "mask.bmp").c_str())};
  std::filesystem::remove_all(dir, error);
  if (im.background < 0 || im.sprite < 0 || im.star < 0 || im.overlay < 0 || im.mask < 0) {
    std::printf("loading failed\n");
    EndEngine();
    return 1;
  }
  std::printf("started\n");
  std::fflush(stdout);

  for (int frame = 0;; ++frame) {
    if (PumpMessages() != 0) break;
    if (IsKeyPressed(KeyCode::Escape)) break;
    if (freezeAt < 0 || frame <= freezeAt) DrawFrame(im, frame);
    if (frame == freezeAt) {
      if (dumpPath && !DumpFrame(dumpPath)) std::printf("dump failed\n");
      std::printf("frozen at %d%s\n", frame, dumpPath ? ", dumped" : "");
      std::fflush(stdout);
    }
    // FlipScreen waits for the display's refresh, which paces the loop at 60 Hz; a frozen
    // frame is presented again as it stands in the back buffer.
    FlipScreen();
  }
  DeleteAllGraphs();
  EndEngine();
  std::printf("ended\n");
  return 0;
}
