// The archive-aware file layer: the StreamFunctions table and its built-in set, the
// 32768-slot table of open files, archive lookup by path, plain and memory StreamOps.
//
// On this platform there are no drive letters and no network paths. A path that starts
// with '/' or '\' (any number of them) is absolute from the root; anything else, including
// "C:\x", is relative to the current directory. Lookups upper-case ASCII letters; the
// platform file layer then finds "data.KQA" or "data/" for "DATA.KQA" or "DATA/".
#include <cstring>
#include <mutex>
#include <new>

#include "files/archive.h"
#include "vexil.h"
#include "files/files.h"
#include "files/plain_file.h"
#include "files/stream_layer.h"
#include "platform/files.h"
#include "platform/text.h"
#include "core/engine_state.h"
#include "core/handle.h"

namespace vx::files {

namespace {

struct OpenFileSlot {
  int isArchive;
  PlainFile* plain;
  int archiveIndex;
  ArchiveStream stream;
};

std::recursive_mutex g_lock;
OpenFileSlot* g_slots[kOpenFileSlots];
int g_openCount = 0;
int g_lowestFree = 0;

// The last archive found: its lookup name, the length of the directory it stands for, its index.
std::u16string g_lastArchiveName;
size_t g_lastArchivePrefix = 0;
int g_lastArchiveIndex = -1;

StreamFunctions g_functions{};
bool g_functionsSet = false;

inline bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

inline char16_t Upper(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

// Appends the components of path to result (which starts as an absolute directory without
// a trailing separator, "" meaning the root), applying "." and "..".
void AppendComponents(std::u16string* result, const char16_t* path, bool upper) {
  const char16_t* p = path;
  while (*p) {
    while (IsSeparator(*p)) ++p;
    if (!*p) break;
    std::u16string component;
    while (*p && !IsSeparator(*p)) {
      // A surrogate pair is copied as it stands.
      if (*p >= 0xD800 && *p <= 0xDBFF && p[1]) {
        component += *p++;
        component += *p++;
        continue;
      }
      component += upper ? Upper(*p) : *p;
      ++p;
    }
    if (component == u".") continue;
    if (component == u"..") {
      size_t cut = result->rfind(u'/');
      if (cut != std::u16string::npos) result->resize(cut);
      continue;
    }
    *result += u'/';
    *result += component;
  }
}

std::u16string BuildPath(const char16_t* path, const char16_t* baseDir, bool upper) {
  std::u16string base = baseDir ? std::u16string(baseDir) : vx::platform::CurrentDirectory();
  for (char16_t& c : base)
    if (c == u'\\') c = u'/';
  std::u16string result;
  if (path && IsSeparator(path[0])) {
    result.clear();  // from the root
  } else {
    AppendComponents(&result, base.c_str(), upper);
  }
  if (path) AppendComponents(&result, path, upper);
  if (result.empty()) result = u"/";
  return result;
}

void InitLayer() {
  if (!g_functionsSet) SetStreamFunctions(nullptr);
}

OpenFileSlot* SlotOf(FileHandle handle) {
  uint32_t index = handle & kFileHandleSlotMask;
  if (index >= static_cast<uint32_t>(kOpenFileSlots)) return nullptr;
  return g_slots[index];
}

// ---- The built-in archive-aware functions ----

FileHandle LayerOpen(const char16_t* path, int useCache, int blocking, int async) {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  if (!path) return 0;
  if (g_openCount >= kOpenFileSlots) {
    LogWrite(u"同時に開けるファイルの数が限界を超えました\n");
    return 0;
  }
  int index = g_lowestFree;
  while (index < kOpenFileSlots && g_slots[index]) ++index;
  if (index >= kOpenFileSlots) {
    LogWrite(u"同時に開けるファイルの数が限界を超えました\n");
    return 0;
  }
  auto* slot = static_cast<OpenFileSlot*>(VX_ALLOC_ZEROED(sizeof(OpenFileSlot)));
  if (!slot) {
    LogWrite(u"ファイルの情報を格納するメモリの確保に失敗しました\n");
    return 0;
  }
  std::string remainder;
  int archive = FindArchiveForPath(path, &remainder, nullptr);
  if (archive >= 0) {
    slot->isArchive = 1;
    slot->archiveIndex = archive;
    if (OpenArchiveStream(&slot->stream, ArchiveAt(archive), remainder.c_str(), async) != 0) {
      // Beneath an existing archive the plain file system is not tried.
      ReleaseArchiveReference(archive);
      FreeMemory(slot);
      return 0;
    }
  } else {
    slot->plain = PlainOpen(path, useCache, 1, async);
    if (!slot->plain) {
      FreeMemory(slot);
      return 0;
    }
  }
  g_slots[index] = slot;
  ++g_openCount;
  g_lowestFree = index + 1;
  return kFileHandleTag | static_cast<uint32_t>(index);
}

int LayerClose(FileHandle handle) {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  OpenFileSlot* slot = SlotOf(handle);
  if (!slot) return -1;
  if (slot->isArchive) {
    ReleaseArchiveReference(slot->archiveIndex);
    CloseArchiveStream(&slot->stream);
  } else {
    PlainClose(slot->plain);
  }
  int index = static_cast<int>(handle & kFileHandleSlotMask);
  g_slots[index] = nullptr;
  FreeMemory(slot);
  --g_openCount;
  if (index < g_lowestFree) g_lowestFree = index;
  return 0;
}

int32_t LayerTell(FileHandle handle) {
  OpenFileSlot* slot = SlotOf(handle);
  if (!slot) return -1;
  return slot->isArchive ? ArchiveTell(&slot->stream) : PlainTell(slot->plain);
}

int LayerSeek(FileHandle handle, int32_t offset, int origin) {
  OpenFileSlot* slot = SlotOf(handle);
  if (!slot) return -1;
  return slot->isArchive ? ArchiveSeek(&slot->stream, offset, origin) : PlainSeek(slot->plain, offset, origin);
}

size_t LayerRead(void* buffer, size_t elementSize, size_t count, FileHandle handle) {
  OpenFileSlot* slot = SlotOf(handle);
  if (!slot) return static_cast<size_t>(-1);
  if (!slot->isArchive) return PlainRead(buffer, elementSize, count, slot->plain);
  if (elementSize == 0) return 0;
  // Only whole elements are taken, as from a plain file: a partial element left at the end
  // stays unread (and the read reports the end) rather than being consumed and dropped.
  int32_t position = ArchiveTell(&slot->stream);
  size_t left = slot->stream.entry.dataSize > uint32_t(position) ? slot->stream.entry.dataSize - uint32_t(position) : 0;
  if (left > 0 && count > left / elementSize) {
    count = left / elementSize;
    if (count == 0) {
      slot->stream.eof = 1;
      return 0;
    }
  }
  return ArchiveRead(&slot->stream, buffer, elementSize * count) / elementSize;
}

int LayerEof(FileHandle handle) {
  OpenFileSlot* slot = SlotOf(handle);
  if (!slot) return -1;
  return slot->isArchive ? ArchiveEof(&slot->stream) : PlainEof(slot->plain);
}

int LayerIdleCheck(FileHandle handle) {
  OpenFileSlot* slot = SlotOf(handle);
  if (!slot) return -1;
  return slot->isArchive ? ArchiveIdleCheck(&slot->stream) : PlainIdleCheck(slot->plain);
}

int LayerChDir(const char16_t* path) {
  vx::platform::ChangeDirectory(path);
  return 0;
}

int LayerGetDir(char16_t* buffer) {
  if (!buffer) return 0;
  std::u16string dir = vx::platform::CurrentDirectory();
  size_t n = dir.size() < 255 ? dir.size() : 255;
  std::memcpy(buffer, dir.data(), n * sizeof(char16_t));
  buffer[n] = 0;
  return 0;
}

// Directory searches: a small table of search records; the handle is 0x40000000 | index.
struct FindRecord {
  int isArchive;
  int archiveIndex;
  void* search;
};
constexpr int kFindSlots = 4096;
constexpr intptr_t kFindTag = 0x40000000;
FindRecord* g_finds[kFindSlots];

void FillFromPlatform(const vx::platform::DirEntryInfo& info, FindData* out) {
  if (!out) return;
  std::memset(out, 0, sizeof(*out));
  size_t n = info.name.size() < 259 ? info.name.size() : 259;
  std::memcpy(out->name, info.name.data(), n * sizeof(char16_t));
  out->isDirectory = info.isDirectory ? 1 : 0;
  out->sizeLow = static_cast<uint32_t>(info.size);
  out->sizeHigh = static_cast<uint32_t>(info.size >> 32);
  int32_t parts[6];
  vx::platform::LocalTimeParts(info.creationTime, parts);
  out->creationTime = DateData{parts[0], parts[1], parts[2], parts[3], parts[4], parts[5]};
  vx::platform::LocalTimeParts(info.lastWriteTime, parts);
  out->lastWriteTime = DateData{parts[0], parts[1], parts[2], parts[3], parts[4], parts[5]};
}

FindRecord* FindOf(intptr_t find) {
  if ((find & ~intptr_t(0xFFFF)) != kFindTag) return nullptr;
  intptr_t index = find & 0xFFFF;
  return index < kFindSlots ? g_finds[index] : nullptr;
}

intptr_t LayerFindFirst(const char16_t* pattern, FindData* out) {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  if (!pattern) return -1;
  int index = 0;
  while (index < kFindSlots && g_finds[index]) ++index;
  if (index == kFindSlots) return -1;
  auto* record = static_cast<FindRecord*>(VX_ALLOC_ZEROED(sizeof(FindRecord)));
  if (!record) return -1;
  std::string remainder;
  int archive = FindArchiveForPath(pattern, &remainder, nullptr);
  if (archive >= 0) {
    record->isArchive = 1;
    record->archiveIndex = archive;
    record->search = ArchiveFindFirst(ArchiveAt(archive), remainder.c_str(), out);
    if (!record->search) {
      ReleaseArchiveReference(archive);
      FreeMemory(record);
      return -1;
    }
  } else {
    vx::platform::DirEntryInfo info;
    record->search = vx::platform::FindFirstEntry(pattern, &info);
    if (!record->search) {
      FreeMemory(record);
      return -1;
    }
    FillFromPlatform(info, out);
  }
  g_finds[index] = record;
  return kFindTag | index;
}

int LayerFindNext(intptr_t find, FindData* out) {
  FindRecord* record = FindOf(find);
  if (!record) return -1;
  if (record->isArchive) return ArchiveFindNext(static_cast<ArchiveSearch*>(record->search), out);
  vx::platform::DirEntryInfo info;
  if (!vx::platform::FindNextEntry(record->search, &info)) return -1;
  FillFromPlatform(info, out);
  return 0;
}

int LayerFindClose(intptr_t find) {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  FindRecord* record = FindOf(find);
  if (!record) return 0;
  if (record->isArchive) {
    ArchiveFindClose(static_cast<ArchiveSearch*>(record->search));
    ReleaseArchiveReference(record->archiveIndex);
  } else {
    vx::platform::FindCloseEntry(record->search);
  }
  g_finds[find & 0xFFFF] = nullptr;
  FreeMemory(record);
  return 0;
}

const StreamFunctions kBuiltInFunctions = {LayerOpen,    LayerClose,  LayerTell,     LayerSeek,
                                           LayerRead,    LayerEof,    LayerIdleCheck, LayerChDir,
                                           LayerGetDir,  LayerFindFirst, LayerFindNext, LayerFindClose};

// ---- StreamOps over the current StreamFunctions ----

int32_t FileOpsTell(uintptr_t h) { return GetStreamFunctions()->Tell(static_cast<FileHandle>(h)); }
int FileOpsSeek(uintptr_t h, int32_t offset, int origin) {
  return GetStreamFunctions()->Seek(static_cast<FileHandle>(h), offset, origin);
}
size_t FileOpsRead(void* buffer, size_t elementSize, size_t count, uintptr_t h) {
  return GetStreamFunctions()->Read(buffer, elementSize, count, static_cast<FileHandle>(h));
}
int FileOpsEof(uintptr_t h) { return GetStreamFunctions()->Eof(static_cast<FileHandle>(h)); }
int FileOpsIdleCheck(uintptr_t h) { return GetStreamFunctions()->IdleCheck(static_cast<FileHandle>(h)); }
int FileOpsClose(uintptr_t h) { return GetStreamFunctions()->Close(static_cast<FileHandle>(h)); }

// ---- StreamOps over a MemoryStream ----

int32_t MemoryTell(uintptr_t h) { return reinterpret_cast<MemoryStream*>(h)->position; }

int MemorySeek(uintptr_t h, int32_t offset, int origin) {
  auto* m = reinterpret_cast<MemoryStream*>(h);
  int64_t target = offset;
  if (origin == 1) target += m->position;
  else if (origin == 2) target += m->size;
  if (target < 0) target = 0;
  if (target > m->size) target = m->size;
  m->position = static_cast<int32_t>(target);
  m->eof = 0;
  return 0;
}

size_t MemoryRead(void* buffer, size_t elementSize, size_t count, uintptr_t h) {
  auto* m = reinterpret_cast<MemoryStream*>(h);
  if (m->position >= m->size) {
    m->eof = 1;
    return 0;
  }
  // Nothing asked for: nothing copied and the position stays. (A short final element is
  // handed over as one below only when at least one element was asked for.)
  if (elementSize == 0 || count == 0) return 0;
  size_t left = static_cast<size_t>(m->size - m->position);
  if (count > left / elementSize) count = left / elementSize;
  if (count != 0) {
    // A copy cut short by a quit request hands over the whole elements it holds.
    count = CopyInPieces(buffer, m->data + m->position, elementSize * count) / elementSize;
    m->position += static_cast<int32_t>(elementSize * count);
    m->eof = 0;
    return count;
  }
  // Less than one element left: hand over what remains as one (short) element.
  std::memcpy(buffer, m->data + m->position, left);
  m->position = m->size;
  m->eof = 0;
  return 1;
}

int MemoryEof(uintptr_t h) { return reinterpret_cast<MemoryStream*>(h)->eof; }
int MemoryIdleCheck(uintptr_t) { return 1; }
int MemoryClose(uintptr_t h) {
  FreeMemory(reinterpret_cast<MemoryStream*>(h));
  return 0;
}

const StreamOps kFileOps = {FileOpsTell, FileOpsSeek, FileOpsRead, FileOpsEof, FileOpsIdleCheck, FileOpsClose};
const StreamOps kMemoryOps = {MemoryTell, MemorySeek, MemoryRead, MemoryEof, MemoryIdleCheck, MemoryClose};

// ---- The "ファイル" Handle type ----

struct FileHandleRecord {
  HandleRecord header;
  FileHandle file;
};

HandleManager g_fileHandles;
constexpr int32_t kFileHandleTypeCode = 17 << 26;

int32_t DeleteFileHandleRecord(HandleRecord* record) {
  auto* r = reinterpret_cast<FileHandleRecord*>(record);
  if (r->file) GetStreamFunctions()->Close(r->file);
  r->file = 0;
  return 0;
}

}  // namespace

// ---- Paths ----

std::u16string BuildArchiveLookupPath(const char16_t* path) { return BuildPath(path, nullptr, true); }

int ConvertFullPath(const char16_t* path, char16_t* out, size_t capacity, const char16_t* baseDir) {
  if (!out || capacity == 0) return -1;
  // Without a base the current directory is the one the current file functions report
  // (a replaced table may keep its own).
  char16_t current[257] = {};
  if (!baseDir) {
    const StreamFunctions* functions = GetStreamFunctions();
    if (functions->GetDir) functions->GetDir(current);
    current[256] = 0;
    baseDir = current;
  }
  std::u16string full = BuildPath(path, baseDir, false);
  if (full.size() + 1 > capacity) {
    out[0] = 0;
    return -1;
  }
  std::memcpy(out, full.c_str(), (full.size() + 1) * sizeof(char16_t));
  return 0;
}

int FindArchiveForPath(const char16_t* path, std::string* remainder, std::u16string* archivePath) {
  std::u16string full = BuildArchiveLookupPath(path);
  int index = -1;
  // The same path with its letter case kept: upper-casing changes no lengths, so its
  // separators stand where full's do. Archives are opened by it (found without a caseless
  // search when the caller wrote the names as they are on disk) and known by full's name.
  std::u16string kept = BuildPath(path, nullptr, false);
  if (kept.size() != full.size()) kept = full;
  size_t restAt = 0;
  size_t n = g_lastArchivePrefix;
  if (g_lastArchiveIndex >= 0 && n > 0 && full.size() > n && full.compare(0, n, g_lastArchiveName, 0, n) == 0 &&
      IsSeparator(full[n])) {
    index = AcquireArchive(g_lastArchiveIndex, g_lastArchiveName.c_str());
    if (index < 0) return -1;
    restAt = n + 1;
  } else {
    // Walk from the root: the archive nearest the root wins; the last component (the file
    // itself) is never taken as an archive.
    size_t start = 1;  // past the leading '/'
    while (start < full.size()) {
      size_t end = full.find(u'/', start);
      if (end == std::u16string::npos) return -1;
      if (end == start) return -1;
      std::u16string name = full.substr(0, end) + u".KQA";
      std::u16string openName = kept.substr(0, end) + u".KQA";
      int found = AcquireArchive(-1, name.c_str(), openName.c_str());
      if (found >= 0) {
        g_lastArchiveName = name;
        g_lastArchivePrefix = end;
        g_lastArchiveIndex = found;
        index = found;
        restAt = end + 1;
        break;
      }
      start = end + 1;
    }
    if (index < 0) return -1;
  }
  ArchiveState* state = ArchiveAt(index);
  std::u16string rest = full.substr(restAt);
  if (remainder && !vx::platform::Utf16ToCodePage(ArchiveCodePage(state), rest.c_str(), remainder)) {
    remainder->assign("\x01?");  // a name the archive cannot hold: no entry has it
  }
  if (archivePath) *archivePath = state->path;
  return index;
}

void ForgetLastArchive() {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  g_lastArchiveName.clear();
  g_lastArchivePrefix = 0;
  g_lastArchiveIndex = -1;
}

int64_t GetOpenFileSize(FileHandle handle) {
  const StreamFunctions* functions = GetStreamFunctions();
  if (functions->Open != LayerOpen) {
    // Another table's handles are its own: its seek and tell are all there is to ask.
    const int32_t at = functions->Tell(handle);
    if (at < 0 || functions->Seek(handle, 0, kSeekEnd) != 0) return -1;
    const int32_t size = functions->Tell(handle);
    functions->Seek(handle, at, kSeekSet);
    return size;
  }
  OpenFileSlot* slot = SlotOf(handle);
  if (!slot || (handle & ~kFileHandleSlotMask) != kFileHandleTag) return -1;
  return slot->isArchive ? int64_t(slot->stream.entry.dataSize) : slot->plain->fileSize;
}

int OpenFileArchiveIndex(FileHandle handle) {
  OpenFileSlot* slot = SlotOf(handle);
  return slot && slot->isArchive ? slot->archiveIndex : -1;
}

int OpenFileCount() { return g_openCount; }

int CreateTempFile(char16_t* nameOut, size_t capacity) {
  std::u16string name;
  int fd = vx::platform::CreateTemporaryFile(&name);
  if (fd < 0) return -1;
  if (nameOut && capacity > 0) {
    size_t n = name.size() < capacity - 1 ? name.size() : capacity - 1;
    std::memcpy(nameOut, name.data(), n * sizeof(char16_t));
    nameOut[n] = 0;
  }
  return fd;
}

// ---- Public entry points ----

const StreamFunctions* GetStreamFunctions() {
  if (!g_functionsSet) InitLayer();
  return &g_functions;
}

const StreamOps* GetFileStreamOps() { return &kFileOps; }
const StreamOps* GetMemoryStreamOps() { return &kMemoryOps; }

const unsigned char* MemoryStreamBytes(const StreamData& stream, int32_t* size) {
  if (stream.ops.Read != kMemoryOps.Read || !stream.handle) return nullptr;
  const auto* m = reinterpret_cast<const MemoryStream*>(stream.handle);
  if (size) *size = m->size;
  return m->data;
}

MemoryStream* CreateMemoryStream(const void* data, int32_t size) {
  auto* m = static_cast<MemoryStream*>(VX_ALLOC_ZEROED(sizeof(MemoryStream)));
  if (!m) return nullptr;
  m->data = static_cast<const unsigned char*>(data);
  m->size = size < 0 ? 0 : size;
  m->position = 0;
  m->eof = 0;
  return m;
}

int InitArchives() {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  return ReleaseUnusedArchivesLocked();
}

int TermArchives() {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  ReleaseUnusedArchivesLocked();
  g_lastArchiveName.clear();
  g_lastArchivePrefix = 0;
  g_lastArchiveIndex = -1;
  return 0;
}

int InitFileHandleType() {
  return InitHandleType(&g_fileHandles, kFileHandleTypeCode, sizeof(FileHandleRecord), kOpenFileSlots, nullptr,
                        DeleteFileHandleRecord, u"ファイル");
}

int TermFileHandleType() {
  if (!g_fileHandles.initialised) return 0;
  DeleteAllHandles(&g_fileHandles, nullptr);
  return TermHandleType(&g_fileHandles);
}

}  // namespace vx::files

using namespace vx::files;

int SetStreamFunctions(const StreamFunctions* table) {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  g_functions = table ? *table : kBuiltInFunctions;
  g_functionsSet = true;
  return 0;
}

int ReleaseUnusedArchives() {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  return ReleaseUnusedArchivesLocked();
}
