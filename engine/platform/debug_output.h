// The debugger-output echo of log text: written to standard error as UTF-8.
#pragma once
#include <cstddef>

namespace vx::platform {

void DebugOutput(const char16_t* text, size_t length);

// Ends the process at once with the given exit code, running no clean-up at all.
[[noreturn]] void TerminateProcessNow(int exitCode);

}  // namespace vx::platform
