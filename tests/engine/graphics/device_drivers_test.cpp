// Device set-up on drivers unlike the software device (made so through its test quirks):
// failed device creations and the vertex-processing line, a texture size reported as 0,
// no depth format, a 16-bit desktop, the presentation interval without vsync, and the
// 320 x 240 full-screen request.
#include "graphics_fixture.h"

namespace {

using vx::d3d9::D3DFORMAT;
using vx::d3d9::D3DPRESENT_PARAMETERS;
using vx::d3d9::D3DSURFACE_DESC;
using vx::d3d9::DriverQuirks;

class DeviceDrivers : public GraphicsTest {
 protected:
  void TearDown() override {
    vx::d3d9::SetDriverQuirksForTesting(DriverQuirks{});
    GraphicsTest::TearDown();
    vx::graphics::Device().exDisabled = false;
  }

  // Starts the engine again on a driver with these quirks; the log then holds this start.
  int RestartOn(const DriverQuirks& quirks) {
    EndEngine();
    vx::d3d9::SetDriverQuirksForTesting(quirks);
    return InitEngine();
  }

  // The log with its CR LF line ends read as line feeds.
  std::string Log() const {
    std::string text = LogText(), out;
    for (size_t i = 0; i < text.size(); ++i)
      if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
    return out;
  }

  static D3DFORMAT BackBufferFormat() {
    D3DSURFACE_DESC desc{};
    vx::graphics::Device().backBuffer->GetDesc(&desc);
    return desc.Format;
  }
};

// The first attempt at a device logs the hardware line, the software retry the software
// line; two failed Ex attempts turn Ex off and the plain factory starts over.
TEST_F(DeviceDrivers, VertexProcessingLineNamesTheAttemptThatMadeTheDevice) {
  const std::string hardware = "ハードウエア頂点演算を使用します\n";
  const std::string software = "ソフトウエア頂点演算を使用します\n";
  const std::string exFailed = "Direct3DDevice9Ex の作成に失敗しました\n";
  struct Case {
    int failures;
    bool ex;
    const std::string& line;
  };
  // A failed Ex device turns Ex off for the rest of the process; each case starts with it on.
  const Case cases[] = {{0, true, hardware}, {1, true, software}, {2, false, hardware}, {3, false, software}};
  for (const Case& c : cases) {
    vx::graphics::Device().exDisabled = false;
    DriverQuirks quirks;
    quirks.failDeviceCreations = c.failures;
    ASSERT_EQ(RestartOn(quirks), 0) << c.failures << " failures\n" << Log();
    const std::string log = Log();
    const char* request = c.ex ? "IDirect3DDevice9Ex オブジェクトを取得します.... "
                               : "IDirect3DDevice9 オブジェクトを取得します.... ";
    const size_t at = log.rfind(request);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.compare(at + std::strlen(request), c.line.size(), c.line), 0)
        << c.failures << " failures:\n" << log.substr(at, 200);
    EXPECT_EQ(Count(log, hardware) + Count(log, software), 1) << log;
    EXPECT_EQ(Count(log, exFailed), c.ex ? 0 : 1) << log;
    EXPECT_EQ(vx::graphics::Device().device->IsEx(), c.ex);
  }
}

// A reported maximum texture width and height of 0 count as 256, and a big graph is then
// divided into textures of at most that size and still draws whole.
TEST_F(DeviceDrivers, TextureSizeReportedAsZeroIsTreatedAs256) {
  DriverQuirks quirks;
  quirks.zeroMaxTextureSize = true;
  ASSERT_EQ(RestartOn(quirks), 0) << Log();
  const vx::graphics::DeviceCapsSummary& s = vx::graphics::Device().summary;
  EXPECT_EQ(s.maxTextureWidth, 256);
  EXPECT_EQ(s.maxTextureHeight, 256);
  EXPECT_EQ(s.maxTextureSize, 256);
  EXPECT_NE(Log().find("最大テクスチャサイズ　幅:256 高さ:256"), std::string::npos);

  std::vector<uint32_t> px(300 * 20);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 300; ++x) px[y * 300 + x] = 0xFF000000u | static_cast<uint32_t>(x < 256 ? 0x2040A0 : 0xA04020);
  Handle wide = LoadGraph(WritePng("wide.png", 300, 20, px, false).c_str());
  ASSERT_GE(wide, 0);
  const vx::graphics::GraphImage* image = vx::graphics::GraphOf(wide)->image;
  ASSERT_GE(image->tileCount, 2);
  for (int i = 0; i < image->tileCount; ++i) EXPECT_LE(image->tiles[i].textureWidth, 256);
  ASSERT_EQ(SelectDrawTarget(kDrawTargetBack), 0);
  ClearScreen();
  ASSERT_EQ(BlitGraph(10, 30, wide, 0), 0);
  EXPECT_EQ(PixelAt(10, 30), 0x2040A0u);
  EXPECT_EQ(PixelAt(10 + 255, 49), 0x2040A0u);
  EXPECT_EQ(PixelAt(10 + 256, 30), 0xA04020u);
  EXPECT_EQ(PixelAt(10 + 299, 49), 0xA04020u);
}

// Neither D16 nor D24X8 nor D32: the Direct3D attempt ends after the format message, the
// half-made device is released, and (no software renderer being built) start-up fails.
TEST_F(DeviceDrivers, NoDepthFormatEndsTheDirect3DAttempt) {
  DriverQuirks quirks;
  quirks.noDepthFormats = true;
  EXPECT_EQ(RestartOn(quirks), -1);
  const std::string log = Log();
  const size_t missing = log.find("使用できる Zバッファフォーマットが見つかりませんでした\n");
  ASSERT_NE(missing, std::string::npos) << log;
  EXPECT_NE(log.find("Direct3DDevice9 の解放 2\n", missing), std::string::npos) << log;
  EXPECT_EQ(log.find("Ｚバッファを作成します"), std::string::npos) << "no Z buffer is attempted";
  EXPECT_FALSE(vx::graphics::HasDevice());
  EXPECT_EQ(vx::graphics::Device().device, nullptr);
}

// A windowed 32-bit request on a 16-bit desktop runs with 16-bit colour: the back buffer
// takes the desktop's format and the screen roles take the 16-bit formats.
TEST_F(DeviceDrivers, SixteenBitDesktopGivesASixteenBitScreen) {
  DriverQuirks quirks;
  quirks.desktopBits = 16;
  EndEngine();
  vx::d3d9::SetDriverQuirksForTesting(quirks);
  ASSERT_EQ(SetScreenMode(400, 600, 32, 60), 0);
  ASSERT_EQ(InitEngine(), 0) << Log();
  EXPECT_EQ(vx::graphics::Screen().colourBits, 16);
  EXPECT_EQ(BackBufferFormat(), vx::d3d9::D3DFMT_R5G6B5);
  const std::string log = Log();
  EXPECT_NE(log.find("画面のフォーマットは D3DFMT_R5G6B5 です"), std::string::npos) << log;
  EXPECT_NE(log.find("描画用 16bit カラーフォーマットは D3DFMT_R5G6B5 です"), std::string::npos) << log;
  const vx::graphics::TextureFormatTable& t = vx::graphics::Formats();
  EXPECT_EQ(t.format[vx::graphics::kTarget16], vx::d3d9::D3DFMT_R5G6B5) << "the back buffer's own format first";
  EXPECT_EQ(t.format[vx::graphics::kScreenTarget], t.format[vx::graphics::kTarget16]);
  EXPECT_EQ(t.format[vx::graphics::kScreenAlphaTest], t.format[vx::graphics::kAlphaTest16]);
  EXPECT_EQ(t.format[vx::graphics::kAlphaTest16], vx::d3d9::D3DFMT_A1R5G5B5);
  int w = 0, h = 0;
  GetScreenSize(&w, &h);
  EXPECT_EQ(w * 1000 + h, 400600);
}

// Presentation waits for the blank only while waitVSync is on.
TEST_F(DeviceDrivers, PresentIntervalFollowsTheVSyncSetting) {
  struct Case {
    int vsync;
    unsigned interval;
  };
  for (const Case c : {Case{0, vx::d3d9::D3DPRESENT_INTERVAL_IMMEDIATE}, Case{1, vx::d3d9::D3DPRESENT_INTERVAL_ONE}}) {
    EndEngine();
    SetWaitVSync(c.vsync);
    ASSERT_EQ(InitEngine(), 0);
    D3DPRESENT_PARAMETERS p{};
    ASSERT_EQ(vx::graphics::Device().swapChain->GetPresentParameters(&p), 0);
    EXPECT_EQ(p.PresentationInterval, c.interval) << "vsync " << c.vsync;
  }
}

// A full-screen 320 x 240 request draws into a 640 x 480 back buffer while the screen size
// reported to callers (and the mask buffer) stays 320 x 240.
TEST_F(DeviceDrivers, FullScreen320x240IsEmulatedOn640x480) {
  EndEngine();
  ASSERT_EQ(SetScreenMode(320, 240, 32, 60), 0);
  ChangeWindowMode(0);
  ASSERT_EQ(InitEngine(), 0) << Log();
  EXPECT_TRUE(vx::graphics::Screen().lowResEmulation);
  D3DSURFACE_DESC desc{};
  vx::graphics::Device().backBuffer->GetDesc(&desc);
  EXPECT_EQ(desc.Width, 640u);
  EXPECT_EQ(desc.Height, 480u);
  int w = 0, h = 0;
  ASSERT_EQ(GetScreenSize(&w, &h), 0);
  EXPECT_EQ(w * 1000 + h, 320240);
  ASSERT_EQ(BeginMaskLayer(), 0);
  EXPECT_EQ(vx::graphics::MaskBufferByte(319, 239), 0);
  EXPECT_EQ(vx::graphics::MaskBufferByte(320, 0), -1) << "the mask buffer covers the reported screen";
  EXPECT_EQ(EndMaskLayer(), 0);
  EndEngine();
  ChangeWindowMode(1);
}

}  // namespace

namespace {

// The device library and its factories, looked up by name: a system without the library or
// without a factory gets the log's own account of it, and nothing is left loaded.
TEST_F(DeviceDrivers, DeviceLibraryAndFactoryLookups) {
  struct Case {
    const char* hiddenLibrary;
    const char* hiddenFunctions[2];
    bool starts;
    const char* expected;  // found in the log of that start
  };
  const Case cases[] = {
      {"d3d9", {nullptr, nullptr}, false, "d3d9.dll の読み込みに失敗しました\n"},
      {"d3d9", {"Direct3DCreate9Ex", nullptr}, true,
       "IDirect3D9Ex オブジェクトを取得します.... IDirect3D9 オブジェクトを取得します.... 成功\n"},
      {"d3d9", {"Direct3DCreate9Ex", "Direct3DCreate9"}, false,
       "IDirect3D9Ex オブジェクトを取得します.... IDirect3D9 オブジェクトを取得します.... "
       "Direct3DCreate9 APIのアドレス取得に失敗しました\n"},
      {"d3d9", {"Direct3DCreate9", nullptr}, true, "IDirect3D9Ex オブジェクトを取得します.... 成功\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EndEngine();
    if (!c.hiddenFunctions[0]) vx::platform::HideSystemFunctionForTesting(c.hiddenLibrary, nullptr);
    for (const char* function : c.hiddenFunctions)
      if (function) vx::platform::HideSystemFunctionForTesting(c.hiddenLibrary, function);
    const int started = InitEngine();
    vx::platform::HideSystemFunctionForTesting(nullptr, nullptr);
    EXPECT_EQ(started == 0, c.starts);
    // Each start writes a new log.
    EXPECT_NE(Log().find(c.expected), std::string::npos) << Log();
    EndEngine();
    EXPECT_EQ(vx::platform::LoadedSystemLibraryCount(), 0);
  }
  ASSERT_EQ(InitEngine(), 0);
}

}  // namespace

namespace {

// A 320 x 240 window the device cannot make is shown from the corner of a 640 x 480 screen
// instead of falling back to the mode before.
TEST_F(DeviceDrivers, ScreenModeChangeRetries320x240As640x480) {
  vx::graphics::Device().exDisabled = true;  // one factory: two creations per attempt
  DriverQuirks quirks;
  quirks.failDeviceCreations = 2;
  vx::d3d9::SetDriverQuirksForTesting(quirks);
  EXPECT_EQ(SetScreenMode(320, 240, 32, 60), 0);
  int width = 0, height = 0;
  GetScreenSize(&width, &height);
  EXPECT_EQ(width, 320);
  EXPECT_EQ(height, 240);
  EXPECT_TRUE(vx::graphics::Screen().lowResEmulation);
  EXPECT_EQ(vx::graphics::SurfaceWidth(), 640);
  EXPECT_EQ(vx::graphics::SurfaceHeight(), 480);
}

}  // namespace
