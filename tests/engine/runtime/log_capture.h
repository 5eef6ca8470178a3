// A fresh, live log in a temporary directory for each test, and its contents read back
// as UTF-8 with the millisecond prefixes replaced by "T:" so lines can be compared exactly.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "engine/platform/text.h"
#include "engine/runtime/engine_state.h"
#include "engine/runtime/vexil.h"

class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vexil-log-XXXXXX";
    dir_ = mkdtemp(pattern);
    std::u16string wide = vx::platform::Utf8ToUtf16(dir_.c_str());
    vx::SetLogDirectory(wide.c_str());
    vx::SetTimerLibraryLoaded(true);
    EnableLogFile(1);
    StartLog();
  }
  void TearDown() override {
    vx::SetTimerLibraryLoaded(false);
    vx::SetLogDirectory(u"");
    std::filesystem::remove_all(dir_);
  }

  std::string RawBytes() const {
    std::ifstream in(dir_ + "/Log.txt", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The log text after the byte-order mark, as UTF-8, with "<ms>:" line prefixes as "T:".
  std::string Text() const {
    std::string raw = RawBytes();
    if (raw.size() < 2 || static_cast<unsigned char>(raw[0]) != 0xFF || static_cast<unsigned char>(raw[1]) != 0xFE)
      return "<no byte-order mark>";
    std::u16string wide((raw.size() - 2) / 2, u'\0');
    std::memcpy(wide.data(), raw.data() + 2, wide.size() * 2);
    std::string utf8 = vx::platform::Utf16ToUtf8(wide.data(), wide.size());
    return std::regex_replace(utf8, std::regex("(^|\n)[0-9]+:"), "$1T:");
  }

  std::string dir_;
};
