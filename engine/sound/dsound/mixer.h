// The software mixer behind the sound buffers: voices (one per playing buffer) read PCM of
// any 8/16-bit mono/stereo format, are resampled to the output rate by linear interpolation
// with a 32.32 fixed-point step, scaled by their left and right gains and summed into 32-bit
// accumulators, which are clamped into the 16-bit stereo output. Standard library only.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace vx::dsound {

struct Voice;
// Mixes frames output frames of the voice into acc (interleaved stereo); false when a
// non-looping voice ran past its last frame (its position is then back at 0).
using MixFunction = bool (*)(Voice& voice, int32_t* acc, uint32_t frames);

// One buffer's playback state. Everything here is read and written under the mixer's lock
// once the voice has been started; data is written by its owner without the lock, like a
// sound card reading memory the program is filling ahead of it.
struct Voice {
  const uint8_t* data = nullptr;
  uint32_t frames = 0;  // whole frames in data
  MixFunction mix = nullptr;
  uint64_t position = 0;         // frames, 32.32 fixed point
  uint64_t step = 1ull << 32;    // source frames per output frame, 32.32 fixed point
  int32_t gainLeft = 65536;      // 16.16 fixed point; 65536 passes samples unchanged
  int32_t gainRight = 65536;
  bool playing = false;
  bool looping = false;
  bool started = false;  // startFrame is set
  uint64_t startFrame = 0;
  Voice* prev = nullptr;  // the mixer's list of playing voices
  Voice* next = nullptr;
};

// Points the voice at its data and chooses its inner loop; false for formats it cannot read
// (bits other than 8 and 16, channels other than 1 and 2).
bool SetVoiceFormat(Voice& voice, const uint8_t* data, uint32_t frames, uint32_t channels, uint32_t bits);
// 16.16 gains for a volume and a pan, both in hundredths of a decibel: the volume applies to
// both sides, a negative pan attenuates the right side and a positive one the left side.
// Attenuation of 10000 or more is silence.
void GainsFor(int32_t volume, int32_t pan, int32_t* left, int32_t* right);
// The 32.32 step that plays a source of frequency Hz at the output rate.
uint64_t StepFor(uint32_t frequency, uint32_t outputRate);

class Mixer {
 public:
  // chunkFrames: the most frames mixed under one hold of the lock (also the size of the
  // accumulator, allocated here once).
  Mixer(uint32_t outputRate, uint32_t chunkFrames);
  Mixer(const Mixer&) = delete;
  Mixer& operator=(const Mixer&) = delete;

  // The lock shared by the owner of the voices and the output thread.
  std::mutex& Mutex() { return mutex_; }
  uint32_t OutputRate() const { return rate_; }

  // With the lock held: starts a stopped voice (mixed from the next output frame on) or
  // stops a playing one, keeping its position.
  void StartLocked(Voice* voice);
  void StopLocked(Voice* voice);
  // With the lock held: output frames mixed so far.
  uint64_t ClockLocked() const { return clock_; }

  // Mixes the next frames output frames into out (16-bit stereo), advancing the clock and
  // every playing voice. Called by the output thread (or a test driving the clock); holds
  // the lock only for one chunk at a time and allocates nothing.
  void Render(int16_t* out, uint32_t frames);

 private:
  void MixChunk(int16_t* out, uint32_t frames);

  std::mutex mutex_;
  uint32_t rate_;
  uint32_t chunk_;
  std::vector<int32_t> acc_;
  Voice head_;  // sentinel of the playing list
  uint64_t clock_ = 0;
};

}  // namespace vx::dsound
