// Plain files. Synchronous files read with positioned reads at the logical position, so
// the descriptor's own offset never drifts from it. Threaded files hand one command at a
// time to a reader thread through a command event and a done event; with a cache the
// thread reads ahead 128 KiB once it has been idle for 100 ms.
#include "files/plain_file.h"
#include "vexil.h"

#include <cstring>
#include <new>
#include <thread>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/signals.h"
#include "platform/threads.h"

namespace vx::files {

enum ReaderCommand : int { kCmdOpen = 0, kCmdCloseFile = 1, kCmdRead = 2, kCmdSeek = 3, kCmdQuit = 4 };

// The reader-thread block, shared by the calling thread and the reader thread. Callers wait on
// doneEvent before writing the request fields, and the thread writes its results before it sets
// doneEvent, so the two sides never touch the fields at the same time.
struct PlainFileReader {
  std::thread thread;
  int file = -1;  // the thread's own descriptor
  vx::platform::Event commandEvent{true, false};
  vx::platform::Event doneEvent{true, true};
  int command = kCmdOpen;
  volatile int ended = 0;
  int openFailed = 0;
  char16_t path[260] = {};
  // The read request; bytes is overwritten with the count actually read.
  unsigned char* readDestination = nullptr;
  int64_t readPosition = 0;
  int64_t readBytes = 0;
  int64_t seekPosition = 0;
  // The cache holds cacheValid bytes of the file starting at cachePosition. Read-ahead appends
  // after them, and a read that starts anywhere else empties the cache.
  unsigned char* cache = nullptr;
  int64_t cachePosition = 0;
  int32_t cacheValid = 0;
};

bool ReadingCancelled() { return vx::platform::QuitSignalArrived(); }

// Each piece is at most kReadPiece bytes; for example, 20 MiB goes as 8, 8 and 4 MiB. A failure
// after some bytes have arrived returns those bytes rather than -1. A short piece means the end of
// the file and stops the loop.
int64_t ReadFileInPieces(int file, void* buffer, size_t size, int64_t position) {
  auto* out = static_cast<unsigned char*>(buffer);
  size_t done = 0;
  while (done < size) {
    const size_t piece = size - done < kReadPiece ? size - done : kReadPiece;
    const int64_t got = vx::platform::ReadFileAt(file, out + done, piece, position + static_cast<int64_t>(done));
    if (got < 0) return done > 0 ? static_cast<int64_t>(done) : -1;
    done += static_cast<size_t>(got);
    if (static_cast<size_t>(got) < piece || (done < size && ReadingCancelled())) break;
  }
  return static_cast<int64_t>(done);
}

// Cancellation is checked only between pieces and only while bytes remain, so an uncancelled copy
// always returns size.
size_t CopyInPieces(void* destination, const void* source, size_t size) {
  auto* out = static_cast<unsigned char*>(destination);
  const auto* in = static_cast<const unsigned char*>(source);
  size_t done = 0;
  while (done < size) {
    const size_t piece = size - done < kReadPiece ? size - done : kReadPiece;
    std::memcpy(out + done, in + done, piece);
    done += piece;
    if (done < size && ReadingCancelled()) break;
  }
  return done;
}

namespace {

// On a cache hit with cacheValid 100 and readBytes 40, it copies 40, shifts the other 60 to the
// front and reports 40. With readBytes 300 it copies 100, reads the other 200 from the file and
// reports 100 plus what arrived.
void ReaderRead(PlainFileReader* r) {
  if (r->cache && r->readPosition == r->cachePosition && r->cacheValid > 0) {
    int64_t n = r->readBytes < r->cacheValid ? r->readBytes : r->cacheValid;
    std::memcpy(r->readDestination, r->cache, static_cast<size_t>(n));
    r->readDestination += n;
    r->readPosition += n;
    r->cachePosition += n;
    r->readBytes -= n;
    r->cacheValid -= static_cast<int32_t>(n);
    if (r->cacheValid > 0) std::memmove(r->cache, r->cache + n, static_cast<size_t>(r->cacheValid));
    if (r->readBytes == 0) {
      // readBytes has counted down to zero, so it is set back to the count delivered, which is
      // what the caller gets as the result.
      r->readBytes = n;
      return;
    }
    int64_t got = ReadFileInPieces(r->file, r->readDestination, static_cast<size_t>(r->readBytes), r->readPosition);
    if (got < 0) got = 0;
    // The cache has been used up, so read-ahead restarts right after the bytes just read, where a
    // sequential caller reads next.
    r->cacheValid = 0;
    r->cachePosition = r->readPosition + got;
    r->readBytes = n + got;
    return;
  }
  // Cache miss: the position differs from cachePosition or the cache is empty, so the file is read
  // directly.
  int64_t got = ReadFileInPieces(r->file, r->readDestination, static_cast<size_t>(r->readBytes), r->readPosition);
  if (got < 0) got = 0;
  r->readBytes = got;
  if (r->cache) {
    r->cacheValid = 0;
    r->cachePosition = r->readPosition + got;
  }
}

// With a cache, each 100 ms without a command fills the free tail of the cache with one read. A
// read returning nothing, at the end of the file or on failure, is simply retried at the next
// timeout.
void ReaderLoop(PlainFileReader* r) {
  for (;;) {
    bool signalled;
    if (r->cache) {
      signalled = r->commandEvent.WaitFor(100);
      if (!signalled) {
        if (r->file >= 0 && r->cacheValid < kReadAheadCacheSize) {
          int64_t got = vx::platform::ReadFileAt(r->file, r->cache + r->cacheValid,
                                                 static_cast<size_t>(kReadAheadCacheSize - r->cacheValid),
                                                 r->cachePosition + r->cacheValid);
          if (got > 0) r->cacheValid += static_cast<int32_t>(got);
        }
        continue;
      }
    } else {
      r->commandEvent.Wait();
    }
    // Both events are reset before the command runs, and doneEvent is set again only once it has
    // finished, which is what callers wait for.
    r->commandEvent.Reset();
    r->doneEvent.Reset();
    switch (r->command) {
      case kCmdOpen:
        r->file = vx::platform::OpenFileForRead(r->path);
        // The thread sets doneEvent and exits, so the waiting opener sees openFailed and then
        // joins the thread.
        if (r->file < 0) {
          r->openFailed = 1;
          r->doneEvent.Set();
          r->ended = 1;
          return;
        }
        break;
      case kCmdCloseFile:
        vx::platform::CloseFile(r->file);
        r->file = -1;
        break;
      case kCmdRead:
        ReaderRead(r);
        break;
      // Reads carry their own position, so a seek only has to move the read-ahead point and drop
      // what was cached for the old one.
      case kCmdSeek:
        if (r->cache) {
          r->cacheValid = 0;
          r->cachePosition = r->seekPosition;
        }
        break;
      case kCmdQuit:
        if (r->file >= 0) vx::platform::CloseFile(r->file);
        r->file = -1;
        r->doneEvent.Set();
        r->ended = 1;
        return;
    }
    r->doneEvent.Set();
  }
}

// doneEvent is reset before the command is signalled, so a wait right after Post cannot return on
// the previous command's done state.
void Post(PlainFileReader* r, int command) {
  r->command = command;
  r->doneEvent.Reset();
  r->commandEvent.Set();
}

// The thread is joinable only once it has been started, so this also serves the failure paths that
// run before the thread exists. The destructor is called explicitly because the block was built
// with placement new.
void DestroyReader(PlainFileReader* r) {
  if (r->thread.joinable()) r->thread.join();
  if (r->cache) FreeMemory(r->cache);
  r->~PlainFileReader();
  FreeMemory(r);
}

PlainFile* OpenThreaded(PlainFile* f, const char16_t* path) {
  // The file is probed on this thread to learn its size and to fail early; the reader thread later
  // opens its own descriptor.
  int probe = vx::platform::OpenFileForRead(path);
  if (probe < 0) {
    FreeMemory(f);
    LogWrite(u"ファイルのオープンに失敗しました\n");
    return nullptr;
  }
  f->fileSize = vx::platform::FileSize(probe);
  f->size = static_cast<int32_t>(static_cast<uint32_t>(f->fileSize));
  vx::platform::CloseFile(probe);

  void* memory = VX_ALLOC_ZEROED(sizeof(PlainFileReader));
  if (!memory) {
    FreeMemory(f);
    return nullptr;
  }
  auto* r = new (memory) PlainFileReader;
  if (f->useCache) {
    r->cache = static_cast<unsigned char*>(VX_ALLOC(kReadAheadCacheSize));
    if (!r->cache) {
      DestroyReader(r);
      FreeMemory(f);
      LogWrite(u"ファイル読み込みキャッシュ用メモリの確保に失敗しました\n");
      return nullptr;
    }
  }
  size_t n = 0;
  // Paths longer than 259 units are cut short so the terminator always fits.
  while (path[n] && n < 259) {
    r->path[n] = path[n];
    ++n;
  }
  r->path[n] = 0;
  try {
    r->thread = std::thread(ReaderLoop, r);
  } catch (...) {
    DestroyReader(r);
    FreeMemory(f);
    LogWrite(u"ファイルアクセス専用スレッドの作成に失敗しました\n");
    return nullptr;
  }
  Post(r, kCmdOpen);
  r->doneEvent.Wait();
  if (r->openFailed) {
    DestroyReader(r);
    FreeMemory(f);
    LogWrite(u"ファイルのオープンに失敗しました\n");
    return nullptr;
  }
  f->reader = r;
  f->position = 0;
  f->eof = 0;
  return f;
}

}  // namespace

PlainFile* PlainOpen(const char16_t* path, int useCache, int blocking, int async) {
  if (!path) return nullptr;
  auto* f = static_cast<PlainFile*>(VX_ALLOC_ZEROED(sizeof(PlainFile)));
  if (!f) return nullptr;
  // The memory is zeroed, and 0 would be a valid descriptor, so threaded files keep -1 instead.
  f->file = -1;
  f->useCache = useCache;
  f->async = async;
  f->threaded = (useCache != 0 || async != 0) ? 1 : 0;
  if (f->threaded) return OpenThreaded(f, path);
  f->file = vx::platform::OpenFileForRead(path);
  if (f->file < 0) {
    FreeMemory(f);
    return nullptr;
  }
  f->fileSize = vx::platform::FileSize(f->file);
  f->size = static_cast<int32_t>(static_cast<uint32_t>(f->fileSize));
  f->position = 0;
  f->eof = 0;
  return f;
}

int PlainClose(PlainFile* f) {
  if (!f) return -1;
  if (f->threaded) {
    PlainFileReader* r = f->reader;
    // The first wait lets any pending read finish, an asynchronous one included, before kCmdQuit
    // replaces the command.
    r->doneEvent.Wait();
    Post(r, kCmdQuit);
    r->doneEvent.Wait();
    DestroyReader(r);  // joins the thread: the wait for its exit
  } else {
    vx::platform::CloseFile(f->file);
  }
  FreeMemory(f);
  return 0;
}

int32_t PlainTell(PlainFile* f) { return f->position; }

// Origins 1 and 2 add the current position or the size; with size 100, origin 2 and offset -10,
// the target is 90. A target past the end is accepted, and the next read then reports the end.
int PlainSeek(PlainFile* f, int32_t offset, int origin) {
  int64_t target = offset;
  if (origin == 1) target += f->position;
  else if (origin == 2) target += static_cast<uint32_t>(f->size);
  if (target < 0 || target > INT32_MAX) return -1;  // no such file position
  if (f->threaded) {
    PlainFileReader* r = f->reader;
    r->doneEvent.Wait();
    r->seekPosition = target;
    Post(r, kCmdSeek);
  }
  f->position = static_cast<int32_t>(target);
  f->eof = 0;
  return 0;
}

size_t PlainRead(void* buffer, size_t elementSize, size_t count, PlainFile* f) {
  if (elementSize == 0) return 0;
  uint32_t size = static_cast<uint32_t>(f->size);
  uint32_t position = static_cast<uint32_t>(f->position);
  // A position at or beyond the end (a seek may go there) reads as the end.
  if (position >= size) {
    f->eof = 1;
    return 0;
  }
  // Zero elements: no read is posted to a reader thread and nothing moves.
  if (count == 0) return 0;
  size_t left = size - position;
  // The first test rejects counts whose product could overflow before the multiplication is done.
  // With size 100, position 90, elementSize 4 and count 5, left is 10, so count becomes 2 and 8
  // bytes are read.
  if (count > left / elementSize + 1 || elementSize * count > left) {
    count = left / elementSize;
    if (count == 0) {
      f->eof = 1;
      return 0;
    }
  }
  size_t bytes = elementSize * count;
  // Threaded reads advance the position and return the full count without waiting for the bytes
  // read. An asynchronous read returns even before its data has arrived, and PlainIdleCheck
  // reports 1 once it is done.
  if (f->threaded) {
    PlainFileReader* r = f->reader;
    r->doneEvent.Wait();
    r->readDestination = static_cast<unsigned char*>(buffer);
    r->readPosition = position;
    r->readBytes = static_cast<int64_t>(bytes);
    Post(r, kCmdRead);
    if (!f->async) r->doneEvent.Wait();
    f->position = static_cast<int32_t>(position + bytes);
    return count;
  }
  // The position moves by the bytes actually read: a file that shrank since it was opened
  // delivers less than its recorded size, and a read that then finds no whole element
  // reports the end, so a reader waiting for it does not read on forever.
  int64_t got = ReadFileInPieces(f->file, buffer, bytes, position);
  if (got < 0) return 0;
  f->position = static_cast<int32_t>(position + static_cast<uint64_t>(got));
  size_t elements = static_cast<size_t>(got) / elementSize;
  if (elements == 0) f->eof = 1;
  return elements;
}

// The end is reported as -1 and anything else as 0.
int PlainEof(PlainFile* f) { return f->eof ? -1 : 0; }

int PlainIdleCheck(PlainFile* f) {
  if (!f->threaded) return 1;
  // The read is complete when doneEvent is set, because no command is then pending on the reader
  // thread.
  return f->reader->doneEvent.IsSet() ? 1 : 0;
}

}  // namespace vx::files
