// The keyboard snapshot: read from the window system's key-state table through the fixed
// virtual-key to key-code table, refreshed by the thread that holds the engine lock at most
// once per millisecond (the gamepads' keys added on each refresh), and answered by IsKeyPressed.
#include <cstring>

#include "core/engine_state.h"
#include "input/input.h"
#include "input/input_state.h"
#include "platform/clock.h"
#include "platform/window.h"
#include "core/engine_lock.h"
#include "vexil.h"

namespace vx::input {
namespace {

// (virtual-key code, key code) pairs; Enter's virtual key gives both Enter key codes.
constexpr uint16_t kVirtualKeyTable[][2] = {
    {65, 30}, {66, 48}, {67, 46}, {68, 32}, {69, 18}, {70, 33}, {71, 34}, {72, 35}, {73, 23},
    {74, 36}, {75, 37}, {76, 38}, {77, 50}, {78, 49}, {79, 24}, {80, 25}, {81, 16}, {82, 19},
    {83, 31}, {84, 20}, {85, 22}, {86, 47}, {87, 17}, {88, 45}, {89, 21}, {90, 44},
    {48, 11}, {49, 2}, {50, 3}, {51, 4}, {52, 5}, {53, 6}, {54, 7}, {55, 8}, {56, 9}, {57, 10},
    {37, 203}, {38, 200}, {39, 205}, {40, 208},
    {187, 39}, {186, 146}, {219, 26}, {221, 27}, {192, 145}, {226, 43}, {188, 51}, {222, 144},
    {189, 12}, {220, 125}, {190, 52}, {191, 53},
    {46, 211}, {27, 1}, {32, 57}, {8, 14}, {9, 15}, {13, 28},
    {96, 82}, {97, 79}, {98, 80}, {99, 81}, {100, 75}, {101, 76}, {102, 77}, {103, 71}, {104, 72},
    {105, 73}, {106, 55}, {107, 78}, {109, 74}, {110, 83}, {111, 181}, {13, 156},
    {160, 42}, {161, 54}, {162, 29}, {163, 157},
    {33, 201}, {34, 209}, {35, 207}, {36, 199}, {45, 210},
    {164, 56}, {165, 184},
    {145, 70}, {20, 58}, {19, 197},
    {112, 59}, {113, 60}, {114, 61}, {115, 62}, {116, 63}, {117, 64}, {118, 65}, {119, 66},
    {120, 67}, {121, 68}, {122, 87}, {123, 88},
    {0xFFFF, 0xFFFF},
};

KeyStateReader gReader = nullptr;
InputHooks gHooks{};

}  // namespace

const uint8_t* KeySnapshot() { return State().snapshot; }

void MapVirtualKeys(const uint8_t virtualKeys[256], uint8_t snapshot[256]) {
  std::memset(snapshot, 0, 256);
  for (const auto& pair : kVirtualKeyTable) {
    if (pair[0] == 0xFFFF) break;
    snapshot[pair[1]] = virtualKeys[pair[0]];
  }
}

void SetKeyStateReader(KeyStateReader reader) { gReader = reader; }

void SetInputHooks(const InputHooks& hooks) { gHooks = hooks; }
const InputHooks& Hooks() { return gHooks; }

int MouseButtonsFromTable() { return State().mouseButtons; }

}  // namespace vx::input

int UpdateKeyboardState(int pumpFirst) {
  vx::input::InputState& s = vx::input::State();
  if (s.refreshing) return 0;
  s.refreshing = true;
  struct ClearOnExit {
    bool& flag;
    ~ClearOnExit() { flag = false; }
  } clear{s.refreshing};

  // There is no device interface here, so the key-state table is the source: only the
  // thread holding the engine lock refreshes it.
  if (!vx::EngineLockHeldByCaller()) return 0;
  uint32_t now = vx::platform::MonotonicMilliseconds();
  if (s.refreshedOnce && now == s.lastRefresh) return 0;
  s.lastRefresh = now;
  s.refreshedOnce = true;
  if (pumpFirst && vx::PumpEngineMessages() == -1) return 0;

  uint8_t table[256];
  if (vx::input::gReader)
    vx::input::gReader(table);
  else
    vx::platform::ReadVirtualKeyState(table);
  vx::input::MapVirtualKeys(table, s.snapshot);
  vx::input::AddPadKeys(s.snapshot, now);
  s.mouseButtons = ((table[1] & 0x80) ? 1 : 0) | ((table[2] & 0x80) ? 2 : 0) | ((table[4] & 0x80) ? 4 : 0);
  s.mouseFromTable = true;
  return 1;
}

int IsKeyPressed(int keyCode) {
  if (!vx::ApplicationActive()) vx::WaitUntilActive();
  if (!vx::input::InputIsSetUp()) {
    if (vx::EngineStopping()) return 0;
    return InitInput();
  }
  UpdateKeyboardState(1);
  if (keyCode < 0 || keyCode > 255) return 0;
  return (vx::input::State().snapshot[keyCode] & 0x80) ? 1 : 0;
}
