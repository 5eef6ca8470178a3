// Process-wide switches of the engine: whether the timer library is loaded, the log
// directory and whether the log file is on, the narrow code page, the main thread and the
// shutdown FatalError runs, the processor count and the application's activity. Each is
// one word or buffer read without a lock; the activity flags are written on the main
// thread only.
#include "core/engine_state.h"
#include "core/text16.h"

#include <atomic>
#include <cstring>

namespace vx {
namespace {

constexpr size_t kDirectoryCapacity = 260;

struct EngineState {
  char16_t logDirectory[kDirectoryCapacity] = {};
  std::atomic<bool> logEnabled{true};
  std::atomic<bool> timerLoaded{false};
  unsigned narrowCodePage = 932;
  void (*fatalShutdown)() = nullptr;
  std::atomic<uint32_t> mainThreadId{0};
  std::atomic<int> processorCount{1};
  EngineActivity activity{};
  RuntimeServices services{};
  bool runtimeAttached = false;
};

EngineState& State() {
  static EngineState state;
  return state;
}

}  // namespace

void SetTimerLibraryLoaded(bool loaded) { State().timerLoaded = loaded; }
bool TimerLibraryLoaded() { return State().timerLoaded; }

void SetLogDirectory(const char16_t* directory) {
  CopyText(State().logDirectory, kDirectoryCapacity, directory);
}
const char16_t* GetLogDirectory() { return State().logDirectory; }

void SetLogFileEnabled(bool enabled) { State().logEnabled = enabled; }
bool LogFileEnabled() { return State().logEnabled; }

void SetNarrowCodePage(unsigned codePage) { State().narrowCodePage = codePage; }
unsigned NarrowCodePage() { return State().narrowCodePage; }

void SetFatalShutdown(void (*shutdown)()) { State().fatalShutdown = shutdown; }
void RunFatalShutdown() {
  if (State().fatalShutdown) State().fatalShutdown();
}

void SetProcessorCount(int count) { State().processorCount = count > 0 ? count : 1; }
int ProcessorCount() { return State().processorCount; }

void AttachRuntime(const RuntimeServices& services, bool attached) {
  State().services = attached ? services : RuntimeServices{};
  State().runtimeAttached = attached;
}
EngineActivity& Activity() { return State().activity; }

bool ApplicationActive() { return !State().runtimeAttached || State().activity.active; }
bool ApplicationShown() {
  return !State().runtimeAttached || (State().activity.active && !State().activity.minimised);
}
bool ApplicationMinimised() { return State().runtimeAttached && State().activity.minimised; }
bool EngineEnding() { return State().runtimeAttached && State().activity.ending; }
bool EngineStopping() {
  return State().runtimeAttached && (State().activity.ending || State().activity.quitRequested);
}
int PumpEngineMessages() { return State().services.pumpMessages ? State().services.pumpMessages() : 0; }
int WaitUntilActive() { return State().services.waitWhileInactive ? State().services.waitWhileInactive() : 0; }

void SetMainThreadId(uint32_t threadId) { State().mainThreadId = threadId; }
uint32_t MainThreadId() { return State().mainThreadId; }

}  // namespace vx
