// A fresh, live log in a temporary directory for each test, and its contents read back
// as UTF-8 with the millisecond prefixes replaced by "T:" so lines can be compared exactly.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/text.h"
#include "core/engine_state.h"
#include "vexil.h"
#include "support/file_bytes.h"
#include "support/log_text.h"
#include "support/temp_dir.h"

class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::u16string wide = vx::platform::Utf8ToUtf16(dir_.path().c_str());
    vx::SetLogDirectory(wide.c_str());
    vx::SetTimerLibraryLoaded(true);
    EnableLogFile(1);
    StartLog();
  }
  void TearDown() override {
    vx::SetTimerLibraryLoaded(false);
    vx::SetLogDirectory(u"");
  }

  std::string RawBytes() const { return vx::testing::ReadFileText(dir_.File("Log.txt")); }

  // The log text after the byte-order mark, as UTF-8, with "<ms>:" line prefixes as "T:".
  std::string Text() const { return ReadLogText(dir_.File("Log.txt")); }

  vx::testing::TempDir dir_{"vexil-log"};
};
