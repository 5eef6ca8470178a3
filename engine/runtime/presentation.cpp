// Presentation: the start-up trace's switch, the window scale that fits the desktop, a window
// the player may resize and desktop full screen. All of it is about the window: the screen
// the program draws keeps its size and its pixels.
#include <cstdint>

#include "graphics/graphics.h"
#include "platform/display.h"
#include "platform/startup_trace.h"
#include "platform/window.h"
#include "runtime/lifecycle.h"
#include "runtime/presentation.h"
#include "vexil.h"

namespace vx {

int FittingWindowScale(int usableHeight, int screenHeight) {
  if (screenHeight <= 0 || usableHeight <= 0) return 1;
  const int room = static_cast<int>(static_cast<int64_t>(usableHeight) * 9 / 10);  // in whole pixels
  int scale = room / screenHeight;
  if (scale < 1) scale = 1;
  if (scale > kMaxWindowScale) scale = kMaxWindowScale;
  return scale;
}

}  // namespace vx

int EnableStartupTrace(int on) {
  vx::platform::SetStartupTrace(on != 0);
  return 0;
}

int GetFittingWindowScale() {
  int width = 0, height = 0;
  GetScreenSize(&width, &height);
  return vx::FittingWindowScale(vx::platform::GetUsableDesktopHeight(), height);
}

int SetWindowResizable(int on) {
  vx::platform::SetNewWindowsResizable(on != 0);
  VexilWindow* window = vx::Runtime().mainWindow;
  if (vx::platform::IsWindowAlive(window) && vx::graphics::Output().windowed) vx::platform::SetWindowResizable(window, on != 0);
  return 0;
}

int SetDesktopFullScreen(int on) {
  VexilWindow* window = vx::Runtime().mainWindow;
  if (!vx::Runtime().engineStarted || !vx::graphics::Output().windowed || !vx::platform::IsWindowAlive(window)) return -1;
  if ((on != 0) == vx::platform::IsDesktopFullScreen(window)) return 0;
  if (!vx::platform::SetDesktopFullScreen(window, on != 0)) return -1;
  // The window the player comes back to has the size the screen and its scale ask for.
  if (on == 0 && !vx::platform::PlayerSizesWindow(window)) vx::FitWindowToScreen();
  return 0;
}

int GetDesktopFullScreen() { return vx::platform::IsDesktopFullScreen(vx::Runtime().mainWindow) ? 1 : 0; }
