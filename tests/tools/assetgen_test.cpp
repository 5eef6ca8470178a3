// assetgen: the data directory has every file the game loads, in the sizes its screen
// needs, the same bytes on every run, and notes that rise from C4 to C5.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string kTool = std::string(VEXIL_BINARY_DIR) + "/tools/assetgen/assetgen";

std::vector<unsigned char> ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

uint32_t Be32(const unsigned char* p) { return (uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }
uint32_t Le32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24); }

class Assetgen : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kTool)) GTEST_SKIP() << "assetgen is not built";
    root_ = fs::temp_directory_path() / ("vexil-assetgen-" + std::to_string(::getpid()));
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  int Run(const fs::path& dir) { return std::system((kTool + " " + dir.string() + " >/dev/null").c_str()); }
  fs::path root_;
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
    auto bytes = ReadAll(root_ / "a" / png.name);
    ASSERT_GE(bytes.size(), 33u) << png.name;
    EXPECT_EQ(std::string(bytes.begin() + 1, bytes.begin() + 4), "PNG") << png.name;
    EXPECT_EQ(Be32(&bytes[16]), png.width) << png.name;
    EXPECT_EQ(Be32(&bytes[20]), png.height) << png.name;
    EXPECT_EQ(bytes[25], png.colourType) << png.name;
  }
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(root_ / "a")) {
    ++files;
    EXPECT_EQ(ReadAll(entry.path()), ReadAll(root_ / "b" / entry.path().filename())) << entry.path().filename();
  }
  EXPECT_EQ(files, 4u + 10u + 4u + 8u + 1u);  // blocks, flashes, bg/field/mask/overlay, notes, music
  auto jpeg = ReadAll(root_ / "a" / "bg.jpg");
  ASSERT_GE(jpeg.size(), 2u);
  EXPECT_EQ(jpeg[0], 0xFF);
  EXPECT_EQ(jpeg[1], 0xD8);
  auto mp3 = ReadAll(root_ / "a" / "bgm.mp3");
  ASSERT_GE(mp3.size(), 4u);
  EXPECT_EQ(mp3[0], 0xFF);  // a frame sync first: no tag before the music
  EXPECT_EQ(mp3[1] & 0xE0, 0xE0);
}

TEST_F(Assetgen, NotesRiseFromC4ToC5) {
  ASSERT_EQ(Run(root_), 0);
  const char* names[8] = {"c4", "d4", "e4", "f4", "g4", "a4", "b4", "c5"};
  const double expected[8] = {261.63, 293.66, 329.63, 349.23, 392.00, 440.00, 493.88, 523.25};
  for (int i = 0; i < 8; ++i) {
    auto wav = ReadAll(root_ / (std::string(names[i]) + ".wav"));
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

}  // namespace
