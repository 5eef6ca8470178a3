// Sound buffers: the primary (the output format) and secondary buffers over shared PCM data,
// each with its voice in the device's mixer. State the mixer reads changes under its lock.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "sound/dsound/dsound_internal.h"

namespace vx::dsound {

// Accepts only PCM with one or two channels of 8- or 16-bit samples at a rate within the
// DSBFREQUENCY range, and the derived fields must agree. For 44100 Hz stereo 16-bit, nBlockAlign
// must be 2 * 16 / 8 = 4 and nAvgBytesPerSec must be 44100 * 4 = 176400; any other value is
// refused.
bool ValidPcmFormat(const WAVEFORMATEX& f) {
  if (f.wFormatTag != WAVE_FORMAT_PCM) return false;
  if (f.nChannels < 1 || f.nChannels > 2) return false;
  if (f.wBitsPerSample != 8 && f.wBitsPerSample != 16) return false;
  if (f.nSamplesPerSec < DSBFREQUENCY_MIN || f.nSamplesPerSec > DSBFREQUENCY_MAX) return false;
  if (f.nBlockAlign != f.nChannels * f.wBitsPerSample / 8) return false;
  return f.nAvgBytesPerSec == f.nSamplesPerSec * f.nBlockAlign;
}

// Every buffer holds its own reference on the core, so the core outlives the device's Close for as
// long as any buffer shell remains. The voice sees only whole frames: a 10-byte store with
// nBlockAlign 4 plays 2 frames. The primary has no store, so its voice gets no data and no step.
SoundBuffer::SoundBuffer(DeviceCore* core, DWORD flags, const WAVEFORMATEX& format, SampleStore* store)
    : core_(core), flags_(flags), format_(format), store_(store) {
  AddCoreRef(core);
  if (store_) {
    SetVoiceFormat(voice_, store_->bytes.get(), store_->size / format_.nBlockAlign, format_.nChannels,
                   format_.wBitsPerSample);
    voice_.step = StepFor(format_.nSamplesPerSec, core_->mixer->OutputRate());
  }
}

// Once the last reference is gone (dead and at zero), AddRef stays at 0. A buffer killed by the
// device's Close still has owners, so it keeps counting for them.
uint32_t SoundBuffer::AddRef() {
  if (!Alive() && refs_.load() == 0) return 0;
  return refs_.fetch_add(1) + 1;
}

// The last Release detaches only if the buffer is still alive, because the device's Close may have
// detached it already. It frees a store left with no users outside the mixer lock, drops the core
// reference and keeps the object as a shell instead of deleting it.
uint32_t SoundBuffer::Release() {
  uint32_t refs = refs_.load();
  if (refs == 0) return 0;  // already gone
  refs = refs_.fetch_sub(1) - 1;
  if (refs > 0) return refs;
  SampleStore* unused = nullptr;
  if (Alive()) {
    std::lock_guard<std::mutex> lock(core_->mixer->Mutex());
    unused = DetachLocked();
  }
  delete unused;
  ReleaseCore(core_);
  ObjectKeeper::Bury(this);
  return 0;
}

// The caller holds the mixer lock. This marks the buffer dead, stops its voice, unlinks it from
// the device's list and drops its share of the store. The store comes back only from its last
// user, with its size taken off memoryUsed; the caller deletes it. With an original and one
// duplicate, the first detach returns null and the second returns the store.
SampleStore* SoundBuffer::DetachLocked() {
  alive_.store(false, std::memory_order_release);
  core_->mixer->StopLocked(&voice_);
  // A buffer with no predecessor is the list head only if firstBuffer points at it; otherwise it
  // was never linked.
  if (prevInDevice) prevInDevice->nextInDevice = nextInDevice;
  else if (core_->firstBuffer == this) core_->firstBuffer = nextInDevice;
  if (nextInDevice) nextInDevice->prevInDevice = prevInDevice;
  prevInDevice = nextInDevice = nullptr;
  if (core_->primary == this) core_->primary = nullptr;
  SampleStore* store = store_;
  store_ = nullptr;
  // The mixer must no longer read bytes that may be deleted once the lock is let go.
  voice_.data = nullptr;
  if (!store || --store->refs > 0) return nullptr;
  core_->memoryUsed -= store->size;
  return store;
}

// Pushes the buffer onto the head of the device's doubly linked list, which Close walks from
// firstBuffer; the caller holds the mixer lock.
void LinkBufferLocked(DeviceCore* core, SoundBuffer* buffer) {
  buffer->nextInDevice = core->firstBuffer;
  buffer->prevInDevice = nullptr;
  if (core->firstBuffer) core->firstBuffer->prevInDevice = buffer;
  core->firstBuffer = buffer;
}

// The copy shares the store and charges no memory again. It takes the volume, pan, frequency and
// step of the source, not its position or play state. The source's step overrides the one the
// constructor worked out from nSamplesPerSec, so a changed frequency carries over.
SoundBuffer* SoundBuffer::DuplicateLocked() {
  ++store_->refs;
  auto* copy = new SoundBuffer(core_, flags_, format_, store_);
  copy->volume_ = volume_;
  copy->pan_ = pan_;
  copy->frequency_ = frequency_;
  copy->voice_.step = voice_.step;
  copy->ApplyGainsLocked();
  LinkBufferLocked(core_, copy);
  return copy;
}

// The primary has no store and reports 0 bytes.
uint32_t SoundBuffer::BufferBytes() const { return store_ ? store_->size : 0; }

// The mixer reads the gains, so callers hold its lock.
void SoundBuffer::ApplyGainsLocked() { GainsFor(volume_, pan_, &voice_.gainLeft, &voice_.gainRight); }

HRESULT SoundBuffer::GetCaps(DSBCAPS* caps) {
  if (!Alive()) return DSERR_RELEASED;
  if (!caps || caps->dwSize != sizeof(DSBCAPS)) return DSERR_INVALIDPARAM;
  caps->dwFlags = flags_ | DSBCAPS_LOCSOFTWARE;
  caps->dwBufferBytes = BufferBytes();
  return DS_OK;
}

// With a null format, only the size needed is written to written.
HRESULT SoundBuffer::GetFormat(WAVEFORMATEX* format, DWORD size, DWORD* written) {
  if (!Alive()) return DSERR_RELEASED;
  if (!format) {
    if (!written) return DSERR_INVALIDPARAM;
    *written = sizeof(WAVEFORMATEX);
    return DS_OK;
  }
  if (size < sizeof(WAVEFORMATEX)) return DSERR_INVALIDPARAM;
  // The lock matters because SetFormat can change format_ on the primary.
  std::lock_guard<std::mutex> lock(core_->mixer->Mutex());
  *format = format_;
  if (written) *written = sizeof(WAVEFORMATEX);
  return DS_OK;
}

// Only the primary, only at DSSCL_PRIORITY or above. The cooperative level is read under the same
// lock that SetCooperativeLevel writes it under. Only the stored format changes, and later primary
// cursor positions are scaled by its nBlockAlign.
HRESULT SoundBuffer::SetFormat(const WAVEFORMATEX* format) {
  if (!Alive()) return DSERR_RELEASED;
  if (!IsPrimary()) return DSERR_INVALIDCALL;
  if (!format) return DSERR_INVALIDPARAM;
  if (!ValidPcmFormat(*format)) return DSERR_BADFORMAT;
  std::lock_guard<std::mutex> lock(core_->mixer->Mutex());
  if (core_->cooperativeLevel < DSSCL_PRIORITY) return DSERR_PRIOLEVELNEEDED;
  format_ = *format;
  format_.cbSize = 0;
  return DS_OK;
}

// Hands out pointers straight into the shared store, with no lock against the mixer, so writes
// reach duplicates too. A range that runs past the end wraps to the start. With size 1000, offset
// 900 and 300 bytes, the first region is 100 bytes at offset 900 and the second is 200 bytes from
// offset 0.
HRESULT SoundBuffer::Lock(DWORD offset, DWORD bytes, void** region1, DWORD* bytes1, void** region2,
                          DWORD* bytes2, DWORD flags) {
  if (!Alive()) return DSERR_RELEASED;
  if (IsPrimary()) return DSERR_PRIOLEVELNEEDED;
  if (!region1 || !bytes1) return DSERR_INVALIDPARAM;
  const uint32_t size = store_->size;
  if (flags & DSBLOCK_FROMWRITECURSOR) {
    DWORD play = 0;
    // GetCurrentPosition takes the mixer lock itself, which is why Lock holds none here.
    HRESULT hr = GetCurrentPosition(&play, &offset);
    if (Failed(hr)) return hr;
  }
  if (flags & DSBLOCK_ENTIREBUFFER) bytes = size;
  // Refusing bytes > size keeps the wrapped second region from reaching the offset again.
  if (offset >= size || bytes == 0 || bytes > size) return DSERR_INVALIDPARAM;
  const uint32_t first = std::min<uint32_t>(bytes, size - offset);
  const uint32_t second = bytes - first;
  if (second > 0 && (!region2 || !bytes2)) return DSERR_INVALIDPARAM;
  *region1 = store_->bytes.get() + offset;
  *bytes1 = first;
  if (region2) *region2 = second ? store_->bytes.get() : nullptr;
  if (bytes2) *bytes2 = second;
  return DS_OK;
}

// Nothing is copied back, since Lock gave out direct pointers. The regions only have to lie within
// the store, and a second region must start at its first byte.
HRESULT SoundBuffer::Unlock(void* region1, DWORD bytes1, void* region2, DWORD bytes2) {
  if (!Alive()) return DSERR_RELEASED;
  if (IsPrimary()) return DSERR_INVALIDCALL;
  const uint8_t* begin = store_->bytes.get();
  const uint8_t* end = begin + store_->size;
  const auto* p1 = static_cast<const uint8_t*>(region1);
  if (!p1 || p1 < begin || p1 >= end || bytes1 > static_cast<size_t>(end - p1)) return DSERR_INVALIDPARAM;
  if (region2 && (region2 != begin || bytes2 > store_->size)) return DSERR_INVALIDPARAM;
  if (!region2 && bytes2 != 0) return DSERR_INVALIDPARAM;
  return DS_OK;
}

// The priority argument is ignored. The primary only records that it plays; a secondary voice gets
// its looping flag before the mixer starts it.
HRESULT SoundBuffer::Play(DWORD reserved, DWORD priority, DWORD flags) {
  if (!Alive()) return DSERR_RELEASED;
  if (reserved != 0) return DSERR_INVALIDPARAM;
  std::lock_guard<std::mutex> lock(core_->mixer->Mutex());
  // Any level set through SetCooperativeLevel is enough to play.
  if (core_->cooperativeLevel == 0) return DSERR_PRIOLEVELNEEDED;
  if (IsPrimary()) {
    primaryPlaying_ = true;
    return DS_OK;
  }
  voice_.looping = (flags & DSBPLAY_LOOPING) != 0;
  core_->mixer->StartLocked(&voice_);
  return DS_OK;
}

HRESULT SoundBuffer::Stop() {
  if (!Alive()) return DSERR_RELEASED;
  std::lock_guard<std::mutex> lock(core_->mixer->Mutex());
  primaryPlaying_ = false;
  core_->mixer->StopLocked(&voice_);
  return DS_OK;
}

// The primary reports playing and looping from its Play until Stop.
HRESULT SoundBuffer::GetStatus(DWORD* status) {
  if (!Alive()) return DSERR_RELEASED;
  if (!status) return DSERR_INVALIDPARAM;
  std::lock_guard<std::mutex> lock(core_->mixer->Mutex());
  if (IsPrimary()) {
    *status = primaryPlaying_ ? DSBSTATUS_PLAYING | DSBSTATUS_LOOPING : 0;
    return DS_OK;
  }
  *status = 0;
  if (voice_.playing) *status = DSBSTATUS_PLAYING | (voice_.looping ? DSBSTATUS_LOOPING : 0);
  return DS_OK;
}

// Voice positions are fixed point, with the frame in the high 32 bits. For the primary, with
// period 480, clock 1000 and nBlockAlign 4: frame = 1000 % 960 = 40, play = 160 bytes, write =
// ((40 + 480) % 960) * 4 = 2080 bytes.
HRESULT SoundBuffer::GetCurrentPosition(DWORD* play, DWORD* write) {
  if (!Alive()) return DSERR_RELEASED;
  if (!play && !write) return DSERR_INVALIDPARAM;
  std::lock_guard<std::mutex> lock(core_->mixer->Mutex());
  const uint64_t period = core_->periodFrames;
  if (IsPrimary()) {
    // The primary stands for the output stream: a ring of two periods.
    const uint64_t frame = core_->mixer->ClockLocked() % (2 * period);
    if (play) *play = static_cast<DWORD>(frame * format_.nBlockAlign);
    if (write) *write = static_cast<DWORD>(((frame + period) % (2 * period)) * format_.nBlockAlign);
    return DS_OK;
  }
  const uint32_t frames = voice_.frames;
  const uint32_t at = static_cast<uint32_t>(voice_.position >> 32);
  uint32_t ahead = at;
  if (voice_.playing) {
    // What the mixer takes in its next period is already spoken for.
    const uint64_t lead = ((period * voice_.step) >> 32) + 1;
    ahead = static_cast<uint32_t>((at + lead) % frames);
  }
  if (play) *play = at * format_.nBlockAlign;
  if (write) *write = ahead * format_.nBlockAlign;
  return DS_OK;
}

HRESULT SoundBuffer::SetCurrentPosition(DWORD position) {
  if (!Alive()) return DSERR_RELEASED;
  if (IsPrimary()) return DSERR_INVALIDCALL;
  // A byte position is rounded down to a frame: with nBlockAlign 4, position 10 becomes frame 2,
  // read back as 8, and the fractional part is cleared.
  const uint32_t frame = position / format_.nBlockAlign;
  if (frame >= voice_.frames) return DSERR_INVALIDPARAM;
  std::lock_guard<std::mutex> lock(core_->mixer->Mutex());
  voice_.position = static_cast<uint64_t>(frame) << 32;
  return DS_OK;
}

// Needs DSBCAPS_CTRLVOLUME. The gains change under the lock because the mixer reads them.
HRESULT SoundBuffer::SetVolume(LONG volume) {
  if (!Alive()) return DSERR_RELEASED;
  if (!(flags_ & DSBCAPS_CTRLVOLUME) || IsPrimary()) return DSERR_CONTROLUNAVAIL;
  if (volume < DSBVOLUME_MIN || volume > DSBVOLUME_MAX) return DSERR_INVALIDPARAM;
  std::lock_guard<std::mutex> lock(core_->mixer->Mutex());
  volume_ = volume;
  ApplyGainsLocked();
  return DS_OK;
}

// Reads volume_ without the lock.
HRESULT SoundBuffer::GetVolume(LONG* volume) {
  if (!Alive()) return DSERR_RELEASED;
  if (!(flags_ & DSBCAPS_CTRLVOLUME) || IsPrimary()) return DSERR_CONTROLUNAVAIL;
  if (!volume) return DSERR_INVALIDPARAM;
  *volume = volume_;
  return DS_OK;
}

HRESULT SoundBuffer::SetPan(LONG pan) {
  if (!Alive()) return DSERR_RELEASED;
  if (!(flags_ & DSBCAPS_CTRLPAN) || IsPrimary()) return DSERR_CONTROLUNAVAIL;
  if (pan < DSBPAN_LEFT || pan > DSBPAN_RIGHT) return DSERR_INVALIDPARAM;
  std::lock_guard<std::mutex> lock(core_->mixer->Mutex());
  pan_ = pan;
  ApplyGainsLocked();
  return DS_OK;
}

HRESULT SoundBuffer::GetPan(LONG* pan) {
  if (!Alive()) return DSERR_RELEASED;
  if (!(flags_ & DSBCAPS_CTRLPAN) || IsPrimary()) return DSERR_CONTROLUNAVAIL;
  if (!pan) return DSERR_INVALIDPARAM;
  *pan = pan_;
  return DS_OK;
}

// A frequency of zero goes back to the format's own rate. GetFrequency then reports
// nSamplesPerSec, because frequency_ stays 0.
HRESULT SoundBuffer::SetFrequency(DWORD frequency) {
  if (!Alive()) return DSERR_RELEASED;
  if (!(flags_ & DSBCAPS_CTRLFREQUENCY) || IsPrimary()) return DSERR_CONTROLUNAVAIL;
  if (frequency != DSBFREQUENCY_ORIGINAL && (frequency < DSBFREQUENCY_MIN || frequency > DSBFREQUENCY_MAX))
    return DSERR_INVALIDPARAM;
  std::lock_guard<std::mutex> lock(core_->mixer->Mutex());
  frequency_ = frequency;
  voice_.step = StepFor(frequency ? frequency : format_.nSamplesPerSec, core_->mixer->OutputRate());
  return DS_OK;
}

HRESULT SoundBuffer::GetFrequency(DWORD* frequency) {
  if (!Alive()) return DSERR_RELEASED;
  if (!(flags_ & DSBCAPS_CTRLFREQUENCY) || IsPrimary()) return DSERR_CONTROLUNAVAIL;
  if (!frequency) return DSERR_INVALIDPARAM;
  *frequency = frequency_ ? frequency_ : format_.nSamplesPerSec;
  return DS_OK;
}

// DSERR_INVALIDCALL until the voice carries its started flag.
HRESULT SoundBuffer::GetPlayStartFrame(uint64_t* frame) {
  if (!Alive()) return DSERR_RELEASED;
  if (!frame) return DSERR_INVALIDPARAM;
  std::lock_guard<std::mutex> lock(core_->mixer->Mutex());
  if (!voice_.started) return DSERR_INVALIDCALL;
  *frame = voice_.startFrame;
  return DS_OK;
}

}  // namespace vx::dsound
