// What the device and buffer objects share inside the sound-buffer service: the device core
// (mixer, output, the list of buffers, sound memory), the buffer and device classes, and the
// keeping of released objects so a late call on them fails cleanly.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/audio.h"
#include "sound/dsound/dsound.h"
#include "sound/dsound/mixer.h"

namespace vx::dsound {

// Every buffer's data gets at most this much memory in all (what GetCaps reports).
constexpr uint64_t kSoundMemoryBytes = 1u << 30;
constexpr uint32_t kOutputRate = 44100;
constexpr uint32_t kOutputChannels = 2;
constexpr uint32_t kOutputPeriodFrames = 512;

class SoundBuffer;

// The PCM data of a buffer and its duplicates. refs is changed under the mixer's lock.
struct SampleStore {
  uint32_t refs = 1;
  uint32_t size = 0;
  std::unique_ptr<uint8_t[]> bytes;
};

// What outlives the device object while buffers made from it still exist: the mixer and the
// bookkeeping of buffers. Counted: one reference for the device object, one per buffer.
struct DeviceCore {
  std::atomic<uint32_t> refs{1};
  std::unique_ptr<Mixer> mixer;
  platform::AudioOutput* output = nullptr;
  bool manualClock = false;
  uint32_t periodFrames = kOutputPeriodFrames;
  bool closed = false;  // the device object was released: its buffers are dead
  // Under the mixer's lock:
  uint64_t memoryUsed = 0;
  DWORD cooperativeLevel = 0;
  SoundBuffer* primary = nullptr;
  SoundBuffer* firstBuffer = nullptr;  // every live buffer of this device
};

void AddCoreRef(DeviceCore* core);
void ReleaseCore(DeviceCore* core);

// Keeps the shell of a released object for a while (the most recent few thousand) so that a
// call through a stale pointer returns DSERR_RELEASED; the oldest shells are freed.
struct ObjectKeeper {
  static void Bury(DirectSoundObject* object);
  static void Free(DirectSoundObject* object) { delete object; }
};

bool ValidPcmFormat(const WAVEFORMATEX& format);

class SoundBuffer final : public IDirectSoundBuffer {
 public:
  // A secondary buffer over store (whose reference it takes over), or the primary (null).
  SoundBuffer(DeviceCore* core, DWORD flags, const WAVEFORMATEX& format, SampleStore* store);

  uint32_t AddRef() override;
  uint32_t Release() override;
  HRESULT GetCaps(DSBCAPS* caps) override;
  HRESULT GetFormat(WAVEFORMATEX* format, DWORD size, DWORD* written) override;
  HRESULT SetFormat(const WAVEFORMATEX* format) override;
  HRESULT Lock(DWORD offset, DWORD bytes, void** region1, DWORD* bytes1, void** region2, DWORD* bytes2,
               DWORD flags) override;
  HRESULT Unlock(void* region1, DWORD bytes1, void* region2, DWORD bytes2) override;
  HRESULT Play(DWORD reserved, DWORD priority, DWORD flags) override;
  HRESULT Stop() override;
  HRESULT GetStatus(DWORD* status) override;
  HRESULT GetCurrentPosition(DWORD* play, DWORD* write) override;
  HRESULT SetCurrentPosition(DWORD position) override;
  HRESULT SetVolume(LONG volume) override;
  HRESULT GetVolume(LONG* volume) override;
  HRESULT SetPan(LONG pan) override;
  HRESULT GetPan(LONG* pan) override;
  HRESULT SetFrequency(DWORD frequency) override;
  HRESULT GetFrequency(DWORD* frequency) override;
  HRESULT GetPlayStartFrame(uint64_t* frame) override;

  // With the mixer's lock held: a buffer of the same data and settings, stopped at 0.
  SoundBuffer* DuplicateLocked();
  // With the mixer's lock held: stops the buffer, leaves the device's list and gives up the
  // data (returned when this was its last user, to be freed outside the lock).
  SampleStore* DetachLocked();
  bool Alive() const { return alive_.load(std::memory_order_acquire); }
  bool IsPrimary() const { return store_ == nullptr; }
  DeviceCore* Core() const { return core_; }

  SoundBuffer* nextInDevice = nullptr;
  SoundBuffer* prevInDevice = nullptr;

 private:
  ~SoundBuffer() override = default;
  void ApplyGainsLocked();
  uint32_t BufferBytes() const;

  std::atomic<uint32_t> refs_{1};
  std::atomic<bool> alive_{true};
  DeviceCore* core_;
  DWORD flags_;
  WAVEFORMATEX format_;
  SampleStore* store_;
  Voice voice_;
  LONG volume_ = 0;
  LONG pan_ = 0;
  DWORD frequency_ = 0;  // 0: the format's own rate
  bool primaryPlaying_ = false;
};

// With the mixer's lock held: puts a new buffer on its device's list and counts its data.
void LinkBufferLocked(DeviceCore* core, SoundBuffer* buffer);

}  // namespace vx::dsound
