// The device object: opens the platform audio output (or none, on the manual clock) with the
// mixer as its pull function, reports capabilities, makes the primary and secondary buffers
// and their duplicates; and the listing of output devices.
#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "sound/dsound/dsound_internal.h"

namespace vx::dsound {
namespace {

// Released objects kept as shells; beyond this many the oldest is freed.
constexpr size_t kKeptShells = 4096;
// data1 of the identifiers DirectSoundEnumerateW hands out (data2: the device's index).
constexpr uint32_t kListedDeviceTag = 0x7e5d0c12u;
// The mixer's accumulator: the most frames mixed under one hold of its lock.
constexpr uint32_t kMixChunkFrames = 1024;

// Frees the shells still kept when the static is destroyed.
struct Shells {
  std::mutex mutex;
  std::deque<DirectSoundObject*> kept;
  ~Shells() {
    for (DirectSoundObject* object : kept) ObjectKeeper::Free(object);
  }
};

// Built on first use, so Bury works whenever it is called.
Shells& KeptShells() {
  static Shells shells;
  return shells;
}

// The clock a device uses when Initialize is given a null GUID.
std::atomic<bool> gDefaultIsManualClock{false};

// The manual-clock device RenderManualClock drives.
std::mutex gManualMutex;
DeviceQuirks gQuirks;  // set by tests while no sound runs
// Guarded by gManualMutex. It holds the last manual-clock core initialised, and Close clears it
// only while it still points at the closing core.
DeviceCore* gManualCore = nullptr;

// The output's pull function; the context is the core's mixer.
void PullFromMixer(void* context, int16_t* out, uint32_t frames) {
  static_cast<Mixer*>(context)->Render(out, frames);
}

// refs_ starts at 1 for the creator. core_ stays null until Initialize succeeds, so Check answers
// DSERR_UNINITIALIZED until then.
class SoundDevice final : public IDirectSound {
 public:
  uint32_t AddRef() override {
    if (refs_.load() == 0) return 0;
    return refs_.fetch_add(1) + 1;
  }
  uint32_t Release() override;
  HRESULT Initialize(const GUID* device) override;
  HRESULT SetCooperativeLevel(void* window, DWORD level) override;
  HRESULT GetCaps(DSCAPS* caps) override;
  HRESULT CreateSoundBuffer(const DSBUFFERDESC* desc, IDirectSoundBuffer** buffer, void* outer) override;
  HRESULT DuplicateSoundBuffer(IDirectSoundBuffer* original, IDirectSoundBuffer** duplicate) override;
  HRESULT GetOutputClock(uint64_t* frames, DWORD* sampleRate, DWORD* periodFrames) override;
  HRESULT Render(int16_t* out, DWORD frames) override;

 private:
  ~SoundDevice() override = default;
  // A released device answers DSERR_RELEASED even if it was never initialised.
  HRESULT Check() const {
    if (!alive_.load(std::memory_order_acquire)) return DSERR_RELEASED;
    return core_ ? DS_OK : DSERR_UNINITIALIZED;
  }
  void Close();

  std::atomic<uint32_t> refs_{1};
  std::atomic<bool> alive_{true};
  DeviceCore* core_ = nullptr;
};

// The last Release marks the device dead, closes its core and keeps the object as a shell.
uint32_t SoundDevice::Release() {
  uint32_t refs = refs_.load();
  if (refs == 0) return 0;
  refs = refs_.fetch_sub(1) - 1;
  if (refs > 0) return refs;
  alive_.store(false, std::memory_order_release);
  if (core_) Close();
  ObjectKeeper::Bury(this);
  return 0;
}

// Stops the output, then kills every buffer still made from this device (as if each had
// been released; their shells answer DSERR_RELEASED until their owners release them).
void SoundDevice::Close() {
  // The output is closed first, so the pull function stops reading the mixer before any buffer is
  // torn down. On the manual clock, output is already null.
  platform::CloseAudioOutput(core_->output);
  core_->output = nullptr;
  {
    // After this, RenderManualClock finds no core and answers DSERR_UNINITIALIZED.
    std::lock_guard<std::mutex> lock(gManualMutex);
    if (gManualCore == core_) gManualCore = nullptr;
  }
  std::vector<SampleStore*> unused;
  {
    std::lock_guard<std::mutex> lock(core_->mixer->Mutex());
    core_->closed = true;
    // DetachLocked unlinks the head each time, so this ends when the list is empty, with the
    // primary among the buffers.
    while (SoundBuffer* buffer = core_->firstBuffer) {
      if (SampleStore* store = buffer->DetachLocked()) unused.push_back(store);
    }
  }
  for (SampleStore* store : unused) delete store;
  // Drops only the device's own reference: the core lives until the last buffer shell is released.
  ReleaseCore(core_);
  core_ = nullptr;
}

// The manual clock is chosen by DSDEVID_ManualClock, or by a null GUID while the default is
// manual. A listed GUID must carry kListedDeviceTag, and its data2 indexes the names as read now.
// A null GUID off the manual clock opens the output with an empty device name. On failure the
// device stays uninitialised, and Initialize may be called again.
HRESULT SoundDevice::Initialize(const GUID* device) {
  if (!alive_.load()) return DSERR_RELEASED;
  if (core_) return DSERR_ALREADYINITIALIZED;
  bool manual = device ? *device == DSDEVID_ManualClock : gDefaultIsManualClock.load();
  std::u16string deviceName;
  if (device && !manual) {
    if (device->data1 != kListedDeviceTag) return DSERR_NODRIVER;
    std::vector<std::u16string> names = platform::AudioOutputDeviceNames();
    if (device->data2 >= names.size()) return DSERR_NODRIVER;
    deviceName = names[device->data2];
  }
  auto* core = new DeviceCore;
  core->mixer = std::make_unique<Mixer>(kOutputRate, kMixChunkFrames);
  core->manualClock = manual;
  if (manual) {
    std::lock_guard<std::mutex> lock(gManualMutex);
    gManualCore = core;
  } else {
    platform::AudioOutputRequest request;
    request.sampleRate = kOutputRate;
    request.channels = kOutputChannels;
    request.periodFrames = kOutputPeriodFrames;
    request.pull = PullFromMixer;
    request.context = core->mixer.get();
    request.deviceName = deviceName;
    platform::AudioOutputInfo info;
    core->output = platform::OpenAudioOutput(request, &info);
    if (!core->output) {
      ReleaseCore(core);
      return DSERR_NODRIVER;
    }
    core->periodFrames = info.periodFrames;
  }
  core_ = core;
  return DS_OK;
}

// The window is not used. The level is written under the mixer lock because Play and SetFormat
// read it there.
HRESULT SoundDevice::SetCooperativeLevel(void* window, DWORD level) {
  if (HRESULT hr = Check(); Failed(hr)) return hr;
  if (level < DSSCL_NORMAL || level > DSSCL_WRITEPRIMARY) return DSERR_INVALIDPARAM;
  std::lock_guard<std::mutex> lock(core_->mixer->Mutex());
  core_->cooperativeLevel = level;
  return DS_OK;
}

// Test quirks can remove capability flags and lower the highest secondary rate. Free memory is the
// fixed total less what the buffers reserved, and the largest contiguous block is reported as all
// of it.
HRESULT SoundDevice::GetCaps(DSCAPS* caps) {
  if (HRESULT hr = Check(); Failed(hr)) return hr;
  if (!caps || caps->dwSize != sizeof(DSCAPS)) return DSERR_INVALIDPARAM;
  std::lock_guard<std::mutex> lock(core_->mixer->Mutex());
  caps->dwFlags = DSCAPS_PRIMARYMONO | DSCAPS_PRIMARYSTEREO | DSCAPS_PRIMARY8BIT | DSCAPS_PRIMARY16BIT |
                  DSCAPS_CONTINUOUSRATE | DSCAPS_EMULDRIVER | DSCAPS_SECONDARYMONO | DSCAPS_SECONDARYSTEREO |
                  DSCAPS_SECONDARY8BIT | DSCAPS_SECONDARY16BIT;
  caps->dwFlags &= ~gQuirks.withoutFlags;
  caps->dwMinSecondarySampleRate = DSBFREQUENCY_MIN;
  caps->dwMaxSecondarySampleRate = gQuirks.maxSecondaryRate ? gQuirks.maxSecondaryRate : DSBFREQUENCY_MAX;
  caps->dwPrimaryBuffers = 1;
  caps->dwMaxHwMixingAllBuffers = 0;
  caps->dwFreeHwMixingAllBuffers = 0;
  caps->dwTotalHwMemBytes = static_cast<DWORD>(kSoundMemoryBytes);
  caps->dwFreeHwMemBytes = static_cast<DWORD>(kSoundMemoryBytes - core_->memoryUsed);
  caps->dwMaxContigFreeHwMemBytes = caps->dwFreeHwMemBytes;
  return DS_OK;
}

// A primary request must give no size and no format. Secondary buffers need a valid PCM format and
// at least one whole block.
HRESULT SoundDevice::CreateSoundBuffer(const DSBUFFERDESC* desc, IDirectSoundBuffer** buffer, void* outer) {
  if (buffer) *buffer = nullptr;
  if (HRESULT hr = Check(); Failed(hr)) return hr;
  if (!desc || !buffer || outer || desc->dwSize != sizeof(DSBUFFERDESC)) return DSERR_INVALIDPARAM;

  if (desc->dwFlags & DSBCAPS_PRIMARYBUFFER) {
    if (desc->dwBufferBytes != 0 || desc->lpwfxFormat) return DSERR_INVALIDPARAM;
    std::lock_guard<std::mutex> lock(core_->mixer->Mutex());
    // One primary per device: asking again hands out the same object.
    if (core_->primary) {
      core_->primary->AddRef();
      *buffer = core_->primary;
      return DS_OK;
    }
    // The primary's format is the mixer output: 16-bit, so nBlockAlign is channels * 2 and the
    // byte rate is rate * channels * 2.
    WAVEFORMATEX output{WAVE_FORMAT_PCM, kOutputChannels, kOutputRate, kOutputRate * kOutputChannels * 2,
                        kOutputChannels * 2, 16, 0};
    auto* primary = new SoundBuffer(core_, desc->dwFlags, output, nullptr);
    LinkBufferLocked(core_, primary);
    core_->primary = primary;
    *buffer = primary;
    return DS_OK;
  }

  if (!desc->lpwfxFormat) return DSERR_INVALIDPARAM;
  WAVEFORMATEX format = *desc->lpwfxFormat;
  format.cbSize = 0;
  if (!ValidPcmFormat(format)) return DSERR_BADFORMAT;
  const DWORD size = desc->dwBufferBytes;
  if (size < DSBSIZE_MIN || size > DSBSIZE_MAX || size < format.nBlockAlign) return DSERR_INVALIDPARAM;
  {
    std::lock_guard<std::mutex> lock(core_->mixer->Mutex());
    // The memory is reserved under the lock before allocating, so two creations at once cannot
    // together go past kSoundMemoryBytes. It is given back if allocation fails.
    if (core_->memoryUsed + size > kSoundMemoryBytes) return DSERR_OUTOFMEMORY;
    core_->memoryUsed += size;
  }
  auto* store = new (std::nothrow) SampleStore;
  uint8_t* bytes = store ? new (std::nothrow) uint8_t[size] : nullptr;
  if (!bytes) {
    delete store;
    std::lock_guard<std::mutex> lock(core_->mixer->Mutex());
    core_->memoryUsed -= size;
    return DSERR_OUTOFMEMORY;
  }
  // A new buffer holds silence: the zero level is 128 for unsigned 8-bit samples.
  std::fill_n(bytes, size, format.wBitsPerSample == 8 ? 0x80 : 0);
  store->bytes.reset(bytes);
  store->size = size;
  auto* created = new SoundBuffer(core_, desc->dwFlags & ~DSBCAPS_PRIMARYBUFFER, format, store);
  std::lock_guard<std::mutex> lock(core_->mixer->Mutex());
  LinkBufferLocked(core_, created);
  *buffer = created;
  return DS_OK;
}

// The source must be alive, belong to this device and not be the primary. The quirk counter works
// like this: negative allows any number of duplicates, 0 fails, and n allows n more (with 2, the
// third fails).
HRESULT SoundDevice::DuplicateSoundBuffer(IDirectSoundBuffer* original, IDirectSoundBuffer** duplicate) {
  if (duplicate) *duplicate = nullptr;
  if (HRESULT hr = Check(); Failed(hr)) return hr;
  if (!original || !duplicate) return DSERR_INVALIDPARAM;
  auto* source = static_cast<SoundBuffer*>(original);
  if (!source->Alive()) return DSERR_RELEASED;
  if (source->Core() != core_) return DSERR_INVALIDPARAM;
  if (source->IsPrimary()) return DSERR_INVALIDCALL;
  std::lock_guard<std::mutex> lock(core_->mixer->Mutex());
  if (gQuirks.duplicatesBeforeFailure == 0) return DSERR_OUTOFMEMORY;
  if (gQuirks.duplicatesBeforeFailure > 0) --gQuirks.duplicatesBeforeFailure;
  *duplicate = source->DuplicateLocked();
  return DS_OK;
}

// Any of the three pointers may be null.
HRESULT SoundDevice::GetOutputClock(uint64_t* frames, DWORD* sampleRate, DWORD* periodFrames) {
  if (HRESULT hr = Check(); Failed(hr)) return hr;
  std::lock_guard<std::mutex> lock(core_->mixer->Mutex());
  if (frames) *frames = core_->mixer->ClockLocked();
  if (sampleRate) *sampleRate = core_->mixer->OutputRate();
  if (periodFrames) *periodFrames = core_->periodFrames;
  return DS_OK;
}

// Only a manual-clock device renders on request; zero frames with a null buffer is allowed.
HRESULT SoundDevice::Render(int16_t* out, DWORD frames) {
  if (HRESULT hr = Check(); Failed(hr)) return hr;
  if (!core_->manualClock) return DSERR_INVALIDCALL;
  if (!out && frames > 0) return DSERR_INVALIDPARAM;
  core_->mixer->Render(out, frames);
  return DS_OK;
}

}  // namespace

// Shells are kept first in, first out. The 4097th burial frees the oldest, outside the shells
// mutex.
void ObjectKeeper::Bury(DirectSoundObject* object) {
  Shells& shells = KeptShells();
  DirectSoundObject* oldest = nullptr;
  {
    std::lock_guard<std::mutex> lock(shells.mutex);
    shells.kept.push_back(object);
    if (shells.kept.size() > kKeptShells) {
      oldest = shells.kept.front();
      shells.kept.pop_front();
    }
  }
  if (oldest) Free(oldest);
}

void AddCoreRef(DeviceCore* core) { core->refs.fetch_add(1); }

// fetch_sub returns the previous count, so 1 means this was the last reference.
void ReleaseCore(DeviceCore* core) {
  if (core->refs.fetch_sub(1) == 1) delete core;
}

// The device comes back uninitialised.
HRESULT CreateDirectSound(IDirectSound** device) {
  if (!device) return DSERR_INVALIDPARAM;
  *device = new SoundDevice;
  return DS_OK;
}

// Creates and initialises a device. On failure the device is released and result stays null.
HRESULT DirectSoundCreate(const GUID* device, IDirectSound** result, void* outer) {
  if (result) *result = nullptr;
  if (!result || outer) return DSERR_INVALIDPARAM;
  IDirectSound* created = nullptr;
  CreateDirectSound(&created);
  HRESULT hr = created->Initialize(device);
  if (Failed(hr)) {
    created->Release();
    return hr;
  }
  *result = created;
  return DS_OK;
}

// The default device comes first, with a null GUID, and then each named output, with its index in
// data2. Returning false from the callback stops the listing. An empty driver name lists nothing.
HRESULT DirectSoundEnumerateW(LPDSENUMCALLBACKW callback, void* context) {
  if (!callback) return DSERR_INVALIDPARAM;
  std::u16string driver = platform::AudioDriverName();
  if (driver.empty()) return DS_OK;  // no audio here: nothing to list
  if (!callback(nullptr, u"Default output device", driver.c_str(), context)) return DS_OK;
  std::vector<std::u16string> names = platform::AudioOutputDeviceNames();
  for (size_t i = 0; i < names.size(); ++i) {
    GUID id{kListedDeviceTag, static_cast<uint16_t>(i), 0, {}};
    if (!callback(&id, names[i].c_str(), driver.c_str(), context)) break;
  }
  return DS_OK;
}

void SetDefaultDeviceToManualClock(bool manual) { gDefaultIsManualClock.store(manual); }
void SetDeviceQuirksForTesting(const DeviceQuirks& quirks) { gQuirks = quirks; }

// Renders on whichever core was last initialised on the manual clock. Close clears that core under
// the same mutex before releasing it, so a render under way ends before the core can go.
HRESULT RenderManualClock(int16_t* out, DWORD frames) {
  if (!out && frames > 0) return DSERR_INVALIDPARAM;
  std::lock_guard<std::mutex> lock(gManualMutex);
  if (!gManualCore) return DSERR_UNINITIALIZED;
  gManualCore->mixer->Render(out, frames);
  return DS_OK;
}

}  // namespace vx::dsound
