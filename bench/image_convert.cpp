// ConvertPixels throughput in pixels per second for the conversions texture uploads use,
// with memcpy of the same rows as the yardstick for same-format copies.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "image/base_image.h"

using namespace vx::image;

namespace {

// Each iteration converts 512 x 512 = 262144 pixels, so one ARGB32 buffer is 1 MiB.
constexpr int kW = 512, kH = 512;

// The source is filled from a generator seeded with 1, so every run converts the same bytes; the
// destination starts zeroed.
struct Buffers {
  std::vector<uint8_t> src, dst;
  Buffers(int srcBytes, int dstBytes)
      : src(static_cast<size_t>(kW) * kH * srcBytes), dst(static_cast<size_t>(kW) * kH * dstBytes) {
    std::mt19937 rng(1);
    for (auto& b : src) b = static_cast<uint8_t>(rng());
  }
};

// Converts the whole frame with tightly packed rows (pitch = width times pixel bytes) and the key
// colour 0xFF00FF, used only when keyToAlpha is set.
void Convert(benchmark::State& state, const ColorData& srcCd, const ColorData& dstCd, int keyToAlpha) {
  Buffers b(srcCd.pixelBytes, dstCd.pixelBytes);
  const ImageRect rect{0, 0, kW, kH};
  for (auto _ : state) {
    int r = ConvertPixels({.destPixels = b.dst.data(), .destPitch = kW * dstCd.pixelBytes, .destColor = &dstCd,
                           .srcPixels = b.src.data(), .srcPitch = kW * srcCd.pixelBytes, .srcColor = &srcCd,
                           .srcRect = &rect, .keyToAlpha = keyToAlpha, .keyColor = 0xFF00FF});
    if (r < 0) state.SkipWithError("ConvertPixels failed");
    // DoNotOptimize and ClobberMemory keep the destination writes from being dropped as unused.
    benchmark::DoNotOptimize(b.dst.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kW * kH);
  // Bytes are counted from the source pixel size, so the RGB24 case reports 3 bytes per pixel (768
  // KiB per iteration).
  state.SetBytesProcessed(state.iterations() * kW * kH * srcCd.pixelBytes);
}

ColorData Argb32() {
  ColorData cd;
  MakeArgb32Format(&cd);
  return cd;
}

void BM_Memcpy_Argb32Rows(benchmark::State& state) {
  Buffers b(4, 4);
  for (auto _ : state) {
    // Copies row by row, 2048 bytes each, with the same pitch ConvertPixels uses.
    for (int y = 0; y < kH; ++y) std::memcpy(&b.dst[y * kW * 4], &b.src[y * kW * 4], kW * 4);
    benchmark::DoNotOptimize(b.dst.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kW * kH);
  state.SetBytesProcessed(state.iterations() * kW * kH * 4);
}

void BM_Convert_Argb32_To_Argb32(benchmark::State& state) { Convert(state, Argb32(), Argb32(), 0); }

void BM_Convert_Rgb24_To_Argb32_KeyToAlpha(benchmark::State& state) {
  ColorData rgb;
  MakeRgb24Format(&rgb);
  Convert(state, rgb, Argb32(), 1);
}

void BM_Convert_Argb32_To_A4R4G4B4(benchmark::State& state) {
  ColorData a4;
  // A 16-bit format with 4 bits per channel, alpha in the top nibble.
  MakePixelFormat(&a4, 16, 0xF00, 0xF0, 0xF, 0xF000);
  Convert(state, Argb32(), a4, 0);
}

void BM_Convert_Xrgb32_To_R5G6B5(benchmark::State& state) {
  ColorData x, r565;
  MakeXrgb32Format(&x);
  // A 16-bit 5-6-5 format with no alpha mask.
  MakePixelFormat(&r565, 16, 0xF800, 0x7E0, 0x1F, 0);
  Convert(state, x, r565, 0);
}

BENCHMARK(BM_Memcpy_Argb32Rows);
BENCHMARK(BM_Convert_Argb32_To_Argb32);
BENCHMARK(BM_Convert_Rgb24_To_Argb32_KeyToAlpha);
BENCHMARK(BM_Convert_Argb32_To_A4R4G4B4);
BENCHMARK(BM_Convert_Xrgb32_To_R5G6B5);

}  // namespace

BENCHMARK_MAIN();
