// Directory search inside an archive ("?" and "*" patterns over search names, ASCII case
// ignored, double-byte characters compared whole) and the table of open archives.
#include <cstring>
#include <vector>

#include "files/archive.h"
#include "vexil.h"
#include "platform/files.h"
#include "platform/text.h"
#include "core/text16.h"

namespace vx::files {

// The state is borrowed, not owned, and dir is the directory record offset resolved when the
// search began, so later changes to the archive's current directory do not move a running search.
struct ArchiveSearch {
  ArchiveState* state;
  uint32_t dir;
  int64_t next;  // -2 ".", -1 "..", then entry indices
  bool isRoot;
  char pattern[1024];
};

namespace {

// Classes 2 and above treat any byte from 0x80 as a lead byte. Classes 0 and 1 use only the ranges
// 0x81–0x9F and 0xE0–0xFC.
bool IsLead(int charsetClass, unsigned char c) {
  if (charsetClass >= 2) return c >= 0x80;
  return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
}

// Character units: one byte, or a lead byte with its trail byte, as a 16-bit value.
void ToUnits(int charsetClass, const char* text, std::vector<uint16_t>* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (*p) {
    // A lead byte directly before the NUL stays a single unit, so the scan never reads past the
    // terminator.
    if (IsLead(charsetClass, *p) && p[1]) {
      // Pair units are at least 0x100, so a trail byte equal to '?' or '*' can never act as a
      // wildcard in Match.
      out->push_back(static_cast<uint16_t>(0x100 | (p[0] << 8) | p[1]));  // never equals a single byte
      p += 2;
    } else {
      out->push_back(*p++);
    }
  }
}

// Wildcard match with backtracking to the last "*": linear in practice, never exponential.
bool Match(const std::vector<uint16_t>& pat, const std::vector<uint16_t>& name) {
  // starP and starN remember the last '*' and the name position it began at; on a mismatch the
  // star absorbs one more unit. Example: pattern "A*C" against name "ABBC" matches A, sets
  // starP=1, fails C against B twice (n becomes 2, then 3), then matches C and ends with p=3,
  // which equals the pattern size.
  size_t p = 0, n = 0, starP = SIZE_MAX, starN = 0;
  while (n < name.size()) {
    if (p < pat.size() && pat[p] == '*') {
      starP = p++;
      starN = n;
    } else if (p < pat.size() && (pat[p] == '?' || pat[p] == name[n])) {
      ++p;
      ++n;
    } else if (starP != SIZE_MAX) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

void TimeToDate(uint64_t fileTime, DateData* out) {
  // A zero time gives an all-zero date rather than a converted one.
  if (fileTime == 0) {
    *out = DateData{};
    return;
  }
  // 100 ns units since 1601 to seconds since 1970.
  int64_t seconds = static_cast<int64_t>(fileTime / 10000000ull) - 11644473600ll;
  int32_t parts[6];
  vx::platform::LocalTimeParts(seconds, parts);
  *out = DateData{parts[0], parts[1], parts[2], parts[3], parts[4], parts[5]};
}

// A null out means the caller only wants to know that a match exists. The memset leaves the size
// fields at zero.
void FillDot(const char16_t* name, FindData* out) {
  if (!out) return;
  std::memset(out, 0, sizeof(*out));
  for (int i = 0; name[i]; ++i) out->name[i] = name[i];
  out->isDirectory = 1;
}

// The pattern units are rebuilt on each call. "." and ".." come first, then the entries from
// s->next onward. The function returns false at the end, or when the directory record or an entry
// cannot be read.
bool NextMatch(ArchiveSearch* s, FindData* out) {
  ArchiveState* st = s->state;
  std::vector<uint16_t> pat;
  ToUnits(st->charsetClass, s->pattern, &pat);
  while (s->next < 0) {
    const char* dot = s->next == -2 ? "." : "..";
    bool skip = s->next == -1 && s->isRoot;
    // The position is advanced before the match test, so the next call resumes after the entry
    // returned here.
    ++s->next;
    if (skip) continue;
    std::vector<uint16_t> name;
    ToUnits(st->charsetClass, dot, &name);
    if (Match(pat, name)) {
      FillDot(dot[1] ? u".." : u".", out);
      return true;
    }
  }
  KqaDirRecord dir;
  if (!ReadArchiveDir(st, s->dir, &dir)) return false;
  while (s->next < int64_t(dir.entryCount)) {
    // This is 64-bit arithmetic, so firstEntry plus index times entry size cannot wrap; an offset
    // beyond 32 bits ends the search.
    uint64_t offset = uint64_t(dir.firstEntry) + uint64_t(s->next) * st->fileEntrySize;
    ++s->next;
    KqaFileEntry e;
    if (offset > 0xFFFFFFFFu || !ReadArchiveEntry(st, static_cast<uint32_t>(offset), &e)) return false;
    const char* stored = ArchiveStoredName(st, e.nameOffset);
    // An entry whose name record cannot be read is skipped rather than ending the search.
    if (!stored) continue;
    char search[1024];
    size_t n = MakeArchiveSearchName(st->charsetClass, stored, search, sizeof search);
    // A count equal to the capacity leaves no room for the terminator, so that name is skipped.
    if (n >= sizeof search) continue;
    search[n] = 0;
    std::vector<uint16_t> name;
    ToUnits(st->charsetClass, search, &name);
    if (!Match(pat, name)) continue;
    if (out) {
      std::memset(out, 0, sizeof(*out));
      // The reported name is the stored name converted from the archive's code page, not the
      // upper-cased search name, written into at most 260 units.
      vx::platform::CodePageToUtf16(ArchiveCodePage(st), stored, std::strlen(stored), out->name, 260);
      out->isDirectory = (e.attributes & kArchiveDirectoryAttribute) ? 1 : 0;
      out->sizeLow = out->isDirectory ? 0 : e.dataSize;
      out->sizeHigh = 0;
      TimeToDate(e.creationTime, &out->creationTime);
      TimeToDate(e.lastWriteTime, &out->lastWriteTime);
    }
    return true;
  }
  return false;
}

}  // namespace

// Both sides become search names first: upper-cased and cut at the first '\' or '/'. So "a*.txt"
// matches "ABC.TXT". Either side overflowing 1024 bytes fails the match.
bool ArchiveNameMatches(const ArchiveState* state, const char* pattern, const char* name) {
  char upperPattern[1024], upperName[1024];
  size_t np = MakeArchiveSearchName(state->charsetClass, pattern, upperPattern, sizeof upperPattern);
  size_t nn = MakeArchiveSearchName(state->charsetClass, name, upperName, sizeof upperName);
  if (np >= sizeof upperPattern || nn >= sizeof upperName) return false;
  upperPattern[np] = 0;
  upperName[nn] = 0;
  std::vector<uint16_t> p, n;
  ToUnits(state->charsetClass, upperPattern, &p);
  ToUnits(state->charsetClass, upperName, &n);
  return Match(p, n);
}

ArchiveSearch* ArchiveFindFirst(ArchiveState* state, const char* pattern, FindData* out) {
  if (!pattern) return nullptr;
  // Split at the last '\', '/' or ':' outside double-byte characters.
  const auto* p = reinterpret_cast<const unsigned char*>(pattern);
  const unsigned char* lastSep = nullptr;
  while (*p) {
    if (IsLead(state->charsetClass, *p) && p[1]) {
      p += 2;
      continue;
    }
    // ':' also splits, and a pattern like "\*.TXT" gives an empty directory part.
    if (*p == '\\' || *p == '/' || *p == ':') lastSep = p;
    ++p;
  }
  const char* namePattern = lastSep ? reinterpret_cast<const char*>(lastSep + 1) : pattern;
  uint32_t saved = state->currentDir;
  uint32_t dir = saved;
  if (lastSep) {
    size_t dirLength = static_cast<size_t>(lastSep - reinterpret_cast<const unsigned char*>(pattern));
    if (dirLength >= 1024) return nullptr;
    char dirPart[1024];
    std::memcpy(dirPart, pattern, dirLength);
    dirPart[dirLength] = 0;
    // An empty directory part means the root.
    int r = dirLength == 0 ? ChangeArchiveDir(state, "\\", 1) : ChangeArchiveDir(state, dirPart, 1);
    dir = state->currentDir;
    // The current directory is restored whether or not the change succeeded, so a search never
    // moves it.
    state->currentDir = saved;
    if (r != 0) return nullptr;
  }
  auto* s = static_cast<ArchiveSearch*>(VX_ALLOC_ZEROED(sizeof(ArchiveSearch)));
  if (!s) return nullptr;
  size_t n = MakeArchiveSearchName(state->charsetClass, namePattern, s->pattern, sizeof s->pattern);
  if (n >= sizeof s->pattern) {
    FreeMemory(s);
    return nullptr;
  }
  s->pattern[n] = 0;
  s->state = state;
  s->dir = dir;
  // A directory record offset of 0 is treated as the root, whose ".." is left out.
  s->isRoot = dir == 0;
  s->next = -2;
  // With no first match the handle is freed and null is returned, so every handle returned has
  // already filled out once.
  if (!NextMatch(s, out)) {
    FreeMemory(s);
    return nullptr;
  }
  return s;
}

int ArchiveFindNext(ArchiveSearch* s, FindData* out) { return NextMatch(s, out) ? 0 : -1; }

void ArchiveFindClose(ArchiveSearch* s) {
  if (s) FreeMemory(s);
}

// s must not be null.
ArchiveState* ArchiveSearchState(ArchiveSearch* s) { return s->state; }

// ---- The open-archive table ----

int ReleaseUnusedArchivesLocked();

namespace {

// A null state marks a free slot, and refCount counts the holders of that archive.
struct ArchiveSlot {
  int refCount;
  ArchiveState* state;
};

// g_archiveCount is the number of occupied slots, which lets the full-table check skip a scan.
ArchiveSlot g_archives[kArchiveSlots];
int g_archiveCount = 0;

// Paths are compared exactly, code unit by code unit, so case matters; the table therefore keys
// archives by their upper-case names.
bool SamePath(const char16_t* a, const char16_t* b) {
  while (*a && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

}  // namespace

// The hint slot is tried first, then every slot, for an archive already open under the same path.
// Otherwise a new archive is opened and placed in the first free slot. The result is the slot
// index with one reference taken, or -1.
int AcquireArchive(int hintIndex, const char16_t* path, const char16_t* openPath) {
  if (!path) return -1;
  if (hintIndex >= 0 && hintIndex < kArchiveSlots && g_archives[hintIndex].state &&
      SamePath(g_archives[hintIndex].state->path, path)) {
    ++g_archives[hintIndex].refCount;
    return hintIndex;
  }
  for (int i = 0; i < kArchiveSlots; ++i) {
    if (g_archives[i].state && SamePath(g_archives[i].state->path, path)) {
      ++g_archives[i].refCount;
      return i;
    }
  }
  // When the table is full, unreferenced archives are closed first to make room.
  if (g_archiveCount >= kArchiveSlots) {
    ReleaseUnusedArchivesLocked();
    if (g_archiveCount >= kArchiveSlots) return -1;
  }
  auto* state = static_cast<ArchiveState*>(VX_ALLOC_ZEROED(sizeof(ArchiveState)));
  if (!state) return -1;
  if (OpenArchiveFile(state, openPath ? openPath : path, nullptr) != 0) {
    FreeMemory(state);
    return -1;
  }
  // The file was opened by openPath, so its recorded path is replaced with a copy of the
  // upper-case table name, letting later lookups find it.
  if (openPath) {
    // The table knows the archive by its upper-case name.
    size_t n = TextLength(path);
    auto* name = static_cast<char16_t*>(VX_ALLOC((n + 1) * sizeof(char16_t)));
    if (!name) {
      CloseArchive(state);
      FreeMemory(state);
      return -1;
    }
    std::memcpy(name, path, (n + 1) * sizeof(char16_t));
    FreeMemory(state->path);
    state->path = name;
  }
  for (int i = 0; i < kArchiveSlots; ++i) {
    if (!g_archives[i].state) {
      g_archives[i].state = state;
      g_archives[i].refCount = 1;
      ++g_archiveCount;
      return i;
    }
  }
  CloseArchive(state);
  FreeMemory(state);
  return -1;
}

ArchiveState* ArchiveAt(int index) {
  if (index < 0 || index >= kArchiveSlots) return nullptr;
  return g_archives[index].state;
}

int GetArchiveRefCount(int index) {
  if (index < 0 || index >= kArchiveSlots || !g_archives[index].state) return -1;
  return g_archives[index].refCount;
}

// Dropping the last reference does not close the archive. The count stops at zero, and only
// ReleaseUnusedArchivesLocked closes archives.
void ReleaseArchiveReference(int index) {
  if (index < 0 || index >= kArchiveSlots) return;
  if (g_archives[index].refCount > 0) --g_archives[index].refCount;
}

// Every occupied slot with no references is closed, freed and cleared. The result is always 0.
int ReleaseUnusedArchivesLocked() {
  for (int i = 0; i < kArchiveSlots; ++i) {
    if (g_archives[i].state && g_archives[i].refCount <= 0) {
      CloseArchive(g_archives[i].state);
      FreeMemory(g_archives[i].state);
      g_archives[i] = ArchiveSlot{};
      --g_archiveCount;
    }
  }
  return 0;
}

}  // namespace vx::files
