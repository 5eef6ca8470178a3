// Device set-up: the start-up report, the factory fallback, screen settings and mode
// changes, and the vertical-blank measurement and wait on a controlled clock.
#include "graphics_fixture.h"

namespace {

class Device : public GraphicsTest {};

TEST_F(Device, StartupReportsTheDeviceFormatsAndChoices) {
  const std::string log = LogText();
  const char* order[] = {"DirectDraw オブジェクトの取得を行います....  成功",
                         "引き続き初期化処理... 初期化に成功しました",
                         "IDirect3D9Ex オブジェクトを取得します.... 成功",
                         "IDirect3DDevice9Ex オブジェクトを取得します.... ",
                         "成功",
                         "Driver:vexil_soft  Description:Vexil software rasteriser",
                         "画面のフォーマットは D3DFMT_X8R8G8B8 です",
                         "Ｚバッファのフォーマットは D3DFMT_D16 です",
                         "16bit カラーフォーマットは D3DFMT_R5G6B5 です",
                         "アルファ付き 32bit カラーフォーマットは D3DFMT_A8R8G8B8 です",
                         "アルファテスト用 32bit カラーフォーマットは D3DFMT_A8R8G8B8 です",
                         "ＤＸＴ１テクスチャフォーマットは使えません",
                         "描画用 32bit カラーフォーマットは D3DFMT_X8R8G8B8 です",
                         "最大テクスチャサイズ　幅:4096 高さ:4096",
                         "減算合成のハードウェア対応：ネイティブ",
                         "ピクセルシェーダーバージョンコード：0",
                         "バックバッファロック",
                         "Ｚバッファを作成します.... 成功",
                         "プログラマブルシェーダーを使用しません"};
  size_t at = 0;
  for (const char* line : order) {
    size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
    at = found;
  }
  const vx::graphics::TextureFormatTable& t = vx::graphics::Formats();
  EXPECT_EQ(t.format[vx::graphics::kScreenTarget], t.format[vx::graphics::kTarget32]);
  EXPECT_EQ(t.format[vx::graphics::kScreenAlphaTest], t.format[vx::graphics::kAlphaTest32]);
  EXPECT_EQ(t.format[vx::graphics::kDxt5], t.format[vx::graphics::kAlpha32]) << "no DXT: the alpha format stands in";
  EXPECT_EQ(t.format[vx::graphics::kDxt1], t.format[vx::graphics::kAlphaTest16]);
  EXPECT_TRUE(vx::graphics::Device().device->IsEx());
}

TEST_F(Device, WithoutTheExFactoryThePlainOneIsUsed) {
  EndEngine();
  vx::d3d9::SetExFactoryAvailable(false);
  ASSERT_EQ(InitEngine(), 0);
  const std::string log = LogText();
  const size_t ex = log.rfind("IDirect3D9Ex オブジェクトを取得します.... ");
  ASSERT_NE(ex, std::string::npos);
  const size_t plain = log.find("IDirect3D9 オブジェクトを取得します.... 成功", ex);
  EXPECT_NE(plain, std::string::npos) << log.substr(ex, 200);
  EXPECT_NE(log.find("IDirect3DDevice9 オブジェクトを取得します.... ", plain), std::string::npos);
  EXPECT_FALSE(vx::graphics::Device().device->IsEx());
  // Managed textures on the plain device: a load still draws.
  Handle g = LoadGraph(WriteSolidPng("m.png", 8, 8, 0xFF102030u, false).c_str());
  ASSERT_GE(g, 0);
  EXPECT_EQ(vx::graphics::GraphOf(g)->image->format.managedPool, 1);
  ASSERT_EQ(SelectDrawTarget(kDrawTargetBack), 0);
  ClearScreen();
  BlitGraph(3, 3, g, 0);
  EXPECT_EQ(PixelAt(3, 3), 0x102030u);
}

TEST_F(Device, ScreenSettingsRefuseBadValuesAndModeChangesReplaceTheBackBuffer) {
  int w = 0, h = 0;
  EXPECT_EQ(GetScreenSize(&w, &h), 0);
  EXPECT_EQ(w * 1000 + h, 400600);
  EXPECT_EQ(SetScreenMode(0, 600, 32, 60), -1);
  EXPECT_EQ(SetScreenMode(400, 600, 24, 60), -1);
  GetScreenSize(&w, &h);
  EXPECT_EQ(w * 1000 + h, 400600);

  Handle g = LoadGraph(WriteSolidPng("g.png", 8, 8, 0xFF102030u).c_str());
  ASSERT_GE(g, 0);
  EXPECT_EQ(SetScreenMode(320, 200, 32, 60), 0);
  GetScreenSize(&w, &h);
  EXPECT_EQ(w * 1000 + h, 320200);
  EXPECT_EQ(GetGraphSize(g, nullptr, nullptr), -1) << "graphs go with the old screen";
  ASSERT_EQ(SelectDrawTarget(kDrawTargetBack), 0);
  std::vector<uint32_t> frame = ReadBack();
  EXPECT_EQ(frame.size(), 320u * 200u);
  EXPECT_EQ(vx::graphics::Settings().clipRight, 320);
  EXPECT_NE(LogText().find("画面モード変更処理は正常に終了しました"), std::string::npos);
}

// A display clock for the refresh measurement: moved only by sleeps.
struct RefreshClock {
  static inline uint64_t now = 0;
  static inline int millisecondSleeps = 0;
  static uint64_t Now() { return now; }
  static void Sleep(int ms) {
    if (ms == 1) ++millisecondSleeps;
    now += ms > 0 ? static_cast<uint64_t>(ms) * 1000u : 50u;
  }
};

TEST_F(Device, RefreshPeriodIsMeasuredAndWaitsSleepUntilShortlyBeforeTheBlank) {
  SetTestVBlankClock(RefreshClock::Now, RefreshClock::Sleep);
  RefreshClock::now = 5000;
  vx::graphics::MeasureVBlankPeriod();
  const int64_t period = static_cast<int64_t>(vx::d3d9::VBlankPeriodMicroseconds());
  // Each wait overshoots the blank by at most one 50-microsecond yield of this clock.
  EXPECT_NEAR(vx::graphics::Device().vblankPeriod, period, 50);
  EXPECT_LT(RefreshClock::now % period, 100u) << "the measurement ends on a blank";

  // Right after a blank: millisecond sleeps up to 3 ms before the next, then the wait.
  RefreshClock::millisecondSleeps = 0;
  vx::graphics::WaitVBlank();
  EXPECT_LT(RefreshClock::now % period, 100u);
  EXPECT_NEAR(RefreshClock::millisecondSleeps, (period - 3000) / 1000, 1);
  // Long after one: the wait starts at once.
  RefreshClock::now += 3 * period + 100;
  RefreshClock::millisecondSleeps = 0;
  vx::graphics::WaitVBlank();
  EXPECT_EQ(RefreshClock::millisecondSleeps, 0);
  EXPECT_LT(RefreshClock::now % period, 100u);
}

// On the machine's clock the measurement runs beside whatever follows device creation and is
// taken by the program's first flip: the period and the blank it ended on are in place then.
TEST_F(Device, RefreshMeasurementOnTheMachinesClockIsTakenByTheFirstFlip) {
  SetTestVBlankClock(nullptr, nullptr);
  vx::graphics::Device().lastVBlankTime = 0;
  vx::graphics::MeasureVBlankPeriod();
  if (!vx::graphics::VBlankMeasurementPending()) GTEST_SKIP() << "no thread to be had: measured in place";
  ClearScreen();
  EXPECT_EQ(FlipScreen(), 0);
  EXPECT_FALSE(vx::graphics::VBlankMeasurementPending());
  EXPECT_GT(vx::graphics::Device().lastVBlankTime, 0u) << "the measurement's closing wait is recorded";
  // A machine too busy for ten agreeing intervals leaves the period unmeasured; else it is the display's.
  const int64_t period = vx::graphics::Device().vblankPeriod;
  const int64_t display = static_cast<int64_t>(vx::d3d9::VBlankPeriodMicroseconds());
  if (period != -1) {
    EXPECT_NEAR(period, display, 1000);
  }

  // A clock replaced while a measurement runs waits for it: nothing runs on the old clock after.
  vx::graphics::MeasureVBlankPeriod();
  SetTestVBlankClock(RefreshClock::Now, RefreshClock::Sleep);
  EXPECT_FALSE(vx::graphics::VBlankMeasurementPending());
}

}  // namespace
