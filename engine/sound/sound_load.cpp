// Sound Handles: loading a file into PCM held by up to ten device buffers that share it (or,
// for more than 180 seconds of sound, into a stream decoded while it plays; a file too large
// to hold is streamed from disk), creating the buffers, and deleting sounds.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/startup_trace.h"
#include "files/files.h"
#include "sound/sound.h"
#include "vexil.h"

namespace vx::sound {
namespace {

// Sounds longer than this many seconds are streamed rather than held as PCM.
constexpr int32_t kLongestStaticSeconds = 180;

using dsound::DWORD;

void InsertAfterHead(HandleList* list, HandleListNode* node) {
  HandleListNode* first = list->head.next;
  node->prev = &list->head;
  node->next = first;
  first->prev = node;
  list->head.next = node;
}

// Whether PCM of this size plays for longer than a static sound may (whole seconds, as the
// integer division counts them).
bool IsLongerThanStatic(int32_t pcmSize, const WAVEFORMATEX& format) {
  return format.nAvgBytesPerSec > 0 && pcmSize / static_cast<int32_t>(format.nAvgBytesPerSec) > kLongestStaticSeconds;
}

// Whether the converter hands out at least one sample frame.
bool DecodesAnything(SoundConverter* converter) {
  uint8_t frame[256];
  const int32_t block = converter->outputFormat.nBlockAlign;
  return block > 0 && block <= static_cast<int32_t>(sizeof frame) && ConvertSoundData(converter, frame, block) == block;
}

// Makes the sound of Handle h a stream of the file image, which the stream takes over.
int MakeStreamFromImage(Handle h, void* image, int32_t size, SoundLoadSettings* settings) {
  settings->dataKind = 2;
  files::MemoryStream* memory = files::CreateMemoryStream(image, size);
  if (!memory) {
    FreeMemory(image);
    return LogWrite(u"ＷＡＶファイルのストリームイメージハンドルの作成に失敗しました \n");
  }
  files::StreamData source{*files::GetMemoryStreamOps(), reinterpret_cast<uintptr_t>(memory)};
  int result = AddSreamSound(settings, &source, h, kStreamEntryAdoptedImage);
  source.ops.Close(source.handle);
  if (result < 0) return LogWrite(u"ＷＡＶファイルのストリームイメージのセットアップに失敗しました \n");
  PrepareStream(h);
  return 0;
}

// Copies bytes into the one or two regions of a lock, in order.
void CopyIntoRegions(void* part1, DWORD bytes1, void* part2, DWORD bytes2, const uint8_t* data, int32_t size) {
  DWORD first = std::min<DWORD>(bytes1, static_cast<DWORD>(size));
  std::memcpy(part1, data, first);
  if (part2 && size > static_cast<int32_t>(first))
    std::memcpy(part2, data + first, std::min<DWORD>(bytes2, static_cast<DWORD>(size) - first));
}

}  // namespace

int ReadFileToMemory(const char16_t* path, void** data, int32_t* size, FileHandle* largeFile) {
  const StreamFunctions* files = files::GetStreamFunctions();
  FileHandle file = files ? files->Open(path, 0, 1, 0) : 0;
  if (!file) return LogWriteFormat(u"右記のファイルのオープンに失敗しました：%s", path);
  // The size is asked before anything is read: a file too large to hold is streamed from
  // disk, or refused when it cannot be.
  const int64_t fileSize = files::GetOpenFileSize(file);
  if (fileSize > kLargestSoundImage) {
    if (largeFile && fileSize <= INT32_MAX) {
      *largeFile = file;
      *data = nullptr;
      *size = static_cast<int32_t>(fileSize);
      return 0;
    }
    files->Close(file);
    return LogWriteFormat(u"右記のファイルのロードに必要なメモリの確保に失敗しました：%s", path);
  }
  files->Seek(file, 0, files::kSeekEnd);
  int32_t length = files->Tell(file);
  files->Seek(file, 0, files::kSeekSet);
  void* block = length >= 0 ? VX_ALLOC(static_cast<size_t>(length > 0 ? length : 1)) : nullptr;
  if (!block) {
    files->Close(file);
    return LogWriteFormat(u"右記のファイルのロードに必要なメモリの確保に失敗しました：%s", path);
  }
  size_t got = length > 0 ? files->Read(block, 1, static_cast<size_t>(length), file) : 0;
  files->Close(file);
  if (got > static_cast<size_t>(length)) got = 0;
  *data = block;
  *size = static_cast<int32_t>(got);
  return 0;
}

int CreateSoundBuffers(const WAVEFORMATEX* format, int32_t dataSize, int32_t kind, int32_t bufferCount, Handle target) {
  using namespace dsound;
  SoundRecord* sound = GetSound(target);
  if (!sound || !System().device) return -1;
  IDirectSound* device = System().device;
  if (kind == kStreamSound) {
    DWORD block = format->nBlockAlign ? format->nBlockAlign : 1;
    DWORD size = format->nAvgBytesPerSec & 0xFFFFFF;
    size = (size + block - 1) / block * block;
    DSBUFFERDESC desc{sizeof(DSBUFFERDESC),
                      DSBCAPS_STATIC | DSBCAPS_CTRLFREQUENCY | DSBCAPS_CTRLPAN | DSBCAPS_CTRLVOLUME |
                          DSBCAPS_GLOBALFOCUS | DSBCAPS_GETCURRENTPOSITION2,
                      size, 0, format};
    IDirectSoundBuffer* buffer = nullptr;
    if (Failed(device->CreateSoundBuffer(&desc, &buffer, nullptr)))
      FatalError(u"ストリーム風サウンドバッファの作成に失敗しました");
    sound->slots[0] = SoundBufferSlot{1, buffer, 0};
    sound->bufferCount = 1;
  } else {
    int made = 0;
    for (int i = 0; i < bufferCount && i < kMaxSoundBuffers; ++i) {
      IDirectSoundBuffer* buffer = nullptr;
      if (i > 0) {
        if (Failed(device->DuplicateSoundBuffer(sound->slots[0].buffer, &buffer))) break;
      } else {
        DSBUFFERDESC desc{sizeof(DSBUFFERDESC),
                          DSBCAPS_STATIC | DSBCAPS_CTRLFREQUENCY | DSBCAPS_CTRLPAN | DSBCAPS_CTRLVOLUME |
                              DSBCAPS_GLOBALFOCUS,
                          static_cast<DWORD>(dataSize), 0, format};
        if (Failed(device->CreateSoundBuffer(&desc, &buffer, nullptr))) {
          desc.dwFlags = DSBCAPS_STATIC | DSBCAPS_CTRLPAN | DSBCAPS_CTRLVOLUME;
          if (Failed(device->CreateSoundBuffer(&desc, &buffer, nullptr)))
            return LogWrite(u"DirectSoundBuffer の作成に失敗しました\n");
        }
      }
      sound->slots[i] = SoundBufferSlot{1, buffer, 0};
      ++made;
    }
    sound->bufferCount = made;
  }
  sound->kind = kind;
  if (kind == kStreamSound) {
    std::lock_guard<std::recursive_mutex> guard(SoundHandles().lock);
    sound->stream.node = HandleListNode{target, sound, nullptr, nullptr};
    InsertAfterHead(&System().streamList, &sound->stream.node);
  }
  return 0;
}

namespace {

// Makes the sound of Handle h from source (closed here before anything else is done with the
// sound): PCM in static buffers, or a stream made by makeStream when the sound is too long or
// the buffers cannot be made.
template <typename MakeStream>
int MakeSoundFromSource(Handle h, files::StreamData source, int32_t bufferCount, SoundLoadSettings* settings,
                        MakeStream makeStream) {
  using namespace dsound;
  SoundConverter converter;
  if (SetupSoundConverter(&converter, &source, settings->decoderMask, settings->oggBytesPerSample,
                          settings->oggDecoderVariant) < 0) {
    source.ops.Close(source.handle);
    return LogWrite(u"音声ファイルのＰＣＭへの変換に失敗しました");
  }
  WAVEFORMATEX format{};
  GetSoundConverterFormat(&converter, &format);
  // The converter knows the length before decoding anything (the data chunk, the frames the
  // scanner counted, the last granule position). A sound longer than the static limit is
  // streamed straight away: a few kilobytes of tiny frames or silent packets can stand for
  // hours of PCM, which a whole decode would spend seconds and gigabytes on only to throw
  // away. What is decoded whole is at most that length (ConvertAllSoundData stops there).
  if (IsLongerThanStatic(GetSoundConverterPcmSize(&converter), format)) {
    // Data that yields no PCM at all makes no sound, streamed or not.
    const bool decodes = DecodesAnything(&converter);
    TerminateSoundConverter(&converter);
    source.ops.Close(source.handle);
    if (!decodes) return LogWrite(u"音声ファイルのＰＣＭへの変換に失敗しました");
    return makeStream();
  }
  void* pcm = nullptr;
  int32_t pcmSize = 0;
  if (ConvertAllSoundData(&converter, &format, &pcm, &pcmSize) < 0) {
    TerminateSoundConverter(&converter);
    source.ops.Close(source.handle);
    return LogWrite(u"音声ファイルを格納するメモリ領域の確保に失敗しました");
  }
  TerminateSoundConverter(&converter);
  source.ops.Close(source.handle);
  if (pcmSize < format.nBlockAlign || pcmSize <= 0) {
    // Data that decodes to nothing at all (every frame damaged) makes no sound.
    FreeMemory(pcm);
    return LogWrite(u"音声ファイルのＰＣＭへの変換に失敗しました");
  }

  if (IsLongerThanStatic(pcmSize, format) || CreateSoundBuffers(&format, pcmSize, kStaticSound, bufferCount, h) < 0) {
    FreeMemory(pcm);
    return makeStream();
  }

  SoundRecord* sound = GetSound(h);
  sound->frequency = static_cast<int32_t>(format.nSamplesPerSec);
  sound->pcmRefCount = static_cast<int32_t*>(VX_ALLOC(sizeof(int32_t)));
  if (!sound->pcmRefCount) {
    FreeMemory(pcm);
    return LogWrite(u"サウンドデータの参照数を保存するメモリ領域の確保に失敗しました");
  }
  *sound->pcmRefCount = 1;
  sound->format = format;
  sound->pcmData = pcm;
  sound->pcmSize = pcmSize;
  for (int i = 0; i < sound->bufferCount; ++i) {
    SoundBufferSlot& slot = sound->slots[i];
    if (!slot.created) continue;
    void *part1 = nullptr, *part2 = nullptr;
    DWORD bytes1 = 0, bytes2 = 0;
    if (Failed(slot.buffer->Lock(0, static_cast<DWORD>(pcmSize), &part1, &bytes1, &part2, &bytes2, 0)))
      return LogWrite(u"サウンドデータの転送に失敗しました_1");
    CopyIntoRegions(part1, bytes1, part2, bytes2, static_cast<const uint8_t*>(pcm), pcmSize);
    if (Failed(slot.buffer->Unlock(part1, bytes1, part2, bytes2)))
      return LogWrite(u"サウンドデータの転送に失敗しました_2");
  }
  return 0;
}

}  // namespace

int MakeSoundFromImage(Handle h, void* image, int32_t size, int32_t bufferCount, SoundLoadSettings* settings) {
  files::MemoryStream* memory = files::CreateMemoryStream(image, size);
  if (!memory) {
    FreeMemory(image);
    return LogWrite(u"音声ファイルのＰＣＭへの変換に失敗しました");
  }
  files::StreamData source{*files::GetMemoryStreamOps(), reinterpret_cast<uintptr_t>(memory)};
  bool handedOver = false;
  const int result = MakeSoundFromSource(h, source, bufferCount, settings, [&] {
    handedOver = true;
    return MakeStreamFromImage(h, image, size, settings);
  });
  if (!handedOver) FreeMemory(image);
  return result;
}

int MakeSoundFromFile(Handle h, FileHandle file, int32_t bufferCount, SoundLoadSettings* settings) {
  // The converter reads the file in place of an image; closing that source must not close the
  // file, which a stream entry takes over afterwards.
  static const files::StreamOps kKeepOpen = [] {
    files::StreamOps ops = *files::GetFileStreamOps();
    ops.Close = [](uintptr_t) { return 0; };
    return ops;
  }();
  files::StreamData source{kKeepOpen, static_cast<uintptr_t>(file)};
  const int result = MakeSoundFromSource(h, source, bufferCount, settings, [&] {
    settings->dataKind = 2;
    files::StreamData stream{*files::GetFileStreamOps(), static_cast<uintptr_t>(file)};
    file = 0;  // the entry owns it now, even when it refuses it
    if (AddSreamSound(settings, &stream, h, kStreamEntryFile) < 0)
      return LogWrite(u"ＷＡＶファイルのストリームイメージのセットアップに失敗しました \n");
    PrepareStream(h);
    return 0;
  });
  if (file) files::GetFileStreamOps()->Close(static_cast<uintptr_t>(file));
  return result;
}

int32_t DeleteSoundRecord(HandleRecord* record) {
  auto* sound = reinterpret_cast<SoundRecord*>(record);
  if (sound->kind == kStreamSound) {
    DeleteStream(sound);
    return 0;
  }
  if (sound->slots[0].created) StopSoundHandle(record->handle);
  for (SoundBufferSlot& slot : sound->slots) {
    if (slot.created && slot.buffer) slot.buffer->Release();
    slot = SoundBufferSlot{};
  }
  if (sound->pcmRefCount && --*sound->pcmRefCount <= 0) {
    FreeMemory(sound->pcmData);
    FreeMemory(sound->pcmRefCount);
  }
  sound->pcmData = nullptr;
  sound->pcmRefCount = nullptr;
  sound->pcmSize = 0;
  return 0;
}

}  // namespace vx::sound

int LoadSoundMemBase(const char16_t* path, int bufferCount, int third) {
  using namespace vx::sound;
  const vx::platform::TraceLoadScope traced(vx::platform::TraceLoad::Sound);
  if (!System().setUp || !System().device || !path) return -1;
  Handle h = vx::AddHandle(&SoundHandles(), -1);
  if (h < 0) return -1;
  SoundLoadSettings settings = System().defaultLoadSettings;
  // The load queue's asynchronous switch would hand steps from here on to a load thread;
  // this engine has no such switch, so loading always runs here.
  void* image = nullptr;
  int32_t size = 0;
  FileHandle largeFile = 0;
  if (ReadFileToMemory(path, &image, &size, &largeFile) < 0) {
    LogWriteFormat(u"右記の音声ファイルのロードに失敗しました_1：%s", path);
    vx::DeleteHandle(&SoundHandles(), h);
    return -1;
  }
  int count = std::min(bufferCount, kMaxSoundBuffers);
  if (largeFile) {
    if (MakeSoundFromFile(h, largeFile, count, &settings) < 0) {
      LogWriteFormat(u"右記の音声ファイルのロードに失敗しました_2：%s", path);
      vx::DeleteHandle(&SoundHandles(), h);
      return -1;
    }
    return h;
  }
  if (MakeSoundFromImage(h, image, size, count, &settings) < 0) {
    LogWriteFormat(u"右記の音声ファイルのロードに失敗しました_2：%s", path);
    vx::DeleteHandle(&SoundHandles(), h);
    return -1;
  }
  return h;
}

int DeleteAllSounds(int) {
  using namespace vx::sound;
  if (!System().setUp) return -1;
  vx::DeleteAllHandles(&SoundHandles(), nullptr);
  return 0;
}
