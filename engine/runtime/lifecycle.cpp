// Engine start-up, the message pump and shutdown, and the settings taken before start-up.
// InitEngine, PumpMessages and EndEngine run under the engine lock. The subsystems that
// start once the main window exists are rows of one table, each a start and an end.
#include <cstring>
#include <string>

#include "files/files.h"
#include "graphics/graphics.h"
#include "input/input.h"
#include "platform/clock.h"
#include "platform/display.h"
#include "platform/libraries.h"
#include "platform/signals.h"
#include "platform/startup_trace.h"
#include "platform/text.h"
#include "platform/window.h"
#include "sound/sound.h"
#include "core/engine_lock.h"
#include "core/engine_state.h"
#include "runtime/lifecycle.h"
#include "text/text.h"
#include "vexil.h"
#include "core/text16.h"

namespace vx {
namespace {

EngineRuntime gRuntime;
EngineSettings gSettings;
LibraryFunctions gFunctions;

// The libraries loaded by name, in the order EndEngine frees them.
enum LibraryIndex { kDwmapi, kUser32, kWs2_32, kImm32, kWinmm, kOle32, kComctl32, kLibraryCount };
const char16_t* const kLibraryNames[kLibraryCount] = {u"dwmapi.dll", u"User32.dll", u"ws2_32.dll",
                                                      u"Imm32.dll",  u"winmm.dll",  u"ole32.dll",
                                                      u"comctl32.dll"};
platform::SystemLibrary* gLibraries[kLibraryCount];
bool gLibraryTried[kLibraryCount];

template <typename F>
void Resolve(F* slot, LibraryIndex library, const char* name) {
  *slot = reinterpret_cast<F>(platform::GetSystemFunction(gLibraries[library], name));
}

// Loads a library once; its functions are looked up by the caller.
void LoadOnce(LibraryIndex index) {
  if (gLibraryTried[index]) return;
  gLibraryTried[index] = true;
  gLibraries[index] = platform::LoadSystemLibrary(kLibraryNames[index]);
}

void LoadStartupLibraries() {
  // Networking and input-method text are not built: their libraries load with no functions.
  LoadOnce(kWs2_32);
  LoadOnce(kImm32);
  LoadOnce(kWinmm);
  Resolve(&gFunctions.timeGetTime, kWinmm, "timeGetTime");
  Resolve(&gFunctions.timeBeginPeriod, kWinmm, "timeBeginPeriod");
  Resolve(&gFunctions.timeEndPeriod, kWinmm, "timeEndPeriod");
  Resolve(&gFunctions.timeGetDevCaps, kWinmm, "timeGetDevCaps");
  Resolve(&gFunctions.joyGetDevCaps, kWinmm, "joyGetDevCapsW");
  if (gLibraries[kWinmm]) SetTimerLibraryLoaded(true);
  LoadOnce(kOle32);
  Resolve(&gFunctions.coInitializeEx, kOle32, "CoInitializeEx");
  Resolve(&gFunctions.coUninitialize, kOle32, "CoUninitialize");
  Resolve(&gFunctions.coCreateInstance, kOle32, "CoCreateInstance");
  Resolve(&gFunctions.coTaskMemAlloc, kOle32, "CoTaskMemAlloc");
  Resolve(&gFunctions.coTaskMemFree, kOle32, "CoTaskMemFree");
  LoadOnce(kComctl32);
  Resolve(&gFunctions.initCommonControls, kComctl32, "InitCommonControls");
}

void LoadLateLibraries() {
  LoadOnce(kDwmapi);
  Resolve(&gFunctions.dwmEnableComposition, kDwmapi, "DwmEnableComposition");
  LoadOnce(kUser32);
  Resolve(&gFunctions.enableIme, kUser32, "WINNLSEnableIME");
}

void FreeLibraries() {
  for (int i = 0; i < kLibraryCount; ++i) {
    platform::FreeSystemLibrary(gLibraries[i]);
    gLibraries[i] = nullptr;
    gLibraryTried[i] = false;
  }
  gFunctions = {};
}

bool MainThread() { return platform::CurrentThreadId() == MainThreadId(); }

// What the layers below ask of the runtime, given to them before they start: the activity
// contract (its flags are written here and in the window's procedure) and the system
// functions that only the library table above can resolve.
void AttachLowerLayers() {
  AttachRuntime(RuntimeServices{PumpMessages, WaitWhileInactive});
  input::SetInputHooks(input::InputHooks{gFunctions.joyGetDevCaps});
  graphics::SetGraphicsHooks(graphics::GraphicsHooks{gFunctions.coCreateInstance, gFunctions.dwmEnableComposition});
}

// Sound decoding, then the sound device. Neither failure stops the engine: without a sound
// card every sound operation answers -1 and the program runs silently.
int StartSound() {
  InitSoundConvert();
  return InitSound();
}

void EndSoundRow() {
  EndSound();
  EndSoundConvert();
}

// The subsystems started once the main window exists. Start-up runs them from the top; a
// failing required one fails start-up, an optional one only leaves its part silent.
// Shutdown ends them in the order of endRank (lowest first), which is the order the
// engine has always taken them down in: graphics before input, input before sound.
struct Subsystem {
  const char16_t* name;
  int (*start)();
  void (*end)();
  bool required;
  int endRank;
};

const Subsystem kSubsystems[] = {
    {u"main window", CreateMainWindow, [] { CloseMainWindow(); }, true, 10},
    {u"input", InitInput, [] { EndInput(); }, true, 2},
    {u"sound", StartSound, EndSoundRow, false, 3},
    {u"graphics", StartGraphics, EndGraphics, true, 1},
};
constexpr int kSubsystemCount = sizeof kSubsystems / sizeof kSubsystems[0];
// How many rows the current start-up got through (their ends run at shutdown).
int gSubsystemsStarted = 0;

int StartSubsystems() {
  for (const Subsystem& row : kSubsystems) {
    ++gSubsystemsStarted;
    if (row.start() < 0 && row.required) return -1;
  }
  return 0;
}

void EndSubsystems() {
  // A handful of rows: a selection by rank needs no sorting or allocation.
  bool ended[kSubsystemCount] = {};
  for (int done = 0; done < gSubsystemsStarted; ++done) {
    int next = -1;
    for (int i = 0; i < gSubsystemsStarted; ++i)
      if (!ended[i] && (next < 0 || kSubsystems[i].endRank < kSubsystems[next].endRank)) next = i;
    ended[next] = true;
    kSubsystems[next].end();
  }
  gSubsystemsStarted = 0;
}

// The shutdown body: runs for a started engine, and for a start-up that failed part way
// (so that a refused or failed start leaves no window, socket or worker behind).
void ShutdownBody() {
  EngineRuntime& r = gRuntime;
  Activity().ending = true;
  // Software images, the on-screen console's font, networking, the play-a-file sound and
  // the 3D model types would end here; none of them is built.
  EndSubsystems();
  if (r.comStarted) {
    if (gFunctions.coUninitialize) gFunctions.coUninitialize();
    LogWrite(u"ＣＯＭを終了... 完了\n");
    r.comStarted = false;
  }
  r.engineStarted = false;
  while (!Activity().quitRequested && !r.windowDestroyed && platform::IsWindowAlive(r.mainWindow))
    if (PumpBody() == -1) break;
  if (platform::IsWindowAlive(r.mainWindow)) DestroyMainWindowNow();
  if (r.instanceToken >= 0) platform::ReleaseInstance(r.instanceToken);
  r.instanceToken = -1;
  if (r.videoStarted) platform::StopVideo();
  r.videoStarted = false;
  r.mainWindow = nullptr;
  graphics::Output().window = nullptr;
  if (const StreamFunctions* files = files::GetStreamFunctions(); files && files->ChDir && r.startDirectory[0])
    files->ChDir(r.startDirectory);
  files::TermArchives();
  DumpMemoryBlocks();
  FreeLibraries();
  SetTimerLibraryLoaded(false);
  // From here on the signals are the program's again.
  platform::StopWatchingQuitSignals();
}

// A SIGTERM or SIGINT is a request to end the program, taken the way a close of the main
// window is taken: the window is asked to close (it is destroyed, the quit follows and the
// pump reports the end), so the program ends through its normal ending with the exit code a
// close gives. Without a window there is nothing to close and the quit is requested at once.
void NoticeQuitSignal(EngineRuntime& r) {
  if (r.quitSignalNoticed || !platform::QuitSignalArrived()) return;
  r.quitSignalNoticed = true;
  LogWriteFormat(u"終了を求めるシグナル(%d)を受け取りました\n", platform::QuitSignalNumber());
  if (platform::IsWindowAlive(r.mainWindow) && !r.windowDestroyed) {
    if (!r.closePosted) {
      r.closePosted = true;
      platform::PostWindowMessage(r.mainWindow, WM_CLOSE, 0, 0);
    }
  } else {
    Activity().quitRequested = true;
  }
}

void FatalShutdown() {
  if (gRuntime.engineStarted || gRuntime.engineStarting) ShutdownBody();
  ReleaseEngineLockCompletely();
  DestroyEngineLock();
}

int StartupFailed() {
  ShutdownBody();
  gRuntime.engineStarting = false;
  return -1;
}

int InitEngineBody() {
  EngineRuntime& r = gRuntime;
  if (r.engineStarted) return 0;
  r.engineStarting = true;
  r.instanceToken = -1;
  SetFatalShutdown(FatalShutdown);
  // SIGTERM and SIGINT are the engine's to take while it runs (before the window system
  // starts, which then leaves handlers it finds in place alone). One that arrives during
  // start-up or a long load is noticed by the next pump.
  platform::WatchQuitSignals();
  r.quitSignalNoticed = false;

  LoadStartupLibraries();

  if (!vx::graphics::Output().windowed) {
    int w = graphics::SurfaceWidth(), h = graphics::SurfaceHeight();
    if (!DisplayHasMode(w, h) && !(w == 320 && h == 240)) ChangeWindowMode(1);
    graphics::ScreenMode& screen = graphics::Screen();
    if (!vx::graphics::Output().windowed && screen.width == 320 && screen.height == 240) screen.lowResEmulation = true;
  }
  // The movie player's lookup tables would be built here; movies are not built.

  files::InitArchives();
  SetStreamFunctions(nullptr);

  r.startDirectory[0] = 0;
  if (const StreamFunctions* files = files::GetStreamFunctions(); files && files->GetDir) {
    char16_t directory[260] = {};
    files->GetDir(directory);
    CopyText(r.startDirectory, 260, directory);
  }
  if (GetLogDirectory()[0] == 0) SetLogDirectory(r.startDirectory);

  StartLog();

  WatchForLostDisplay();
  if (vx::graphics::Output().windowed && platform::GetDesktopDisplayMode().bitsPerPixel == 24) {
    LogWrite(u"Vexilは２４ビットカラーモードに対応していません\n");
    return StartupFailed();
  }

  // The fine counter's frequency is read by the clocks themselves (ChooseTimer).
  LogSystemInformation();
  LoadLateLibraries();
  // The graph-restore function after a device loss is set to its default here (graphics).

  if (!r.comStarted) {
    LogWrite(u"ＣＯＭの初期化... ");
    int32_t result = gFunctions.coInitializeEx ? gFunctions.coInitializeEx(nullptr, 0) : -1;
    if (result < 0) {
      LogWrite(u"ＣＯＭの初期化に失敗しました\n");
    } else {
      LogWrite(u"成功しました\n");
      r.comStarted = true;
    }
  }

  AttachLowerLayers();
  if (StartSubsystems() < 0) return StartupFailed();

  LogWrite(u"文字コードバッファの初期化を行います... ");
  LogWrite(u"完了しました\n");

  r.engineStarted = true;
  if (!vx::graphics::Output().windowed) BringToForeground(r.mainWindow, 0);
  SelectDrawTarget(kDrawTargetBack);
  SelectDrawTarget(kDrawTargetFront);
  r.engineStarting = false;
  return 0;
}

}  // namespace

EngineRuntime& Runtime() { return gRuntime; }
EngineSettings& Settings() { return gSettings; }
const LibraryFunctions& Libraries() { return gFunctions; }

bool DisplayHasMode(int width, int height) {
  platform::DisplayMode modes[256];
  int count = platform::GetDisplayModes(modes, 256);
  for (int i = 0; i < count && i < 256; ++i)
    if (modes[i].width == width && modes[i].height == height) return true;
  return false;
}

int ClientWidth() { return graphics::SurfaceWidth() * graphics::WindowScale(); }
int ClientHeight() { return graphics::SurfaceHeight() * graphics::WindowScale(); }

int PumpBody() {
  EngineRuntime& r = gRuntime;
  if (r.pumpTailGuard) return 0;
  r.insidePump = true;
  NoticeQuitSignal(r);
  if (!r.mainWindow) {
    r.insidePump = false;
    return Activity().quitRequested ? -1 : 0;
  }

  int dispatched = 0;
  bool passDone = false;
  for (;;) {
    // An inactive window keeps the pump here: a signal must still reach it.
    NoticeQuitSignal(r);
    bool active = Activity().active && !Activity().minimised;
    if ((r.closePosted || r.activationCount > 0 || active) && (passDone || Activity().quitRequested)) break;
    passDone = true;
    if (!active) {
      platform::SleepMilliseconds(1);
      // A pending repaint of the inactive window is copied from the back buffer.
      if (r.repaintPending && platform::MonotonicMilliseconds() - r.repaintTime > 64) {
        r.repaintingFromBackBuffer = true;
        graphics::RepaintFromBackBuffer();
        r.repaintingFromBackBuffer = false;
        r.repaintPending = false;
      }
    }

    bool leave = false;
    platform::WindowMessage message;
    while (platform::PeekWindowMessage(&message, false)) {
      if (message.message == WM_ACTIVATEAPP && vx::graphics::Output().windowed) Activity().active = (message.wParam & 0xffff) != 0;
      if (Activity().quitRequested) {
        leave = true;
        break;
      }
      platform::PeekWindowMessage(&message, true);
      if (message.message == WM_QUIT) Activity().quitRequested = true;
      if (message.window && platform::IsWindowAlive(message.window))
        MainWindowProc(message.window, message.message, message.wParam, message.lParam);
      if (++dispatched == 5) {
        dispatched = 0;
        passDone = true;
        break;
      }
      passDone = false;
    }
    if (leave) break;

    if (!(Activity().active && !Activity().minimised)) {
      // Networking would run here.
      sound::PumpStreamStep();
      files::ProcessMainThreadRequests();
      platform::SleepMilliseconds(24);
    }
    if (Activity().quitRequested || !MainThread()) break;
  }

  // No menu exists, so the full-screen menu step is empty.
  if (!r.closePosted) {
    while (r.activationCount > 0) {
      ActivationChange change = r.activationQueue[r.activationHead];
      r.activationHead = (r.activationHead + 1) % kActivationQueueSize;
      --r.activationCount;
      ApplyActivation(change.wParam, change.fromActivateApp);
    }
  }
  sound::PumpStreamStep();
  if (!Activity().quitRequested) files::ProcessMainThreadRequests();
  UpdateKeyboardState(0);
  // Pad effects and networking have nothing to update here.
  r.pumpTailGuard = true;
  // Character input (text input) is not built.
  r.pumpTailGuard = false;
  r.insidePump = false;
  return Activity().quitRequested ? -1 : 0;
}

}  // namespace vx

int InitEngine() {
  if (vx::Runtime().engineStarted) return 0;
  vx::LockEngine();
  int result = vx::InitEngineBody();
  vx::platform::TraceStartupStep("engine started");
  vx::UnlockEngine();
  // A failed start has been taken down again, the lock's waiting slots with it.
  if (result < 0) vx::DestroyEngineLock();
  return result;
}

int PumpMessages() {
  vx::LockEngine();
  int result = vx::PumpBody();
  vx::UnlockEngine();
  return result;
}

int EndEngine() {
  if (!vx::Runtime().engineStarted) return 0;
  vx::LockEngine();
  if (vx::Runtime().engineStarted) vx::ShutdownBody();
  vx::UnlockEngine();
  vx::DestroyEngineLock();
  return 0;
}

int WatchQuitSignals(int on) {
  if (on)
    vx::platform::WatchQuitSignals();
  else
    vx::platform::StopWatchingQuitSignals();
  return 0;
}

int QuitSignalArrived() { return vx::platform::QuitSignalArrived() ? 1 : 0; }

int WaitWhileInactive() {
  vx::EngineRuntime& r = vx::Runtime();
  auto active = [] { return vx::Activity().active && !vx::Activity().minimised; };
  if (vx::graphics::Presenting() || r.inPaint || r.repaintingFromBackBuffer || active() ||
      !vx::platform::IsWindowAlive(r.mainWindow) || vx::Activity().quitRequested)
    return 0;
  while (PumpMessages() != -1 && !active()) {
  }
  return 0;
}

VexilWindow* GetMainWindow() { return vx::Runtime().mainWindow; }

int ChangeWindowMode(int windowed) {
  vx::EngineRuntime& r = vx::Runtime();
  bool want = windowed != 0;
  LogWrite(u"ChangeWindowMode実行 \n");
  if (want == vx::graphics::Output().windowed) return 0;
  if (r.engineStarted && !want) {
    vx::graphics::ScreenMode& screen = vx::graphics::Screen();
    int w = vx::graphics::SurfaceWidth(), h = vx::graphics::SurfaceHeight();
    bool lowRes = screen.width == 320 && screen.height == 240;
    if (!lowRes && !vx::DisplayHasMode(w, h)) return -1;
    if (lowRes) screen.lowResEmulation = true;
  }
  vx::graphics::Output().windowed = want;
  LogWrite(want ? u"ウインドウモードフラグが立てられました\n" : u"ウインドウモードフラグが倒されました\n");
  if (!r.engineStarted) return 0;
  r.modeChangeInProgress = true;
  vx::ApplyWindowStyle();
  // The screen is made again for the new mode.
  int result = vx::ChangeScreenMode(-1, -1, -1, 1, -1);
  r.modeChangeInProgress = false;
  return result < 0 ? -1 : 0;
}

int SetWindowTitle(const char16_t* title) {
  vx::CopyText(vx::Settings().windowTitle, 256, title);
  VexilWindow* window = vx::Runtime().mainWindow;
  if (vx::platform::IsWindowAlive(window)) vx::platform::SetWindowTitle(window, vx::Settings().windowTitle);
  return 0;
}

int SetWindowScale(int scale) {
  if (scale < 1 || scale > kMaxWindowScale) return -1;
  vx::graphics::Output().scale = scale;
  if (vx::platform::IsWindowAlive(vx::Runtime().mainWindow)) vx::FitWindowToScreen();
  return 0;
}

int SetMainWindowClassName(const char16_t* name) {
  vx::CopyText(vx::Settings().windowClassName, 256, name);
  return 0;
}

int SetScreenMode(int width, int height, int colourBits, int refreshRate) {
  if (width <= 0 || height <= 0 || (colourBits != 8 && colourBits != 16 && colourBits != 32)) return -1;
  vx::graphics::ScreenMode& screen = vx::graphics::Screen();
  if (!vx::Runtime().engineStarted) {
    screen.width = width;
    screen.height = height;
    screen.colourBits = colourBits;
    screen.refreshRate = refreshRate;
    return 0;
  }
  // Running: the device is made again for the new mode and the window follows it.
  const vx::graphics::ScreenMode before = screen;
  vx::EngineRuntime& r = vx::Runtime();
  r.modeChangeInProgress = true;
  vx::ChangeScreenMode(width, height, colourBits, 0, refreshRate);
  vx::ApplyWindowStyle();
  r.modeChangeInProgress = false;
  const bool windowed = vx::graphics::Output().windowed;
  const int shownWidth = screen.lowResEmulation ? 320 : screen.width;
  const int shownHeight = screen.lowResEmulation ? 240 : screen.height;
  if (shownWidth == width && shownHeight == height &&
      (!windowed || (screen.colourBits == colourBits && screen.refreshRate == refreshRate)))
    return 0;
  const bool changed = before.width != screen.width || before.height != screen.height ||
                       before.colourBits != screen.colourBits || before.refreshRate != screen.refreshRate;
  const bool fallback = screen.width == 640 && screen.height == 480 &&
                        (!windowed || (screen.colourBits == 16 && screen.refreshRate == 0));
  return changed && fallback ? -2 : -1;
}

int GetScreenSize(int* width, int* height) {
  if (width) *width = vx::graphics::ShownWidth();
  if (height) *height = vx::graphics::ShownHeight();
  return 0;
}

int ShowYesNoMessageBox(VexilWindow* owner, const char16_t* text, const char16_t* caption) {
  const vx::platform::Answer answer = vx::platform::AskYesNo(owner, text, caption);
  if (answer == vx::platform::Answer::NotShown) {
    // Unasked counts as No; the log says why the question never appeared.
    const std::u16string reason = vx::platform::Utf8ToUtf16(vx::platform::VideoError());
    LogWriteFormat(u"メッセージボックスを表示できませんでした: %s", reason.c_str());
  }
  return answer == vx::platform::Answer::Yes ? 1 : 0;
}
