// The tracked allocator: every block carries a guarded prefix (source name, ID, line, size
// and the list links) and two copies of it, one before and one after the user bytes, so
// that overwritten bookkeeping is caught and every live block can be listed.
//
// Links are 8 bytes wide here, so the guarded prefix is 40 bytes rather than 32: every
// field, both links included, stays under guard. A block is prefix (40), guard copy 1 (40),
// user bytes (size; 16-byte aligned at offset 80), guard copy 2 (40).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/debug_output.h"
#include "platform/heap.h"
#include "platform/text.h"
#include "core/engine_state.h"
#include "core/memory.h"
#include "core/format.h"
#include "vexil.h"

namespace {

struct MemoryBlockHeader {
  char name[16];
  uint16_t id;
  uint16_t line;
  uint32_t size;
  MemoryBlockHeader* next;  // the block allocated before this one
  MemoryBlockHeader* prev;  // the block allocated after this one
};
static_assert(sizeof(MemoryBlockHeader) == 40);

constexpr size_t kPrefix = sizeof(MemoryBlockHeader);
constexpr size_t kUserOffset = 2 * kPrefix;
constexpr size_t kOverhead = 3 * kPrefix;

struct alignas(16) EndMarker {
  unsigned char bytes[kUserOffset + kPrefix];
};

struct AllocatorState {
  MemoryBlockHeader* head = nullptr;
  EndMarker endMarker{};
  uint32_t totalBytes = 0;   // the logged total, 32 bits wide as the dump prints it
  uint64_t liveBytes = 0;    // the same total without wrapping, for judging a header's size
  int32_t blockCount = 0;
  uint16_t nextId = 0;
};

// The allocator's one re-entrant lock (the log writer, called with it held, allocates).
// Constant-initialised, so it is usable before any constructor runs.
std::recursive_mutex g_lock;
std::recursive_mutex& Lock() { return g_lock; }

AllocatorState g_state;  // constant-initialised
AllocatorState& State() { return g_state; }

MemoryBlockHeader* EndMarkerHeader() { return reinterpret_cast<MemoryBlockHeader*>(State().endMarker.bytes); }

unsigned char* Bytes(MemoryBlockHeader* h) { return reinterpret_cast<unsigned char*>(h); }
unsigned char* UserBytes(MemoryBlockHeader* h) { return Bytes(h) + kUserOffset; }
MemoryBlockHeader* HeaderOf(void* user) {
  return reinterpret_cast<MemoryBlockHeader*>(static_cast<unsigned char*>(user) - kUserOffset);
}

// The end marker is never verified, so its guard copies are not kept.
void WriteGuards(MemoryBlockHeader* h) {
  if (!h || h == EndMarkerHeader()) return;
  std::memcpy(Bytes(h) + kPrefix, h, kPrefix);
  std::memcpy(UserBytes(h) + h->size, h, kPrefix);
}

void SetName(MemoryBlockHeader* h, const char* name) {
  std::memset(h->name, 0xA5, sizeof h->name);
  if (!name) name = "";
  size_t len = std::strlen(name);
  if (len >= 15) name += len - 15, len = 15;
  std::memcpy(h->name, name, len);
  h->name[len] = 0;
}

// One block line: size, kilobytes, name, line, ID and address, optionally with the first
// bytes of the user data shown as characters and as hex (no more than sampleLimit of them,
// for a block whose recorded size cannot be trusted), after a label. The line goes out in
// one write, so another thread's line never lands between the label and the block.
void LogBlockLine(const MemoryBlockHeader* h, const unsigned char* userBytes, bool withData,
                  uint32_t sampleLimit = UINT32_MAX, const char16_t* label = u"") {
  char16_t name[32];
  size_t nameLen = strnlen(h->name, 15);
  vx::platform::CodePageToUtf16(vx::NarrowCodePage(), h->name, nameLen, name, 32);

  char16_t line[256];
  size_t n = vx::FormatText(line, 256, u"%s\tsize:%10d(%10.3fkb)  file:%-26s  line:%-5d  ID:%-5d  addr:%08x",
                            label, static_cast<int>(h->size), static_cast<double>(h->size) / 1024.0, name,
                            static_cast<int>(h->line), static_cast<int>(h->id),
                            static_cast<unsigned>(reinterpret_cast<uintptr_t>(userBytes)));
  if (withData) {
    size_t count = h->size < 16 ? h->size : 16;
    if (count > sampleLimit) count = sampleLimit;
    n += vx::FormatText(line + n, 256 - n, u"  data:<");
    for (size_t i = 0; i < count; ++i) line[n++] = userBytes[i] < 0x20 ? u'.' : char16_t(userBytes[i]);
    n += vx::FormatText(line + n, 256 - n, u"> [");
    for (size_t i = 0; i < count; ++i) n += vx::FormatText(line + n, 256 - n, u"%02x ", userBytes[i]);
    if (line[n - 1] == u' ') --n;
    line[n++] = u']';
  }
  line[n++] = u'\n';
  line[n] = 0;
  LogWrite(line);
}

// One line of 40 prefix bytes after its label; without bytes (a copy that could not be
// located) each byte shows as "--".
void LogPrefixBytes(const char16_t* label, const unsigned char* b) {
  char16_t line[256];
  size_t n = vx::FormatText(line, 256, u"%s", label);
  for (size_t i = 0; i < kPrefix; ++i) {
    const char16_t* sep = i == 0 ? u"" : (i % 16 == 0) ? u"    " : (i % 4 == 0) ? u"  " : u" ";
    if (b) n += vx::FormatText(line + n, 256 - n, u"%s%02x", sep, b[i]);
    else n += vx::FormatText(line + n, 256 - n, u"%s--", sep);
  }
  LogWriteFormat(u"%s", line);
}

inline uint64_t Word(const void* p, size_t i) {
  uint64_t v;
  std::memcpy(&v, static_cast<const unsigned char*>(p) + 8 * i, 8);
  return v;
}

inline bool SamePrefix(const void* a, const void* b) {
  static_assert(kPrefix == 40);
  return ((Word(a, 0) ^ Word(b, 0)) | (Word(a, 1) ^ Word(b, 1)) | (Word(a, 2) ^ Word(b, 2)) |
          (Word(a, 3) ^ Word(b, 3)) | (Word(a, 4) ^ Word(b, 4))) == 0;
}

inline uint32_t SizeField(const unsigned char* record) {
  uint32_t size;
  std::memcpy(&size, record + offsetof(MemoryBlockHeader, size), sizeof size);
  return size;
}

// Whether a link may be followed: a user-space address, aligned as every header is. A
// link overwritten with a repeated byte (other than zero, which is null) is never one.
inline bool FollowableLink(const MemoryBlockHeader* p) {
  const auto address = reinterpret_cast<uintptr_t>(p);
  return address >= 4096 && address < (uintptr_t{1} << 47) && address % alignof(MemoryBlockHeader) == 0;
}

// Whether the header is genuine by the allocator's own bookkeeping: its neighbours link
// back to it and its size fits in the live total. Bytes written before a block reach its
// header before the heap's record of the block, so the heap is asked about a block (whose
// record a damaged header may hide a smashed one behind) only when this holds.
inline bool LinkedHeader(MemoryBlockHeader* h) {
  const AllocatorState& s = State();
  if (h->size > s.liveBytes) return false;
  if (!FollowableLink(h->next) || h->next->prev != h) return false;
  if (!h->prev) return s.head == h;
  return FollowableLink(h->prev) && h->prev->next == h;
}

// Whether a block of this user size fits the heap block h lies in, so that its guard copy
// 2 can be read without leaving the block. The heap is asked only about a linked header.
inline bool FitsHeapBlock(MemoryBlockHeader* h, uint32_t size) {
  if (!LinkedHeader(h)) return false;
  size_t capacity = vx::platform::HeapBlockCapacity(h);
  return capacity >= kOverhead && size <= capacity - kOverhead;
}

// Guard copy 2 of a damaged block, located only through a size that two of the three
// records agree on and that lies inside the heap block; null when there is none. A size
// taken from one damaged record alone could point anywhere.
unsigned char* LocateSecondCopy(MemoryBlockHeader* h, const unsigned char* copy1) {
  uint32_t fromPrefix = SizeField(Bytes(h));
  uint32_t fromCopy1 = SizeField(copy1);
  if (fromPrefix == fromCopy1) return FitsHeapBlock(h, fromPrefix) ? UserBytes(h) + fromPrefix : nullptr;
  for (uint32_t size : {fromPrefix, fromCopy1}) {
    if (FitsHeapBlock(h, size) && SizeField(UserBytes(h) + size) == size) return UserBytes(h) + size;
  }
  return nullptr;
}

// The full report and termination, kept out of line so the intact case stays short.
[[noreturn]] __attribute__((noinline)) void ReportCorruptBlock(MemoryBlockHeader* h);

inline void CheckMemoryBlock(MemoryBlockHeader* h) {
  // Guard copy 2 is found through the size, which is trusted only while copy 1 agrees
  // with the prefix and the size stays inside the heap block.
  unsigned char* copy1 = Bytes(h) + kPrefix;
  if (SamePrefix(copy1, h) && FitsHeapBlock(h, h->size) && SamePrefix(UserBytes(h) + h->size, h)) [[likely]]
    return;
  ReportCorruptBlock(h);
}

void ReportCorruptBlock(MemoryBlockHeader* h) {
  unsigned char* copy1 = Bytes(h) + kPrefix;
  unsigned char* copy2 = LocateSecondCopy(h, copy1);
  LogWrite(u"以下のメモリ確保情報が破損しました、強制終了します\n");
  LogPrefixBytes(u"HEAD  BASE:", Bytes(h));
  LogPrefixBytes(u"HEAD TEMP1:", copy1);
  LogPrefixBytes(u"HEAD TEMP2:", copy2);
  // The data sample stays inside the user bytes: their size is known only with copy 2.
  LogBlockLine(h, UserBytes(h), true, copy2 ? static_cast<uint32_t>(copy2 - UserBytes(h)) : 0);
  LogBlockLine(reinterpret_cast<MemoryBlockHeader*>(copy1), copy1 + kUserOffset, false);
  if (copy2) LogBlockLine(reinterpret_cast<MemoryBlockHeader*>(copy2), copy2 + kUserOffset, false);
  vx::platform::TerminateProcessNow(-1);
}

}  // namespace

namespace {

// A block from the heap, its user bytes zero when asked. Zeroed blocks come from calloc,
// which knows which of its memory is fresh from the system and so already zero: a large
// texture or buffer is not written through once just to clear it, and the pages of it
// that nothing ever writes are never touched at all.
void* AllocBlock(size_t size, const char* sourceName, int line, bool zeroed) {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  AllocatorState& s = State();
  if (size > UINT32_MAX - kOverhead) {
    DumpMemoryBlocks();
    CheckMemoryBlocks();
    return nullptr;
  }
  auto* h = static_cast<MemoryBlockHeader*>(zeroed ? std::calloc(1, size + kOverhead) : std::malloc(size + kOverhead));
  if (!h) {
    DumpMemoryBlocks();
    CheckMemoryBlocks();
    return nullptr;
  }
  SetName(h, sourceName);
  h->size = static_cast<uint32_t>(size);
  h->line = static_cast<uint16_t>(line);
  h->id = s.nextId++;
  if (!s.head) s.head = EndMarkerHeader();
  s.head->prev = h;
  h->next = s.head;
  h->prev = nullptr;
  s.head = h;
  WriteGuards(h);
  WriteGuards(h->next);
  s.totalBytes += static_cast<uint32_t>(size);
  s.liveBytes += size;
  s.blockCount += 1;
  if (size == 0) {
    LogBlockLine(h, UserBytes(h), true, UINT32_MAX, u"mem alloc  ");
  }
  return UserBytes(h);
}

}  // namespace

void* AllocMemory(size_t size, const char* sourceName, int line) { return AllocBlock(size, sourceName, line, false); }

void* AllocMemoryZeroed(size_t size, const char* sourceName, int line) {
  return AllocBlock(size, sourceName, line, true);
}

void* ReallocMemory(void* memory, size_t size, const char* sourceName, int line) {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  if (!memory) return AllocMemory(size, sourceName, line);
  AllocatorState& s = State();
  MemoryBlockHeader* old = HeaderOf(memory);
  CheckMemoryBlock(old);
  uint32_t oldSize = old->size;
  bool wasHead = s.head == old;
  MemoryBlockHeader* h = old;
  if (size != oldSize) {
    if (size > UINT32_MAX - kOverhead) {
      DumpMemoryBlocks();
      return nullptr;
    }
    h = static_cast<MemoryBlockHeader*>(std::realloc(old, size + kOverhead));
    if (!h) {
      DumpMemoryBlocks();
      return nullptr;
    }
    if (size > oldSize) std::memset(UserBytes(h) + oldSize, 0, size - oldSize);
  }
  SetName(h, sourceName);
  h->line = static_cast<uint16_t>(line);
  h->id = s.nextId++;
  if (h->next) h->next->prev = h;
  if (h->prev) h->prev->next = h;
  if (wasHead) s.head = h;
  s.totalBytes = s.totalBytes - oldSize + static_cast<uint32_t>(size);
  s.liveBytes = s.liveBytes - oldSize + size;
  h->size = static_cast<uint32_t>(size);
  WriteGuards(h);
  WriteGuards(h->next);
  WriteGuards(h->prev);
  if (size == 0) {
    LogBlockLine(h, UserBytes(h), true, UINT32_MAX, u"mem realloc  ");
  }
  return UserBytes(h);
}

void FreeMemory(void* memory) {
  if (!memory) return;
  std::lock_guard<std::recursive_mutex> guard(Lock());
  AllocatorState& s = State();
  MemoryBlockHeader* h = HeaderOf(memory);
  CheckMemoryBlock(h);
  s.totalBytes -= h->size;
  s.liveBytes -= h->size;
  s.blockCount -= 1;
  if (h->next) h->next->prev = h->prev;
  if (h->prev) h->prev->next = h->next;
  if (s.head == h) s.head = h->next;
  WriteGuards(h->prev);
  WriteGuards(h->next);
  if (h->size == 0) {
    LogBlockLine(h, UserBytes(h), true, UINT32_MAX, u"mem free  ");
  }
  std::free(h);
}

int CheckMemoryBlocks() {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  for (MemoryBlockHeader* h = State().head; h && h != EndMarkerHeader(); h = h->next) CheckMemoryBlock(h);
  return 0;
}

uint64_t vx::TrackedBytes() {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  return State().liveBytes;
}

void LogMemoryTotals() {
  std::lock_guard<std::recursive_mutex> guard(Lock());  // other threads may be allocating
  const AllocatorState& s = State();
  LogWriteFormat(u"\tTotal size:%d(%.3fkb)  Alloc num:%d", static_cast<int>(s.totalBytes),
                 static_cast<double>(s.totalBytes) / 1024.0, s.blockCount);
}

void DumpMemoryBlocks() {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  LogWrite(u"\n");
  LogWrite(u"Alloc memory dump\n");
  for (MemoryBlockHeader* h = State().head; h && h != EndMarkerHeader(); h = h->next) LogBlockLine(h, UserBytes(h), true);
  LogMemoryTotals();
  LogWrite(u"\n");
}
