// Start-up, shutdown, the message pump and the engine lock on SDL's dummy video driver.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <unistd.h>

#include "files/load_queue.h"
#include "platform/clock.h"
#include "platform/window.h"
#include "core/engine_lock.h"
#include "support/engine_session.h"
using namespace vx;
using namespace vx::files;

namespace {

using vx::platform::PendingMessageCount;
using vx::platform::PostWindowMessage;

// Test fixture built on EngineSession, which also supplies the className_ used by the instance
// test.
class Lifecycle : public EngineSession {
 protected:
  // Pumps until SDL's start-up events are handled and the queue is empty.
  void Drain() {
    // Always pumps at least three times so SDL's start-up events arrive, then keeps pumping while
    // messages wait, up to 20 times. The queue must end empty so that later counts start from
    // zero.
    for (int i = 0; i < 20 && (i < 3 || PendingMessageCount() > 0); ++i) ASSERT_EQ(PumpMessages(), 0);
    ASSERT_EQ(PendingMessageCount(), 0u);
  }
};

TEST_F(Lifecycle, SecondInitEngineReturnsZeroAndChangesNothing) {
  ASSERT_EQ(InitEngine(), 0);
  VexilWindow* window = GetMainWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(InitEngine(), 0);
  EXPECT_EQ(GetMainWindow(), window);
  // A second InitEngine must not make another window, so the success line appears only once.
  EXPECT_EQ(Count(LogText(), "ウインドウの作成に成功しました"), 1);
}

TEST_F(Lifecycle, EndEngineWithoutStartReturnsZero) {
  EXPECT_EQ(EndEngine(), 0);
  EXPECT_EQ(GetMainWindow(), nullptr);
  // With no window and no quit posted, the pump has nothing to do and reports 0.
  EXPECT_EQ(PumpMessages(), 0);  // no window, no quit: nothing to do
}

TEST_F(Lifecycle, StartupLogsItsStepsInOrderAndShutdownEndsWithEmptyDump) {
  ASSERT_EQ(InitEngine(), 0);
  EXPECT_EQ(EndEngine(), 0);
  EXPECT_EQ(GetMainWindow(), nullptr);
  std::string log = LogText();
  const char* order[] = {"システムの情報を出力します", "論理プロセッサの数 : ", "ＯＳ  ",
                         "ＣＯＭの初期化... 成功しました", "メモリ総量:",
                         "ソフトの二重起動検査... 二重起動はされていませんでした",
                         "ウインドウモード起動用のウインドウを作成します", "ウインドウの作成に成功しました",
                         "入力関連の初期化をしました", "文字コードバッファの初期化を行います... 完了しました",
                         "入力関連の終了処理... 完了", "ウインドウを閉じようとしています",
                         "ウインドウが破棄されようとしています", "ＣＯＭを終了... 完了", "Alloc memory dump"};
  // Each line is searched for from where the previous one was found, so a line that is present but
  // out of order fails.
  size_t at = 0;
  for (const char* line : order) {
    size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
    at = found;
  }
  // The dump must report no allocations left, and the first "T:" line after it must also be the
  // last one in the log.
  EXPECT_NE(log.find("Alloc num:0"), std::string::npos) << log;
  // The memory dump is the last thing written.
  EXPECT_EQ(log.find("T:", log.find("Alloc num:0")), log.rfind("T:"));
}

TEST_F(Lifecycle, TenQueuedMessagesAreDispatchedFivePerPump) {
  ASSERT_EQ(InitEngine(), 0);
  Drain();
  // Ten messages are posted at once, and each pump dispatches at most five, so 5 remain after the
  // first pump and none after the second.
  for (int i = 0; i < 10; ++i) PostWindowMessage(GetMainWindow(), vx::WM_USER + i, 0, 0);
  EXPECT_EQ(PumpMessages(), 0);
  EXPECT_EQ(PendingMessageCount(), 5u);
  EXPECT_EQ(PumpMessages(), 0);
  EXPECT_EQ(PendingMessageCount(), 0u);
}

TEST_F(Lifecycle, ClosedWindowMakesEveryPumpReturnMinusOneUntilEndEngine) {
  ASSERT_EQ(InitEngine(), 0);
  Drain();
  PostWindowMessage(GetMainWindow(), vx::WM_CLOSE, 0, 0);
  // After WM_CLOSE every pump returns -1, not only the first, until EndEngine runs.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(PumpMessages(), -1);
  EXPECT_NE(LogText().find("ソフトを終了する準備が整いました"), std::string::npos);
  EXPECT_EQ(EndEngine(), 0);
  // The instance claim and the lock were released: the engine starts again in this process.
  ASSERT_EQ(InitEngine(), 0);
  EXPECT_EQ(PumpMessages(), 0);
}

TEST_F(Lifecycle, QuitMessageEndsThePump) {
  ASSERT_EQ(InitEngine(), 0);
  Drain();
  vx::platform::PostQuitMessage(0);
  EXPECT_EQ(PumpMessages(), -1);
  // A quit also keeps every later pump at -1.
  EXPECT_EQ(PumpMessages(), -1);
}

TEST_F(Lifecycle, SecondThreadPumpWaitsWhileMainThreadHoldsTheLock) {
  ASSERT_EQ(InitEngine(), 0);
  LockEngine();
  std::atomic<bool> done{false};
  std::atomic<int> result{99};
  std::thread other([&] {
    result = PumpMessages();
    done = true;
  });
  // After 150 ms the other thread's pump must still be waiting on the lock. It returns 0 only
  // after the unlock.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(done.load());
  UnlockEngine();
  other.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(result.load(), 0);
}

TEST_F(Lifecycle, EngineLockIsReentrantAndHandsOverInArrivalOrder) {
  LockEngine();
  LockEngine();  // the owner takes it again
  // Two LockEngine calls leave the owner holding two levels, so two unlocks are needed.
  EXPECT_TRUE(vx::EngineLockHeldByCaller());
  std::mutex orderLock;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      LockEngine();
      {
        std::lock_guard<std::mutex> guard(orderLock);
        order.push_back(i);
      }
      UnlockEngine();
    });
    // Each pause lets a waiter block in LockEngine before the next one starts, which fixes the
    // arrival order 0, 1, 2.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));  // let it take its place in line
  }
  // Dropping one level of two keeps ownership, so no waiter may run during the following 60 ms.
  UnlockEngine();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  {
    std::lock_guard<std::mutex> guard(orderLock);
    EXPECT_TRUE(order.empty()) << "released after one of two levels";
  }
  UnlockEngine();
  for (auto& t : waiters) t.join();
  // Once the last level is released, the waiters take the lock in the order they arrived.
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(vx::EngineLockHeldByCaller());
}

TEST_F(Lifecycle, MinimisedWindowBlocksThePumpUntilRestored) {
  ASSERT_EQ(InitEngine(), 0);
  Drain();
  std::atomic<bool> restored{false};
  // A minimised window makes PumpMessages block until a restore arrives. The flag is set before
  // the restore is posted, so a pump that returned early would see it false.
  PostWindowMessage(GetMainWindow(), vx::WM_SIZE, vx::SIZE_MINIMIZED, 0);
  std::thread restorer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    restored = true;
    // The low 16 bits carry the width and the high bits the height: 400 | (600 << 16) gives the
    // 400 by 600 client area read back below.
    PostWindowMessage(GetMainWindow(), vx::WM_SIZE, vx::SIZE_RESTORED, 400 | (600 << 16));
  });
  EXPECT_EQ(PumpMessages(), 0);
  EXPECT_TRUE(restored.load()) << "the pump returned while the window was minimised";
  restorer.join();
  int width = 0, height = 0;
  vx::platform::ScreenRect client = vx::platform::GetClientScreenRect(GetMainWindow());
  width = client.right - client.left;
  height = client.bottom - client.top;
  EXPECT_EQ(width, 400);
  EXPECT_EQ(height, 600);
}

TEST_F(Lifecycle, InactiveApplicationBlocksPumpAndWaitWhileInactive) {
  ASSERT_EQ(InitEngine(), 0);
  Drain();
  PostWindowMessage(GetMainWindow(), vx::WM_ACTIVATE, vx::WA_INACTIVE, 0);
  EXPECT_EQ(PumpMessages(), 0);  // the change is applied at the end of this pump
  std::atomic<bool> activated{false};
  std::thread activator([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    activated = true;
    PostWindowMessage(GetMainWindow(), vx::WM_ACTIVATE, vx::WA_ACTIVE, 0);
  });
  // Blocks until the activation posted by the other thread arrives, then returns 0.
  EXPECT_EQ(WaitWhileInactive(), 0);
  EXPECT_TRUE(activated.load()) << "returned while the application was inactive";
  activator.join();
  EXPECT_EQ(PumpMessages(), 0);
}

TEST_F(Lifecycle, ClosingWhileMinimisedEndsTheBlockedPump) {
  ASSERT_EQ(InitEngine(), 0);
  Drain();
  PostWindowMessage(GetMainWindow(), vx::WM_SIZE, vx::SIZE_MINIMIZED, 0);
  std::thread closer([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    PostWindowMessage(GetMainWindow(), vx::WM_CLOSE, 0, 0);
  });
  // A close posted while the pump is blocked by minimisation ends the pump with -1 instead of
  // waiting for a restore.
  EXPECT_EQ(PumpMessages(), -1);
  closer.join();
}

TEST_F(Lifecycle, DesktopSmallerThanTheScreenClosesTheProgram) {
  ASSERT_EQ(InitEngine(), 0);
  Drain();
  // Bit depth 32 with 320 by 200 packed as width and height. This desktop is smaller than the
  // screen, so within five pumps both shutdown lines are logged and -1 is returned.
  PostWindowMessage(GetMainWindow(), vx::WM_DISPLAYCHANGE, 32, 320 | (200 << 16));
  int result = 0;
  for (int i = 0; i < 5 && result == 0; ++i) result = PumpMessages();
  EXPECT_EQ(result, -1);
  std::string log = LogText();
  EXPECT_NE(log.find("画面が２４ビットカラーに変更されたため終了します"), std::string::npos);
  EXPECT_NE(log.find("色ビット数の違いが大きいためか終了します"), std::string::npos);
}

TEST_F(Lifecycle, DesktopChangeTheScreenCanFollowKeepsRunning) {
  ASSERT_EQ(InitEngine(), 0);
  Drain();
  // 1920 by 1080 at 32 bits is a change the screen can follow, so each of three pumps returns 0.
  PostWindowMessage(GetMainWindow(), vx::WM_DISPLAYCHANGE, 32, 1920 | (1080 << 16));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(PumpMessages(), 0);
}

TEST_F(Lifecycle, SecondInstanceIsRefused) {
  // Holding the claim under the fixture's class name makes InitEngine see a running copy: it
  // returns -1, makes no window and logs the refusal. After the claim is released, start-up
  // succeeds.
  int claim = vx::platform::ClaimInstance(className_.c_str());
  ASSERT_GE(claim, 0);
  EXPECT_EQ(InitEngine(), -1);
  EXPECT_EQ(GetMainWindow(), nullptr);
  EXPECT_NE(LogText().find("ソフトの二重起動検査... 二重起動されています、ソフトを終了します"), std::string::npos);
  vx::platform::ReleaseInstance(claim);
  ASSERT_EQ(InitEngine(), 0);
  EXPECT_EQ(PumpMessages(), 0);
}

TEST_F(Lifecycle, FatalErrorRunsTheShutdownAndEndsWithMinusOne) {
  GTEST_FLAG_SET(death_test_style, "fast");
  // The child starts the engine and calls FatalError, which must run the shutdown and exit with
  // 255.
  EXPECT_EXIT(
      {
        InitEngine();
        FatalError(u"致命的な誤りの試験\n");
      },
      ::testing::ExitedWithCode(255), "");
  // The parent reads the log after the child ends and checks that the fatal message, the window's
  // destruction and an empty allocation dump appear in that order.
  std::string log = LogText();
  size_t fatal = log.find("致命的な誤りの試験");
  ASSERT_NE(fatal, std::string::npos) << log;
  size_t destroyed = log.find("ウインドウが破棄されようとしています", fatal);
  EXPECT_NE(destroyed, std::string::npos) << log;
  EXPECT_NE(log.find("Alloc num:0", destroyed), std::string::npos) << log;
}

TEST_F(Lifecycle, ExitWithoutEndEngineEndsTheProcess) {
  // The load workers exist (suspended) while the engine runs; leaving through exit()
  // must not wait on them.
  GTEST_FLAG_SET(death_test_style, "fast");
  // exit(7) must end the process with status 7 even though the engine's load workers exist.
  EXPECT_EXIT(
      {
        InitEngine();
        PumpMessages();
        std::exit(7);
      },
      ::testing::ExitedWithCode(7), "");
}

// An activation change first completes the queued asynchronous loads, serving what their
// workers hand to the main thread meanwhile. The queued load here can only finish once the
// main thread has performed its request. In a child process with an alarm, so a hang fails
// the test instead of stalling the suite.
std::atomic<int> gMainThreadRequestResult{0};
// Set to true only when the request runs on the main thread.
std::atomic<bool> gPerformedOnMainThread{false};

// Runs on a load worker. It posts a request that the main thread must perform and stores what
// PostToMainThread returns, which the test expects to be perform's 7.
void LoadNeedingTheMainThread(LoadRequest*) {
  MainThreadRequest request{};
  request.perform = [](MainThreadRequest*) {
    gPerformedOnMainThread = vx::platform::CurrentThreadId() == vx::MainThreadId();
    return 7;
  };
  gMainThreadRequestResult = PostToMainThread(&request);
}

TEST_F(Lifecycle, ActivationCompletesPendingLoadsFirst) {
  GTEST_FLAG_SET(death_test_style, "fast");
  // Calling MainWindowProc with WM_ACTIVATE directly must finish the queued load before returning.
  // That is possible only if the main thread serves the worker's request meanwhile. The 30-second
  // alarm ends the child if it hangs.
  EXPECT_EXIT(
      {
        alarm(30);
        if (InitEngine() != 0) std::_Exit(2);
        LoadRequest* request = AllocLoadRequest(0);
        request->perform = LoadNeedingTheMainThread;
        QueueLoadRequest(request, "ActivationTest");
        vx::MainWindowProc(GetMainWindow(), vx::WM_ACTIVATE, vx::WA_ACTIVE, 0);
        bool completed = PendingLoadCount() == 0 && gMainThreadRequestResult == 7 && gPerformedOnMainThread;
        std::fprintf(stderr, "pending %d, result %d\n", PendingLoadCount(), gMainThreadRequestResult.load());
        EndEngine();
        std::_Exit(completed ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

class LogBeforeStart : public EngineSession {
 protected:
  // Sets the timer-library flag for each test and clears it afterwards. TearDown also puts window
  // mode back to 1 for the tests that follow.
  void SetUp() override {
    EngineSession::SetUp();
    vx::SetTimerLibraryLoaded(true);
  }
  void TearDown() override {
    ChangeWindowMode(1);
    vx::SetTimerLibraryLoaded(false);
    EngineSession::TearDown();
  }
};

TEST_F(LogBeforeStart, ChangeWindowModeWithTheFlagAlreadySetLogsOnlyItsFirstLine) {
  // Sets the flag before logging starts, so the first checked call finds it already set.
  ChangeWindowMode(1);
  StartLog();
  // Setting a flag that is already set logs only the call line. A real change adds a second line
  // saying which way the flag went.
  EXPECT_EQ(ChangeWindowMode(1), 0);
  EXPECT_EQ(LogText(), "T:ChangeWindowMode実行 \r\n");
  StartLog();
  EXPECT_EQ(ChangeWindowMode(0), 0);
  EXPECT_EQ(LogText(), "T:ChangeWindowMode実行 \r\nT:ウインドウモードフラグが倒されました\r\n");
  StartLog();
  EXPECT_EQ(ChangeWindowMode(1), 0);
  EXPECT_EQ(LogText(), "T:ChangeWindowMode実行 \r\nT:ウインドウモードフラグが立てられました\r\n");
}

}  // namespace
