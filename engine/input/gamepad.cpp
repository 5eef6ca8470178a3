// Gamepads as keys: the controls held on the connected pads (read through the platform)
// press the keys of one table, and those presses are OR-ed into the key snapshot at each
// refresh, so IsKeyPressed sees a pad exactly as the keys it stands for. With no pad
// connected the snapshot is the keyboard's alone.
#include "input/input.h"
#include "input/input_state.h"
#include "platform/pads.h"
#include "vexil.h"

namespace vx::input {
namespace {

using namespace vx::platform;

// The one table of what each pad control means. A control with a hold time presses its key
// only once it has been held that long without a break (Start quits only on purpose).
struct PadKey {
  uint32_t control;
  uint8_t keyCode;
  uint32_t holdMs;
};
constexpr PadKey kPadKeys[] = {
    {kPadDpadLeft, KeyCode::Left, 0},    {kPadStickLeft, KeyCode::Left, 0},
    {kPadDpadRight, KeyCode::Right, 0},  {kPadStickRight, KeyCode::Right, 0},
    {kPadDpadDown, KeyCode::Down, 0},    {kPadStickDown, KeyCode::Down, 0},
    {kPadDpadUp, KeyCode::Up, 0},        {kPadStickUp, KeyCode::Up, 0},
    {kPadSouth, KeyCode::Z, 0},          {kPadEast, KeyCode::X, 0},
    {kPadLeftShoulder, KeyCode::C, 0},   {kPadRightShoulder, KeyCode::C, 0},
    {kPadStart, KeyCode::Escape, 1000}, {kPadBack, KeyCode::P, 0},
};

int ControlIndex(uint32_t control) { return __builtin_ctz(control); }

}  // namespace

void AddPadKeys(uint8_t snapshot[256], uint32_t now) {
  InputState& s = State();
  const PadReading pads = ReadPads();
  if (pads.refused > 0)
    LogWriteFormat(u"接続されたゲームパッドを開けませんでした (%d 個)\n", pads.refused);
  if (pads.connected != s.padsConnected) {
    LogWriteFormat(u"ゲームパッドの数が %d 個になりました\n", pads.connected);
    s.padsConnected = pads.connected;
  }
  // When each control went down; a control not held now starts again from zero.
  for (uint32_t bits = pads.held ^ s.padHeld; bits != 0; bits &= bits - 1) {
    const uint32_t control = bits & (~bits + 1);
    if (pads.held & control) s.padHeldSince[ControlIndex(control)] = now;
  }
  s.padHeld = pads.held;
  for (const PadKey& k : kPadKeys) {
    if (!(pads.held & k.control)) continue;
    if (k.holdMs > 0 && now - s.padHeldSince[ControlIndex(k.control)] < k.holdMs) continue;
    snapshot[k.keyCode] |= 0x80;
  }
}

}  // namespace vx::input
