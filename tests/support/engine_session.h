// A test fixture that runs the engine on SDL's dummy video driver with the game's window
// settings, a window class name of this process's own (so that test processes running
// side by side do not refuse each other), and a live log in a temporary directory.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/text.h"
#include "core/engine_state.h"
#include "graphics/graphics.h"
#include "runtime/lifecycle.h"
#include "vexil.h"
#include "support/log_text.h"
#include "support/temp_dir.h"

class EngineSession : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test starts from the engine state of a fresh process: an earlier test's
    // EndEngine leaves quitRequested and engineEnding set until the next window creation.
    ASSERT_EQ(vx::Runtime().mainWindow, nullptr) << "an earlier test left the engine running";
    vx::Runtime() = vx::EngineRuntime{};
    vx::Activity() = vx::EngineActivity{};
    vx::graphics::Screen() = vx::graphics::ScreenMode{};
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    std::u16string wide = vx::platform::Utf8ToUtf16(dir_.path().c_str());
    vx::SetLogDirectory(wide.c_str());
    EnableLogFile(1);
    className_ = u"VexilTest-" + vx::platform::Utf8ToUtf16(std::to_string(getpid()).c_str());
    SetMainWindowClassName(className_.c_str());
    SetScreenMode(400, 600, 32, 60);
    ChangeWindowMode(1);
    SetWindowTitle(u"Prismdrop");
  }
  void TearDown() override {
    EndEngine();
    vx::SetLogDirectory(u"");
  }

  // The log as UTF-8 with the "<ms>:" line prefixes as "T:".
  std::string LogText() const { return ReadLogText(dir_.File("Log.txt")); }

  static int Count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  vx::testing::TempDir dir_{"vexil-window"};
  std::u16string className_;
};
