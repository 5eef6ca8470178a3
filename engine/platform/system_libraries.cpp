// The table of system libraries and the stand-ins for the functions the engine calls
// through them. Libraries whose functions all belong to features this platform leaves
// out (networking, input-method text) load with every function null.
#include "platform/libraries.h"

#include <SDL.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>

#include "platform/clock.h"
#include "platform/com_classes.h"
#include "platform/window.h"

namespace vx::platform {

struct SystemLibrary {
  const char* name;
  struct Entry {
    const char* name;
    void* function;
  };
  const Entry* entries;
  int count;
};

namespace {

std::atomic<int> gLoaded{0};

uint32_t TimeGetTime() { return MonotonicMilliseconds(); }
// Periods begun and not yet ended: an end must name a period that was begun, as the
// multimedia timer requires; anything else is refused with "cannot do" (97).
std::mutex gPeriodLock;
uint32_t gPeriods[64];
int gPeriodCount = 0;
uint32_t TimeBeginPeriod(uint32_t period) {
  std::lock_guard<std::mutex> guard(gPeriodLock);
  if (period == 0 || gPeriodCount == static_cast<int>(std::size(gPeriods))) return 97u;
  gPeriods[gPeriodCount++] = period;
  return 0;
}
uint32_t TimeEndPeriod(uint32_t period) {
  std::lock_guard<std::mutex> guard(gPeriodLock);
  for (int i = 0; i < gPeriodCount; ++i)
    if (gPeriods[i] == period) {
      gPeriods[i] = gPeriods[--gPeriodCount];
      return 0;
    }
  return 97u;
}
uint32_t TimeGetDevCaps(TimerCaps* caps, uint32_t size) {
  if (!caps || size < sizeof(TimerCaps)) return 97u;
  caps->periodMin = static_cast<uint32_t>(MillisecondClockPeriod());
  caps->periodMax = 1000000u;
  return 0;
}
// Pads are numbered from 0; a pad that is not attached answers "unplugged" (167).
uint32_t JoyGetDevCaps(uintptr_t pad, void* caps, uint32_t size) {
  return pad < static_cast<uintptr_t>(CountJoypads()) ? 0u : 167u;
}
int32_t CoInitializeEx(void*, uint32_t) { return 0; }
void CoUninitialize() {}
void* CoTaskMemAlloc(size_t size) { return std::malloc(size); }
void CoTaskMemFree(void* p) { std::free(p); }
void CoFreeUnusedLibraries() {}
void InitCommonControls() {}
int32_t DwmEnableComposition(uint32_t) { return 0; }
std::atomic<int32_t> gImeEnabled{1};
std::atomic<DirectSoundEnumerateFunction> gDirectSoundEnumerate{nullptr};
int32_t DirectSoundEnumerateW(void* callback, void* context) {
  DirectSoundEnumerateFunction listing = gDirectSoundEnumerate.load();
  return listing ? listing(callback, context) : static_cast<int32_t>(0x88780078u);
}
int32_t EnableIme(void*, int32_t enable) { return gImeEnabled.exchange(enable ? 1 : 0); }

#define FN(f) reinterpret_cast<void*>(f)

const SystemLibrary::Entry kWinmm[] = {
    {"timeGetTime", FN(TimeGetTime)},       {"timeBeginPeriod", FN(TimeBeginPeriod)},
    {"timeEndPeriod", FN(TimeEndPeriod)},   {"timeGetDevCaps", FN(TimeGetDevCaps)},
    {"joyGetDevCapsW", FN(JoyGetDevCaps)},
};
const SystemLibrary::Entry kOle32[] = {
    {"CoInitializeEx", FN(CoInitializeEx)}, {"CoUninitialize", FN(CoUninitialize)},
    {"CoTaskMemAlloc", FN(CoTaskMemAlloc)}, {"CoTaskMemFree", FN(CoTaskMemFree)},
    {"CoFreeUnusedLibraries", FN(CoFreeUnusedLibraries)}, {"CoCreateInstance", FN(CreateClassInstance)},
};
const SystemLibrary::Entry kComctl32[] = {{"InitCommonControls", FN(InitCommonControls)}};
const SystemLibrary::Entry kDwmapi[] = {{"DwmEnableComposition", FN(DwmEnableComposition)}};
const SystemLibrary::Entry kUser32[] = {{"WINNLSEnableIME", FN(EnableIme)}};
const SystemLibrary::Entry kDsound[] = {{"DirectSoundEnumerateW", FN(DirectSoundEnumerateW)}};
// Provided by the layers that hold the stand-ins (ProvideSystemFunction).
SystemLibrary::Entry gD3d9[] = {{"Direct3DCreate9Ex", nullptr}, {"Direct3DCreate9", nullptr}};

#undef FN

SystemLibrary gLibraries[] = {
    {"winmm", kWinmm, static_cast<int>(std::size(kWinmm))},
    {"ole32", kOle32, static_cast<int>(std::size(kOle32))},
    {"comctl32", kComctl32, static_cast<int>(std::size(kComctl32))},
    {"dwmapi", kDwmapi, static_cast<int>(std::size(kDwmapi))},
    {"user32", kUser32, static_cast<int>(std::size(kUser32))},
    {"dsound", kDsound, static_cast<int>(std::size(kDsound))},
    {"d3d9", gD3d9, static_cast<int>(std::size(gD3d9))},
    // MPEG audio is decoded by libmpg123 directly: the compression manager loads with no
    // functions, and its loading keeps the check of the converter's start.
    {"msacm32", nullptr, 0},
    {"imm32", nullptr, 0},
    {"ws2_32", nullptr, 0},
};

// What a test has hidden: (library, function) pairs, a null function hiding the library.
struct Hidden {
  const char* library;
  const char* function;
};
std::mutex gHiddenLock;
Hidden gHidden[8];
int gHiddenCount = 0;

bool IsHidden(const char* library, const char* function) {
  std::lock_guard<std::mutex> guard(gHiddenLock);
  for (int i = 0; i < gHiddenCount; ++i)
    if (std::strcmp(gHidden[i].library, library) == 0 &&
        (gHidden[i].function ? function && std::strcmp(gHidden[i].function, function) == 0 : !function))
      return true;
  return false;
}

bool SameName(const char16_t* requested, const char* known) {
  size_t i = 0;
  for (; known[i]; ++i) {
    char16_t c = requested[i];
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    if (c != static_cast<unsigned char>(known[i])) return false;
  }
  const char16_t* rest = requested + i;
  if (!*rest) return true;
  static const char16_t kSuffix[] = u".dll";
  for (int k = 0; k < 4; ++k) {
    char16_t c = rest[k];
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    if (c != kSuffix[k]) return false;
  }
  return rest[4] == 0;
}

}  // namespace

SystemLibrary* LoadSystemLibrary(const char16_t* name) {
  if (!name) return nullptr;
  for (SystemLibrary& library : gLibraries)
    if (SameName(name, library.name)) {
      if (IsHidden(library.name, nullptr)) return nullptr;
      ++gLoaded;
      return &library;
    }
  return nullptr;
}

void* GetSystemFunction(SystemLibrary* library, const char* name) {
  if (!library || !name) return nullptr;
  if (IsHidden(library->name, name)) return nullptr;
  for (int i = 0; i < library->count; ++i)
    if (std::strcmp(library->entries[i].name, name) == 0) return library->entries[i].function;
  return nullptr;
}

void FreeSystemLibrary(SystemLibrary* library) {
  if (library) --gLoaded;
}

int LoadedSystemLibraryCount() { return gLoaded.load(); }

int OutstandingTimerPeriods() {
  std::lock_guard<std::mutex> guard(gPeriodLock);
  return gPeriodCount;
}

void ProvideSystemFunction(const char* library, const char* name, void* function) {
  // Only "d3d9" has functions provided from above.
  if (std::strcmp(library, "d3d9") != 0) return;
  for (SystemLibrary::Entry& entry : gD3d9)
    if (std::strcmp(entry.name, name) == 0) entry.function = function;
}

void HideSystemFunctionForTesting(const char* library, const char* name) {
  std::lock_guard<std::mutex> guard(gHiddenLock);
  if (!library) {
    gHiddenCount = 0;
    return;
  }
  if (gHiddenCount < static_cast<int>(std::size(gHidden))) gHidden[gHiddenCount++] = Hidden{library, name};
}

void SetDirectSoundEnumerate(DirectSoundEnumerateFunction function) { gDirectSoundEnumerate.store(function); }

}  // namespace vx::platform
