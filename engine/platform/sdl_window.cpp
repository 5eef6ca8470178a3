// The main window over SDL2: one queue of engine messages fed from SDL's events (pads
// plugged in or out are handed to engine/platform/sdl_pads.cpp), window timers, the message
// box, presentation through the window surface, the keyboard table and the single-instance
// claim on an abstract Unix socket.
#include "platform/window.h"

#include <SDL.h>
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/display.h"
#include "platform/sdl_pads.h"
#include "platform/startup_trace.h"
#include "platform/text.h"

struct VexilWindow {
  SDL_Window* sdl = nullptr;
  bool fullScreen = false;
  bool topmost = false;  // kept here too: not every video driver reports it
  bool desktopFullScreen = false;
  SDL_Rect windowedRect{0, 0, 0, 0};  // the client area before desktop full screen
  bool resizable = false;
  // The surface and the rectangle of the last frame: a frame that leaves part of the client
  // area uncovered blacks it once when either changes, not on every frame.
  SDL_Surface* lastSurface = nullptr;
  SDL_Rect lastRect{0, 0, 0, 0};
  int lastWidth = 0, lastHeight = 0;
  // A 16-bit frame widened to 32 bits for presenting, or a frame copied out of the lent surface.
  std::vector<uint32_t> widened;
  // The surface's memory lent for frames to be drawn in (LendWindowPixels): while lent,
  // `recall` is owed a call before anything that may free it.
  void* lentPixels = nullptr;
  int lentPitch = 0;
  size_t lentBytes = 0;
  void (*recall)(void* context, void* pixels) = nullptr;
  void* recallContext = nullptr;
};

namespace vx::platform {
namespace {

struct Timer {
  VexilWindow* window;
  uintptr_t id;
  uint32_t interval;
  uint32_t due;
};

struct WindowSystem {
  std::mutex mutex;  // guards the queue, the quit request and the timers
  std::deque<WindowMessage> queue;
  bool quitPosted = false;
  int quitCode = 0;
  std::vector<Timer> timers;
  std::vector<VexilWindow*> windows;  // main thread only
  SentMessageHandler sent = nullptr;
  uint32_t owner = 0;
  int videoStarts = 0;
  bool startedForQuery = false;  // the one start is a display query's, for StartVideo to take over
  bool joysticksStarted = false;
  bool newWindowsResizable = false;
  std::string error;
};

WindowSystem& System() {
  static WindowSystem* system = new WindowSystem;
  return *system;
}

bool Alive(VexilWindow* window) {
  if (!window) return false;
  auto& w = System().windows;
  return std::find(w.begin(), w.end(), window) != w.end();
}

VexilWindow* FromSdlId(uint32_t id) {
  SDL_Window* sdl = SDL_GetWindowFromID(id);
  if (!sdl) return nullptr;
  for (VexilWindow* w : System().windows)
    if (w->sdl == sdl) return w;
  return nullptr;
}

intptr_t Pack(int low, int high) {
  return static_cast<intptr_t>((static_cast<uint32_t>(low) & 0xffffu) | ((static_cast<uint32_t>(high) & 0xffffu) << 16));
}

void Send(VexilWindow* window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  if (!Alive(window)) return;
  SentMessageHandler handler = System().sent;
  if (handler) handler(window, message, wParam, lParam);
}

void Post(VexilWindow* window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  if (!Alive(window)) return;
  WindowSystem& s = System();
  std::lock_guard<std::mutex> lock(s.mutex);
  // The window system keeps one pending paint and one pending mouse position per window.
  if (message == WM_PAINT || message == WM_MOUSEMOVE) {
    for (WindowMessage& m : s.queue)
      if (m.window == window && m.message == message) {
        m.wParam = wParam;
        m.lParam = lParam;
        return;
      }
  }
  s.queue.push_back({window, message, wParam, lParam});
}

// Virtual-key codes of SDL's scancodes (keyboard position, US layout).
struct KeyPair {
  SDL_Scancode scancode;
  uint8_t virtualKey;
};
constexpr KeyPair kKeyTable[] = {
    {SDL_SCANCODE_A, 65}, {SDL_SCANCODE_B, 66}, {SDL_SCANCODE_C, 67}, {SDL_SCANCODE_D, 68},
    {SDL_SCANCODE_E, 69}, {SDL_SCANCODE_F, 70}, {SDL_SCANCODE_G, 71}, {SDL_SCANCODE_H, 72},
    {SDL_SCANCODE_I, 73}, {SDL_SCANCODE_J, 74}, {SDL_SCANCODE_K, 75}, {SDL_SCANCODE_L, 76},
    {SDL_SCANCODE_M, 77}, {SDL_SCANCODE_N, 78}, {SDL_SCANCODE_O, 79}, {SDL_SCANCODE_P, 80},
    {SDL_SCANCODE_Q, 81}, {SDL_SCANCODE_R, 82}, {SDL_SCANCODE_S, 83}, {SDL_SCANCODE_T, 84},
    {SDL_SCANCODE_U, 85}, {SDL_SCANCODE_V, 86}, {SDL_SCANCODE_W, 87}, {SDL_SCANCODE_X, 88},
    {SDL_SCANCODE_Y, 89}, {SDL_SCANCODE_Z, 90},
    {SDL_SCANCODE_0, 48}, {SDL_SCANCODE_1, 49}, {SDL_SCANCODE_2, 50}, {SDL_SCANCODE_3, 51},
    {SDL_SCANCODE_4, 52}, {SDL_SCANCODE_5, 53}, {SDL_SCANCODE_6, 54}, {SDL_SCANCODE_7, 55},
    {SDL_SCANCODE_8, 56}, {SDL_SCANCODE_9, 57},
    {SDL_SCANCODE_LEFT, 37}, {SDL_SCANCODE_UP, 38}, {SDL_SCANCODE_RIGHT, 39}, {SDL_SCANCODE_DOWN, 40},
    {SDL_SCANCODE_SEMICOLON, 186}, {SDL_SCANCODE_EQUALS, 187}, {SDL_SCANCODE_COMMA, 188},
    {SDL_SCANCODE_MINUS, 189}, {SDL_SCANCODE_PERIOD, 190}, {SDL_SCANCODE_SLASH, 191},
    {SDL_SCANCODE_GRAVE, 192}, {SDL_SCANCODE_LEFTBRACKET, 219}, {SDL_SCANCODE_BACKSLASH, 220},
    {SDL_SCANCODE_RIGHTBRACKET, 221}, {SDL_SCANCODE_APOSTROPHE, 222},
    {SDL_SCANCODE_NONUSBACKSLASH, 226}, {SDL_SCANCODE_INTERNATIONAL1, 226},
    {SDL_SCANCODE_INTERNATIONAL3, 220},
    {SDL_SCANCODE_DELETE, 46}, {SDL_SCANCODE_ESCAPE, 27}, {SDL_SCANCODE_SPACE, 32},
    {SDL_SCANCODE_BACKSPACE, 8}, {SDL_SCANCODE_TAB, 9}, {SDL_SCANCODE_RETURN, 13},
    {SDL_SCANCODE_KP_ENTER, 13},
    {SDL_SCANCODE_KP_0, 96}, {SDL_SCANCODE_KP_1, 97}, {SDL_SCANCODE_KP_2, 98}, {SDL_SCANCODE_KP_3, 99},
    {SDL_SCANCODE_KP_4, 100}, {SDL_SCANCODE_KP_5, 101}, {SDL_SCANCODE_KP_6, 102},
    {SDL_SCANCODE_KP_7, 103}, {SDL_SCANCODE_KP_8, 104}, {SDL_SCANCODE_KP_9, 105},
    {SDL_SCANCODE_KP_MULTIPLY, 106}, {SDL_SCANCODE_KP_PLUS, 107}, {SDL_SCANCODE_KP_MINUS, 109},
    {SDL_SCANCODE_KP_PERIOD, 110}, {SDL_SCANCODE_KP_DIVIDE, 111},
    {SDL_SCANCODE_LSHIFT, 160}, {SDL_SCANCODE_RSHIFT, 161}, {SDL_SCANCODE_LCTRL, 162},
    {SDL_SCANCODE_RCTRL, 163}, {SDL_SCANCODE_LALT, 164}, {SDL_SCANCODE_RALT, 165},
    {SDL_SCANCODE_LSHIFT, 16}, {SDL_SCANCODE_RSHIFT, 16}, {SDL_SCANCODE_LCTRL, 17},
    {SDL_SCANCODE_RCTRL, 17}, {SDL_SCANCODE_LALT, 18}, {SDL_SCANCODE_RALT, 18},
    {SDL_SCANCODE_PAGEUP, 33}, {SDL_SCANCODE_PAGEDOWN, 34}, {SDL_SCANCODE_END, 35},
    {SDL_SCANCODE_HOME, 36}, {SDL_SCANCODE_INSERT, 45},
    {SDL_SCANCODE_SCROLLLOCK, 145}, {SDL_SCANCODE_CAPSLOCK, 20}, {SDL_SCANCODE_PAUSE, 19},
    {SDL_SCANCODE_NUMLOCKCLEAR, 144}, {SDL_SCANCODE_PRINTSCREEN, 44},
    {SDL_SCANCODE_LGUI, 91}, {SDL_SCANCODE_RGUI, 92}, {SDL_SCANCODE_APPLICATION, 93},
    {SDL_SCANCODE_F1, 112}, {SDL_SCANCODE_F2, 113}, {SDL_SCANCODE_F3, 114}, {SDL_SCANCODE_F4, 115},
    {SDL_SCANCODE_F5, 116}, {SDL_SCANCODE_F6, 117}, {SDL_SCANCODE_F7, 118}, {SDL_SCANCODE_F8, 119},
    {SDL_SCANCODE_F9, 120}, {SDL_SCANCODE_F10, 121}, {SDL_SCANCODE_F11, 122}, {SDL_SCANCODE_F12, 123},
};

uint8_t VirtualKeyOf(SDL_Scancode scancode) {
  for (const KeyPair& k : kKeyTable)
    if (k.scancode == scancode) return k.virtualKey;
  return 0;
}

void PostText(VexilWindow* window, const char* utf8) {
  std::u16string text = Utf8ToUtf16(utf8);
  for (char16_t c : text) Post(window, WM_CHAR, c, 1);
}

void Translate(const SDL_Event& e) {
  WindowSystem& s = System();
  switch (e.type) {
    case SDL_QUIT:
      // A quit request from outside (a signal, the session ending) closes the windows.
      for (VexilWindow* w : std::vector<VexilWindow*>(s.windows)) Send(w, WM_CLOSE, 0, 0);
      break;
    case SDL_WINDOWEVENT: {
      VexilWindow* w = FromSdlId(e.window.windowID);
      if (!w) break;
      int cw = 0, ch = 0;
      SDL_GetWindowSize(w->sdl, &cw, &ch);
      bool minimised = (SDL_GetWindowFlags(w->sdl) & SDL_WINDOW_MINIMIZED) != 0;
      switch (e.window.event) {
        case SDL_WINDOWEVENT_CLOSE: Send(w, WM_CLOSE, 0, 0); break;
        case SDL_WINDOWEVENT_FOCUS_GAINED:
          Send(w, WM_ACTIVATEAPP, 1, 0);
          Send(w, WM_ACTIVATE, WA_ACTIVE, 0);
          break;
        case SDL_WINDOWEVENT_FOCUS_LOST:
          Send(w, WM_ACTIVATE, WA_INACTIVE | (minimised ? 0x10000u : 0u), 0);
          Send(w, WM_ACTIVATEAPP, 0, 0);
          break;
        case SDL_WINDOWEVENT_MINIMIZED: Send(w, WM_SIZE, SIZE_MINIMIZED, 0); break;
        case SDL_WINDOWEVENT_MAXIMIZED: Send(w, WM_SIZE, SIZE_MAXIMIZED, Pack(cw, ch)); break;
        case SDL_WINDOWEVENT_RESTORED:
        case SDL_WINDOWEVENT_SIZE_CHANGED:
          if (!minimised) Send(w, WM_SIZE, SIZE_RESTORED, Pack(cw, ch));
          break;
        case SDL_WINDOWEVENT_MOVED: Send(w, WM_MOVE, 0, Pack(e.window.data1, e.window.data2)); break;
        case SDL_WINDOWEVENT_EXPOSED: Post(w, WM_PAINT, 0, 0); break;
        default: break;
      }
      break;
    }
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
      VexilWindow* w = FromSdlId(e.key.windowID);
      uint8_t vk = VirtualKeyOf(e.key.keysym.scancode);
      if (!w || vk == 0) break;
      bool down = e.type == SDL_KEYDOWN;
      uint32_t lParam = 1u | (down ? 0u : 0xC0000000u) | (e.key.repeat ? 0x40000000u : 0u);
      Post(w, down ? WM_KEYDOWN : WM_KEYUP, vk, static_cast<intptr_t>(lParam));
      break;
    }
    case SDL_TEXTINPUT: {
      VexilWindow* w = FromSdlId(e.text.windowID);
      if (w) PostText(w, e.text.text);
      break;
    }
    case SDL_MOUSEMOTION: {
      VexilWindow* w = FromSdlId(e.motion.windowID);
      if (w) Post(w, WM_MOUSEMOVE, 0, Pack(e.motion.x, e.motion.y));
      break;
    }
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
      VexilWindow* w = FromSdlId(e.button.windowID);
      if (!w) break;
      bool down = e.type == SDL_MOUSEBUTTONDOWN;
      uint32_t message = 0;
      if (e.button.button == SDL_BUTTON_LEFT) message = down ? WM_LBUTTONDOWN : WM_LBUTTONUP;
      if (e.button.button == SDL_BUTTON_RIGHT) message = down ? WM_RBUTTONDOWN : WM_RBUTTONUP;
      if (e.button.button == SDL_BUTTON_MIDDLE) message = down ? WM_MBUTTONDOWN : WM_MBUTTONUP;
      if (message) Post(w, message, 0, Pack(e.button.x, e.button.y));
      break;
    }
    case SDL_MOUSEWHEEL: {
      VexilWindow* w = FromSdlId(e.wheel.windowID);
      if (!w) break;
      int flip = e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1 : 1;
      if (e.wheel.y != 0) Post(w, WM_MOUSEWHEEL, static_cast<uint32_t>(static_cast<uint16_t>(e.wheel.y * flip * WHEEL_DELTA)) << 16, 0);
      if (e.wheel.x != 0) Post(w, WM_MOUSEHWHEEL, static_cast<uint32_t>(static_cast<uint16_t>(e.wheel.x * flip * WHEEL_DELTA)) << 16, 0);
      break;
    }
    case SDL_DISPLAYEVENT: {
      DisplayMode mode = GetDesktopDisplayMode();
      for (VexilWindow* w : std::vector<VexilWindow*>(s.windows))
        Send(w, WM_DISPLAYCHANGE, static_cast<uintptr_t>(mode.bitsPerPixel), Pack(mode.width, mode.height));
      break;
    }
    case SDL_CONTROLLERDEVICEADDED:
    case SDL_CONTROLLERDEVICEREMOVED: HandlePadEvent(e); break;
    default: break;
  }
}

void (*gDisplayLost)() = nullptr;

// The X library ends the process with exit() when the display connection breaks, which
// would run static destructors while other threads still wait on their objects. Instead
// the engine gets a word in and the process ends at once.
int OnDisplayConnectionLost(void*) {
  if (gDisplayLost) gDisplayLost();
  TerminateProcessNow(-1);
}

void SetDisplayConnectionHandler(int loadFlags) {
  void* library = dlopen("libX11.so.6", loadFlags);
  if (!library) return;
  using IoErrorHandler = int (*)(void*);
  using SetIoErrorHandler = IoErrorHandler (*)(IoErrorHandler);
  auto set = reinterpret_cast<SetIoErrorHandler>(dlsym(library, "XSetIOErrorHandler"));
  if (set) set(OnDisplayConnectionLost);
  dlclose(library);
}

void WatchDisplayConnection() {
  const char* driver = SDL_GetCurrentVideoDriver();
  if (!driver || std::strcmp(driver, "x11") != 0) return;
  SetDisplayConnectionHandler(RTLD_LAZY | RTLD_NOLOAD);
}

bool TakeQueued(WindowMessage* out, bool remove) {
  WindowSystem& s = System();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.queue.empty()) {
    *out = s.queue.front();
    if (remove) s.queue.pop_front();
    return true;
  }
  return false;
}

}  // namespace

void SetSentMessageHandler(SentMessageHandler handler) { System().sent = handler; }

void SetDisplayLostHandler(void (*handler)()) { gDisplayLost = handler; }

void PrepareVideoStart() {
  // Minimising on focus loss and the like are the engine's decisions, not SDL's.
  SDL_SetHint(SDL_HINT_VIDEO_MINIMIZE_ON_FOCUS_LOSS, "0");
  // The window surface stays a plain shared image: SDL's framebuffer acceleration would
  // put a GL renderer behind it, whose calls into the X library crash when the display
  // goes away instead of reaching the lost-display handling.
  SDL_SetHintWithPriority(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0", SDL_HINT_OVERRIDE);
  // The X server may also go away while SDL connects and sets up, before any window
  // exists: when SDL may choose X, the X library is loaded first (and kept) so that the
  // handler is in place from the first request on. Once SDL has chosen, it is set again.
  const char* display = std::getenv("DISPLAY");
  const char* requested = SDL_GetHint(SDL_HINT_VIDEODRIVER);
  if (!display || !*display || (requested && *requested && !std::strstr(requested, "x11"))) return;
  SetDisplayConnectionHandler(RTLD_LAZY | RTLD_NODELETE);
}

bool StartVideo() {
  WindowSystem& s = System();
  if (s.videoStarts > 0) {
    if (s.startedForQuery)
      s.startedForQuery = false;  // the query's start becomes this one
    else
      ++s.videoStarts;
    return true;
  }
  PrepareVideoStart();
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) < 0) {
    s.error = SDL_GetError();
    return false;
  }
  // When no display can be reached SDL falls back to drivers that show nothing; a window
  // there could be neither seen nor closed. They serve only when asked for by name.
  const char* driver = SDL_GetCurrentVideoDriver();
  const char* requested = SDL_GetHint(SDL_HINT_VIDEODRIVER);
  if (driver && (std::strcmp(driver, "offscreen") == 0 || std::strcmp(driver, "dummy") == 0) &&
      !(requested && std::strstr(requested, driver))) {
    s.error = "no display can be reached";
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    return false;
  }
  s.videoStarts = 1;
  s.owner = CurrentThreadId();
  WatchDisplayConnection();
  // Pads arrive and leave through the same event queue as the window's events.
  StartPads();
  TraceStartupStep("video system started");
  return true;
}

bool StartVideoForQuery() {
  WindowSystem& s = System();
  if (s.videoStarts > 0) return true;
  if (!StartVideo()) return false;
  s.startedForQuery = true;
  return true;
}

void StopVideo() {
  WindowSystem& s = System();
  if (s.videoStarts == 0 || --s.videoStarts > 0) return;
  for (VexilWindow* w : std::vector<VexilWindow*>(s.windows)) DestroyWindow(w);
  ClearMessageQueue();
  StopPads();
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
  s.owner = 0;
}

const char* VideoError() { return System().error.c_str(); }

bool HasVisibleDisplay() {
  const char* driver = SDL_GetCurrentVideoDriver();
  if (!driver) return false;
  return std::strcmp(driver, "dummy") != 0 && std::strcmp(driver, "offscreen") != 0;
}

VexilWindow* CreateWindow(const char16_t* title, int clientX, int clientY, int clientWidth,
                          int clientHeight, bool fullScreen) {
  WindowSystem& s = System();
  if (s.videoStarts == 0) {
    s.error = "the video system is not started";
    return nullptr;
  }
  Uint32 flags = SDL_WINDOW_HIDDEN;
  if (fullScreen) flags |= SDL_WINDOW_BORDERLESS | SDL_WINDOW_ALWAYS_ON_TOP;
  const bool resizable = !fullScreen && s.newWindowsResizable;
  if (resizable) flags |= SDL_WINDOW_RESIZABLE;
  std::string utf8 = Utf16ToUtf8(title ? title : u"");
  SDL_Window* sdl = SDL_CreateWindow(utf8.c_str(), clientX, clientY, clientWidth, clientHeight, flags);
  if (!sdl) {
    s.error = SDL_GetError();
    return nullptr;
  }
  auto* window = new VexilWindow;
  window->sdl = sdl;
  window->fullScreen = fullScreen;
  window->topmost = fullScreen;
  window->resizable = resizable;
  s.windows.push_back(window);
  TraceStartupStep("window created");
  return window;
}

void DestroyWindow(VexilWindow* window) {
  WindowSystem& s = System();
  if (!Alive(window)) return;
  RecallWindowPixels(window);  // the surface goes with the window
  s.windows.erase(std::find(s.windows.begin(), s.windows.end(), window));
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    std::erase_if(s.queue, [window](const WindowMessage& m) { return m.window == window; });
    std::erase_if(s.timers, [window](const Timer& t) { return t.window == window; });
  }
  SDL_DestroyWindow(window->sdl);
  delete window;
}

bool IsWindowAlive(VexilWindow* window) { return Alive(window); }

void SetWindowTitle(VexilWindow* window, const char16_t* title) {
  if (!Alive(window)) return;
  SDL_SetWindowTitle(window->sdl, Utf16ToUtf8(title ? title : u"").c_str());
}

std::u16string GetWindowTitle(VexilWindow* window) {
  if (!Alive(window)) return {};
  return Utf8ToUtf16(SDL_GetWindowTitle(window->sdl));
}

void ShowWindow(VexilWindow* window) {
  if (!Alive(window)) return;
  SDL_ShowWindow(window->sdl);
  TraceStartupStep("window shown");
}
void MinimiseWindow(VexilWindow* window) {
  if (Alive(window)) SDL_MinimizeWindow(window->sdl);
}
void RestoreWindow(VexilWindow* window) {
  if (Alive(window)) SDL_RestoreWindow(window->sdl);
}
void RaiseWindow(VexilWindow* window) {
  if (Alive(window)) SDL_RaiseWindow(window->sdl);
}
bool IsWindowMinimised(VexilWindow* window) {
  return Alive(window) && (SDL_GetWindowFlags(window->sdl) & SDL_WINDOW_MINIMIZED) != 0;
}

void SetWindowFullScreenStyle(VexilWindow* window, bool fullScreen) {
  if (!Alive(window)) return;
  window->fullScreen = fullScreen;
  SDL_SetWindowBordered(window->sdl, fullScreen ? SDL_FALSE : SDL_TRUE);
  SetWindowTopmost(window, fullScreen);
}

bool HasFullScreenStyle(VexilWindow* window) { return Alive(window) && window->fullScreen; }

// Desktop full screen is a borderless window on top that covers its display: it asks nothing
// of a window manager (there may be none) and leaves the display's mode alone. The window's
// place and size before it are kept to come back to.
bool SetDesktopFullScreen(VexilWindow* window, bool on) {
  if (!Alive(window)) return false;
  if (on == window->desktopFullScreen) return true;
  if (on) {
    const int display = SDL_GetWindowDisplayIndex(window->sdl);
    SDL_Rect bounds{};
    if (display < 0 || SDL_GetDisplayBounds(display, &bounds) != 0) {
      System().error = SDL_GetError();
      return false;
    }
    SDL_GetWindowPosition(window->sdl, &window->windowedRect.x, &window->windowedRect.y);
    SDL_GetWindowSize(window->sdl, &window->windowedRect.w, &window->windowedRect.h);
    window->desktopFullScreen = true;
    SDL_SetWindowBordered(window->sdl, SDL_FALSE);
    SDL_SetWindowAlwaysOnTop(window->sdl, SDL_TRUE);
    SDL_SetWindowSize(window->sdl, bounds.w, bounds.h);
    SDL_SetWindowPosition(window->sdl, bounds.x, bounds.y);
  } else {
    window->desktopFullScreen = false;
    SDL_SetWindowAlwaysOnTop(window->sdl, window->topmost ? SDL_TRUE : SDL_FALSE);
    SDL_SetWindowBordered(window->sdl, window->fullScreen ? SDL_FALSE : SDL_TRUE);
    SDL_SetWindowSize(window->sdl, window->windowedRect.w, window->windowedRect.h);
    SDL_SetWindowPosition(window->sdl, window->windowedRect.x, window->windowedRect.y);
  }
  window->lastSurface = nullptr;  // the next frame blacks the new client area around itself
  return true;
}

bool IsDesktopFullScreen(VexilWindow* window) { return Alive(window) && window->desktopFullScreen; }

void SetNewWindowsResizable(bool resizable) { System().newWindowsResizable = resizable; }

void SetWindowResizable(VexilWindow* window, bool resizable) {
  if (!Alive(window)) return;
  window->resizable = resizable;
  SDL_SetWindowResizable(window->sdl, resizable ? SDL_TRUE : SDL_FALSE);
}

bool PlayerSizesWindow(VexilWindow* window) {
  return Alive(window) && (window->desktopFullScreen || window->resizable);
}

void SetWindowTopmost(VexilWindow* window, bool topmost) {
  if (!Alive(window)) return;
  window->topmost = topmost;
  SDL_SetWindowAlwaysOnTop(window->sdl, topmost ? SDL_TRUE : SDL_FALSE);
}

bool IsWindowTopmost(VexilWindow* window) { return Alive(window) && window->topmost; }

ScreenRect GetClientScreenRect(VexilWindow* window) {
  if (!Alive(window)) return {0, 0, 0, 0};
  int x = 0, y = 0, w = 0, h = 0;
  SDL_GetWindowPosition(window->sdl, &x, &y);
  SDL_GetWindowSize(window->sdl, &w, &h);
  return {x, y, x + w, y + h};
}

ScreenRect GetFrameInsets(VexilWindow* window) {
  int top = 0, left = 0, bottom = 0, right = 0;
  if (!Alive(window) || window->fullScreen ||
      SDL_GetWindowBordersSize(window->sdl, &top, &left, &bottom, &right) != 0)
    return {0, 0, 0, 0};
  return {left, top, right, bottom};
}

void MoveClientArea(VexilWindow* window, int x, int y, int width, int height) {
  if (!Alive(window)) return;
  int cw = 0, ch = 0;
  SDL_GetWindowSize(window->sdl, &cw, &ch);
  if (cw != width || ch != height) SDL_SetWindowSize(window->sdl, width, height);
  SDL_SetWindowPosition(window->sdl, x, y);
  TraceStartupStep("window placed");
}

void SetCursorVisible(bool visible) {
  if (SDL_WasInit(SDL_INIT_VIDEO)) SDL_ShowCursor(visible ? SDL_ENABLE : SDL_DISABLE);
}

void AllowScreenSaver(bool allow) {
  if (!SDL_WasInit(SDL_INIT_VIDEO)) return;
  if (allow) SDL_EnableScreenSaver(); else SDL_DisableScreenSaver();
}

bool PeekWindowMessage(WindowMessage* out, bool remove) {
  WindowSystem& s = System();
  if (s.videoStarts == 0 || CurrentThreadId() != s.owner) return false;
  if (TakeQueued(out, remove)) return true;
  SDL_Event e;
  while (SDL_PollEvent(&e)) Translate(e);
  if (TakeQueued(out, remove)) return true;
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.quitPosted) {
    *out = {nullptr, WM_QUIT, static_cast<uintptr_t>(s.quitCode), 0};
    if (remove) s.quitPosted = false;
    return true;
  }
  uint32_t now = MonotonicMilliseconds();
  for (Timer& t : s.timers) {
    if (static_cast<int32_t>(now - t.due) >= 0) {
      *out = {t.window, WM_TIMER, t.id, 0};
      if (remove) t.due = now + t.interval;
      return true;
    }
  }
  return false;
}

void PostWindowMessage(VexilWindow* window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  WindowSystem& s = System();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.queue.push_back({window, message, wParam, lParam});
}

void PostQuitMessage(int exitCode) {
  WindowSystem& s = System();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.quitPosted = true;
  s.quitCode = exitCode;
}

size_t PendingMessageCount() {
  WindowSystem& s = System();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.queue.size();
}

void ClearMessageQueue() {
  WindowSystem& s = System();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.queue.clear();
  s.timers.clear();
  s.quitPosted = false;
}

uintptr_t SetWindowTimer(VexilWindow* window, uintptr_t id, uint32_t intervalMs) {
  WindowSystem& s = System();
  if (!Alive(window) || id == 0) return 0;
  std::lock_guard<std::mutex> lock(s.mutex);
  uint32_t due = MonotonicMilliseconds() + intervalMs;
  for (Timer& t : s.timers)
    if (t.window == window && t.id == id) {
      t.interval = intervalMs;
      t.due = due;
      return id;
    }
  s.timers.push_back({window, id, intervalMs, due});
  return id;
}

bool KillWindowTimer(VexilWindow* window, uintptr_t id) {
  WindowSystem& s = System();
  std::lock_guard<std::mutex> lock(s.mutex);
  size_t before = s.timers.size();
  std::erase_if(s.timers, [&](const Timer& t) { return t.window == window && t.id == id; });
  return s.timers.size() != before;
}

Answer AskYesNo(VexilWindow* owner, const char16_t* text, const char16_t* caption) {
  if (!StartVideo()) return Answer::NotShown;
  Answer answer = Answer::NotShown;
  if (HasVisibleDisplay()) {
    std::string message = Utf16ToUtf8(text ? text : u"");
    std::string title = Utf16ToUtf8(caption ? caption : u"");
    const SDL_MessageBoxButtonData buttons[] = {
        {SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT, 1, "Yes"},
        {SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT, 0, "No"},
    };
    SDL_MessageBoxData data{};
    data.flags = SDL_MESSAGEBOX_WARNING;
    data.window = Alive(owner) ? owner->sdl : nullptr;
    data.title = title.c_str();
    data.message = message.c_str();
    data.numbuttons = 2;
    data.buttons = buttons;
    int pressed = 0;
    if (SDL_ShowMessageBox(&data, &pressed) == 0) answer = pressed == 1 ? Answer::Yes : Answer::No;
    else System().error = SDL_GetError();
  } else {
    System().error = "no display to show the question on";
  }
  StopVideo();
  return answer;
}

void RecallWindowPixels(VexilWindow* window) {
  if (!Alive(window) || !window->lentPixels) return;
  void (*recall)(void*, void*) = window->recall;
  void* context = window->recallContext;
  void* pixels = window->lentPixels;
  window->lentPixels = nullptr;
  window->recall = nullptr;
  window->recallContext = nullptr;
  if (recall) recall(context, pixels);
}

bool LendWindowPixels(VexilWindow* window, int width, int height, void (*recall)(void*, void*), void* context,
                      LentPixels* out) {
  *out = LentPixels{};
  if (!Alive(window) || width <= 0 || height <= 0 || !recall) return false;
  if (window->lentPixels) {
    // Still lent to the same holder for a window of the same size: the same memory. It is
    // not asked for again (asking may free it when the window was resized in between; the
    // next present then finds the surface let go and recalls it).
    int w = 0, h = 0;
    SDL_GetWindowSizeInPixels(window->sdl, &w, &h);
    if (w == width && h == height && window->recall == recall && window->recallContext == context) {
      *out = LentPixels{static_cast<uint8_t*>(window->lentPixels), window->lentPitch};
      return true;
    }
    RecallWindowPixels(window);
  }
  SDL_Surface* surface = SDL_GetWindowSurface(window->sdl);
  // Drawn in straight only when the surface is the frame's size and its pixels are the
  // frame's own 0x00RRGGBB words.
  if (!surface || surface->w != width || surface->h != height || surface->format->format != SDL_PIXELFORMAT_RGB888 ||
      SDL_MUSTLOCK(surface) || surface->pitch < width * 4)
    return false;
  window->lentPixels = surface->pixels;
  window->lentPitch = surface->pitch;
  window->lentBytes = static_cast<size_t>(surface->pitch) * static_cast<size_t>(surface->h);
  window->recall = recall;
  window->recallContext = context;
  *out = LentPixels{static_cast<uint8_t*>(surface->pixels), surface->pitch};
  return true;
}

bool PresentPixels(VexilWindow* window, const void* pixels, int width, int height, int pitch,
                   const ScreenRect* dest, PixelLayout layout) {
  int bytesPerPixel = layout == PixelLayout::Xrgb8888 ? 4 : 2;
  if (!Alive(window) || !pixels || width <= 0 || height <= 0 || pitch < width * bytesPerPixel) return false;
  const auto* lent = static_cast<const unsigned char*>(window->lentPixels);
  const auto* from = static_cast<const unsigned char*>(pixels);
  if (lent && from >= lent && from < lent + window->lentBytes) {
    // The frame was drawn in the window's own surface: shown where it is. Any other frame
    // from there (a part, scaled), or one whose surface the window let go (resized since),
    // is copied out first and then goes the ordinary way.
    const bool whole = from == lent && layout == PixelLayout::Xrgb8888 &&
                       (!dest || (dest->left == 0 && dest->top == 0 && dest->right == width && dest->bottom == height));
    if (whole && SDL_UpdateWindowSurface(window->sdl) == 0) {
      window->lastSurface = nullptr;  // a later frame that leaves a border blacks it
      return true;
    }
    if (layout != PixelLayout::Xrgb8888) return false;  // lent memory only ever holds 32-bit frames
    std::vector<uint32_t>& copy = window->widened;
    copy.resize(static_cast<size_t>(width) * static_cast<size_t>(height));
    for (int y = 0; y < height; ++y)
      std::memcpy(copy.data() + static_cast<size_t>(y) * static_cast<size_t>(width),
                  static_cast<const unsigned char*>(pixels) + static_cast<size_t>(y) * static_cast<size_t>(pitch),
                  static_cast<size_t>(width) * 4);
    pixels = copy.data();
    pitch = width * 4;
  }
  RecallWindowPixels(window);  // asking for the surface below may remake it
  SDL_Surface* target = SDL_GetWindowSurface(window->sdl);
  if (!target) return false;
  if (layout != PixelLayout::Xrgb8888) {
    // 16-bit frames are widened to 32 bits here, each channel by repeating its top bits
    // (so full intensity stays full), then shown like any other frame.
    std::vector<uint32_t>& wide = window->widened;
    wide.resize(static_cast<size_t>(width) * static_cast<size_t>(height));
    for (int y = 0; y < height; ++y) {
      const auto* row = reinterpret_cast<const uint16_t*>(static_cast<const unsigned char*>(pixels) +
                                                          static_cast<size_t>(y) * static_cast<size_t>(pitch));
      uint32_t* out = wide.data() + static_cast<size_t>(y) * static_cast<size_t>(width);
      for (int x = 0; x < width; ++x) {
        uint32_t p = row[x], r, g, b;
        if (layout == PixelLayout::Rgb565) {
          r = (p >> 11) & 31, g = (p >> 5) & 63, b = p & 31;
          g = (g << 2) | (g >> 4);
        } else {
          r = (p >> 10) & 31, g = (p >> 5) & 31, b = p & 31;
          g = (g << 3) | (g >> 2);
        }
        r = (r << 3) | (r >> 2);
        b = (b << 3) | (b >> 2);
        out[x] = (r << 16) | (g << 8) | b;
      }
    }
    pixels = wide.data();
    pitch = width * 4;
  }
  SDL_Surface* source = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<void*>(pixels), width, height,
                                                           32, pitch, SDL_PIXELFORMAT_RGB888);
  if (!source) return false;
  SDL_Rect rect{0, 0, target->w, target->h};
  if (dest) rect = {dest->left, dest->top, dest->right - dest->left, dest->bottom - dest->top};
  const bool covers = rect.x <= 0 && rect.y <= 0 && rect.x + rect.w >= target->w && rect.y + rect.h >= target->h;
  if (!covers && (target != window->lastSurface || target->w != window->lastWidth ||
                  target->h != window->lastHeight || !SDL_RectEquals(&rect, &window->lastRect)))
    SDL_FillRect(target, nullptr, SDL_MapRGB(target->format, 0, 0, 0));
  window->lastSurface = target;
  window->lastRect = rect;
  window->lastWidth = target->w;
  window->lastHeight = target->h;
  int result = rect.w == width && rect.h == height ? SDL_BlitSurface(source, nullptr, target, &rect)
                                                   : SDL_BlitScaled(source, nullptr, target, &rect);
  SDL_FreeSurface(source);
  return result == 0 && SDL_UpdateWindowSurface(window->sdl) == 0;
}

bool ReadWindowPixels(VexilWindow* window, uint32_t* out, int width, int height) {
  if (!Alive(window) || !out || width <= 0 || height <= 0) return false;
  RecallWindowPixels(window);
  SDL_Surface* shown = SDL_GetWindowSurface(window->sdl);
  if (!shown || shown->w < width || shown->h < height) return false;
  SDL_Surface* copy = SDL_ConvertSurfaceFormat(shown, SDL_PIXELFORMAT_RGB888, 0);
  if (!copy) return false;
  bool locked = SDL_LockSurface(copy) == 0;
  if (locked) {
    for (int y = 0; y < height; ++y)
      std::memcpy(out + static_cast<size_t>(y) * static_cast<size_t>(width),
                  static_cast<const unsigned char*>(copy->pixels) + static_cast<size_t>(y) * static_cast<size_t>(copy->pitch),
                  static_cast<size_t>(width) * 4);
    for (int i = 0; i < width * height; ++i) out[i] &= 0x00FFFFFFu;
    SDL_UnlockSurface(copy);
  }
  SDL_FreeSurface(copy);
  return locked;
}

bool FillWindow(VexilWindow* window, uint32_t rgb) {
  if (!Alive(window)) return false;
  RecallWindowPixels(window);
  SDL_Surface* target = SDL_GetWindowSurface(window->sdl);
  if (!target) return false;
  Uint32 colour = SDL_MapRGB(target->format, (rgb >> 16) & 0xff, (rgb >> 8) & 0xff, rgb & 0xff);
  window->lastSurface = nullptr;  // the next frame that leaves a border blacks it again
  return SDL_FillRect(target, nullptr, colour) == 0 && SDL_UpdateWindowSurface(window->sdl) == 0;
}

int ClaimInstance(const char16_t* className) {
  // The name is per user and per display: abstract names are shared by the whole machine,
  // and another user's copy of the program, or one on another display, is no copy of ours.
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) display = std::getenv("WAYLAND_DISPLAY");
  std::string name = "vexil:" + std::to_string(getuid()) + ":" + (display ? display : "") +
                     ":window-class:" + Utf16ToUtf8(className ? className : u"");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (name.size() > sizeof(address.sun_path) - 2) {
    // Long class names are shortened to a hash that keeps them apart.
    uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : name) hash = (hash ^ c) * 1099511628211ull;
    char hex[17];
    for (int i = 0; i < 16; ++i) hex[i] = "0123456789abcdef"[(hash >> (60 - 4 * i)) & 15];
    hex[16] = 0;
    name = name.substr(0, sizeof(address.sun_path) - 20) + hex;
  }
  // The abstract namespace: the name starts with a zero byte and belongs to no file.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -2;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) {
    // Listening lets a later claimant ask who holds the name.
    if (listen(fd, 4) == 0) return fd;
    close(fd);
    return -2;
  }
  const int error = errno;
  close(fd);
  if (error != EADDRINUSE) return -2;
  // Anyone may bind any abstract name. Only a holder running as this user is a copy of
  // the program; one of another user's (or one that does not answer) keeps nobody out,
  // and the program runs without the claim.
  int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return -2;
  ucred peer{};
  socklen_t peerLength = sizeof(peer);
  const bool ours = connect(probe, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                    getsockopt(probe, SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) == 0 && peer.uid == getuid();
  close(probe);
  if (ours) return -1;
  fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  return fd >= 0 ? fd : -2;
}

void ReleaseInstance(int token) {
  if (token >= 0) close(token);
}

void ReadVirtualKeyState(uint8_t keys[256]) {
  std::memset(keys, 0, 256);
  if (!SDL_WasInit(SDL_INIT_VIDEO)) return;
  int count = 0;
  const Uint8* state = SDL_GetKeyboardState(&count);
  for (const KeyPair& k : kKeyTable)
    if (k.scancode < count && state[k.scancode]) keys[k.virtualKey] = 0x80;
  Uint32 buttons = SDL_GetMouseState(nullptr, nullptr);
  if (buttons & SDL_BUTTON(SDL_BUTTON_LEFT)) keys[1] = 0x80;
  if (buttons & SDL_BUTTON(SDL_BUTTON_RIGHT)) keys[2] = 0x80;
  if (buttons & SDL_BUTTON(SDL_BUTTON_MIDDLE)) keys[4] = 0x80;
}

int CountJoypads() {
  WindowSystem& s = System();
  if (!s.joysticksStarted) {
    if (SDL_InitSubSystem(SDL_INIT_JOYSTICK) < 0) return 0;
    s.joysticksStarted = true;
  }
  int count = SDL_NumJoysticks();
  return count < 0 ? 0 : count;
}

void StopJoypads() {
  WindowSystem& s = System();
  if (!s.joysticksStarted) return;
  SDL_QuitSubSystem(SDL_INIT_JOYSTICK);
  s.joysticksStarted = false;
}

}  // namespace vx::platform
