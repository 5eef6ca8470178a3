// The load entries through the real file layer: files on disk, memory blocks, companion
// alpha files, bitmaps and mirroring.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "files/files.h"
#include "support/file_bytes.h"
#include "support/image_fixtures.h"
#include "support/temp_dir.h"
#include "image/image_load.h"
#include "vexil.h"

using namespace vx::files;
using namespace vx::image;

using namespace image_test;

namespace {

class ImageLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    SetStreamFunctions(nullptr);
    std::filesystem::create_directories(dir_);
    // red.png: 3 x 2 RGBA, no companion. bg.jpg with the companion bg_a.jpg (a gray PNG:
    // decoders go by content, not by name).
    red_ = PngBytes({3, 2, PNG_COLOR_TYPE_RGBA, 8, {}, {}, RgbaRows(3, 2)});
    Write("red.png", red_);
    Write("bg.jpg", JpegBytes(16, 16, 3, SmoothRgb(16, 16)));
    Bytes gray(16 * 16, 0x80);
    Write("bg_a.jpg", PngBytes({16, 16, PNG_COLOR_TYPE_GRAY, 8, {}, {}, gray}));
    Write("empty.png", {});
    ASSERT_EQ(0, GetImageLoadParams(&params_));
  }

  void Write(const char* name, const Bytes& bytes) { vx::testing::WriteFileBytes(dir_ / name, bytes); }

  std::u16string Path(const char* name) const {
    const std::string s = (dir_ / name).string();
    return std::u16string(s.begin(), s.end());
  }

  // A directory of this test's own: ctest runs the tests of this fixture side by side, and a
  // file rewritten by one while another reads it fails that load.
  const vx::testing::TempDir root_{"vexil-image-load"};
  const std::filesystem::path dir_ = std::filesystem::path(root_.path()) / "data";
  Bytes red_;
  ImageLoadParams params_{};
};

uint32_t At32(const BaseImage& image, int x, int y) {
  uint32_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(image.pixels) + y * image.pitch + x * 4, 4);
  return v;
}

TEST_F(ImageLoad, CapturesTheCurrentStreamFunctions) {
  EXPECT_EQ(GetStreamFunctions()->Open, params_.functions.Open);
  EXPECT_EQ(GetFileStreamOps()->Read, params_.fileOps.Read);
  EXPECT_EQ(GetMemoryStreamOps()->Read, params_.memoryOps.Read);
}

TEST_F(ImageLoad, FilesMemoryAndCompanionAlpha) {
  BaseImage image{}, alpha{};
  // No companion: 1, and the image is there.
  ASSERT_EQ(1, LoadImageWithAlpha(&params_, Path("red.png").c_str(), nullptr, 0, 0, nullptr, 0, 0, 0, &image, &alpha));
  EXPECT_EQ(3, image.width);
  EXPECT_EQ(TestColor(2, 1), At32(image, 2, 1));
  EXPECT_EQ(nullptr, alpha.pixels);
  FreeImage(&image);

  // With its companion: 0 and both images.
  ASSERT_EQ(0, LoadImageWithAlpha(&params_, Path("bg.jpg").c_str(), nullptr, 0, 0, nullptr, 0, 0, 0, &image, &alpha));
  EXPECT_EQ(16, image.width);
  EXPECT_EQ(3, image.colorData.pixelBytes);
  EXPECT_EQ(1, alpha.colorData.pixelBytes);
  EXPECT_EQ(0x80, static_cast<uint8_t*>(alpha.pixels)[0]);
  FreeImage(&image);
  FreeImage(&alpha);

  // From memory, with alpha data from memory (mode 1) and without (mode 2).
  ASSERT_EQ(0, LoadImageWithAlpha(&params_, nullptr, red_.data(), static_cast<int32_t>(red_.size()), 1, red_.data(),
                                  static_cast<int32_t>(red_.size()), 1, 0, &image, &alpha));
  EXPECT_EQ(TestColor(0, 0), At32(alpha, 0, 0));
  FreeImage(&image);
  FreeImage(&alpha);
  ASSERT_EQ(1, LoadImageWithAlpha(&params_, Path("bg.jpg").c_str(), nullptr, 0, 0, nullptr, 0, 2, 0, &image, &alpha));
  EXPECT_EQ(nullptr, alpha.pixels);
  FreeImage(&image);

  // Missing and empty files fail.
  EXPECT_EQ(-1, LoadImageWithAlpha(&params_, Path("none.png").c_str(), nullptr, 0, 0, nullptr, 0, 0, 0, &image, &alpha));
  EXPECT_EQ(-1, LoadImageFile(&params_, Path("empty.png").c_str(), nullptr, 0, 0, 0, 0, &image, nullptr, nullptr));
  EXPECT_EQ(nullptr, image.pixels);
}

TEST_F(ImageLoad, MirrorAndBitmapResults) {
  BaseImage image{};
  ASSERT_EQ(0, LoadImageFile(&params_, Path("red.png").c_str(), nullptr, 0, 0, 0, 1, &image, nullptr, nullptr));
  EXPECT_EQ(TestColor(0, 1), At32(image, 2, 1));
  FreeImage(&image);

  DibHeader* header = nullptr;
  void* data = nullptr;
  ASSERT_EQ(0, LoadImageFile(&params_, Path("red.png").c_str(), nullptr, 0, 0, 1, 0, &image, &header, &data));
  ASSERT_NE(nullptr, header);
  ASSERT_NE(nullptr, data);
  EXPECT_EQ(nullptr, image.pixels);  // the rows belong to the caller now
  EXPECT_EQ(24, header->bitCount);
  EXPECT_EQ(-2, header->height);
  const uint8_t* row1 = static_cast<const uint8_t*>(data) + 12;
  EXPECT_EQ(TestColor(1, 1) & 0xFFFFFF, static_cast<uint32_t>(row1[3] | (row1[4] << 8) | (row1[5] << 16)));
  DibBitmap* bitmap = CreateDIBGraph(header, data, 0, nullptr);
  ASSERT_NE(nullptr, bitmap);
  EXPECT_EQ(0, std::memcmp(bitmap->pixels, data, 24));
  DeleteDibBitmap(bitmap);
  FreeMemory(header);
  FreeMemory(data);
}

}  // namespace
