// Stream sounds: a ring of about one second in one looping device buffer, kept filled ahead
// of the play cursor with PCM decoded from the stream's entries; position tracking across
// ring wraps and loops, the end of a non-looping stream, and stream play, stop and deletion.
// All stream state changes under the sound type's lock.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "files/files.h"
#include "sound/sound.h"
#include "vexil.h"

namespace vx::sound {
namespace {

using dsound::DWORD;

std::recursive_mutex& StreamLock() { return SoundHandles().lock; }

int32_t Mod(int64_t value, int32_t ring) {
  int64_t r = value % ring;
  return static_cast<int32_t>(r < 0 ? r + ring : r);
}

// Whether c lies strictly between from and to, going forward from from around the ring.
bool StrictlyBetween(int32_t c, int32_t from, int32_t to, int32_t ring) {
  int32_t dc = Mod(static_cast<int64_t>(c) - from, ring);
  int32_t dt = Mod(static_cast<int64_t>(to) - from, ring);
  return dc > 0 && dc < dt;
}

int32_t FloorBlocks(int64_t bytes, int32_t block) { return static_cast<int32_t>(bytes / block * block); }
int32_t CeilBlocks(int64_t bytes, int32_t block) { return static_cast<int32_t>((bytes + block - 1) / block * block); }

bool BufferPlaying(dsound::IDirectSoundBuffer* buffer) {
  DWORD status = 0;
  return buffer && dsound::Succeeded(buffer->GetStatus(&status)) && (status & dsound::DSBSTATUS_PLAYING);
}

// The one or two regions of a ring lock, addressed as one run of bytes.
struct Regions {
  uint8_t* part[2];
  DWORD bytes[2];
};

// Writes size bytes at offset of the run: from the converter (returns what it delivered) or,
// with no converter, the format's zero level.
int32_t FillRegions(Regions& r, int32_t offset, int32_t size, SoundConverter* converter, int zeroLevel) {
  int32_t done = 0;
  for (int i = 0; i < 2 && done < size; ++i) {
    int32_t partBytes = static_cast<int32_t>(r.bytes[i]);
    if (offset >= partBytes) {
      offset -= partBytes;
      continue;
    }
    int32_t n = std::min(partBytes - offset, size - done);
    uint8_t* at = r.part[i] + offset;
    int32_t got;
    if (converter) {
      got = ConvertSoundData(converter, at, n);
    } else {
      std::memset(at, zeroLevel, static_cast<size_t>(n));
      got = n;
    }
    done += got;
    if (got < n) break;
    offset = 0;
  }
  return done;
}

void ResetToStart(StreamState& st) {
  st.entryBytesTaken = 0;
  st.playedBytes = 0;
  st.currentEntry = 0;
  st.loopPending = 0;
  st.active = 0;
}

void TrackPosition(SoundRecord* sound) {
  StreamState& st = sound->stream;
  DWORD play = 0;
  if (dsound::Failed(sound->slots[0].buffer->GetCurrentPosition(&play, nullptr))) return;
  const int32_t c = static_cast<int32_t>(play);
  if (c == st.lastPlayCursor) return;
  const int32_t ring = st.ringSize;
  int32_t moved = Mod(static_cast<int64_t>(c) - st.lastPlayCursor, ring);
  int32_t toLoop = Mod(static_cast<int64_t>(st.loopRingPosition) - st.lastPlayCursor, ring);
  if (st.loopPending && toLoop <= moved) {
    st.playedBytes = Mod(static_cast<int64_t>(c) - st.loopRingPosition, ring);
    st.loopPending = 0;
  } else {
    st.playedBytes += moved;
  }
  st.lastPlayCursor = c;
}

// The current entry has delivered everything: the next entry, the loop back to the first,
// or the end (silence after it). written is where in the locked run the entry ran out.
void AdvancePastEnd(SoundRecord* sound, Regions& regions, int32_t* written, int32_t size, int32_t cursor) {
  StreamState& st = sound->stream;
  const WAVEFORMATEX& f = sound->format;
  const bool last = st.currentEntry == st.entryCount - 1;
  if (last && st.lastPlayType == kPlayLoop && st.loopPending) return;
  st.currentEntry += 1;
  const int32_t ringAt = Mod(static_cast<int64_t>(st.writeCursor == kRingNotFilled ? 0 : st.writeCursor) + *written,
                             st.ringSize);
  if (st.currentEntry < st.entryCount) {
    st.entryBytesTaken = 0;
    SeekSoundConverter(&st.entries[st.currentEntry].converter, 0);
  } else if (st.lastPlayType == kPlayLoop) {
    st.passedEnd = 1;
    st.currentEntry = 0;
    st.entryBytesTaken = 0;
    st.loopPending = 1;
    st.loopRingPosition = ringAt;
    SeekSoundConverter(&st.entries[0].converter, 0);
  } else {
    st.passedEnd = 1;
    st.endWritten = 1;
    st.endRingPosition = ringAt;
    st.cursorAtEnd = cursor;
    int32_t silence = std::min(FloorBlocks(f.nAvgBytesPerSec / 8, f.nBlockAlign), size - *written);
    *written += FillRegions(regions, *written, silence, nullptr, f.wBitsPerSample == 8 ? 0x80 : 0);
  }
}

// Locks size bytes of the ring at offset and fills them: PCM from the entries, or silence.
// Returns the bytes written, -1 when the ring could not be locked.
int32_t WriteRing(SoundRecord* sound, int32_t offset, int32_t size, bool silence, int32_t cursor) {
  StreamState& st = sound->stream;
  dsound::IDirectSoundBuffer* buffer = sound->slots[0].buffer;
  Regions r{};
  void *p1 = nullptr, *p2 = nullptr;
  if (dsound::Failed(buffer->Lock(static_cast<DWORD>(offset), static_cast<DWORD>(size), &p1, &r.bytes[0], &p2,
                                  &r.bytes[1], 0)))
    return -1;
  r.part[0] = static_cast<uint8_t*>(p1);
  r.part[1] = static_cast<uint8_t*>(p2);
  int32_t written = 0;
  if (silence) {
    written = FillRegions(r, 0, size, nullptr, sound->format.wBitsPerSample == 8 ? 0x80 : 0);
  } else {
    int32_t lastEntry = -1;
    while (written < size && !st.endWritten && st.currentEntry != lastEntry) {
      lastEntry = st.currentEntry;
      int32_t got = FillRegions(r, written, size - written, &st.entries[st.currentEntry].converter, 0);
      st.entryBytesTaken += got;
      written += got;
      if (written < size) AdvancePastEnd(sound, r, &written, size, cursor);
    }
  }
  buffer->Unlock(p1, r.bytes[0], p2, r.bytes[1]);
  return written;
}

void ReleaseEntry(StreamEntry& entry) {
  TerminateSoundConverter(&entry.converter);
  if (entry.stream.handle) entry.stream.ops.Close(entry.stream.handle);
  FreeMemory(entry.data);
  std::memset(&entry, 0, sizeof entry);
}

int FinishEntry(SoundRecord* sound, Handle h);

}  // namespace

int AddSreamSound(const SoundLoadSettings* settings, const files::StreamData* source, Handle h, int32_t entryType) {
  // A file entry takes the file over, so a refusal closes it; an adopted image is freed.
  auto refuse = [&](int result) {
    if (entryType == kStreamEntryFile) source->ops.Close(source->handle);
    if (entryType == kStreamEntryAdoptedImage)
      FreeMemory(const_cast<unsigned char*>(files::MemoryStreamBytes(*source, nullptr)));
    return result;
  };
  SoundRecord* sound = GetSound(h);
  if (!sound) return refuse(-1);
  std::lock_guard<std::recursive_mutex> guard(StreamLock());
  StreamState& st = sound->stream;
  if (st.entryCount > 0) {
    if (sound->kind != kStreamSound)
      return refuse(LogWrite(u"ストリーム風サウンドではないサウンドデータが渡されました in AddSreamSound\n"));
    if (BufferPlaying(sound->slots[0].buffer))
      return refuse(LogWrite(u"既に再生中のストリームサウンドデータにデータを追加しようとしました\n"));
    if (st.entryCount >= kMaxStreamEntries)
      return refuse(LogWrite(u"ストリーム風サウンドの制御データ領域がいっぱいです\n"));
  }
  StreamEntry& entry = st.entries[st.entryCount];
  std::memset(&entry, 0, sizeof entry);
  entry.entryType = entryType;
  if (entryType == kStreamEntryFile) {
    // The entry reads the file itself, from disk, as the stream plays.
    entry.stream = *source;
    if (SetupSoundConverter(&entry.converter, &entry.stream, settings->decoderMask, settings->oggBytesPerSample,
                            settings->oggDecoderVariant) < 0) {
      ReleaseEntry(entry);
      return LogWrite(u"音声データのオープンに失敗しました");
    }
    return FinishEntry(sound, h);
  }
  if (entryType == kStreamEntryAdoptedImage) {
    int32_t size = 0;
    entry.data = const_cast<unsigned char*>(files::MemoryStreamBytes(*source, &size));
    if (!entry.data) return -1;
    entry.dataSize = size;
    entry.entryType = kStreamEntryMemoryImage;
  } else if (entryType == kStreamEntryMemoryImage) {
    source->ops.Seek(source->handle, 0, files::kSeekEnd);
    int32_t size = source->ops.Tell(source->handle);
    source->ops.Seek(source->handle, 0, files::kSeekSet);
    entry.data = size > 0 ? VX_ALLOC(static_cast<size_t>(size)) : nullptr;
    if (!entry.data) {
      LogWrite(u"ストリームの読み込みに必要なメモリの確保に失敗しました");
      return LogWrite(u"音声データの読み込みに失敗しました");
    }
    size_t got = source->ops.Read(entry.data, 1, static_cast<size_t>(size), source->handle);
    entry.dataSize = got > static_cast<size_t>(size) ? 0 : static_cast<int32_t>(got);
  } else {
    return -1;
  }
  files::MemoryStream* memory = files::CreateMemoryStream(entry.data, entry.dataSize);
  if (memory) entry.stream = files::StreamData{*files::GetMemoryStreamOps(), reinterpret_cast<uintptr_t>(memory)};
  if (!memory || SetupSoundConverter(&entry.converter, &entry.stream, settings->decoderMask,
                                     settings->oggBytesPerSample, settings->oggDecoderVariant) < 0) {
    ReleaseEntry(entry);
    return LogWrite(u"音声データのオープンに失敗しました");
  }
  return FinishEntry(sound, h);
}

namespace {

// The entry just set up at the end of the stream's list: the stream buffer made with the first
// entry's format (later entries must share it), and the length of all entries.
int FinishEntry(SoundRecord* sound, Handle h) {
  StreamState& st = sound->stream;
  StreamEntry& entry = st.entries[st.entryCount];
  WAVEFORMATEX format{};
  GetSoundConverterFormat(&entry.converter, &format);
  if (st.entryCount == 0) {
    sound->format = format;
    if (CreateSoundBuffers(&format, 0, kStreamSound, 1, h) < 0) {
      ReleaseEntry(entry);
      return -1;
    }
    const int32_t block = format.nBlockAlign;
    st.ringSize = CeilBlocks(format.nAvgBytesPerSec & 0xFFFFFF, block);
    sound->frequency = static_cast<int32_t>(format.nSamplesPerSec);
  } else if (std::memcmp(&format, &sound->format, sizeof format) != 0) {
    ReleaseEntry(entry);
    return LogWrite(u"フォーマットの違う音声データは同時に使うことは出来ません");
  }
  st.entryCount += 1;
  int64_t frames = 0;
  for (int i = 0; i < st.entryCount; ++i)
    frames += GetSoundConverterPcmSize(&st.entries[i].converter) / sound->format.nBlockAlign;
  st.totalFrames = static_cast<int32_t>(std::min<int64_t>(frames, 0x7fffffff));
  return 0;
}

}  // namespace

int PrepareStream(Handle h) {
  SoundRecord* sound = GetSound(h);
  if (!sound || sound->kind != kStreamSound || !sound->slots[0].created) return 0;
  std::lock_guard<std::recursive_mutex> guard(StreamLock());
  StreamState& st = sound->stream;
  if (BufferPlaying(sound->slots[0].buffer) || st.active) return 0;
  sound->slots[0].buffer->SetCurrentPosition(0);
  st.writeCursor = kRingNotFilled;
  st.refillThreshold = -1;
  st.lastPlayCursor = 0;
  st.endWritten = 0;
  SeekSoundConverter(&st.entries[st.currentEntry].converter, st.entryBytesTaken / sound->format.nBlockAlign);
  st.active = 1;
  RefillStream(h);
  return 0;
}

int RefillStream(Handle h) {
  SoundRecord* sound = GetSound(h);
  if (!sound || sound->kind != kStreamSound || !sound->slots[0].created) return -1;
  std::lock_guard<std::recursive_mutex> guard(StreamLock());
  StreamState& st = sound->stream;
  if (!st.active) return -1;
  const int32_t B = sound->format.nBlockAlign;
  const int32_t R = static_cast<int32_t>(sound->format.nAvgBytesPerSec);
  const int32_t ring = st.ringSize;

  TrackPosition(sound);
  const int32_t c = st.lastPlayCursor;
  const int32_t W = st.writeCursor;
  const int32_t T = st.refillThreshold;
  bool initial = false;
  bool silence = false;
  int32_t size;

  if (st.endWritten) {
    // A cursor that stood exactly on the end when it was written (the ring had run dry) is
    // taken as before it, so that the stream still ends once the cursor moves on.
    bool passed = st.cursorAtEnd <= st.endRingPosition ? c > st.endRingPosition
                                                        : (st.endRingPosition < c && c < st.cursorAtEnd);
    if (passed) {
      StopStream(sound);
      st.endWritten = 0;
      ResetToStart(st);
      return 0;
    }
    if (StrictlyBetween(c, W, T, ring)) return -1;
    silence = true;
    size = FloorBlocks(R / 8, B);
  } else if (W == kRingNotFilled) {
    initial = true;
    size = FloorBlocks(static_cast<int64_t>(R) * 192 / 256, B);
  } else {
    if (!BufferPlaying(sound->slots[0].buffer)) return 0;
    if (StrictlyBetween(c, W, T, ring)) return -1;
    int32_t unplayed = Mod(static_cast<int64_t>(W) - c, ring);
    int64_t ahead = static_cast<int64_t>(unplayed) * 512 / R;
    if (ahead >= 192)
      size = FloorBlocks(R / 8, B);
    else
      size = FloorBlocks((192 - ahead) * R / 512, B);
  }
  if (size <= 0) return 0;

  int32_t written = WriteRing(sound, initial ? 0 : W, size, silence, c);
  if (written < 0) return 0;  // the ring could not be locked: the next refill tries again
  if (initial) {
    st.writeCursor = written;
    st.refillThreshold = 0;
  } else {
    int32_t next = W + written;
    if (next >= ring) next -= ring;
    st.writeCursor = next;
    int32_t threshold = next - CeilBlocks(static_cast<int64_t>(R) * 192 / 256, B);
    if (threshold < 0) threshold += ring;
    st.refillThreshold = threshold;
  }
  return 0;
}

int StopStream(SoundRecord* sound) {
  std::lock_guard<std::recursive_mutex> guard(StreamLock());
  if (!sound->slots[0].created) return 0;
  TrackPosition(sound);
  if (BufferPlaying(sound->slots[0].buffer)) {
    sound->slots[0].buffer->Stop();
    sound->pauseChecked[0] = 0;
    sound->pausedPlaying[0] = 0;
  }
  return 0;
}

int PlayStream(SoundRecord* sound, Handle h, int32_t type, int32_t top) {
  {
    std::lock_guard<std::recursive_mutex> guard(StreamLock());
    StreamState& st = sound->stream;
    dsound::IDirectSoundBuffer* buffer = sound->slots[0].buffer;
    if (!buffer) return -1;
    if (top == 0 && BufferPlaying(buffer)) return -1;
    StopStream(sound);
    if (((type ^ st.lastPlayType) & 2) && st.passedEnd) ResetToStart(st);
    if (top == 1) {
      st.passedEnd = 0;
      if (st.playedBytes != 0) ResetToStart(st);
    }
    st.lastPlayType = type;
    PrepareStream(h);
    ApplyPlaySettings(sound, buffer);
    if (dsound::Failed(buffer->Play(0, 0, dsound::DSBPLAY_LOOPING))) return -1;
    sound->slots[0].loopFlag = 1;
  }
  if (type == kPlayNormal) WaitForSoundEnd(h);
  return 0;
}

void DeleteStream(SoundRecord* sound) {
  std::lock_guard<std::recursive_mutex> guard(StreamLock());
  StopStream(sound);
  StreamState& st = sound->stream;
  if (st.node.next || st.node.prev) UnlinkHandleListNode(&st.node);
  for (int i = 0; i < kMaxStreamEntries; ++i) {
    if (i < st.entryCount || st.entries[i].data) ReleaseEntry(st.entries[i]);
  }
  st.entryCount = 0;
  st.active = 0;
  if (sound->slots[0].created && sound->slots[0].buffer) sound->slots[0].buffer->Release();
  sound->slots[0] = SoundBufferSlot{};
  sound->bufferCount = 0;
}

}  // namespace vx::sound
