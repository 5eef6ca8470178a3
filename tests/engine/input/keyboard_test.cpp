// The key snapshot: the virtual-key table, refresh by the pump, IsKeyPressed, the pad table.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>
#include <vector>

#include "input/input.h"
#include "core/engine_lock.h"
#include "platform/clock.h"
#include "support/engine_session.h"

using namespace vx;

namespace {

uint8_t gVirtualKeys[256];
void ReadTestKeys(uint8_t keys[256]) { std::memcpy(keys, gVirtualKeys, 256); }

class Keyboard : public EngineSession {
 protected:
  void SetUp() override {
    EngineSession::SetUp();
    std::memset(gVirtualKeys, 0, sizeof gVirtualKeys);
    vx::input::SetKeyStateReader(ReadTestKeys);
  }
  void TearDown() override {
    EngineSession::TearDown();
    vx::input::SetKeyStateReader(nullptr);
  }
};

TEST(VirtualKeyTable, MapsEachVirtualKeyToItsKeyCodes) {
  struct Case {
    int virtualKey;
    std::vector<int> keyCodes;
  };
  const Case cases[] = {
      {65, {30}},       {90, {44}},  {88, {45}},  {67, {46}},  {37, {203}}, {38, {200}}, {39, {205}},
      {40, {208}},      {27, {1}},   {32, {57}},  {48, {11}},  {57, {10}},  {112, {59}}, {121, {68}},
      {122, {87}},      {123, {88}}, {111, {181}}, {161, {54}}, {165, {184}}, {19, {197}}, {222, {144}},
      {13, {28, 156}},  // Enter and numeric-pad Enter share the one Enter virtual key
      {16, {}},         // the generic Shift key has no key code of its own
      {255, {}},
  };
  for (const Case& c : cases) {
    uint8_t keys[256] = {};
    uint8_t snapshot[256];
    std::memset(snapshot, 0xAA, sizeof snapshot);
    keys[c.virtualKey] = 0x80;
    vx::input::MapVirtualKeys(keys, snapshot);
    for (int code = 0; code < 256; ++code) {
      bool expected = std::find(c.keyCodes.begin(), c.keyCodes.end(), code) != c.keyCodes.end();
      EXPECT_EQ(snapshot[code], expected ? 0x80 : 0) << "virtual key " << c.virtualKey << ", key code " << code;
    }
  }
}

// The snapshot is refreshed at most once per millisecond: frames are further apart.
void NextFrame() { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }

TEST_F(Keyboard, KeyIsSeenOnlyAfterTheNextPump) {
  ASSERT_EQ(InitEngine(), 0);
  ASSERT_EQ(PumpMessages(), 0);
  EXPECT_EQ(IsKeyPressed(44), 0);
  gVirtualKeys[90] = 0x80;  // Z goes down between two pumps
  EXPECT_EQ(IsKeyPressed(44), 0);
  NextFrame();
  ASSERT_EQ(PumpMessages(), 0);
  EXPECT_EQ(IsKeyPressed(44), 1);
  EXPECT_EQ(IsKeyPressed(45), 0);
  gVirtualKeys[90] = 0;
  EXPECT_EQ(IsKeyPressed(44), 1);
  NextFrame();
  ASSERT_EQ(PumpMessages(), 0);
  EXPECT_EQ(IsKeyPressed(44), 0);
}

TEST_F(Keyboard, CodesOutsideTheTableReportZero) {
  ASSERT_EQ(InitEngine(), 0);
  std::memset(gVirtualKeys, 0x80, sizeof gVirtualKeys);
  NextFrame();
  ASSERT_EQ(PumpMessages(), 0);
  EXPECT_EQ(IsKeyPressed(44), 1);
  EXPECT_EQ(IsKeyPressed(0), 0);  // no virtual key maps to key code 0
  for (int code : {-1, 256, 1000, INT_MIN, INT_MAX}) EXPECT_EQ(IsKeyPressed(code), 0) << code;
}

TEST_F(Keyboard, RefreshHappensOnlyOnTheLockHolderAndOncePerMillisecond) {
  ASSERT_EQ(InitEngine(), 0);
  EXPECT_EQ(UpdateKeyboardState(0), 0);  // this thread does not hold the engine lock
  LockEngine();
  // A busy machine may stop this thread between two calls, so the second call only counts
  // when the clock shows that both fell in one millisecond; such a pair comes within a few tries.
  bool sawOneMillisecond = false;
  for (int attempt = 0; attempt < 100 && !sawOneMillisecond; ++attempt) {
    NextFrame();
    uint32_t before = vx::platform::MonotonicMilliseconds();
    EXPECT_EQ(UpdateKeyboardState(0), 1) << "attempt " << attempt;
    int again = UpdateKeyboardState(0);
    if (vx::platform::MonotonicMilliseconds() != before) continue;
    EXPECT_EQ(again, 0) << "attempt " << attempt;
    sawOneMillisecond = true;
  }
  EXPECT_TRUE(sawOneMillisecond);
  UnlockEngine();
}

TEST_F(Keyboard, IsKeyPressedBeforeInputIsSetUpReturnsTheSetUpResult) {
  EndInput();
  ASSERT_FALSE(vx::input::InputIsSetUp());
  std::memset(gVirtualKeys, 0x80, sizeof gVirtualKeys);
  EXPECT_EQ(IsKeyPressed(44), 0);
  EXPECT_TRUE(vx::input::InputIsSetUp());
  EXPECT_EQ(EndInput(), 0);
  EXPECT_FALSE(vx::input::InputIsSetUp());
}

TEST_F(Keyboard, InputStartsWithoutADeviceInterfaceAndCountsPads) {
  ASSERT_EQ(InitEngine(), 0);
  EXPECT_TRUE(vx::input::InputIsSetUp());
  EXPECT_GE(vx::input::PadCount(), 0);
  std::string log = LogText();
  EXPECT_NE(log.find("パッドの数は "), std::string::npos);
  EXPECT_NE(log.find("入力関連の初期化をしました"), std::string::npos);
  EXPECT_EQ(SetupJoypads(), -1);
  EXPECT_EQ(ReacquireInputDevices(), 0);
}

// The first set-up in a process looks for the device interface and reports its absence,
// the error code through the formatted log (which adds a line feed: a blank line follows).
// Later set-ups skip the search, so this runs in a fresh process (re-executed, not forked).
using KeyboardDeathTest = Keyboard;
TEST_F(KeyboardDeathTest, FirstSetUpReportsTheMissingDeviceInterface) {
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The log's echo on standard error shows the lines with their time prefixes.
  EXPECT_EXIT(
      {
        InitEngine();
        EndEngine();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "[0-9]+:DirectInput関係初期化処理\r\n"
      "[0-9]+:\tDirectInput7 の取得中... 取得に失敗。\r\n"
      "[0-9]+:\tエラーコード 0x80040154\r\n\r\n"
      "[0-9]+:\tDirectInput8 の取得を試みます...取得に失敗。DirectInput を使用しません。\r\n");
  GTEST_FLAG_SET(death_test_style, style);
}

TEST_F(Keyboard, IsKeyPressedAfterTheWindowClosedReportsZero) {
  ASSERT_EQ(InitEngine(), 0);
  std::memset(gVirtualKeys, 0x80, sizeof gVirtualKeys);
  EndEngine();
  EXPECT_EQ(IsKeyPressed(44), 0);
  EXPECT_FALSE(vx::input::InputIsSetUp());
}

TEST(PadTable, FirstPadHasTheDefaultKeys) {
  ASSERT_EQ(InitInput(), 0);
  // Pads and their inputs are counted from 0 here: pad 0 is pad 1 and input 0 is pad
  // input 1 (down), so input 13 is pad input 14 (Space) and input 31 the 32nd input.
  struct Case {
    int pad, input, first, second;
  };
  const Case cases[] = {
      {0, 0, 80, 208}, {0, 1, 75, 203}, {0, 2, 77, 205},  {0, 3, 72, 200},  {0, 4, 44, -1},
      {0, 5, 45, -1},  {0, 6, 46, -1},  {0, 7, 30, -1},   {0, 8, 31, -1},   {0, 9, 32, -1},
      {0, 10, 16, -1}, {0, 11, 17, -1}, {0, 12, 1, -1},   {0, 13, 57, -1},  {0, 14, -1, -1},
      {0, 31, -1, -1}, {1, 0, -1, -1},  {15, 31, -1, -1}, {16, 0, -1, -1},  {0, 32, -1, -1},
      {-1, 0, -1, -1}, {0, -1, -1, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vx::input::PadInputKey(c.pad, c.input, 0), c.first) << c.pad << "/" << c.input;
    EXPECT_EQ(vx::input::PadInputKey(c.pad, c.input, 1), c.second) << c.pad << "/" << c.input;
  }
  EXPECT_EQ(vx::input::PadInputKey(0, 1, 2), -1);
  EndInput();
}

}  // namespace
