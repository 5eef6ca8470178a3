// The debugger echo: UTF-8 on standard error.
#include "platform/debug_output.h"

#include <unistd.h>

#include "platform/text.h"

namespace vx::platform {

// Converts the text to UTF-8, then writes in a loop so that a partial write carries on from where
// it stopped; a write returning 0 or less ends the loop.
void DebugOutput(const char16_t* text, size_t length) {
  std::string s = Utf16ToUtf8(text, length);
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    ssize_t n = write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// _exit skips atexit handlers and does not flush stdio buffers.
void TerminateProcessNow(int exitCode) { _exit(exitCode); }

}  // namespace vx::platform
