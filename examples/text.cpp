// Text on the engine: the game's four strings in the default font, every font type at
// several sizes, Japanese text, a vertical line and a counter that changes every frame.
// Escape or the window's close box ends it.
//
//   example_text [--frames N]
//     --frames N   ends by itself after N frames (0, the default: runs until closed)
#include <cstdlib>
#include <cstring>

#include "vexil.h"

int main(int argc, char** argv) {
  int frames = 0;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--frames") == 0 && i + 1 < argc) frames = std::atoi(argv[++i]);
  SetScreenMode(400, 600, 32, 60);
  ChangeWindowMode(1);
  SetWindowTitle(u"Vexil text");
  SetMainWindowClassName(u"VexilTextExample");
  EnableLogFile(0);
  if (InitEngine() < 0) return 1;
  SelectDrawTarget(kDrawTargetBack);

  struct Sample {
    int type, size, edge;
    const char16_t* label;
  };
  const Sample samples[] = {
      {kFontTypeNormal, 12, 1, u"plain 12"},      {kFontTypeNormal, 20, 1, u"plain 20"},
      {kFontTypeEdge, 16, 1, u"edge 16"},         {kFontTypeEdge, 24, 3, u"edge 24"},
      {kFontTypeAntialias, 16, 1, u"antialias 16"}, {kFontTypeAntialias, 28, 1, u"antialias 28"},
      {kFontTypeAntialiasEdge, 20, 2, u"both 20"}, {kFontTypeAntialiasEdge, 32, 4, u"both 32"},
  };
  constexpr int kSampleCount = sizeof samples / sizeof samples[0];
  Handle fonts[kSampleCount];
  for (int i = 0; i < kSampleCount; ++i)
    fonts[i] = CreateFontToHandle(nullptr, nullptr, samples[i].size, -1, samples[i].type, -1, samples[i].edge, 0);
  const Handle japanese = CreateFontToHandle(nullptr, nullptr, 24, 4, kFontTypeAntialias, -1, -1, 0);

  const uint32_t yellow = MakeColor(255, 255, 0), white = MakeColor(255, 255, 255);
  const uint32_t red = MakeColor(220, 40, 40), blue = MakeColor(40, 80, 220);
  for (int frame = 0; frames == 0 || frame < frames; ++frame) {
    if (PumpMessages() < 0 || IsKeyPressed(KeyCode::Escape)) break;
    ClearScreen();
    DrawTextFormat(20, 10, yellow, u"Score");
    DrawTextFormat(20, 30, white, u"%010d", frame * 7);
    DrawTextFormat(260, 10, yellow, u"Next");
    DrawTextFormat(260, 30, yellow, u"Hold");
    int y = 70;
    for (int i = 0; i < kSampleCount; ++i) {
      DrawTextWithFont(20, y, samples[i].label, white, fonts[i], (samples[i].type & 1) ? red : 0);
      DrawTextWithFont(230, y, u"Ag09", yellow, fonts[i], (samples[i].type & 1) ? blue : 0);
      y += samples[i].size + 2 * samples[i].edge + 8;
    }
    DrawTextWithFont(20, y + 10, u"落ち物パズル「プリズム」", white, japanese);
    DrawTextWithFont(20, y + 44, u"ひらがな・カタカナ・漢字", MakeColor(120, 220, 255), japanese);
    DrawTextWithFont(360, 70, u"縦書きの文字", white, japanese, 0, 1);
    FlipScreen();
  }
  EndEngine();
  return 0;
}
