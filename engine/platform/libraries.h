// System libraries "loaded" by name: the engine asks for a library and its functions by the
// names it has always used, and gets this platform's stand-ins for the ones it calls (null
// for the ones that have none here), so that every check of start-up keeps its meaning.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vx::platform {

struct SystemLibrary;
struct Guid;

// The library of that name (case is ignored, ".dll" optional), or null when this
// platform has no stand-in for it. Each load must be paired with FreeSystemLibrary.
SystemLibrary* LoadSystemLibrary(const char16_t* name);
// The named function of the library, or null.
void* GetSystemFunction(SystemLibrary* library, const char* name);
void FreeSystemLibrary(SystemLibrary* library);
// How many loads are outstanding (all libraries together).
int LoadedSystemLibraryCount();
// How many timer periods have been begun (timeBeginPeriod) and not yet ended.
int OutstandingTimerPeriods();

// Signatures of the stand-ins the engine calls.
struct TimerCaps {
  uint32_t periodMin;
  uint32_t periodMax;
};
using TimeGetTimeFunction = uint32_t (*)();
using TimePeriodFunction = uint32_t (*)(uint32_t period);                     // 0 on success
using TimeGetDevCapsFunction = uint32_t (*)(TimerCaps* caps, uint32_t size);  // 0 on success
using JoyGetDevCapsFunction = uint32_t (*)(uintptr_t pad, void* caps, uint32_t size);  // 0 when present
using CoInitializeExFunction = int32_t (*)(void* reserved, uint32_t flags);   // negative on failure
using CoUninitializeFunction = void (*)();
// Negative on failure, with *object null (engine/platform/com_classes.h).
using CoCreateInstanceFunction = int32_t (*)(const Guid* classId, void* outer, uint32_t context,
                                             const Guid* interfaceId, void** object);
using CoTaskMemAllocFunction = void* (*)(size_t size);
using CoTaskMemFreeFunction = void (*)(void* memory);
using InitCommonControlsFunction = void (*)();
using DwmEnableCompositionFunction = int32_t (*)(uint32_t enable);
using EnableImeFunction = int32_t (*)(void* window, int32_t enable);  // the previous state

// Functions whose stand-ins live in a layer above the platform: the software device's
// factories of "d3d9.dll" ("Direct3DCreate9Ex", "Direct3DCreate9"), which graphics provides
// before it loads the library. Null takes a function away again.
void ProvideSystemFunction(const char* library, const char* name, void* function);
// For tests: the named function of the library is not found (name null: the library itself
// fails to load), as on a system that lacks it. Null for both brings everything back.
void HideSystemFunctionForTesting(const char* library, const char* name);

// The device listing of "DSOUND.DLL" belongs to the sound layer, which registers it at start-up
// (null takes it away again); the library's DirectSoundEnumerateW forwards to it, and fails
// with a no-driver result while none is registered.
using DirectSoundEnumerateFunction = int32_t (*)(void* callback, void* context);
void SetDirectSoundEnumerate(DirectSoundEnumerateFunction function);

}  // namespace vx::platform
