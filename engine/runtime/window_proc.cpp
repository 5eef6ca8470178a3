// The main window's procedure: window messages turned into engine state (active,
// minimised, quit, wheel, repaint) and the close of the window.
#include "files/files.h"
#include "graphics/graphics.h"
#include "platform/clock.h"
#include "platform/window.h"
#include "core/engine_state.h"
#include "runtime/lifecycle.h"
#include "vexil.h"

namespace vx {
namespace {

int LowWord(intptr_t value) { return static_cast<int16_t>(static_cast<uint32_t>(value) & 0xffff); }
int HighWord(intptr_t value) { return static_cast<int16_t>((static_cast<uint32_t>(value) >> 16) & 0xffff); }

intptr_t DefaultWindowProc(VexilWindow* window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  if (message == WM_CLOSE) DestroyMainWindowNow();
  return 0;
}

void RecordWindowRect(EngineRuntime& r) {
  platform::ScreenRect client = platform::GetClientScreenRect(r.mainWindow);
  platform::ScreenRect frame = platform::GetFrameInsets(r.mainWindow);
  r.windowRect = {client.left - frame.left, client.top - frame.top, client.right + frame.right,
                  client.bottom + frame.bottom};
}

void HandleActivation(EngineRuntime& r, uint32_t message, uintptr_t wParam) {
  // Loads still queued finish before the change: a restore or release of the device must
  // not run under a worker's load.
  if (!Activity().quitRequested && !r.closePosted) files::CompletePendingLoads(ProcessorCount() > 1 ? 0 : 2);
  bool fromActivateApp = message == WM_ACTIVATEAPP;
  if (!r.insidePump || r.creatingWindow || r.activationCount > kActivationQueueSize - 1) {
    ApplyActivation(static_cast<int32_t>(wParam), fromActivateApp);
    return;
  }
  int slot = (r.activationHead + r.activationCount) % kActivationQueueSize;
  r.activationQueue[slot] = {static_cast<int32_t>(wParam), fromActivateApp};
  ++r.activationCount;
}

}  // namespace

intptr_t MainWindowProc(VexilWindow* window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  EngineRuntime& r = Runtime();
  const bool windowed = vx::graphics::Output().windowed;
  switch (message) {
    case WM_DESTROY:
      LogWrite(u"ウインドウが破棄されようとしています\n");
      r.windowDestroyed = true;
      platform::PostQuitMessage(0);
      Activity().quitRequested = true;
      LogWrite(u"ソフトを終了する準備が整いました\n");
      break;

    case WM_CLOSE:
      LogWrite(u"ウインドウを閉じようとしています\n");
      DestroyMainWindowNow();
      return 0;

    case WM_MOVE:
      RecordWindowRect(r);
      if (windowed && !r.modeChangeInProgress) {
        int x = LowWord(lParam), y = HighWord(lParam);
        r.clientRect = {x, y, x + ClientWidth(), y + ClientHeight()};
      }
      // With the front screen as draw target the mask layer is switched off and back on,
      // so that it follows the window.
      if (graphics::Initialised() && graphics::Targets().renderTargets[0] == kDrawTargetFront &&
          graphics::MaskDrawing()) {
        SetMaskDrawing(0);
        SetMaskDrawing(1);
      }
      break;

    case WM_SIZE:
      RecordWindowRect(r);
      Activity().minimised = wParam == SIZE_MINIMIZED;
      // A window the player sizes (full screen, resizable) keeps the size it was given.
      if (wParam != SIZE_MAXIMIZED && !platform::PlayerSizesWindow(window)) FitWindowToScreen();
      break;

    case WM_PAINT:
      if (windowed) {
        r.inPaint = true;
        if (!r.engineStarted) {
          platform::FillWindow(window, 0x000000);
        } else if (graphics::Initialised() && graphics::Targets().renderTargets[0] == kDrawTargetBack) {
          // Drawing to the back buffer: a paint of the whole client area (the only kind
          // this window system reports) copies the back buffer now.
          r.repaintingFromBackBuffer = true;
          graphics::RepaintFromBackBuffer();
          r.repaintingFromBackBuffer = false;
          r.repaintPending = false;
        }
        r.inPaint = false;
      }
      return 0;

    case WM_ACTIVATEAPP:
      if (wParam != 0) break;
      [[fallthrough]];
    case WM_ACTIVATE:
      HandleActivation(r, message, wParam);
      break;

    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
    case WM_MBUTTONDOWN:
      r.clickedButtons |= message == WM_LBUTTONDOWN ? 1 : message == WM_RBUTTONDOWN ? 2 : 4;
      [[fallthrough]];
    case WM_SETCURSOR:
    case WM_MOUSEMOVE:
    case WM_LBUTTONUP:
    case WM_RBUTTONUP:
    case WM_MBUTTONUP:
      if (r.cursorShow == 0) {
        platform::SetCursorVisible(false);
        r.cursorShown = false;
      }
      break;

    case WM_DISPLAYCHANGE:
      if (windowed && !r.modeChangeInProgress) {
        const graphics::ScreenMode& screen = graphics::Screen();
        int bits = static_cast<int>(wParam);
        int width = LowWord(lParam) & 0xffff, height = HighWord(lParam) & 0xffff;
        int screenBits = screen.colourBits == 0 ? 16 : screen.colourBits;
        const int surfaceWidth = graphics::SurfaceWidth(), surfaceHeight = graphics::SurfaceHeight();
        bool differs = bits != screenBits || width != surfaceWidth || height != surfaceHeight;
        bool cannotFollow = bits == 24 || (bits == 8 && bits != screenBits) || width < surfaceWidth ||
                            height < surfaceHeight;
        if (differs && cannotFollow) {
          LogWrite(u"復元関数が登録されていないためか画面が２４ビットカラーに変更されたため終了します\n");
          LogWrite(u"またはスクリーンが小さすぎるためか色ビット数の違いが大きいためか終了します\n");
          if (!r.closePosted) {
            r.closePosted = true;
            platform::PostWindowMessage(window, WM_CLOSE, 0, 0);
          }
        }
      }
      break;

    case WM_TIMER:
      if (wParam == graphics::kFrontScreenTimerId) graphics::FrontScreenTimer();
      return 0;

    case WM_SYSCOMMAND:
      if ((wParam & 0xfff0) == SC_SCREENSAVE || (wParam & 0xfff0) == SC_MONITORPOWER) return 1;
      break;

    case WM_MOUSEWHEEL:
      r.wheelVertical += HighWord(static_cast<intptr_t>(wParam)) > 0 ? 1 : -1;
      break;

    case WM_MOUSEHWHEEL:
      r.wheelHorizontal += HighWord(static_cast<intptr_t>(wParam)) > 0 ? 1 : -1;
      break;

    case WM_SIZING:
      RecordWindowRect(r);
      break;

    default:
      // Keys, characters and input-method messages would go to text input, and
      // MM_MCINOTIFY to music playback; neither is built.
      break;
  }
  return DefaultWindowProc(window, message, wParam, lParam);
}

}  // namespace vx
