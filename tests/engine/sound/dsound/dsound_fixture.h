// Shared fixture of the sound-buffer tests: a device on the manual clock (nothing plays
// unless the test renders it), buffers made from a format and filled from a function, and
// the rendered output read back as stereo frames.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "sound/dsound/dsound.h"

namespace dstest {

using namespace vx::dsound;

constexpr DWORD kAllControls = DSBCAPS_CTRLVOLUME | DSBCAPS_CTRLPAN | DSBCAPS_CTRLFREQUENCY;

inline WAVEFORMATEX Pcm(DWORD rate, WORD channels, WORD bits) {
  WAVEFORMATEX f{};
  f.wFormatTag = WAVE_FORMAT_PCM;
  f.nChannels = channels;
  f.nSamplesPerSec = rate;
  f.wBitsPerSample = bits;
  f.nBlockAlign = static_cast<WORD>(channels * bits / 8);
  f.nAvgBytesPerSec = rate * f.nBlockAlign;
  return f;
}

inline DSBUFFERDESC Desc(const WAVEFORMATEX* format, DWORD bytes, DWORD flags = kAllControls) {
  DSBUFFERDESC d{};
  d.dwSize = sizeof(DSBUFFERDESC);
  d.dwFlags = flags;
  d.dwBufferBytes = bytes;
  d.lpwfxFormat = format;
  return d;
}

struct Frame {
  int16_t left, right;
  bool operator==(const Frame&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Frame& f) {
  return os << "(" << f.left << ", " << f.right << ")";
}

// Writes frames frames through a lock of the whole range; sample(frame, channel) gives each
// value (for 8-bit formats the unsigned byte).
inline void Fill(IDirectSoundBuffer* buffer, const WAVEFORMATEX& format, DWORD frames,
                 const std::function<int(DWORD, int)>& sample) {
  void* p1 = nullptr;
  void* p2 = nullptr;
  DWORD n1 = 0, n2 = 0;
  ASSERT_EQ(buffer->Lock(0, frames * format.nBlockAlign, &p1, &n1, &p2, &n2, 0), DS_OK);
  auto* bytes = static_cast<uint8_t*>(p1);
  for (DWORD f = 0; f < frames; ++f) {
    for (int c = 0; c < format.nChannels; ++c) {
      int v = sample(f, c);
      if (format.wBitsPerSample == 8) {
        bytes[f * format.nChannels + c] = static_cast<uint8_t>(v);
      } else {
        int16_t s = static_cast<int16_t>(v);
        std::memcpy(bytes + (f * format.nChannels + c) * 2, &s, 2);
      }
    }
  }
  ASSERT_EQ(buffer->Unlock(p1, n1, p2, n2), DS_OK);
}

class ManualClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(DirectSoundCreate(&DSDEVID_ManualClock, &device_, nullptr), DS_OK);
    ASSERT_EQ(device_->SetCooperativeLevel(nullptr, DSSCL_PRIORITY), DS_OK);
  }
  void TearDown() override {
    for (auto* b : buffers_) b->Release();
    if (device_) {
      EXPECT_EQ(device_->Release(), 0u);
    }
  }

  // A buffer of frames frames filled by Fill. The fixture releases it.
  IDirectSoundBuffer* MakeBuffer(const WAVEFORMATEX& format, DWORD frames,
                                 const std::function<int(DWORD, int)>& sample, DWORD flags = kAllControls) {
    DSBUFFERDESC desc = Desc(&format, frames * format.nBlockAlign, flags);
    IDirectSoundBuffer* buffer = nullptr;
    EXPECT_EQ(device_->CreateSoundBuffer(&desc, &buffer, nullptr), DS_OK);
    if (!buffer) return nullptr;
    buffers_.push_back(buffer);
    Fill(buffer, format, frames, sample);
    return buffer;
  }
  IDirectSoundBuffer* Duplicate(IDirectSoundBuffer* original) {
    IDirectSoundBuffer* copy = nullptr;
    EXPECT_EQ(device_->DuplicateSoundBuffer(original, &copy), DS_OK);
    if (copy) buffers_.push_back(copy);
    return copy;
  }
  // Advances the output by frames frames (in uneven pieces, so that chunk edges fall in odd
  // places) and returns what it produced.
  std::vector<Frame> Render(DWORD frames) {
    std::vector<Frame> out(frames);
    DWORD done = 0;
    const DWORD pieces[] = {37, 512, 1, 700, 129};
    for (int i = 0; done < frames; ++i) {
      DWORD n = std::min<DWORD>(pieces[i % 5], frames - done);
      EXPECT_EQ(device_->Render(reinterpret_cast<int16_t*>(out.data() + done), n), DS_OK);
      done += n;
    }
    return out;
  }
  static bool Playing(IDirectSoundBuffer* buffer) {
    DWORD status = 0;
    EXPECT_EQ(buffer->GetStatus(&status), DS_OK);
    return (status & DSBSTATUS_PLAYING) != 0;
  }
  static DWORD PlayCursor(IDirectSoundBuffer* buffer) {
    DWORD play = 0, write = 0;
    EXPECT_EQ(buffer->GetCurrentPosition(&play, &write), DS_OK);
    return play;
  }

  IDirectSound* device_ = nullptr;
  std::vector<IDirectSoundBuffer*> buffers_;
};

}  // namespace dstest
