// Decoding speed of the sound converter against the independent command-line decoders on the
// same file: 60 seconds of 44.1 kHz stereo music, made at start with sox and lame / oggenc.
//
// BM_DecodeMp3, BM_DecodeOgg: one whole-file decode (SetupSoundConverter, ConvertAllSoundData,
// TerminateSoundConverter) from the file image in memory.
// BM_Mpg123ToNull, BM_OggdecToNull: the same file decoded by `mpg123 -q -s` and
// `oggdec -Q -o /dev/null` writing to /dev/null (process start included, as a user runs it).
// The counter x_realtime is seconds of sound decoded per second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "files/files.h"
#include "sound/sound_convert.h"
#include "vexil.h"

namespace {

constexpr double kSeconds = 60;

struct Files {
  std::string dir, mp3, ogg;
  std::vector<uint8_t> mp3Bytes, oggBytes;
  bool ok = false;
  ~Files() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

std::vector<uint8_t> Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

const Files& Music() {
  static Files files;
  static bool made = [] {
    Files& f = files;
    char pattern[] = "/tmp/vexil-bench-sound-XXXXXX";
    f.dir = mkdtemp(pattern);
    const std::string wav = f.dir + "/music.wav";
    f.mp3 = f.dir + "/music.mp3";
    f.ogg = f.dir + "/music.ogg";
    const std::string make = "sox -n -r 44100 -c 2 -b 16 " + wav +
                             " synth 60 sine 220-880 sine 330-660 tremolo 3 40 vol 0.5 >/dev/null 2>&1 && lame --quiet -b 128 " +
                             wav + " " + f.mp3 + " && oggenc -Q -q 4 -o " + f.ogg + " " + wav;
    f.ok = std::system(make.c_str()) == 0;
    f.mp3Bytes = Slurp(f.mp3);
    f.oggBytes = Slurp(f.ogg);
    return true;
  }();
  (void)made;
  return files;
}

void Decode(benchmark::State& state, const std::vector<uint8_t>& bytes) {
  if (!Music().ok || bytes.empty()) {
    state.SkipWithError("sox, lame and oggenc are needed (scripts/setup installs them)");
    return;
  }
  for (auto _ : state) {
    vx::files::MemoryStream* memory = vx::files::CreateMemoryStream(bytes.data(), static_cast<int32_t>(bytes.size()));
    vx::files::StreamData source{*vx::files::GetMemoryStreamOps(), reinterpret_cast<uintptr_t>(memory)};
    vx::sound::SoundConverter converter;
    if (vx::sound::SetupSoundConverter(&converter, &source, 0, 2, 0) != 0) {
      state.SkipWithError("the converter declined the file");
      source.ops.Close(source.handle);
      return;
    }
    vx::sound::WAVEFORMATEX format;
    void* pcm = nullptr;
    int32_t size = 0;
    vx::sound::ConvertAllSoundData(&converter, &format, &pcm, &size);
    benchmark::DoNotOptimize(pcm);
    FreeMemory(pcm);
    vx::sound::TerminateSoundConverter(&converter);
    source.ops.Close(source.handle);
  }
  state.counters["x_realtime"] = benchmark::Counter(kSeconds * state.iterations(), benchmark::Counter::kIsRate);
}

void Command(benchmark::State& state, const std::string& command) {
  if (!Music().ok) {
    state.SkipWithError("sox, lame and oggenc are needed (scripts/setup installs them)");
    return;
  }
  for (auto _ : state) {
    auto begin = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError(("failed: " + command).c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
  }
  state.counters["x_realtime"] = benchmark::Counter(kSeconds * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_DecodeMp3(benchmark::State& state) { Decode(state, Music().mp3Bytes); }
void BM_Mpg123ToNull(benchmark::State& state) { Command(state, "mpg123 -q -s " + Music().mp3 + " >/dev/null"); }
void BM_DecodeOgg(benchmark::State& state) { Decode(state, Music().oggBytes); }
void BM_OggdecToNull(benchmark::State& state) { Command(state, "oggdec -Q -o /dev/null " + Music().ogg); }

BENCHMARK(BM_DecodeMp3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Mpg123ToNull)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_DecodeOgg)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OggdecToNull)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
