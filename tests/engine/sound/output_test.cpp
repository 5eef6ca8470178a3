// Sound on real drivers: a note played through the public operations captured by SDL's disk
// driver at its level and time; the sound thread on machines with more than one processor
// and the pump's refill on one.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/engine_state.h"
#include "engine/sound/sound_fixture.h"

namespace {

using namespace soundtest;

// Waits (at most about ten seconds: a guard against a hang, not a time limit) until done().
template <typename F>
bool WaitFor(F done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

class DiskCapture : public LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", dir_.File("capture.raw").c_str(), 1);
    vx::AttachRuntime({}, false);  // no runtime: active, nothing to pump, one processor
    vx::SetProcessorCount(1);
  }
  void TearDown() override {
    EndSound();
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    LoggedTest::TearDown();
  }
};

TEST_F(DiskCapture, NoteAppearsInTheCaptureAtItsLevelAndTime) {
  ASSERT_EQ(InitSound(), 0);
  // 0.1 s of a 1 kHz cosine at amplitude 20000, mono 16-bit (its first sample is loud).
  constexpr int kFrames = 4410;
  std::vector<int16_t> tone;
  for (int i = 0; i < kFrames; ++i) tone.push_back(static_cast<int16_t>(std::lround(20000 * std::cos(2 * M_PI * i / 44.1))));
  Handle note = LoadSoundMemBase(Put("note.wav", Wave(1, 44100, 16, Pcm16(tone))).c_str(), 3, -1);
  ASSERT_GE(note, 0);
  ASSERT_EQ(PlaySoundHandle(note, 1, 1), 0);
  vx::sound::SoundRecord* r = vx::sound::GetSound(note);
  uint64_t start = 0;
  ASSERT_EQ(r->slots[r->currentBuffer].buffer->GetPlayStartFrame(&start), vx::dsound::DS_OK);
  ASSERT_TRUE(WaitFor([&] { return IsSoundPlaying(note) == 0; })) << "the note never finished";
  uint32_t period = 0;
  vx::sound::System().device->GetOutputClock(nullptr, nullptr, &period);
  const uint64_t end = start + kFrames;
  ASSERT_TRUE(WaitFor([&] {
    uint64_t clock = 0;
    vx::sound::System().device->GetOutputClock(&clock, nullptr, nullptr);
    return clock >= end + 2 * period;
  }));
  ASSERT_EQ(EndSound(), 0);

  Bytes raw = ReadFileBytes(dir_.File("capture.raw"));
  std::vector<Frame> frames(raw.size() / sizeof(Frame));
  std::memcpy(frames.data(), raw.data(), frames.size() * sizeof(Frame));
  // The note is heard from the output frame the mixer reports for the play; the driver writes
  // whole periods of silence while it is still starting, before the mixer's clock runs, and
  // the note then lands that many periods later.
  uint64_t onset = 0;
  while (onset < frames.size() && frames[onset] == (Frame{0, 0})) ++onset;
  ASSERT_LT(onset + kFrames, frames.size());
  EXPECT_GE(onset, start);
  EXPECT_EQ((onset - start) % period, 0u) << "the note starts inside a period, not on its boundary";
  for (uint64_t i = onset + kFrames; i < frames.size(); ++i)
    ASSERT_EQ(frames[i], (Frame{0, 0})) << "after the note, frame " << i;
  double sum = 0, peak = 0;
  for (uint64_t i = onset; i < onset + kFrames; ++i) {
    ASSERT_EQ(frames[i], (Frame{tone[i - onset], tone[i - onset]})) << "frame " << i;
    sum += double(frames[i].left) * frames[i].left;
    peak = std::max(peak, std::abs(double(frames[i].left)));
  }
  EXPECT_EQ(peak, 20000);
  EXPECT_NEAR(std::sqrt(sum / kFrames), 20000 / std::sqrt(2.0), 20);
}

// A long sound on the manual clock, on a machine with the given number of processors.
class StreamThread : public LoggedTest {
 protected:
  void Start(int processors) {
    processors_ = processors;
    vx::dsound::SetDefaultDeviceToManualClock(true);
    vx::AttachRuntime({}, false);
    vx::SetProcessorCount(processors);
    ASSERT_EQ(InitSound(), 0);
    // 181 seconds of 8-bit mono at 8000 Hz: a stream.
    music_ = LoadSoundMemBase(Put("music.wav", Wave(1, 8000, 8, Bytes(181 * 8000, 0x90))).c_str(), 3, -1);
    ASSERT_GE(music_, 0);
    ASSERT_EQ(vx::sound::GetSound(music_)->kind, vx::sound::kStreamSound);
    ASSERT_EQ(PlaySoundHandle(music_, 3, 1), 0);
  }
  void TearDown() override {
    EndSound();
    vx::dsound::SetDefaultDeviceToManualClock(false);
    LoggedTest::TearDown();
  }
  int32_t Taken() {
    std::lock_guard<std::recursive_mutex> guard(vx::sound::SoundHandles().lock);
    return vx::sound::GetSound(music_)->stream.entryBytesTaken;
  }
  Handle music_ = -1;
  int processors_ = 0;
};

TEST_F(StreamThread, MoreThanOneProcessorRefillsOnTheSoundThread) {
  Start(2);
  EXPECT_TRUE(vx::sound::System().threadRunning);
  const int32_t before = Taken();
  std::vector<int16_t> out(2 * 22050);
  vx::sound::System().device->Render(out.data(), 22050);
  EXPECT_TRUE(WaitFor([&] { return Taken() > before; })) << "the sound thread never refilled";
  ASSERT_EQ(EndSound(), 0);
  EXPECT_FALSE(vx::sound::System().threadRunning);
  EXPECT_EQ(vx::sound::System().threadStop.load(), 2);
}

TEST_F(StreamThread, OneProcessorRefillsOnlyInThePump) {
  Start(1);
  EXPECT_FALSE(vx::sound::System().threadRunning);
  const int32_t before = Taken();
  std::vector<int16_t> out(2 * 22050);
  vx::sound::System().device->Render(out.data(), 22050);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Taken(), before);
  vx::sound::PumpStreamStep();
  EXPECT_GT(Taken(), before);
}

}  // namespace

namespace {

class MemoryBalance : public LoggedTest {
 protected:
  // The tracked allocator's block count, as its totals line reports it.
  int Blocks() {
    LogMemoryTotals();
    const std::string log = LogText();
    size_t at = log.rfind("Alloc num:");
    return at == std::string::npos ? -1 : std::atoi(log.c_str() + at + 10);
  }
};

// Every block a sound takes (records, PCM, stream images, decoders' buffers) is given back by
// deleting the sounds and by the end of sound, also after failed loads.
TEST_F(MemoryBalance, EndOfSoundLeavesNoBlockBehind) {
  vx::dsound::SetDefaultDeviceToManualClock(true);
  vx::AttachRuntime({}, false);  // no runtime: active, nothing to pump, one processor
  vx::SetProcessorCount(1);
  const int before = Blocks();
  ASSERT_GE(before, 0);
  ASSERT_EQ(InitSound(), 0);
  std::vector<std::u16string> files = {
      Put("note.wav", Wave(2, 22050, 16, Bytes(8000, 3))),
      Put("long.wav", Wave(1, 8000, 8, Bytes(181 * 8000, 0x80))),
      Put("bad.wav", Riff({Chunk("fmt ", FormatBody(1, 2, 44100, 16)), Chunk("LIST", {}, 99999)})),
      Wide(dir_.File("missing.ogg")),
  };
  if (HaveTool("sox") && HaveTool("lame") && HaveTool("oggenc")) {
    ASSERT_EQ(Shell("sox -n -r 44100 -c 2 -b 16 " + dir_.File("m.wav") + " synth 0.5 sine 440"), 0);
    ASSERT_EQ(Shell("lame --quiet -b 64 " + dir_.File("m.wav") + " " + dir_.File("m.mp3")), 0);
    ASSERT_EQ(Shell("oggenc -Q -o " + dir_.File("m.ogg") + " " + dir_.File("m.wav")), 0);
    files.push_back(Wide(dir_.File("m.mp3")));
    files.push_back(Wide(dir_.File("m.ogg")));
  }
  std::vector<Handle> loaded;
  for (const std::u16string& path : files) {
    Handle h = LoadSoundMemBase(path.c_str(), 3, -1);
    if (h >= 0) {
      loaded.push_back(h);
      PlaySoundHandle(h, 3, 1);
    }
  }
  EXPECT_GE(loaded.size(), 2u);
  EXPECT_GT(Blocks(), before + static_cast<int>(loaded.size()));
  std::vector<int16_t> out(2 * 4096);
  vx::sound::System().device->Render(out.data(), 4096);
  UpdateStreamSounds();
  ASSERT_EQ(DeleteAllSounds(0), 0);
  EXPECT_EQ(IsSoundPlaying(loaded[0]), -1);
  // Loaded again and left for the end of sound to delete.
  for (const std::u16string& path : files) LoadSoundMemBase(path.c_str(), 3, -1);
  ASSERT_EQ(EndSound(), 0);
  vx::dsound::SetDefaultDeviceToManualClock(false);
  EXPECT_EQ(Blocks(), before);
}

}  // namespace
