// The sound system's internals shared by its files and tests: the sound record and its
// buffer slots, stream state and entries, the system state with its Handle types and lists,
// the hooks the lifecycle fills in, and the internal operations of loading and streaming.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/handle.h"
#include "files/stream.h"
#include "sound/dsound/dsound.h"
#include "sound/sound_convert.h"

namespace vx::sound {

constexpr int kMaxSoundBuffers = 10;
constexpr int kMaxStreamEntries = 3;
// The write cursor of a ring that has not been filled yet.
constexpr int32_t kRingNotFilled = -800;

constexpr int32_t kSoundTypeCode = 3 << 26;
constexpr int32_t kSoftSoundTypeCode = 4 << 26;
constexpr int32_t kMusicTypeCode = 5 << 26;

enum : int32_t { kStaticSound = 0, kStreamSound = 1 };
enum : int32_t { kPlayNormal = 0, kPlayBack = 1, kPlayLoop = 3 };
// A stream entry that holds the file image in memory and decodes it while playing.
constexpr int32_t kStreamEntryMemoryImage = 2;
// A stream entry that reads an open file from disk while playing (the entry owns the file).
constexpr int32_t kStreamEntryFile = 3;
// As kStreamEntryMemoryImage, over a tracked block (VX_ALLOC) whose owner hands it over
// instead of having it copied: the entry owns the block from the call on, even when it
// refuses it. The entry is a memory-image entry afterwards.
constexpr int32_t kStreamEntryAdoptedImage = 4;
// Files larger than this are never read whole: they are streamed from disk.
constexpr int64_t kLargestSoundImage = 64 << 20;

struct SoundBufferSlot {
  int32_t created;
  dsound::IDirectSoundBuffer* buffer;
  int32_t loopFlag;
};

struct StreamEntry {
  int32_t entryType;
  void* data;
  int32_t dataSize;
  files::StreamData stream;
  SoundConverter converter;
};

struct StreamState {
  int32_t lastPlayType;
  int32_t ringSize;
  int32_t writeCursor;
  int32_t refillThreshold;
  StreamEntry entries[kMaxStreamEntries];
  int32_t entryCount;
  int32_t currentEntry;
  int32_t entryBytesTaken;
  int32_t totalFrames;
  int32_t playedBytes;
  int32_t lastPlayCursor;
  uint8_t active;
  uint8_t endWritten;
  uint8_t loopPending;
  uint8_t passedEnd;
  int32_t endRingPosition;
  int32_t cursorAtEnd;
  int32_t loopRingPosition;
  HandleListNode node;  // on the stream list
};

struct SoundRecord {
  HandleRecord header;
  int32_t pauseChecked[kMaxSoundBuffers];
  int32_t pausedPlaying[kMaxSoundBuffers];
  SoundBufferSlot slots[kMaxSoundBuffers];
  WAVEFORMATEX format;
  int32_t kind;
  StreamState stream;
  int32_t pcmSize;
  void* pcmData;
  int32_t* pcmRefCount;
  int32_t bufferCount;
  int32_t currentBuffer;
  int32_t volume;
  int32_t pan;
  int32_t frequency;
  uint8_t nextVolumeSet;
  uint8_t nextPanSet;
  uint8_t nextFrequencySet;
  int32_t nextVolume;
  int32_t nextPan;
  int32_t nextFrequency;
};

struct SoundLoadSettings {
  int32_t dataKind;  // 0 decode fully into PCM, 2 keep the file image and decode while playing
  int32_t decoderMask;
  int32_t oggBytesPerSample;
  int32_t oggDecoderVariant;
};

// The sound system's state (sound_device.cpp).
struct SoundSystem {
  bool setUp;
  dsound::IDirectSound* device;
  dsound::IDirectSoundBuffer* primary;
  dsound::IDirectSoundBuffer* silence;
  HandleList streamList;
  HandleList softSoundPlayers;
  std::atomic<int> threadStop;  // 0 running, 1 stop requested, 2 stopped
  bool threadRunning;
  SoundLoadSettings defaultLoadSettings;
};
SoundSystem& System();
HandleManager& SoundHandles();
HandleManager& SoftSoundHandles();
HandleManager& MusicHandles();

// The record of a valid sound Handle with no loads pending, or null.
SoundRecord* GetSound(Handle handle);

// The refill that PumpMessages runs when the machine has one processor (nothing otherwise).
void PumpStreamStep();

// Loading (sound_load.cpp).
int CreateSoundBuffers(const WAVEFORMATEX* format, int32_t dataSize, int32_t kind, int32_t bufferCount, Handle target);
int32_t DeleteSoundRecord(HandleRecord* record);
// Reads a whole file through the StreamFunctions into a new tracked block. A file larger than
// kLargestSoundImage is not read: with largeFile it is handed back open there (*data null),
// to be streamed; without, or when it is too large for the stream functions' 32-bit
// positions, it is refused as a block that cannot be allocated.
int ReadFileToMemory(const char16_t* path, void** data, int32_t* size, FileHandle* largeFile = nullptr);
// Makes the sound of Handle h from an open file read a piece at a time; takes the file over
// (it is closed on failure).
int MakeSoundFromFile(Handle h, FileHandle file, int32_t bufferCount, SoundLoadSettings* settings);
// Makes the sound of Handle h from a file image in memory (LoadSoundMemBase's second half).
// The image is a tracked block (VX_ALLOC) that the sound takes over, failing or not: a
// stream keeps it as the data it decodes, anything else frees it.
int MakeSoundFromImage(Handle h, void* image, int32_t size, int32_t bufferCount, SoundLoadSettings* settings);

// Playing (sound_play.cpp): the volume, pan and frequency a play applies (the one-shot
// values once), and the wait of a normal play until the sound has finished.
void ApplyPlaySettings(SoundRecord* sound, dsound::IDirectSoundBuffer* buffer);
void WaitForSoundEnd(Handle h);

// Streaming (sound_stream.cpp).
int AddSreamSound(const SoundLoadSettings* settings, const files::StreamData* source, Handle h, int32_t entryType);
int PrepareStream(Handle h);
int RefillStream(Handle h);
int PlayStream(SoundRecord* sound, Handle h, int32_t type, int32_t top);
int StopStream(SoundRecord* sound);
void DeleteStream(SoundRecord* sound);

}  // namespace vx::sound
