// Game controllers over SDL: the open pads by joystick instance, opened when SDL announces
// them and closed when it reports them gone, and their held controls read from the state
// SDL keeps (updated by every event poll). Main thread only, like the window.
#include "platform/pads.h"
#include "platform/sdl_pads.h"

#include <algorithm>
#include <vector>

namespace vx::platform {
namespace {

struct Pads {
  bool started = false;
  std::vector<SDL_GameController*> open;
  int refused = 0;
};

Pads& State() {
  static Pads* pads = new Pads;
  return *pads;
}

bool IsOpen(SDL_JoystickID id) {
  for (SDL_GameController* c : State().open)
    if (SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(c)) == id) return true;
  return false;
}

void Open(int deviceIndex) {
  Pads& p = State();
  if (deviceIndex < 0 || deviceIndex >= SDL_NumJoysticks() || !SDL_IsGameController(deviceIndex)) {
    ++p.refused;
    return;
  }
  if (IsOpen(SDL_JoystickGetDeviceInstanceID(deviceIndex))) return;  // announced once more
  SDL_GameController* c = SDL_GameControllerOpen(deviceIndex);
  if (!c) {
    ++p.refused;
    return;
  }
  p.open.push_back(c);
}

void Close(SDL_JoystickID id) {
  auto& open = State().open;
  auto it = std::find_if(open.begin(), open.end(), [id](SDL_GameController* c) {
    return SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(c)) == id;
  });
  if (it == open.end()) return;  // never opened, or already dropped
  SDL_GameControllerClose(*it);
  open.erase(it);
}

uint32_t HeldOn(SDL_GameController* c) {
  struct ButtonControl {
    SDL_GameControllerButton button;
    uint32_t control;
  };
  static constexpr ButtonControl kButtons[] = {
      {SDL_CONTROLLER_BUTTON_DPAD_LEFT, kPadDpadLeft},   {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, kPadDpadRight},
      {SDL_CONTROLLER_BUTTON_DPAD_UP, kPadDpadUp},       {SDL_CONTROLLER_BUTTON_DPAD_DOWN, kPadDpadDown},
      {SDL_CONTROLLER_BUTTON_A, kPadSouth},              {SDL_CONTROLLER_BUTTON_B, kPadEast},
      {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, kPadLeftShoulder},
      {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, kPadRightShoulder},
      {SDL_CONTROLLER_BUTTON_START, kPadStart},          {SDL_CONTROLLER_BUTTON_BACK, kPadBack},
  };
  uint32_t held = 0;
  for (const ButtonControl& b : kButtons)
    if (SDL_GameControllerGetButton(c, b.button) == 1) held |= b.control;
  // Screen y grows downwards, and so does the stick's.
  const int x = SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_LEFTX);
  const int y = SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_LEFTY);
  if (x < -kPadStickDeadZone) held |= kPadStickLeft;
  if (x > kPadStickDeadZone) held |= kPadStickRight;
  if (y < -kPadStickDeadZone) held |= kPadStickUp;
  if (y > kPadStickDeadZone) held |= kPadStickDown;
  return held;
}

}  // namespace

void StartPads() {
  Pads& p = State();
  if (p.started) return;
  // SDL would drop pad input while no window of ours has the focus. What happens while the
  // window is inactive is the engine's decision (its pump waits), and video drivers without
  // a focus at all (the tests' dummy driver) must still see the pads.
  SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
  if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) < 0) return;
  p.started = true;
  p.refused = 0;
  // SDL also announces these as added; Open takes each only once.
  for (int i = 0, n = SDL_NumJoysticks(); i < n; ++i)
    if (SDL_IsGameController(i)) Open(i);
}

void StopPads() {
  Pads& p = State();
  if (!p.started) return;
  for (SDL_GameController* c : p.open) SDL_GameControllerClose(c);
  p.open.clear();
  SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
  p.started = false;
}

void HandlePadEvent(const SDL_Event& e) {
  if (!State().started) return;
  if (e.type == SDL_CONTROLLERDEVICEADDED) Open(e.cdevice.which);
  else if (e.type == SDL_CONTROLLERDEVICEREMOVED) Close(e.cdevice.which);
}

PadReading ReadPads() {
  Pads& p = State();
  PadReading r{0, 0, p.refused};
  p.refused = 0;
  if (!p.started) return r;
  // A pad pulled out whose removal has not been delivered yet reads as nothing held.
  for (SDL_GameController* c : p.open)
    if (SDL_GameControllerGetAttached(c)) {
      r.held |= HeldOn(c);
      ++r.connected;
    }
  return r;
}

}  // namespace vx::platform
