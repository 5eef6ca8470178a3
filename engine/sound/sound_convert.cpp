// The converter's common part (decoder order, the work buffer, handing out PCM, seeking,
// whole-file decoding) and the WAVE reader with its RIFF chunk walk.
#include "sound/sound_convert.h"

#include <algorithm>
#include <cstring>

#include "core/bytes.h"
#include "vexil.h"

namespace vx::sound {
namespace {

using files::StreamData;

// The first block of a whole-file decode whose size the stream only claims.
constexpr int32_t kFirstDecodeBlock = 8 << 20;

// Reads with an element size of 1, so the result is a byte count; a request of zero or less reads
// nothing, and a result above the request is taken as 0.
int32_t ReadBytes(const StreamData& s, void* buffer, int32_t bytes) {
  if (bytes <= 0) return 0;
  size_t got = s.ops.Read(buffer, 1, static_cast<size_t>(bytes), s.handle);
  if (got > static_cast<size_t>(bytes)) return 0;  // an error result, not a count
  return static_cast<int32_t>(got);
}

// Measures the source by seeking to its end and back to where it was (to 0 when Tell failed); a
// negative size becomes 0, so every later chunk skip that moves forward fails.
int32_t SourceSize(const StreamData& s) {
  int32_t at = s.ops.Tell(s.handle);
  s.ops.Seek(s.handle, 0, files::kSeekEnd);
  int32_t size = s.ops.Tell(s.handle);
  s.ops.Seek(s.handle, at < 0 ? 0 : at, files::kSeekSet);
  return size < 0 ? 0 : size;
}

// Reads an 8-byte header: the 4-byte id, then the body size as little-endian 32 bits; false on a
// short read.
bool ReadChunkHeader(const StreamData& s, char id[4], uint32_t* size) {
  uint8_t header[8];
  if (ReadBytes(s, header, 8) != 8) return false;
  std::memcpy(id, header, 4);
  *size = Le32(header + 4);
  return true;
}

// Moves forward over a chunk body (and its pad byte); false when that passes the end.
bool SkipChunkBody(const StreamData& s, uint32_t size, int32_t sourceSize) {
  // Sums in 64 bits so a size near 4 GB plus its pad byte cannot wrap; e.g. at 36 with size 5 the
  // target is 36 + 5 + 1 = 42.
  int64_t target = static_cast<int64_t>(s.ops.Tell(s.handle)) + size + (size & 1);
  if (target > sourceSize) return false;
  s.ops.Seek(s.handle, static_cast<int32_t>(target), files::kSeekSet);
  return true;
}

// The RIFF walk: the format chunk (after an optional "bext" chunk) and the data chunk.
// A data chunk that claims more than the file holds keeps what is there.
bool WalkRiff(SoundConverter* c, WAVEFORMATEX* format) {
  const StreamData& s = c->source;
  const int32_t sourceSize = SourceSize(s);
  s.ops.Seek(s.handle, 0, files::kSeekSet);
  uint8_t riff[12];
  if (ReadBytes(s, riff, 12) != 12) return false;
  // The RIFF size field between the two tags is not checked.
  if (std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) return false;

  char id[4];
  uint32_t size;
  if (!ReadChunkHeader(s, id, &size)) return false;
  if (std::memcmp(id, "bext", 4) == 0) {
    if (!SkipChunkBody(s, size, sourceSize) || !ReadChunkHeader(s, id, &size)) return false;
  }
  // The format chunk must be the first chunk, or the one after "bext", and hold at least 16 bytes.
  if (std::memcmp(id, "fmt ", 4) != 0 || size < 16) return false;
  c->formatChunkPosition = s.ops.Tell(s.handle);
  // Remembered so the body can be skipped from its start after part of it was read; the size is
  // clamped to the int32 range.
  c->formatChunkSize = static_cast<int32_t>(std::min<uint32_t>(size, 0x7fffffff));
  uint8_t body[18] = {};
  // 18 bytes include cbSize; from a 16-byte chunk the zeroed body leaves cbSize 0 as well.
  int32_t want = size >= 18 ? 18 : 16;
  if (ReadBytes(s, body, want) != want) return false;
  std::memcpy(format, body, sizeof(WAVEFORMATEX));
  if (size < 18) format->cbSize = 0;
  // Back to the body's start so SkipChunkBody counts from there rather than from after the bytes
  // just read.
  s.ops.Seek(s.handle, c->formatChunkPosition, files::kSeekSet);
  if (!SkipChunkBody(s, size, sourceSize)) return false;

  // Every chunk between the format and data chunks is skipped; without a data chunk the header
  // read at the end fails and the walk returns false.
  for (;;) {
    if (!ReadChunkHeader(s, id, &size)) return false;
    if (std::memcmp(id, "data", 4) == 0) break;
    if (!SkipChunkBody(s, size, sourceSize)) return false;
  }
  c->dataPosition = s.ops.Tell(s.handle);
  int64_t available = static_cast<int64_t>(sourceSize) - c->dataPosition;
  // E.g. a 1000-byte file with data at 44 claiming 2000 bytes keeps 956.
  c->dataSize = static_cast<int32_t>(std::max<int64_t>(0, std::min<int64_t>(size, available)));
  return true;
}

bool PlayableRate(uint32_t rate) { return rate >= dsound::DSBFREQUENCY_MIN && rate <= dsound::DSBFREQUENCY_MAX; }

}  // namespace

int SetupWaveReader(SoundConverter* c) {
  WAVEFORMATEX f{};
  if (!WalkRiff(c, &f)) return -1;
  // Only mono and stereo are taken, at rates the device can play.
  if (f.nChannels < 1 || f.nChannels > 2 || !PlayableRate(f.nSamplesPerSec)) return -1;
  WaveReaderState& w = c->wave;
  w = {};
  w.sourceFormat = f;
  WAVEFORMATEX out{};
  out.wFormatTag = dsound::WAVE_FORMAT_PCM;
  out.nChannels = f.nChannels;
  out.nSamplesPerSec = f.nSamplesPerSec;
  if (f.wFormatTag == 1) {
    // A bare 16-byte format chunk: the sample size follows from the block size.
    if (c->formatChunkSize == 16) f.wBitsPerSample = static_cast<uint16_t>(f.nBlockAlign / f.nChannels * 8);
    if (f.wBitsPerSample != 8 && f.wBitsPerSample != 16) return -1;
    if (f.nBlockAlign != f.nChannels * f.wBitsPerSample / 8) return -1;
    out.wBitsPerSample = f.wBitsPerSample;
  } else if (f.wFormatTag == 3) {
    // 32-bit float comes out as 16-bit PCM with the same rate and channels.
    if (f.wBitsPerSample != 32 || f.nBlockAlign != f.nChannels * 4) return -1;
    out.wBitsPerSample = 16;
    w.isFloat = 1;
  } else {
    return -1;
  }
  out.nBlockAlign = static_cast<uint16_t>(out.nChannels * out.wBitsPerSample / 8);
  out.nAvgBytesPerSec = out.nSamplesPerSec * out.nBlockAlign;
  out.cbSize = 0;
  w.sourceFormat.wBitsPerSample = f.wBitsPerSample;
  // Keeps whole source frames only; e.g. 1001 bytes with a block of 4 leave 1000.
  c->dataSize -= c->dataSize % f.nBlockAlign;
  if (c->dataSize <= 0) return -1;
  if (w.isFloat) {
    // Twice the output's bytes per second, which is one second of 32-bit float source; e.g. 44100
    // Hz stereo: 176400 × 2 = 352800.
    w.floatBufferSize = static_cast<int32_t>(out.nAvgBytesPerSec * 2);
    w.floatBuffer = static_cast<uint8_t*>(VX_ALLOC(static_cast<size_t>(w.floatBufferSize)));
    if (!w.floatBuffer) return -1;
  }
  c->outputFormat = out;
  // One second of output PCM; a float fetch converts at most floatBufferSize bytes into half as
  // many, which fits exactly.
  c->workSize = static_cast<int32_t>(out.nAvgBytesPerSec);
  c->decoderKind = kDecoderWave;
  // Leaves the source at the first sample so the first fetch reads data.
  c->source.ops.Seek(c->source.handle, c->dataPosition, files::kSeekSet);
  return 0;
}

bool FetchWaveBlock(SoundConverter* c) {
  WaveReaderState& w = c->wave;
  int32_t left = c->dataSize - w.readOffset;
  if (left <= 0) return false;
  if (!w.isFloat) {
    int32_t got = ReadBytes(c->source, c->work, std::min(c->workSize, left));
    // Drops a trailing partial frame from the count handed out.
    got -= got % c->outputFormat.nBlockAlign;
    if (got <= 0) return false;
    w.readOffset += got;
    c->workAvailable = got;
    return true;
  }
  int32_t got = ReadBytes(c->source, w.floatBuffer, std::min(w.floatBufferSize, left));
  got -= got % w.sourceFormat.nBlockAlign;
  if (got <= 0) return false;
  w.readOffset += got;
  auto* out = reinterpret_cast<int16_t*>(c->work);
  // Each 4-byte float becomes one int16, so got/4 samples fill got/2 bytes.
  for (int32_t i = 0; i < got / 4; ++i) {
    float sample;
    std::memcpy(&sample, w.floatBuffer + i * 4, 4);
    // E.g. 0.5 scales to 16384; 1.0 to 32768, which clamps to 32767.
    float scaled = sample * 32768.0f;
    // Comparisons written so that a NaN lands at 0 rather than in undefined conversion.
    int32_t value = scaled >= 32767.0f ? 32767 : scaled <= -32768.0f ? -32768 : scaled == scaled ? static_cast<int32_t>(scaled) : 0;
    out[i] = static_cast<int16_t>(value);
  }
  c->workAvailable = got / 2;
  return true;
}

// Positions on a source frame and restarts the work buffer empty.
void SeekWave(SoundConverter* c, int32_t frame) {
  WaveReaderState& w = c->wave;
  int64_t offset = static_cast<int64_t>(frame) * w.sourceFormat.nBlockAlign;
  // A frame past the end lands at the end of the data.
  if (offset > c->dataSize) offset = c->dataSize;
  w.readOffset = static_cast<int32_t>(offset);
  c->source.ops.Seek(c->source.handle, c->dataPosition + w.readOffset, files::kSeekSet);
  c->workAvailable = 0;
  c->workOffset = 0;
  // Counted in output bytes; e.g. stereo float at frame 100: offset 800, output position 800 / 8 ×
  // 4 = 400.
  c->outputPosition = static_cast<int32_t>(offset / w.sourceFormat.nBlockAlign * c->outputFormat.nBlockAlign);
}

void EndWaveReader(SoundConverter* c) {
  FreeMemory(c->wave.floatBuffer);
  c->wave = {};
}

int SetupSoundConverter(SoundConverter* c, const files::StreamData* source, int32_t decoderMask,
                        int32_t oggBytesPerSample, int32_t oggDecoderVariant) {
  // Zeroed first, so the state of a decoder that declines starts from nothing for the next one.
  std::memset(c, 0, sizeof *c);
  c->oggBytesPerSample = oggBytesPerSample;
  c->oggDecoderVariant = oggDecoderVariant;
  c->source = *source;
  // -1 marks the frame total as unknown until the MPEG reader sets it.
  c->mpeg.totalFrames = -1;
  c->source.ops.Seek(c->source.handle, 0, files::kSeekSet);

  struct Decoder {
    int32_t bit;
    int (*setup)(SoundConverter*);
  };
  // Other WAVE codings and the media-framework path have no decoder on this platform:
  // they decline every file.
  const Decoder decoders[] = {
      {kSkipWave, SetupWaveReader}, {kSkipCompressedWave, nullptr}, {kSkipOgg, SetupOggReader},
      {kSkipMpeg, SetupMpegReader}, {kSkipMediaFramework, nullptr},
  };
  bool accepted = false;
  for (const Decoder& d : decoders) {
    if (decoderMask & d.bit) continue;
    if (d.setup && d.setup(c) == 0) {
      accepted = true;
      break;
    }
    // Each declining decoder leaves the source rewound for the next.
    c->source.ops.Seek(c->source.handle, 0, files::kSeekSet);
  }
  if (!accepted) return -1;

  // The accepted decoder sets workSize; zero counts as a failed allocation.
  c->work = c->workSize > 0 ? static_cast<uint8_t*>(VX_ALLOC(static_cast<size_t>(c->workSize))) : nullptr;
  if (!c->work) {
    // Marked initialised so TerminateSoundConverter runs the decoder's own cleanup.
    c->initialised = 1;
    TerminateSoundConverter(c);
    return -1;
  }
  c->workAvailable = 0;
  c->workOffset = 0;
  c->outputPosition = 0;
  c->ended = 0;
  c->initialised = 1;
  return 0;
}

int GetSoundConverterFormat(const SoundConverter* c, WAVEFORMATEX* format) {
  *format = c->outputFormat;
  return 0;
}

namespace {

// Clears the work buffer before the decoder refills it; true only when it produced bytes.
bool FetchBlock(SoundConverter* c) {
  c->workOffset = 0;
  c->workAvailable = 0;
  bool more = false;
  switch (c->decoderKind) {
    case kDecoderWave: more = FetchWaveBlock(c); break;
    case kDecoderCompressed: more = FetchMpegBlock(c); break;
    case kDecoderOgg: more = FetchOggBlock(c); break;
    default: break;
  }
  return more && c->workAvailable > 0;
}

}  // namespace

// Copies from the work buffer, fetching a new block whenever it runs dry; e.g. 100 bytes left and
// 300 asked: 100 copied, then the rest from the next blocks. ended is set at the first empty
// fetch, so later calls return 0 until a seek clears it.
int32_t ConvertSoundData(SoundConverter* c, void* dest, int32_t bytes) {
  if (!c->initialised || c->ended || bytes <= 0) return 0;
  auto* out = static_cast<uint8_t*>(dest);
  int32_t written = 0;
  while (written < bytes) {
    if (c->workAvailable <= 0 && !FetchBlock(c)) {
      c->ended = 1;
      return written;
    }
    int32_t n = std::min(c->workAvailable, bytes - written);
    std::memcpy(out + written, c->work + c->workOffset, static_cast<size_t>(n));
    c->workOffset += n;
    c->workAvailable -= n;
    c->outputPosition += n;
    written += n;
  }
  return written;
}

void SeekSoundConverter(SoundConverter* c, int32_t frame) {
  if (!c->initialised) return;
  if (frame < 0) frame = 0;
  // The target as an output byte position, compared with outputPosition.
  int64_t target = static_cast<int64_t>(frame) * c->outputFormat.nBlockAlign;
  int64_t distance = target - c->outputPosition;
  // A target less than 16 bytes away is treated as already reached.
  if (distance > -16 && distance < 16) return;
  switch (c->decoderKind) {
    case kDecoderWave: SeekWave(c, frame); break;
    case kDecoderCompressed: SeekMpeg(c, frame); break;
    case kDecoderOgg: SeekOgg(c, frame); break;
    default: break;
  }
  c->ended = 0;
}

int32_t GetSoundConverterPcmSize(SoundConverter* c) {
  if (!c->initialised) return 0;
  switch (c->decoderKind) {
    // Float data halves, since 4-byte samples become 2-byte ones; MPEG uses its frame total, whose
    // unknown -1 makes the size negative.
    case kDecoderWave: return c->wave.isFloat ? c->dataSize / 2 : c->dataSize;
    case kDecoderCompressed: {
      int64_t bytes = static_cast<int64_t>(c->mpeg.totalFrames) * c->outputFormat.nBlockAlign;
      return static_cast<int32_t>(std::min<int64_t>(bytes, 0x7fffffff));
    }
    case kDecoderOgg: return c->dataSize;
    default: return 0;
  }
}

int ConvertAllSoundData(SoundConverter* c, WAVEFORMATEX* format, void** pcm, int32_t* size) {
  int32_t total = GetSoundConverterPcmSize(c);
  // An unknown or empty size is refused before anything is allocated.
  if (total <= 0) return -1;
  const bool direct = c->decoderKind == kDecoderWave && !c->wave.isFloat;
  // A decoded size read from the stream itself (a last granule position, frames that may not
  // decode) can claim far more than the data holds: such a block starts smaller and grows
  // only as PCM actually arrives.
  int32_t capacity = direct ? total : std::min(total, kFirstDecodeBlock);
  auto* block = static_cast<uint8_t*>(VX_ALLOC(static_cast<size_t>(capacity)));
  if (!block) return -1;
  // Rewinds before decoding (a no-op when already within 16 bytes of the start).
  SeekSoundConverter(c, 0);
  int32_t got = 0;
  if (direct) {
    c->source.ops.Seek(c->source.handle, c->dataPosition, files::kSeekSet);
    got = ReadBytes(c->source, block, total);
    got -= got % c->outputFormat.nBlockAlign;
    // Puts the source back at the data position matching readOffset, so later fetches continue
    // from there.
    c->source.ops.Seek(c->source.handle, c->dataPosition + c->wave.readOffset, files::kSeekSet);
  } else {
    for (;;) {
      int32_t n = ConvertSoundData(c, block + got, capacity - got);
      got += n;
      // Stops when a pass fell short (the data ended) or the block already holds the whole claimed
      // size.
      if (got < capacity || capacity == total) break;
      // Doubles until past half the total, then jumps to the total; e.g. a total of 20 MB grows 8
      // → 16 → 20 MB.
      int32_t larger = capacity > total / 2 ? total : capacity * 2;
      auto* grown = static_cast<uint8_t*>(VX_REALLOC(block, static_cast<size_t>(larger)));
      if (!grown) {
        FreeMemory(block);
        return -1;
      }
      block = grown;
      capacity = larger;
    }
  }
  *format = c->outputFormat;
  *pcm = block;
  *size = got;
  return 0;
}

int TerminateSoundConverter(SoundConverter* c) {
  // A converter never set up, or already terminated, returns -1 without freeing anything.
  if (!c->initialised) return -1;
  FreeMemory(c->work);
  c->work = nullptr;
  switch (c->decoderKind) {
    case kDecoderWave: EndWaveReader(c); break;
    case kDecoderCompressed: EndMpegReader(c); break;
    case kDecoderOgg: EndOggReader(c); break;
    default: break;
  }
  c->initialised = 0;
  return 0;
}

}  // namespace vx::sound
