// What reaches the output when buffers play: loops, ends, resampling, volume, pan, the sum of
// several buffers and restarting from a set position. Everything runs on the manual clock.
#include <cmath>

#include "dsound_fixture.h"

namespace dstest {
namespace {

// Block align is 4 bytes here and 2 in the mono format, so a byte play cursor is frames × 4 or
// frames × 2.
const WAVEFORMATEX kStereo44 = Pcm(44100, 2, 16);
const WAVEFORMATEX kMono44 = Pcm(44100, 1, 16);

// Both ramps stay inside 16 bits over the frame counts used: for f from 0 to 99, left runs from
// -5000 to 4900 and right from 3000 to -663.
int RampLeft(DWORD f) { return static_cast<int>(f) * 100 - 5000; }
int RampRight(DWORD f) { return 3000 - static_cast<int>(f) * 37; }

using dsound_mixing = ManualClockTest;

TEST_F(dsound_mixing, LoopingBufferRepeatsSampleExact) {
  constexpr DWORD kFrames = 100;
  auto* b = MakeBuffer(kStereo44, kFrames, [](DWORD f, int c) { return c ? RampRight(f) : RampLeft(f); });
  ASSERT_EQ(b->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
  // 1050 frames is ten whole passes of the 100-frame buffer plus 50 frames, so the cursor ends at
  // 50 × 4 = 200 bytes.
  std::vector<Frame> out = Render(1050);
  for (DWORD i = 0; i < out.size(); ++i) {
    DWORD f = i % kFrames;
    ASSERT_EQ(out[i], (Frame{int16_t(RampLeft(f)), int16_t(RampRight(f))})) << "output frame " << i;
  }
  EXPECT_TRUE(Playing(b));
  EXPECT_EQ(PlayCursor(b), (1050 % kFrames) * 4);
}

TEST_F(dsound_mixing, ResampledLoopJoinsLastFrameToFirst) {
  // Between the last source frame and the first, output frames are interpolated from the
  // two, and the position carries over the wrap without losing its fraction.
  constexpr DWORD kFrames = 10;
  auto sample = [](DWORD f) { return 1000 + static_cast<int>(f) * 200; };
  for (DWORD rate : {22050u, 33075u, 30000u, 88200u}) {
    SCOPED_TRACE(testing::Message() << rate << " Hz");
    const WAVEFORMATEX format = Pcm(rate, 1, 16);
    auto* b = MakeBuffer(format, kFrames, [&](DWORD f, int) { return sample(f); });
    ASSERT_EQ(b->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    std::vector<Frame> out = Render(200);
    for (DWORD i = 0; i < out.size(); ++i) {
      // With 22050 Hz and i = 19, at = 9.5, so f = 9, and the next frame wraps to 0: 2800 + (1000
      // − 2800) × 0.5 = 1900. The 1.0 tolerance allows for rounding in the mixer.
      double at = std::fmod(i * double(rate) / 44100.0, kFrames);
      DWORD f = static_cast<DWORD>(at);
      double expected = sample(f) + (sample((f + 1) % kFrames) - sample(f)) * (at - f);
      ASSERT_NEAR(out[i].left, expected, 1.0) << "output frame " << i;
      // A mono source is written to both output channels.
      ASSERT_EQ(out[i].right, out[i].left);
    }
    // Buffers stay alive until TearDown, so each one is stopped here or it would add to the next
    // rate's output.
    ASSERT_EQ(b->Stop(), DS_OK);
  }
}

TEST_F(dsound_mixing, OneShotStopsAfterItsLastSample) {
  constexpr DWORD kFrames = 300;
  auto* b = MakeBuffer(kMono44, kFrames, [](DWORD f, int) { return 1000 + static_cast<int>(f); });
  ASSERT_EQ(b->Play(0, 0, 0), DS_OK);
  // After 299 frames the last source frame has not played yet, so the cursor is 299 × 2 = 598
  // bytes.
  std::vector<Frame> head = Render(kFrames - 1);
  EXPECT_TRUE(Playing(b));
  EXPECT_EQ(PlayCursor(b), (kFrames - 1) * 2);
  std::vector<Frame> tail = Render(200);
  // The first tail frame is source frame 299, whose value is 1299. After it, only silence follows
  // and the cursor is back at 0.
  EXPECT_EQ(tail[0], (Frame{int16_t(1000 + kFrames - 1), int16_t(1000 + kFrames - 1)}));
  for (DWORD i = 1; i < tail.size(); ++i) ASSERT_EQ(tail[i], (Frame{0, 0})) << "frame " << kFrames + i - 1;
  EXPECT_FALSE(Playing(b));
  EXPECT_EQ(PlayCursor(b), 0u);
  // Played again, it starts over from the first frame.
  ASSERT_EQ(b->Play(0, 0, 0), DS_OK);
  EXPECT_EQ(Render(1)[0].left, 1000);
}

TEST_F(dsound_mixing, EightBitAndStereoSourcesReachTheOutputAtFullScale) {
  struct Case {
    WORD channels, bits;
    int left, right;  // stored sample values
    Frame expected;
  };
  // 8-bit samples are unsigned around 0x80, and the expected values scale the offset by 256: 0xC0
  // gives 64 × 256 = 16384, 0x00 gives −32768 and 0x40 gives −16384.
  const Case cases[] = {
      {1, 8, 0xC0, 0, {16384, 16384}},
      {1, 8, 0x00, 0, {-32768, -32768}},
      {2, 8, 0x80, 0x40, {0, -16384}},
      {1, 16, -1234, 0, {-1234, -1234}},
      {2, 16, 32767, -32768, {32767, -32768}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << " channels, " << c.bits << " bits");
    WAVEFORMATEX format = Pcm(44100, c.channels, c.bits);
    auto* b = MakeBuffer(format, 16, [&](DWORD, int ch) { return ch ? c.right : c.left; });
    ASSERT_EQ(b->Play(0, 0, 0), DS_OK);
    std::vector<Frame> out = Render(20);
    EXPECT_EQ(out[0], c.expected);
    // Frame 15 is the last of the 16 stored frames, so frame 16 must already be silent.
    EXPECT_EQ(out[15], c.expected);
    EXPECT_EQ(out[16], (Frame{0, 0}));
  }
}

TEST_F(dsound_mixing, VolumeIsHundredthsOfADecibel) {
  struct Case {
    LONG volume;
    double gain;
  };
  // -600 is about half the amplitude (10^(-600/2000)); -10000 is silence.
  const Case cases[] = {{0, 1.0}, {-600, 0.50119}, {-2000, 0.1}, {-6000, 0.001}, {-10000, 0.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "volume " << c.volume);
    auto* b = MakeBuffer(kMono44, 64, [](DWORD, int) { return 16000; });
    ASSERT_EQ(b->SetVolume(c.volume), DS_OK);
    // Starting at 1 rather than 0 makes the volume-0 case show that GetVolume actually wrote the
    // value.
    LONG read = 1;
    ASSERT_EQ(b->GetVolume(&read), DS_OK);
    EXPECT_EQ(read, c.volume);
    ASSERT_EQ(b->Play(0, 0, 0), DS_OK);
    Frame f = Render(1)[0];
    // The tolerance is 0.2% of the expected level plus one step of rounding; at −600 that is 16000
    // × 0.50119 ≈ 8019 ± 17.
    EXPECT_NEAR(f.left, 16000 * c.gain, 16000 * c.gain * 0.002 + 1);
    EXPECT_EQ(f.left, f.right);
    ASSERT_EQ(b->Stop(), DS_OK);
  }
}

TEST_F(dsound_mixing, PanAttenuatesTheOtherSide) {
  struct Case {
    LONG pan;
    double left, right;
  };
  // A negative pan lowers the right side by that many hundredths of a decibel, and a positive pan
  // lowers the left: −600 halves the right, 2000 leaves the left at 0.1, and the extremes silence
  // one side.
  const Case cases[] = {
      {DSBPAN_LEFT, 1.0, 0.0}, {DSBPAN_RIGHT, 0.0, 1.0}, {DSBPAN_CENTER, 1.0, 1.0},
      {-600, 1.0, 0.50119},    {2000, 0.1, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "pan " << c.pan);
    auto* b = MakeBuffer(kStereo44, 64, [](DWORD, int) { return 20000; });
    ASSERT_EQ(b->SetPan(c.pan), DS_OK);
    ASSERT_EQ(b->Play(0, 0, 0), DS_OK);
    Frame f = Render(1)[0];
    EXPECT_NEAR(f.left, 20000 * c.left, 20000 * c.left * 0.002 + 1);
    EXPECT_NEAR(f.right, 20000 * c.right, 20000 * c.right * 0.002 + 1);
    ASSERT_EQ(b->Stop(), DS_OK);
  }
}

TEST_F(dsound_mixing, FrequencySetsHowLongTheBufferLasts) {
  struct Case {
    DWORD frequency;
    DWORD outputFrames;
  };
  // 1000 frames recorded at 44.1 kHz.
  const Case cases[] = {{88200, 500}, {44100, 1000}, {22050, 2000}, {DSBFREQUENCY_ORIGINAL, 1000}, {11025, 4000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "frequency " << c.frequency);
    auto* b = MakeBuffer(kMono44, 1000, [](DWORD, int) { return 5000; });
    ASSERT_EQ(b->SetFrequency(c.frequency), DS_OK);
    DWORD read = 0;
    ASSERT_EQ(b->GetFrequency(&read), DS_OK);
    // A frequency of 0 reads back as the format's own 44100 Hz.
    EXPECT_EQ(read, c.frequency ? c.frequency : 44100u);
    ASSERT_EQ(b->Play(0, 0, 0), DS_OK);
    std::vector<Frame> out = Render(c.outputFrames + 10);
    // The source is constant, so interpolation cannot change the value at the last output frame.
    EXPECT_EQ(out[c.outputFrames - 1].left, 5000);
    EXPECT_EQ(out[c.outputFrames].left, 0);
    EXPECT_FALSE(Playing(b));
  }
}

TEST_F(dsound_mixing, DuplicatesShareDataButPlayOnTheirOwn) {
  auto* original = MakeBuffer(kMono44, 200, [](DWORD, int) { return 100; });
  ASSERT_EQ(original->SetVolume(-600), DS_OK);
  auto* copy = Duplicate(original);
  ASSERT_NE(copy, nullptr);
  LONG volume = 0;
  ASSERT_EQ(copy->GetVolume(&volume), DS_OK);
  // The copy starts with the original's volume of −600.
  EXPECT_EQ(volume, -600);
  ASSERT_EQ(copy->SetVolume(0), DS_OK);
  // Written through the original after duplicating: the copy plays it.
  Fill(original, kMono44, 200, [](DWORD f, int) { return static_cast<int>(f) * 10; });
  ASSERT_EQ(copy->Play(0, 0, 0), DS_OK);
  std::vector<Frame> out = Render(50);
  // The fill at 302 went through the original after duplicating, and the copy plays it, so copy
  // frame f is f × 10, reaching 490 at frame 49.
  EXPECT_EQ(out[0].left, 0);
  EXPECT_EQ(out[49].left, 490);
  EXPECT_FALSE(Playing(original));
  EXPECT_EQ(PlayCursor(original), 0u);
  // The copy has moved 50 frames, which is 100 bytes, while the original's cursor is untouched.
  EXPECT_EQ(PlayCursor(copy), 50u * 2);
  // Both at once, from different places.
  ASSERT_EQ(original->SetVolume(0), DS_OK);
  ASSERT_EQ(original->Play(0, 0, 0), DS_OK);
  // The original starts at frame 0 (value 0) while the copy is at frame 50 (value 500), so the sum
  // is 500.
  EXPECT_EQ(Render(1)[0].left, 0 + 500);
  ASSERT_EQ(copy->Stop(), DS_OK);
  EXPECT_TRUE(Playing(original));
  // Only the original is left, now at its frame 1.
  EXPECT_EQ(Render(1)[0].left, 10);
}

TEST_F(dsound_mixing, DataOutlivesTheBufferItWasMadeFor) {
  auto* original = MakeBuffer(kMono44, 100, [](DWORD, int) { return 777; });
  IDirectSoundBuffer* copy = nullptr;
  ASSERT_EQ(device_->DuplicateSoundBuffer(original, &copy), DS_OK);
  // Taking the original out of the list keeps TearDown from releasing it a second time. Its
  // Release returning 0 shows the copy alone still holds the data.
  buffers_.erase(buffers_.begin());
  EXPECT_EQ(original->Release(), 0u);
  buffers_.push_back(copy);
  ASSERT_EQ(copy->Play(0, 0, 0), DS_OK);
  EXPECT_EQ(Render(100)[99].left, 777);
}

TEST_F(dsound_mixing, ThreeDuplicatesSumAndClampToSixteenBits) {
  struct Case {
    int sample;
    int16_t expected;
  };
  // Three buffers add up: 3 × 10000 = 30000, while ±45000 clamps to 32767 and −32768, and 3 × −3 =
  // −9.
  const Case cases[] = {{10000, 30000}, {15000, 32767}, {-15000, -32768}, {-3, -9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "sample " << c.sample);
    auto* first = MakeBuffer(kMono44, 32, [&](DWORD, int) { return c.sample; });
    IDirectSoundBuffer* all[] = {first, Duplicate(first), Duplicate(first)};
    for (auto* b : all) ASSERT_EQ(b->Play(0, 0, 0), DS_OK);
    std::vector<Frame> out = Render(40);
    EXPECT_EQ(out[0], (Frame{c.expected, c.expected}));
    EXPECT_EQ(out[31], (Frame{c.expected, c.expected}));
    EXPECT_EQ(out[32], (Frame{0, 0}));
  }
}

TEST_F(dsound_mixing, StopKeepsThePositionAndPlayResumesWhereSet) {
  auto* b = MakeBuffer(kMono44, 100, [](DWORD f, int) { return static_cast<int>(f) + 1; });
  ASSERT_EQ(b->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
  Render(50);
  ASSERT_EQ(b->Stop(), DS_OK);
  EXPECT_FALSE(Playing(b));
  // 50 mono frames is 100 bytes. Stop keeps this cursor, and rendering while the buffer is stopped
  // does not move it.
  EXPECT_EQ(PlayCursor(b), 100u);
  std::vector<Frame> silent = Render(30);
  for (const Frame& f : silent) ASSERT_EQ(f, (Frame{0, 0}));
  EXPECT_EQ(PlayCursor(b), 100u);
  ASSERT_EQ(b->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
  // Play resumes at frame 50, whose value is 51.
  EXPECT_EQ(Render(1)[0].left, 51);
  ASSERT_EQ(b->Stop(), DS_OK);
  // An odd byte offset goes back to the start of its frame.
  ASSERT_EQ(b->SetCurrentPosition(2 * 20 + 1), DS_OK);
  // Offset 41 falls inside frame 20, so the cursor drops to 40 bytes, and playback reads 21, 22,
  // 23.
  EXPECT_EQ(PlayCursor(b), 40u);
  ASSERT_EQ(b->Play(0, 0, 0), DS_OK);
  std::vector<Frame> out = Render(3);
  EXPECT_EQ(out[0].left, 21);
  EXPECT_EQ(out[2].left, 23);
  // Moved while playing: the next frame comes from the new place.
  ASSERT_EQ(b->SetCurrentPosition(2 * 90), DS_OK);
  // Offset 180 bytes is frame 90, whose value is 91.
  EXPECT_EQ(Render(1)[0].left, 91);
}

TEST_F(dsound_mixing, PlayOnAPlayingBufferOnlyChangesLooping) {
  auto* b = MakeBuffer(kMono44, 10, [](DWORD f, int) { return static_cast<int>(f) + 1; });
  ASSERT_EQ(b->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
  // 15 frames of a 10-frame loop leaves the position at frame 5.
  Render(15);
  ASSERT_EQ(b->Play(0, 0, 0), DS_OK);
  DWORD status = 0;
  ASSERT_EQ(b->GetStatus(&status), DS_OK);
  // The status must equal PLAYING exactly, so the looping flag has to be cleared.
  EXPECT_EQ(status, DSBSTATUS_PLAYING);
  std::vector<Frame> out = Render(10);
  EXPECT_EQ(out[0].left, 6);  // not restarted
  // Frames 5 to 9 give values 6 to 10, and the buffer then ends because it no longer loops.
  EXPECT_EQ(out[4].left, 10);
  EXPECT_EQ(out[5].left, 0);  // and no longer looping
}

TEST_F(dsound_mixing, PlayStartsAtTheNextOutputFrame) {
  auto* b = MakeBuffer(kMono44, 10, [](DWORD, int) { return 99; });
  // 333 frames pass with no buffer playing, so the clock moves without any buffer.
  Render(333);
  uint64_t start = 0;
  // A buffer that has never been played has no start frame, so the call fails.
  EXPECT_EQ(b->GetPlayStartFrame(&start), DSERR_INVALIDCALL);
  ASSERT_EQ(b->Play(0, 0, 0), DS_OK);
  ASSERT_EQ(b->GetPlayStartFrame(&start), DS_OK);
  // The start frame is the next frame the clock will produce, which equals the clock value read at
  // 398.
  EXPECT_EQ(start, 333u);
  uint64_t clock = 0;
  DWORD rate = 0, period = 0;
  ASSERT_EQ(device_->GetOutputClock(&clock, &rate, &period), DS_OK);
  EXPECT_EQ(clock, 333u);
  EXPECT_EQ(rate, 44100u);
  EXPECT_GT(period, 0u);
  EXPECT_EQ(Render(1)[0].left, 99);
}

}  // namespace
}  // namespace dstest
