// The sound system under the game's load, on the mixer's manual clock.
//
// BM_GameLoadOneSecond: CPU (this process's) to produce one second of 44.1 kHz stereo output
// in 512-frame periods, as the sound card pulls it, with the music streamed from an MP3 (the
// ring refilled every 30 ms of output, decoding included) and three copies of a note playing.
// core_percent is that CPU time as a share of one core (one second of sound per second).
//
// BM_PlayToOutput: PlaySoundHandle at a random point of an output period; the frames from the
// call to the output frame that carries the note's first sample (the next period the card
// pulls), plus the period the device holds ahead of what is heard, in milliseconds.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <ctime>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "files/files.h"
#include "sound/sound.h"
#include "vexil.h"

namespace {

constexpr uint32_t kPeriod = 512;
constexpr uint32_t kRate = 44100;
constexpr uint32_t kRefillFrames = kRate * 30 / 1000;

struct Session {
  bool ok = false;
  std::string dir;
  std::vector<uint8_t> mp3;
  Handle music = -1, note = -1;
  ~Session() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

std::vector<uint8_t> Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

Session& Sound() {
  static Session session;
  static bool made = [] {
    Session& s = session;
    char pattern[] = "/tmp/vexil-bench-play-XXXXXX";
    s.dir = mkdtemp(pattern);
    const std::string wav = s.dir + "/music.wav", mp3 = s.dir + "/music.mp3", note = s.dir + "/note.wav";
    const std::string make = "sox -n -r 44100 -c 2 -b 16 " + wav + " synth 20 sine 220 sine 330 vol 0.4 >/dev/null 2>&1" +
                             " && lame --quiet -b 128 " + wav + " " + mp3 + " && sox -n -r 44100 -c 1 -b 16 " + note +
                             " synth 0.5 sine 523 vol 0.3 >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) return false;
    s.mp3 = Slurp(mp3);
    vx::dsound::SetDefaultDeviceToManualClock(true);
    SetStreamFunctions(nullptr);
    if (InitSound() != 0) return false;
    // The music as the game's long music becomes: a stream of the MP3 file image.
    s.music = vx::AddHandle(&vx::sound::SoundHandles(), -1);
    vx::files::MemoryStream* memory = vx::files::CreateMemoryStream(s.mp3.data(), static_cast<int32_t>(s.mp3.size()));
    vx::files::StreamData source{*vx::files::GetMemoryStreamOps(), reinterpret_cast<uintptr_t>(memory)};
    vx::sound::SoundLoadSettings settings = vx::sound::System().defaultLoadSettings;
    int added = vx::sound::AddSreamSound(&settings, &source, s.music, vx::sound::kStreamEntryMemoryImage);
    source.ops.Close(source.handle);
    if (added != 0) return false;
    vx::sound::PrepareStream(s.music);
    std::u16string wide(note.begin(), note.end());
    s.note = LoadSoundMemBase(wide.c_str(), 3, -1);
    s.ok = s.note >= 0;
    return true;
  }();
  (void)made;
  return session;
}

double CpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

void BM_GameLoadOneSecond(benchmark::State& state) {
  Session& s = Sound();
  if (!s.ok) {
    state.SkipWithError("sound set-up failed (sox and lame come from scripts/setup)");
    return;
  }
  std::vector<int16_t> out(kPeriod * 2);
  PlaySoundHandle(s.music, 3, 1);
  double cpu = 0;
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i) PlaySoundHandle(s.note, 1, 1);
    const double begin = CpuSeconds();
    uint32_t sinceRefill = 0;
    for (uint32_t done = 0; done < kRate; done += kPeriod) {
      vx::sound::System().device->Render(out.data(), kPeriod);
      sinceRefill += kPeriod;
      if (sinceRefill >= kRefillFrames) {
        UpdateStreamSounds();
        sinceRefill -= kRefillFrames;
      }
    }
    const double used = CpuSeconds() - begin;
    cpu += used;
    state.SetIterationTime(used);
  }
  state.counters["core_percent"] = 100.0 * cpu / state.iterations();
}

void BM_PlayToOutput(benchmark::State& state) {
  Session& s = Sound();
  if (!s.ok) {
    state.SkipWithError("sound set-up failed (sox and lame come from scripts/setup)");
    return;
  }
  std::mt19937 random(7);
  std::vector<int16_t> out(kPeriod * 2);
  vx::dsound::IDirectSound* device = vx::sound::System().device;
  double totalMs = 0;
  int64_t plays = 0;
  for (auto _ : state) {
    // The call lands offset frames into the period the card is playing; that period was
    // mixed already, so the first sample goes out with the next one.
    const uint32_t offset = random() % kPeriod;
    StopSoundHandle(s.note);
    uint64_t before = 0;
    device->GetOutputClock(&before, nullptr, nullptr);
    PlaySoundHandle(s.note, 1, 1);
    vx::sound::SoundRecord* note = vx::sound::GetSound(s.note);
    device->Render(out.data(), kPeriod);
    uint64_t start = 0;
    note->slots[note->currentBuffer].buffer->GetPlayStartFrame(&start);
    const double frames = static_cast<double>(start - before) + (kPeriod - offset) + kPeriod;
    totalMs += frames * 1000.0 / kRate;
    ++plays;
  }
  state.counters["latency_ms"] = totalMs / plays;
}

BENCHMARK(BM_GameLoadOneSecond)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_PlayToOutput);

}  // namespace

BENCHMARK_MAIN();
