// Gamepads as keys, through a running engine and the key snapshot, with SDL's virtual
// joystick standing in for a pad: each pad control shows as its key after the next pump and
// goes away when released or when the pad is removed; a pad's nonsense or departure touches
// nothing but its own keys.
#include <SDL.h>

#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "input/input.h"
#include "support/engine_session.h"

namespace {

uint8_t gVirtualKeys[256];
void ReadTestKeys(uint8_t keys[256]) { std::memcpy(keys, gVirtualKeys, 256); }

// A virtual pad with the full set of controller axes and buttons, the d-pad as buttons:
// SDL maps joystick button n to controller button n and axis n to controller axis n.
class VirtualPad {
 public:
  VirtualPad() {
    index_ = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, SDL_CONTROLLER_AXIS_MAX,
                                       SDL_CONTROLLER_BUTTON_MAX, 0);
    if (index_ >= 0) joystick_ = SDL_JoystickOpen(index_);
  }
  ~VirtualPad() { Remove(); }
  bool ok() const { return joystick_ != nullptr; }
  void Button(SDL_GameControllerButton b, bool down) { SDL_JoystickSetVirtualButton(joystick_, b, down ? 1 : 0); }
  void Axis(SDL_GameControllerAxis a, int value) { SDL_JoystickSetVirtualAxis(joystick_, a, static_cast<Sint16>(value)); }
  void Remove() {
    if (!joystick_) return;
    const SDL_JoystickID id = SDL_JoystickInstanceID(joystick_);
    SDL_JoystickClose(joystick_);
    joystick_ = nullptr;
    for (int i = 0; i < SDL_NumJoysticks(); ++i)
      if (SDL_JoystickGetDeviceInstanceID(i) == id) SDL_JoystickDetachVirtual(i);
  }

 private:
  int index_ = -1;
  SDL_Joystick* joystick_ = nullptr;
};

class Gamepad : public EngineSession {
 protected:
  void SetUp() override {
    EngineSession::SetUp();
    std::memset(gVirtualKeys, 0, sizeof gVirtualKeys);
    vx::input::SetKeyStateReader(ReadTestKeys);
    ASSERT_EQ(InitEngine(), 0);
  }
  void TearDown() override {
    EngineSession::TearDown();
    vx::input::SetKeyStateReader(nullptr);
  }
  // One frame: the snapshot is refreshed at most once per millisecond.
  static void Pump() {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(PumpMessages(), 0);
  }
  static std::set<int> KeysDown() {
    std::set<int> down;
    for (int code = 0; code < 256; ++code)
      if (IsKeyPressed(code)) down.insert(code);
    return down;
  }
};

using Keys = std::set<int>;

TEST_F(Gamepad, EachControlIsItsKeyAfterTheNextPumpAndGoesWhenReleased) {
  VirtualPad pad;
  ASSERT_TRUE(pad.ok()) << SDL_GetError();
  Pump();
  ASSERT_EQ(KeysDown(), Keys{});
  struct Case {
    const char* name;
    SDL_GameControllerButton button;  // SDL_CONTROLLER_BUTTON_INVALID: the axis instead
    SDL_GameControllerAxis axis;
    int value;
    Keys keys;
  };
  const SDL_GameControllerButton kAxis = SDL_CONTROLLER_BUTTON_INVALID;
  const SDL_GameControllerAxis kNoAxis = SDL_CONTROLLER_AXIS_INVALID;
  const Case cases[] = {
      {"d-pad left", SDL_CONTROLLER_BUTTON_DPAD_LEFT, kNoAxis, 0, {KeyCode::Left}},
      {"d-pad right", SDL_CONTROLLER_BUTTON_DPAD_RIGHT, kNoAxis, 0, {KeyCode::Right}},
      {"d-pad up", SDL_CONTROLLER_BUTTON_DPAD_UP, kNoAxis, 0, {KeyCode::Up}},
      {"d-pad down", SDL_CONTROLLER_BUTTON_DPAD_DOWN, kNoAxis, 0, {KeyCode::Down}},
      {"south button", SDL_CONTROLLER_BUTTON_A, kNoAxis, 0, {KeyCode::Z}},
      {"east button", SDL_CONTROLLER_BUTTON_B, kNoAxis, 0, {KeyCode::X}},
      {"left shoulder", SDL_CONTROLLER_BUTTON_LEFTSHOULDER, kNoAxis, 0, {KeyCode::C}},
      {"right shoulder", SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, kNoAxis, 0, {KeyCode::C}},
      {"west button", SDL_CONTROLLER_BUTTON_X, kNoAxis, 0, {}},
      {"north button", SDL_CONTROLLER_BUTTON_Y, kNoAxis, 0, {}},
      {"back", SDL_CONTROLLER_BUTTON_BACK, kNoAxis, 0, {KeyCode::P}},
      {"start, just pressed", SDL_CONTROLLER_BUTTON_START, kNoAxis, 0, {}},
      {"stick full left", kAxis, SDL_CONTROLLER_AXIS_LEFTX, -32768, {KeyCode::Left}},
      {"stick full right", kAxis, SDL_CONTROLLER_AXIS_LEFTX, 32767, {KeyCode::Right}},
      {"stick full up", kAxis, SDL_CONTROLLER_AXIS_LEFTY, -32768, {KeyCode::Up}},
      {"stick full down", kAxis, SDL_CONTROLLER_AXIS_LEFTY, 32767, {KeyCode::Down}},
      {"stick just past the dead zone", kAxis, SDL_CONTROLLER_AXIS_LEFTX, 8001, {KeyCode::Right}},
      {"stick on the dead zone's edge", kAxis, SDL_CONTROLLER_AXIS_LEFTX, -8000, {}},
      {"stick inside the dead zone", kAxis, SDL_CONTROLLER_AXIS_LEFTY, 7000, {}},
      {"right stick", kAxis, SDL_CONTROLLER_AXIS_RIGHTX, -32768, {}},
      {"trigger", kAxis, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.button != kAxis) pad.Button(c.button, true);
    else pad.Axis(c.axis, c.value);
    EXPECT_EQ(KeysDown(), Keys{}) << "before the pump";
    Pump();
    EXPECT_EQ(KeysDown(), c.keys);
    if (c.button != kAxis) pad.Button(c.button, false);
    else pad.Axis(c.axis, 0);
    Pump();
    EXPECT_EQ(KeysDown(), Keys{}) << "after the release";
  }
}

TEST_F(Gamepad, StartIsEscapeOnlyAfterBeingHeldOneSecond) {
  VirtualPad pad;
  ASSERT_TRUE(pad.ok()) << SDL_GetError();
  for (int round = 0; round < 2; ++round) {  // a second press starts the second afresh
    SCOPED_TRACE(round);
    pad.Button(SDL_CONTROLLER_BUTTON_START, true);
    const auto pressed = std::chrono::steady_clock::now();
    Pump();
    const bool early = std::chrono::steady_clock::now() - pressed < std::chrono::milliseconds(900);
    if (early) {
      EXPECT_EQ(IsKeyPressed(KeyCode::Escape), 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1020));
    Pump();
    EXPECT_EQ(KeysDown(), Keys{KeyCode::Escape});
    pad.Button(SDL_CONTROLLER_BUTTON_START, false);
    Pump();
    EXPECT_EQ(IsKeyPressed(KeyCode::Escape), 0);
  }
}

TEST_F(Gamepad, KeyboardAndPadPressKeysTogether) {
  VirtualPad pad;
  ASSERT_TRUE(pad.ok()) << SDL_GetError();
  gVirtualKeys[88] = 0x80;  // X on the keyboard
  pad.Button(SDL_CONTROLLER_BUTTON_A, true);
  pad.Button(SDL_CONTROLLER_BUTTON_B, true);
  Pump();
  EXPECT_EQ(KeysDown(), (Keys{KeyCode::Z, KeyCode::X}));
  pad.Button(SDL_CONTROLLER_BUTTON_B, false);  // the pad lets go of X, the keyboard does not
  Pump();
  EXPECT_EQ(KeysDown(), (Keys{KeyCode::Z, KeyCode::X}));
  gVirtualKeys[88] = 0;
  Pump();
  EXPECT_EQ(KeysDown(), Keys{KeyCode::Z});
}

TEST_F(Gamepad, PadsArePickedUpAndDroppedWhileTheGameRuns) {
  VirtualPad first;
  ASSERT_TRUE(first.ok()) << SDL_GetError();
  first.Button(SDL_CONTROLLER_BUTTON_A, true);
  Pump();
  {
    VirtualPad second;  // plugged in mid-game
    ASSERT_TRUE(second.ok()) << SDL_GetError();
    second.Button(SDL_CONTROLLER_BUTTON_DPAD_LEFT, true);
    Pump();
    EXPECT_EQ(KeysDown(), (Keys{KeyCode::Z, KeyCode::Left}));
  }  // pulled out while its button is held
  Pump();
  EXPECT_EQ(KeysDown(), Keys{KeyCode::Z});
  first.Remove();
  Pump();
  EXPECT_EQ(KeysDown(), Keys{});
  const std::string log = LogText();
  EXPECT_NE(log.find("ゲームパッドの数が 2 個になりました"), std::string::npos) << log;
  EXPECT_NE(log.find("ゲームパッドの数が 0 個になりました"), std::string::npos) << log;
}

// Every control at once, the stick at its extremes, announcements of pads that do not exist
// and removals of pads never seen: only the pad's own keys, one log line, the game runs on.
TEST_F(Gamepad, NonsenseFromAPadChangesNothingButItsKeys) {
  VirtualPad pad;
  ASSERT_TRUE(pad.ok()) << SDL_GetError();
  for (int b = 0; b < SDL_CONTROLLER_BUTTON_MAX; ++b) pad.Button(static_cast<SDL_GameControllerButton>(b), true);
  pad.Axis(SDL_CONTROLLER_AXIS_LEFTX, -32768);
  pad.Axis(SDL_CONTROLLER_AXIS_LEFTY, 32767);
  for (int a = SDL_CONTROLLER_AXIS_RIGHTX; a < SDL_CONTROLLER_AXIS_MAX; ++a)
    pad.Axis(static_cast<SDL_GameControllerAxis>(a), -32768);
  SDL_Event added{}, removed{};
  added.type = SDL_CONTROLLERDEVICEADDED;
  added.cdevice.which = 57;
  removed.type = SDL_CONTROLLERDEVICEREMOVED;
  removed.cdevice.which = 12345;
  ASSERT_EQ(SDL_PushEvent(&added), 1);
  ASSERT_EQ(SDL_PushEvent(&removed), 1);
  gVirtualKeys[65] = 0x80;  // A on the keyboard
  Pump();
  EXPECT_EQ(KeysDown(), (Keys{KeyCode::A, KeyCode::Left, KeyCode::Right, KeyCode::Up, KeyCode::Down, KeyCode::Z,
                              KeyCode::X, KeyCode::C, KeyCode::P}));
  EXPECT_NE(LogText().find("接続されたゲームパッドを開けませんでした (1 個)"), std::string::npos);
  pad.Remove();  // gone mid-game with everything held
  Pump();
  EXPECT_EQ(KeysDown(), Keys{KeyCode::A});
  Pump();
  EXPECT_EQ(KeysDown(), Keys{KeyCode::A});
}

}  // namespace
