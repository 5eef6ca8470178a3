// Audio output: one stream of signed 16-bit interleaved frames to the sound card, pulled
// from a function that the caller (the software mixer) registers. The device's own thread
// calls that function whenever it needs the next period; nothing else is sent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vx::platform {

// Fills frames frames of interleaved native-endian signed 16-bit samples into out. Called
// on the audio thread: it must not block for long, allocate or log.
using AudioPullFunction = void (*)(void* context, int16_t* out, uint32_t frames);

struct AudioOutputRequest {
  uint32_t sampleRate = 44100;
  uint32_t channels = 2;         // 1 or 2
  uint32_t periodFrames = 512;   // frames the device asks for at a time
  AudioPullFunction pull = nullptr;
  void* context = nullptr;
  std::u16string deviceName;     // one of AudioOutputDeviceNames(); empty for the default
};

// What was opened. The stream always has the requested rate and channel count (the
// platform converts to whatever the card takes); the period may differ from the request.
struct AudioOutputInfo {
  uint32_t sampleRate = 0;
  uint32_t channels = 0;
  uint32_t periodFrames = 0;
  std::u16string driverName;  // the audio driver in use ("pulseaudio", "alsa", "disk", ...)
};

struct AudioOutput;

// Opens the default output device and starts pulling. Null when audio cannot be started or
// no device can be opened (the caller then has no output at all).
AudioOutput* OpenAudioOutput(const AudioOutputRequest& request, AudioOutputInfo* info);
// Stops the pulls (when this returns, the pull function is not running and will not run
// again) and closes the device. Null is ignored.
void CloseAudioOutput(AudioOutput* output);

// The output devices the audio driver knows by name (may be empty where the driver cannot
// list them, even though the default device opens), and the driver's name. Starts audio
// for the question when it is not running; an empty driver name means audio cannot start.
std::vector<std::u16string> AudioOutputDeviceNames();
std::u16string AudioDriverName();

}  // namespace vx::platform
