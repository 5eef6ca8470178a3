// Process-wide switches shared between the runtime's pieces: whether the engine's
// timer library is loaded (the log and the millisecond clock are live only then), the
// log directory, the narrow code page, the shutdown that FatalError runs, and the running
// engine as the layers below the runtime see it (active or not, ending or not, and the two
// services they call while they wait).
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

// The number of processors the system reported at start-up (1 until then).
void SetProcessorCount(int count);
int ProcessorCount();

// ---- The running engine, as graphics, input and sound see it ----
//
// The runtime keeps these flags from the window's messages and its own start and end; the
// layers below read them, and call the two services when they must let messages through or
// wait for the application to come back. Until a runtime attaches (a layer used on its own,
// as most tests do), the engine counts as active and running, with nothing to pump or wait.
struct EngineActivity {
  bool active;         // the application has the focus (full screen: the screen)
  bool minimised;      // the main window is minimised
  bool ending;         // shutdown is under way
  bool quitRequested;  // the quit has arrived: nothing may start again
};
struct RuntimeServices {
  int (*pumpMessages)();       // dispatches waiting window messages; -1 when the application must end
  int (*waitWhileInactive)();  // returns once the application is active again or must end
};
// Attaches the runtime (once per start-up) or, with false, detaches it again.
void AttachRuntime(const RuntimeServices& services, bool attached = true);
// The flags themselves: written by the runtime only.
EngineActivity& Activity();

bool ApplicationActive();     // has the focus (true without a runtime)
bool ApplicationShown();      // active and not minimised (true without a runtime)
bool ApplicationMinimised();  // false without a runtime
bool EngineEnding();          // shutdown is under way
bool EngineStopping();        // shutdown is under way or the quit has arrived
// The services: 0 and nothing done without a runtime.
int PumpEngineMessages();
int WaitUntilActive();

// The engine's shutdown and lock release, run by FatalError before the process ends.
void SetFatalShutdown(void (*shutdown)());
// Runs that shutdown, when one is set.
void RunFatalShutdown();

}  // namespace vx
