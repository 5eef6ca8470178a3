// The file layer's operations for the rest of the engine: installing and reading the
// StreamFunctions table, memory streams, archive start and end, path helpers, and the
// load queue's start, stop and main-thread service.
#pragma once

#include "files/stream.h"

namespace vx::files {

// The current table, and the two built-in StreamOps (forwarding to the table; over memory).
const StreamFunctions* GetStreamFunctions();
const StreamOps* GetFileStreamOps();
const StreamOps* GetMemoryStreamOps();
// A MemoryStream over data (not owned), at position 0; null when memory runs out.
MemoryStream* CreateMemoryStream(const void* data, int32_t size);
// The bytes under a stream made over memory (GetMemoryStreamOps), and their count; null for
// any other stream. They stay valid as long as the stream's memory does, which its maker
// keeps for as long as the stream is open: a reader holding the stream may read them in
// place instead of copying them out.
const unsigned char* MemoryStreamBytes(const StreamData& stream, int32_t* size);

// The size in bytes of an open file, known before anything is read from it: a plain file's
// whole size as the file system has it (64 bits, where Tell after a seek to the end gives
// only the low 32 bits), an archive entry's data size; -1 for a handle that is not open.
// With a replaced StreamFunctions table the table's own seek and tell answer. A reader that
// must not hold a huge file in memory asks this first, and reads such a file through
// GetFileStreamOps() a piece at a time instead (plain files and stored archive entries are
// then read from disk as the pieces are asked for).
int64_t GetOpenFileSize(FileHandle file);

// The case-preserving full path ('/'-separated) of path relative to baseDir, or to the
// directory the current table's GetDir reports when baseDir is null: "." and ".." applied, a leading '/' or '\' taken
// from the root. Written to out (capacity units); 0, or -1 when it does not fit.
int ConvertFullPath(const char16_t* path, char16_t* out, size_t capacity, const char16_t* baseDir);

// Archive layer start and end (engine start-up and shutdown).
int InitArchives();
int TermArchives();

// The "ファイル" Handle type, registered at window creation and released at window close.
int InitFileHandleType();
int TermFileHandleType();

// The load queue: workers started (suspended) at window creation, stopped at window close;
// the main-thread service runs on every pump pass (-1 when not on the main thread).
int StartLoadWorkers(int processorCount);
int StopLoadWorkers();
int ProcessMainThreadRequests();
// Waits until every queued load has been performed, serving the main-thread requests of the
// workers meanwhile and sleeping sleepMs between passes. 0; -1 at once when not called on
// the main thread or when no worker runs to perform them.
int CompletePendingLoads(int sleepMs);

}  // namespace vx::files
