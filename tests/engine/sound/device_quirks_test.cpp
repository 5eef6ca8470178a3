// Sound start-up and loading on devices unlike the mixer: the primary format's rate, depth
// and channels follow the capabilities the device reports, and a duplicate that cannot be
// made ends a sound's slots without failing its load.
#include <gtest/gtest.h>

#include "platform/libraries.h"
#include "engine/sound/sound_fixture.h"

namespace {

using namespace soundtest;
using vx::dsound::DeviceQuirks;

class SoundDeviceQuirks : public SoundSession {
 protected:
  void TearDown() override {
    vx::dsound::SetDeviceQuirksForTesting(DeviceQuirks{});
    SoundSession::TearDown();
  }
};

TEST_F(SoundDeviceQuirks, PrimaryFormatFollowsTheReportedCapabilities) {
  using vx::dsound::DSCAPS_PRIMARY16BIT;
  using vx::dsound::DSCAPS_PRIMARYSTEREO;
  struct Case {
    uint32_t maxRate, withoutFlags;
    uint32_t rate;
    int bits, channels;
    const char* rateLine;
    const char* depthLine;
  };
  const Case cases[] = {
      {96000, 0, 44100, 16, 2, "最大サンプリングレート:96.00KHz ", " プライマリ １６bit = OK  ８bit = OK \n"},
      {44100, 0, 44100, 16, 2, "最大サンプリングレート:44.10KHz ", " プライマリ １６bit = OK  ８bit = OK \n"},
      {22050, 0, 22050, 16, 2, "最大サンプリングレート:22.05KHz ", " プライマリ １６bit = OK  ８bit = OK \n"},
      {48000, DSCAPS_PRIMARY16BIT, 44100, 8, 2, "最大サンプリングレート:48.00KHz ",
       " プライマリ １６bit = NO  ８bit = OK \n"},
      {22050, DSCAPS_PRIMARY16BIT | DSCAPS_PRIMARYSTEREO, 22050, 8, 1, "最大サンプリングレート:22.05KHz ",
       " プライマリ １６bit = NO  ８bit = OK \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.maxRate) + " Hz, without flags " + std::to_string(c.withoutFlags));
    ASSERT_EQ(EndSound(), 0);
    DeviceQuirks quirks;
    quirks.maxSecondaryRate = c.maxRate;
    quirks.withoutFlags = c.withoutFlags;
    vx::dsound::SetDeviceQuirksForTesting(quirks);
    ASSERT_EQ(InitSound(), 0);
    WAVEFORMATEX primary{};
    ASSERT_EQ(vx::sound::System().primary->GetFormat(&primary, sizeof primary, nullptr), vx::dsound::DS_OK);
    EXPECT_EQ(primary.wFormatTag, vx::dsound::WAVE_FORMAT_PCM);
    EXPECT_EQ(primary.nSamplesPerSec, c.rate);
    EXPECT_EQ(primary.wBitsPerSample, c.bits);
    EXPECT_EQ(primary.nChannels, c.channels);
    EXPECT_EQ(primary.nBlockAlign, c.bits / 8 * c.channels);
    EXPECT_EQ(primary.nAvgBytesPerSec, c.rate * static_cast<uint32_t>(c.bits / 8 * c.channels));
    const std::string log = LogText();
    EXPECT_NE(log.rfind(c.rateLine), std::string::npos) << log;
    EXPECT_NE(log.rfind(c.depthLine), std::string::npos) << log;
    EXPECT_EQ(log.find("フォーマット設定に失敗しました"), std::string::npos) << log;
  }
}

// Slot 0 is made, slot 1 duplicated, the duplicate for slot 2 fails: the sound keeps two
// slots, loads, and plays on both.
TEST_F(SoundDeviceQuirks, DuplicationFailingAtTheThirdSlotLeavesTwo) {
  DeviceQuirks quirks;
  quirks.duplicatesBeforeFailure = 1;
  vx::dsound::SetDeviceQuirksForTesting(quirks);
  std::vector<int16_t> flat(4000, 1000);
  const Handle h = LoadSoundMemBase(Put("note.wav", Wave(1, 44100, 16, Pcm16(flat))).c_str(), 3, -1);
  ASSERT_GE(h, 0) << LogText();
  vx::sound::SoundRecord* r = Record(h);
  EXPECT_EQ(r->bufferCount, 2);
  EXPECT_TRUE(r->slots[0].created && r->slots[0].buffer);
  EXPECT_TRUE(r->slots[1].created && r->slots[1].buffer);
  EXPECT_FALSE(r->slots[2].created);
  EXPECT_EQ(r->slots[2].buffer, nullptr);
  EXPECT_EQ(LogText().find("DirectSoundBuffer の作成に失敗しました"), std::string::npos);
  ASSERT_EQ(PlaySoundHandle(h, 1, 1), 0);
  ASSERT_EQ(PlaySoundHandle(h, 1, 1), 0);
  EXPECT_TRUE(Playing(r->slots[0].buffer));
  EXPECT_TRUE(Playing(r->slots[1].buffer));
  // Both slots hold the sound's data: the mix of the two is twice the level of one.
  EXPECT_EQ(Render(1)[0], (Frame{2000, 2000}));
  // Plays turn through the two slots only: the third takes slot 1 again, not a slot 2.
  EXPECT_EQ(r->currentBuffer, 0);
  Render(100);
  ASSERT_EQ(PlaySoundHandle(h, 1, 1), 0);
  EXPECT_EQ(r->currentBuffer, 1);
  EXPECT_EQ(Cursor(r->slots[1].buffer), 0u);
}

}  // namespace

// The converter starts only where the compression manager's library loads, and lets it go
// again at its end.
TEST(SoundConvertLibrary, StartsOnlyWithTheCompressionManagerLibrary) {
  const int loadedBefore = vx::platform::LoadedSystemLibraryCount();
  vx::platform::HideSystemFunctionForTesting("msacm32", nullptr);
  EXPECT_EQ(InitSoundConvert(), -1);
  vx::platform::HideSystemFunctionForTesting(nullptr, nullptr);
  EXPECT_EQ(vx::platform::LoadedSystemLibraryCount(), loadedBefore);
  ASSERT_EQ(InitSoundConvert(), 0);
  EXPECT_EQ(vx::platform::LoadedSystemLibraryCount(), loadedBefore + 1);
  EXPECT_EQ(InitSoundConvert(), -1);  // already started
  EXPECT_EQ(EndSoundConvert(), 0);
  EXPECT_EQ(vx::platform::LoadedSystemLibraryCount(), loadedBefore);
}
