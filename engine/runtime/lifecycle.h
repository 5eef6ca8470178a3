// The engine-wide state of start-up, the message pump and the main window, the screen
// settings taken before start-up, and the runtime's internal operations between
// lifecycle.cpp, main_window.cpp and window_proc.cpp.
#pragma once

#include <cstdint>

#include "platform/libraries.h"
#include "platform/window.h"
#include "vexil.h"

namespace vx {

struct ActivationChange {
  int32_t wParam;
  bool fromActivateApp;
};
constexpr int kActivationQueueSize = 512;

// Engine-wide flags and the window's state. All zero at program start. The flags the
// layers below read (active, minimised, ending, quit) are kept in the core: Activity().
struct EngineRuntime {
  bool engineStarted;
  bool engineStarting;
  bool closePosted;
  bool windowDestroyed;
  bool insidePump;
  bool pumpTailGuard;
  bool quitSignalNoticed;  // a SIGTERM or SIGINT has been turned into a close of the window
  bool comStarted;
  uint32_t timerPeriodBegun;  // the timer period window creation began, 0 when none
  int32_t osCode;
  char16_t startDirectory[260];
  ActivationChange activationQueue[kActivationQueueSize];
  int activationHead;
  int activationCount;

  // The main window (reset at every window creation).
  VexilWindow* mainWindow;
  bool creatingWindow;
  int instanceToken;  // the single-instance claim, -1 when none
  bool videoStarted;
  platform::ScreenRect windowRect;
  platform::ScreenRect clientRect;
  int captionHeight;
  int desktopWidth, desktopHeight, desktopBits;
  bool desktopRecorded;
  int charSet;
  unsigned codePage;
  bool modeChangeInProgress;
  bool inPaint;
  bool repaintPending;
  uint32_t repaintTime;
  bool repaintingFromBackBuffer;  // set while the back buffer is copied to the window
  int cursorShow;
  bool cursorShown;
  int wheelVertical, wheelHorizontal;
  int clickedButtons;  // left 1, right 2, middle 4
  bool styleApplied;
};

// Settings made before start-up; window creation keeps them. Whether the engine runs in a
// window, the window's scale and the screen mode are graphics' own (graphics::Output(),
// graphics::Screen()).
struct EngineSettings {
  char16_t windowTitle[256];
  char16_t windowClassName[256];
};

EngineRuntime& Runtime();
EngineSettings& Settings();

// The window's client size: the surface size times the window scale when windowed.
int ClientWidth();
int ClientHeight();
// Whether the display offers a full-screen mode of that size.
bool DisplayHasMode(int width, int height);

// The system library functions start-up resolved (null when absent).
struct LibraryFunctions {
  platform::TimeGetTimeFunction timeGetTime;
  platform::TimePeriodFunction timeBeginPeriod;
  platform::TimePeriodFunction timeEndPeriod;
  platform::TimeGetDevCapsFunction timeGetDevCaps;
  platform::JoyGetDevCapsFunction joyGetDevCaps;
  platform::CoInitializeExFunction coInitializeEx;
  platform::CoUninitializeFunction coUninitialize;
  platform::CoCreateInstanceFunction coCreateInstance;
  platform::CoTaskMemAllocFunction coTaskMemAlloc;
  platform::CoTaskMemFreeFunction coTaskMemFree;
  platform::InitCommonControlsFunction initCommonControls;
  platform::DwmEnableCompositionFunction dwmEnableComposition;
  platform::EnableImeFunction enableIme;
};
const LibraryFunctions& Libraries();

// The pump's body without the engine lock.
int PumpBody();

// Main window (main_window.cpp).
// Puts the engine's lost-display handler in place: from the first display query on, a
// display that goes away ends the program with its log line.
void WatchForLostDisplay();
int CreateMainWindow();
int CloseMainWindow();
int ApplyActivation(int32_t wParam, bool fromActivateApp);
int FitWindowToScreen();
int ApplyWindowStyle();
void BringToForeground(VexilWindow* window, int topmost);
// Destroys the main window the way the window system does: WM_DESTROY first.
void DestroyMainWindowNow();

// The sequences that span the subsystems (sequences.cpp): each calls the subsystems' own
// steps in order.
// Graphics with the fonts drawn on it: started after the device, ended before it.
int StartGraphics();
void EndGraphics();
// The device lost while the application was away, made again with everything on it.
int RestoreLostDevice();
// The screen made again for a new mode (-1 keeps a value; force remakes an unchanged mode).
int ChangeScreenMode(int width, int height, int colourBits, int force, int refreshRate);
// Input let go and taken again, as after a device loss.
void ReacquireInput();

// The window procedure (window_proc.cpp).
intptr_t MainWindowProc(VexilWindow* window, uint32_t message, uintptr_t wParam, intptr_t lParam);

// The system report of start-up (system_info.cpp): sets the processor count and osCode.
void LogSystemInformation();

}  // namespace vx
