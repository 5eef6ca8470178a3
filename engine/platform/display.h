// The desktop's display mode, read from the platform (SDL2 video). The graphics device
// uses it as its adapter's mode; the window uses it for the desktop size.
#pragma once

namespace vx::platform {

struct DisplayMode {
  int width;
  int height;
  int bitsPerPixel;  // 16 or 32
  int refreshRate;   // Hz, never 0 (60 when unknown)
};

// The desktop mode of the first display; 1920 x 1080 x 32 at 60 Hz when none is available.
DisplayMode GetDesktopDisplayMode();
// The height of the first display's usable area (without the desktop's panels); the desktop
// height where the window system does not say.
int GetUsableDesktopHeight();
// Fills up to capacity modes of the first display, largest first; returns how many there
// are in all (at least 1: the desktop mode when the list cannot be read).
int GetDisplayModes(DisplayMode* modes, int capacity);

}  // namespace vx::platform
