// The main window and its message queue over SDL2: window creation and styles, SDL events
// turned into the engine's window messages, window timers, the Yes/No message box, the
// single-instance claim and the presentation of a frame of pixels. The desktop's mode is
// engine/platform/display.h's.
// Everything here runs on the thread that started the video (the main thread), except
// PostWindowMessage and PostQuitMessage, which any thread may call.
#pragma once

#include <cstdint>
#include <string>

// An engine window; opaque above the platform layer.
struct VexilWindow;

namespace vx {

// The window messages of the engine's window procedure.
enum : uint32_t {
  WM_NULL = 0x0000,
  WM_DESTROY = 0x0002,
  WM_MOVE = 0x0003,
  WM_SIZE = 0x0005,
  WM_ACTIVATE = 0x0006,
  WM_PAINT = 0x000F,
  WM_CLOSE = 0x0010,
  WM_QUIT = 0x0012,
  WM_ACTIVATEAPP = 0x001C,
  WM_SETCURSOR = 0x0020,
  WM_DISPLAYCHANGE = 0x007E,
  WM_NCHITTEST = 0x0084,
  WM_KEYDOWN = 0x0100,
  WM_KEYUP = 0x0101,
  WM_CHAR = 0x0102,
  WM_SYSKEYDOWN = 0x0104,
  WM_SYSKEYUP = 0x0105,
  WM_SYSCOMMAND = 0x0112,
  WM_TIMER = 0x0113,
  WM_MOUSEMOVE = 0x0200,
  WM_LBUTTONDOWN = 0x0201,
  WM_LBUTTONUP = 0x0202,
  WM_RBUTTONDOWN = 0x0204,
  WM_RBUTTONUP = 0x0205,
  WM_MBUTTONDOWN = 0x0207,
  WM_MBUTTONUP = 0x0208,
  WM_MOUSEWHEEL = 0x020A,
  WM_MOUSEHWHEEL = 0x020E,
  WM_SIZING = 0x0214,
  WM_MOVING = 0x0216,
  MM_MCINOTIFY = 0x03B9,
  WM_USER = 0x0400,
};

// wParam values of WM_SIZE, WM_ACTIVATE and WM_SYSCOMMAND, and a WM_NCHITTEST answer.
enum : uint32_t {
  SIZE_RESTORED = 0,
  SIZE_MINIMIZED = 1,
  SIZE_MAXIMIZED = 2,
  WA_INACTIVE = 0,
  WA_ACTIVE = 1,
  SC_SCREENSAVE = 0xF140,
  SC_MONITORPOWER = 0xF170,
  HTMENU = 5,
  WHEEL_DELTA = 120,
};

namespace platform {

struct WindowMessage {
  VexilWindow* window;  // null for a thread message
  uint32_t message;
  uintptr_t wParam;
  intptr_t lParam;
};

struct ScreenRect {
  int left, top, right, bottom;
};

// The window procedure that receives "sent" messages: the ones that the window system
// delivers at once instead of queueing them (activation, size, move, close request,
// display change). They reach it from inside PeekWindowMessage.
using SentMessageHandler = intptr_t (*)(VexilWindow* window, uint32_t message, uintptr_t wParam, intptr_t lParam);
void SetSentMessageHandler(SentMessageHandler handler);

// Called when the connection to the display is lost for good (the X server went away). The
// handler may log; the process then ends at once with exit code -1, running no further
// clean-up, because nothing that touches the display can run any more.
void SetDisplayLostHandler(void (*handler)());
// Called before SDL's video starts, for the window or for a display query: SDL's choices
// that are the engine's to make, and the lost-display handling in place from the start.
void PrepareVideoStart();

// Starts and stops the video system (counted, so nested starts are allowed).
bool StartVideo();
void StopVideo();
// Makes the video system available to a display query. When nothing has started it, it is
// started and kept: the next StartVideo takes this start over instead of counting another,
// so a query before the window costs the process no second start (SDL may fall back to a
// driver that shows nothing when video is started again after a stop).
bool StartVideoForQuery();
// The reason of the last failure of the video system, in UTF-8.
const char* VideoError();
// False when the video driver shows nothing to anybody (the dummy and offscreen drivers).
bool HasVisibleDisplay();

// Creates a window with the given client size at the given client position; windowed
// windows get a caption with close and minimise boxes and cannot be resized, full-screen
// windows have no decorations and stay on top. Hidden until ShowWindow.
VexilWindow* CreateWindow(const char16_t* title, int clientX, int clientY, int clientWidth,
                          int clientHeight, bool fullScreen);
// Destroys the window and drops its queued messages and timers. Null or dead: nothing.
void DestroyWindow(VexilWindow* window);
// Whether the window exists.
bool IsWindowAlive(VexilWindow* window);

void SetWindowTitle(VexilWindow* window, const char16_t* title);
std::u16string GetWindowTitle(VexilWindow* window);
void ShowWindow(VexilWindow* window);
void MinimiseWindow(VexilWindow* window);
void RestoreWindow(VexilWindow* window);
void RaiseWindow(VexilWindow* window);
bool IsWindowMinimised(VexilWindow* window);
// Switches between the windowed decorations and the full-screen (borderless, topmost) ones.
void SetWindowFullScreenStyle(VexilWindow* window, bool fullScreen);
bool HasFullScreenStyle(VexilWindow* window);
// Keeps the window above all others (or lets it go back among them): the z-order only,
// style, frame, position and size stay as they are.
void SetWindowTopmost(VexilWindow* window, bool topmost);
bool IsWindowTopmost(VexilWindow* window);

// Desktop full screen (true): the window covers its display without changing the display's
// mode; false brings back the window it was. False when the window system refused.
bool SetDesktopFullScreen(VexilWindow* window, bool on);
bool IsDesktopFullScreen(VexilWindow* window);
// Whether windowed windows made from now on may be resized by the player.
void SetNewWindowsResizable(bool resizable);
// Lets the player resize the window (true) or holds it at the size the engine gives it.
void SetWindowResizable(VexilWindow* window, bool resizable);
// Whether the player, not the engine, decides the window's size now: desktop full screen,
// or a window the player may resize.
bool PlayerSizesWindow(VexilWindow* window);

// The client area in screen coordinates.
ScreenRect GetClientScreenRect(VexilWindow* window);
// The frame around the client area (caption height in top), 0 where unknown.
ScreenRect GetFrameInsets(VexilWindow* window);
// Moves the client area to (x, y) and gives it the size.
void MoveClientArea(VexilWindow* window, int x, int y, int width, int height);

// Shows or hides the mouse cursor over the window.
void SetCursorVisible(bool visible);
// Lets the screen saver run (true) or keeps it off (false).
void AllowScreenSaver(bool allow);

// Takes the next message for the calling thread (only the thread that started the video
// has any): posted messages first, then SDL's events translated, then WM_QUIT when it is
// posted, then due timers. Sent messages met on the way go to the sent-message handler.
// With remove false the message stays queued. False when there is none.
bool PeekWindowMessage(WindowMessage* out, bool remove);
// Queues a message (window null: a thread message). Any thread.
void PostWindowMessage(VexilWindow* window, uint32_t message, uintptr_t wParam, intptr_t lParam);
// Makes WM_QUIT the answer once the queue is empty. Any thread.
void PostQuitMessage(int exitCode);
// Messages waiting in the queue, SDL's untranslated events not counted.
size_t PendingMessageCount();
// Drops every queued message, the quit request and every timer (video stop does it too).
void ClearMessageQueue();

// A timer that queues WM_TIMER (wParam = id) every interval milliseconds. Returns id or 0.
uintptr_t SetWindowTimer(VexilWindow* window, uintptr_t id, uint32_t intervalMs);
bool KillWindowTimer(VexilWindow* window, uintptr_t id);

// A modal Yes/No question with the warning icon, owned by the window (may be null).
enum class Answer { Yes, No, NotShown };
// NotShown when there is no display to show it on or the window system cannot draw it
// (the reason is then in VideoError).
Answer AskYesNo(VexilWindow* owner, const char16_t* text, const char16_t* caption);

// The layouts of the pixels PresentPixels takes: 32 bits 0x00RRGGBB, 16 bits red 5, green 6,
// blue 5, and 16 bits with an unused top bit and 5 bits each of red, green and blue.
enum class PixelLayout { Xrgb8888, Rgb565, Xrgb1555 };

// Copies pixels (rows of pitch bytes) to the window, converted to the window's own format
// and scaled into the destination rectangle of the client area (null: the whole client area).
// What the rectangle leaves of the client area is black.
bool PresentPixels(VexilWindow* window, const void* pixels, int width, int height, int pitch,
                   const ScreenRect* dest, PixelLayout layout = PixelLayout::Xrgb8888);
// The window's surface memory, lent for frames of width x height to be drawn in straight:
// PresentPixels given this memory (the whole frame, 0x00RRGGBB, no scaling) then shows it
// without a copy. Given only while the client area is that size and the surface holds such
// words; false otherwise (frames are then copied as usual). The lend lasts until `recall`
// is called with `context` and the memory: before anything that may remake or free the
// surface (asking for it after a resize, reading or filling the window, destroying it) and
// when a lend is asked for another size or holder. After recall returns the memory must not
// be touched.
struct LentPixels {
  uint8_t* pixels = nullptr;
  int pitch = 0;
};
bool LendWindowPixels(VexilWindow* window, int width, int height, void (*recall)(void* context, void* pixels),
                      void* context, LentPixels* out);
// Ends a lend (calls its recall), if there is one.
void RecallWindowPixels(VexilWindow* window);
// Reads the top-left width x height pixels of what the window shows as 0x00RRGGBB (out has
// width * height entries); false when the window or the size is not there.
bool ReadWindowPixels(VexilWindow* window, uint32_t* out, int width, int height);
// Fills the client area with one colour (0xRRGGBB).
bool FillWindow(VexilWindow* window, uint32_t rgb);

// The single-instance claim: an abstract-namespace Unix socket named after the user, the
// display and the window class. It writes no file and vanishes with the process. Returns a
// token (>= 0), -1 when another process of this user holds the name, -2 when the claim
// cannot be made at all. A name held by another user's process is not a copy of this
// program: the token then holds no name.
int ClaimInstance(const char16_t* className);
void ReleaseInstance(int token);

// The keyboard and mouse buttons as a 256-byte virtual-key table (bit 7 = down), read
// from SDL's state as of the last message peek.
void ReadVirtualKeyState(uint8_t keys[256]);
// Attached game controllers (0 when the joystick system cannot start).
int CountJoypads();
void StopJoypads();

}  // namespace platform
}  // namespace vx
