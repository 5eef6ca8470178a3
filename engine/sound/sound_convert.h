// The sound converter: one decoder object that reads a sound file through StreamData, tells
// the PCM format it produces and hands out PCM on demand, from the start or from any sample
// frame. Decoders are tried in a fixed order: the WAVE reader (PCM and 32-bit float), other
// WAVE codings (declined here), Ogg Vorbis (libvorbisfile), MPEG audio (our own tag handling
// and frame scanner, frames decoded by libmpg123) and the media-framework path (declined here).
#pragma once

#include <cstdint>

#include "files/stream.h"
#include "sound/dsound/dsound.h"

namespace vx::sound {

using dsound::WAVEFORMATEX;

// decoderKind values.
enum : int32_t { kDecoderWave = 0, kDecoderCompressed = 1, kDecoderOgg = 2, kDecoderMemoryPcm = 3 };

// decoderMask bits: the decoders to skip.
enum : int32_t {
  kSkipWave = 1,
  kSkipCompressedWave = 2,
  kSkipOgg = 4,
  kSkipMpeg = 8,
  kSkipMediaFramework = 16,
};

struct WaveReaderState {
  WAVEFORMATEX sourceFormat;  // the file's format chunk (its first 18 bytes)
  int32_t isFloat;
  int32_t readOffset;       // bytes of the data chunk consumed
  uint8_t* floatBuffer;     // float data: one second of source samples
  int32_t floatBufferSize;
};

// MPEG audio: the coded frames in memory (or, for a source too large to hold, read from the
// source into a small feed buffer as the decoder asks), decoded by a main decoder; a spare
// decoder stands ready so that seeking backwards restarts without waiting for one to be made.
struct MpegState {
  // The frames, from the first to the last whole one: the converter's own copy, or (with
  // codedBorrowed) the bytes of a source over memory, read in place.
  const uint8_t* coded;
  bool codedBorrowed;
  uint8_t* feed;
  int32_t codedSize;
  int32_t readPosition;
  void* decoder;  // mpg123_handle
  void* spare;
  int32_t totalFrames;  // sample frames of all frames found, -1 when unknown
  int32_t firstFrameLength;
  int32_t bitrate;
  int32_t padding;
};

struct OggState;  // libvorbisfile's state and the source it reads (sound_ogg.cpp)

struct SoundConverter {
  int32_t initialised;
  int32_t ended;
  int32_t decoderKind;
  files::StreamData source;
  int32_t formatChunkPosition, formatChunkSize;
  int32_t dataPosition, dataSize;
  WAVEFORMATEX outputFormat;

  WaveReaderState wave;
  MpegState mpeg;
  OggState* ogg;

  uint8_t* work;
  int32_t workSize;
  int32_t workAvailable;
  int32_t workOffset;
  int32_t outputPosition;

  int32_t oggBytesPerSample;
  int32_t oggDecoderVariant;
};

// Starts and ends the decoders' libraries (engine start-up and shutdown).
int InitSoundConvertLibraries();
void EndSoundConvertLibraries();

// Sets the converter up on source: 0, or -1 when no decoder accepts the data. The converter
// reads source until it is terminated; the caller keeps source alive.
int SetupSoundConverter(SoundConverter* converter, const files::StreamData* source, int32_t decoderMask,
                        int32_t oggBytesPerSample, int32_t oggDecoderVariant);
int GetSoundConverterFormat(const SoundConverter* converter, WAVEFORMATEX* format);
// Writes up to bytes bytes of PCM to dest; fewer only at the end of the data.
int32_t ConvertSoundData(SoundConverter* converter, void* dest, int32_t bytes);
// Moves to sample frame frame.
void SeekSoundConverter(SoundConverter* converter, int32_t frame);
// Total PCM bytes the data decodes to.
int32_t GetSoundConverterPcmSize(SoundConverter* converter);
// Decodes everything into a new tracked block: 0, or -1 when the block cannot be allocated.
int ConvertAllSoundData(SoundConverter* converter, WAVEFORMATEX* format, void** pcm, int32_t* size);
int TerminateSoundConverter(SoundConverter* converter);

// The decoders (their set-up returns 0 when they take the data, -1 to decline; a declining
// decoder frees what it allocated).
int SetupWaveReader(SoundConverter* converter);
int SetupOggReader(SoundConverter* converter);
int SetupMpegReader(SoundConverter* converter);
// Block fetches: fill the work buffer; false at the end of the data.
bool FetchWaveBlock(SoundConverter* converter);
bool FetchOggBlock(SoundConverter* converter);
bool FetchMpegBlock(SoundConverter* converter);
void SeekWave(SoundConverter* converter, int32_t frame);
void SeekOgg(SoundConverter* converter, int32_t frame);
void SeekMpeg(SoundConverter* converter, int32_t frame);
void EndWaveReader(SoundConverter* converter);
void EndOggReader(SoundConverter* converter);
void EndMpegReader(SoundConverter* converter);

// MPEG audio frame headers, as the scanner reads them.
struct MpegFrameHeader {
  int32_t mpeg1;  // 1 for MPEG-1, 0 for MPEG-2
  int32_t layer;  // 1, 2 or 3
  int32_t bitrate;     // bits per second
  int32_t sampleRate;  // Hz
  int32_t padding;
  int32_t channels;
  int32_t samples;  // sample frames in the frame
  int32_t length;   // bytes, header included
};
// Parses the 4 header bytes; false when they are not a frame header we read.
bool ParseMpegFrameHeader(const uint8_t header[4], MpegFrameHeader* out);

// What the frame scan of a whole MPEG audio file found: the first frame's position, where
// the frames end, the total sample frames; false when the file is declined.
struct MpegScan {
  int32_t dataPosition;
  int32_t dataEnd;
  int32_t totalFrames;
  MpegFrameHeader first;
};
bool ScanMpegFile(const uint8_t* file, int32_t size, MpegScan* scan);

}  // namespace vx::sound
