// Files that weigh little and decode to a lot (silent one-byte Ogg Vorbis packets, the
// smallest MPEG-2 Layer III frames), written in code: the length a file states decides
// between PCM and stream before anything is decoded, a stream is made without decoding the
// whole file, a whole decode stops at the stated length, and chained Ogg files with a link
// that cannot be read are declined (without the decoder library keeping any memory).
#include <gtest/gtest.h>
#include <malloc.h>

#include <fstream>

#include "core/memory.h"
#include "engine/sound/generated_sounds.h"
#include "engine/sound/sound_fixture.h"
#include "support/resident_memory.h"

namespace {

using namespace soundtest;
using soundgen::SilentOgg;
using vx::sound::SoundRecord;

Bytes Ogg(int channels, int rate, int longExponent, int64_t packets, int64_t lastGranule = -1) {
  SilentOgg s;
  s.channels = channels;
  s.rate = rate;
  s.longExponent = longExponent;
  s.packets = packets;
  s.lastGranule = lastGranule;
  return soundgen::SilentOggStream(s);
}

// The generators themselves, read by the converter and (where installed) by the independent
// decoders: every file decodes to exactly the silence it is made to hold.
TEST(GeneratedSounds, DecodeToTheSilenceTheyAreMadeOf) {
  struct Case {
    const char* name;
    Bytes file;
    const char* extension;
    int channels, rate;
    int64_t frames;
  };
  const std::vector<Case> cases = {
      {"Ogg, mono, 22050 Hz, 8192-sample blocks", Ogg(1, 22050, 13, 40), "ogg", 1, 22050, 39 * 4096},
      {"Ogg, stereo, 48000 Hz, 4096-sample blocks, more than one page", Ogg(2, 48000, 12, 600), "ogg", 2, 48000,
       599 * 2048},
      {"MP3, stereo", soundgen::TinyFrameMp3(300), "mp3", 2, 24000, 300 * 576},
      {"MP3, mono", soundgen::TinyFrameMp3(300, false), "mp3", 1, 24000, 300 * 576},
  };
  TempDir dir{"vexil-sound"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryConverter converter(c.file);
    ASSERT_TRUE(converter.ok());
    EXPECT_EQ(converter.format().nChannels, c.channels);
    EXPECT_EQ(converter.format().nSamplesPerSec, static_cast<uint32_t>(c.rate));
    EXPECT_EQ(converter.format().wBitsPerSample, 16);
    const int64_t bytes = c.frames * c.channels * 2;
    EXPECT_EQ(vx::sound::GetSoundConverterPcmSize(converter.get()), bytes);
    EXPECT_EQ(converter.All(), Bytes(static_cast<size_t>(bytes), 0));
    const std::string file = dir.File(std::string("in.") + c.extension), raw = dir.File("out.raw");
    WriteFileBytes(file, c.file);
    const std::string decode = std::string(c.extension) == "ogg" ? "oggdec -Q -R -o " + raw + " " + file
                                                                 : "mpg123 -q --no-gapless -O " + raw + " " + file;
    if (HaveTool(std::string(c.extension) == "ogg" ? "oggdec" : "mpg123")) {
      ASSERT_EQ(Shell(decode), 0);
      EXPECT_EQ(ReadFileBytes(raw), Bytes(static_cast<size_t>(bytes), 0));
    }
  }
}

using vx::testing::PeakResidentSet;

class LongSounds : public SoundSession {
 protected:
  Handle Load(const Bytes& file, const std::string& extension) {
    return LoadSoundMemBase(Put("sound" + std::to_string(++files_) + "." + extension, file).c_str(), 3, -1);
  }
  int files_ = 0;
};

// More than 180 seconds in a small file (5 KB of Ogg, 190 KB of MP3): the sound is a stream
// whose length is the stated one, and loading it never holds anything like the whole PCM (a
// whole decode would hold all of it at once before giving up on it for a stream).
TEST_F(LongSounds, LongerThanTheLimitIsStreamedWithoutAWholeDecode) {
  struct Case {
    const char* name;
    Bytes file;
    const char* extension;
    int64_t frames;
    int32_t bytesPerSecond;
  };
  const int64_t oggPackets = 190 * 48000 / 4096 + 1;
  const int64_t mp3Frames = 190 * 24000 / 576;
  const std::vector<Case> cases = {
      {"Ogg of silent packets, 190 s of 48 kHz stereo", Ogg(2, 48000, 13, oggPackets), "ogg", (oggPackets - 1) * 4096,
       192000},
      {"MP3 of tiny frames, 190 s of 24 kHz stereo", soundgen::TinyFrameMp3(mp3Frames), "mp3", mp3Frames * 576,
       96000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t pcmBytes = c.frames * 4;
    ASSERT_GT(pcmBytes / c.bytesPerSecond, 180);
    PeakResidentSet peak;
    Handle h = Load(c.file, c.extension);
    const long growthKb = peak.GrowthKb();
    ASSERT_GE(h, 0);
    SoundRecord* r = Record(h);
    EXPECT_EQ(r->kind, vx::sound::kStreamSound);
    EXPECT_EQ(r->stream.totalFrames, c.frames);
    EXPECT_EQ(r->pcmData, nullptr);
    EXPECT_TRUE(r->stream.active);
    EXPECT_EQ(r->stream.writeCursor, c.bytesPerSecond * 192 / 256);
    if (peak.measurable()) {
      EXPECT_LT(growthKb, pcmBytes / 1024 / 4) << "the resident set rose by " << growthKb << " KiB for "
                                               << pcmBytes / 1024 << " KiB of PCM";
    }
    // It plays, and the refills go on decoding the file.
    const int32_t taken = r->stream.entryBytesTaken;
    ASSERT_EQ(PlaySoundHandle(h, vx::sound::kPlayBack, 1), 0);
    Render(22050);
    vx::sound::RefillStream(h);
    EXPECT_EQ(IsSoundPlaying(h), 1);
    EXPECT_GT(r->stream.entryBytesTaken, taken);
    DeleteAllSounds(0);
  }
}

// A streamed file read into memory is held once, by the stream, and decoded in place: the
// converter that measures it and the stream's own converter take no copies of its frames.
TEST_F(LongSounds, AStreamHoldsItsFileOnce) {
  // 25 minutes of the smallest frames: 1.5 MB, well above what the stream's buffers add.
  const Bytes file = soundgen::TinyFrameMp3(62500);
  const uint64_t before = vx::TrackedBytes();
  const Handle h = Load(file, "mp3");
  ASSERT_GE(h, 0);
  ASSERT_EQ(Record(h)->kind, vx::sound::kStreamSound);
  const uint64_t held = vx::TrackedBytes() - before;
  EXPECT_GE(held, file.size());
  EXPECT_LT(held, file.size() + file.size() / 2) << held << " bytes held for a file of " << file.size();
  // It still decodes as it plays.
  ASSERT_EQ(PlaySoundHandle(h, vx::sound::kPlayBack, 1), 0);
  Render(22050);
  vx::sound::RefillStream(h);
  EXPECT_EQ(IsSoundPlaying(h), 1);
  DeleteAllSounds(0);
  EXPECT_EQ(vx::TrackedBytes(), before);
}

// The length the file states decides before any decoding, at the limit itself (180 whole
// seconds stay PCM, 181 stream) and when the stated length and the data disagree: a file
// that says it is short is decoded only as far as it says (no more PCM is kept, however much
// more its packets hold), and one that says it is long is streamed however little it holds.
TEST_F(LongSounds, StatedLengthDecidesAndBoundsTheWholeDecode) {
  struct Case {
    const char* name;
    Bytes file;
    const char* extension;
    int32_t kind;
    int64_t frames;  // PCM frames of a static sound, stream length of a stream
  };
  // 8192 Hz mono with 8192-sample blocks: every packet after the first is half a second.
  const std::vector<Case> cases = {
      {"Ogg of exactly 180 s", Ogg(1, 8192, 13, 361), "ogg", vx::sound::kStaticSound, 180 * 8192},
      {"Ogg of 180 s and a half", Ogg(1, 8192, 13, 362), "ogg", vx::sound::kStaticSound, 180 * 8192 + 4096},
      {"Ogg of 181 s", Ogg(1, 8192, 13, 363), "ogg", vx::sound::kStreamSound, 181 * 8192},
      {"Ogg that says 10 s and holds 300 s", Ogg(1, 8192, 13, 601, 10 * 8192), "ogg", vx::sound::kStaticSound,
       10 * 8192},
      {"Ogg that says 1000 s and holds 149.5 s", Ogg(1, 8192, 13, 300, 1000 * 8192), "ogg", vx::sound::kStreamSound,
       1000 * 8192},
      {"MP3 of exactly 180 s", soundgen::TinyFrameMp3(7500, false), "mp3", vx::sound::kStaticSound, 7500 * 576},
      {"MP3 of 181 s", soundgen::TinyFrameMp3(7542, false), "mp3", vx::sound::kStreamSound, 7542 * 576},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Handle h = Load(c.file, c.extension);
    ASSERT_GE(h, 0);
    SoundRecord* r = Record(h);
    EXPECT_EQ(r->kind, c.kind);
    if (c.kind == vx::sound::kStaticSound) {
      EXPECT_EQ(r->pcmSize, c.frames * 2);
      ASSERT_NE(r->pcmData, nullptr);
      const auto* pcm = static_cast<const uint8_t*>(r->pcmData);
      EXPECT_EQ(Bytes(pcm, pcm + r->pcmSize), Bytes(static_cast<size_t>(c.frames * 2), 0));
      EXPECT_EQ(r->bufferCount, 3);
    } else {
      EXPECT_EQ(r->stream.totalFrames, c.frames);
      EXPECT_EQ(r->pcmData, nullptr);
    }
    DeleteAllSounds(0);
  }
}

// A file that states more than 180 seconds but yields no sample at all (every packet says it
// is not audio) is a failed load with its messages, as when it was decoded whole.
TEST_F(LongSounds, LongFileThatDecodesToNothingFails) {
  SilentOgg s;
  s.channels = 1;
  s.rate = 8192;
  s.packets = 2000;
  s.lastGranule = 1000 * 8192;
  s.packetByte = 1;
  const std::u16string path = Put("nothing.ogg", soundgen::SilentOggStream(s));
  EXPECT_EQ(LoadSoundMemBase(path.c_str(), 3, -1), -1);
  EXPECT_EQ(vx::sound::SoundHandles().live, 0);
  EXPECT_NE(LogText().find("T:音声ファイルのＰＣＭへの変換に失敗しました右記の音声ファイルのロードに失敗しました_2：" +
                           dir_.File("nothing.ogg") + "\n"),
            std::string::npos)
      << LogText();
}

// Chained Ogg: links that can all be read open as one file of their summed length; a file
// with a later link that cannot be read is declined whole. (The decoder library, opening such
// a chain itself, keeps memory it never frees: the sanitizer build's leak check sees that.)
TEST(ChainedOgg, ALaterLinkThatCannotBeReadDeclinesTheFile) {
  // Links of more than one page of 256-sample blocks (128 samples from each packet after
  // the first).
  SilentOgg first;
  first.channels = 2;
  first.longExponent = 8;
  first.packets = 300;
  first.setup = soundgen::VorbisSetupHeader(1);  // coupled stereo, as encoders write it
  auto link = [&](int channels, soundgen::Bytes setup) {
    SilentOgg s = first;
    s.serial = first.serial + 1;
    s.channels = channels;
    s.packets = 400;
    s.setup = std::move(setup);
    return s;
  };
  soundgen::Bytes brokenBook = soundgen::VorbisSetupHeader(1);
  brokenBook[8] ^= 0x40;  // the codebook's sync pattern

  struct Case {
    const char* name;
    Bytes file;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"two stereo links", soundgen::OggChain({first, link(2, soundgen::VorbisSetupHeader(1))}), true},
      {"a 255-channel link with a setup written for 255 channels",
       soundgen::OggChain({first, link(255, soundgen::VorbisSetupHeader(8))}), true},
      {"a 255-channel link with the stereo setup (its coupling reads wrong)",
       soundgen::OggChain({first, link(255, soundgen::VorbisSetupHeader(1))}), false},
      {"a link whose codebook is damaged", soundgen::OggChain({first, link(2, brokenBook)}), false},
      {"a good link after a link that cannot be read",
       soundgen::OggChain({first, link(2, brokenBook), link(2, soundgen::VorbisSetupHeader(1))}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryConverter converter(c.file);
    ASSERT_EQ(converter.ok(), c.opens);
    if (!c.opens) continue;
    EXPECT_EQ(converter.format().nChannels, 2);
    // Both links' lengths, in stereo frames of 4 bytes.
    const int32_t total = (299 + 399) * 128 * 4;
    EXPECT_EQ(vx::sound::GetSoundConverterPcmSize(converter.get()), total);
    EXPECT_EQ(converter.All().size(), static_cast<size_t>(total));
  }
}

}  // namespace
