// The log file "Log.txt": UTF-16LE with a byte-order mark, every line prefixed with the
// milliseconds since start-up and indented with tabs, echoed to the debugger output.
// The file is opened, appended to and closed on every write, so each line reaches the
// disk at once. Writes are serialised by a lock of the writer's own, held only around the
// file write and never while allocating, so the allocator may log under its own lock.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/files.h"
#include "platform/text.h"
#include "core/engine_state.h"
#include "core/format.h"
#include "vexil.h"
#include "core/text16.h"

namespace {

constexpr size_t kFixedCapacity = 256;  // texts up to 255 units need no allocation

struct LogState {
  int indent = 0;
  bool midLine = false;
  uint32_t startTime = 0;
};

LogState& State() {
  static LogState state;
  return state;
}

std::recursive_mutex& WriterLock() {
  static std::recursive_mutex* lock = new std::recursive_mutex;
  return *lock;
}

std::u16string LogFilePath() {
  std::u16string path = vx::GetLogDirectory();
  if (!path.empty() && path.back() != u'\\' && path.back() != u'/') path += u'/';
  path += u"Log.txt";
  return path;
}

// Expands lone line feeds to CR LF until the first line feed that already has its CR;
// from there the rest is copied unchanged. Returns the working copy's length.
size_t ExpandLineEnds(const char16_t* text, size_t length, char16_t* out) {
  size_t n = 0;
  size_t i = 0;
  for (; i < length; ++i) {
    if (text[i] == u'\n') {
      if (i > 0 && text[i - 1] == u'\r') break;
      out[n++] = u'\r';
    }
    out[n++] = text[i];
  }
  for (; i < length; ++i) out[n++] = text[i];
  return n;
}

}  // namespace

int EnableLogFile(int on) {
  vx::SetLogFileEnabled(on != 0);
  return 0;
}

int StartLog() {
  LogState& s = State();
  if (!vx::LogFileEnabled()) return 0;
  std::lock_guard<std::recursive_mutex> guard(WriterLock());
  std::u16string path = LogFilePath();
  vx::platform::DeleteFileAt(path.c_str());
  const unsigned char bom[2] = {0xFF, 0xFE};
  vx::platform::CreateNewFileWith(path.c_str(), bom, 2);
  s.indent = 0;
  s.midLine = false;
  s.startTime = vx::platform::MonotonicMilliseconds();
  return 0;
}

int LogWrite(const char16_t* text) {
  LogState& s = State();
  if (!vx::TimerLibraryLoaded() || !text) return -1;
  if (!vx::LogFileEnabled() || !vx::GetLogDirectory()[0]) return -1;  // nothing is written or echoed

  // The working copy is made before the writer's lock is taken and freed after it is let
  // go: the allocator writes its traces to the log while holding its own lock, so the
  // writer must never wait for the allocator while holding the writer's lock.
  size_t length = vx::TextLength(text);
  char16_t fixed[kFixedCapacity * 2];
  char16_t* work = fixed;
  if (length >= kFixedCapacity) {
    work = static_cast<char16_t*>(AllocMemory(length * 4, nullptr, -1));
    if (!work) return -1;
  }
  size_t workLength = ExpandLineEnds(text, length, work);

  {
    std::lock_guard<std::recursive_mutex> guard(WriterLock());
    std::u16string out;
    if (!s.midLine) {
      char16_t prefix[16];
      size_t n = vx::FormatText(prefix, 16, u"%d:", static_cast<int>(vx::platform::MonotonicMilliseconds() - s.startTime));
      out.append(prefix, n);
      out.append(static_cast<size_t>(s.indent), u'\t');
    }
    out.append(work, workLength);
    vx::platform::AppendToFile(LogFilePath().c_str(), out.data(), out.size() * sizeof(char16_t));
    vx::platform::DebugOutput(out.data(), out.size());
    if (workLength > 0) s.midLine = work[workLength - 1] != u'\n';
  }

  if (work != fixed) FreeMemory(work);
  return -1;
}

int LogWriteFormat(const char16_t* format, ...) {
  char16_t buffer[1024];
  va_list ap;
  va_start(ap, format);
  size_t n = vx::FormatTextV(buffer, 1023, format, ap);
  va_end(ap);
  buffer[n++] = u'\n';
  buffer[n] = 0;
  return LogWrite(buffer);
}

int LogWriteNarrow(const char* text) {
  if (!text) return -1;
  char16_t buffer[1024];
  vx::platform::CodePageToUtf16(932, text, std::strlen(text), buffer, 1024);
  return LogWrite(buffer);
}

int LogWriteNarrowFormat(const char* format, ...) {
  char narrow[1024];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(narrow, 1023, format, ap);
  va_end(ap);
  if (n < 0) return -1;
  size_t len = std::strlen(narrow);
  narrow[len++] = '\n';
  narrow[len] = 0;
  char16_t buffer[1024];
  vx::platform::CodePageToUtf16(932, narrow, len, buffer, 1024);
  return LogWrite(buffer);
}

// The indent is read by every write under the writer's lock, and changed under it too.
int LogIndent() {
  std::lock_guard<std::recursive_mutex> guard(WriterLock());
  ++State().indent;
  return 0;
}

int LogUnindent() {
  std::lock_guard<std::recursive_mutex> guard(WriterLock());
  if (State().indent > 0) --State().indent;
  return 0;
}

void FatalError(const char16_t* text) {
  LogWrite(text);
  LogWrite(u"\n");
  vx::RunFatalShutdown();
  vx::platform::TerminateProcessNow(-1);
}

void FatalErrorFormat(const char16_t* format, ...) {
  char16_t buffer[1024];
  va_list ap;
  va_start(ap, format);
  vx::FormatTextV(buffer, 1024, format, ap);
  va_end(ap);
  FatalError(buffer);
}
