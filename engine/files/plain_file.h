// Plain operating-system files for the file layer and the archive reader: synchronous,
// or served by a reader thread of their own with an optional 128 KiB read-ahead cache.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vx::files {

struct PlainFileReader;  // the reader-thread block (threaded mode only)

struct PlainFile {
  int file;  // operating-system descriptor (synchronous mode only)
  int threaded;
  int useCache;
  int async;
  int eof;
  int32_t position;
  int32_t size;  // taken at open (low 32 bits)
  PlainFileReader* reader;
};

constexpr int32_t kReadAheadCacheSize = 131072;

// Opens an existing file: threaded when useCache or async is nonzero. Null on failure;
// a missing file logs nothing in synchronous mode.
PlainFile* PlainOpen(const char16_t* path, int useCache, int blocking, int async);
int PlainClose(PlainFile* file);
int32_t PlainTell(PlainFile* file);
int PlainSeek(PlainFile* file, int32_t offset, int origin);
size_t PlainRead(void* buffer, size_t elementSize, size_t count, PlainFile* file);
int PlainEof(PlainFile* file);
int PlainIdleCheck(PlainFile* file);

}  // namespace vx::files
