// Plain files over POSIX for the engine's own writers (the log file).
#include "platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/text.h"

namespace vx::platform {
namespace {

// Advances past partial writes and retries EINTR; any other error returns false with part of the
// data possibly written.
bool WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// Converts to UTF-8 and turns every backslash into '/'; no case resolution happens here.
std::string NativePath(const char16_t* path) {
  std::string s = Utf16ToUtf8(path);
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

bool DeleteFileAt(const char16_t* path) { return unlink(NativePath(path).c_str()) == 0; }

bool CreateNewFileWith(const char16_t* path, const void* data, size_t size) {
  // O_EXCL makes this fail when the path already exists, so nothing is ever overwritten.
  int fd = open(NativePath(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, data, size);
  close(fd);
  return ok;
}

bool AppendToFile(const char16_t* path, const void* data, size_t size) {
  int fd = open(NativePath(path).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // The exclusive lock lasts until close, so appends made through this function by different
  // processes do not interleave. A failed lock writes nothing.
  bool ok = flock(fd, LOCK_EX) == 0 && WriteAll(fd, data, size);
  close(fd);
  return ok;
}

}  // namespace vx::platform
