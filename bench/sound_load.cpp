// Loading sounds with LoadSoundMemBase (file read, decoder set-up, whole decode or stream
// preparation, device buffers) on the mixer's manual clock: files that weigh little and
// decode to a lot, an ordinary MP3 of about 1 MB, and the game's own music.
//
//   bench_sound_load [DATA_DIR] [benchmark options]
//     DATA_DIR holds data.KQA or data/ (build/tests/game_data after a build; that is also
//     where it is looked for beside the build's bench/ folder when no directory is given).
//
// BM_Load/<file>: one load and the deletion of its Handle per iteration; the time is that
// of the load alone. Counters: peak_MB, the most the resident set grew during one load (the
// kernel's peak, reset before each load); kind, 0 for a sound held as PCM and 1 for a stream;
// file_KB, the file's size.
//
// The files: silent-packet Ogg Vorbis of 106 KB and 772 KB (one-byte packets of 2048 silent
// samples each, 44.1 kHz mono); 1 MB of the smallest MPEG-2 Layer III frames (24 bytes of
// 576 silent samples, 24 kHz stereo); 64 seconds of 128 kbit/s stereo MP3 made with sox and
// lame (about 1 MB); 180 seconds of silent-packet Ogg at 200 kHz stereo (the most PCM a sound
// may hold and still be loaded whole); the game's music read out of the archive, and loaded
// through the archive itself.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/engine_state.h"
#include "engine/sound/generated_sounds.h"
#include "files/files.h"
#include "platform/text.h"
#include "sound/sound.h"
#include "vexil.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

fs::path gDataDir;

struct Files {
  fs::path dir;
  bool soundStarted = false;
  ~Files() {
    if (!dir.empty()) fs::remove_all(dir);
  }
};

Files& Session() {
  static Files files;
  return files;
}

void Write(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Sound on the manual clock and a temporary directory for the files, once.
bool Start() {
  Files& f = Session();
  if (f.soundStarted) return true;
  char pattern[] = "/tmp/vexil-bench-load-XXXXXX";
  if (!mkdtemp(pattern)) return false;
  f.dir = pattern;
  vx::dsound::SetDefaultDeviceToManualClock(true);
  vx::AttachRuntime({}, false);  // no runtime: active, nothing to pump, one processor
  vx::SetProcessorCount(1);
  SetStreamFunctions(nullptr);
  f.soundStarted = InitSound() == 0;
  return f.soundStarted;
}

soundgen::Bytes SilentOgg(int channels, int rate, int64_t packets) {
  soundgen::SilentOgg s;
  s.channels = channels;
  s.rate = rate;
  s.longExponent = 12;
  s.packets = packets;
  return soundgen::SilentOggStream(s);
}

// The file of each case, written once; empty when it cannot be made.
fs::path MakeFile(const std::string& name) {
  if (!Start()) return {};
  const fs::path path = Session().dir / name;
  if (fs::exists(path)) return path;
  if (name == "ogg_silent_106k.ogg") {
    Write(path, SilentOgg(1, 44100, 50000));
  } else if (name == "ogg_silent_772k.ogg") {
    Write(path, SilentOgg(1, 44100, 366000));
  } else if (name == "ogg_silent_180s_200khz.ogg") {
    Write(path, SilentOgg(2, 200000, 180 * 200000 / 2048 + 1));
  } else if (name == "mp3_tiny_frames_1m.mp3") {
    Write(path, soundgen::TinyFrameMp3((1 << 20) / soundgen::kTinyFrameBytes));
  } else if (name == "mp3_ordinary_1m.mp3") {
    const fs::path wav = Session().dir / "ordinary.wav";
    const std::string make = "sox -n -r 44100 -c 2 -b 16 " + wav.string() +
                             " synth 64 sine 220-880 sine 330-660 tremolo 3 40 vol 0.5 >/dev/null 2>&1 && "
                             "lame --quiet -b 128 " +
                             wav.string() + " " + path.string() + " >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) return {};
    fs::remove(wav);
  } else if (name == "game_music.mp3") {
    // The game's data through the file layer: data/bgm.mp3, or the same name in data.KQA.
    std::error_code ec;
    const fs::path back = fs::current_path();
    fs::current_path(gDataDir, ec);
    if (ec) return {};
    void* image = nullptr;
    int32_t size = 0;
    const bool read = vx::sound::ReadFileToMemory(u"data/bgm.mp3", &image, &size) == 0;
    fs::current_path(back);
    if (!read) return {};
    Write(path, Bytes(static_cast<uint8_t*>(image), static_cast<uint8_t*>(image) + size));
    FreeMemory(image);
  } else {
    return {};
  }
  return fs::exists(path) ? path : fs::path{};
}

long StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n);
  return -1;
}

// Starts a new peak of the resident set at its present size; false where the kernel offers
// no reset.
bool ResetPeak() {
  malloc_trim(0);
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

void Load(benchmark::State& state, const fs::path& path, const fs::path& workingDir = {}) {
  if (path.empty()) {
    state.SkipWithError("the file could not be made (sox and lame come from scripts/setup; the game's data "
                        "from a build, or pass DATA_DIR)");
    return;
  }
  const fs::path back = fs::current_path();
  if (!workingDir.empty()) fs::current_path(workingDir);
  const std::u16string wide = vx::platform::Utf8ToUtf16(
      workingDir.empty() ? path.c_str() : "data/bgm.mp3");
  double peakMb = 0;
  int kind = -1;
  bool measured = true;
  for (auto _ : state) {
    measured = ResetPeak() && measured;
    const long base = StatusKb("VmRSS:");
    const auto begin = std::chrono::steady_clock::now();
    const int h = LoadSoundMemBase(wide.c_str(), 3, -1);
    const auto end = std::chrono::steady_clock::now();
    const long peak = StatusKb("VmHWM:");
    if (h < 0) {
      state.SkipWithError("the load failed");
      break;
    }
    kind = vx::sound::GetSound(h)->kind;
    DeleteAllSounds(0);
    state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
    peakMb = std::max(peakMb, (peak - base) / 1024.0);
  }
  if (!workingDir.empty()) fs::current_path(back);
  if (measured) state.counters["peak_MB"] = peakMb;
  state.counters["kind"] = kind;
  state.counters["file_KB"] = static_cast<double>(fs::file_size(path)) / 1024.0;
}

void BM_Load(benchmark::State& state, const char* name) { Load(state, MakeFile(name)); }

void BM_LoadGameMusicFromArchive(benchmark::State& state) {
  const fs::path extracted = MakeFile("game_music.mp3");
  Load(state, extracted, extracted.empty() ? fs::path{} : gDataDir);
}

BENCHMARK_CAPTURE(BM_Load, ogg_silent_106k, "ogg_silent_106k.ogg")->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK_CAPTURE(BM_Load, ogg_silent_772k, "ogg_silent_772k.ogg")->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK_CAPTURE(BM_Load, mp3_tiny_frames_1m, "mp3_tiny_frames_1m.mp3")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_Load, mp3_ordinary_1m, "mp3_ordinary_1m.mp3")->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK_CAPTURE(BM_Load, ogg_silent_180s_200khz, "ogg_silent_180s_200khz.ogg")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_Load, game_music, "game_music.mp3")->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_LoadGameMusicFromArchive)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (argc > 1) {
    gDataDir = fs::absolute(argv[1]);
  } else {
    std::error_code ec;
    gDataDir = fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path() / "tests" / "game_data";
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (Session().soundStarted) EndSound();
  return 0;
}
