// The input system's state, shared between the keyboard and the set-up code.
#pragma once

#include <cstdint>

namespace vx::input {

struct InputState {
  bool setUp;
  bool settingUp;
  bool refreshing;
  bool refreshedOnce;
  uint32_t lastRefresh;
  uint8_t snapshot[256];
  int padCount;
  int mouseButtons;
  bool mouseFromTable;
  // Gamepads: the controls held at the last refresh, when each went down (by bit number),
  // and the pads connected then.
  uint32_t padHeld;
  uint32_t padHeldSince[32];
  int padsConnected;
};

InputState& State();

}  // namespace vx::input
