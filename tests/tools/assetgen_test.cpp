// assetgen: the data directory has every file the game loads, in the sizes its screen
// needs, the same bytes on every run, and notes that rise from C4 to C5.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/build_paths.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

const std::string kTool = vx::testing::BinaryDir() + "/tools/assetgen/assetgen";

using vx::testing::ReadFileBytes;

uint32_t Be32(const unsigned char* p) { return (uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }
uint32_t Le32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24); }

class Assetgen : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kTool)) GTEST_SKIP() << "assetgen is not built";
  }
  int Run(const fs::path& dir) { return std::system((kTool + " " + dir.string() + " >/dev/null").c_str()); }
  const vx::testing::TempDir temp_{"vexil-assetgen"};
  // Not made yet: assetgen makes it, and packs it into root_.KQA beside it.
  const fs::path root_ = fs::path(temp_.path()) / "data";
};

TEST_F(Assetgen, WritesEveryFileInItsSizeAndTheSameBytesTwice) {
  ASSERT_EQ(Run(root_ / "a"), 0);
  ASSERT_EQ(Run(root_ / "b"), 0);
  const struct {
    const char* name;
    uint32_t width, height;
    int colourType;  // 6 RGBA, 2 RGB
  } pngs[] = {
      {"red.png", 32, 32, 6},   {"blue.png", 32, 32, 6},    {"green.png", 32, 32, 6}, {"yellow.png", 32, 32, 6},
      {"bvi00.png", 32, 32, 2}, {"bvi09.png", 32, 32, 2},   {"field.png", 264, 520, 2},
      {"fmask.png", 264, 520, 2}, {"fover.png", 600, 500, 2},
  };
  for (const auto& png : pngs) {
    auto bytes = ReadFileBytes(root_ / "a" / png.name);
    ASSERT_GE(bytes.size(), 33u) << png.name;
    EXPECT_EQ(std::string(bytes.begin() + 1, bytes.begin() + 4), "PNG") << png.name;
    EXPECT_EQ(Be32(&bytes[16]), png.width) << png.name;
    EXPECT_EQ(Be32(&bytes[20]), png.height) << png.name;
    EXPECT_EQ(bytes[25], png.colourType) << png.name;
  }
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(root_ / "a")) {
    ++files;
    EXPECT_EQ(ReadFileBytes(entry.path()), ReadFileBytes(root_ / "b" / entry.path().filename())) << entry.path().filename();
  }
  EXPECT_EQ(files, 4u + 10u + 4u + 8u + 5u + 1u);  // blocks, flashes, bg/field/mask/overlay, notes, effects, music
  auto jpeg = ReadFileBytes(root_ / "a" / "bg.jpg");
  ASSERT_GE(jpeg.size(), 2u);
  EXPECT_EQ(jpeg[0], 0xFF);
  EXPECT_EQ(jpeg[1], 0xD8);
  auto mp3 = ReadFileBytes(root_ / "a" / "bgm.mp3");
  ASSERT_GE(mp3.size(), 4u);
  EXPECT_EQ(mp3[0], 0xFF);  // a frame sync first: no tag before the music
  EXPECT_EQ(mp3[1] & 0xE0, 0xE0);
}

TEST_F(Assetgen, NotesRiseFromC4ToC5) {
  ASSERT_EQ(Run(root_), 0);
  const char* names[8] = {"c4", "d4", "e4", "f4", "g4", "a4", "b4", "c5"};
  const double expected[8] = {261.63, 293.66, 329.63, 349.23, 392.00, 440.00, 493.88, 523.25};
  for (int i = 0; i < 8; ++i) {
    auto wav = ReadFileBytes(root_ / (std::string(names[i]) + ".wav"));
    ASSERT_GE(wav.size(), 44u);
    ASSERT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
    const uint32_t rate = Le32(&wav[24]);
    ASSERT_EQ(rate, 44100u);
    // The fundamental from the upward zero crossings of the first 0.2 s.
    const size_t samples = std::min<size_t>((wav.size() - 44) / 2, rate / 5);
    int crossings = 0;
    int16_t previous = 0;
    for (size_t k = 0; k < samples; ++k) {
      const int16_t s = static_cast<int16_t>(wav[44 + 2 * k] | (wav[45 + 2 * k] << 8));
      if (k > 0 && previous < 0 && s >= 0) ++crossings;
      previous = s;
    }
    EXPECT_NEAR(crossings / 0.2, expected[i], expected[i] * 0.03) << names[i];
  }
}

// The 16-bit mono samples of a WAVE file that assetgen wrote (44-byte header).
std::vector<int16_t> WaveSamples(const fs::path& path) {
  const auto wav = ReadFileBytes(path);
  std::vector<int16_t> out;
  for (size_t k = 44; k + 1 < wav.size(); k += 2) out.push_back(static_cast<int16_t>(wav[k] | (wav[k + 1] << 8)));
  return out;
}

int Peak(const std::vector<int16_t>& samples) {
  int peak = 0;
  for (int16_t s : samples) peak = std::max(peak, std::abs(static_cast<int>(s)));
  return peak;
}

TEST_F(Assetgen, EffectsAreShortSoftAndBelowTheNotes) {
  ASSERT_EQ(Run(root_), 0);
  int quietestNote = 32767;
  for (const char* note : {"c4", "d4", "e4", "f4", "g4", "a4", "b4", "c5"})
    quietestNote = std::min(quietestNote, Peak(WaveSamples(root_ / (std::string(note) + ".wav"))));
  for (const char* name : {"fx_move", "fx_rotate", "fx_hold", "fx_lock", "fx_drop"}) {
    const auto samples = WaveSamples(root_ / (std::string(name) + ".wav"));
    ASSERT_GT(samples.size(), 441u) << name;  // longer than 10 ms: heard
    EXPECT_LT(samples.size(), 44100u / 4) << name << ": an effect is over in a quarter of a second";
    const int peak = Peak(samples);
    EXPECT_GT(peak, 1000) << name << " is silent";
    EXPECT_LT(peak, quietestNote / 2) << name << " is not well under the notes";
    // No click: it starts and ends at (near) silence.
    EXPECT_LT(std::abs(samples.front()), 200) << name;
    EXPECT_LT(std::abs(samples.back()), 200) << name;
  }
}

// The music played as a loop plays it: every sample of every frame, no start-up delay
// trimmed (the engine's decoder hands out whole frames), as 16-bit stereo.
std::vector<int16_t> DecodeWholeFrames(const fs::path& mp3, const fs::path& raw) {
  const std::string command = "mpg123 --no-gapless -q -s " + mp3.string() + " > " + raw.string() + " 2>/dev/null";
  if (std::system(command.c_str()) != 0) return {};
  const auto bytes = ReadFileBytes(raw);
  std::vector<int16_t> out(bytes.size() / 2);
  for (size_t k = 0; k < out.size(); ++k) out[k] = static_cast<int16_t>(bytes[2 * k] | (bytes[2 * k + 1] << 8));
  return out;
}

TEST_F(Assetgen, TheMusicLoopsOnTheBeatWithNoLongerBreathAtItsJoinThanAtAnyBarLine) {
  if (std::system("command -v mpg123 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no mpg123 to decode with";
  ASSERT_EQ(Run(root_), 0);
  const auto pcm = DecodeWholeFrames(root_ / "bgm.mp3", root_ / "bgm.raw");
  const size_t frames = pcm.size() / 2;
  // One turn of the loop is a whole number of two-second bars (120 beats a minute, 4/4).
  const size_t bar = 2 * 44100;
  ASSERT_GT(frames, 60 * bar / 2) << "the music decodes to " << frames << " frames";
  EXPECT_EQ(frames % bar, 0u) << "one turn of the loop is not a whole number of bars";

  // The longest run of near-silent frames through a point of the circular stream.
  auto silent = [&](size_t i) {
    i %= frames;
    return std::abs(pcm[2 * i]) + std::abs(pcm[2 * i + 1]) < 64;
  };
  auto runThrough = [&](size_t at) {
    size_t length = 0;
    for (size_t i = at + frames; silent(i) && length < frames; --i) ++length;
    for (size_t i = at + 1; silent(i) && length < frames; ++i) ++length;
    return length;
  };
  // Every bar line inside the piece (where the decoder's start-up delay has moved it), and
  // the join (the stream's end meeting its start).
  const size_t delay = 1105;
  size_t longestAtBars = 0;
  for (size_t line = bar; line + bar < frames; line += bar) longestAtBars = std::max(longestAtBars, runThrough(line + delay - 30));
  const size_t atJoin = runThrough(0);
  EXPECT_GT(longestAtBars, 0u) << "the bar lines take no breath";
  EXPECT_LE(atJoin, longestAtBars + 44) << "the join is silent for " << atJoin << " frames, a bar line at most for "
                                        << longestAtBars;
}

// ---- Blocks told apart without colour ----

struct Rgb {
  double r, g, b;
};

// A block picture: 8-bit RGBA, w x h.
struct Block {
  int w = 0, h = 0;
  std::vector<uint8_t> rgba;
  Rgb At(int x, int y) const {
    const uint8_t* p = &rgba[(static_cast<size_t>(y) * w + x) * 4];
    return {p[0] / 255.0, p[1] / 255.0, p[2] / 255.0};
  }
};

Block ReadPng(const fs::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Block b;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return b;
  image.format = PNG_FORMAT_RGBA;
  b.w = static_cast<int>(image.width);
  b.h = static_cast<int>(image.height);
  b.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, b.rgba.data(), 0, nullptr)) b = Block{};
  return b;
}

// The 24-pixel preview: the block scaled down with the bilinear weights of the engine's
// sampler (texel centres), alpha kept.
Block Shrink(const Block& s, int size) {
  Block d;
  d.w = d.h = size;
  d.rgba.resize(static_cast<size_t>(size) * size * 4);
  const double scale = static_cast<double>(s.w) / size;
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      const double u = (x + 0.5) * scale - 0.5, v = (y + 0.5) * scale - 0.5;
      const int x0 = std::clamp(static_cast<int>(std::floor(u)), 0, s.w - 1), y0 = std::clamp(static_cast<int>(std::floor(v)), 0, s.h - 1);
      const int x1 = std::min(x0 + 1, s.w - 1), y1 = std::min(y0 + 1, s.h - 1);
      const double fx = u - std::floor(u), fy = v - std::floor(v);
      for (int c = 0; c < 4; ++c) {
        auto at = [&](int xx, int yy) { return s.rgba[(static_cast<size_t>(yy) * s.w + xx) * 4 + c]; };
        const double value = (at(x0, y0) * (1 - fx) + at(x1, y0) * fx) * (1 - fy) + (at(x0, y1) * (1 - fx) + at(x1, y1) * fx) * fy;
        d.rgba[(static_cast<size_t>(y) * size + x) * 4 + c] = static_cast<uint8_t>(std::lround(value));
      }
    }
  return d;
}

// Full dichromacy as seen through the usual linear-RGB simulation matrices (protanopia,
// deuteranopia, tritanopia), and the plain view.
Rgb Simulate(Rgb c, int kind) {
  static const double m[4][9] = {
      {1, 0, 0, 0, 1, 0, 0, 0, 1},
      {0.152286, 1.052583, -0.204868, 0.114503, 0.786281, 0.099216, -0.003882, -0.048116, 1.051998},
      {0.367322, 0.860646, -0.227968, 0.280085, 0.672501, 0.047413, -0.011820, 0.042940, 0.968881},
      {1.255528, -0.076749, -0.178779, -0.078411, 0.930809, 0.147602, 0.004733, 0.691367, 0.303900},
  };
  auto lin = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  const double r = lin(c.r), g = lin(c.g), b = lin(c.b);
  const double* k = m[kind];
  return {std::clamp(k[0] * r + k[1] * g + k[2] * b, 0.0, 1.0), std::clamp(k[3] * r + k[4] * g + k[5] * b, 0.0, 1.0),
          std::clamp(k[6] * r + k[7] * g + k[8] * b, 0.0, 1.0)};
}

// The symbol as a viewer with that vision sees it: the inner pixels clearly darker (in
// luminance) than the block's own face around them.
std::vector<bool> SymbolMask(const Block& b, int kind) {
  const int inset = b.w * 5 / 32;
  std::vector<double> lum;
  for (int y = inset; y < b.h - inset; ++y)
    for (int x = inset; x < b.w - inset; ++x) {
      const Rgb c = Simulate(b.At(x, y), kind);
      lum.push_back(0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b);
    }
  std::vector<double> sorted = lum;
  std::sort(sorted.begin(), sorted.end());
  const double face = sorted[sorted.size() * 3 / 4];
  std::vector<bool> mask(lum.size());
  for (size_t i = 0; i < lum.size(); ++i) mask[i] = lum[i] < 0.5 * face;
  return mask;
}

TEST(AssetgenBlocks, EveryPairOfBlocksDiffersBySymbolUnderColourBlindness) {
  const fs::path archive = fs::path(vx::testing::BinaryDir()) / "tests" / "game_data" / "data.KQA";
  const std::string kqapack = vx::testing::BinaryDir() + "/tools/kqapack/kqapack";
  if (!fs::exists(archive) || !fs::exists(kqapack)) GTEST_SKIP() << "the game's data is not built";
  const vx::testing::TempDir temp("vexil-blocks");
  const fs::path dir = fs::path(temp.path()) / "data";
  ASSERT_EQ(std::system((kqapack + " extract " + archive.string() + " " + dir.string() + " >/dev/null").c_str()), 0);
  const char* names[4] = {"red", "blue", "green", "yellow"};
  Block blocks[4];
  for (int i = 0; i < 4; ++i) {
    blocks[i] = ReadPng(dir / (std::string(names[i]) + ".png"));
    ASSERT_EQ(blocks[i].w, 32) << names[i];
  }
  const char* visions[4] = {"plain", "protanopia", "deuteranopia", "tritanopia"};
  for (int size : {32, 24}) {
    for (int kind = 0; kind < 4; ++kind) {
      std::vector<bool> masks[4];
      for (int i = 0; i < 4; ++i) {
        masks[i] = SymbolMask(size == 32 ? blocks[i] : Shrink(blocks[i], size), kind);
        const long area = std::count(masks[i].begin(), masks[i].end(), true);
        EXPECT_GE(area, size * size / 20) << names[i] << " shows no symbol at " << size << " px, " << visions[kind];
      }
      // Two symbols are told apart when they overlap in less than half of their union.
      for (int i = 0; i < 4; ++i)
        for (int j = i + 1; j < 4; ++j) {
          long both = 0, either = 0;
          for (size_t k = 0; k < masks[i].size(); ++k) {
            both += masks[i][k] && masks[j][k];
            either += masks[i][k] || masks[j][k];
          }
          EXPECT_LT(static_cast<double>(both), 0.5 * static_cast<double>(either))
              << names[i] << " and " << names[j] << " look alike at " << size << " px, " << visions[kind];
        }
    }
  }
}

}  // namespace
