// The main window and the platform window layer on SDL's dummy video driver: size and
// placement, title, settings, the library table, timers, the message box, the instance claim.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/com_classes.h"
#include "platform/libraries.h"
#include "platform/window.h"
#include "runtime/lifecycle.h"
#include "runtime/presentation.h"
#include "support/engine_session.h"

namespace {

using Window = EngineSession;

TEST_F(Window, ClientAreaIsTheScreenSizeCentredOnTheDesktop) {
  ASSERT_EQ(InitEngine(), 0);
  int desktopWidth = 0, desktopHeight = 0, bits = 0;
  GetDesktopState(&desktopWidth, &desktopHeight, &bits);
  vx::platform::ScreenRect client = vx::platform::GetClientScreenRect(GetMainWindow());
  EXPECT_EQ(client.right - client.left, 400);
  EXPECT_EQ(client.bottom - client.top, 600);
  EXPECT_EQ(client.left, (desktopWidth - 400) / 2);
  EXPECT_EQ(client.top, (desktopHeight - 600) / 2);
  EXPECT_EQ(vx::platform::GetWindowTitle(GetMainWindow()), u"Prismdrop");
}

TEST_F(Window, TitleFollowsSetWindowTitleAndDefaultsToVexil) {
  SetWindowTitle(u"");
  ASSERT_EQ(InitEngine(), 0);
  EXPECT_EQ(vx::platform::GetWindowTitle(GetMainWindow()), u"Vexil");
  EXPECT_EQ(SetWindowTitle(u"Prismdrop"), 0);
  EXPECT_EQ(vx::platform::GetWindowTitle(GetMainWindow()), u"Prismdrop");
  // Only 255 units are kept.
  std::u16string longTitle(300, u'x');
  SetWindowTitle(longTitle.c_str());
  EXPECT_EQ(vx::platform::GetWindowTitle(GetMainWindow()), std::u16string(255, u'x'));
}

// The class name comes from the title, or is "D123987X" without one; a running engine's
// class cannot be claimed by anybody else.
TEST_F(Window, ClassNameFollowsTheTitleWhenNoneIsSet) {
  std::u16string unique = u"VexilTitle-" + vx::platform::Utf8ToUtf16(std::to_string(getpid()).c_str());
  struct Case {
    std::u16string title, className, caption;
  };
  const Case cases[] = {{unique, unique, unique}, {u"", u"D123987X", u"Vexil"}};
  for (const Case& c : cases) {
    SetMainWindowClassName(u"");
    SetWindowTitle(c.title.c_str());
    ASSERT_EQ(InitEngine(), 0);
    EXPECT_EQ(vx::platform::GetWindowTitle(GetMainWindow()), c.caption);
    EXPECT_EQ(vx::platform::ClaimInstance(c.className.c_str()), -1) << "class name is not the expected one";
    EndEngine();
    int claim = vx::platform::ClaimInstance(c.className.c_str());
    EXPECT_GE(claim, 0) << "EndEngine kept the claim";
    vx::platform::ReleaseInstance(claim);
  }
  SetMainWindowClassName(className_.c_str());
}

TEST_F(Window, ProcedureKeepsScreenSaverOffAndCountsWheelNotchesAndClicks) {
  ASSERT_EQ(InitEngine(), 0);
  VexilWindow* window = GetMainWindow();
  struct Case {
    uint32_t command;
    intptr_t result;
  };
  for (const Case& c : {Case{vx::SC_SCREENSAVE, 1}, Case{vx::SC_MONITORPOWER, 1}, Case{vx::SC_MONITORPOWER | 2, 1},
                        Case{0xF020, 0}})
    EXPECT_EQ(vx::MainWindowProc(window, vx::WM_SYSCOMMAND, c.command, 0), c.result) << std::hex << c.command;

  const vx::EngineRuntime& r = vx::Runtime();
  auto notch = [](int delta) { return static_cast<uintptr_t>(static_cast<uint16_t>(delta)) << 16; };
  vx::MainWindowProc(window, vx::WM_MOUSEWHEEL, notch(120), 0);
  vx::MainWindowProc(window, vx::WM_MOUSEWHEEL, notch(240), 0);  // one message is one notch
  vx::MainWindowProc(window, vx::WM_MOUSEWHEEL, notch(-120), 0);
  vx::MainWindowProc(window, vx::WM_MOUSEHWHEEL, notch(-120), 0);
  EXPECT_EQ(r.wheelVertical, 1);
  EXPECT_EQ(r.wheelHorizontal, -1);
  vx::MainWindowProc(window, vx::WM_LBUTTONDOWN, 0, 0);
  vx::MainWindowProc(window, vx::WM_MBUTTONDOWN, 0, 0);
  EXPECT_EQ(r.clickedButtons, 1 | 4);
}

TEST_F(Window, ScreenModeSettings) {
  struct Case {
    int width, height, bits, refresh, result;
  };
  const Case cases[] = {
      {400, 600, 32, 60, 0}, {640, 480, 16, 0, 0}, {320, 240, 8, 0, 0},   {0, 480, 16, 0, -1},
      {640, 0, 16, 0, -1},   {-1, 480, 16, 0, -1}, {640, 480, 24, 0, -1}, {640, 480, 0, 0, -1},
  };
  for (const Case& c : cases) {
    SetScreenMode(123, 45, 16, 0);
    EXPECT_EQ(SetScreenMode(c.width, c.height, c.bits, c.refresh), c.result) << c.width << "x" << c.height << "x" << c.bits;
    int w = 0, h = 0;
    GetScreenSize(&w, &h);
    EXPECT_EQ(w, c.result == 0 ? c.width : 123);
    EXPECT_EQ(h, c.result == 0 ? c.height : 45);
  }
  SetScreenMode(400, 600, 32, 60);
}

TEST_F(Window, DesktopStateAcceptsNullOutputs) {
  int width = 0, height = 0, bits = 0;
  EXPECT_EQ(GetDesktopState(&width, &height, &bits), 0);
  EXPECT_GT(width, 0);
  EXPECT_GT(height, 0);
  EXPECT_TRUE(bits == 8 || bits == 16 || bits == 24 || bits == 32) << bits;
  EXPECT_EQ(GetDesktopState(nullptr, nullptr, nullptr), 0);
}

TEST_F(Window, MessageBoxAnswersNoWithoutADisplay) {
  ASSERT_EQ(InitEngine(), 0);
  EXPECT_EQ(ShowYesNoMessageBox(GetMainWindow(), u"--- GAME OVER ---\nもう一度プレイしますか？", u"Retry?"), 0);
}

TEST(SystemLibraries, LoadByNameAndResolveTheStandIns) {
  struct Case {
    const char16_t* library;
    const char* function;
    bool loads;
    bool resolves;
  };
  const Case cases[] = {
      {u"winmm.dll", "timeGetTime", true, true},      {u"WINMM.DLL", "joyGetDevCapsW", true, true},
      {u"winmm", "timeSetEvent", true, false},        {u"ole32.dll", "CoInitializeEx", true, true},
      {u"ole32.dll", "CoCreateInstance", true, true}, {u"ole32.dll", "CoTaskMemAlloc", true, true},
      {u"ole32.dll", "CoTaskMemFree", true, true},
      {u"comctl32.dll", "InitCommonControls", true, true}, {u"dwmapi.dll", "DwmEnableComposition", true, true},
      {u"User32.dll", "WINNLSEnableIME", true, true}, {u"Imm32.dll", "ImmGetContext", true, false},
      {u"ws2_32.dll", "WSAStartup", true, false},     {u"winmm.dllx", "timeGetTime", false, false},
      {u"nosuch.dll", "anything", false, false},      {u"", "timeGetTime", false, false},
  };
  for (const Case& c : cases) {
    int before = vx::platform::LoadedSystemLibraryCount();
    vx::platform::SystemLibrary* library = vx::platform::LoadSystemLibrary(c.library);
    EXPECT_EQ(library != nullptr, c.loads) << c.function;
    EXPECT_EQ(vx::platform::GetSystemFunction(library, c.function) != nullptr, c.resolves) << c.function;
    vx::platform::FreeSystemLibrary(library);
    EXPECT_EQ(vx::platform::LoadedSystemLibraryCount(), before);
  }
  auto* winmm = vx::platform::LoadSystemLibrary(u"winmm.dll");
  auto timeGetTime = reinterpret_cast<vx::platform::TimeGetTimeFunction>(vx::platform::GetSystemFunction(winmm, "timeGetTime"));
  uint32_t a = timeGetTime();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(timeGetTime() - a, 15u);
  vx::platform::FreeSystemLibrary(winmm);
}

// Objects by class identifier: a class a subsystem registered is made by its factory;
// any other class is refused as not registered, with a null object.
TEST_F(Window, CoCreateInstanceMakesRegisteredClassesOnly) {
  using vx::platform::Guid;
  static const Guid kRegistered = {0x6c14db80, 0xa733, 0x11ce, {0xa5, 0x21, 0x00, 0x20, 0xaf, 0x0b, 0xe5, 0x60}};
  static const Guid kUnknown = {0x4fd2a832, 0x86c8, 0x11d0, {0x8f, 0xca, 0x00, 0xc0, 0x4f, 0xd9, 0x18, 0x9d}};
  static const Guid kInterface = {0x279afa83, 0x4981, 0x11ce, {0xa5, 0x21, 0x00, 0x20, 0xaf, 0x0b, 0xe5, 0x60}};
  static const Guid kOtherInterface = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  static int object = 0;
  auto factory = [](const Guid& interfaceId, void** out) -> int32_t {
    if (!(interfaceId == kInterface)) return static_cast<int32_t>(0x80004002u);  // no such interface
    *out = &object;
    return 0;
  };
  ASSERT_EQ(InitEngine(), 0);
  vx::platform::CoCreateInstanceFunction create = vx::Libraries().coCreateInstance;
  ASSERT_NE(create, nullptr) << "start-up did not resolve CoCreateInstance";
  ASSERT_EQ(vx::platform::RegisterClassFactory(kRegistered, +factory), 0);

  void* const kStale = reinterpret_cast<void*>(0x1234);
  void* got = kStale;
  struct Case {
    const char* name;
    const Guid* classId;
    void* outer;
    const Guid* interfaceId;
    void** out;
    int32_t result;
    void* object;
  } cases[] = {
      {"registered class", &kRegistered, nullptr, &kInterface, &got, 0, &object},
      {"unknown class", &kUnknown, nullptr, &kInterface, &got, vx::platform::kClassNotRegistered, nullptr},
      {"interface the class lacks", &kRegistered, nullptr, &kOtherInterface, &got, static_cast<int32_t>(0x80004002u), nullptr},
      {"aggregation", &kRegistered, &object, &kInterface, &got, vx::platform::kNoAggregation, nullptr},
      {"no class named", nullptr, nullptr, &kInterface, &got, vx::platform::kInvalidArgument, nullptr},
      {"no place for the object", &kRegistered, nullptr, &kInterface, nullptr, vx::platform::kInvalidPointer, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    got = kStale;
    EXPECT_EQ(create(c.classId, c.outer, 1, c.interfaceId, c.out), c.result);
    if (c.out) {
      EXPECT_EQ(got, c.object);
    }
  }
  // Removing the class refuses it again.
  ASSERT_EQ(vx::platform::RegisterClassFactory(kRegistered, nullptr), 0);
  got = kStale;
  EXPECT_EQ(create(&kRegistered, nullptr, 1, &kInterface, &got), vx::platform::kClassNotRegistered);
  EXPECT_EQ(got, nullptr);

  ASSERT_NE(vx::Libraries().coTaskMemAlloc, nullptr);
  ASSERT_NE(vx::Libraries().coTaskMemFree, nullptr);
  void* block = vx::Libraries().coTaskMemAlloc(64);
  EXPECT_NE(block, nullptr);
  vx::Libraries().coTaskMemFree(block);
}

// Window creation begins a timer period and window close ends the same one, also when
// start-up is refused after the timer was chosen (a second instance).
TEST_F(Window, TimerPeriodBegunAtWindowCreationIsEndedAtClose) {
  const int before = vx::platform::OutstandingTimerPeriods();
  ASSERT_EQ(InitEngine(), 0);
  EXPECT_EQ(vx::platform::OutstandingTimerPeriods(), before + 1);
  EXPECT_EQ(EndEngine(), 0);
  EXPECT_EQ(vx::platform::OutstandingTimerPeriods(), before);

  int claim = vx::platform::ClaimInstance(className_.c_str());
  ASSERT_GE(claim, 0);
  EXPECT_EQ(InitEngine(), -1);
  vx::platform::ReleaseInstance(claim);
  EXPECT_EQ(vx::platform::OutstandingTimerPeriods(), before);
}

// Bringing the window to the front as topmost changes its place in the z-order only.
TEST_F(Window, BringToForegroundAsTopmostKeepsTheWindowedStyle) {
  ASSERT_EQ(InitEngine(), 0);
  VexilWindow* window = GetMainWindow();
  vx::platform::ScreenRect before = vx::platform::GetClientScreenRect(window);
  ASSERT_FALSE(vx::platform::HasFullScreenStyle(window));
  ASSERT_FALSE(vx::platform::IsWindowTopmost(window));
  vx::BringToForeground(window, 1);
  EXPECT_TRUE(vx::platform::IsWindowTopmost(window));
  EXPECT_FALSE(vx::platform::HasFullScreenStyle(window)) << "the style changed";
  vx::platform::ScreenRect after = vx::platform::GetClientScreenRect(window);
  EXPECT_EQ(after.left, before.left);
  EXPECT_EQ(after.top, before.top);
  EXPECT_EQ(after.right, before.right);
  EXPECT_EQ(after.bottom, before.bottom);
  vx::BringToForeground(window, 0);  // not topmost: only brought forward
  EXPECT_TRUE(vx::platform::IsWindowTopmost(window));
}

// Frames reach the window in 32 bits or, from a 16-bit back buffer (a 16-bit desktop in
// windowed mode), in either 16-bit layout, converted to what the window shows.
// The window that fits: the largest whole scale within 90 % of the usable height.
TEST(WindowFit, LargestWholeScaleWithinNinetyPercentOfTheUsableHeight) {
  struct Case {
    int usable, screen, scale;
  } cases[] = {
      {768, 600, 1},   {1440, 600, 2}, {2160, 600, 3},  // the common desktops
      {1333, 600, 1},  {1334, 600, 2},                 // 90 % of 1334 is 1200.6: two fit
      {500, 600, 1},   {0, 600, 1},    {768, 0, 1},     // not even one fits, nothing known
      {100000, 600, kMaxWindowScale},                   // never beyond the largest scale
      {2000, 240, 7},
  };
  for (const Case& c : cases)
    EXPECT_EQ(vx::FittingWindowScale(c.usable, c.screen), c.scale) << c.usable << " for " << c.screen;
}

TEST_F(Window, PresentIntoPartOfTheWindowBlacksTheRest) {
  ASSERT_TRUE(vx::platform::StartVideo());
  VexilWindow* window = vx::platform::CreateWindow(u"present", 0, 0, 4, 4, false);
  ASSERT_NE(window, nullptr);
  vx::platform::ShowWindow(window);
  const uint32_t picture[4] = {0x102030, 0x405060, 0x708090, 0xA0B0C0};
  const vx::platform::ScreenRect middle{1, 1, 3, 3};
  for (int round = 0; round < 2; ++round) {  // again after the window was painted over
    vx::platform::FillWindow(window, 0xFFFFFF);
    ASSERT_TRUE(vx::platform::PresentPixels(window, picture, 2, 2, 8, &middle));
    uint32_t shown[16] = {};
    ASSERT_TRUE(vx::platform::ReadWindowPixels(window, shown, 4, 4));
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) {
        const bool inside = x >= 1 && x < 3 && y >= 1 && y < 3;
        EXPECT_EQ(shown[y * 4 + x], inside ? picture[(y - 1) * 2 + (x - 1)] : 0u) << x << "," << y << " round " << round;
      }
  }
  vx::platform::DestroyWindow(window);
  vx::platform::StopVideo();
}

// The window's surface lent for frames to be drawn in: shown in place without a copy, and
// given back (recall, with the memory) before anything that may free it.
TEST_F(Window, LentSurfaceIsShownInPlaceAndRecalledBeforeItCanGo) {
  ASSERT_TRUE(vx::platform::StartVideo());
  VexilWindow* window = vx::platform::CreateWindow(u"lend", 0, 0, 4, 2, false);
  ASSERT_NE(window, nullptr);
  vx::platform::ShowWindow(window);
  struct Recalls {
    int count = 0;
    void* last = nullptr;
  } recalls;
  auto recall = [](void* context, void* pixels) {
    auto* r = static_cast<Recalls*>(context);
    ++r->count;
    r->last = pixels;
  };
  const uint32_t picture[8] = {0x102030, 0x405060, 0x708090, 0xA0B0C0, 0xD0E0F0, 0x010203, 0x040506, 0x070809};
  auto draw = [&](const vx::platform::LentPixels& lent) {
    for (int y = 0; y < 2; ++y)
      std::memcpy(lent.pixels + static_cast<size_t>(y) * lent.pitch, picture + y * 4, 16);
  };
  auto expectShown = [&](int width) {
    std::vector<uint32_t> shown(static_cast<size_t>(width) * 2);
    ASSERT_TRUE(vx::platform::ReadWindowPixels(window, shown.data(), width, 2));
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < width; ++x)
        EXPECT_EQ(shown[static_cast<size_t>(y) * width + x], x < 4 ? picture[y * 4 + x] : 0u) << x << "," << y;
  };

  vx::platform::LentPixels lent;
  ASSERT_TRUE(vx::platform::LendWindowPixels(window, 4, 2, recall, &recalls, &lent));
  ASSERT_NE(lent.pixels, nullptr);
  EXPECT_GE(lent.pitch, 16);
  // Another size is not lent, and the lend made before is recalled first.
  vx::platform::LentPixels other;
  EXPECT_FALSE(vx::platform::LendWindowPixels(window, 3, 2, recall, &recalls, &other));
  EXPECT_EQ(other.pixels, nullptr);
  EXPECT_EQ(recalls.count, 1);
  EXPECT_EQ(recalls.last, lent.pixels);

  // Drawn in place and presented: no recall; reading the window recalls it and shows the frame.
  ASSERT_TRUE(vx::platform::LendWindowPixels(window, 4, 2, recall, &recalls, &lent));
  draw(lent);
  ASSERT_TRUE(vx::platform::PresentPixels(window, lent.pixels, 4, 2, lent.pitch, nullptr));
  EXPECT_EQ(recalls.count, 1);
  expectShown(4);
  EXPECT_EQ(recalls.count, 2);

  // A window resized while lent lets its surface go: the frame drawn in it is copied out
  // and recalled before a new surface is asked for, then shown on black.
  ASSERT_TRUE(vx::platform::LendWindowPixels(window, 4, 2, recall, &recalls, &lent));
  draw(lent);
  vx::platform::MoveClientArea(window, 0, 0, 6, 2);
  const vx::platform::ScreenRect left{0, 0, 4, 2};
  ASSERT_TRUE(vx::platform::PresentPixels(window, lent.pixels, 4, 2, lent.pitch, &left));
  EXPECT_EQ(recalls.count, 3);
  expectShown(6);

  // Destroying the window recalls a lend first.
  vx::platform::MoveClientArea(window, 0, 0, 4, 2);
  ASSERT_TRUE(vx::platform::LendWindowPixels(window, 4, 2, recall, &recalls, &lent));
  vx::platform::DestroyWindow(window);
  EXPECT_EQ(recalls.count, 4);
  EXPECT_EQ(recalls.last, lent.pixels);
  vx::platform::StopVideo();
}

TEST_F(Window, PresentConvertsSixteenBitPixels) {
  ASSERT_TRUE(vx::platform::StartVideo());
  VexilWindow* window = vx::platform::CreateWindow(u"present", 0, 0, 4, 2, false);
  ASSERT_NE(window, nullptr);
  vx::platform::ShowWindow(window);
  // 5 and 6 bit channels widen by repeating their top bits: 16 of 31 is 0x84, 32 of 63 0x82.
  const uint32_t expected[8] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF, 0x000000, 0x848284, 0x840000, 0x000084};
  const uint16_t rgb565[8] = {0xF800, 0x07E0, 0x001F, 0xFFFF, 0x0000, (16 << 11) | (32 << 5) | 16, 16 << 11, 16};
  const uint16_t xrgb1555[8] = {0x7C00, 0x03E0, 0x001F, 0x7FFF, 0x8000, (16 << 10) | (16 << 5) | 16, 16 << 10, 16};
  struct Case {
    const char* name;
    vx::platform::PixelLayout layout;
    const uint16_t* pixels;
    uint32_t greenMid;  // the middle grey's green: 6 bits in 5-6-5, 5 bits in 1-5-5-5
  } cases[] = {{"5-6-5", vx::platform::PixelLayout::Rgb565, rgb565, 0x82},
               {"1-5-5-5", vx::platform::PixelLayout::Xrgb1555, xrgb1555, 0x84}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vx::platform::FillWindow(window, 0x123456);
    ASSERT_TRUE(vx::platform::PresentPixels(window, c.pixels, 4, 2, 8, nullptr, c.layout));
    uint32_t shown[8] = {};
    ASSERT_TRUE(vx::platform::ReadWindowPixels(window, shown, 4, 2));
    for (int i = 0; i < 8; ++i) {
      uint32_t want = i == 5 ? (expected[i] & 0xFF00FFu) | (c.greenMid << 8) : expected[i];
      EXPECT_EQ(shown[i], want) << "pixel " << i;
    }
  }
  // 32-bit pixels as before, and a pitch too short for the row is refused.
  const uint32_t xrgb[8] = {0x102030, 0x405060, 0x708090, 0xA0B0C0, 0xD0E0F0, 0x010203, 0x040506, 0x070809};
  ASSERT_TRUE(vx::platform::PresentPixels(window, xrgb, 4, 2, 16, nullptr));
  uint32_t shown[8] = {};
  ASSERT_TRUE(vx::platform::ReadWindowPixels(window, shown, 4, 2));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(shown[i], xrgb[i]) << "pixel " << i;
  EXPECT_FALSE(vx::platform::PresentPixels(window, rgb565, 4, 2, 7, nullptr, vx::platform::PixelLayout::Rgb565));
  vx::platform::DestroyWindow(window);
  vx::platform::StopVideo();
}

TEST_F(Window, LibrariesAreFreedByEndEngine) {
  int before = vx::platform::LoadedSystemLibraryCount();
  ASSERT_EQ(InitEngine(), 0);
  // The seven of start-up, the device's "d3d9.dll" and the converter's "msacm32.dll".
  EXPECT_EQ(vx::platform::LoadedSystemLibraryCount(), before + 9);
  EndEngine();
  EXPECT_EQ(vx::platform::LoadedSystemLibraryCount(), before);
}

TEST_F(Window, TimersQueueTimerMessagesUntilKilled) {
  ASSERT_TRUE(vx::platform::StartVideo());
  VexilWindow* window = vx::platform::CreateWindow(u"timer", 0, 0, 64, 64, false);
  ASSERT_NE(window, nullptr);
  vx::platform::WindowMessage m{};
  while (vx::platform::PeekWindowMessage(&m, true)) {
  }
  EXPECT_EQ(vx::platform::SetWindowTimer(window, 7, 10), 7u);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_TRUE(vx::platform::PeekWindowMessage(&m, true));
  EXPECT_EQ(m.message, vx::WM_TIMER);
  EXPECT_EQ(m.wParam, 7u);
  EXPECT_EQ(m.window, window);
  EXPECT_TRUE(vx::platform::KillWindowTimer(window, 7));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(vx::platform::PeekWindowMessage(&m, true));
  // A destroyed window's queued messages go with it.
  vx::platform::PostWindowMessage(window, vx::WM_USER, 0, 0);
  vx::platform::DestroyWindow(window);
  EXPECT_FALSE(vx::platform::IsWindowAlive(window));
  EXPECT_EQ(vx::platform::PendingMessageCount(), 0u);
  vx::platform::StopVideo();
}

TEST_F(Window, InstanceClaimIsExclusiveAndReleasable) {
  std::u16string name = className_ + u"-claim";
  int first = vx::platform::ClaimInstance(name.c_str());
  ASSERT_GE(first, 0);
  EXPECT_EQ(vx::platform::ClaimInstance(name.c_str()), -1);
  std::u16string longName = name + std::u16string(300, u'y');
  int other = vx::platform::ClaimInstance(longName.c_str());
  EXPECT_GE(other, 0) << "a long name is a different claim";
  vx::platform::ReleaseInstance(other);
  vx::platform::ReleaseInstance(first);
  int again = vx::platform::ClaimInstance(name.c_str());
  EXPECT_GE(again, 0);
  vx::platform::ReleaseInstance(again);
}

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (had_) setenv(name_, old_.c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  bool had_;
  std::string old_;
};

TEST_F(Window, InstanceClaimIsPerDisplay) {
  std::u16string name = className_ + u"-display";
  ScopedEnv display("DISPLAY", ":71");
  int first = vx::platform::ClaimInstance(name.c_str());
  ASSERT_GE(first, 0);
  setenv("DISPLAY", ":72", 1);
  int other = vx::platform::ClaimInstance(name.c_str());
  EXPECT_GE(other, 0) << "a copy on another display is no copy";
  setenv("DISPLAY", ":71", 1);
  EXPECT_EQ(vx::platform::ClaimInstance(name.c_str()), -1);
  vx::platform::ReleaseInstance(other);
  vx::platform::ReleaseInstance(first);
}

TEST_F(Window, AnotherUsersClaimKeepsNobodyOut) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  std::u16string name = className_ + u"-user";
  // The child claims as user 65534: with its own name, and with ours (real user kept,
  // effective user changed, so that it computes our name but holds it as another user).
  for (bool squat : {false, true}) {
    SCOPED_TRACE(squat ? "our name held by another user" : "another user's own claim");
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t child = fork();
    if (child == 0) {
      const bool changed = squat ? setresuid(0, 65534, 0) == 0 : setresuid(65534, 65534, 65534) == 0;
      const char result = changed && vx::platform::ClaimInstance(name.c_str()) >= 0 ? 1 : 0;
      if (write(ready[1], &result, 1) != 1) _exit(1);
      char wait;
      _exit(read(done[0], &wait, 1) == 1 ? 0 : 1);
    }
    char claimed = 0;
    ASSERT_EQ(read(ready[0], &claimed, 1), 1);
    EXPECT_EQ(claimed, 1);
    const int mine = vx::platform::ClaimInstance(name.c_str());
    EXPECT_GE(mine, 0);
    // A second copy of ours is still refused while the first runs.
    if (mine >= 0 && !squat) {
      EXPECT_EQ(vx::platform::ClaimInstance(name.c_str()), -1);
    }
    vx::platform::ReleaseInstance(mine);
    const char go = 1;
    EXPECT_EQ(write(done[1], &go, 1), 1);
    int status = 0;
    waitpid(child, &status, 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
  }
}

}  // namespace
