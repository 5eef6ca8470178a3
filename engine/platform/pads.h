// Game controllers through SDL's game-controller interface: every pad that is plugged in
// while the video system runs is opened, every pad that goes away is dropped, and the
// controls held on all of them together are read as one set of bits. Which key each control
// stands for is engine/input's table; this layer only says what is held.
#pragma once

#include <cstdint>

namespace vx::platform {

// The controls a pad can hold, one bit each. The stick counts as a direction once it is
// pushed past kPadStickDeadZone along that axis.
enum PadControl : uint32_t {
  kPadDpadLeft = 1u << 0,
  kPadDpadRight = 1u << 1,
  kPadDpadUp = 1u << 2,
  kPadDpadDown = 1u << 3,
  kPadStickLeft = 1u << 4,
  kPadStickRight = 1u << 5,
  kPadStickUp = 1u << 6,
  kPadStickDown = 1u << 7,
  kPadSouth = 1u << 8,  // the bottom face button
  kPadEast = 1u << 9,   // the right face button
  kPadLeftShoulder = 1u << 10,
  kPadRightShoulder = 1u << 11,
  kPadStart = 1u << 12,
  kPadBack = 1u << 13,  // Back, Select or View, left of the middle
};
constexpr int kPadControlCount = 14;

// Of the stick's range of -32768 to 32767 on each axis: about a quarter, so a resting or
// worn stick never moves a piece by itself.
constexpr int kPadStickDeadZone = 8000;

struct PadReading {
  uint32_t held;      // PadControl bits held on any connected pad
  int connected;      // pads open now
  int refused;        // pads that were announced but could not be opened, since the last reading
};

// The pads' state as of the last message peek. Nothing connected (or no controller system):
// all zero.
PadReading ReadPads();

}  // namespace vx::platform
