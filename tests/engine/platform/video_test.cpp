// Starting the video system: a display query made before the window keeps its start for
// the window, so the process starts video once (SDL, started again after a stop, may fall
// back to a driver that shows nothing, and the engine then refuses to start).
#include <gtest/gtest.h>

#include <SDL.h>

#include "platform/display.h"
#include "platform/window.h"

namespace vx::platform {
namespace {

TEST(PlatformVideo, ADisplayQueryBeforeTheWindowKeepsItsStartForTheWindow) {
  ASSERT_EQ(SDL_WasInit(SDL_INIT_VIDEO), 0u) << "this test needs video not yet started";
  DisplayMode desktop = GetDesktopDisplayMode();
  EXPECT_GT(desktop.width, 0);
  EXPECT_GT(desktop.height, 0);
  EXPECT_NE(SDL_WasInit(SDL_INIT_VIDEO), 0u) << "the query's start was given up";
  DisplayMode modes[64];
  EXPECT_GE(GetDisplayModes(modes, 64), 1);
  EXPECT_NE(SDL_WasInit(SDL_INIT_VIDEO), 0u);

  // The window's start takes the query's over: the one stop that matches it ends video.
  ASSERT_TRUE(StartVideo()) << VideoError();
  VexilWindow* window = CreateWindow(u"query then window", 0, 0, 64, 48, false);
  ASSERT_NE(window, nullptr) << VideoError();
  DestroyWindow(window);
  ASSERT_TRUE(StartVideo());  // nested starts still count
  StopVideo();
  EXPECT_NE(SDL_WasInit(SDL_INIT_VIDEO), 0u);
  StopVideo();
  EXPECT_EQ(SDL_WasInit(SDL_INIT_VIDEO), 0u) << "the query's start was counted as one more";

  // After the stop a new query starts video again, once, and keeps it as before.
  GetDesktopDisplayMode();
  EXPECT_NE(SDL_WasInit(SDL_INIT_VIDEO), 0u);
  ASSERT_TRUE(StartVideo());
  StopVideo();
  EXPECT_EQ(SDL_WasInit(SDL_INIT_VIDEO), 0u);
}

}  // namespace
}  // namespace vx::platform
