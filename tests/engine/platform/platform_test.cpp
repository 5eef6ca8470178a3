// The operating-system layer on its own: code-page text, case-insensitive path resolution,
// directory search with wildcards, and local time of file dates.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "platform/files.h"
#include "platform/text.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace vx::platform;

namespace {

// One decode case: bytes in the given code page and the UTF-16 text they must become.
struct CodePageCase {
  unsigned codePage;
  std::string bytes;
  std::u16string text;
};

TEST(PlatformText, CodePagesDecodeToUtf16) {
  const CodePageCase cases[] = {
      {932, "\x83\x51\x81\x5B\x83\x80", u"ゲーム"},      // Shift-JIS katakana with the long vowel mark
      {932, "ABC\xB1", u"ABCｱ"},                         // single-byte half-width kana
      {936, "\xD6\xD0\xCE\xC4", u"中文"},                // GBK
      {949, "\xC7\xD1\xB1\xDB", u"한글"},                // Unified Hangul Code
      {950, "\xA4\xA4\xA4\xE5", u"中文"},                // Big5
      {65001, "caf\xC3\xA9", u"café"},                   // UTF-8
      {0, "\xE2\x82\xAC", u"€"},                         // 0 reads UTF-8 too
  };
  for (const auto& c : cases) {
    char16_t out[32];
    // The returned count excludes the terminator, which the next check expects at out[n].
    size_t n = CodePageToUtf16(c.codePage, c.bytes.data(), c.bytes.size(), out, 32);
    EXPECT_EQ(std::u16string(out, n), c.text) << "code page " << c.codePage;
    EXPECT_EQ(out[n], 0);
  }
}

TEST(PlatformText, InvalidBytesBecomeTheMiddleDotAndOutputIsBounded) {
  char16_t out[8];
  // A lead byte with nothing after it.
  size_t n = CodePageToUtf16(932, "A\x83", 2, out, 8);
  ASSERT_GE(n, 2u);
  EXPECT_EQ(out[0], u'A');
  EXPECT_EQ(out[1], u'\u30FB');
  // Longer input than room: cut, still terminated.
  n = CodePageToUtf16(932, "ABCDEFGHIJ", 10, out, 4);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(std::u16string(out), u"ABC");
}

TEST(PlatformText, RoundTripsThroughTheCodePageAndRefusesWhatItCannotHold) {
  std::string bytes;
  // Encoding to 932 and decoding back must give the same mixed katakana and ASCII text.
  ASSERT_TRUE(Utf16ToCodePage(932, u"データ.KQA", &bytes));
  char16_t back[32];
  size_t n = CodePageToUtf16(932, bytes.data(), bytes.size(), back, 32);
  EXPECT_EQ(std::u16string(back, n), u"データ.KQA");
  // Hangul has no form in code page 932, so the call reports false instead of writing substitutes.
  EXPECT_FALSE(Utf16ToCodePage(932, u"한글", &bytes));
  // The emoji lies outside the Basic Multilingual Plane, so it takes four UTF-8 bytes one way and
  // a surrogate pair the other.
  EXPECT_EQ(Utf16ToUtf8(u"é€😀"), "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(Utf8ToUtf16("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), u"é€😀");
}

class PlatformFiles : public ::testing::Test {
 protected:
  // The tree mixes letter cases so that lookups in other cases have real names to resolve against.
  // File lengths differ so that sizes can be told apart, for example note2.wav is 4 bytes.
  void SetUp() override {
    fs::create_directories(root_ / "Data" / "Sub");
    vx::testing::WriteFileBytes(root_ / "Data" / "Block.png", "png");
    vx::testing::WriteFileBytes(root_ / "Data" / "note1.wav", "one");
    vx::testing::WriteFileBytes(root_ / "Data" / "note2.wav", "two!");
    vx::testing::WriteFileBytes(root_ / "Data" / "music.ogg", "music");
    vx::testing::WriteFileBytes(root_ / "data.KQA", "kqa");
  }
  // Turns a root-relative tail into the UTF-16 path the platform calls take, keeping the tail's
  // own case and separators.
  std::u16string Engine(const std::string& tail) const { return Utf8ToUtf16((root_.string() + tail).c_str()); }
  // temp_ is declared before root_ so it is built first, because root_ reads its path during
  // initialisation.
  const vx::testing::TempDir temp_{"vexil-platform"};
  const fs::path root_{temp_.path()};
};

TEST_F(PlatformFiles, PathsResolveWhateverTheCaseAndSeparator) {
  const struct {
    const char* path;
    const char* expected;  // relative to the root; null: nothing matches, plain conversion
  } cases[] = {
      {"/Data/Block.png", "/Data/Block.png"},
      {"/DATA/BLOCK.PNG", "/Data/Block.png"},
      {"\\data\\block.png", "/Data/Block.png"},
      {"/DATA.kqa", "/data.KQA"},
      {"/data/sub", "/Data/Sub"},
      {"/DATA/MISSING.PNG", nullptr},
  };
  for (const auto& c : cases) {
    // Each component is matched against the real names ignoring case, and backslashes are accepted
    // as separators, so "/DATA/BLOCK.PNG" resolves to the existing "/Data/Block.png".
    std::string resolved = ResolvePath(Engine(c.path).c_str());
    if (c.expected) {
      EXPECT_EQ(resolved, root_.string() + c.expected) << c.path;
    } else {
      // When nothing matches, the result is only a converted path, so the only check is that
      // nothing exists there.
      EXPECT_FALSE(fs::exists(resolved)) << c.path;
    }
  }
  int file = OpenFileForRead(Engine("/DATA/NOTE2.WAV").c_str());
  ASSERT_GE(file, 0);
  EXPECT_EQ(FileSize(file), 4);
  CloseFile(file);
  EXPECT_EQ(OpenFileForRead(Engine("/Data/absent.wav").c_str()), -1);
  // Opening a directory fails with the same -1 as a missing file.
  EXPECT_EQ(OpenFileForRead(Engine("/Data").c_str()), -1);  // a directory is not a file
}

TEST_F(PlatformFiles, SearchMatchesWildcardsIgnoringCaseAndReportsSizes) {
  const struct {
    const char* pattern;
    std::set<std::string> names;
  } cases[] = {
      {"/Data/*.wav", {"note1.wav", "note2.wav"}},
      {"/Data/NOTE?.WAV", {"note1.wav", "note2.wav"}},
      {"/Data/*", {".", "..", "Block.png", "note1.wav", "note2.wav", "music.ogg", "Sub"}},
      {"/Data/m*", {"music.ogg"}},
  };
  for (const auto& c : cases) {
    std::set<std::string> found;
    DirEntryInfo info;
    // Returns a search handle with the first entry filled in, or null when nothing matches. Later
    // entries come from FindNextEntry until it returns false, and FindCloseEntry ends the search.
    void* search = FindFirstEntry(Engine(c.pattern).c_str(), &info);
    ASSERT_NE(search, nullptr) << c.pattern;
    do {
      std::string name = Utf16ToUtf8(info.name.c_str());
      found.insert(name);
      if (name == "note2.wav") {
        EXPECT_EQ(info.size, 4u);
      }
      if (name == "Sub") {
        EXPECT_TRUE(info.isDirectory);
      }
      if (name == "music.ogg") {
        EXPECT_FALSE(info.isDirectory);
      }
    } while (FindNextEntry(search, &info));
    FindCloseEntry(search);
    // Sets compare without regard to order. The "*" case also expects "." and "..", so the search
    // reports those entries.
    EXPECT_EQ(found, c.names) << c.pattern;
  }
  DirEntryInfo info;
  // A pattern with no match and a missing directory both give null, so there is no handle to
  // close.
  EXPECT_EQ(FindFirstEntry(Engine("/Data/*.mp3").c_str(), &info), nullptr);
  EXPECT_EQ(FindFirstEntry(Engine("/Nowhere/*").c_str(), &info), nullptr);
}

TEST(PlatformTime, LocalTimePartsFollowTheTimeZone) {
  // TZ is saved here and restored at the end because setenv changes it for the whole process, and
  // tzset makes the C library read it again.
  const char* saved = std::getenv("TZ");
  std::string restore = saved ? saved : "";
  const struct {
    const char* zone;
    int64_t seconds;
    // Year, month from 1, day, hour, minute and second, in that order. For 1700000000, JST-9 gives
    // 07:13:20 on the 15th and EST5 gives 17:13:20 on the 14th, fourteen hours apart.
    int32_t parts[6];
  } cases[] = {
      {"UTC0", 0, {1970, 1, 1, 0, 0, 0}},
      {"UTC0", 951782400, {2000, 2, 29, 0, 0, 0}},          // a leap day
      {"JST-9", 1700000000, {2023, 11, 15, 7, 13, 20}},      // nine hours ahead
      {"EST5", 1700000000, {2023, 11, 14, 17, 13, 20}},      // five hours behind, the day before
  };
  for (const auto& c : cases) {
    setenv("TZ", c.zone, 1);
    tzset();
    int32_t parts[6] = {};
    LocalTimeParts(c.seconds, parts);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(parts[i], c.parts[i]) << c.zone << " part " << i;
  }
  if (saved) setenv("TZ", restore.c_str(), 1); else unsetenv("TZ");
  tzset();
}

}  // namespace
