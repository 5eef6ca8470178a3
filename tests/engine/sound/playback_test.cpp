// Sound Handles played on the mixer's manual clock: slot rotation and the top flag, loops,
// stop and position, pausing, the 180-second rule, stream refills (the ring arithmetic, the
// end of a stream, loops through the ring), start-up's log and bad Handles and files.
#include <gtest/gtest.h>

#include "core/engine_state.h"
#include "engine/sound/sound_fixture.h"

namespace {

using namespace soundtest;
using vx::sound::SoundRecord;

// A recognisable 16-bit mono signal: no two neighbouring samples alike, never silent.
int16_t Pattern(int32_t frame) { return static_cast<int16_t>((frame * 37) % 30011 - 15005 + (frame % 7 == 0 ? 3 : 0)); }

// Each sample i of the returned WAVE is Pattern(i), 44.1 kHz mono 16-bit, so any output frame can
// be checked against the frame of the sound it should come from. The mixer puts a mono sound on
// both channels, which is why tests compare with Frame{want, want}.
Bytes PatternWave(int32_t frames) {
  std::vector<int16_t> samples;
  for (int32_t i = 0; i < frames; ++i) samples.push_back(Pattern(i));
  return Wave(1, 44100, 16, Pcm16(samples));
}

class Playback : public SoundSession {
 protected:
  // Every call writes a new file (sound1.wav, sound2.wav, ...), so loads in one test never share a
  // path; buffers is passed on as the number of slots asked for.
  Handle Load(const Bytes& file, int buffers = 3) {
    return LoadSoundMemBase(Put("sound" + std::to_string(++files_) + ".wav", file).c_str(), buffers, -1);
  }
  int files_ = 0;
};

// Sound was started before the test body runs, so the log already holds the start-up lines.
TEST_F(Playback, StartLogsTheDeviceAndASecondStartChangesNothing) {
  const std::string log = LogText();
  for (const char* line : {"T:DirectSound の初期化を行います\n", "T:DirectSound インターフェースの取得を行います....  成功\n",
                           "T:引き続きインターフェースの初期化処理...  成功\n", "\tDirectSound デバイスを列挙します\n",
                           "\t\tモジュール名:", "\t最大サンプリングレート:200.00KHz 最小サンプリングレート:0.10KHz \n",
                           "\t利用可能サンプリング精度\n", "\t プライマリ １６bit = OK  ８bit = OK \n",
                           "\t セカンダリ MONO = OK  STEREO = OK \n\n", "T:DirectSound の初期化は正常に終了しました\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\nin\n" << log;
  }
  // The mixer reports up to 200 kHz, 16-bit and stereo: the primary format is 44.1 kHz 16-bit stereo.
  WAVEFORMATEX primary{};
  // 176400 bytes a second is 44100 frames of 4 bytes (two channels of 2 bytes), matching
  // nBlockAlign.
  ASSERT_EQ(vx::sound::System().primary->GetFormat(&primary, sizeof primary, nullptr), vx::dsound::DS_OK);
  EXPECT_EQ(primary.nSamplesPerSec, 44100u);
  EXPECT_EQ(primary.wBitsPerSample, 16);
  EXPECT_EQ(primary.nChannels, 2);
  EXPECT_EQ(primary.nBlockAlign, 4);
  EXPECT_EQ(primary.nAvgBytesPerSec, 176400u);
  vx::dsound::IDirectSound* device = vx::sound::System().device;
  // A second start returns -1 and keeps the same device, and the silence buffer goes on playing.
  EXPECT_EQ(InitSound(), -1);
  EXPECT_EQ(vx::sound::System().device, device);
  EXPECT_TRUE(vx::sound::System().silence != nullptr);
  EXPECT_TRUE(Playing(vx::sound::System().silence));
}

// Cursors are in bytes and the note is 16-bit mono, so a cursor is twice the frames played.
TEST_F(Playback, ThreePlaysSoundTogetherAndAFourthRestartsTheOldest) {
  std::vector<int16_t> flat(2000, 1000);
  Handle note = Load(Wave(1, 44100, 16, Pcm16(flat)));
  ASSERT_GE(note, 0);
  SoundRecord* r = Record(note);
  ASSERT_EQ(r->bufferCount, 3);
  EXPECT_EQ(r->kind, vx::sound::kStaticSound);
  EXPECT_EQ(r->frequency, 44100);

  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(PlaySoundHandle(note, 1, 1), 0);
    Render(100);
  }
  // Slots are taken from the one after currentBuffer: 1, 2, then 0.
  EXPECT_EQ(Cursor(r->slots[1].buffer), 600u);
  EXPECT_EQ(Cursor(r->slots[2].buffer), 400u);
  EXPECT_EQ(Cursor(r->slots[0].buffer), 200u);
  EXPECT_EQ(Render(1)[0], (Frame{3000, 3000}));

  // A fourth play restarts the oldest slot, slot 1, at 0. Slot 2 is at 402 because the Render(1)
  // above moved it one frame. Three notes still sound together, so the sum stays 3000.
  ASSERT_EQ(PlaySoundHandle(note, 1, 1), 0);
  EXPECT_EQ(r->currentBuffer, 1);
  EXPECT_EQ(Cursor(r->slots[1].buffer), 0u);
  EXPECT_EQ(Cursor(r->slots[2].buffer), 402u);
  EXPECT_EQ(Render(1)[0], (Frame{3000, 3000}));
  EXPECT_EQ(IsSoundPlaying(note), 1);
  // 2000 frames outlast every slot's remaining note, so nothing plays afterwards.
  Render(2000);
  EXPECT_EQ(IsSoundPlaying(note), 0);
}

TEST_F(Playback, TopFlagZeroOnAPlayingSlotStartsNothingButAdvances) {
  Handle note = Load(PatternWave(3000));
  SoundRecord* r = Record(note);
  // No frames are rendered between the three plays, so after Render(250) all slots sit at 500
  // bytes and currentBuffer is back at 0.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(PlaySoundHandle(note, 1, 1), 0);
  Render(250);
  ASSERT_EQ(r->currentBuffer, 0);
  // With top flag 0 the next slot (1) is already playing. It is not restarted, only currentBuffer
  // moves on, and every cursor stays at 500.
  EXPECT_EQ(PlaySoundHandle(note, 1, 0), 0);
  EXPECT_EQ(r->currentBuffer, 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Cursor(r->slots[i].buffer), 500u) << i;
}

TEST_F(Playback, LoopRepeatsSeamlessly) {
  constexpr int kFrames = 1000;
  Handle music = Load(PatternWave(kFrames), 1);
  ASSERT_EQ(PlaySoundHandle(music, 3, 1), 0);
  // With one slot, 3123 frames cross the sound's end three times; frame i must equal Pattern(i %
  // 1000), so a gap or a repeated frame at a wrap fails.
  std::vector<Frame> out = Render(kFrames * 3 + 123);
  for (size_t i = 0; i < out.size(); ++i) {
    int16_t want = Pattern(static_cast<int32_t>(i % kFrames));
    ASSERT_EQ(out[i], (Frame{want, want})) << "frame " << i;
  }
  EXPECT_EQ(IsSoundPlaying(music), 1);
  // A loop play from the start again restarts it (here on its only slot).
  ASSERT_EQ(PlaySoundHandle(music, 3, 1), 0);
  EXPECT_EQ(Render(1)[0].left, Pattern(0));
}

TEST_F(Playback, StopKeepsThePlaceAndARewindMakesAContinuingPlayStartAtTheBeginning) {
  Handle note = Load(PatternWave(5000));
  SoundRecord* r = Record(note);
  ASSERT_EQ(PlaySoundHandle(note, 1, 1), 0);
  Render(300);
  ASSERT_EQ(StopSoundHandle(note), 0);
  EXPECT_EQ(IsSoundPlaying(note), 0);
  // Continuing without a rewind: the next slot starts where the stopped one is.
  ASSERT_EQ(PlaySoundHandle(note, 1, 0), 0);
  EXPECT_EQ(Render(1)[0].left, Pattern(300));
  ASSERT_EQ(StopSoundHandle(note), 0);

  // The rewind sets the current slot's cursor to 0, and the continuing play after it starts at
  // Pattern(0).
  ASSERT_EQ(SetSoundPlayPosition(0, note), 0);
  EXPECT_EQ(Cursor(r->slots[r->currentBuffer].buffer), 0u);
  ASSERT_EQ(PlaySoundHandle(note, 1, 0), 0);
  std::vector<Frame> out = Render(3);
  EXPECT_EQ(out[0].left, Pattern(0));
  EXPECT_EQ(out[2].left, Pattern(2));
}

TEST_F(Playback, PausingStopsExactlyThePlayingBuffersAndResumingRestartsThemWhereTheyWere) {
  Handle loop = Load(PatternWave(800), 1);
  // With two slots the first play goes to slot 1, the one after currentBuffer, which is why its
  // cursor is read there. idle is loaded but never played.
  Handle once = Load(PatternWave(3000), 2);
  Handle idle = Load(PatternWave(500), 1);
  ASSERT_EQ(PlaySoundHandle(loop, 3, 1), 0);
  ASSERT_EQ(PlaySoundHandle(once, 1, 1), 0);
  Render(1000);
  const uint32_t loopAt = Cursor(Record(loop)->slots[0].buffer);
  const uint32_t onceAt = Cursor(Record(once)->slots[1].buffer);

  ASSERT_EQ(SetSoundsPaused(1), 0);
  ASSERT_EQ(SetSoundsPaused(1), 0);  // a second pause changes nothing
  for (Handle h : {loop, once, idle}) EXPECT_EQ(IsSoundPlaying(h), 0);
  // While paused the mixer outputs only silence.
  EXPECT_EQ(Render(500)[499], (Frame{0, 0}));

  ASSERT_EQ(SetSoundsPaused(0), 0);
  EXPECT_EQ(IsSoundPlaying(loop), 1);
  EXPECT_EQ(IsSoundPlaying(once), 1);
  EXPECT_EQ(IsSoundPlaying(idle), 0);
  // Resuming restarts each paused buffer at the cursor it had and keeps the loop flag; idle, which
  // was not playing, stays stopped.
  EXPECT_EQ(Cursor(Record(loop)->slots[0].buffer), loopAt);
  EXPECT_EQ(Cursor(Record(once)->slots[1].buffer), onceAt);
  uint32_t status = 0;
  Record(loop)->slots[0].buffer->GetStatus(&status);
  EXPECT_TRUE(status & vx::dsound::DSBSTATUS_LOOPING);

  // The one-shot sound ends; a later pause and resume leave it ended.
  Render(3000);
  EXPECT_EQ(IsSoundPlaying(once), 0);
  SetSoundsPaused(1);
  SetSoundsPaused(0);
  EXPECT_EQ(IsSoundPlaying(once), 0);
  EXPECT_EQ(IsSoundPlaying(loop), 1);
}

// A normal play returns once the sound has finished; here each pump advances the output.
TEST_F(Playback, NormalPlayWaitsForTheEndWhilePumping) {
  Handle note = Load(PatternWave(5000));
  vx::RuntimeServices services{};
  // pumps is static because the pump must be a lambda without captures.
  static int pumps;
  pumps = 0;
  services.pumpMessages = [] {
    ++pumps;
    std::vector<int16_t> out(2 * 1000);
    vx::dsound::RenderManualClock(out.data(), 1000);
    return 0;
  };
  vx::AttachRuntime(services);
  // Play type 0 returns only at the end of the sound. Each pump renders 1000 frames, so 5000
  // frames need five pumps, or six depending on whether the end is seen before or after a pump.
  ASSERT_EQ(PlaySoundHandle(note, 0, 1), 0);
  EXPECT_EQ(IsSoundPlaying(note), 0);
  EXPECT_GE(pumps, 5);
  EXPECT_LE(pumps, 6);
  // A pump that reports the end of the application ends the wait at once.
  services.pumpMessages = [] { return -1; };
  vx::AttachRuntime(services);
  ASSERT_EQ(PlaySoundHandle(note, 0, 1), 0);
  EXPECT_EQ(IsSoundPlaying(note), 1);
  // Returns to no runtime, so later tests pump nothing.
  vx::AttachRuntime({}, false);
}

TEST_F(Playback, BufferCountsAreClampedAndASoundWithoutSlotsDoesNotPlay) {
  const Bytes file = PatternWave(100);
  const struct {
    int asked, made;
  } cases[] = {{12, 10}, {10, 10}, {1, 1}, {0, 0}, {-1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    Handle h = Load(file, c.asked);
    ASSERT_GE(h, 0);
    EXPECT_EQ(Record(h)->bufferCount, c.made);
    EXPECT_EQ(PlaySoundHandle(h, 1, 1), c.made > 0 ? 0 : -1);
  }
}

TEST_F(Playback, BadFilesAndHandlesFailWithTheirMessages) {
  const std::u16string missing = Wide(dir_.File("missing.wav"));
  EXPECT_EQ(LoadSoundMemBase(missing.c_str(), 3, -1), -1);
  // The fmt chunk has only 10 bytes; neither this load nor the missing file leaves a live Handle.
  const std::u16string broken = Put("broken.wav", Riff({Chunk("fmt ", Bytes(10, 1))}));
  EXPECT_EQ(LoadSoundMemBase(broken.c_str(), 3, -1), -1);
  EXPECT_EQ(vx::sound::SoundHandles().live, 0);
  const std::string log = LogText();
  const std::string missingPath = dir_.File("missing.wav");
  const std::string brokenPath = dir_.File("broken.wav");
  EXPECT_NE(log.find("T:右記のファイルのオープンに失敗しました：" + missingPath + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("T:右記の音声ファイルのロードに失敗しました_1：" + missingPath + "\n"), std::string::npos);
  EXPECT_NE(log.find("T:音声ファイルのＰＣＭへの変換に失敗しました"
                     "右記の音声ファイルのロードに失敗しました_2：" +
                     brokenPath + "\n"),
            std::string::npos);

  Handle h = Load(PatternWave(100));
  ASSERT_GE(h, 0);
  ASSERT_EQ(DeleteAllSounds(0), 0);
  // A Handle of a deleted sound, -1, 0 and Handles never handed out are all refused by play,
  // query, stop and position.
  for (Handle bad : {h, Handle{-1}, Handle{0}, Handle{(3 << 26) | 5}, Handle{(4 << 26)}}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(PlaySoundHandle(bad, 1, 1), -1);
    EXPECT_EQ(IsSoundPlaying(bad), -1);
    EXPECT_EQ(StopSoundHandle(bad), -1);
    EXPECT_EQ(SetSoundPlayPosition(0, bad), -1);
  }
}

TEST_F(Playback, LongerThan180SecondsBecomesAStream) {
  // 8-bit mono at 8000 Hz: 8000 bytes a second.
  for (int seconds : {180, 181}) {
    SCOPED_TRACE(seconds);
    // 7999 bytes past each whole second: 180 s plus 7999 bytes is still under 181 s and stays PCM,
    // while 181 s plus 7999 bytes streams.
    Handle h = Load(Wave(1, 8000, 8, Bytes(static_cast<size_t>(seconds) * 8000 + 7999, 0x90)));
    ASSERT_GE(h, 0);
    SoundRecord* r = Record(h);
    EXPECT_EQ(r->kind, seconds > 180 ? vx::sound::kStreamSound : vx::sound::kStaticSound);
    if (seconds > 180) {
      EXPECT_EQ(r->bufferCount, 1);
      // The ring holds one second, 8000 bytes. The first fill reaches 8000 * 192 / 256 = 6000
      // bytes, which is also what has been taken from the entry so far. totalFrames counts every
      // frame, one byte each in 8-bit mono.
      EXPECT_EQ(r->stream.ringSize, 8000);
      EXPECT_EQ(r->stream.writeCursor, 6000);  // 8000 * 192 / 256
      EXPECT_EQ(r->stream.refillThreshold, 0);
      EXPECT_EQ(r->stream.entryBytesTaken, 6000);
      EXPECT_EQ(r->stream.totalFrames, 181 * 8000 + 7999);
      EXPECT_TRUE(r->stream.active);
      EXPECT_EQ(r->pcmData, nullptr);
    }
  }
}

// A stream made directly from a WAVE image (what a long sound becomes), refilled by hand.
class Streaming : public SoundSession {
 protected:
  Handle MakeStream(int32_t frames, bool prepare = true) {
    // The image stays in the fixture for the whole test. The memory stream is closed right after
    // the entry is added. prepare = false leaves PrepareStream to the caller, so more entries can
    // be added first.
    image_ = PatternWave(frames);
    Handle h = vx::AddHandle(&vx::sound::SoundHandles(), -1);
    vx::files::MemoryStream* memory = vx::files::CreateMemoryStream(image_.data(), static_cast<int32_t>(image_.size()));
    vx::files::StreamData source{*vx::files::GetMemoryStreamOps(), reinterpret_cast<uintptr_t>(memory)};
    vx::sound::SoundLoadSettings settings = vx::sound::System().defaultLoadSettings;
    EXPECT_EQ(vx::sound::AddSreamSound(&settings, &source, h, vx::sound::kStreamEntryMemoryImage), 0);
    source.ops.Close(source.handle);
    if (prepare) vx::sound::PrepareStream(h);
    return h;
  }
  // Renders in steps of the sound thread's period, refilling after each, until frames
  // frames are out or the stream has stopped for stopAfter steps.
  std::vector<Frame> PlayOut(Handle h, size_t frames) {
    std::vector<Frame> out;
    // Steps of 1323 frames (30 ms at 44.1 kHz) are taken until at least frames are out, so the
    // result may run up to 1322 frames long.
    while (out.size() < frames) {
      std::vector<Frame> step = Render(1323);
      out.insert(out.end(), step.begin(), step.end());
      vx::sound::RefillStream(h);
    }
    return out;
  }
  Bytes image_;
};

TEST_F(Streaming, RefillsFollowTheRingArithmetic) {
  Handle h = MakeStream(44100 * 10);
  SoundRecord* r = Record(h);
  // The ring is one second of 16-bit mono, 88200 bytes; R is its byte rate and B its block of 2
  // bytes.
  const int32_t ring = 88200, R = 88200, B = 2;
  ASSERT_EQ(r->stream.ringSize, ring);
  ASSERT_EQ(r->stream.writeCursor, 66150);  // R * 192 / 256, whole blocks
  ASSERT_EQ(PlaySoundHandle(h, 1, 1), 0);

  // W, T and taken model the write cursor, refill threshold and bytes taken. A refill is skipped
  // (-1) while the play cursor lies strictly between W and T going forward around the ring.
  int32_t W = 66150, T = 0, taken = 66150;
  auto between = [&](int32_t c, int32_t from, int32_t to) {
    int32_t dc = ((c - from) % ring + ring) % ring, dt = ((to - from) % ring + ring) % ring;
    return dc > 0 && dc < dt;
  };
  int refills = 0, skipped = 0;
  // Steps of 1323 and 2000 frames leave the play cursor at varying points against W and T.
  for (int step = 0; step < 150; ++step) {
    Render(step % 3 == 0 ? 1323 : 2000);
    const int32_t c = static_cast<int32_t>(Cursor(r->slots[0].buffer));
    const int result = vx::sound::RefillStream(h);
    if (between(c, W, T)) {
      EXPECT_EQ(result, -1);
      ++skipped;
    } else {
      EXPECT_EQ(result, 0);
      // ahead is the unplayed part in 1/512 s. At 192 or more a refill writes R / 8 rounded down
      // to a block (11024); below that it writes what brings it back to 192/512 s. Step 0: c =
      // 2646, unplayed 63504, ahead 368, size 11024, so W = 77174 and T = 11024; step 1's cursor
      // 6646 then lies between them and is skipped.
      const int32_t unplayed = ((W - c) % ring + ring) % ring;
      const int64_t ahead = static_cast<int64_t>(unplayed) * 512 / R;
      const int32_t size = ahead >= 192 ? R / 8 / B * B : static_cast<int32_t>((192 - ahead) * R / 512 / B * B);
      W = (W + size) % ring;
      // The threshold trails the write cursor by the first fill of 66150 bytes, wrapped into the
      // ring.
      T = W - 66150;
      if (T < 0) T += ring;
      taken += size;
      ++refills;
    }
    ASSERT_EQ(r->stream.writeCursor, W) << "step " << step;
    ASSERT_EQ(r->stream.refillThreshold, T) << "step " << step;
    ASSERT_EQ(r->stream.entryBytesTaken, taken) << "step " << step;
  }
  EXPECT_GT(refills, 10);
  EXPECT_GT(skipped, 10);
}

TEST_F(Streaming, OneShotStreamPlaysEverySampleThenStopsAndRestartsFromTheBeginning) {
  // The last sample lands early in the ring (the cursor is still behind the ring's end when
  // it is written) or late in it (the cursor is before it in the same lap).
  for (int32_t frames : {44100 * 2 + 777, 44100 * 2 + 40000}) {
    SCOPED_TRACE(frames);
    Handle h = MakeStream(frames);
    SoundRecord* r = Record(h);
    ASSERT_EQ(PlaySoundHandle(h, 1, 1), 0);
    std::vector<Frame> out;
    int32_t cursorAtEnd = -1, endAt = -1;
    while (IsSoundPlaying(h) == 1 && out.size() < 10u * 44100) {
      std::vector<Frame> step = Render(1323);
      out.insert(out.end(), step.begin(), step.end());
      vx::sound::RefillStream(h);
      if (r->stream.endWritten) cursorAtEnd = r->stream.cursorAtEnd, endAt = r->stream.endRingPosition;
    }
    ASSERT_EQ(IsSoundPlaying(h), 0);
    // The end lands at frames * 2 modulo the ring. For 44100 * 2 + 777 frames that is 1554, early
    // in the ring, so the cursor is still behind the ring's end; for + 40000 it is 80000, after
    // the cursor in the same lap.
    EXPECT_EQ(endAt, frames * 2 % r->stream.ringSize);
    EXPECT_EQ(cursorAtEnd > endAt, frames == 44100 * 2 + 777);
    ASSERT_GE(out.size(), static_cast<size_t>(frames));
    for (int32_t i = 0; i < frames; ++i) ASSERT_EQ(out[i], (Frame{Pattern(i), Pattern(i)})) << "frame " << i;
    // Silence after the last sample until the refill noticed, within one refill period.
    for (size_t i = frames; i < out.size(); ++i) ASSERT_EQ(out[i], (Frame{0, 0})) << "frame " << i;
    // The silence after the end lasts at most two steps, and the stream is left inactive with
    // nothing played and its end passed.
    EXPECT_LE(out.size() - frames, 2u * 1323);
    EXPECT_FALSE(r->stream.active);
    EXPECT_EQ(r->stream.playedBytes, 0);
    EXPECT_TRUE(r->stream.passedEnd);

    // Playing again after the end starts from the first sample.
    ASSERT_EQ(PlaySoundHandle(h, 1, 1), 0);
    std::vector<Frame> again = PlayOut(h, 5000);
    for (int32_t i = 0; i < 5000; ++i) ASSERT_EQ(again[i].left, Pattern(i)) << "frame " << i;
    StopSoundHandle(h);
  }
}

TEST_F(Streaming, LoopingStreamRepeatsSeamlesslyThroughTheRing) {
  // 56445 frames is longer than the 44100-frame ring, so every loop runs through the ring's wrap
  // as well as the sound's end.
  constexpr int32_t kFrames = 44100 + 12345;
  Handle h = MakeStream(kFrames);
  ASSERT_EQ(PlaySoundHandle(h, 3, 1), 0);
  std::vector<Frame> out = PlayOut(h, static_cast<size_t>(kFrames) * 3 + 100);
  for (size_t i = 0; i < out.size(); ++i) {
    int16_t want = Pattern(static_cast<int32_t>(i % kFrames));
    ASSERT_EQ(out[i], (Frame{want, want})) << "frame " << i;
  }
  EXPECT_EQ(IsSoundPlaying(h), 1);
  EXPECT_TRUE(Record(h)->stream.passedEnd);
}

TEST_F(Streaming, StopAndPositionContinueWhereTheyShould) {
  Handle h = MakeStream(44100 * 3);
  ASSERT_EQ(PlaySoundHandle(h, 1, 1), 0);
  PlayOut(h, 20000);
  ASSERT_EQ(StopSoundHandle(h), 0);
  EXPECT_EQ(IsSoundPlaying(h), 0);
  const int32_t played = Record(h)->stream.playedBytes;
  // Both counts are bytes, so the frame to continue from is played / 2.
  EXPECT_EQ(played, static_cast<int32_t>(Cursor(Record(h)->slots[0].buffer)));
  // A play that continues while playing fails; after the stop it goes on from the ring.
  ASSERT_EQ(PlaySoundHandle(h, 1, 0), 0);
  EXPECT_EQ(Render(1)[0].left, Pattern(played / 2));
  // A continuing play while it is already playing returns -1.
  EXPECT_EQ(PlaySoundHandle(h, 1, 0), -1);

  ASSERT_EQ(StopSoundHandle(h), 0);
  // Position 44100 * 3 is the sound's length in frames and is refused; 50000 is inside it.
  EXPECT_EQ(SetSoundPlayPosition(44100 * 3, h), -1);
  ASSERT_EQ(SetSoundPlayPosition(50000, h), 0);
  ASSERT_EQ(PlaySoundHandle(h, 1, 0), 0);
  std::vector<Frame> out = PlayOut(h, 50000);
  for (int32_t i = 0; i < 50000; ++i) ASSERT_EQ(out[i].left, Pattern(50000 + i)) << "frame " << i;
}

TEST_F(Streaming, EntriesMustMatchAndTheirCountIsLimited) {
  Handle h = MakeStream(1000, false);
  vx::sound::SoundLoadSettings settings = vx::sound::System().defaultLoadSettings;
  auto add = [&](const Bytes& file) {
    vx::files::MemoryStream* m = vx::files::CreateMemoryStream(file.data(), static_cast<int32_t>(file.size()));
    vx::files::StreamData s{*vx::files::GetMemoryStreamOps(), reinterpret_cast<uintptr_t>(m)};
    int result = vx::sound::AddSreamSound(&settings, &s, h, vx::sound::kStreamEntryMemoryImage);
    s.ops.Close(s.handle);
    return result;
  };
  // A stereo WAVE does not match the mono stream and is refused with the format message.
  EXPECT_EQ(add(Wave(2, 44100, 16, Bytes(400, 1))), -1);
  EXPECT_EQ(add(PatternWave(500)), 0);
  EXPECT_EQ(add(PatternWave(600)), 0);
  // A fourth entry is refused because the stream is full. Three entries stay, 1000 + 500 + 600 =
  // 2100 frames.
  EXPECT_EQ(add(PatternWave(700)), -1);
  EXPECT_EQ(Record(h)->stream.entryCount, 3);
  EXPECT_EQ(Record(h)->stream.totalFrames, 2100);
  const std::string log = LogText();
  EXPECT_NE(log.find("フォーマットの違う音声データは同時に使うことは出来ません"), std::string::npos);
  EXPECT_NE(log.find("ストリーム風サウンドの制御データ領域がいっぱいです\n"), std::string::npos);
  // The three entries play one after the other.
  vx::sound::PrepareStream(h);
  ASSERT_EQ(PlaySoundHandle(h, 1, 1), 0);
  std::vector<Frame> out = PlayOut(h, 2100);
  for (int32_t i = 0; i < 2100; ++i) {
    // Each entry plays from its own frame 0: output frame 1200 is frame 200 of the second entry.
    int32_t local = i < 1000 ? i : i < 1500 ? i - 1000 : i - 1500;
    ASSERT_EQ(out[i].left, Pattern(local)) << "frame " << i;
  }
}

}  // namespace
