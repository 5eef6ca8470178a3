// The sequences that span the subsystems (a restore after a lost device, a screen-mode
// change, a change between window and full screen), read back from the log: each layer's
// steps run, and run in this order. The figures in the lines (times, sizes, addresses) are
// masked; the texts are the log's own.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "files/load_queue.h"
#include "runtime/lifecycle.h"
#include "support/engine_session.h"

namespace {

class Sequences : public EngineSession {
 protected:
  void SetUp() override {
    EngineSession::SetUp();
    ASSERT_EQ(InitEngine(), 0);
    // A font with a glyph cache on the device, so that its restore has something to do.
    font_ = CreateFontToHandle(nullptr, u"", 20, 3, 0, -1, -1, 0, -1, 0);
    ASSERT_GE(font_, 0);
    ASSERT_EQ(DrawTextWithFont(0, 0, u"A", MakeColor(255, 255, 255), font_), 0);
    from_ = LogText().size();
  }

  // The lines written since SetUp, with every run of digits read as "#".
  std::vector<std::string> NewLines() const {
    std::istringstream in(LogText().substr(from_));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) lines.push_back(std::regex_replace(line, std::regex("[0-9]+"), "#"));
    return lines;
  }

  static std::string Joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    return all;
  }

  int font_ = -1;
  size_t from_ = 0;
};

// Each step is the start of a line; the steps must appear in this order (other lines, such
// as the device's report, may come between them).
void ExpectSteps(const std::vector<std::string>& lines, const std::vector<std::string>& steps) {
  size_t at = 0;
  for (const std::string& step : steps) {
    while (at < lines.size() && lines[at].rfind(step, 0) != 0) ++at;
    ASSERT_LT(at, lines.size()) << "missing or out of order: " << step;
    ++at;
  }
}

int CountStarting(const std::vector<std::string>& lines, const std::string& start) {
  int n = 0;
  for (const std::string& line : lines) n += line.rfind(start, 0) == 0;
  return n;
}

// Device released, input let go and taken again, device made again, graphs restored; the
// fonts live on (their caches are drawn again on first use).
TEST_F(Sequences, RestoreAfterALostDevice) {
  ASSERT_EQ(vx::RestoreLostDevice(), 0);
  const std::vector<std::string> lines = NewLines();
  ExpectSteps(lines, {"T:Direct#DDevice# の解放 #", "T:Direct#D# DLL の解放 #", "T:入力関連の終了処理... 完了",
                      "T:入力関連の初期化をしました", "T:DirectDraw オブジェクトの取得を行います....  成功",
                      "T:IDirect#DDevice#Ex オブジェクトを取得します.... ", "T:Ｚバッファを作成します.... 成功",
                      "T:グラフィックを復帰します", "T:グラフィックの復帰が完了しました"});
  EXPECT_EQ(CountStarting(lines, "T:フォントの初期化"), 0) << Joined(lines);
  EXPECT_EQ(IsValidFont(font_), 1);
  EXPECT_EQ(DrawTextWithFont(0, 0, u"A", MakeColor(255, 255, 255), font_), 0);
}

// The device is taken down and made again inside the change's own indented block; the fonts
// are made again for it without starting over, and the window is fitted to the new size.
TEST_F(Sequences, ScreenModeChange) {
  ASSERT_EQ(SetScreenMode(640, 480, 32, 60), 0);
  const std::vector<std::string> lines = NewLines();
  ExpectSteps(lines, {"T:画面モード変更処理を開始します", "T:\tDirect#DDevice# の解放 #",
                      "T:\tDirect#D# DLL の解放 #", "T:\tDirectDraw オブジェクトの取得を行います....  成功",
                      "T:\tＺバッファを作成します.... 成功", "T:画面モード変更処理は正常に終了しました",
                      "T:ウインドウスタイルをウインドウモード用に変更します... 完了"});
  EXPECT_EQ(CountStarting(lines, "T:フォントの初期化"), 0) << Joined(lines);
  EXPECT_EQ(CountStarting(lines, "T:入力関連"), 0) << Joined(lines);
  int width = 0, height = 0;
  GetScreenSize(&width, &height);
  EXPECT_EQ(width, 640);
  EXPECT_EQ(height, 480);
  EXPECT_EQ(IsValidFont(font_), 1);
  EXPECT_EQ(DrawTextWithFont(0, 0, u"A", MakeColor(255, 255, 255), font_), 0);
}

// A restore first lets the queued asynchronous loads finish, on the device they started
// with, serving what their workers hand to the main thread meanwhile: the load queued here
// can only finish once the main thread has performed its request, which it asks for only
// after a while. In a child process with an alarm, so a hang fails the test instead of
// stalling the suite.
std::atomic<int> gMainThreadResult{0};
std::atomic<bool> gDeviceThereWhenServed{false};

void LoadNeedingTheMainThread(vx::files::LoadRequest*) {
  usleep(50 * 1000);
  vx::files::MainThreadRequest request{};
  request.perform = [](vx::files::MainThreadRequest*) {
    gDeviceThereWhenServed = vx::graphics::HasDevice();
    return 7;
  };
  gMainThreadResult = vx::files::PostToMainThread(&request);
}

class RestoreWithLoads : public EngineSession {};

TEST_F(RestoreWithLoads, RestoreWaitsForQueuedLoads) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        alarm(30);
        // Started in the child: its load workers are threads of this process.
        if (InitEngine() != 0) std::_Exit(2);
        vx::files::LoadRequest* request = vx::files::AllocLoadRequest(0);
        request->perform = LoadNeedingTheMainThread;
        vx::files::QueueLoadRequest(request, "RestoreTest");
        vx::RestoreLostDevice();
        const bool completed =
            vx::files::PendingLoadCount() == 0 && gMainThreadResult == 7 && gDeviceThereWhenServed;
        std::fprintf(stderr, "pending %d, result %d, device there %d\n", vx::files::PendingLoadCount(),
                     gMainThreadResult.load(), gDeviceThereWhenServed.load() ? 1 : 0);
        EndEngine();
        std::_Exit(completed ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
