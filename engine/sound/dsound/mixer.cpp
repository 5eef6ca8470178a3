// The mixer's inner loops (one per source format, chosen once per buffer) and its output
// pass. Nothing here allocates once the mixer exists.
#include "sound/dsound/mixer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vx::dsound {
namespace {

template <int Bits>
inline int32_t Sample(const uint8_t* data, uint32_t index) {
  if constexpr (Bits == 16) {
    int16_t s;
    // memcpy reads the two bytes without an aligned int16_t access, in the machine's byte order.
    std::memcpy(&s, data + index * 2u, 2);
    return s;
  } else {
    // 8-bit PCM is unsigned around 128, so it is recentred and scaled to the 16-bit range: byte
    // 255 gives 127*256 = 32512, byte 0 gives -32768.
    return (static_cast<int32_t>(data[index]) - 128) * 256;
  }
}

// Linear interpolation between frame idx and the frame after it (the first frame again for
// a looping voice at its last frame, so a loop joins without a seam; the last frame held for
// a voice that ends). frac is the position between them in 1/32768 steps.
template <int Bits, int Channels>
bool MixVoice(Voice& v, int32_t* acc, uint32_t frames) {
  const uint8_t* data = v.data;
  const uint64_t end = static_cast<uint64_t>(v.frames) << 32;
  // SetVoiceFormat refuses zero frames, so this cannot wrap below 0.
  const uint32_t last = v.frames - 1;
  const uint64_t step = v.step;
  const int32_t gl = v.gainLeft, gr = v.gainRight;
  uint64_t pos = v.position;
  for (uint32_t i = 0; i < frames; ++i) {
    const uint32_t idx = static_cast<uint32_t>(pos >> 32);
    // The top 15 bits of the 32-bit fraction: a position halfway between frames (fraction
    // 0x80000000) gives 0x4000 = 16384, half of 32768.
    const int32_t frac = static_cast<int32_t>((pos >> 17) & 0x7FFF);
    const uint32_t nxt = idx < last ? idx + 1 : (v.looping ? 0 : idx);
    int32_t l, r;
    if constexpr (Channels == 1) {
      const int32_t s0 = Sample<Bits>(data, idx), s1 = Sample<Bits>(data, nxt);
      l = r = s0 + (((s1 - s0) * frac) >> 15);
    } else {
      const int32_t l0 = Sample<Bits>(data, idx * 2), l1 = Sample<Bits>(data, nxt * 2);
      const int32_t r0 = Sample<Bits>(data, idx * 2 + 1), r1 = Sample<Bits>(data, nxt * 2 + 1);
      l = l0 + (((l1 - l0) * frac) >> 15);
      r = r0 + (((r1 - r0) * frac) >> 15);
    }
    // Gains are 16.16, so 65536 leaves the sample as it is and 32768 halves it.
    acc[2 * i] += (l * gl) >> 16;
    acc[2 * i + 1] += (r * gr) >> 16;
    pos += step;
    if (pos >= end) {
      if (!v.looping) {
        v.position = 0;
        // The rest of this chunk gets nothing from the voice; returning false lets MixChunk unlink
        // it.
        return false;
      }
      // A modulo rather than a subtraction, so a step longer than the whole buffer still lands
      // inside it.
      pos %= end;
    }
  }
  v.position = pos;
  return true;
}

}  // namespace

bool SetVoiceFormat(Voice& voice, const uint8_t* data, uint32_t frames, uint32_t channels, uint32_t bits) {
  MixFunction mix = nullptr;
  if (bits == 8 && channels == 1) mix = MixVoice<8, 1>;
  if (bits == 8 && channels == 2) mix = MixVoice<8, 2>;
  if (bits == 16 && channels == 1) mix = MixVoice<16, 1>;
  if (bits == 16 && channels == 2) mix = MixVoice<16, 2>;
  // An unreadable format or empty data leaves the voice untouched.
  if (!mix || frames == 0) return false;
  voice.data = data;
  voice.frames = frames;
  voice.mix = mix;
  return true;
}

void GainsFor(int32_t volume, int32_t pan, int32_t* left, int32_t* right) {
  auto gain = [](int32_t attenuation) -> int32_t {
    if (attenuation <= -10000) return 0;
    if (attenuation >= 0) return 65536;
    // Hundredths of a decibel are turned into an amplitude ratio: -600 gives 10^-0.3, about 0.501,
    // so 32845.
    return static_cast<int32_t>(std::lround(65536.0 * std::pow(10.0, attenuation / 2000.0)));
  };
  *left = gain(volume - std::max(pan, 0));
  *right = gain(volume + std::min(pan, 0));
}

uint64_t StepFor(uint32_t frequency, uint32_t outputRate) {
  // A zero output rate falls back to one source frame per output frame; otherwise 22050 Hz into
  // 44100 gives 0x80000000, half a frame per step.
  if (outputRate == 0) return 1ull << 32;
  return (static_cast<uint64_t>(frequency) << 32) / outputRate;
}

Mixer::Mixer(uint32_t outputRate, uint32_t chunkFrames)
    : rate_(outputRate), chunk_(chunkFrames ? chunkFrames : 512), acc_(static_cast<size_t>(chunk_) * 2) {
  // An empty circular list: the sentinel points at itself.
  head_.prev = head_.next = &head_;
}

void Mixer::StartLocked(Voice* voice) {
  if (voice->playing || !voice->mix) return;
  voice->playing = true;
  voice->started = true;
  // The clock has not yet counted the next chunk, so this is the first frame the voice is mixed
  // into.
  voice->startFrame = clock_;
  voice->next = head_.next;
  voice->prev = &head_;
  head_.next->prev = voice;
  head_.next = voice;
}

void Mixer::StopLocked(Voice* voice) {
  if (!voice->playing) return;
  voice->playing = false;
  voice->prev->next = voice->next;
  voice->next->prev = voice->prev;
  voice->prev = voice->next = nullptr;
}

void Mixer::Render(int16_t* out, uint32_t frames) {
  while (frames > 0) {
    uint32_t n = std::min(frames, chunk_);
    {
      // The lock is taken per chunk, so buffer calls wait at most one chunk.
      std::lock_guard<std::mutex> lock(mutex_);
      MixChunk(out, n);
    }
    out += static_cast<size_t>(n) * 2;
    frames -= n;
  }
}

void Mixer::MixChunk(int16_t* out, uint32_t frames) {
  int32_t* acc = acc_.data();
  std::fill_n(acc, static_cast<size_t>(frames) * 2, 0);
  for (Voice* v = head_.next; v != &head_;) {
    // Saved first, because StopLocked clears v->next.
    Voice* following = v->next;
    if (!v->mix(*v, acc, frames)) StopLocked(v);
    v = following;
  }
  // Overflowing sums are clipped: two full-scale voices summing to 60000 give 32767.
  for (uint32_t i = 0; i < frames * 2; ++i) out[i] = static_cast<int16_t>(std::clamp(acc[i], -32768, 32767));
  clock_ += frames;
}

}  // namespace vx::dsound
