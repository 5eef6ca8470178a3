// Process-wide switches of the engine: whether the timer library is loaded, the log
// directory and whether the log file is on, the narrow code page, the main thread and the
// shutdown FatalError runs. Each is one word or buffer read without a lock.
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

void SetMainThreadId(uint32_t threadId) { State().mainThreadId = threadId; }
uint32_t MainThreadId() { return State().mainThreadId; }

}  // namespace vx
