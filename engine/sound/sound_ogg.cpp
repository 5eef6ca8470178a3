// Ogg Vorbis through libvorbisfile, reading the converter's source through callbacks over
// its StreamOps. A gap in the stream (a lost or damaged page) is stepped over.
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cstring>

#include "sound/sound_convert.h"
#include "vexil.h"

namespace vx::sound {

struct OggState {
  OggVorbis_File file;
  files::StreamData source;
  int32_t open;
  int32_t bytesPerSample;
};

namespace {

constexpr int32_t kOggWorkBytes = 4096;
// ov_read reports a gap as a negative result; a stream that is nothing but gaps ends here.
constexpr int kMaxGapsPerFetch = 64;

size_t OggRead(void* buffer, size_t size, size_t count, void* source) {
  auto* s = static_cast<files::StreamData*>(source);
  if (size == 0 || count == 0) return 0;
  size_t got = s->ops.Read(buffer, size, count, s->handle);
  return got > count ? 0 : got;
}

int OggSeek(void* source, ogg_int64_t offset, int origin) {
  auto* s = static_cast<files::StreamData*>(source);
  return s->ops.Seek(s->handle, static_cast<int32_t>(offset), origin);
}

int OggClose(void*) { return 0; }

long OggTell(void* source) {
  auto* s = static_cast<files::StreamData*>(source);
  return s->ops.Tell(s->handle);
}

}  // namespace

int SetupOggReader(SoundConverter* c) {
  auto* state = static_cast<OggState*>(VX_ALLOC_ZEROED(sizeof(OggState)));
  if (!state) return -1;
  state->source = c->source;
  state->bytesPerSample = c->oggBytesPerSample == 1 ? 1 : 2;
  ov_callbacks callbacks = {OggRead, OggSeek, OggClose, OggTell};
  if (ov_open_callbacks(&state->source, &state->file, nullptr, 0, callbacks) != 0) {
    FreeMemory(state);
    return -1;
  }
  state->open = 1;
  vorbis_info* info = ov_info(&state->file, -1);
  ogg_int64_t total = ov_pcm_total(&state->file, -1);
  const int32_t bps = state->bytesPerSample;
  if (!info || info->channels < 1 || info->channels > 2 || info->rate < static_cast<long>(dsound::DSBFREQUENCY_MIN) ||
      info->rate > static_cast<long>(dsound::DSBFREQUENCY_MAX) || total <= 0 ||
      total * info->channels * bps > 0x7fffffff) {
    ov_clear(&state->file);
    FreeMemory(state);
    return -1;
  }
  WAVEFORMATEX& out = c->outputFormat;
  out.wFormatTag = dsound::WAVE_FORMAT_PCM;
  out.nChannels = static_cast<uint16_t>(info->channels);
  out.nSamplesPerSec = static_cast<uint32_t>(info->rate);
  out.wBitsPerSample = static_cast<uint16_t>(bps * 8);
  out.nBlockAlign = static_cast<uint16_t>(info->channels * bps);
  out.nAvgBytesPerSec = out.nBlockAlign * out.nSamplesPerSec;
  out.cbSize = 0;
  c->ogg = state;
  c->workSize = kOggWorkBytes;
  c->dataSize = static_cast<int32_t>(total * info->channels * bps);
  c->decoderKind = kDecoderOgg;
  return 0;
}

bool FetchOggBlock(SoundConverter* c) {
  OggState* s = c->ogg;
  const int32_t bps = s->bytesPerSample;
  const int32_t block = c->outputFormat.nBlockAlign;
  for (int gaps = 0; gaps < kMaxGapsPerFetch;) {
    int section = 0;
    long got = ov_read(&s->file, reinterpret_cast<char*>(c->work), c->workSize, 0, bps, bps == 1 ? 0 : 1, &section);
    if (got == OV_HOLE) {
      ++gaps;
      continue;
    }
    if (got <= 0) return false;
    // Whole frames only (a chained stream with a different channel count is cut short).
    got -= got % block;
    if (got <= 0) return false;
    c->workAvailable = static_cast<int32_t>(got);
    return true;
  }
  return false;
}

void SeekOgg(SoundConverter* c, int32_t frame) {
  ov_pcm_seek(&c->ogg->file, frame);
  c->workAvailable = 0;
  c->workOffset = 0;
  c->outputPosition = frame * c->outputFormat.nBlockAlign;
}

void EndOggReader(SoundConverter* c) {
  if (!c->ogg) return;
  if (c->ogg->open) ov_clear(&c->ogg->file);
  FreeMemory(c->ogg);
  c->ogg = nullptr;
}

}  // namespace vx::sound
