// Vexil's hooks for tests and replay harnesses: they replace what the engine reads from the
// machine (the keyboard, the display's refresh clock) and show what it presents, so that a
// run can be fed and checked frame by frame. Not for use by a game.
#pragma once

#include <cstdint>

#include "vexil.h"

// Reads key states in place of the keyboard: fills the 256-entry virtual-key table (bit 7
// set while the key is down) at every refresh. Null restores the keyboard. Returns 0.
int SetTestKeyStateReader(void (*reader)(uint8_t virtualKeys[256]));

// One presented frame: the back buffer's pixels (rows of pitch bytes, 32-bit X8R8G8B8 or
// 16-bit R5G6B5 as bitsPerPixel says) and its size.
struct TestFrame {
  const void* pixels;
  int32_t pitch;
  int32_t width, height;
  int32_t bitsPerPixel;
};
// Receives every frame the device presents, on the presenting thread; its result is the
// present's (0 shown, -1 failed). Null stops the observing. Returns 0.
int SetTestPresentSink(int (*sink)(void* context, const TestFrame& frame), void* context);

// Moves the graphics device into a state: 0 working, 1 lost (nothing drawn or presented
// until it is restored), 2 lost but ready to be reset. 0, or -1 without a device.
int SetTestDeviceLost(int state);

// The clock behind the vertical-blank wait: microseconds now, and a sleep in milliseconds.
// Null for both restores the machine's clock. Returns 0.
int SetTestVBlankClock(uint64_t (*nowMicroseconds)(), void (*sleepMilliseconds)(int));
