// KQA archive reading: header and tables behind the XOR key, entry lookup by upper-cased
// search names, entry streams (stored entries read on demand; compressed entries checked at
// open and decoded at the first read, straight into the reader's buffer when it asks for the
// whole content at once), directory search, and the open-archive table. Every offset taken
// from an archive is checked against the table or file it points into before it is used.
#include "files/archive.h"
#include "vexil.h"

#include <cstring>

#include "files/block_codec.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/text.h"
#include "core/engine_state.h"
#include "core/bytes.h"

namespace vx::files {

namespace {

// The key's constants. With no key string every byte starts as the filler 0xC3; each
// position then gets its own fixed operation (inversion, nibble swap, rotation, XOR with
// a constant, or a mix of them). The alternative key is used as it stands.
constexpr unsigned char kKeyFiller = 0xC3;
constexpr unsigned char kAlternativeKey[kArchiveKeySize] = {0x3B, 0x8E, 0x51, 0xD4, 0x27, 0x9A,
                                                            0x6C, 0xF1, 0x08, 0xB5, 0x4F, 0xE2};

inline unsigned char Rotl(unsigned char b, int n) { return static_cast<unsigned char>((b << n) | (b >> (8 - n))); }
inline unsigned char Rotr(unsigned char b, int n) { return static_cast<unsigned char>((b >> n) | (b << (8 - n))); }
inline unsigned char Swap(unsigned char b) { return Rotl(b, 4); }

unsigned char TransformKeyByte(int position, unsigned char b) {
  switch (position) {
    case 0: return static_cast<unsigned char>(~b);
    case 1: return Swap(b);
    case 2: return Rotl(b, 1);
    case 3: return b ^ 0x5A;
    case 4: return Rotr(b, 3);
    case 5: return static_cast<unsigned char>(~Swap(b));
    case 6: return Rotl(b, 2) ^ 0x3C;
    case 7: return b ^ 0xA5;
    case 8: return Swap(b) ^ 0x96;
    case 9: return static_cast<unsigned char>(~Rotr(b, 1));
    case 10: return Rotl(b, 3) ^ 0x69;
    default: return Rotr(b, 2) ^ 0xE1;
  }
}

bool IsLeadByte(int charsetClass, unsigned char c) {
  if (charsetClass >= 2) return c >= 0x80;
  return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
}

// Reads bytes at a file position of the archive and undoes the key there. Returns bytes read.
size_t ReadWithKey(PlainFile* file, uint64_t position, void* buffer, size_t size, const unsigned char* key) {
  if (position > INT32_MAX) return 0;
  if (PlainTell(file) != static_cast<int32_t>(position) && PlainSeek(file, static_cast<int32_t>(position), 0) != 0)
    return 0;
  size_t got = PlainRead(buffer, 1, size, file);
  ScrambleArchiveBytes(static_cast<unsigned char*>(buffer), got, position, key);
  return got;
}

// Reads entry bytes through the archive's own descriptor with positioned reads, so that any
// number of synchronous entry streams share one descriptor.
size_t ReadShared(const ArchiveState* s, uint64_t position, void* buffer, size_t size) {
  int64_t got = ReadFileInPieces(s->file->file, buffer, size, static_cast<int64_t>(position));
  if (got <= 0) return 0;
  ScrambleArchiveBytes(static_cast<unsigned char*>(buffer), static_cast<size_t>(got), position, s->key);
  return static_cast<size_t>(got);
}

void ParseHeader(const unsigned char* p, KqaHeader* h) {
  h->magic[0] = static_cast<char>(p[0]);
  h->magic[1] = static_cast<char>(p[1]);
  h->version = Le16(p + 2);
  h->tablesSize = Le32(p + 4);
  h->dataStart = Le32(p + 8);
  h->tablesPosition = Le32(p + 12);
  h->fileTableOffset = Le32(p + 16);
  h->dirTableOffset = Le32(p + 20);
  h->codePage = h->version >= 4 ? Le32(p + 24) : 0;
}

bool MagicMatches(const unsigned char* first8, const unsigned char* key) {
  return (first8[0] ^ key[0]) == 'K' && (first8[1] ^ key[1]) == 'Q';
}

// Fills the fields that follow from the header, checking that the tables lie inside the
// archive and the root directory record inside the tables.
bool SetUpTables(ArchiveState* s) {
  const KqaHeader& h = s->header;
  uint64_t headerSize = h.version >= 4 ? 28 : 24;
  if (h.version < 1 || h.version > 4) return false;
  if (uint64_t(h.tablesPosition) + h.tablesSize > s->archiveSize || h.tablesPosition < headerSize) return false;
  if (h.dataStart > s->archiveSize) return false;
  if (h.fileTableOffset > h.tablesSize || uint64_t(h.dirTableOffset) + 16 > h.tablesSize) return false;
  s->fileEntrySize = h.version >= 2 ? 44 : 40;
  unsigned cp = h.codePage;
  s->codePage = (h.version >= 4 && (cp == 932 || cp == 936 || cp == 949 || cp == 950)) ? cp : 0;
  s->charsetClass = ArchiveCharsetClass(ArchiveCodePage(s));
  s->currentDir = 0;
  KqaDirRecord root;
  return ReadArchiveDir(s, 0, &root);
}

void LogDamaged(const char16_t* archivePath, const char16_t* reason) {
  LogWriteFormat(u"アーカイブファイル %s を開けません：%s", archivePath ? archivePath : u"", reason);
}

void LogDamagedEntry(const ArchiveState* s, const char* entryPath) {
  char16_t name[260];
  vx::platform::CodePageToUtf16(ArchiveCodePage(s), entryPath ? entryPath : "", entryPath ? std::strlen(entryPath) : 0,
                                name, 260);
  LogWriteFormat(u"アーカイブファイル %s 内のファイル %s が壊れています", s->path ? s->path : u"(メモリ)", name);
}

}  // namespace

void MakeArchiveKey(const char* keyString, unsigned char key[kArchiveKeySize]) {
  size_t n = keyString ? std::strlen(keyString) : 0;
  for (int i = 0; i < kArchiveKeySize; ++i) {
    unsigned char b = n ? static_cast<unsigned char>(keyString[i % n]) : kKeyFiller;
    key[i] = TransformKeyByte(i, b);
  }
}

void GetAlternativeArchiveKey(unsigned char key[kArchiveKeySize]) { std::memcpy(key, kAlternativeKey, kArchiveKeySize); }

void ScrambleArchiveBytes(unsigned char* data, size_t size, uint64_t position, const unsigned char key[kArchiveKeySize]) {
  if (size == 0) return;
  // A 24-byte run of the key starting at the right phase, applied 8 bytes at a time.
  unsigned char run[24];
  size_t phase = static_cast<size_t>(position % kArchiveKeySize);
  for (int i = 0; i < 24; ++i) run[i] = key[(phase + i) % kArchiveKeySize];
  size_t i = 0;
  if (size >= 24) {
    uint64_t k[3];
    std::memcpy(k, run, 24);
    for (; i + 24 <= size; i += 24) {
      uint64_t d[3];
      std::memcpy(d, data + i, 24);
      d[0] ^= k[0];
      d[1] ^= k[1];
      d[2] ^= k[2];
      std::memcpy(data + i, d, 24);
    }
  }
  for (size_t j = 0; i < size; ++i, ++j) data[i] ^= run[j];
}

int ArchiveCharsetClass(unsigned codePage) {
  switch (codePage) {
    case 932: return 1;
    case 949: return 2;
    case 950: return 3;
    case 936: return 4;
    default: return 0;
  }
}

unsigned ArchiveCodePage(const ArchiveState* state) {
  if (state->codePage) return state->codePage;
  unsigned cp = vx::NarrowCodePage();
  return (cp == 932 || cp == 936 || cp == 949 || cp == 950) ? cp : 932;
}

int OpenArchiveFile(ArchiveState* s, const char16_t* path, const char* keyString) {
  std::memset(s, 0, sizeof(*s));
  s->file = PlainOpen(path, 0, 1, 0);
  if (!s->file) return -1;
  size_t len = 0;
  while (path[len]) ++len;
  s->path = static_cast<char16_t*>(VX_ALLOC((len + 1) * sizeof(char16_t)));
  if (!s->path) {
    CloseArchive(s);
    return -1;
  }
  std::memcpy(s->path, path, (len + 1) * sizeof(char16_t));
  s->archiveSize = static_cast<uint32_t>(s->file->size);
  MakeArchiveKey(keyString, s->key);

  unsigned char head[28];
  if (ReadWithKey(s->file, 0, head, 8, s->key) != 8) {
    CloseArchive(s);
    return -1;
  }
  if (head[0] != 'K' || head[1] != 'Q') {
    GetAlternativeArchiveKey(s->key);
    if (ReadWithKey(s->file, 0, head, 8, s->key) != 8 || head[0] != 'K' || head[1] != 'Q') {
      CloseArchive(s);
      return LogDamaged(path, u"アーカイブファイルではありません"), -1;
    }
  }
  uint16_t version = Le16(head + 2);
  if (version < 1 || version > 4) {
    CloseArchive(s);
    return LogDamaged(path, u"対応していないバージョンです"), -1;
  }
  size_t rest = version >= 4 ? 20 : 16;
  if (ReadWithKey(s->file, 8, head + 8, rest, s->key) != rest) {
    CloseArchive(s);
    return LogDamaged(path, u"ヘッダーが途中で切れています"), -1;
  }
  ParseHeader(head, &s->header);
  uint32_t tablesSize = s->header.tablesSize;
  if (uint64_t(s->header.tablesPosition) + tablesSize > s->archiveSize) {
    CloseArchive(s);
    return LogDamaged(path, u"管理情報が壊れています"), -1;
  }
  s->tables = static_cast<unsigned char*>(VX_ALLOC(tablesSize ? tablesSize : 1));
  if (!s->tables ||
      ReadWithKey(s->file, s->header.tablesPosition, s->tables, tablesSize, s->key) != tablesSize) {
    CloseArchive(s);
    return -1;
  }
  s->block = s->tables;
  s->blockSize = tablesSize;
  if (!SetUpTables(s)) {
    CloseArchive(s);
    return LogDamaged(path, u"管理情報が壊れています"), -1;
  }
  return 0;
}

int OpenArchiveImage(ArchiveState* s, void* image, uint32_t size, const char* keyString, int ownedByCaller) {
  std::memset(s, 0, sizeof(*s));
  auto* bytes = static_cast<unsigned char*>(image);
  if (!bytes || size < 24) return -1;
  MakeArchiveKey(keyString, s->key);
  if (!MagicMatches(bytes, s->key)) {
    GetAlternativeArchiveKey(s->key);
    if (!MagicMatches(bytes, s->key)) return -1;
  }
  ScrambleArchiveBytes(bytes, size, 0, s->key);
  s->image = bytes;
  s->imageSize = size;
  s->archiveSize = size;
  s->imageOwnedByCaller = ownedByCaller;
  uint16_t version = Le16(bytes + 2);
  if (version < 1 || version > 4 || (version == 4 && size < 28)) {
    ScrambleArchiveBytes(bytes, size, 0, s->key);  // give the caller its bytes back
    std::memset(s, 0, sizeof(*s));
    return -1;
  }
  ParseHeader(bytes, &s->header);
  if (uint64_t(s->header.tablesPosition) + s->header.tablesSize > size) {
    ScrambleArchiveBytes(bytes, size, 0, s->key);
    std::memset(s, 0, sizeof(*s));
    return -1;
  }
  s->block = bytes + s->header.tablesPosition;
  s->blockSize = s->header.tablesSize;
  if (!SetUpTables(s)) {
    ScrambleArchiveBytes(bytes, size, 0, s->key);
    std::memset(s, 0, sizeof(*s));
    return -1;
  }
  return 0;
}

int CloseArchive(ArchiveState* s) {
  if (s->image) {
    if (s->imageOwnedByCaller)
      ScrambleArchiveBytes(s->image, s->imageSize, 0, s->key);
    else
      FreeMemory(s->image);
  }
  if (s->file) PlainClose(s->file);
  if (s->tables) FreeMemory(s->tables);
  if (s->path) FreeMemory(s->path);
  std::memset(s, 0, sizeof(*s));
  return 0;
}

const unsigned char* GetArchiveImage(ArchiveState* s) { return s->image; }

bool ReadArchiveDir(const ArchiveState* s, uint32_t offset, KqaDirRecord* dir) {
  uint64_t at = uint64_t(s->header.dirTableOffset) + offset;
  if (at + 16 > s->blockSize) return false;
  const unsigned char* p = s->block + at;
  dir->ownEntry = Le32(p);
  dir->parent = Le32(p + 4);
  dir->entryCount = Le32(p + 8);
  dir->firstEntry = Le32(p + 12);
  return true;
}

bool ReadArchiveEntry(const ArchiveState* s, uint32_t offset, KqaFileEntry* e) {
  uint64_t at = uint64_t(s->header.fileTableOffset) + offset;
  if (at + s->fileEntrySize > s->blockSize) return false;
  const unsigned char* p = s->block + at;
  e->nameOffset = Le32(p);
  e->attributes = Le32(p + 4);
  e->creationTime = Le64(p + 8);
  e->lastAccessTime = Le64(p + 16);
  e->lastWriteTime = Le64(p + 24);
  e->dataOffset = Le32(p + 32);
  e->dataSize = Le32(p + 36);
  e->compressedSize = s->header.version >= 2 ? Le32(p + 40) : kArchiveUncompressed;
  return true;
}

namespace {

// The name record at an offset: its search name (words * 4 bytes) and stored name, both
// inside the tables block; false otherwise.
struct NameRecord {
  uint16_t words;
  uint16_t parity;
  const unsigned char* search;
  const char* stored;
};

bool ReadNameRecord(const ArchiveState* s, uint32_t offset, NameRecord* r) {
  uint64_t at = offset;
  if (at + 4 > s->blockSize) return false;
  const unsigned char* p = s->block + at;
  r->words = Le16(p);
  r->parity = Le16(p + 2);
  uint64_t storedAt = at + 4 + uint64_t(r->words) * 4;
  if (storedAt >= s->blockSize) return false;
  r->search = p + 4;
  const unsigned char* stored = s->block + storedAt;
  if (!std::memchr(stored, 0, s->blockSize - storedAt)) return false;  // no terminator inside
  r->stored = reinterpret_cast<const char*>(stored);
  return true;
}

// A search name padded to whole words, with its word count and parity.
struct SearchKey {
  unsigned char bytes[1028];
  uint16_t words;
  uint16_t parity;
  bool valid;
};

void MakeSearchKey(int charsetClass, const char* name, SearchKey* key) {
  size_t n = MakeArchiveSearchName(charsetClass, name, reinterpret_cast<char*>(key->bytes), 1024);
  key->valid = n < 1024;
  size_t padded = (n + 4) / 4 * 4;
  std::memset(key->bytes + n, 0, padded - n);
  key->words = static_cast<uint16_t>(padded / 4);
  uint32_t parity = 0;
  for (size_t i = 0; i < n; ++i) parity += key->bytes[i];
  key->parity = static_cast<uint16_t>(parity);
}

// Scans the entries of a directory for a directory or a file with the search name.
bool ScanDirectory(const ArchiveState* s, uint32_t dirOffset, const SearchKey& key, bool wantDirectory,
                   KqaFileEntry* found) {
  KqaDirRecord dir;
  if (!key.valid || !ReadArchiveDir(s, dirOffset, &dir)) return false;
  for (uint32_t i = 0; i < dir.entryCount; ++i) {
    uint64_t offset = uint64_t(dir.firstEntry) + uint64_t(i) * s->fileEntrySize;
    KqaFileEntry e;
    if (offset > 0xFFFFFFFFu || !ReadArchiveEntry(s, static_cast<uint32_t>(offset), &e)) return false;
    if (((e.attributes & kArchiveDirectoryAttribute) != 0) != wantDirectory) continue;
    NameRecord r;
    if (!ReadNameRecord(s, e.nameOffset, &r)) continue;
    if (r.words != key.words || r.parity != key.parity) continue;
    if (std::memcmp(r.search, key.bytes, size_t(key.words) * 4) != 0) continue;
    *found = e;
    return true;
  }
  return false;
}

// Splits a narrow path into components at '\' and '/', keeping double-byte characters whole.
// Returns the component starts and lengths; a leading separator gives an empty first component.
struct Component {
  const char* text;
  size_t length;
};

size_t SplitPath(int charsetClass, const char* path, Component* out, size_t capacity, bool* trailingSeparator) {
  size_t count = 0;
  const char* start = path;
  const char* p = path;
  *trailingSeparator = false;
  for (;;) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == 0 || c == '\\' || c == '/') {
      if (count == capacity) return capacity + 1;
      out[count++] = Component{start, static_cast<size_t>(p - start)};
      if (c == 0) break;
      ++p;
      start = p;
      if (*p == 0) {
        *trailingSeparator = true;
        break;
      }
      continue;
    }
    if (IsLeadByte(charsetClass, c) && p[1] != 0) p += 2;
    else ++p;
  }
  return count;
}

bool ChangeToParent(ArchiveState* s) {
  KqaDirRecord dir;
  if (!ReadArchiveDir(s, s->currentDir, &dir) || dir.parent == kArchiveNoParent) return false;
  KqaDirRecord parent;
  if (!ReadArchiveDir(s, dir.parent, &parent)) return false;
  s->currentDir = dir.parent;
  return true;
}

bool StepInto(ArchiveState* s, const Component& c) {
  if (c.length == 1 && c.text[0] == '.') return true;
  if (c.length == 2 && c.text[0] == '.' && c.text[1] == '.') return ChangeToParent(s);
  if (c.length >= 1024) return false;
  char name[1024];
  std::memcpy(name, c.text, c.length);
  name[c.length] = 0;
  SearchKey key;
  MakeSearchKey(s->charsetClass, name, &key);
  KqaFileEntry e;
  if (!ScanDirectory(s, s->currentDir, key, true, &e)) return false;
  KqaDirRecord dir;
  if (!ReadArchiveDir(s, e.dataOffset, &dir)) return false;
  s->currentDir = e.dataOffset;
  return true;
}

constexpr size_t kMaxComponents = 256;

}  // namespace

size_t MakeArchiveSearchName(int charsetClass, const char* name, char* out, size_t capacity) {
  size_t n = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(name);
  while (*p && *p != '\\' && *p != '/') {
    if (n + 2 >= capacity) return capacity;
    if (IsLeadByte(charsetClass, *p) && p[1] != 0) {
      out[n++] = static_cast<char>(*p++);
      out[n++] = static_cast<char>(*p++);
      continue;
    }
    unsigned char c = *p++;
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
    out[n++] = static_cast<char>(c);
  }
  return n;
}

int ChangeArchiveDir(ArchiveState* s, const char* path, int keepOnFailure) {
  if (!path) return -1;
  if (std::strcmp(path, ".") == 0) return 0;
  if (std::strcmp(path, "\\") == 0 || std::strcmp(path, "/") == 0) {
    s->currentDir = 0;
    return 0;
  }
  uint32_t saved = s->currentDir;
  Component parts[kMaxComponents];
  bool trailing;
  size_t count = SplitPath(s->charsetClass, path, parts, kMaxComponents, &trailing);
  if (count > kMaxComponents) return -1;
  for (size_t i = 0; i < count; ++i) {
    if (parts[i].length == 0) {
      if (i == 0) {
        s->currentDir = 0;
        continue;
      }
      if (i + 1 == count && trailing) break;
      continue;  // doubled separators
    }
    if (!StepInto(s, parts[i])) {
      if (keepOnFailure == 1) s->currentDir = saved;
      return -1;
    }
  }
  return 0;
}

bool FindArchiveEntry(ArchiveState* s, const char* path, KqaFileEntry* entry) {
  if (!path) return false;
  Component parts[kMaxComponents];
  bool trailing;
  size_t count = SplitPath(s->charsetClass, path, parts, kMaxComponents, &trailing);
  if (count > kMaxComponents || count == 0) return false;
  if (trailing) return false;  // names a directory
  uint32_t saved = s->currentDir;
  bool ok = true;
  for (size_t i = 0; i + 1 < count && ok; ++i) {
    if (parts[i].length == 0) {
      if (i == 0) s->currentDir = 0;
      continue;
    }
    ok = StepInto(s, parts[i]);
  }
  const Component& last = parts[count - 1];
  if (ok) {
    if (last.length == 0 || last.length >= 1024 || (last.length == 1 && last.text[0] == '.') ||
        (last.length == 2 && last.text[0] == '.' && last.text[1] == '.')) {
      ok = false;
    } else {
      char name[1024];
      std::memcpy(name, last.text, last.length);
      name[last.length] = 0;
      SearchKey key;
      MakeSearchKey(s->charsetClass, name, &key);
      ok = ScanDirectory(s, s->currentDir, key, false, entry);
    }
  }
  s->currentDir = saved;
  return ok;
}

int GetArchiveFileInfo(ArchiveState* s, const char* path, uint32_t* absoluteOffset, uint32_t* size) {
  KqaFileEntry e;
  if (!FindArchiveEntry(s, path, &e)) return -1;
  uint64_t offset = uint64_t(s->header.dataStart) + e.dataOffset;
  if (offset > 0xFFFFFFFFu) return -1;
  if (absoluteOffset) *absoluteOffset = static_cast<uint32_t>(offset);
  if (size) *size = e.dataSize;
  return 0;
}

const char* ArchiveStoredName(const ArchiveState* s, uint32_t nameOffset) {
  NameRecord r;
  return ReadNameRecord(s, nameOffset, &r) ? r.stored : nullptr;
}

// ---- Entry streams ----

namespace {

uint64_t EntryStart(const ArchiveStream* st) { return uint64_t(st->archive->header.dataStart) + st->entry.dataOffset; }

bool EntryCompressed(const ArchiveStream* st) { return st->entry.compressedSize != kArchiveUncompressed; }

bool DecodeEntry(ArchiveStream* st, const unsigned char* block) {
  int64_t n = DecodeBlock(block, st->entry.compressedSize, st->decoded, st->entry.dataSize);
  return n == int64_t(st->entry.dataSize);
}

// Decodes a checked entry into a block of its own, for reads in pieces and seeks; the packed
// bytes are no longer needed then.
bool DecodeWhole(ArchiveStream* st) {
  st->decoded = static_cast<unsigned char*>(VX_ALLOC(st->entry.dataSize ? st->entry.dataSize : 1));
  if (!st->decoded) return false;
  if (!DecodeEntry(st, st->packed)) {
    FreeMemory(st->decoded);
    st->decoded = nullptr;
    return false;
  }
  if (st->compressed) FreeMemory(st->compressed);
  st->compressed = nullptr;
  st->packed = nullptr;
  return true;
}

void FinishPending(ArchiveStream* st) {
  while (st->pending && ArchiveIdleCheck(st) == 0) vx::platform::SleepMilliseconds(1);
}

}  // namespace

bool ArchiveEntryFits(const ArchiveState* s, const KqaFileEntry& e) {
  const bool compressed = e.compressedSize != kArchiveUncompressed;
  const uint64_t stored = compressed ? e.compressedSize : e.dataSize;
  // A block cannot expand more than 2049 times (a 4-byte match token yields at most 8195
  // bytes), so a larger claimed size is damage, found before anything is allocated.
  return e.dataSize <= INT32_MAX && uint64_t(s->header.dataStart) + e.dataOffset + stored <= s->archiveSize &&
         (!compressed || (e.compressedSize >= kBlockHeaderSize &&
                          e.dataSize <= uint64_t(e.compressedSize - kBlockHeaderSize) * 2049));
}

int OpenArchiveStream(ArchiveStream* st, ArchiveState* s, const char* path, int async) {
  std::memset(st, 0, sizeof(*st));
  KqaFileEntry e;
  if (!FindArchiveEntry(s, path, &e)) return -1;
  st->archive = s;
  st->entry = e;
  if (!ArchiveEntryFits(s, e)) {
    LogDamagedEntry(s, path);
    std::memset(st, 0, sizeof(*st));
    return -1;
  }
  st->async = s->image ? 0 : async;
  if (st->async) {
    // An asynchronous stream gets a reader thread of its own on the archive file.
    st->file = PlainOpen(s->path, 0, 1, 1);
    if (!st->file) {
      std::memset(st, 0, sizeof(*st));
      return -1;
    }
  }
  if (!EntryCompressed(st)) return 0;

  if (st->async) {
    // The block is read by the stream's reader thread and decoded once it has arrived.
    st->decoded = static_cast<unsigned char*>(VX_ALLOC(e.dataSize ? e.dataSize : 1));
    st->compressed = st->decoded ? static_cast<unsigned char*>(VX_ALLOC(e.compressedSize)) : nullptr;
    if (!st->compressed) {
      CloseArchiveStream(st);
      return -1;
    }
    PlainSeek(st->file, static_cast<int32_t>(EntryStart(st)), 0);
    PlainRead(st->compressed, 1, e.compressedSize, st->file);
    st->pending = 1;
    st->pendingPosition = static_cast<int64_t>(EntryStart(st));
    return 0;
  }
  // The block is checked now, so that a damaged entry still fails to open, but decoded only
  // when it is read: a reader taking the whole content at once gets it decoded straight into
  // its own buffer, and the content is never held twice.
  if (s->image) {
    st->packed = s->image + EntryStart(st);
  } else {
    st->compressed = static_cast<unsigned char*>(VX_ALLOC(e.compressedSize));
    if (!st->compressed) {
      CloseArchiveStream(st);
      return -1;
    }
    if (ReadShared(s, EntryStart(st), st->compressed, e.compressedSize) != e.compressedSize) {
      CloseArchiveStream(st);
      // A read stopped by a request to end the program is no damage.
      return ReadingCancelled() ? -1 : (LogDamagedEntry(s, path), -1);
    }
    st->packed = st->compressed;
  }
  if (CheckBlock(st->packed, e.compressedSize, e.dataSize) != int64_t(e.dataSize)) {
    CloseArchiveStream(st);
    return LogDamagedEntry(s, path), -1;
  }
  return 0;
}

size_t ArchiveRead(ArchiveStream* st, void* buffer, size_t bytes) {
  if (!st->archive) return 0;
  FinishPending(st);
  if (st->eof) return 0;
  uint32_t size = st->entry.dataSize;
  uint32_t position = static_cast<uint32_t>(st->position);
  if (position >= size) {
    st->eof = 1;
    return 0;
  }
  size_t n = bytes < size - position ? bytes : size - position;
  if (n == 0) return 0;
  if (st->packed && position == 0 && n == size) {
    // The whole content at once: decoded where the reader wants it. The block stays, for
    // reads after a seek back.
    if (DecodeBlock(st->packed, st->entry.compressedSize, buffer, n) != int64_t(size)) return 0;
    st->position = static_cast<int32_t>(size);
    st->eof = 0;
    return n;
  }
  if (st->packed && !DecodeWhole(st)) return 0;
  if (st->decoded) {
    n = CopyInPieces(buffer, st->decoded + position, n);
  } else if (st->archive->image) {
    n = CopyInPieces(buffer, st->archive->image + EntryStart(st) + position, n);
  } else if (st->async) {
    uint64_t at = EntryStart(st) + position;
    if (PlainTell(st->file) != static_cast<int32_t>(at)) PlainSeek(st->file, static_cast<int32_t>(at), 0);
    n = PlainRead(buffer, 1, n, st->file);
    st->pending = 2;
    st->pendingPosition = static_cast<int64_t>(at);
    st->pendingDestination = static_cast<unsigned char*>(buffer);
    st->pendingSize = static_cast<uint32_t>(n);
  } else {
    n = ReadShared(st->archive, EntryStart(st) + position, buffer, n);
  }
  st->position = static_cast<int32_t>(position + n);
  st->eof = 0;
  return n;
}

int ArchiveSeek(ArchiveStream* st, int32_t offset, int origin) {
  if (!st->archive) return -1;
  FinishPending(st);
  int64_t target = offset;
  if (origin == 1) target += st->position;
  else if (origin == 2) target += st->entry.dataSize;
  if (target < 0) target = 0;
  if (target > int64_t(st->entry.dataSize)) target = st->entry.dataSize;
  st->position = static_cast<int32_t>(target);
  st->eof = 0;
  return 0;
}

int32_t ArchiveTell(ArchiveStream* st) {
  FinishPending(st);
  return st->position;
}

int ArchiveEof(ArchiveStream* st) { return st->eof ? -1 : 0; }

int ArchiveIdleCheck(ArchiveStream* st) {
  if (!st->async || !st->pending) return 1;
  if (PlainIdleCheck(st->file) == 0) return 0;
  if (st->pending == 1) {
    ScrambleArchiveBytes(st->compressed, st->entry.compressedSize, st->pendingPosition, st->archive->key);
    if (!DecodeEntry(st, st->compressed)) {
      // A damaged entry found only now: it reads as empty.
      LogDamagedEntry(st->archive, ArchiveStoredName(st->archive, st->entry.nameOffset));
      st->entry.dataSize = 0;
    }
    FreeMemory(st->compressed);
    st->compressed = nullptr;
  } else {
    ScrambleArchiveBytes(st->pendingDestination, st->pendingSize, st->pendingPosition, st->archive->key);
  }
  st->pending = 0;
  return 1;
}

int CloseArchiveStream(ArchiveStream* st) {
  FinishPending(st);
  if (st->decoded) FreeMemory(st->decoded);
  if (st->compressed) FreeMemory(st->compressed);
  if (st->file) PlainClose(st->file);
  std::memset(st, 0, sizeof(*st));
  return 0;
}

}  // namespace vx::files
