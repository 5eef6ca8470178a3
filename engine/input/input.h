// Input internals shared by the keyboard and pad code and by tests: the key snapshot,
// the virtual-key to key-code table, the key-to-pad table, the key-state source and the
// gamepads' keys.
#pragma once

#include <cstdint>

namespace vx::input {

// The 256-byte snapshot indexed by key code; bit 7 set while the key is down.
const uint8_t* KeySnapshot();

// Fills the snapshot from a 256-byte virtual-key table (bit 7 = down) through the fixed
// virtual-key to key-code table; the other snapshot bytes become 0.
void MapVirtualKeys(const uint8_t virtualKeys[256], uint8_t snapshot[256]);

// Where the virtual-key table comes from: the platform's keyboard by default. Null
// restores the default.
using KeyStateReader = void (*)(uint8_t virtualKeys[256]);
void SetKeyStateReader(KeyStateReader reader);

// What input needs from the engine above it, filled in by the lifecycle at start-up: the
// pad query of the system's multimedia library, which the lifecycle's library table
// resolves (null: no pads). Whether the engine is active or ending comes from the core.
struct InputHooks {
  uint32_t (*padCaps)(uintptr_t pad, void* caps, uint32_t size);  // 0 while that pad exists
};
void SetInputHooks(const InputHooks& hooks);
const InputHooks& Hooks();

// The two keyboard codes that also press input (0-31) of pad (0-15); -1 for none. Both
// count from 0: pad 0 is pad 1, input 0 is pad input 1 (down).
int PadInputKey(int pad, int input, int which);

// ORs into the snapshot the keys that the connected gamepads hold (the pad-to-key table of
// engine/input/gamepad.cpp), now being the refresh time in milliseconds.
void AddPadKeys(uint8_t snapshot[256], uint32_t now);

// Whether the input system is set up, and the pads it counted.
bool InputIsSetUp();
int PadCount();

// The mouse buttons taken from the key-state table: left 1, right 2, middle 4.
int MouseButtonsFromTable();

}  // namespace vx::input
