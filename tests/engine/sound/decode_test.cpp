// The sound converter: WAVE files built byte by byte (the PCM they hold is the expected
// result), WAVE, Ogg Vorbis and MP3 files made by independent encoders and checked against
// independent decoders, the MPEG frame scanner, seeking, and damaged or lying files.
#include <gtest/gtest.h>

#include "engine/sound/sound_fixture.h"

namespace {

using namespace soundtest;
using vx::sound::MpegFrameHeader;

// Byte i is i*step+3 kept to its low eight bits, so with step 7 the bytes run 3, 10, 17, … and
// wrap after 256 values. Neighbouring bytes differ, so a dropped, doubled or shifted byte changes
// any comparison.
Bytes Ramp(int bytes, int step = 7) {
  Bytes b;
  for (int i = 0; i < bytes; ++i) b.push_back(static_cast<uint8_t>(i * step + 3));
  return b;
}

// One accepted WAVE layout: the file's bytes, the channel count and bit depth the converter must
// report, and pcm, the exact bytes it must return.
struct WaveCase {
  const char* name;
  Bytes file;
  int channels, bits;
  Bytes pcm;  // what must come out
};

// Each case is read twice: once whole, then again after a seek back to frame 0. Reading to the end
// must not keep a later seek from restarting the stream.
TEST(WaveReader, ReadsPcmThroughTheChunkWalk) {
  const Bytes stereo16 = Ramp(400);
  const Bytes mono8 = Ramp(301);
  // The PCM stays fixed while the chunk layout changes: an 18-byte format chunk, a bext chunk
  // ahead of fmt, and an odd 5-byte LIST chunk whose pad byte must be skipped. Bits of 0 are
  // worked out from the block size (4 bytes / 2 channels = 16 bits). The last data chunk claims
  // 100000 bytes but holds 402. At 4 bytes a frame that is 100 whole frames, so 400 bytes come out
  // and the 2-byte tail is dropped.
  const std::vector<WaveCase> cases = {
      {"8-bit mono", Wave(1, 11025, 8, mono8), 1, 8, mono8},
      {"16-bit stereo", Wave(2, 44100, 16, stereo16), 2, 16, stereo16},
      {"16-bit mono, 18-byte format chunk",
       Riff({Chunk("fmt ", FormatBody(1, 1, 22050, 16, 18)), Chunk("data", stereo16)}), 1, 16, stereo16},
      {"bext before fmt",
       Riff({Chunk("bext", Ramp(601)), Chunk("fmt ", FormatBody(1, 2, 44100, 16)), Chunk("data", stereo16)}), 2, 16,
       stereo16},
      {"odd-sized chunk and its pad byte before data",
       Riff({Chunk("fmt ", FormatBody(1, 2, 44100, 16)), Chunk("LIST", Ramp(5)), Chunk("data", stereo16)}), 2, 16,
       stereo16},
      {"16-byte format chunk: bits follow from the block size",
       Riff({Chunk("fmt ", FormatBody(1, 2, 44100, 0, 16, 4)), Chunk("data", stereo16)}), 2, 16, stereo16},
      {"data chunk claiming more than the file: what is there, in whole frames",
       Riff({Chunk("fmt ", FormatBody(1, 2, 44100, 16)), Chunk("data", Ramp(402), 100000)}), 2, 16, Ramp(400)},
  };
  for (const WaveCase& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryConverter converter(c.file);
    ASSERT_TRUE(converter.ok());
    EXPECT_EQ(converter.get()->decoderKind, vx::sound::kDecoderWave);
    const WAVEFORMATEX& f = converter.format();
    EXPECT_EQ(f.wFormatTag, 1);
    EXPECT_EQ(f.nChannels, c.channels);
    EXPECT_EQ(f.wBitsPerSample, c.bits);
    // The block size is derived, not copied: 2 channels × 16 bits / 8 = 4, and 1 × 8 / 8 = 1.
    EXPECT_EQ(f.nBlockAlign, c.channels * c.bits / 8);
    EXPECT_EQ(f.nAvgBytesPerSec, f.nSamplesPerSec * f.nBlockAlign);
    // The reported PCM size must match the bytes actually produced, the truncated-data case
    // included.
    EXPECT_EQ(vx::sound::GetSoundConverterPcmSize(converter.get()), static_cast<int32_t>(c.pcm.size()));
    EXPECT_EQ(converter.All(), c.pcm);
    // The same through ConvertSoundData in uneven pieces, after a seek back to the start.
    vx::sound::SeekSoundConverter(converter.get(), 0);
    // 77 is not a multiple of the 1-, 2- or 4-byte frame, so pieces end mid-frame and the joins
    // must lose nothing.
    EXPECT_EQ(converter.Next(1 << 20, 77), c.pcm);
  }
}

TEST(WaveReader, FloatBecomes16BitWithClipping) {
  // The values cover zero, halves, both limits, values beyond them and two near the edges. 0.99999
  // × 32768 = 32767.67 gives 32767, and -0.00002 × 32768 = -0.66 gives 0, so the result is cut
  // toward zero, not rounded.
  const std::vector<float> samples = {0.0f, 0.5f, -0.5f, 1.0f, -1.0f, 1.5f, -2.0f, 0.25f, 0.99999f, -0.00002f};
  Bytes data;
  // Each float's bit pattern is stored little-endian, as a format-3 data chunk holds it.
  for (float s : samples) {
    uint32_t bits;
    std::memcpy(&bits, &s, 4);
    PutLe32(data, bits);
  }
  MemoryConverter converter(Riff({Chunk("fmt ", FormatBody(3, 2, 48000, 32, 18)), Chunk("data", data)}));
  ASSERT_TRUE(converter.ok());
  const WAVEFORMATEX& f = converter.format();
  // The reported format is 16-bit with a block of 2 channels × 2 bytes = 4, not the file's 32-bit
  // float layout.
  EXPECT_EQ(f.wBitsPerSample, 16);
  EXPECT_EQ(f.nBlockAlign, 4);
  EXPECT_EQ(f.nAvgBytesPerSec, 48000u * 4);
  // Ten floats are five stereo frames. At 4 output bytes each that is 20 bytes, half the 40-byte
  // data chunk.
  EXPECT_EQ(vx::sound::GetSoundConverterPcmSize(converter.get()), 20);
  // Multiplied by 32768 and clamped to -32768..32767.
  EXPECT_EQ(converter.All(), Pcm16({0, 16384, -16384, 32767, -32768, 32767, -32768, 8192, 32767, 0}));
}

TEST(WaveReader, DeclinesBrokenAndUnplayableFiles) {
  const Bytes pcm = Ramp(64);
  // Each layout must be refused at construction. Read against the accepted cases above, these show
  // the rules. A bext chunk before fmt is taken, but a LIST chunk there is not. A chunk before
  // data whose size runs past the file is refused, while an oversized data chunk is read to the
  // end. An empty data chunk, 24-bit, six-channel and compressed data are refused. A block size of
  // 3 does not fit 2 channels of 16 bits.
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"empty", {}},
      {"RIFF header only", Bytes{'R', 'I', 'F', 'F', 4, 0, 0, 0}},
      {"not WAVE", Bytes{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'A', 'V', 'I', ' '}},
      {"format chunk too short", Riff({Chunk("fmt ", Ramp(14)), Chunk("data", pcm)})},
      {"format chunk past the end", Riff({Chunk("fmt ", FormatBody(1, 2, 44100, 16), 5000)})},
      {"zero channels", Riff({Chunk("fmt ", FormatBody(1, 0, 44100, 16, 16, 4)), Chunk("data", pcm)})},
      {"zero rate", Riff({Chunk("fmt ", FormatBody(1, 2, 0, 16)), Chunk("data", pcm)})},
      {"another chunk before fmt", Riff({Chunk("LIST", Ramp(4)), Chunk("fmt ", FormatBody(1, 2, 44100, 16)),
                                          Chunk("data", pcm)})},
      {"chunk size past the end before data",
       Riff({Chunk("fmt ", FormatBody(1, 2, 44100, 16)), Chunk("LIST", Ramp(4), 0x7ffffff0), Chunk("data", pcm)})},
      {"no data chunk", Riff({Chunk("fmt ", FormatBody(1, 2, 44100, 16))})},
      {"empty data chunk", Riff({Chunk("fmt ", FormatBody(1, 2, 44100, 16)), Chunk("data", {})})},
      {"24-bit samples", Riff({Chunk("fmt ", FormatBody(1, 2, 44100, 24, 18)), Chunk("data", pcm)})},
      {"block size that does not fit the samples",
       Riff({Chunk("fmt ", FormatBody(1, 2, 44100, 16, 18, 3)), Chunk("data", pcm)})},
      {"six channels", Riff({Chunk("fmt ", FormatBody(1, 6, 44100, 16, 18)), Chunk("data", pcm)})},
      {"compressed coding", Riff({Chunk("fmt ", FormatBody(2, 2, 44100, 4, 18, 1024, 22000)), Chunk("data", pcm)})},
  };
  for (const auto& [name, file] : cases) {
    SCOPED_TRACE(name);
    MemoryConverter converter(file);
    EXPECT_FALSE(converter.ok());
  }
}

TEST(WaveReader, MatchesSoxOnFilesItWrites) {
  if (!HaveTool("sox")) GTEST_SKIP() << "sox is installed by scripts/setup";
  TempDir dir{"vexil-sound"};
  // Each pair writes a WAVE file and then its data as raw bytes in the same encoding, so the raw
  // file is exactly what the converter must return. The 8-bit case is unsigned, as WAVE stores it.
  struct Case {
    const char* options;
    const char* raw;
  } cases[] = {
      {"-r 11025 -c 1 -b 8 -e unsigned-integer", "-b 8 -e unsigned-integer"},
      {"-r 44100 -c 2 -b 16 -e signed-integer", "-b 16 -e signed-integer"},
      {"-r 22050 -c 1 -b 16 -e signed-integer", "-b 16 -e signed-integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    std::string wav = dir.File("in.wav"), raw = dir.File("ref.raw");
    // 0.2 s of two mixed sine tones, generated from sox's null input.
    ASSERT_EQ(Shell(std::string("sox -n ") + c.options + " " + wav + " synth 0.2 sine 300 sine 500 vol 0.7"), 0);
    ASSERT_EQ(Shell("sox " + wav + " -t raw " + c.raw + " " + raw), 0);
    MemoryConverter converter(ReadFileBytes(wav));
    ASSERT_TRUE(converter.ok());
    EXPECT_EQ(converter.All(), ReadFileBytes(raw));
  }
}

// ---- Ogg Vorbis ----

TEST(OggReader, MatchesOggdec) {
  if (!HaveTool("sox") || !HaveTool("oggenc") || !HaveTool("oggdec")) GTEST_SKIP() << "installed by scripts/setup";
  TempDir dir{"vexil-sound"};
  for (int channels : {1, 2}) {
    SCOPED_TRACE(channels);
    std::string wav = dir.File("in.wav"), ogg = dir.File("in.ogg"), raw = dir.File("ref.raw");
    ASSERT_EQ(Shell("sox -n -r 44100 -b 16 -c " + std::to_string(channels) + " " + wav +
                  " synth 0.7 sine 440 sine 660 vol 0.5"),
              0);
    // oggdec -R writes raw 16-bit signed little-endian samples by default, the converter's output
    // layout, so the bytes compare directly.
    ASSERT_EQ(Shell("oggenc -Q -q 1 -o " + ogg + " " + wav), 0);
    ASSERT_EQ(Shell("oggdec -Q -R -o " + raw + " " + ogg), 0);
    const Bytes reference = ReadFileBytes(raw);
    MemoryConverter converter(ReadFileBytes(ogg));
    ASSERT_TRUE(converter.ok());
    EXPECT_EQ(converter.get()->decoderKind, vx::sound::kDecoderOgg);
    EXPECT_EQ(converter.format().nChannels, channels);
    EXPECT_EQ(converter.format().nSamplesPerSec, 44100u);
    EXPECT_EQ(converter.format().wBitsPerSample, 16);
    // The size is asked for before any sample is read and must still equal the reference's length.
    EXPECT_EQ(vx::sound::GetSoundConverterPcmSize(converter.get()), static_cast<int32_t>(reference.size()));
    EXPECT_EQ(converter.All(), reference);
    // A seek to a frame gives what the reference has there.
    const int32_t frame = 12345;
    vx::sound::SeekSoundConverter(converter.get(), frame);
    // The byte offset of the frame: for stereo, 12345 × 2 channels × 2 bytes = 49380.
    const int32_t at = frame * channels * 2;
    EXPECT_EQ(converter.Next(4000), Bytes(reference.begin() + at, reference.begin() + at + 4000));
  }
}

TEST(OggReader, DamagedStreamsPlayWhatIsValid) {
  if (!HaveTool("sox") || !HaveTool("oggenc")) GTEST_SKIP() << "installed by scripts/setup";
  TempDir dir{"vexil-sound"};
  ASSERT_EQ(Shell("sox -n -r 22050 -b 16 -c 1 " + dir.File("in.wav") + " synth 10 sine 440 vol 0.5"), 0);
  ASSERT_EQ(Shell("oggenc -Q -q 0 -o " + dir.File("in.ogg") + " " + dir.File("in.wav")), 0);
  const Bytes good = ReadFileBytes(dir.File("in.ogg"));
  MemoryConverter whole(good);
  ASSERT_TRUE(whole.ok());
  const size_t full = whole.All().size();

  // A hole: a page in the middle with its bytes damaged (its checksum fails, the page is lost).
  Bytes holed = good;
  // The first page start found from a third of the way in, so the damage lands in the middle of
  // the stream.
  size_t page = 0;
  for (size_t at = good.size() / 3; at + 4 < good.size(); ++at)
    if (std::memcmp(&good[at], "OggS", 4) == 0) {
      page = at;
      break;
    }
  ASSERT_GT(page, 0u);
  // An Ogg page header is 27 fixed bytes plus one lacing byte per segment, with the segment count
  // at offset 26. body is where this page's packet data starts.
  const size_t body = page + 27 + good[page + 26];
  // XOR with 0x5a changes each of these 100 bytes, so the page's checksum can no longer match.
  for (size_t i = body + 10; i < body + 110; ++i) holed[i] ^= 0x5a;
  MemoryConverter gap(holed);
  ASSERT_TRUE(gap.ok());
  const size_t afterGap = gap.All().size();
  // Audio on both sides of the lost page still plays, but the total is less than the whole.
  EXPECT_GT(afterGap, 0u);
  EXPECT_LT(afterGap, full);

  // Cut short: the part that is there.
  Bytes cut(good.begin(), good.begin() + static_cast<long>(good.size() * 2 / 3));
  MemoryConverter truncated(cut);
  // A cut stream may be refused outright; only if it is taken must it give less than the full
  // length.
  if (truncated.ok()) {
    EXPECT_LT(truncated.All().size(), full);
  }

  // Only the first page: no stream that can play.
  MemoryConverter headerOnly(Bytes(good.begin(), good.begin() + 58));
  EXPECT_FALSE(headerOnly.ok());
}

// ---- MPEG audio ----

TEST(MpegFrames, HeadersGiveLengthAndSamples) {
  // Lengths follow the standard frame size. MPEG-1 Layer III is 144 × bitrate / rate + padding:
  // 144 × 128000 / 44100 = 417.9 gives 417 (418 padded), and at 48 kHz it is exactly 384. MPEG-2
  // Layer III uses 72, so 72 × 64000 / 22050 = 208.9 gives 208. Layer II also uses 144, giving
  // 522.
  struct Case {
    uint8_t header[4];
    int mpeg1, layer, rate, bitrate, channels, samples, length;
  } cases[] = {
      {{0xFF, 0xFB, 0x90, 0x44}, 1, 3, 44100, 128000, 2, 1152, 417},  // Layer III, 128 kbit/s
      {{0xFF, 0xFB, 0x92, 0x44}, 1, 3, 44100, 128000, 2, 1152, 418},  // ... with padding
      {{0xFF, 0xFB, 0x94, 0xC4}, 1, 3, 48000, 128000, 1, 1152, 384},  // 48 kHz mono
      {{0xFF, 0xF3, 0x80, 0x44}, 0, 3, 22050, 64000, 2, 576, 208},    // MPEG-2 Layer III
      {{0xFF, 0xF3, 0x82, 0xC4}, 0, 3, 22050, 64000, 1, 576, 209},
      {{0xFF, 0xFD, 0x90, 0x44}, 1, 2, 44100, 160000, 2, 1152, 522},  // Layer II
      {{0xFF, 0xFF, 0x90, 0x44}, 1, 1, 44100, 288000, 2, 384, 312},   // Layer I: (12*288000/44100+0)*4
  };
  for (const Case& c : cases) {
    // The length differs in every case, so it names the failing one.
    SCOPED_TRACE(c.length);
    MpegFrameHeader f;
    ASSERT_TRUE(vx::sound::ParseMpegFrameHeader(c.header, &f));
    EXPECT_EQ(f.mpeg1, c.mpeg1);
    EXPECT_EQ(f.layer, c.layer);
    EXPECT_EQ(f.sampleRate, c.rate);
    EXPECT_EQ(f.bitrate, c.bitrate);
    EXPECT_EQ(f.channels, c.channels);
    EXPECT_EQ(f.samples, c.samples);
    EXPECT_EQ(f.length, c.length);
  }
  // Each header breaks one field the parser must check, and each must be refused.
  const uint8_t invalid[][4] = {
      {0xFF, 0xF9, 0x90, 0x44},  // layer bits 00
      {0xFF, 0xFB, 0x00, 0x44},  // free format
      {0xFF, 0xFB, 0xF0, 0x44},  // bitrate index 15
      {0xFF, 0xFB, 0x9C, 0x44},  // sample-rate index 3
      {0xFF, 0xEB, 0x90, 0x44},  // MPEG 2.5 is not recognised
      {0xFE, 0xFB, 0x90, 0x44},
  };
  for (const auto& h : invalid) {
    MpegFrameHeader f;
    EXPECT_FALSE(vx::sound::ParseMpegFrameHeader(h, &f));
  }
}

class Mp3Files : public ::testing::Test {
 protected:
  // Every test here shells out to all three tools, so missing any one skips it.
  void SetUp() override {
    if (!HaveTool("sox") || !HaveTool("lame") || !HaveTool("mpg123")) GTEST_SKIP() << "installed by scripts/setup";
  }
  // An MP3 made by lame from a generated sine (no encoder-information frame), and what
  // mpg123 decodes it to.
  Bytes Make(const std::string& name, const std::string& soxOptions, const std::string& lameOptions,
             Bytes* reference) {
    std::string wav = dir_.File(name + ".wav"), mp3 = dir_.File(name + ".mp3"), raw = dir_.File(name + ".raw");
    // EXPECT rather than ASSERT, as gtest's fatal assertions only compile in functions returning
    // void. A failed tool run shows as a failure here and as mismatched bytes later.
    EXPECT_EQ(Shell("sox -n " + soxOptions + " " + wav + " synth 1.5 sine 440 sine 550 vol 0.5"), 0);
    // -t leaves out lame's encoder-information frame, so the frames counted below are all audio
    // frames.
    EXPECT_EQ(Shell("lame --quiet -t " + lameOptions + " " + wav + " " + mp3), 0);
    // With a null reference only the MP3 is made.
    if (reference) {
      // --no-gapless keeps the encoder's padding samples, matching a converter that returns each
      // decoded frame whole. The size is checked below as frames × 1152 × 4.
      EXPECT_EQ(Shell("mpg123 -q --no-gapless -O " + raw + " " + mp3), 0);
      *reference = ReadFileBytes(raw);
    }
    return ReadFileBytes(mp3);
  }
  TempDir dir_{"vexil-sound"};
};

TEST_F(Mp3Files, TaggedFileDecodesLikeMpg123AndNoTagReachesTheCodec) {
  Bytes reference;
  // --id3v2-only stops lame from writing a version-1 tag, so the one appended below is the only
  // one.
  Bytes mp3 = Make("tagged", "-r 44100 -c 2 -b 16", "-b 128 --add-id3v2 --id3v2-only --tt Prismdrop --ta Vexil",
                   &reference);
  // lame writes the version-1 tag only on request; append one by hand.
  Bytes tag(128, 0);
  // A version-1 tag is the file's last 128 bytes, starting with TAG; the rest stays zero.
  std::memcpy(tag.data(), "TAGPrismdrop", 12);
  mp3.insert(mp3.end(), tag.begin(), tag.end());
  ASSERT_EQ(std::memcmp(mp3.data(), "ID3", 3), 0);
  // An ID3v2 size is synchsafe: seven bits from each of four bytes, not counting the 10-byte
  // header. The audio therefore starts at 10 + size.
  const int32_t tagEnd = 10 + ((mp3[6] & 0x7f) << 21 | (mp3[7] & 0x7f) << 14 | (mp3[8] & 0x7f) << 7 | (mp3[9] & 0x7f));

  vx::sound::MpegScan scan{};
  ASSERT_TRUE(vx::sound::ScanMpegFile(mp3.data(), static_cast<int32_t>(mp3.size()), &scan));
  // The scan must step over both tags: data starts after the ID3v2 tag and ends 128 bytes before
  // the end of the file.
  EXPECT_EQ(scan.dataPosition, tagEnd);
  EXPECT_EQ(scan.dataEnd, static_cast<int32_t>(mp3.size()) - 128);
  EXPECT_EQ(scan.first.sampleRate, 44100);
  // Every frame of a 128 kbit/s 44.1 kHz stream is 417 bytes, or 418 when padded.
  int frames = 0, padded = 0;
  // The walk steps by each frame's own length from dataPosition. Landing on a parsable header
  // every time shows the scan's bounds line up with frame edges.
  for (int32_t at = scan.dataPosition; at < scan.dataEnd; ++frames) {
    MpegFrameHeader f;
    ASSERT_TRUE(vx::sound::ParseMpegFrameHeader(&mp3[at], &f));
    EXPECT_EQ(f.length, 417 + f.padding);
    padded += f.padding;
    at += f.length;
  }
  // Padding must occur at least once, so the 418-byte length is exercised.
  EXPECT_GT(padded, 0);
  // totalFrames counts samples per channel, not MPEG frames: 1152 per MPEG-1 Layer III frame.
  EXPECT_EQ(scan.totalFrames, frames * 1152);

  MemoryConverter converter(mp3);
  ASSERT_TRUE(converter.ok());
  EXPECT_EQ(converter.get()->decoderKind, vx::sound::kDecoderCompressed);
  EXPECT_EQ(converter.format().nChannels, 2);
  EXPECT_EQ(converter.format().nSamplesPerSec, 44100u);
  // codedSize covers just the frames between the two tags.
  EXPECT_EQ(converter.get()->mpeg.codedSize, scan.dataEnd - scan.dataPosition);
  // 2 channels × 2 bytes = 4 bytes per sample frame, with no samples trimmed.
  EXPECT_EQ(vx::sound::GetSoundConverterPcmSize(converter.get()), frames * 1152 * 4);
  EXPECT_EQ(converter.All(), reference);
}

TEST_F(Mp3Files, Mpeg2LayerThreeMonoAndStereo) {
  for (const char* mode : {"-m m", "-m j"}) {
    SCOPED_TRACE(mode);
    Bytes reference;
    // 22050 Hz is an MPEG-2 rate, so lame writes MPEG-2 Layer III. -m m forces mono from the
    // stereo input, and -m j gives joint stereo.
    Bytes mp3 = Make("mpeg2", "-r 22050 -c 2 -b 16", std::string("-b 64 ") + mode, &reference);
    MemoryConverter converter(mp3);
    ASSERT_TRUE(converter.ok());
    EXPECT_EQ(converter.format().nSamplesPerSec, 22050u);
    EXPECT_EQ(converter.format().nChannels, std::string(mode) == "-m m" ? 1 : 2);
    // MPEG-2 Layer III frames hold 576 samples each, so the count is a whole number of them.
    EXPECT_EQ(converter.get()->mpeg.totalFrames % 576, 0);
    EXPECT_EQ(converter.All(), reference);
  }
}

TEST_F(Mp3Files, SeekingBackRestartsAndGivesTheSameSamples) {
  Bytes reference;
  Bytes mp3 = Make("seek", "-r 44100 -c 2 -b 16", "-b 96", &reference);
  MemoryConverter converter(mp3);
  ASSERT_TRUE(converter.ok());
  // Everything is read once in 4096-byte pieces; that result is the map for every seek below.
  const Bytes all = converter.Next(1 << 24, 4096);
  ASSERT_EQ(all, reference);
  // Backwards from the end, to a frame inside the stream; then a short way forwards, and
  // back once more to a point the work buffer no longer holds.
  for (int32_t frame : {30000, 30100, 1000, 0, 45000}) {
    SCOPED_TRACE(frame);
    vx::sound::SeekSoundConverter(converter.get(), frame);
    // 4 bytes per stereo 16-bit frame. 1.5 s at 44100 Hz is 66150 frames, so even 45000 lies
    // inside.
    const size_t at = static_cast<size_t>(frame) * 4;
    // At most 20000 bytes, fewer if the stream ends sooner.
    const size_t n = std::min<size_t>(20000, all.size() - at);
    // 999-byte pieces split frames, so the joins must line up after each seek.
    EXPECT_EQ(converter.Next(static_cast<int32_t>(n), 999), Bytes(all.begin() + at, all.begin() + at + n));
  }
  // Past the end: nothing more, and a seek back brings it to life again.
  vx::sound::SeekSoundConverter(converter.get(), 10000000);
  // A seek past the end leaves nothing to read, but the converter stays usable.
  EXPECT_TRUE(converter.Next(100).empty());
  vx::sound::SeekSoundConverter(converter.get(), 0);
  EXPECT_EQ(converter.Next(100), Bytes(all.begin(), all.begin() + 100));
}

TEST_F(Mp3Files, DamagedFilesDeclineOrPlayWhatIsValid) {
  Bytes mp3 = Make("damaged", "-r 44100 -c 1 -b 16", "-b 64", nullptr);
  vx::sound::MpegScan scan{};
  ASSERT_TRUE(vx::sound::ScanMpegFile(mp3.data(), static_cast<int32_t>(mp3.size()), &scan));

  // Cut inside a frame: the frames before it decode.
  {
    Bytes cut(mp3.begin(), mp3.begin() + static_cast<long>(mp3.size() / 2 + 33));
    MemoryConverter converter(cut);
    ASSERT_TRUE(converter.ok());
    Bytes pcm = converter.All();
    EXPECT_GT(pcm.size(), 0u);
    // Decoded bytes may fall short of the size given up front but must not exceed it.
    EXPECT_LE(static_cast<int32_t>(pcm.size()), vx::sound::GetSoundConverterPcmSize(converter.get()));
  }
  // A frame header that does not parse where the next frame should be: declined.
  {
    Bytes broken = mp3;
    MpegFrameHeader first;
    ASSERT_TRUE(vx::sound::ParseMpegFrameHeader(&broken[scan.dataPosition], &first));
    // first.length + 2 is the third byte of the second frame's header, where the bitrate index
    // lies.
    broken[scan.dataPosition + first.length + 2] = 0xF0;  // bitrate index 15
    // kSkipOgg keeps the Ogg decoder out, so the MPEG path alone decides.
    MemoryConverter converter(broken, vx::sound::kSkipOgg);
    EXPECT_FALSE(converter.ok());
  }
  // Too short to hold a tag check, and bytes with no frame at all.
  EXPECT_FALSE(MemoryConverter(Bytes(mp3.begin(), mp3.begin() + 100)).ok());
  // 5000 spaces hold no 0xFF byte, so no frame sync can be found.
  EXPECT_FALSE(MemoryConverter(Bytes(5000, 0x20)).ok());
  // A tag that claims to run past the end.
  Bytes tagOnly = {'I', 'D', '3', 4, 0, 0x10, 0x7f, 0x7f, 0x7f, 0x7f};
  // The four size bytes are all 0x7f, the largest synchsafe size, far beyond these 400 bytes.
  tagOnly.resize(400, 0xFF);
  EXPECT_FALSE(MemoryConverter(tagOnly).ok());
}

// With kSkipWave no other decoder takes the WAVE file. Bytes counting up from 3 suit no decoder.
TEST(Converter, MaskSkipsDecodersAndNothingTakesUnknownData) {
  const Bytes wave = Wave(1, 8000, 16, Ramp(200));
  EXPECT_TRUE(MemoryConverter(wave).ok());
  EXPECT_FALSE(MemoryConverter(wave, vx::sound::kSkipWave).ok());
  EXPECT_FALSE(MemoryConverter(Ramp(10000, 1)).ok());
}

}  // namespace

namespace {

// The fuzz target's seeds are files every decoder takes: mutations start from real data.
TEST(Converter, FuzzSeedsAllDecode) {
  // The corpus is read where it lives in the source tree.
  const std::string dir = std::string(VEXIL_SOURCE_DIR) + "/fuzz/corpus/sound_convert";
  int seeds = 0;
  // Directory order is unspecified, so each file's name goes on the trace.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    SCOPED_TRACE(entry.path().filename().string());
    soundtest::MemoryConverter converter(soundtest::ReadFileBytes(entry.path().string()));
    ASSERT_TRUE(converter.ok());
    EXPECT_GT(converter.All().size(), 0u);
    ++seeds;
  }
  // Requiring at least six seeds keeps an emptied or moved corpus from passing with nothing
  // checked.
  EXPECT_GE(seeds, 6);
}

}  // namespace
