// MPEG audio: our own ID3 tag handling and frame scanner find the frames and count their
// samples; libmpg123, fed the coded frames in pieces, decodes them to 16-bit PCM. A source too
// large to hold is scanned and fed a piece at a time straight from the source. Seeking
// backwards restarts decoding from the first frame on a decoder made ready beforehand.
#include <mpg123.h>

#include <algorithm>
#include <cstring>

#include "files/files.h"
#include "sound/sound_convert.h"
#include "vexil.h"

namespace vx::sound {
namespace {

// Coded bytes handed to the decoder at a time.
constexpr int32_t kFeedBytes = 2048;
// Decoder calls one fetch may make without any progress before it gives up on the data.
constexpr int kMaxIdleCalls = 16;
// Sources up to this size are read whole and their frames held in memory.
constexpr int32_t kLargestCopiedSource = 64 << 20;

// Bitrates in kbit/s by index 1 to 14.
constexpr int16_t kBitrates[5][14] = {
    {32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // MPEG-1 Layer I
    {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // MPEG-1 Layer II
    {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // MPEG-1 Layer III
    {32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},     // MPEG-2 Layer I
    {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},          // MPEG-2 Layers II, III
};
constexpr int32_t kRates[2][3] = {{22050, 24000, 16000}, {44100, 48000, 32000}};

mpg123_handle* NewDecoder(const WAVEFORMATEX& format) {
  int error = 0;
  mpg123_handle* h = mpg123_new(nullptr, &error);
  if (!h) return nullptr;
  // Every frame is decoded and handed out, as the frame count says: no gapless trimming.
  mpg123_param(h, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
  mpg123_param(h, MPG123_REMOVE_FLAGS, MPG123_GAPLESS, 0);
  mpg123_param(h, MPG123_ADD_FLAGS, format.nChannels == 1 ? MPG123_FORCE_MONO : MPG123_FORCE_STEREO, 0);
  mpg123_format_none(h);
  if (mpg123_format(h, static_cast<long>(format.nSamplesPerSec), format.nChannels == 1 ? MPG123_MONO : MPG123_STEREO,
                    MPG123_ENC_SIGNED_16) != MPG123_OK ||
      mpg123_open_feed(h) != MPG123_OK) {
    mpg123_delete(h);
    return nullptr;
  }
  return h;
}

void DeleteDecoder(void* decoder) {
  if (decoder) mpg123_delete(static_cast<mpg123_handle*>(decoder));
}

// The next n coded bytes of a source that is not held in memory, read into the feed buffer;
// null when the source does not deliver them all.
const uint8_t* ReadCodedPiece(SoundConverter* c, int32_t n) {
  const files::StreamData& s = c->source;
  MpegState& m = c->mpeg;
  if (s.ops.Seek(s.handle, c->dataPosition + m.readPosition, files::kSeekSet) != 0) return nullptr;
  size_t got = s.ops.Read(m.feed, 1, static_cast<size_t>(n), s.handle);
  return got == static_cast<size_t>(n) ? m.feed : nullptr;
}

}  // namespace

bool ParseMpegFrameHeader(const uint8_t h[4], MpegFrameHeader* out) {
  if (h[0] != 0xFF || (h[1] & 0xF0) != 0xF0) return false;
  MpegFrameHeader f{};
  f.mpeg1 = (h[1] >> 3) & 1;
  int layerBits = (h[1] >> 1) & 3;
  if (layerBits == 0) return false;
  f.layer = 4 - layerBits;
  int bitrateIndex = h[2] >> 4;
  int rateIndex = (h[2] >> 2) & 3;
  if (bitrateIndex < 1 || bitrateIndex > 14 || rateIndex > 2) return false;
  int table = f.mpeg1 ? f.layer - 1 : (f.layer == 1 ? 3 : 4);
  f.bitrate = kBitrates[table][bitrateIndex - 1] * 1000;
  f.sampleRate = kRates[f.mpeg1][rateIndex];
  f.padding = (h[2] >> 1) & 1;
  f.channels = (h[3] >> 6) == 3 ? 1 : 2;
  if (f.layer == 1) {
    f.samples = 384;
    f.length = (12 * f.bitrate / f.sampleRate + f.padding) * 4;
  } else if (f.layer == 2 || f.mpeg1) {
    f.samples = 1152;
    f.length = 144 * f.bitrate / f.sampleRate + f.padding;
  } else {
    f.samples = 576;
    f.length = 72 * f.bitrate / f.sampleRate + f.padding;
  }
  *out = f;
  return true;
}

namespace {

// Whole-file bytes for the frame scan.
struct WholeFileBytes {
  const uint8_t* file;
  int32_t size;
  const uint8_t* At(int32_t at, int32_t) { return file + at; }
};

// Bytes of a source read through a window of a few kilobytes at a time, for a source too large
// to hold: a byte the source cannot deliver (a read cut short) makes At null.
struct WindowedBytes {
  static constexpr int32_t kWindow = 64 << 10;
  const files::StreamData& source;
  int32_t size;
  uint8_t* window;
  int32_t begin = 0;
  int32_t filled = 0;
  const uint8_t* At(int32_t at, int32_t n) {
    if (at >= begin && at + n <= begin + filled) return window + (at - begin);
    const int32_t want = std::min(kWindow, size - at);
    if (want < n || source.ops.Seek(source.handle, at, files::kSeekSet) != 0) return nullptr;
    size_t got = source.ops.Read(window, 1, static_cast<size_t>(want), source.handle);
    begin = at;
    filled = got > static_cast<size_t>(want) ? 0 : static_cast<int32_t>(got);
    return filled >= n ? window : nullptr;
  }
};

// The frame scan over either kind of bytes: the same walk, the same results.
template <typename Bytes>
bool ScanMpegBytes(Bytes& bytes, int32_t size, MpegScan* scan) {
  int32_t start = 0;
  if (size >= 10) {
    const uint8_t* head = bytes.At(0, 10);
    if (!head) return false;
    if (std::memcmp(head, "ID3", 3) == 0) {
      int32_t tag = ((head[6] & 0x7f) << 21) | ((head[7] & 0x7f) << 14) | ((head[8] & 0x7f) << 7) | (head[9] & 0x7f);
      start = 10 + tag;
      if (head[3] == 4 && (head[5] & 0x10)) start += 10;
    }
  }
  if (size < 129) return false;
  int32_t audioEnd = size;
  const uint8_t* tail = bytes.At(size - 128, 3);
  if (!tail) return false;
  if (std::memcmp(tail, "TAG", 3) == 0) audioEnd = size - 128;

  bool found = false;
  int32_t dataEnd = 0;
  int64_t total = 0;
  int32_t at = start;
  while (at + 1 < size) {
    const uint8_t* sync = bytes.At(at, 2);
    if (!sync) return false;
    if (sync[0] != 0xFF || (sync[1] & 0xF0) != 0xF0) {
      ++at;
      continue;
    }
    if (at + 4 > size) break;
    const uint8_t* header = bytes.At(at, 4);
    MpegFrameHeader f;
    if (!header || !ParseMpegFrameHeader(header, &f) || f.length == 0) return false;
    if (!found) {
      scan->dataPosition = at;
      scan->first = f;
      found = true;
    }
    total += f.samples;
    if (at + f.length >= audioEnd) {
      dataEnd = audioEnd;
      break;
    }
    at += f.length;
    dataEnd = at;
  }
  if (!found || total > 0x7fffffff || dataEnd <= scan->dataPosition) return false;
  scan->dataEnd = dataEnd;
  scan->totalFrames = static_cast<int32_t>(total);
  return true;
}

}  // namespace

bool ScanMpegFile(const uint8_t* file, int32_t size, MpegScan* scan) {
  WholeFileBytes bytes{file, size};
  return ScanMpegBytes(bytes, size, scan);
}

namespace {

// The converter's own copy of the frames goes; borrowed ones stay with their source.
void ReleaseCoded(MpegState& m) {
  if (!m.codedBorrowed) FreeMemory(const_cast<uint8_t*>(m.coded));
  m.coded = nullptr;
}

}  // namespace

int SetupMpegReader(SoundConverter* c) {
  const files::StreamData& s = c->source;
  s.ops.Seek(s.handle, 0, files::kSeekEnd);
  int32_t size = s.ops.Tell(s.handle);
  s.ops.Seek(s.handle, 0, files::kSeekSet);
  if (size < 129) return -1;
  // A source over memory is scanned and decoded in place: the converter's source stays open
  // for as long as the converter, and with it the memory. A file up to kLargestCopiedSource
  // is read whole and its frames copied; a larger one (a file streamed from disk) is scanned
  // through a window and fed from the source itself.
  int32_t heldSize = 0;
  const uint8_t* held = files::MemoryStreamBytes(s, &heldSize);
  const bool inPlace = held && heldSize == size;
  const bool copied = !inPlace && size <= kLargestCopiedSource;
  MpegScan scan{};
  uint8_t* file = nullptr;
  if (inPlace) {
    if (!ScanMpegFile(held, size, &scan)) return -1;
  } else if (copied) {
    file = static_cast<uint8_t*>(VX_ALLOC(static_cast<size_t>(size)));
    if (!file) return -1;
    size_t got = s.ops.Read(file, 1, static_cast<size_t>(size), s.handle);
    if (got != static_cast<size_t>(size) || !ScanMpegFile(file, size, &scan)) {
      FreeMemory(file);
      return -1;
    }
  } else {
    auto* window = static_cast<uint8_t*>(VX_ALLOC(WindowedBytes::kWindow));
    if (!window) return -1;
    WindowedBytes bytes{s, size, window};
    const bool scanned = ScanMpegBytes(bytes, size, &scan);
    FreeMemory(window);
    if (!scanned) return -1;
  }

  WAVEFORMATEX& out = c->outputFormat;
  out = {};
  out.wFormatTag = dsound::WAVE_FORMAT_PCM;
  out.nChannels = static_cast<uint16_t>(scan.first.channels);
  out.nSamplesPerSec = static_cast<uint32_t>(scan.first.sampleRate);
  out.wBitsPerSample = 16;
  out.nBlockAlign = static_cast<uint16_t>(out.nChannels * 2);
  out.nAvgBytesPerSec = out.nSamplesPerSec * out.nBlockAlign;

  MpegState& m = c->mpeg;
  m = {};
  m.codedSize = scan.dataEnd - scan.dataPosition;
  if (inPlace) {
    m.coded = held + scan.dataPosition;
    m.codedBorrowed = true;
  } else if (copied) {
    auto* coded = static_cast<uint8_t*>(VX_ALLOC(static_cast<size_t>(m.codedSize)));
    if (coded) std::memcpy(coded, file + scan.dataPosition, static_cast<size_t>(m.codedSize));
    m.coded = coded;
    FreeMemory(file);
  } else {
    m.feed = static_cast<uint8_t*>(VX_ALLOC(kFeedBytes));
  }
  m.decoder = m.coded || m.feed ? NewDecoder(out) : nullptr;
  m.spare = m.decoder ? NewDecoder(out) : nullptr;
  if (!m.spare) {
    DeleteDecoder(m.decoder);
    ReleaseCoded(m);
    FreeMemory(m.feed);
    m = {};
    return -1;
  }
  m.totalFrames = scan.totalFrames;
  m.firstFrameLength = scan.first.length;
  m.bitrate = scan.first.bitrate;
  m.padding = scan.first.padding;
  c->dataPosition = scan.dataPosition;
  c->dataSize = m.codedSize;
  c->workSize = static_cast<int32_t>(out.nAvgBytesPerSec * 4 / 3);
  c->workSize -= c->workSize % out.nBlockAlign;
  c->decoderKind = kDecoderCompressed;
  s.ops.Seek(s.handle, c->dataPosition, files::kSeekSet);
  return 0;
}

bool FetchMpegBlock(SoundConverter* c) {
  MpegState& m = c->mpeg;
  auto* h = static_cast<mpg123_handle*>(m.decoder);
  int idle = 0;
  while (idle < kMaxIdleCalls) {
    size_t done = 0;
    int result = mpg123_read(h, c->work, static_cast<size_t>(c->workSize), &done);
    if (done > 0) {
      done -= done % c->outputFormat.nBlockAlign;
      c->workAvailable = static_cast<int32_t>(done);
      return done > 0;
    }
    if (result == MPG123_NEW_FORMAT) {
      ++idle;
      continue;
    }
    if (result == MPG123_NEED_MORE) {
      if (m.readPosition >= m.codedSize) return false;
      int32_t n = std::min(kFeedBytes, m.codedSize - m.readPosition);
      const uint8_t* piece = m.coded ? m.coded + m.readPosition : ReadCodedPiece(c, n);
      if (!piece || mpg123_feed(h, piece, static_cast<size_t>(n)) != MPG123_OK) return false;
      m.readPosition += n;
      idle = 0;
      continue;
    }
    if (result == MPG123_OK) {
      ++idle;
      continue;
    }
    return false;  // the end, or data the decoder cannot go on with
  }
  return false;
}

void SeekMpeg(SoundConverter* c, int32_t frame) {
  MpegState& m = c->mpeg;
  const int64_t target = static_cast<int64_t>(frame) * c->outputFormat.nBlockAlign;
  auto consumeTo = [c](int64_t t) {
    int32_t skip = static_cast<int32_t>(t - c->outputPosition);
    c->workOffset += skip;
    c->workAvailable -= skip;
    c->outputPosition = static_cast<int32_t>(t);
  };
  if (target >= c->outputPosition && target < static_cast<int64_t>(c->outputPosition) + c->workAvailable) {
    consumeTo(target);
    return;
  }
  if (target < c->outputPosition) {
    // Back to the first frame: the spare decoder takes over and a fresh spare is made.
    DeleteDecoder(m.decoder);
    m.decoder = m.spare;
    m.spare = NewDecoder(c->outputFormat);
    m.readPosition = 0;
    c->outputPosition = 0;
    c->workAvailable = 0;
    c->workOffset = 0;
    if (!m.decoder) {
      c->ended = 1;
      return;
    }
  }
  for (;;) {
    if (target < static_cast<int64_t>(c->outputPosition) + c->workAvailable) {
      consumeTo(target);
      return;
    }
    c->outputPosition += c->workAvailable;
    c->workAvailable = 0;
    c->workOffset = 0;
    if (!FetchMpegBlock(c)) {
      c->ended = 1;
      return;
    }
  }
}

void EndMpegReader(SoundConverter* c) {
  MpegState& m = c->mpeg;
  DeleteDecoder(m.decoder);
  DeleteDecoder(m.spare);
  ReleaseCoded(m);
  FreeMemory(m.feed);
  m = {};
}

int InitSoundConvertLibraries() {
#if MPG123_API_VERSION < 46
  if (mpg123_init() != MPG123_OK) return -1;
#endif
  return 0;
}

void EndSoundConvertLibraries() {}

}  // namespace vx::sound
