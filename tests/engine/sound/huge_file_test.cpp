// Sound files too large to hold, made at test time in a temporary directory: a 1.5 GB MP3 is
// streamed from disk with the resident set staying bounded while it loads and plays, a large
// file of a short sound still becomes PCM, and a file beyond the stream functions' reach is
// refused before anything is read. No file handle outlives its sound.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine/sound/sound_fixture.h"
#include "support/resident_memory.h"

namespace {

using namespace soundtest;
using vx::sound::SoundRecord;

using vx::testing::PeakResidentSet;

int OpenDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// MPEG-1 Layer III frames of 320 kbit/s at 32000 Hz (1440 bytes, 1152 sample frames each) with
// empty side information: silence. Written a megabyte at a time.
constexpr int kFrameBytes = 1440;
constexpr int kFrameSamples = 1152;
void WriteSilentMp3(const std::string& path, int64_t frames) {
  Bytes frame(kFrameBytes, 0);
  frame[0] = 0xFF;
  frame[1] = 0xFB;  // MPEG-1, Layer III, no checksum
  frame[2] = 0xE8;  // bitrate index 14 (320 kbit/s), rate index 2 (32000 Hz), no padding
  frame[3] = 0x00;  // stereo
  Bytes piece;
  for (int i = 0; i < 728; ++i) piece.insert(piece.end(), frame.begin(), frame.end());
  std::ofstream out(path, std::ios::binary);
  for (int64_t left = frames; left > 0; left -= 728) {
    const int64_t n = std::min<int64_t>(left, 728);
    out.write(reinterpret_cast<const char*>(piece.data()), n * kFrameBytes);
  }
  ASSERT_TRUE(out.good());
}

class HugeSoundFiles : public SoundSession {};

// 1.5 GB of MP3 (about 10 hours): the sound is a stream read from the file itself, not from
// an image of it; loading, playing a second of it and deleting it keep the resident set far
// below the file's size, and the file is closed with the sound.
TEST_F(HugeSoundFiles, LargeMp3IsStreamedFromDiskInBoundedMemory) {
  const int64_t frames = 1'500'000'000 / kFrameBytes + 1;
  const std::string path = dir_.File("bgm.mp3");
  WriteSilentMp3(path, frames);
  ASSERT_GT(std::filesystem::file_size(path), 1'500'000'000u);
  const int descriptors = OpenDescriptors();

  PeakResidentSet peak;
  Handle h = LoadSoundMemBase(Wide(path).c_str(), 3, -1);
  const long loadKb = peak.GrowthKb();
  ASSERT_GE(h, 0) << LogText();
  SoundRecord* r = Record(h);
  EXPECT_EQ(r->kind, vx::sound::kStreamSound);
  EXPECT_EQ(r->pcmData, nullptr);
  EXPECT_EQ(r->format.nSamplesPerSec, 32000u);
  EXPECT_EQ(r->format.nChannels, 2);
  ASSERT_EQ(r->stream.entryCount, 1);
  // The scan counted every frame of the file; the stream's length is that PCM, as far as the
  // 32-bit PCM size reaches.
  EXPECT_EQ(r->stream.entries[0].converter.mpeg.totalFrames, frames * kFrameSamples);
  EXPECT_EQ(r->stream.totalFrames, 0x7fffffff / 4);
  EXPECT_EQ(r->stream.entries[0].entryType, vx::sound::kStreamEntryFile);
  EXPECT_EQ(r->stream.entries[0].data, nullptr);
  EXPECT_EQ(r->stream.entries[0].converter.mpeg.coded, nullptr);
  EXPECT_TRUE(r->stream.active);
  EXPECT_EQ(r->stream.writeCursor, 128000 * 192 / 256);

  // It plays silence, and the refills go on reading and decoding the file.
  const int32_t taken = r->stream.entryBytesTaken;
  ASSERT_EQ(PlaySoundHandle(h, vx::sound::kPlayBack, 1), 0);
  std::vector<Frame> heard;
  for (int i = 0; i < 4; ++i) {
    std::vector<Frame> part = Render(11025);
    heard.insert(heard.end(), part.begin(), part.end());
    vx::sound::RefillStream(h);
  }
  EXPECT_EQ(IsSoundPlaying(h), 1);
  EXPECT_GT(r->stream.entryBytesTaken, taken + 64000);
  EXPECT_EQ(heard, std::vector<Frame>(heard.size(), Frame{0, 0}));
  EXPECT_EQ(DeleteAllSounds(0), 0);
  const long allKb = peak.GrowthKb();
  EXPECT_EQ(OpenDescriptors(), descriptors);

  std::printf("1.5 GB MP3: resident set rose by %ld KiB while loading, %ld KiB in all\n", loadKb, allKb);
  if (peak.measurable()) {
    EXPECT_LT(loadKb, 100 * 1024) << "loading raised the resident set by " << loadKb << " KiB";
    EXPECT_LT(allKb, 100 * 1024) << "loading and playing raised the resident set by " << allKb << " KiB";
  }
  std::filesystem::remove(path);
}

// A 100 s float WAVE of 77 MB (a sparse file: silence) is above the size limit but short
// enough for PCM: it is decoded from the file into a static sound. A 2.5 GB file is refused
// with the memory line before it is read, and the game goes on without it.
TEST_F(HugeSoundFiles, LargeShortFileBecomesPcmAndAnUnreachableOneIsRefused) {
  const int descriptors = OpenDescriptors();
  const uint32_t dataBytes = 100u * 96000 * 8;
  Bytes header = Riff({Chunk("fmt ", FormatBody(3, 2, 96000, 32, 18)), Chunk("data", {}, dataBytes)});
  const std::string wave = dir_.File("long.wav");
  WriteFileBytes(wave, header);
  std::filesystem::resize_file(wave, header.size() + dataBytes);
  ASSERT_GT(std::filesystem::file_size(wave), static_cast<uintmax_t>(vx::sound::kLargestSoundImage));

  Handle h = LoadSoundMemBase(Wide(wave).c_str(), 3, -1);
  ASSERT_GE(h, 0) << LogText();
  SoundRecord* r = Record(h);
  EXPECT_EQ(r->kind, vx::sound::kStaticSound);
  EXPECT_EQ(r->pcmSize, 100 * 96000 * 4);
  EXPECT_EQ(r->bufferCount, 3);
  const auto* pcm = static_cast<const uint8_t*>(r->pcmData);
  ASSERT_NE(pcm, nullptr);
  EXPECT_EQ(std::count(pcm, pcm + r->pcmSize, 0), r->pcmSize);
  EXPECT_EQ(DeleteAllSounds(0), 0);
  EXPECT_EQ(OpenDescriptors(), descriptors);

  const std::string huge = dir_.File("huge.mp3");
  WriteSilentMp3(huge, 8);
  std::filesystem::resize_file(huge, 2'500'000'000u);
  PeakResidentSet peak;
  EXPECT_EQ(LoadSoundMemBase(Wide(huge).c_str(), 3, -1), -1);
  if (peak.measurable()) {
    EXPECT_LT(peak.GrowthKb(), 16 * 1024);
  }
  const std::string log = LogText();
  EXPECT_EQ(Count(log, "右記のファイルのロードに必要なメモリの確保に失敗しました：" + huge), 1) << log;
  EXPECT_EQ(Count(log, "右記の音声ファイルのロードに失敗しました_1：" + huge), 1) << log;
  EXPECT_EQ(OpenDescriptors(), descriptors);
}

}  // namespace
