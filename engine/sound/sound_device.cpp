// Sound output start and end: the three sound Handle types, the device object and its
// primary buffer and format, the looping silence buffer, the device report in the log, the
// stream and soft-sound-player lists, and the sound thread that refills streams every 30 ms
// on machines with more than one processor (the message pump does it on the others).
#include <cstring>
#include <mutex>
#include <thread>

#include "core/engine_state.h"
#include "platform/clock.h"
#include "platform/com_classes.h"
#include "platform/libraries.h"
#include "sound/sound.h"
#include "vexil.h"

namespace vx::sound {
namespace {

SoundSystem gSystem;
HandleManager gSoundHandles;
HandleManager gSoftSoundHandles;
HandleManager gMusicHandles;
// Held by pointer: a program that exits without ending the engine leaves the thread running
// rather than having a joinable thread object destroyed under it (which ends the process).
std::thread* gSoundThread = nullptr;
bool gConvertStarted = false;
platform::SystemLibrary* gConvertLibrary = nullptr;

constexpr int kThreadPeriodMs = 30;

// The record of a soft sound or a piece of music: neither is built beyond its Handle type.
struct PlainRecord {
  HandleRecord header;
};

// The device object's class and interface, as the component registry knows them (our own
// identifiers), and the creation context that allows every kind of server.
constexpr platform::Guid kClassDirectSound = {0x7e5d0c21u, 0x5a1d, 0x4c0e, {'v', 'x', 'd', 's', 'o', 'u', 'n', 'd'}};
constexpr platform::Guid kInterfaceDirectSound = {0x7e5d0c22u, 0x5a1d, 0x4c0e, {'v', 'x', 'i', 'd', 's', 'n', 'd', '8'}};
constexpr uint32_t kAllContexts = 0x17;

// The mixer's device as the object of its class: made, not yet initialised.
int32_t MakeDirectSoundObject(const platform::Guid& interfaceId, void** object) {
  if (!(interfaceId == kInterfaceDirectSound)) return static_cast<int32_t>(0x80004002u);  // no such interface
  dsound::IDirectSound* device = nullptr;
  int32_t hr = dsound::CreateDirectSound(&device);
  *object = dsound::Succeeded(hr) ? device : nullptr;
  return hr;
}

// Creates the device object by its class through the component registry's creation call
// (the one of "ole32.dll"), after making sure the mixer's class is registered.
int32_t CreateDevice(dsound::IDirectSound** device) {
  *device = nullptr;
  platform::RegisterClassFactory(kClassDirectSound, MakeDirectSoundObject);
  platform::SystemLibrary* ole32 = platform::LoadSystemLibrary(u"ole32.dll");
  auto create = ole32 ? reinterpret_cast<platform::CoCreateInstanceFunction>(
                            platform::GetSystemFunction(ole32, "CoCreateInstance"))
                      : nullptr;
  void* object = nullptr;
  int32_t hr = create ? create(&kClassDirectSound, nullptr, kAllContexts, &kInterfaceDirectSound, &object)
                      : platform::kClassNotRegistered;
  platform::FreeSystemLibrary(ole32);
  if (dsound::Succeeded(hr)) *device = static_cast<dsound::IDirectSound*>(object);
  return hr;
}

int32_t ListDevices(void* callback, void* context) {
  return dsound::DirectSoundEnumerateW(reinterpret_cast<dsound::LPDSENUMCALLBACKW>(callback), context);
}

dsound::BOOL LogDevice(dsound::GUID*, const char16_t* description, const char16_t* module, void*) {
  LogWriteFormat(u"モジュール名:%15s  ドライバ記述:%s ", module, description);
  return 1;
}

const char16_t* OkNo(dsound::DWORD flags, dsound::DWORD flag) { return (flags & flag) ? u"OK" : u"NO"; }

void LogDeviceReport() {
  using namespace dsound;
  LogIndent();
  DSCAPS caps{};
  caps.dwSize = sizeof caps;
  gSystem.device->GetCaps(&caps);
  LogWrite(u"DirectSound デバイスを列挙します\n");
  LogIndent();
  platform::SystemLibrary* library = platform::LoadSystemLibrary(u"DSOUND.DLL");
  // Called through the type the library's stand-in really has (the callback travels as an
  // untyped pointer and is called back through its own type by ListDevices).
  auto enumerate = library ? reinterpret_cast<platform::DirectSoundEnumerateFunction>(
                                 platform::GetSystemFunction(library, "DirectSoundEnumerateW"))
                           : nullptr;
  if (!library || !enumerate) {
    LogWrite(!library ? u"DSOUND.DLL のロードに失敗しました\n"
                      : u"DirectSound デバイスの列挙用関数のポインタ取得に失敗しました\n");
    LogUnindent();
    LogUnindent();
    platform::FreeSystemLibrary(library);
    return;
  }
  enumerate(reinterpret_cast<void*>(&LogDevice), nullptr);
  LogUnindent();
  LogWriteFormat(u"最大サンプリングレート:%.2fKHz 最小サンプリングレート:%.2fKHz ",
                 caps.dwMaxSecondarySampleRate / 1000.0, caps.dwMinSecondarySampleRate / 1000.0);
  LogWriteFormat(u"総サウンドメモリ領域:%.2fKB 空きサウンドメモリ領域:%.2fKB \n", caps.dwTotalHwMemBytes / 1024.0,
                 caps.dwFreeHwMemBytes / 1024.0);
  const DWORD f = caps.dwFlags;
  LogWrite(u"利用可能サンプリング精度\n");
  LogWriteFormat(u" プライマリ １６bit = %s  ８bit = %s ", OkNo(f, DSCAPS_PRIMARY16BIT), OkNo(f, DSCAPS_PRIMARY8BIT));
  LogWriteFormat(u" セカンダリ １６bit = %s  ８bit = %s \n", OkNo(f, DSCAPS_SECONDARY16BIT),
                 OkNo(f, DSCAPS_SECONDARY8BIT));
  LogWrite(u"利用可能チャンネル\n");
  LogWriteFormat(u" プライマリ MONO = %s  STEREO = %s ", OkNo(f, DSCAPS_PRIMARYMONO), OkNo(f, DSCAPS_PRIMARYSTEREO));
  LogWriteFormat(u" セカンダリ MONO = %s  STEREO = %s \n", OkNo(f, DSCAPS_SECONDARYMONO),
                 OkNo(f, DSCAPS_SECONDARYSTEREO));
  LogUnindent();
  platform::FreeSystemLibrary(library);
}

void MakeSilenceBuffer() {
  using namespace dsound;
  WAVEFORMATEX format{WAVE_FORMAT_PCM, 2, 44100, 176400, 4, 16, 0};
  DSBUFFERDESC desc{sizeof(DSBUFFERDESC), DSBCAPS_STATIC | DSBCAPS_GETCURRENTPOSITION2, 400, 0, &format};
  IDirectSoundBuffer* buffer = nullptr;
  if (Failed(gSystem.device->CreateSoundBuffer(&desc, &buffer, nullptr))) {
    LogWrite(u"無音バッファの作成に失敗しました");
    return;
  }
  void *part1 = nullptr, *part2 = nullptr;
  DWORD bytes1 = 0, bytes2 = 0;
  if (Failed(buffer->Lock(0, 400, &part1, &bytes1, &part2, &bytes2, 0))) {
    LogWrite(u"無音バッファのロックに失敗しました");
    buffer->Release();
    return;
  }
  std::memset(part1, 0, bytes1);
  if (part2) std::memset(part2, 0, bytes2);
  buffer->Unlock(part1, bytes1, part2, bytes2);
  buffer->Play(0, 0, DSBPLAY_LOOPING);
  gSystem.silence = buffer;
}

void ReleaseDevice() {
  if (gSystem.silence) {
    gSystem.silence->Stop();
    gSystem.silence->Release();
    gSystem.silence = nullptr;
  }
  if (gSystem.primary) {
    gSystem.primary->Stop();
    gSystem.primary->Release();
    gSystem.primary = nullptr;
  }
  if (gSystem.device) {
    gSystem.device->Release();
    gSystem.device = nullptr;
  }
}

int FailSetup() {
  ReleaseDevice();
  TermHandleType(&gSoundHandles);
  TermHandleType(&gSoftSoundHandles);
  TermHandleType(&gMusicHandles);
  return -1;
}

void SoundThreadMain() {
  platform::RaiseThreadToTimeCritical();
  while (gSystem.threadStop.load() != 1 && gSystem.setUp) {
    {
      std::lock_guard<std::recursive_mutex> guard(gSoundHandles.lock);
      UpdateStreamSounds();
    }
    {
      // Soft-sound players would advance here; none is built.
      std::lock_guard<std::recursive_mutex> guard(gSoftSoundHandles.lock);
    }
    platform::SleepMilliseconds(kThreadPeriodMs);
  }
  gSystem.threadStop.store(2);
}

}  // namespace

SoundSystem& System() { return gSystem; }
HandleManager& SoundHandles() { return gSoundHandles; }
HandleManager& SoftSoundHandles() { return gSoftSoundHandles; }
HandleManager& MusicHandles() { return gMusicHandles; }

SoundRecord* GetSound(Handle handle) {
  SoundRecord* sound = GetRecordAs<SoundRecord>(&gSoundHandles, handle);
  if (!sound || sound->header.pendingLoads != 0) return nullptr;
  return sound;
}

void PumpStreamStep() {
  if (!gSystem.setUp || gSystem.threadRunning) return;
  if (vx::ProcessorCount() > 1) return;
  UpdateStreamSounds();
}

}  // namespace vx::sound

int InitSoundConvert() {
  if (vx::sound::gConvertStarted) return -1;
  // The compression manager's library: its decoders are libmpg123 here, so nothing is
  // looked up in it, but a system without it converts nothing.
  vx::sound::gConvertLibrary = vx::platform::LoadSystemLibrary(u"msacm32.dll");
  if (!vx::sound::gConvertLibrary) return -1;
  if (vx::sound::InitSoundConvertLibraries() < 0) {
    vx::platform::FreeSystemLibrary(vx::sound::gConvertLibrary);
    vx::sound::gConvertLibrary = nullptr;
    return -1;
  }
  vx::sound::gConvertStarted = true;
  return 0;
}

int EndSoundConvert() {
  if (!vx::sound::gConvertStarted) return -1;
  vx::sound::EndSoundConvertLibraries();
  vx::platform::FreeSystemLibrary(vx::sound::gConvertLibrary);
  vx::sound::gConvertLibrary = nullptr;
  vx::sound::gConvertStarted = false;
  return 0;
}

int InitSound() {
  using namespace vx::sound;
  using namespace vx::dsound;
  SoundSystem& s = gSystem;
  if (s.setUp || s.device) return -1;
  vx::InitHandleType(&gSoundHandles, kSoundTypeCode, sizeof(SoundRecord), 32768, nullptr, DeleteSoundRecord,
                     u"サウンド");
  vx::InitHandleType(&gSoftSoundHandles, kSoftSoundTypeCode, sizeof(PlainRecord), 8192, nullptr, nullptr,
                     u"ソフトサウンド");
  vx::InitHandleType(&gMusicHandles, kMusicTypeCode, sizeof(PlainRecord), 256, nullptr, nullptr, u"ミュージック");

  LogWrite(u"DirectSound の初期化を行います\n");
  LogWrite(u"DirectSound インターフェースの取得を行います....  ");
  if (Failed(CreateDevice(&s.device)) || !s.device) {
    s.device = nullptr;
    LogWrite(u"DirectSoundインターフェースの作成に失敗しました\n");
    return FailSetup();
  }
  LogWrite(u"成功\n");
  LogWrite(u"引き続きインターフェースの初期化処理...  ");
  if (HRESULT hr = s.device->Initialize(nullptr); Failed(hr)) {
    LogWrite(u"初期化に失敗しました\n");
    LogWriteNarrowFormat("\x83" "G\x83\x89\x81" "[\x83" "R\x81" "[\x83" "h %x", static_cast<unsigned>(hr));
    return FailSetup();
  }
  LogWrite(u"成功\n");

  // The desktop window stands behind the cooperative level: the device has no window here.
  if (Failed(s.device->SetCooperativeLevel(nullptr, DSSCL_PRIORITY))) {
    LogWrite(u"DirectSoundの協調レベルの設定に失敗しました\n");
    return FailSetup();
  }

  DSBUFFERDESC primaryDesc{sizeof(DSBUFFERDESC), DSBCAPS_PRIMARYBUFFER, 0, 0, nullptr};
  if (Failed(s.device->CreateSoundBuffer(&primaryDesc, &s.primary, nullptr))) {
    s.primary = nullptr;
    LogWrite(u"DirectSoundのプライマリサウンドバッファの作成に失敗しました\n");
    return FailSetup();
  }

  DSCAPS caps{};
  caps.dwSize = sizeof caps;
  s.device->GetCaps(&caps);
  WAVEFORMATEX primaryFormat{};
  primaryFormat.wFormatTag = WAVE_FORMAT_PCM;
  primaryFormat.nSamplesPerSec = caps.dwMaxSecondarySampleRate >= 44100 ? 44100 : caps.dwMaxSecondarySampleRate;
  primaryFormat.wBitsPerSample = (caps.dwFlags & DSCAPS_PRIMARY16BIT) ? 16 : 8;
  primaryFormat.nChannels = (caps.dwFlags & DSCAPS_PRIMARYSTEREO) ? 2 : 1;
  primaryFormat.nBlockAlign = static_cast<WORD>(primaryFormat.wBitsPerSample / 8 * primaryFormat.nChannels);
  primaryFormat.nAvgBytesPerSec = primaryFormat.nSamplesPerSec * primaryFormat.nBlockAlign;
  if (Failed(s.primary->SetFormat(&primaryFormat)))
    LogWrite(u"DirectSoundのプライマリサウンドバッファのフォーマット設定に失敗しました\n");

  MakeSilenceBuffer();

  s.defaultLoadSettings = SoundLoadSettings{0, 0, 2, 0};
  vx::InitHandleList(&s.streamList);
  vx::InitHandleList(&s.softSoundPlayers);

  vx::platform::SetDirectSoundEnumerate(ListDevices);
  LogDeviceReport();

  s.setUp = true;
  vx::DeleteAllHandles(&gSoundHandles, nullptr);
  vx::DeleteAllHandles(&gSoftSoundHandles, nullptr);

  if (vx::ProcessorCount() > 1) {
    s.threadStop.store(0);
    s.threadRunning = true;
    gSoundThread = new std::thread(SoundThreadMain);
  }

  LogWrite(u"DirectSound の初期化は正常に終了しました\n");
  return 0;
}

int EndSound() {
  using namespace vx::sound;
  SoundSystem& s = gSystem;
  if (!s.setUp || !s.device) return -1;
  if (s.threadRunning) {
    s.threadStop.store(1);
    // The thread finishes its pass and sleep on its own; the window needs no servicing here.
    while (s.threadStop.load() != 2) vx::platform::SleepMilliseconds(2);
    gSoundThread->join();
    delete gSoundThread;
    gSoundThread = nullptr;
    s.threadRunning = false;
  }
  // Sound capture would end here; it is not built.
  vx::DeleteAllHandles(&gSoundHandles, nullptr);
  vx::DeleteAllHandles(&gSoftSoundHandles, nullptr);
  vx::DeleteAllHandles(&gMusicHandles, nullptr);
  vx::TermHandleType(&gSoundHandles);
  vx::TermHandleType(&gSoftSoundHandles);
  vx::TermHandleType(&gMusicHandles);
  ReleaseDevice();
  LogWrite(u"DirectSound の終了処理は正常に終了しました\n");
  s.setUp = false;
  return 0;
}

int UpdateStreamSounds() {
  using namespace vx::sound;
  if (!gSystem.device) return -1;
  std::lock_guard<std::recursive_mutex> guard(gSoundHandles.lock);
  for (vx::HandleListNode* node = gSystem.streamList.head.next; node && node != &gSystem.streamList.tail;
       node = node->next) {
    auto* sound = static_cast<SoundRecord*>(node->record);
    if (sound->stream.active) RefillStream(node->handle);
  }
  return 0;
}
