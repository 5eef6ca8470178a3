// The sequences that span the subsystems. Each subsystem knows its own steps; the order in
// which they run when the device is lost, the screen mode changes or graphics starts and
// ends with the fonts on it is written here, once, and nowhere below.
#include "core/engine_state.h"
#include "files/files.h"
#include "graphics/graphics.h"
#include "runtime/lifecycle.h"
#include "text/text.h"
#include "vexil.h"

namespace vx {

// Fonts draw through graphs, so they start once the device and the draw targets exist and
// end before them. Across a screen-mode change they live on (ChangeScreenMode remakes them).
int StartGraphics() {
  if (graphics::InitGraphics() < 0) return -1;
  text::InitFonts();
  return 0;
}

void EndGraphics() {
  if (graphics::Initialised()) text::TermFonts();
  graphics::TermGraphics();
}

void ReacquireInput() {
  EndInput();
  InitInput();
}

// A device lost in the background (or a full screen given up) comes back with every graph,
// mask and font cache on it, the drawing settings and the draw target as they were.
int RestoreLostDevice() {
  if (!graphics::Initialised()) return -1;
  // Loads under way finish first (on the old device), with what their workers hand to the
  // main thread served meanwhile.
  files::CompletePendingLoads(ProcessorCount() > 1 ? 0 : 2);
  const graphics::DeviceRestore saved = graphics::ReleaseForRestore();
  ReacquireInput();
  if (graphics::RecreateDevice(saved) < 0) return -1;
  // The glyph caches were graphs of the old device: they are drawn again on first use.
  text::RestoreFontCaches();
  graphics::FinishRestore(saved);
  return 0;
}

// The device is made again for the new mode and the window fitted to its size; the fonts
// are made again for it, then the messages that the change sent are let through.
int ChangeScreenMode(int width, int height, int colourBits, int force, int refreshRate) {
  graphics::FlushBatch();
  graphics::ScreenMode want{};
  if (!graphics::PlanScreenMode(width, height, colourBits, force, refreshRate, &want)) return 0;

  LogWrite(u"画面モード変更処理を開始します\n");
  LogIndent();
  if (!graphics::Initialised()) {
    LogUnindent();
    return 0;
  }
  const int32_t target = graphics::Targets().renderTargets[0];
  graphics::ReopenScreen(want);
  if (graphics::Windowed()) FitWindowToScreen();
  RecreateAllFonts();
  LogUnindent();
  LogWrite(u"画面モード変更処理は正常に終了しました\n");
  PumpMessages();
  graphics::SelectTargetAfterModeChange(target);
  return 0;
}

}  // namespace vx
