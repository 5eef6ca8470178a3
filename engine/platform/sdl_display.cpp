// The desktop display mode over SDL2's video subsystem (started for the question when
// nobody had started it, and kept for the window that follows).
#include "platform/display.h"
#include "platform/window.h"

#include <SDL.h>

namespace vx::platform {
namespace {

constexpr DisplayMode kFallback{1920, 1080, 32, 60};

DisplayMode FromSdl(const SDL_DisplayMode& m) {
  DisplayMode mode;
  mode.width = m.w > 0 ? m.w : kFallback.width;
  mode.height = m.h > 0 ? m.h : kFallback.height;
  int bits = static_cast<int>(SDL_BITSPERPIXEL(m.format));
  mode.bitsPerPixel = (bits == 15 || bits == 16) ? 16 : 32;
  mode.refreshRate = m.refresh_rate > 0 ? m.refresh_rate : 60;
  return mode;
}

// Runs the query with SDL video available; false when it cannot be started.
template <typename F>
bool WithVideo(F&& query) {
  if (SDL_WasInit(SDL_INIT_VIDEO) == 0 && !StartVideoForQuery()) return false;
  return query();
}

}  // namespace

DisplayMode GetDesktopDisplayMode() {
  DisplayMode result = kFallback;
  WithVideo([&] {
    SDL_DisplayMode m;
    if (SDL_GetNumVideoDisplays() < 1 || SDL_GetDesktopDisplayMode(0, &m) != 0) return false;
    result = FromSdl(m);
    return true;
  });
  return result;
}

int GetUsableDesktopHeight() {
  int height = 0;
  WithVideo([&] {
    SDL_Rect usable{};
    if (SDL_GetNumVideoDisplays() < 1 || SDL_GetDisplayUsableBounds(0, &usable) != 0 || usable.h <= 0) return false;
    height = usable.h;
    return true;
  });
  return height > 0 ? height : GetDesktopDisplayMode().height;
}

int GetDisplayModes(DisplayMode* modes, int capacity) {
  int total = 0;
  bool ok = WithVideo([&] {
    if (SDL_GetNumVideoDisplays() < 1) return false;
    int n = SDL_GetNumDisplayModes(0);
    if (n < 1) return false;
    for (int i = 0; i < n; ++i) {
      SDL_DisplayMode m;
      if (SDL_GetDisplayMode(0, i, &m) != 0) continue;
      if (modes && total < capacity) modes[total] = FromSdl(m);
      ++total;
    }
    return total > 0;
  });
  if (!ok || total == 0) {
    if (modes && capacity > 0) modes[0] = GetDesktopDisplayMode();
    return 1;
  }
  return total;
}

}  // namespace vx::platform
