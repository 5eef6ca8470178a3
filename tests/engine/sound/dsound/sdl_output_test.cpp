// The sound buffers on a real output: SDL's disk driver writes what the device would have
// heard to a file, where a played tone must appear at its level and at the output frame the
// mixer started it on; SDL's dummy driver runs the default device and its listing.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "dsound_fixture.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"

namespace dstest {
namespace {

const WAVEFORMATEX kMono44 = Pcm(44100, 1, 16);

// Waits (at most about ten seconds, a guard against a hang, not a time limit) until done().
template <typename F>
bool WaitFor(F done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

TEST(dsound_disk_output, PlayedToneAppearsInTheCaptureAtItsLevelAndFrame) {
  const vx::testing::TempDir dir("vexil-dsound");
  const std::string path = dir.File("capture.raw");
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", path.c_str(), 1);

  IDirectSound* device = nullptr;
  ASSERT_EQ(DirectSoundCreate(nullptr, &device, nullptr), DS_OK);
  ASSERT_EQ(device->SetCooperativeLevel(nullptr, DSSCL_PRIORITY), DS_OK);
  // 0.1 s of a 1 kHz cosine at amplitude 20000, played at -600 (about half).
  constexpr DWORD kFrames = 4410;
  constexpr double kAmplitude = 20000, kTwoPi = 6.283185307179586;
  DSBUFFERDESC desc = Desc(&kMono44, kFrames * 2);
  IDirectSoundBuffer* tone = nullptr;
  ASSERT_EQ(device->CreateSoundBuffer(&desc, &tone, nullptr), DS_OK);
  Fill(tone, kMono44, kFrames,
       [&](DWORD f, int) { return static_cast<int>(std::lround(kAmplitude * std::cos(kTwoPi * f / 44.1))); });
  ASSERT_EQ(tone->SetVolume(-600), DS_OK);
  ASSERT_EQ(tone->Play(0, 0, 0), DS_OK);
  uint64_t start = 0;
  ASSERT_EQ(tone->GetPlayStartFrame(&start), DS_OK);
  DWORD period = 0;
  ASSERT_EQ(device->GetOutputClock(nullptr, nullptr, &period), DS_OK);
  ASSERT_TRUE(WaitFor([&] {
    DWORD status = 0;
    tone->GetStatus(&status);
    return (status & DSBSTATUS_PLAYING) == 0;
  })) << "the tone never finished playing";
  ASSERT_TRUE(WaitFor([&] {
    uint64_t clock = 0;
    device->GetOutputClock(&clock, nullptr, nullptr);
    return clock >= start + kFrames + 2 * period;
  }));
  EXPECT_EQ(tone->Release(), 0u);
  EXPECT_EQ(device->Release(), 0u);

  const vx::testing::Bytes raw = vx::testing::ReadFileBytes(path);
  std::vector<Frame> frames(raw.size() / sizeof(Frame));
  std::memcpy(frames.data(), raw.data(), frames.size() * sizeof(Frame));
  // The driver writes whole periods of silence while the device is still starting, before
  // the mixer's clock runs: the tone lands that many periods after its mixer frame.
  uint64_t onset = 0;
  while (onset < frames.size() && frames[onset] == (Frame{0, 0})) ++onset;
  ASSERT_LT(onset, frames.size()) << "the tone is not in the capture";
  ASSERT_GE(onset, start);
  EXPECT_EQ((onset - start) % period, 0u) << "the tone starts inside a period, not on its boundary";
  const uint64_t shift = onset - start;
  start += shift;
  const uint64_t end = start + kFrames;
  ASSERT_GE(frames.size(), end + period);
  for (uint64_t i = end; i < frames.size(); ++i) ASSERT_EQ(frames[i], (Frame{0, 0})) << "after the tone, frame " << i;
  const double level = kAmplitude * std::pow(10.0, -600 / 2000.0);
  EXPECT_NEAR(frames[start].left, level, level * 0.002);
  double peak = 0, sum = 0;
  int crossings = 0;
  for (uint64_t i = start; i < end; ++i) {
    ASSERT_EQ(frames[i].left, frames[i].right);
    peak = std::max(peak, std::abs(double(frames[i].left)));
    sum += double(frames[i].left) * frames[i].left;
    if (i > start && (frames[i - 1].left < 0) != (frames[i].left < 0)) ++crossings;
  }
  EXPECT_NEAR(peak, level, level * 0.002);
  EXPECT_NEAR(std::sqrt(sum / kFrames), level / std::sqrt(2.0), level * 0.005);
  EXPECT_NEAR(crossings, 200, 1);  // 1 kHz for 0.1 s
}

BOOL CountDevice(GUID* guid, const char16_t* description, const char16_t* module, void* context) {
  auto* seen = static_cast<std::vector<std::u16string>*>(context);
  seen->push_back(guid ? u"listed" : u"default");
  seen->push_back(description);
  seen->push_back(module);
  return 0;  // the first is enough
}

TEST(dsound_dummy_output, DefaultDevicePlaysThroughTheDriverAndIsListed) {
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  std::vector<std::u16string> seen;
  ASSERT_EQ(DirectSoundEnumerateW(CountDevice, &seen), DS_OK);
  ASSERT_EQ(seen.size(), 3u);  // the callback's 0 ended the listing
  EXPECT_EQ(seen[0], u"default");
  EXPECT_FALSE(seen[1].empty());
  EXPECT_EQ(seen[2], u"dummy");
  EXPECT_EQ(DirectSoundEnumerateW(nullptr, nullptr), DSERR_INVALIDPARAM);

  IDirectSound* device = nullptr;
  ASSERT_EQ(DirectSoundCreate(nullptr, &device, nullptr), DS_OK);
  ASSERT_EQ(device->SetCooperativeLevel(nullptr, DSSCL_PRIORITY), DS_OK);
  EXPECT_EQ(device->Render(nullptr, 0), DSERR_INVALIDCALL);  // the driver owns this clock
  DSBUFFERDESC desc = Desc(&kMono44, 441 * 2);
  IDirectSoundBuffer* b = nullptr;
  ASSERT_EQ(device->CreateSoundBuffer(&desc, &b, nullptr), DS_OK);
  ASSERT_EQ(b->Play(0, 0, 0), DS_OK);
  ASSERT_TRUE(WaitFor([&] {
    DWORD status = 0;
    b->GetStatus(&status);
    return (status & DSBSTATUS_PLAYING) == 0;
  })) << "the output never consumed the buffer";
  uint64_t start = 0, clock = 0;
  ASSERT_EQ(b->GetPlayStartFrame(&start), DS_OK);
  ASSERT_EQ(device->GetOutputClock(&clock, nullptr, nullptr), DS_OK);
  EXPECT_GE(clock, start + 441);
  EXPECT_EQ(b->Release(), 0u);
  EXPECT_EQ(device->Release(), 0u);
}

}  // namespace
}  // namespace dstest
