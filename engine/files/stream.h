// The engine's replaceable file functions (StreamFunctions), the six-function read
// interface every decoder receives (StreamOps + handle = StreamData), and the records
// of directory searches. Every byte the engine reads passes through these tables.
#pragma once

#include <cstddef>
#include <cstdint>

// A file handle from StreamFunctions: 0 means failure.
using FileHandle = uint32_t;

struct DateData {
  int32_t year, month, day, hour, minute, second;  // local time
};

struct FindData {
  char16_t name[260];
  int32_t isDirectory;  // 0 or 1
  uint32_t sizeLow, sizeHigh;
  DateData creationTime;
  DateData lastWriteTime;
};

// The twelve file functions, in slot order.
struct StreamFunctions {
  FileHandle (*Open)(const char16_t* path, int useCache, int blocking, int async);
  int (*Close)(FileHandle handle);
  int32_t (*Tell)(FileHandle handle);
  int (*Seek)(FileHandle handle, int32_t offset, int origin);  // origin 0 begin, 1 current, 2 end
  size_t (*Read)(void* buffer, size_t elementSize, size_t count, FileHandle handle);
  int (*Eof)(FileHandle handle);        // -1 once a read has hit the end
  int (*IdleCheck)(FileHandle handle);  // 1 when no asynchronous request is outstanding
  int (*ChDir)(const char16_t* path);
  int (*GetDir)(char16_t* buffer);  // 256 units
  intptr_t (*FindFirst)(const char16_t* pattern, FindData* out);  // -1 when nothing matches
  int (*FindNext)(intptr_t find, FindData* out);                  // -1 when no more
  int (*FindClose)(intptr_t find);
};

// The read interface a decoder gets; the handle is a FileHandle or a MemoryStream*.
struct StreamOps {
  int32_t (*Tell)(uintptr_t handle);
  int (*Seek)(uintptr_t handle, int32_t offset, int origin);
  size_t (*Read)(void* buffer, size_t elementSize, size_t count, uintptr_t handle);
  int (*Eof)(uintptr_t handle);
  int (*IdleCheck)(uintptr_t handle);
  int (*Close)(uintptr_t handle);
};

struct StreamData {
  StreamOps ops;
  uintptr_t handle;
};

// A read-only stream over a block of memory that it does not own.
struct MemoryStream {
  const unsigned char* data;
  int32_t size;
  int32_t position;
  int32_t eof;
};

enum : int { kSeekSet = 0, kSeekCur = 1, kSeekEnd = 2 };
