// The sound-buffer mixer under the game's load, and how soon a Play call is heard.
//
// BM_MixOneSecondGameLoad: CPU to mix one second of 44.1 kHz stereo output, pulled in 512-frame
// periods as the sound card asks for it, with one looping 44.1 kHz stereo 16-bit music ring
// (the streamed music's buffer) and three 22.05 kHz mono notes at their own volume and pan.
// core_percent is that time as a share of one core (real time: 1 s per second of audio).
//
// BM_PlayToOutputFrames: on the manual clock, Play lands at a random point of the output's
// period; measured through the mixer's clock are the frames from the Play call to the output
// frame that carries its first sample (the next period pulled) plus the frames the device
// holds ahead of what is heard (one period). Reported in milliseconds at the output rate.
//
// BM_PlayToMixDummyDriver: the same through SDL's dummy driver on its own thread: wall time
// from Play until the mixer has mixed the first sample, plus the device's period.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "sound/dsound/dsound.h"

namespace {

using namespace vx::dsound;

constexpr DWORD kControls = DSBCAPS_CTRLVOLUME | DSBCAPS_CTRLPAN | DSBCAPS_CTRLFREQUENCY;

WAVEFORMATEX Pcm(DWORD rate, WORD channels, WORD bits) {
  WAVEFORMATEX f{};
  f.wFormatTag = WAVE_FORMAT_PCM;
  f.nChannels = channels;
  f.nSamplesPerSec = rate;
  f.wBitsPerSample = bits;
  f.nBlockAlign = static_cast<WORD>(channels * bits / 8);
  f.nAvgBytesPerSec = rate * f.nBlockAlign;
  return f;
}

// A buffer of seconds of a tone (frequency hz, amplitude), made on device.
IDirectSoundBuffer* ToneBuffer(IDirectSound* device, const WAVEFORMATEX& format, double seconds, double hz,
                               double amplitude) {
  DWORD frames = static_cast<DWORD>(seconds * format.nSamplesPerSec);
  DSBUFFERDESC desc{sizeof(DSBUFFERDESC), kControls, frames * format.nBlockAlign, 0, &format};
  IDirectSoundBuffer* buffer = nullptr;
  if (Failed(device->CreateSoundBuffer(&desc, &buffer, nullptr))) return nullptr;
  void* p1;
  void* p2;
  DWORD n1, n2;
  buffer->Lock(0, desc.dwBufferBytes, &p1, &n1, &p2, &n2, 0);
  auto* samples = static_cast<int16_t*>(p1);
  for (DWORD f = 0; f < frames; ++f)
    for (int c = 0; c < format.nChannels; ++c)
      samples[f * format.nChannels + c] = static_cast<int16_t>(
          amplitude * std::sin(6.283185307179586 * hz * f / format.nSamplesPerSec + c * 0.5));
  buffer->Unlock(p1, n1, p2, n2);
  return buffer;
}

void BM_MixOneSecondGameLoad(benchmark::State& state) {
  IDirectSound* device = nullptr;
  if (Failed(DirectSoundCreate(&DSDEVID_ManualClock, &device, nullptr))) {
    state.SkipWithError("no device");
    return;
  }
  device->SetCooperativeLevel(nullptr, DSSCL_PRIORITY);
  std::vector<IDirectSoundBuffer*> buffers;
  buffers.push_back(ToneBuffer(device, Pcm(44100, 2, 16), 1.0, 220, 12000));
  buffers[0]->Play(0, 0, DSBPLAY_LOOPING);
  const LONG volumes[] = {0, -300, -600};
  const LONG pans[] = {-2000, 0, 2500};
  const double notes[] = {261.6, 329.6, 392.0};
  for (int i = 0; i < 3; ++i) {
    IDirectSoundBuffer* note = ToneBuffer(device, Pcm(22050, 1, 16), 1.5, notes[i], 9000);
    note->SetVolume(volumes[i]);
    note->SetPan(pans[i]);
    note->Play(0, 0, DSBPLAY_LOOPING);
    buffers.push_back(note);
  }
  constexpr DWORD kPeriod = 512, kRate = 44100;
  std::vector<int16_t> out(kPeriod * 2);
  int64_t checksum = 0;
  const std::clock_t cpuBegin = std::clock();
  for (auto _ : state) {
    for (DWORD done = 0; done < kRate; done += kPeriod) {
      DWORD n = std::min(kPeriod, kRate - done);
      device->Render(out.data(), n);
    }
    checksum += out[100];
    benchmark::DoNotOptimize(checksum);
  }
  const double cpuSeconds = double(std::clock() - cpuBegin) / CLOCKS_PER_SEC;
  for (auto* b : buffers) b->Release();
  device->Release();
  // Each iteration is one second of audio.
  state.counters["core_percent"] = 100.0 * cpuSeconds / std::max<double>(double(state.iterations()), 1);
}
BENCHMARK(BM_MixOneSecondGameLoad)->Unit(benchmark::kMillisecond);

void BM_PlayToOutputFrames(benchmark::State& state) {
  IDirectSound* device = nullptr;
  if (Failed(DirectSoundCreate(&DSDEVID_ManualClock, &device, nullptr))) {
    state.SkipWithError("no device");
    return;
  }
  device->SetCooperativeLevel(nullptr, DSSCL_PRIORITY);
  IDirectSoundBuffer* note = ToneBuffer(device, Pcm(22050, 1, 16), 0.2, 440, 9000);
  DWORD rate = 0, period = 0;
  device->GetOutputClock(nullptr, &rate, &period);
  std::vector<int16_t> out(period * 2);
  std::mt19937 random(7);
  double totalFrames = 0, worstFrames = 0;
  int64_t plays = 0;
  for (auto _ : state) {
    // The device pulls one period; Play comes somewhere within the next period's time.
    device->Render(out.data(), period);
    const double sinceLastPull = std::uniform_real_distribution<double>(0, period)(random);
    note->Stop();
    note->SetCurrentPosition(0);
    uint64_t clockAtPlay = 0, start = 0;
    device->GetOutputClock(&clockAtPlay, nullptr, nullptr);
    note->Play(0, 0, 0);
    note->GetPlayStartFrame(&start);
    device->Render(out.data(), period);
    // Where in the pulled period the first sample lies (0 unless the mixer were late).
    DWORD offset = 0;
    while (offset < period && out[offset * 2] == 0 && out[offset * 2 + 1] == 0) ++offset;
    const double frames = (period - sinceLastPull) + double(start - clockAtPlay) + offset + period;
    totalFrames += frames;
    worstFrames = std::max(worstFrames, frames);
    ++plays;
  }
  note->Release();
  device->Release();
  state.counters["device_period_frames"] = period;
  state.counters["mean_latency_ms"] = totalFrames / std::max<int64_t>(plays, 1) * 1000.0 / rate;
  state.counters["worst_latency_ms"] = worstFrames * 1000.0 / rate;
}
BENCHMARK(BM_PlayToOutputFrames)->Unit(benchmark::kMicrosecond);

void BM_PlayToMixDummyDriver(benchmark::State& state) {
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  IDirectSound* device = nullptr;
  if (Failed(DirectSoundCreate(nullptr, &device, nullptr))) {
    state.SkipWithError("no dummy audio device");
    return;
  }
  device->SetCooperativeLevel(nullptr, DSSCL_PRIORITY);
  IDirectSoundBuffer* note = ToneBuffer(device, Pcm(22050, 1, 16), 0.2, 440, 9000);
  DWORD rate = 0, period = 0;
  device->GetOutputClock(nullptr, &rate, &period);
  std::mt19937 random(11);
  double worst = 0;
  for (auto _ : state) {
    note->Stop();
    note->SetCurrentPosition(0);
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 12000)(random)));
    auto begin = std::chrono::steady_clock::now();
    uint64_t start = 0, clock = 0;
    note->Play(0, 0, 0);
    note->GetPlayStartFrame(&start);
    do {
      std::this_thread::yield();
      device->GetOutputClock(&clock, nullptr, nullptr);
    } while (clock <= start);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    seconds += double(period) / rate;  // the mixed period waits behind the one being heard
    worst = std::max(worst, seconds);
    state.SetIterationTime(seconds);
  }
  note->Release();
  device->Release();
  state.counters["worst_latency_ms"] = worst * 1000;
}
BENCHMARK(BM_PlayToMixDummyDriver)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
