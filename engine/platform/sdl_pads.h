// The pad layer's side towards the window's event loop (platform only): started and stopped
// with the video system, and told of the controller events that loop takes from SDL.
#pragma once

#include <SDL.h>

namespace vx::platform {

// Starts SDL's game-controller system and opens the pads already there; without it the
// game simply has no pads.
void StartPads();
// Closes every pad and stops the controller system.
void StopPads();
// SDL_CONTROLLERDEVICEADDED opens the pad, SDL_CONTROLLERDEVICEREMOVED drops it; other
// events are not for this layer.
void HandlePadEvent(const SDL_Event& event);

}  // namespace vx::platform
