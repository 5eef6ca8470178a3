// Sound as an optional row of engine start-up and shutdown: under SDL's dummy driver it
// starts and plays; without any sound driver the engine starts all the same and every sound
// operation answers -1.
#include <gtest/gtest.h>

#include "engine/sound/sound_fixture.h"
#include "support/engine_session.h"

namespace {

using namespace soundtest;

// Each test sets its own SDL_AUDIODRIVER before InitEngine; the teardown puts "dummy" back after
// the base teardown, so an unknown driver never carries over into later tests.
class EngineSound : public EngineSession {
 protected:
  void TearDown() override {
    EngineSession::TearDown();
    setenv("SDL_AUDIODRIVER", "dummy", 1);
  }
};

TEST_F(EngineSound, StartsAndEndsWithTheEngineUnderTheDummyDriver) {
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  ASSERT_EQ(InitEngine(), 0);
  // 4410 mono samples of constant 3000 at 44100 Hz make a tenth of a second of tone.
  std::vector<int16_t> tone(4410, 3000);
  const std::string path = dir_.File("note.wav");
  WriteFileBytes(path, Wave(1, 44100, 16, Pcm16(tone)));
  const std::u16string wide = vx::platform::Utf8ToUtf16(path.c_str());
  Handle note = LoadSoundMemBase(wide.c_str(), 3, -1);
  ASSERT_GE(note, 0);
  EXPECT_EQ(PlaySoundHandle(note, 1, 1), 0);
  EXPECT_EQ(IsSoundPlaying(note), 1);
  // After EndEngine, both the old handle and a fresh load answer -1, because sound ends with the
  // engine.
  EXPECT_EQ(EndEngine(), 0);
  EXPECT_EQ(IsSoundPlaying(note), -1);
  EXPECT_EQ(LoadSoundMemBase(wide.c_str(), 3, -1), -1);
  const std::string log = LogText();
  EXPECT_EQ(Count(log, "DirectSound の初期化は正常に終了しました"), 1) << log;
  EXPECT_EQ(Count(log, "DirectSound の終了処理は正常に終了しました"), 1) << log;
  // Shutdown order is checked too: input's shutdown line must come before sound's.
  EXPECT_LT(log.find("入力関連の終了処理"), log.find("DirectSound の終了処理"));
}

TEST_F(EngineSound, WithoutASoundDriverTheEngineRunsSilently) {
  // An unknown driver name makes sound start-up fail while InitEngine still succeeds.
  setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
  ASSERT_EQ(InitEngine(), 0);
  const std::string path = dir_.File("note.wav");
  WriteFileBytes(path, Wave(1, 44100, 16, Pcm16(std::vector<int16_t>(100, 5))));
  const std::u16string wide = vx::platform::Utf8ToUtf16(path.c_str());
  Handle note = LoadSoundMemBase(wide.c_str(), 3, -1);
  EXPECT_EQ(note, -1);
  EXPECT_EQ(PlaySoundHandle(note, 1, 1), -1);
  EXPECT_EQ(IsSoundPlaying(note), -1);
  EXPECT_EQ(SetSoundsPaused(1), -1);
  EXPECT_EQ(DeleteAllSounds(0), -1);
  EXPECT_EQ(PumpMessages(), 0);
  EXPECT_EQ(EndEngine(), 0);
  const std::string log = LogText();
  // The failure is logged with an error-code line, and sound shutdown is never logged because
  // sound never started.
  EXPECT_NE(log.find("引き続きインターフェースの初期化処理...  初期化に失敗しました\r\nT:エラーコード 88780005\r\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(Count(log, "DirectSound の終了処理"), 0);
}

}  // namespace
