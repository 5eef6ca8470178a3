// The engine started on SDL's dummy video driver with the game's 400 x 600 window and the
// back screen selected, image files written into the session's temporary directory, and
// the back buffer read back through LockDrawTarget.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "graphics/graphics.h"
#include "platform/text.h"
#include "support/engine_session.h"
#include "support/file_bytes.h"
#include "support/image_fixtures.h"
#include "vexil.h"
#include "vexil_testing.h"

class GraphicsTest : public EngineSession {
 protected:
  // A display clock that moves only when slept on, so that the refresh measurement of
  // device creation takes no real time.
  static uint64_t FakeNow() { return fakeNow_; }
  static void FakeSleep(int ms) { fakeNow_ += ms > 0 ? static_cast<uint64_t>(ms) * 1000u : 100u; }
  static inline uint64_t fakeNow_ = 1000000;

  void SetUp() override {
    EngineSession::SetUp();
    SetTestVBlankClock(FakeNow, FakeSleep);
    SetWaitVSync(0);
    ASSERT_EQ(InitEngine(), 0) << LogText();
    ASSERT_EQ(SelectDrawTarget(kDrawTargetBack), 0);
  }
  void TearDown() override {
    UnlockDrawTarget();
    vx::d3d9::SetExFactoryAvailable(true);
    vx::graphics::SetBlendOpSupportForTesting(true);
    EngineSession::TearDown();
    SetWaitVSync(1);
    SetTestVBlankClock(nullptr, nullptr);
  }

  std::u16string PathOf(const std::string& name) const {
    return vx::platform::Utf8ToUtf16(dir_.File(name).c_str());
  }

  void WriteFile(const std::string& name, const image_test::Bytes& bytes) const {
    vx::testing::WriteFileBytes(dir_.File(name), bytes);
  }

  // A PNG of 0xAARRGGBB pixels, with or without its alpha channel.
  std::u16string WritePng(const std::string& name, int w, int h, const std::vector<uint32_t>& argb,
                          bool alpha = true) const {
    image_test::PngSpec spec;
    spec.width = w;
    spec.height = h;
    spec.colorType = alpha ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB;
    for (uint32_t c : argb) {
      spec.rows.push_back(static_cast<uint8_t>(c >> 16));
      spec.rows.push_back(static_cast<uint8_t>(c >> 8));
      spec.rows.push_back(static_cast<uint8_t>(c));
      if (alpha) spec.rows.push_back(static_cast<uint8_t>(c >> 24));
    }
    WriteFile(name, image_test::PngBytes(spec));
    return PathOf(name);
  }

  // One colour everywhere.
  std::u16string WriteSolidPng(const std::string& name, int w, int h, uint32_t argb, bool alpha = true) const {
    return WritePng(name, w, h, std::vector<uint32_t>(static_cast<size_t>(w) * h, argb), alpha);
  }

  // The whole back buffer (or the current target) as 0x00RRGGBB pixels.
  std::vector<uint32_t> ReadBack(int target = -1) {
    int w = 0, h = 0;
    GetDrawTargetSize(target == -1 ? vx::graphics::Targets().renderTargets[0] : target, &w, &h);
    LockedPixels locked{};
    std::vector<uint32_t> out;
    EXPECT_EQ(LockDrawTarget(nullptr, target, 1, 0, &locked), 0);
    if (!locked.pixels) return out;
    EXPECT_EQ(locked.bitsPerPixel, 32);
    out.resize(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        out[static_cast<size_t>(y) * w + x] =
            reinterpret_cast<const uint32_t*>(static_cast<const uint8_t*>(locked.pixels) + y * locked.pitch)[x] &
            0x00FFFFFFu;
    UnlockDrawTarget();
    return out;
  }

  uint32_t PixelAt(int x, int y) {
    LockedPixels locked{};
    VexilRect r{x, y, x + 1, y + 1};
    if (LockDrawTarget(&r, -1, 1, 0, &locked) != 0) return 0xDEADBEEFu;
    uint32_t v = *static_cast<const uint32_t*>(locked.pixels) & 0x00FFFFFFu;
    UnlockDrawTarget();
    return v;
  }

  static uint64_t Hash(const std::vector<uint32_t>& pixels) {
    uint64_t h = 1469598103934665603ull;
    for (uint32_t p : pixels)
      for (int i = 0; i < 4; ++i) h = (h ^ ((p >> (8 * i)) & 0xFF)) * 1099511628211ull;
    return h;
  }

  // Blocks still allocated, from the allocator's totals line.
  int AllocatedBlocks() {
    LogMemoryTotals();
    std::string log = LogText();
    size_t at = log.rfind("Alloc num:");
    return at == std::string::npos ? -1 : std::atoi(log.c_str() + at + 10);
  }

  static int Channel(uint32_t rgb, int shift) { return static_cast<int>((rgb >> shift) & 0xFF); }
};
