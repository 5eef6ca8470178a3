// Arbitrary bytes through the sound converter's set-up (WAVE, Ogg Vorbis, MPEG audio), a
// whole-file decode, and seeks back and forth with short decodes after each.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "files/files.h"
#include "sound/sound_convert.h"
#include "vexil.h"

using namespace vx::sound;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 22)) return 0;
  vx::files::MemoryStream* memory = vx::files::CreateMemoryStream(data, static_cast<int32_t>(size));
  if (!memory) return 0;
  vx::files::StreamData source{*vx::files::GetMemoryStreamOps(), reinterpret_cast<uintptr_t>(memory)};
  SoundConverter converter;
  if (SetupSoundConverter(&converter, &source, 0, 2, 0) == 0) {
    WAVEFORMATEX format;
    void* pcm = nullptr;
    int32_t bytes = 0;
    if (ConvertAllSoundData(&converter, &format, &pcm, &bytes) == 0) FreeMemory(pcm);
    std::vector<uint8_t> piece(4096);
    const int32_t frames = converter.outputFormat.nBlockAlign ? bytes / converter.outputFormat.nBlockAlign : 0;
    for (int32_t frame : {frames / 2, 0, frames + 10, frames / 3}) {
      SeekSoundConverter(&converter, frame);
      ConvertSoundData(&converter, piece.data(), static_cast<int32_t>(piece.size()));
    }
    TerminateSoundConverter(&converter);
  }
  source.ops.Close(source.handle);
  return 0;
}
