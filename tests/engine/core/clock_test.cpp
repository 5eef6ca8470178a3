// The millisecond and microsecond clocks: inert before the timer is loaded, then steady.
#include "core/engine_state.h"
#include "core/timing.h"
#include "support/log_capture.h"

using Clocks = LogCapture;

TEST_F(Clocks, TickCountNeedsTheTimerAndClearsTheTopBit) {
  vx::SetTimerLibraryLoaded(false);
  // Without the timer library the tick count reads -1.
  EXPECT_EQ(GetTickCountMs(), -1);
  vx::SetTimerLibraryLoaded(true);
  int32_t t = GetTickCountMs();
  EXPECT_GE(t, 0);
}

// ChooseTimer logs its precision check; the expected rate line shows the performance counter was
// chosen, and two microsecond reads then come in order and less than a second apart.
TEST_F(Clocks, TimerChoiceLogsAndSeeds) {
  vx::ChooseTimer();
  std::string text = Text();
  EXPECT_EQ(text.find("T:タイマーの精度を検査します\r\nT:精度結果 更新回数 マルチメディアタイマー："), 0u) << text;
  EXPECT_NE(text.find("パフォーマンスカウンターを使用します タイマー精度 : 1000000.000000 KHz \r\n"), std::string::npos)
      << text;
  EXPECT_TRUE(vx::UsingPerformanceCounter());
  uint64_t a = GetMicroseconds(0);
  uint64_t b = GetMicroseconds(1);
  EXPECT_LE(a, b);
  EXPECT_LT(b - a, 1000000u);
}
