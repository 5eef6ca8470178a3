// Audio output over SDL2: one device opened in the requested rate and channel count with
// signed 16-bit samples (SDL converts for the card), its callback forwarding every period to
// the registered pull function. SDL's audio subsystem is started per open and per query, and
// shut again with it (SDL counts these).
#include "platform/audio.h"

#include <SDL.h>

#include <cstring>

#include "platform/text.h"

namespace vx::platform {

struct AudioOutput {
  SDL_AudioDeviceID device = 0;
  uint32_t channels = 2;
  AudioPullFunction pull = nullptr;
  void* context = nullptr;
};

namespace {

void SDLCALL Callback(void* userdata, Uint8* stream, int len) {
  auto* output = static_cast<AudioOutput*>(userdata);
  uint32_t frameBytes = output->channels * sizeof(int16_t);
  uint32_t frames = static_cast<uint32_t>(len) / frameBytes;
  if (output->pull && frames > 0) {
    output->pull(output->context, reinterpret_cast<int16_t*>(stream), frames);
    uint32_t done = frames * frameBytes;
    if (done < static_cast<uint32_t>(len)) std::memset(stream + done, 0, len - done);
  } else {
    std::memset(stream, 0, static_cast<size_t>(len));
  }
}

// Runs the query with SDL audio started; false when it cannot be started.
template <typename F>
bool WithAudio(F&& query) {
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return false;
  query();
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
  return true;
}

}  // namespace

AudioOutput* OpenAudioOutput(const AudioOutputRequest& request, AudioOutputInfo* info) {
  if (request.channels < 1 || request.channels > 2 || request.sampleRate == 0 || request.periodFrames == 0)
    return nullptr;
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return nullptr;
  auto* output = new AudioOutput;
  output->channels = request.channels;
  output->pull = request.pull;
  output->context = request.context;

  SDL_AudioSpec want{};
  want.freq = static_cast<int>(request.sampleRate);
  want.format = AUDIO_S16SYS;
  want.channels = static_cast<Uint8>(request.channels);
  want.samples = static_cast<Uint16>(request.periodFrames > 8192 ? 8192 : request.periodFrames);
  want.callback = Callback;
  want.userdata = output;
  SDL_AudioSpec have{};
  // Only the period may change: rate, format and channels stay as asked and SDL converts.
  std::string name = Utf16ToUtf8(request.deviceName.c_str());
  output->device = SDL_OpenAudioDevice(name.empty() ? nullptr : name.c_str(), 0, &want, &have,
                                       SDL_AUDIO_ALLOW_SAMPLES_CHANGE);
  if (output->device == 0) {
    delete output;
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return nullptr;
  }
  if (info) {
    info->sampleRate = request.sampleRate;
    info->channels = request.channels;
    info->periodFrames = have.samples;
    const char* driver = SDL_GetCurrentAudioDriver();
    info->driverName = Utf8ToUtf16(driver ? driver : "");
  }
  SDL_PauseAudioDevice(output->device, 0);
  return output;
}

void CloseAudioOutput(AudioOutput* output) {
  if (!output) return;
  // Closing waits for a running callback to return; none starts afterwards.
  SDL_CloseAudioDevice(output->device);
  delete output;
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

std::vector<std::u16string> AudioOutputDeviceNames() {
  std::vector<std::u16string> names;
  WithAudio([&] {
    int count = SDL_GetNumAudioDevices(0);
    for (int i = 0; i < count; ++i) {
      const char* name = SDL_GetAudioDeviceName(i, 0);
      if (name) names.push_back(Utf8ToUtf16(name));
    }
  });
  return names;
}

std::u16string AudioDriverName() {
  std::u16string name;
  WithAudio([&] {
    const char* driver = SDL_GetCurrentAudioDriver();
    if (driver) name = Utf8ToUtf16(driver);
  });
  return name;
}

}  // namespace vx::platform
