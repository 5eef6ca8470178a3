// Text drawing on a started engine (SDL's dummy video driver): the game's four strings per
// frame with their glyphs cached, and the first draw of 100 new Japanese characters
// (rasterising each and uploading its cell) in a fresh font.
// Target: GameStrings under 20 µs per frame.
//
//   bench_text_draw [benchmark flags]
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/text.h"
#include "vexil.h"

namespace {

bool Start() {
  static bool started = false;
  if (started) return true;
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  SetScreenMode(400, 600, 32, 60);
  ChangeWindowMode(1);
  SetWindowTitle(u"Prismdrop bench");
  SetMainWindowClassName((u"VexilTextBench" + vx::platform::Utf8ToUtf16(std::to_string(::getpid()).c_str())).c_str());
  EnableLogFile(0);
  SetWaitVSync(0);
  started = InitEngine() == 0 && SelectDrawTarget(kDrawTargetBack) == 0;
  return started;
}

// What the game draws every frame (the batch is flushed so the draws are really made).
void GameStrings(benchmark::State& state) {
  if (!Start()) return state.SkipWithError("start-up failed");
  const uint32_t yellow = MakeColor(255, 255, 0), white = MakeColor(255, 255, 255);
  int score = 1200;
  for (auto _ : state) {
    DrawTextFormat(300, 20, yellow, u"Next");
    DrawTextFormat(300, 120, yellow, u"Hold");
    DrawTextFormat(300, 220, yellow, u"Score");
    DrawTextFormat(300, 240, white, u"%010d", score);
    FlushBatch();
    score = score == 1209 ? 1200 : score + 1;
  }
}
BENCHMARK(GameStrings)->Unit(benchmark::kMicrosecond);

// The text layer's own part of the frame: the same strings formatted, prepared and laid out
// (every glyph looked up) without rasterising, which the software device does per pixel.
void GameStringsLayout(benchmark::State& state) {
  if (!Start()) return state.SkipWithError("start-up failed");
  char16_t score[16];
  const Handle font = GetDefaultFont();
  int value = 1200, width = 0;
  for (auto _ : state) {
    width += RenderGlyphRun(0, 300, 20, 0, 1, 1, u"Next", 0, nullptr, nullptr, font, 0, -1, 0, nullptr);
    width += RenderGlyphRun(0, 300, 120, 0, 1, 1, u"Hold", 0, nullptr, nullptr, font, 0, -1, 0, nullptr);
    width += RenderGlyphRun(0, 300, 220, 0, 1, 1, u"Score", 0, nullptr, nullptr, font, 0, -1, 0, nullptr);
    for (int i = 9, v = value; i >= 0; --i, v /= 10) score[i] = static_cast<char16_t>(u'0' + v % 10);
    score[10] = 0;
    width += RenderGlyphRun(0, 300, 240, 0, 1, 1, score, 0, nullptr, nullptr, font, 0, -1, 0, nullptr);
    value = value == 1209 ? 1200 : value + 1;
  }
  benchmark::DoNotOptimize(width);
}
BENCHMARK(GameStringsLayout)->Unit(benchmark::kMicrosecond);

// 100 characters never drawn before in a new font: each is rasterised and uploaded once.
void FirstDrawOfJapanese(benchmark::State& state) {
  if (!Start()) return state.SkipWithError("start-up failed");
  std::u16string text;
  for (int i = 0; i < 100; ++i) text += static_cast<char16_t>(0x4E00 + i * 37);
  for (auto _ : state) {
    state.PauseTiming();
    const Handle font = CreateFontToHandle(nullptr, nullptr, 16, -1, kFontTypeNormal, -1, -1, 0);
    state.ResumeTiming();
    DrawTextWithFont(0, 300, text.c_str(), MakeColor(255, 255, 255), font);
    FlushBatch();
    state.PauseTiming();
    DeleteFontHandle(font);
    state.ResumeTiming();
  }
}
BENCHMARK(FirstDrawOfJapanese)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  EndEngine();
  return 0;
}
