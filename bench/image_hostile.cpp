// The worst small hostile images made by the fixture writers, through the decoder chain:
// time per decode, and the peak resident memory one decode adds (measured in a child
// process, since a process's peak only ever grows), beside the size of the file.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "image/image_load.h"
#include "support/image_fixtures.h"
#include "support/stream_fixture.h"

using namespace vx::image;

using namespace image_test;

namespace {

int DecodeOnce(const Bytes& file) {
  ImageLoadParams params{};
  ByteStream stream{file};
  StreamData data = StreamOver(&stream);
  BaseImage image{};
  const int result = DecodeImage(&params, &data, &image);
  FreeImage(&image);
  return result;
}

long MaxResidentKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The growth of the peak resident size over one decode in a fresh child, in MiB.
double PeakGrowthMiB(const Bytes& file) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    const long before = MaxResidentKiB();
    DecodeOnce(file);
    const long growth = MaxResidentKiB() - before;
    if (write(fds[1], &growth, sizeof(growth)) != sizeof(growth)) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  long growth = -1024;
  if (read(fds[0], &growth, sizeof(growth)) != sizeof(growth)) growth = -1024;
  close(fds[0]);
  waitpid(child, nullptr, 0);
  return static_cast<double>(growth) / 1024.0;
}

void Hostile(benchmark::State& state, const Bytes& file) {
  int result = 0;
  for (auto _ : state) result = DecodeOnce(file);
  state.counters["file_KiB"] = static_cast<double>(file.size()) / 1024.0;
  state.counters["peak_MiB"] = PeakGrowthMiB(file);
  state.counters["decoded"] = result == 0 ? 1 : 0;
}

// A 7000 x 7000 gray frame, about the largest whose coefficients fit libjpeg's working
// memory bound, with 530 refinement scans (37 KB).
void BM_Hostile_JpegScanBomb(benchmark::State& state) {
  static const Bytes file = JpegScanBomb(7000, 7000, 530);
  Hostile(state, file);
}

// About 770 KB of zTXt chunks, each inflating to 8 MB, before a 1 x 1 image.
void BM_Hostile_PngTextBomb(benchmark::State& state) {
  static const Bytes file = PngTextBomb(96, 7900000, false);
  Hostile(state, file);
}

void BM_Hostile_PngITextBomb(benchmark::State& state) {
  static const Bytes file = PngTextBomb(96, 7900000, true);
  Hostile(state, file);
}

// 16384 x 16384 1-bit palette samples with transparency: 33 KB stored, 1 GiB expanded.
void BM_Hostile_PngPaletteBomb(benchmark::State& state) {
  static const Bytes file = PngPaletteBomb(16384);
  Hostile(state, file);
}

BENCHMARK(BM_Hostile_JpegScanBomb)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Hostile_PngTextBomb)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Hostile_PngITextBomb)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Hostile_PngPaletteBomb)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
