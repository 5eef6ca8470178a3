// Process-wide switches shared between the runtime's pieces: whether the engine's
// timer library is loaded (the log and the millisecond clock are live only then), the
// log directory, the narrow code page, and the shutdown that FatalError runs.
#pragma once

#include <cstdint>

namespace vx {

// Set by start-up once the system library table is loaded; cleared at the very end.
void SetTimerLibraryLoaded(bool loaded);
bool TimerLibraryLoaded();

// The directory that holds "Log.txt" (up to 259 units); empty until start-up sets it.
void SetLogDirectory(const char16_t* directory);
const char16_t* GetLogDirectory();
// Whether the log file is written (EnableLogFile switches it).
void SetLogFileEnabled(bool enabled);
bool LogFileEnabled();

// The code page of narrow engine text (source names in the memory dump): 932 by default.
void SetNarrowCodePage(unsigned codePage);
unsigned NarrowCodePage();

// The thread that created the main window (0 before): the load queue's main-thread
// service and the keyboard refresh run only there.
void SetMainThreadId(uint32_t threadId);
uint32_t MainThreadId();

// The engine's shutdown and lock release, run by FatalError before the process ends.
void SetFatalShutdown(void (*shutdown)());
// Runs that shutdown, when one is set.
void RunFatalShutdown();

}  // namespace vx
