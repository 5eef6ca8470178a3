// The sound-buffer service the sound code plays through: a device object with capabilities
// and a primary format, secondary buffers of any PCM format that are locked, played, stopped
// and positioned, and that carry volume, pan and frequency; all of them mixed in software
// into one 16-bit stereo stream sent to the platform's audio output (engine/platform/audio.h).
// Objects are reference counted (AddRef / Release); calls return a DS_OK-style result,
// negative on failure. Values of the constants are our own; only their meaning matters.
#pragma once

#include <cstdint>

namespace vx::dsound {

struct ObjectKeeper;

using HRESULT = int32_t;
using DWORD = uint32_t;
using WORD = uint16_t;
using LONG = int32_t;
using BOOL = int32_t;

constexpr HRESULT DS_OK = 0;
constexpr HRESULT DSERR_INVALIDPARAM = static_cast<HRESULT>(0x88780001u);
constexpr HRESULT DSERR_INVALIDCALL = static_cast<HRESULT>(0x88780002u);
constexpr HRESULT DSERR_BADFORMAT = static_cast<HRESULT>(0x88780003u);
constexpr HRESULT DSERR_OUTOFMEMORY = static_cast<HRESULT>(0x88780004u);
constexpr HRESULT DSERR_NODRIVER = static_cast<HRESULT>(0x88780005u);
constexpr HRESULT DSERR_UNINITIALIZED = static_cast<HRESULT>(0x88780006u);
constexpr HRESULT DSERR_ALREADYINITIALIZED = static_cast<HRESULT>(0x88780007u);
constexpr HRESULT DSERR_CONTROLUNAVAIL = static_cast<HRESULT>(0x88780008u);
constexpr HRESULT DSERR_PRIOLEVELNEEDED = static_cast<HRESULT>(0x88780009u);
// The object was released (its last reference dropped, or its device was released).
constexpr HRESULT DSERR_RELEASED = static_cast<HRESULT>(0x8878000Au);

inline bool Failed(HRESULT hr) { return hr < 0; }
inline bool Succeeded(HRESULT hr) { return hr >= 0; }

// A device identifier. Null stands for the default output device.
struct GUID {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};
inline bool operator==(const GUID& a, const GUID& b) {
  if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.data4[i] != b.data4[i]) return false;
  return true;
}
// A device with no sound card behind it: its output advances only when the owner renders
// it (IDirectSound::Render), so tests can drive the mixer's clock frame by frame.
inline constexpr GUID DSDEVID_ManualClock = {0x7e5d0c11u, 0x4a2f, 0x4d3b, {'m', 'a', 'n', 'u', 'a', 'l', 'c', 'k'}};

constexpr WORD WAVE_FORMAT_PCM = 1;

// A PCM format in its 18-byte file layout (the fields after the tag, in order).
#pragma pack(push, 1)
struct WAVEFORMATEX {
  WORD wFormatTag;
  WORD nChannels;
  DWORD nSamplesPerSec;
  DWORD nAvgBytesPerSec;
  WORD nBlockAlign;
  WORD wBitsPerSample;
  WORD cbSize;
};
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18);

// Buffer capability flags (a buffer description's dwFlags, and DSBCAPS::dwFlags).
constexpr DWORD DSBCAPS_PRIMARYBUFFER = 0x0001;
constexpr DWORD DSBCAPS_STATIC = 0x0002;
constexpr DWORD DSBCAPS_LOCSOFTWARE = 0x0008;
constexpr DWORD DSBCAPS_CTRLFREQUENCY = 0x0020;
constexpr DWORD DSBCAPS_CTRLPAN = 0x0040;
constexpr DWORD DSBCAPS_CTRLVOLUME = 0x0080;
constexpr DWORD DSBCAPS_CTRLPOSITIONNOTIFY = 0x0100;
constexpr DWORD DSBCAPS_STICKYFOCUS = 0x4000;
constexpr DWORD DSBCAPS_GLOBALFOCUS = 0x8000;
constexpr DWORD DSBCAPS_GETCURRENTPOSITION2 = 0x10000;

// Cooperative levels. Setting the primary format needs PRIORITY or above.
constexpr DWORD DSSCL_NORMAL = 1;
constexpr DWORD DSSCL_PRIORITY = 2;
constexpr DWORD DSSCL_EXCLUSIVE = 3;
constexpr DWORD DSSCL_WRITEPRIMARY = 4;

constexpr DWORD DSBPLAY_LOOPING = 0x1;
constexpr DWORD DSBSTATUS_PLAYING = 0x1;
constexpr DWORD DSBSTATUS_LOOPING = 0x4;
// Lock flags: start at the write cursor (the offset is ignored); lock the whole buffer (the
// size is ignored).
constexpr DWORD DSBLOCK_FROMWRITECURSOR = 0x1;
constexpr DWORD DSBLOCK_ENTIREBUFFER = 0x2;

constexpr LONG DSBVOLUME_MIN = -10000;  // hundredths of a decibel: silence
constexpr LONG DSBVOLUME_MAX = 0;
constexpr LONG DSBPAN_LEFT = -10000;
constexpr LONG DSBPAN_CENTER = 0;
constexpr LONG DSBPAN_RIGHT = 10000;
constexpr DWORD DSBFREQUENCY_ORIGINAL = 0;  // SetFrequency(0): back to the format's rate
constexpr DWORD DSBFREQUENCY_MIN = 100;
constexpr DWORD DSBFREQUENCY_MAX = 200000;
// Secondary buffer sizes accepted, in bytes.
constexpr DWORD DSBSIZE_MIN = 4;
constexpr DWORD DSBSIZE_MAX = 0x0FFFFFFF;

// Device capability flags (DSCAPS::dwFlags).
constexpr DWORD DSCAPS_PRIMARYMONO = 0x0001;
constexpr DWORD DSCAPS_PRIMARYSTEREO = 0x0002;
constexpr DWORD DSCAPS_PRIMARY8BIT = 0x0004;
constexpr DWORD DSCAPS_PRIMARY16BIT = 0x0008;
constexpr DWORD DSCAPS_CONTINUOUSRATE = 0x0010;
constexpr DWORD DSCAPS_EMULDRIVER = 0x0020;
constexpr DWORD DSCAPS_CERTIFIED = 0x0040;
constexpr DWORD DSCAPS_SECONDARYMONO = 0x0100;
constexpr DWORD DSCAPS_SECONDARYSTEREO = 0x0200;
constexpr DWORD DSCAPS_SECONDARY8BIT = 0x0400;
constexpr DWORD DSCAPS_SECONDARY16BIT = 0x0800;

// dwSize of every record below must be set to its sizeof before the call.
struct DSCAPS {
  DWORD dwSize;
  DWORD dwFlags;
  DWORD dwMinSecondarySampleRate;
  DWORD dwMaxSecondarySampleRate;
  DWORD dwPrimaryBuffers;
  DWORD dwMaxHwMixingAllBuffers;  // buffers mixed in hardware (none: all are mixed here)
  DWORD dwFreeHwMixingAllBuffers;
  DWORD dwTotalHwMemBytes;        // the sound memory all buffers' data shares
  DWORD dwFreeHwMemBytes;
  DWORD dwMaxContigFreeHwMemBytes;
};

struct DSBCAPS {
  DWORD dwSize;
  DWORD dwFlags;
  DWORD dwBufferBytes;
};

struct DSBUFFERDESC {
  DWORD dwSize;
  DWORD dwFlags;
  DWORD dwBufferBytes;  // secondary: DSBSIZE_MIN..DSBSIZE_MAX; primary: 0
  DWORD dwReserved;
  const WAVEFORMATEX* lpwfxFormat;  // secondary: the PCM format; primary: null
};

// Common base: a reference count. The object is freed when it drops to 0; a call on an
// object released a short while ago returns DSERR_RELEASED instead of touching freed memory.
class DirectSoundObject {
 public:
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  DirectSoundObject() = default;
  virtual ~DirectSoundObject() = default;
  DirectSoundObject(const DirectSoundObject&) = delete;
  DirectSoundObject& operator=(const DirectSoundObject&) = delete;

 private:
  friend struct ObjectKeeper;
};

// A buffer: the primary (the device's output format; only SetFormat, GetFormat, GetCaps,
// GetStatus, GetCurrentPosition, Play and Stop apply) or a secondary buffer of PCM data.
class IDirectSoundBuffer : public DirectSoundObject {
 public:
  virtual HRESULT GetCaps(DSBCAPS* caps) = 0;
  // Copies the format into format (up to size bytes); written receives the bytes copied.
  virtual HRESULT GetFormat(WAVEFORMATEX* format, DWORD size, DWORD* written) = 0;
  // Primary only: the format the sound code would like the output in (accepted and kept;
  // the mixer converts every buffer to the output stream's own format whatever it is).
  virtual HRESULT SetFormat(const WAVEFORMATEX* format) = 0;

  // Maps bytes bytes from offset for writing: one region, or two when the range passes the
  // end of the buffer (the second from offset 0). Locking past the end is refused.
  virtual HRESULT Lock(DWORD offset, DWORD bytes, void** region1, DWORD* bytes1, void** region2, DWORD* bytes2,
                       DWORD flags) = 0;
  // Ends a lock: the regions and sizes Lock returned (sizes may be smaller: what was written).
  virtual HRESULT Unlock(void* region1, DWORD bytes1, void* region2, DWORD bytes2) = 0;

  // Plays from the current position, once or (DSBPLAY_LOOPING) repeating. A playing buffer
  // only takes the new looping flag.
  virtual HRESULT Play(DWORD reserved, DWORD priority, DWORD flags) = 0;
  // Stops where it is: a later Play continues from there.
  virtual HRESULT Stop() = 0;
  virtual HRESULT GetStatus(DWORD* status) = 0;
  // The play cursor: the byte offset up to which the output has taken the data; and the
  // write cursor: the offset from which data can still be changed before the mixer takes it.
  // A buffer that played to its end is back at 0.
  virtual HRESULT GetCurrentPosition(DWORD* play, DWORD* write) = 0;
  // Sets the play cursor (rounded down to a whole frame), playing or not.
  virtual HRESULT SetCurrentPosition(DWORD position) = 0;

  // Hundredths of a decibel, DSBVOLUME_MIN (silence) to DSBVOLUME_MAX (as recorded).
  virtual HRESULT SetVolume(LONG volume) = 0;
  virtual HRESULT GetVolume(LONG* volume) = 0;
  // DSBPAN_LEFT (right side silent) to DSBPAN_RIGHT (left side silent); the other side is
  // attenuated by |pan| hundredths of a decibel.
  virtual HRESULT SetPan(LONG pan) = 0;
  virtual HRESULT GetPan(LONG* pan) = 0;
  // Playback rate in Hz (DSBFREQUENCY_MIN..DSBFREQUENCY_MAX, or DSBFREQUENCY_ORIGINAL).
  virtual HRESULT SetFrequency(DWORD frequency) = 0;
  virtual HRESULT GetFrequency(DWORD* frequency) = 0;

  // The output frame (the mixer's clock, see IDirectSound::GetOutputClock) at which the
  // latest Play's first sample is mixed. DSERR_INVALIDCALL before any Play.
  virtual HRESULT GetPlayStartFrame(uint64_t* frame) = 0;
};

// The device: one output stream, its primary buffer and the secondary buffers mixed into it.
class IDirectSound : public DirectSoundObject {
 public:
  // Opens the output: null for the platform's default output device, &DSDEVID_ManualClock
  // for no device at all, or a GUID handed out by DirectSoundEnumerate.
  virtual HRESULT Initialize(const GUID* device) = 0;
  virtual HRESULT SetCooperativeLevel(void* window, DWORD level) = 0;
  virtual HRESULT GetCaps(DSCAPS* caps) = 0;
  virtual HRESULT CreateSoundBuffer(const DSBUFFERDESC* desc, IDirectSoundBuffer** buffer, void* outer) = 0;
  // A second buffer over the same data (writes to one show in the other) with its own
  // position, state, volume, pan and frequency (copied from the original at this moment).
  virtual HRESULT DuplicateSoundBuffer(IDirectSoundBuffer* original, IDirectSoundBuffer** duplicate) = 0;

  // The mixer's clock: frames sent to the output so far, the output rate, and the frames
  // the output asks for at a time (its period).
  virtual HRESULT GetOutputClock(uint64_t* frames, DWORD* sampleRate, DWORD* periodFrames) = 0;
  // Manual-clock devices only: mixes the next frames frames (16-bit stereo at the output
  // rate) into out, advancing every playing buffer exactly as the sound card would.
  virtual HRESULT Render(int16_t* out, DWORD frames) = 0;
};

// Makes a device object that still needs Initialize (the role of creating the COM object).
HRESULT CreateDirectSound(IDirectSound** device);
// Makes and initialises a device in one call.
HRESULT DirectSoundCreate(const GUID* device, IDirectSound** result, void* outer);

// Called once per output device with its identifier (null for the default device, listed
// first), a description and the driver's module name; returning 0 ends the listing.
using LPDSENUMCALLBACKW = BOOL (*)(GUID* guid, const char16_t* description, const char16_t* module, void* context);
HRESULT DirectSoundEnumerateW(LPDSENUMCALLBACKW callback, void* context);

// Which device Initialize(null) opens from now on: the platform's default output (false, the
// usual case) or the manual clock (true), for tests that drive the engine's sound without a
// sound card.
void SetDefaultDeviceToManualClock(bool manual);
// Test hook: a device unlike the mixer, to reach the paths other sound cards take. A
// default-made DeviceQuirks restores the mixer's own answers.
struct DeviceQuirks {
  DWORD maxSecondaryRate = 0;          // the maximum secondary sample rate GetCaps reports (0: the mixer's)
  DWORD withoutFlags = 0;              // DSCAPS_ flags GetCaps leaves out
  int duplicatesBeforeFailure = -1;    // DuplicateSoundBuffer succeeds this many more times, then fails
};
void SetDeviceQuirksForTesting(const DeviceQuirks& quirks);

// Renders the most recently initialised manual-clock device that is still alive;
// DSERR_UNINITIALIZED when there is none.
HRESULT RenderManualClock(int16_t* out, DWORD frames);

}  // namespace vx::dsound
