// Input set-up and end: the device interface is looked for and, where it is missing (as on
// this platform), input runs without it: the keyboard comes from the key-state table and
// the pads are counted through the multimedia joystick functions. Also the key-to-pad table.
#include <cstring>

#include "input/input.h"
#include "input/input_state.h"
#include "platform/window.h"
#include "core/format.h"
#include "vexil.h"

namespace vx::input {
namespace {

constexpr int kMaxPads = 16;
constexpr int kPadInputs = 32;
// The class-not-registered result of creating an interface that does not exist.
constexpr uint32_t kClassNotRegistered = 0x80040154u;

InputState gState;
bool gDeviceInterfaceUnavailable = false;  // survives EndInput
int16_t gPadKeys[kMaxPads][kPadInputs][2];
bool gPadDefaultsSet = false;

// Pad 1's keys by pad input number (1 down, 2 left, 3 right, 4 up, 5 to 14 the buttons);
// the table counts pads and inputs from 0, so pad input n lives at index n - 1.
void SetPadDefaults() {
  for (auto& pad : gPadKeys)
    for (auto& input : pad) input[0] = input[1] = -1;
  const int16_t defaults[][3] = {
      {1, 80, 208}, {2, 75, 203}, {3, 77, 205}, {4, 72, 200}, {5, 44, -1},  {6, 45, -1}, {7, 46, -1},
      {8, 30, -1},  {9, 31, -1},  {10, 32, -1}, {11, 16, -1}, {12, 17, -1}, {13, 1, -1}, {14, 57, -1},
  };
  for (const auto& d : defaults) {
    gPadKeys[0][d[0] - 1][0] = d[1];
    gPadKeys[0][d[0] - 1][1] = d[2];
  }
}

void LogCode(const char16_t* format, uint32_t value) {
  char16_t line[64];
  FormatText(line, 64, format, value);
  LogWrite(line);
}

}  // namespace

InputState& State() { return gState; }
bool InputIsSetUp() { return gState.setUp; }
int PadCount() { return gState.padCount; }

int PadInputKey(int pad, int input, int which) {
  if (pad < 0 || pad >= kMaxPads || input < 0 || input >= kPadInputs || which < 0 || which > 1) return -1;
  if (!gPadDefaultsSet) return -1;
  return gPadKeys[pad][input][which];
}

}  // namespace vx::input

int InitInput() {
  using namespace vx::input;
  if (gState.setUp || gState.settingUp) return 0;
  gState = {};
  gState.settingUp = true;

  if (!gDeviceInterfaceUnavailable) {
    // Neither device interface exists on this platform: both attempts fail as they would
    // on a system without them, and input runs without one from then on.
    LogWrite(u"DirectInput関係初期化処理\n");
    LogIndent();
    LogWrite(u"DirectInput7 の取得中... ");
    LogWrite(u"取得に失敗。\n");
    LogWriteFormat(u"エラーコード 0x%x\n", kClassNotRegistered);  // the added line feed leaves a blank line
    LogWrite(u"DirectInput8 の取得を試みます...");
    LogWrite(u"取得に失敗。");
    LogWrite(u"DirectInput を使用しません。\n");
    LogUnindent();
    gDeviceInterfaceUnavailable = true;
  }

  LogIndent();
  int pads = 0;
  auto joyGetDevCaps = Hooks().padCaps;
  if (joyGetDevCaps) {
    unsigned char caps[728];
    while (pads < kMaxPads && joyGetDevCaps(static_cast<uintptr_t>(pads), caps, sizeof caps) == 0) ++pads;
  }
  gState.padCount = pads;
  LogCode(u"パッドの数は %d 個です\n", static_cast<uint32_t>(pads));
  LogUnindent();
  gState.setUp = true;
  LogWrite(u"入力関連の初期化をしました\n");

  if (!gPadDefaultsSet) {
    SetPadDefaults();
    gPadDefaultsSet = true;
  }
  gState.settingUp = false;
  return 0;
}

int EndInput() {
  using namespace vx::input;
  if (!gState.setUp) return 0;
  LogWrite(u"入力関連の終了処理... 完了\n");
  vx::platform::StopJoypads();
  gState.setUp = false;
  gState.padCount = 0;
  return 0;
}

int ReacquireInputDevices() {
  // Without a device interface there are no devices to take again.
  return 0;
}

int SetupJoypads() {
  // Pads are set up through the device interface only, which this platform does not have.
  return -1;
}
