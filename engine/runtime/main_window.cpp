// The main window: its creation with the process-wide decisions taken there (timer and
// random seed, screen saver, character set, the refusal of a second instance), its size
// and style, activation changes, and its close.
#include <cstring>
#include <string>

#include "files/files.h"
#include "graphics/graphics.h"
#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/display.h"
#include "platform/system_info.h"
#include "platform/text.h"
#include "platform/window.h"
#include "core/engine_state.h"
#include "core/format.h"
#include "runtime/lifecycle.h"
#include "core/timing.h"
#include "vexil.h"

namespace vx {
namespace {

intptr_t SentMessage(VexilWindow* window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  return MainWindowProc(window, message, wParam, lParam);
}

// Nothing that touches the window can run once the display is gone: the log is all.
void DisplayLost() { LogWrite(u"ディスプレイとの接続が失われたため終了します\n"); }

bool IsEmpty(const char16_t* text) { return text[0] == 0; }

void Copy(char16_t* out, size_t capacity, const char16_t* text) {
  size_t n = 0;
  while (text[n] && n + 1 < capacity) ++n;
  std::memcpy(out, text, n * sizeof(char16_t));
  out[n] = 0;
}

void RecordRects(EngineRuntime& r) {
  platform::ScreenRect client = platform::GetClientScreenRect(r.mainWindow);
  platform::ScreenRect frame = platform::GetFrameInsets(r.mainWindow);
  r.windowRect = {client.left - frame.left, client.top - frame.top, client.right + frame.right,
                  client.bottom + frame.bottom};
  r.captionHeight = frame.top;
  if (vx::graphics::Output().windowed) r.clientRect = client;
}

// Shows (1) or hides (0) the cursor over the window and asks the window to apply it.
void ApplyCursorSetting(EngineRuntime& r) {
  r.cursorShown = r.cursorShow != 0;
  platform::SetCursorVisible(r.cursorShown);
  platform::PostWindowMessage(r.mainWindow, WM_SETCURSOR, 0, 0);
}

// The multimedia timer runs at its finest period while the window exists: begun with the
// timer choice, ended by the close, whether or not the window was ever made.
void BeginTimerPeriod(EngineRuntime& r) {
  const LibraryFunctions& f = Libraries();
  platform::TimerCaps caps{};
  if (r.timerPeriodBegun || !f.timeGetDevCaps || !f.timeBeginPeriod || f.timeGetDevCaps(&caps, sizeof caps) != 0)
    return;
  if (f.timeBeginPeriod(caps.periodMin) == 0) r.timerPeriodBegun = caps.periodMin;
}

void EndTimerPeriod(EngineRuntime& r) {
  if (!r.timerPeriodBegun) return;
  if (Libraries().timeEndPeriod) Libraries().timeEndPeriod(r.timerPeriodBegun);
  r.timerPeriodBegun = 0;
}

}  // namespace

void WatchForLostDisplay() { platform::SetDisplayLostHandler(DisplayLost); }

int CreateMainWindow() {
  EngineRuntime& r = Runtime();
  EngineSettings& settings = Settings();

  // Window and system state start from zero; the settings, the lifecycle flags and the
  // system report of start-up are kept.
  r.mainWindow = nullptr;
  graphics::Output().window = nullptr;
  r.creatingWindow = true;
  Activity().quitRequested = r.closePosted = r.windowDestroyed = false;
  Activity().active = Activity().minimised = false;
  r.activationHead = r.activationCount = 0;
  r.windowRect = r.clientRect = {0, 0, 0, 0};
  r.captionHeight = 0;
  r.modeChangeInProgress = r.inPaint = r.repaintPending = false;
  r.repaintingFromBackBuffer = false;
  r.repaintTime = 0;
  r.cursorShow = 1;
  r.cursorShown = true;
  r.wheelVertical = r.wheelHorizontal = 0;
  r.clickedButtons = 0;
  r.styleApplied = false;
  r.instanceToken = -1;

  SetMainThreadId(platform::CurrentThreadId());
  files::InitFileHandleType();

  if (IsEmpty(settings.windowClassName))
    Copy(settings.windowClassName, 256, IsEmpty(settings.windowTitle) ? u"D123987X" : settings.windowTitle);

  uint64_t total = 0, available = 0;
  platform::ReadMemoryStatus(&total, &available);
  LogWriteFormat(u"メモリ総量:%.2fMB  空きメモリ領域:%.2fMB ", total / 1048576.0, available / 1048576.0);
  if (TimerLibraryLoaded() && LogFileEnabled()) {
    char16_t line[64];
    size_t n = FormatText(line, 64, u"%.2fMB\n", available / 1048576.0);
    platform::DebugOutput(line, n);
  }

  WatchForLostDisplay();
  r.videoStarted = platform::StartVideo();
  platform::DisplayMode desktop = platform::GetDesktopDisplayMode();
  r.desktopWidth = desktop.width;
  r.desktopHeight = desktop.height;
  r.desktopBits = desktop.bitsPerPixel;
  r.desktopRecorded = true;

  BeginTimerPeriod(r);
  ChooseTimer();

  // No screen saver while the engine runs; CloseMainWindow lets it run again.
  platform::AllowScreenSaver(false);

  // There is no OEM code page here: the character set of everything else applies.
  r.charSet = 1;
  r.codePage = 0;

  LogWrite(u"ソフトの二重起動検査... ");
  r.instanceToken = platform::ClaimInstance(settings.windowClassName);
  if (r.instanceToken == -1) {
    LogWrite(u"二重起動されています、ソフトを終了します\n");
    Activity().quitRequested = true;
    r.creatingWindow = false;
    return -1;
  }
  LogWrite(u"二重起動はされていませんでした\n");

  // Window classes need no registration here; the class name lives on in the claim above.
  LogWrite(u"ウインドウクラスを登録します... ");
  LogWrite(u"登録に成功しました\n");

  if (IsEmpty(settings.windowTitle)) Copy(settings.windowTitle, 256, u"Vexil");

  platform::SetSentMessageHandler(SentMessage);
  int width = ClientWidth(), height = ClientHeight();
  if (vx::graphics::Output().windowed) {
    LogWrite(u"ウインドウモード起動用のウインドウを作成します\n");
    // The frame is known only once the window exists; ApplyWindowStyle centres it again then.
    int x = (r.desktopWidth - width) / 2, y = (r.desktopHeight - height) / 2;
    if (r.videoStarted) r.mainWindow = platform::CreateWindow(settings.windowTitle, x, y, width, height, false);
  } else {
    LogWrite(u"フルスクリーンモード用のウインドウを作成します\n");
    if (r.videoStarted) r.mainWindow = platform::CreateWindow(settings.windowTitle, 0, 0, width, height, true);
  }
  graphics::Output().window = r.mainWindow;
  if (!r.mainWindow) {
    Activity().quitRequested = true;
    r.creatingWindow = false;
    LogWrite(u"ウインドウの作成に失敗しました\n");
    std::u16string reason = platform::Utf8ToUtf16(platform::VideoError());
    LogWriteFormat(u"\t%s", reason.c_str());
    return -1;
  }

  LogWrite(u"ウインドウの作成に成功しました\n");
  platform::ShowWindow(r.mainWindow);
  MainWindowProc(r.mainWindow, WM_PAINT, 0, 0);

  r.closePosted = false;
  r.windowDestroyed = false;
  Activity().active = true;

  if (!vx::graphics::Output().windowed) {
    LogWrite(u"カーソルを不可視にしました\n");
    platform::SetCursorVisible(false);
  }

  LogWrite(u"ＩＭＥを無効にしました\n");
  if (Libraries().enableIme) Libraries().enableIme(r.mainWindow, 0);

  RecordRects(r);
  r.cursorShow = vx::graphics::Output().windowed ? 1 : 0;
  ApplyCursorSetting(r);

  Activity().ending = false;
  platform::RaiseWindow(r.mainWindow);
  FitWindowToScreen();

  if (files::StartLoadWorkers(ProcessorCount()) < 0) {
    LogWrite(u"非同期読み込み処理を行うスレッドの立ち上げに失敗しました\n");
    Activity().quitRequested = true;
    r.creatingWindow = false;
    return -1;
  }
  r.creatingWindow = false;
  return 0;
}

int CloseMainWindow() {
  EngineRuntime& r = Runtime();
  if (!r.mainWindow) {
    // A start that failed before the window existed still undoes what it set up.
    files::StopLoadWorkers();
    files::TermFileHandleType();
    EndTimerPeriod(r);
    return 0;
  }
  platform::AllowScreenSaver(true);
  if (Libraries().enableIme) Libraries().enableIme(r.mainWindow, 1);
  r.cursorShow = 1;
  if (!r.cursorShown) ApplyCursorSetting(r);

  if (!r.closePosted && platform::IsWindowAlive(r.mainWindow)) {
    r.closePosted = true;
    platform::PostWindowMessage(r.mainWindow, WM_CLOSE, 0, 0);
  }
  while (platform::IsWindowAlive(r.mainWindow) && !r.windowDestroyed)
    if (PumpBody() == -1) break;
  if (r.instanceToken >= 0) platform::ReleaseInstance(r.instanceToken);
  r.instanceToken = -1;

  // Text input would be reset here; it is not built.
  files::StopLoadWorkers();
  files::TermFileHandleType();
  EndTimerPeriod(r);
  return 0;
}

void DestroyMainWindowNow() {
  EngineRuntime& r = Runtime();
  if (!platform::IsWindowAlive(r.mainWindow)) return;
  MainWindowProc(r.mainWindow, WM_DESTROY, 0, 0);
  platform::DestroyWindow(r.mainWindow);
}

int ApplyActivation(int32_t wParam, bool fromActivateApp) {
  EngineRuntime& r = Runtime();
  if (r.creatingWindow) {
    Activity().active = (wParam & 0xffff) != 0;
    return 0;
  }
  bool active = (wParam & 0xffff) != 0 && ((static_cast<uint32_t>(wParam) >> 16) & 0xffff) == 0;
  if (active == Activity().active) return 0;
  Activity().active = active;
  if (active) {
    // A device lost while the window was in the background is made again with everything
    // on it; full screen always starts again. Movies would resume here.
    graphics::GraphicsDevice& device = graphics::Device();
    if (vx::graphics::Output().windowed) {
      if (graphics::HasDevice() && device.device->TestCooperativeLevel() < 0) RestoreLostDevice();
    } else if (r.engineStarted && graphics::Initialised()) {
      RestoreLostDevice();
    }
    SetSoundsPaused(0);
    ReacquireInputDevices();
  } else if (!vx::graphics::Output().windowed) {
    // Full screen: the device resources that a lost device invalidates go first. The
    // desktop keeps its mode here, so only the window goes.
    if (graphics::Initialised()) graphics::ReleaseDeviceResources();
    platform::MinimiseWindow(r.mainWindow);
    ReacquireInputDevices();
  } else {
    // Movies would pause here.
    SetSoundsPaused(1);
    ReacquireInputDevices();
  }
  // Pad effects have no playing state to refresh.
  return 0;
}

int FitWindowToScreen() {
  EngineRuntime& r = Runtime();
  if (!platform::IsWindowAlive(r.mainWindow)) return 0;
  int width = ClientWidth(), height = ClientHeight();
  platform::ScreenRect client = platform::GetClientScreenRect(r.mainWindow);
  if (!platform::IsWindowMinimised(r.mainWindow) &&
      (client.right - client.left != width || client.bottom - client.top != height))
    platform::MoveClientArea(r.mainWindow, client.left, client.top, width, height);
  RecordRects(r);
  if (vx::graphics::Output().windowed && !r.styleApplied) {
    r.styleApplied = true;
    ApplyWindowStyle();
  }
  return 0;
}

int ApplyWindowStyle() {
  EngineRuntime& r = Runtime();
  if (!platform::IsWindowAlive(r.mainWindow)) return 0;
  int width = ClientWidth(), height = ClientHeight();
  if (vx::graphics::Output().windowed) {
    LogWrite(u"ウインドウスタイルをウインドウモード用に変更します... ");
    platform::SetWindowFullScreenStyle(r.mainWindow, false);
    platform::ScreenRect frame = platform::GetFrameInsets(r.mainWindow);
    int outerWidth = width + frame.left + frame.right;
    int outerHeight = height + frame.top + frame.bottom;
    int x = (r.desktopWidth - outerWidth) / 2 + frame.left;
    int y = (r.desktopHeight - outerHeight) / 2 + frame.top;
    // Keep the client area on the display even when the window is larger than it.
    if (x < 0) x = 0;
    if (y < 0) y = 0;
    platform::MoveClientArea(r.mainWindow, x, y, width, height);
    r.cursorShow = 1;
    ApplyCursorSetting(r);
    LogWrite(u"完了\n");
  } else {
    LogWrite(u"ウインドウスタイルをフルスクリーンモード用に変更します... ");
    platform::SetWindowFullScreenStyle(r.mainWindow, true);
    platform::MoveClientArea(r.mainWindow, 0, 0, width, height);
    platform::ShowWindow(r.mainWindow);
    r.cursorShow = 0;
    ApplyCursorSetting(r);
    LogWrite(u"完了\n");
  }
  RecordRects(r);
  return 0;
}

void BringToForeground(VexilWindow* window, int topmost) {
  platform::RaiseWindow(window);
  if (topmost == 1) platform::SetWindowTopmost(window, true);  // z-order only
}

}  // namespace vx

int GetDesktopState(int* width, int* height, int* colourBits) {
  const vx::EngineRuntime& r = vx::Runtime();
  int w = 0, h = 0, bits = 0;
  if (r.engineStarted && r.desktopRecorded) {
    w = r.desktopWidth;
    h = r.desktopHeight;
    bits = r.desktopBits;
  } else {
    vx::platform::DisplayMode desktop = vx::platform::GetDesktopDisplayMode();
    w = desktop.width;
    h = desktop.height;
    bits = desktop.bitsPerPixel;
  }
  if (width) *width = w;
  if (height) *height = h;
  if (colourBits) *colourBits = bits;
  return 0;
}
