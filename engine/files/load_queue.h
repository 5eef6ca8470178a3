// The asynchronous load queue: up to 32768 queued load requests performed by 32 worker
// threads (at most maxRunning at once), and the list through which workers hand work
// that must run on the main thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vx::files {

constexpr int kLoadWorkerCount = 32;
constexpr int kLoadRequestSlots = 32768;
constexpr int kMainThreadRequestSlots = 32768;

struct LoadRequest;
using LoadPerform = void (*)(LoadRequest* request);

struct LoadRequest {
  int slot;
  int running;
  int32_t queueTime;
  char name[32];
  LoadPerform perform;
  size_t paramSize;
  // Packed parameter bytes follow the header.
  unsigned char* Params() { return reinterpret_cast<unsigned char*>(this + 1); }
};

// Packing runs twice with the same calls: with a null buffer to add up the size, then into
// the request's parameter bytes.
struct LoadPacker {
  unsigned char* out;  // null while sizing
  size_t size;
};
struct LoadUnpacker {
  const unsigned char* in;
  const unsigned char* end;
};

// A request with room for paramBytes of parameters; null (and a log line) when memory runs out.
LoadRequest* AllocLoadRequest(size_t paramBytes);
void FreeLoadRequest(LoadRequest* request);
// Blobs carry a 16-bit length counting its own two bytes (at most 65533 data bytes).
void PackBlob(LoadPacker* packer, const void* data, size_t size);
void PackInt(LoadPacker* packer, int32_t value);
void PackString(LoadPacker* packer, const char16_t* text);  // null packs as a bare length
// The readers return null / 0 when the packed bytes run out.
const void* UnpackBlob(LoadUnpacker* unpacker, size_t* size);
int32_t UnpackInt(LoadUnpacker* unpacker);
const char16_t* UnpackString(LoadUnpacker* unpacker);  // null for a packed null
LoadUnpacker BeginUnpack(LoadRequest* request);

// Queues a request (the queue owns it from here). Returns 0.
int QueueLoadRequest(LoadRequest* request, const char* name);
// 0; -1 for an empty slot; -2 when running and onlyIfWaiting is set.
int CancelLoadRequest(int slot, int onlyIfWaiting);
int PendingLoadCount();
// Resumes one suspended worker unless maxRunning + extra already run: a busy worker whose
// request was queued first, else the one suspended longest. Returns 0.
int ResumeOneWorker(int extra);
int LoadMaxRunning();
int LoadRunningCount();

struct MainThreadRequest;
using MainThreadPerform = int (*)(MainThreadRequest* request);
struct MainThreadRequest {
  MainThreadPerform perform;
  int worker;
  int result;
  void* arguments;  // the caller's own
};
// From a worker only: hands the request to the main thread and waits suspended; returns its result.
int PostToMainThread(MainThreadRequest* request);

}  // namespace vx::files
