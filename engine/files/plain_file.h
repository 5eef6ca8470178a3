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
  int64_t fileSize;  // the whole size taken at open
};

constexpr int32_t kReadAheadCacheSize = 131072;

// Large reads and copies go in pieces of this many bytes. Between pieces they stop, with
// what they have, once the program has been asked to end from outside (a quit signal): a
// read of a whole huge file then ends at once and its caller sees a short read, instead of
// the program reading on before it can end.
constexpr size_t kReadPiece = size_t(8) << 20;
bool ReadingCancelled();
// Reads size bytes at a position of a descriptor in pieces: the bytes read (fewer at the end
// of the file or once reading is cancelled), -1 when the first piece fails.
int64_t ReadFileInPieces(int file, void* buffer, size_t size, int64_t position);
// Copies size bytes in pieces: the bytes copied (fewer once reading is cancelled).
size_t CopyInPieces(void* destination, const void* source, size_t size);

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
