// The block codec: hand-built blocks for each token form, malformed blocks rejected, and
// round trips through the encoder on image, sound and text data; the fast decoder is
// checked against the byte-at-a-time one on damaged blocks, and the check that writes
// nothing against both.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "files/block_codec.h"
#include "support/file_bytes.h"

using namespace vx::files;

namespace {

using Bytes = std::vector<unsigned char>;

// Header layout: decoded size in 4 bytes, the block's total length (header included) in 4 bytes,
// then the escape byte K at offset 8. compressedAdjust makes the stored length disagree with the
// real one; Block(5, 0xFF, "hello") stores 14.
Bytes Block(uint32_t decoded, unsigned char k, const Bytes& tokens, int compressedAdjust = 0) {
  Bytes b(9);
  b.reserve(9 + tokens.size());
  uint32_t compressed = static_cast<uint32_t>(9 + tokens.size() + compressedAdjust);
  std::memcpy(b.data(), &decoded, 4);
  std::memcpy(b.data() + 4, &compressed, 4);
  b[8] = k;
  b.insert(b.end(), tokens.begin(), tokens.end());
  return b;
}

// Runs the fast decoder, the byte-at-a-time reference and CheckBlock, which writes nothing. All
// three must give the same result, and on success both outputs must hold the same bytes. The fast
// output is returned trimmed to the result.
Bytes Decode(const Bytes& block, size_t outputSize, int64_t* result) {
  Bytes out(outputSize);
  *result = DecodeBlock(block.data(), block.size(), out.data(), out.size());
  Bytes ref(outputSize);
  int64_t refResult = DecodeBlockReference(block.data(), block.size(), ref.data(), ref.size());
  EXPECT_EQ(*result, refResult);
  EXPECT_EQ(CheckBlock(block.data(), block.size(), outputSize), *result);
  if (*result >= 0) {
    out.resize(size_t(*result));
    ref.resize(size_t(refResult));
    EXPECT_EQ(out, ref);
  }
  return out;
}

Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(BlockCodec, HandBuiltTokens) {
  Bytes seventyK(70000);
  for (size_t i = 0; i < seventyK.size(); ++i) seventyK[i] = static_cast<unsigned char>(i * 7 % 251);
  Bytes farTokens = seventyK;
  Bytes farExpected = seventyK;
  // Match of 4 at distance 70000 (offset 69999 in three bytes), K = 0xFF never in the data.
  farTokens.insert(farTokens.end(), {0xFF, 0x02, 0x6F, 0x11, 0x01});
  farExpected.insert(farExpected.end(), seventyK.begin(), seventyK.begin() + 4);

  struct Case {
    const char* what;
    Bytes block;
    Bytes expected;
  } cases[] = {
      {"literals only", Block(5, 0xFF, Str("hello")), Str("hello")},
      {"escape byte doubled", Block(5, 'l', Str("hellllo")), Str("hello")},
      {"distance 1 length 10", Block(11, 0x00, {'A', 0x00, 49, 0x00}), Bytes(11, 'A')},
      {"code one above K", Block(9, 0x08, {'A', 'B', 'C', 'D', 0x08, 0x09, 0x03}), Str("ABCDABCDA")},
      {"shortest match", Block(8, 0xFF, {'W', 'X', 'Y', 'Z', 0xFF, 0x00, 0x03}), Str("WXYZWXYZ")},
      {"longest match", Block(8196, 0x01, {'Q', 0x01, 253, 0xFF, 0x00}), Bytes(8196, 'Q')},
      {"two-byte offset", Block(8, 0xFF, {'a', 'b', 'c', 'd', 0xFF, 0x01, 0x03, 0x00}), Str("abcdabcd")},
      {"three-byte offset", Block(70004, 0xFF, farTokens), farExpected},
      {"overlap distance 3 length 9", Block(12, 0xFF, {'x', 'y', 'z', 0xFF, 5 << 3, 0x02}), Str("xyzxyzxyzxyz")},
      {"empty", Block(0, 0x00, {}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int64_t result;
    // The output buffer is 64 bytes larger than needed, so the result reports the decoded size,
    // not the capacity.
    Bytes out = Decode(c.block, c.expected.size() + 64, &result);
    ASSERT_EQ(result, int64_t(c.expected.size()));
    EXPECT_EQ(out, c.expected);
    // With no output buffer, DecodeBlock still returns the decoded length, as a size query.
    EXPECT_EQ(DecodeBlock(c.block.data(), c.block.size(), nullptr, 0), int64_t(c.expected.size()));
  }
}

TEST(BlockCodec, MalformedBlocksAreRejected) {
  struct Case {
    const char* what;
    Bytes block;
    size_t outputSize;
  } cases[] = {
      {"header cut short", Bytes{5, 0, 0, 0, 9, 0, 0, 0}, 16},
      {"compressed size below the header", Block(1, 0, {'a'}, -2), 16},
      {"compressed size past the block", Block(1, 0xFF, {'a'}, 5), 16},
      {"decoded size past the output", Block(20, 0xFF, Str("abc")), 10},
      {"fewer bytes than the decoded size", Block(4, 0xFF, Str("abc")), 16},
      {"more literals than the decoded size", Block(2, 0xFF, Str("abc")), 16},
      {"offset size 3", Block(8, 0xFF, {'a', 'b', 'c', 'd', 0xFF, 0x03, 0, 0, 0, 0}), 16},
      {"distance before the start", Block(8, 0xFF, {'a', 'b', 'c', 'd', 0xFF, 0x00, 0x04}), 16},
      {"match past the decoded size", Block(6, 0xFF, {'a', 'b', 'c', 'd', 0xFF, 0x00, 0x03}), 16},
      {"match past the output", Block(8, 0xFF, {'a', 'b', 'c', 'd', 0xFF, 0x00, 0x03}), 7},
      {"escape at the very end", Block(1, 0xFF, {'a', 0xFF}), 16},
      {"match without its offset", Block(8, 0xFF, {'a', 'b', 'c', 'd', 0xFF, 0x01, 0x03}), 16},
      {"extension byte missing", Block(40, 0xFF, {'a', 'b', 'c', 'd', 0xFF, 0x04}), 64},
      {"escaped literal past the decoded size", Block(1, 0xFF, {'a', 0xFF, 0xFF}), 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The buffer is prefilled with 0xEE. Each case must fail with -1 in all three functions.
    Bytes out(c.outputSize, 0xEE);
    EXPECT_EQ(DecodeBlock(c.block.data(), c.block.size(), out.data(), out.size()), -1);
    EXPECT_EQ(DecodeBlockReference(c.block.data(), c.block.size(), out.data(), out.size()), -1);
    EXPECT_EQ(CheckBlock(c.block.data(), c.block.size(), c.outputSize), -1);
  }
  // A null block with length 0 is rejected, not read.
  EXPECT_EQ(DecodeBlock(nullptr, 0, nullptr, 0), -1);
  EXPECT_EQ(CheckBlock(nullptr, 0, 16), -1);
}

// Game-like data: an image (a sprite with gradients and edges, raw and deflated), a sound
// (a WAVE file of a decaying tone), and text.
Bytes SpriteImage() {
  // 96 by 96 RGBA: a disc of radius 40 with colour gradients and fully transparent zeros outside,
  // giving long zero runs.
  Bytes rgba;
  for (int y = 0; y < 96; ++y)
    for (int x = 0; x < 96; ++x) {
      bool inside = (x - 48) * (x - 48) + (y - 48) * (y - 48) < 40 * 40;
      rgba.push_back(static_cast<unsigned char>(inside ? 200 + x / 4 : 0));
      rgba.push_back(static_cast<unsigned char>(inside ? 40 + y : 0));
      rgba.push_back(static_cast<unsigned char>(inside ? (x * y) % 64 : 0));
      rgba.push_back(inside ? 255 : 0);
    }
  return rgba;
}

Bytes Deflated(const Bytes& raw) {
  uLongf size = compressBound(raw.size());
  Bytes out(size);
  // zlib level 6 output is already compressed, so that case is not expected to shrink.
  compress2(out.data(), &size, raw.data(), raw.size(), 6);
  out.resize(size);
  return out;
}

Bytes ToneWave() {
  // The RIFF size field is left as four dots, since nothing here parses the header. The data chunk
  // holds half a second of little-endian 16-bit samples of a 440 Hz tone decaying over about 8000
  // samples.
  Bytes wav = Str("RIFF....WAVEfmt ");
  for (unsigned char b : {16, 0, 0, 0, 1, 0, 1, 0, 0x44, 0xAC, 0, 0, 0x88, 0x58, 1, 0, 2, 0, 16, 0}) wav.push_back(b);
  Bytes pcm;
  for (int i = 0; i < 44100 / 2; ++i) {
    double v = std::sin(i * 2 * M_PI * 440.0 / 44100.0) * std::exp(-i / 8000.0) * 12000.0;
    int16_t s = static_cast<int16_t>(v);
    vx::testing::PutLe16(pcm, static_cast<uint16_t>(s));
  }
  wav.insert(wav.end(), {'d', 'a', 't', 'a'});
  vx::testing::PutLe32(wav, static_cast<uint32_t>(pcm.size()));
  wav.insert(wav.end(), pcm.begin(), pcm.end());
  return wav;
}

Bytes Text() {
  // A fixed-seed linear congruential generator picks 20000 words from ten, breaking a sentence
  // when (x >> 8) % 13 is 0, so the text and its encoded size repeat exactly.
  std::string s;
  const char* words[] = {"block", "falls", "into", "the", "field", "and", "chains", "clear", "colour", "row"};
  uint32_t x = 12345;
  for (int i = 0; i < 20000; ++i) {
    x = x * 1103515245u + 12345u;
    s += words[(x >> 16) % 10];
    s += (x >> 8) % 13 == 0 ? ".\n" : " ";
  }
  return Str(s);
}

Bytes Noise(size_t n) {
  // xorshift32 from seed 99 gives bytes with little for the encoder to match.
  Bytes b(n);
  uint32_t x = 99;
  for (auto& c : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<unsigned char>(x);
  }
  return b;
}

TEST(BlockCodec, EncoderRoundTrips) {
  struct Case {
    const char* what;
    Bytes data;
    bool shrinks;
  } cases[] = {
      {"raw image", SpriteImage(), true},
      {"deflated image", Deflated(SpriteImage()), false},
      {"wave", ToneWave(), false},
      {"text", Text(), true},
      {"noise", Noise(100000), false},
      {"zeros", Bytes(100000, 0), true},
      {"every byte value", [] { Bytes b; for (int r = 0; r < 40; ++r) for (int i = 0; i < 256; ++i) b.push_back(static_cast<unsigned char>(i)); return b; }(), true},
      {"one byte", Bytes{42}, false},
      {"empty", Bytes{}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes block = EncodeBlock(c.data.data(), c.data.size());
    EXPECT_EQ(EncodeBlock(c.data.data(), c.data.size()), block);  // deterministic
    if (c.shrinks) {
      // Compressible inputs must encode below three quarters of their size.
      EXPECT_LT(block.size(), c.data.size() * 3 / 4);
    }
    int64_t result;
    // The output capacity is exactly the data size, so decoding one byte beyond it would fail.
    Bytes out = Decode(block, c.data.size(), &result);
    ASSERT_EQ(result, int64_t(c.data.size()));
    EXPECT_EQ(out, c.data);
  }
}

TEST(BlockCodec, DamagedBlocksDecodeLikeTheReference) {
  // The input is 20000 bytes of text followed by 20000 bytes of the sprite.
  Bytes data = Text();
  data.resize(20000);
  Bytes image = SpriteImage();
  data.insert(data.end(), image.begin(), image.begin() + 20000);
  Bytes block = EncodeBlock(data.data(), data.size());
  uint32_t x = 7;
  int rejected = 0;
  for (int round = 0; round < 3000; ++round) {
    Bytes damaged = block;
    for (int k = 0; k < 1 + round % 4; ++k) {
      x = x * 1664525u + 1013904223u;
      // Each round changes 1 to 4 bytes after the 9-byte header. The XOR value lies in 1 to 255,
      // so every chosen byte really changes.
      damaged[9 + (x >> 8) % (damaged.size() - 9)] ^= static_cast<unsigned char>(1 + (x >> 24) % 255);
    }
    // Every seventh round also cuts up to 49 bytes off the end, and the output capacity varies by
    // 0, 8 or 16 bytes.
    if (round % 7 == 0) damaged.erase(damaged.end() - static_cast<std::ptrdiff_t>((x >> 4) % 50), damaged.end());
    int64_t result;
    Decode(damaged, data.size() + (round % 3) * 8, &result);
    if (result < 0) ++rejected;
  }
  // At least one damaged block must be rejected, so the comparison reaches the error paths and not
  // only successful decodes.
  EXPECT_GT(rejected, 0);
}

}  // namespace
