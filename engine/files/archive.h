// KQA archives: a directory tree packed into one scrambled file, read in file mode (tables
// in memory, entry data on demand) or memory mode (the whole image in memory), and the
// table of open archives shared by the file layer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "files/plain_file.h"
#include "files/stream.h"

namespace vx::files {

constexpr int kArchiveKeySize = 12;
constexpr int kArchiveSlots = 4096;
constexpr uint32_t kArchiveUncompressed = 0xFFFFFFFFu;
constexpr uint32_t kArchiveNoParent = 0xFFFFFFFFu;
constexpr uint32_t kArchiveDirectoryAttribute = 0x10;

struct KqaHeader {
  char magic[2];  // "KQ"
  uint16_t version;  // 1 to 4
  uint32_t tablesSize;
  uint32_t dataStart;
  uint32_t tablesPosition;
  uint32_t fileTableOffset;
  uint32_t dirTableOffset;
  uint32_t codePage;  // version 4 only
};

// A file entry as read from the file table (44 bytes; 40 in version 1).
struct KqaFileEntry {
  uint32_t nameOffset;
  uint32_t attributes;
  uint64_t creationTime, lastAccessTime, lastWriteTime;  // 100 ns units since 1601
  uint32_t dataOffset;  // files: from the data start; directories: directory record offset
  uint32_t dataSize;
  uint32_t compressedSize;  // kArchiveUncompressed when stored
};

struct KqaDirRecord {
  uint32_t ownEntry;
  uint32_t parent;  // kArchiveNoParent for the root
  uint32_t entryCount;
  uint32_t firstEntry;  // file table offset of the first entry
};

struct ArchiveState {
  KqaHeader header;
  unsigned codePage;  // 932, 936, 949, 950, or 0 for the engine's default
  int charsetClass;   // 932 -> 1, 949 -> 2, 950 -> 3, 936 -> 4, else 0
  PlainFile* file;        // file mode
  unsigned char* tables;  // file mode: the unscrambled tables block, owned
  unsigned char* image;   // memory mode: the whole archive, unscrambled in place
  uint32_t imageSize;
  int imageOwnedByCaller;
  uint32_t archiveSize;  // bytes of the archive file or image
  const unsigned char* block;  // the tables block
  uint32_t blockSize;
  uint32_t fileEntrySize;  // 40 or 44
  uint32_t currentDir;     // directory record offset of relative lookups
  unsigned char key[kArchiveKeySize];
  char16_t* path;  // the archive file's path (owned), null in memory mode
};

// Key derivation: a key string repeated (or cut) to 12 bytes, or 12 filler bytes, each
// transformed by the operation of its position. The alternative key is used as it is.
void MakeArchiveKey(const char* keyString, unsigned char key[kArchiveKeySize]);
void GetAlternativeArchiveKey(unsigned char key[kArchiveKeySize]);
// XORs bytes that lie at the given file position with the key.
void ScrambleArchiveBytes(unsigned char* data, size_t size, uint64_t position, const unsigned char key[kArchiveKeySize]);

int OpenArchiveFile(ArchiveState* state, const char16_t* path, const char* keyString);
int OpenArchiveImage(ArchiveState* state, void* image, uint32_t size, const char* keyString, int ownedByCaller = 1);
int CloseArchive(ArchiveState* state);
const unsigned char* GetArchiveImage(ArchiveState* state);

// The code page names are converted in (the engine's default when the header names none).
unsigned ArchiveCodePage(const ArchiveState* state);

// The file entry of a narrow path (the archive's code page), or false: a directory is not a file.
bool FindArchiveEntry(ArchiveState* state, const char* path, KqaFileEntry* entry);
int ChangeArchiveDir(ArchiveState* state, const char* path, int keepOnFailure);
int GetArchiveFileInfo(ArchiveState* state, const char* path, uint32_t* absoluteOffset, uint32_t* size);
// The directory record at an offset, checked against the table; false when outside it.
bool ReadArchiveDir(const ArchiveState* state, uint32_t offset, KqaDirRecord* dir);
bool ReadArchiveEntry(const ArchiveState* state, uint32_t offset, KqaFileEntry* entry);
// The stored name of a name record (NUL-terminated inside the table), or null.
const char* ArchiveStoredName(const ArchiveState* state, uint32_t nameOffset);

// The in-archive read state of one open entry.
struct ArchiveStream {
  ArchiveState* archive;
  KqaFileEntry entry;
  int32_t position;
  int eof;
  unsigned char* decoded;     // compressed entries once read in pieces: the whole content, owned
  unsigned char* compressed;  // raw compressed bytes (owned) until the entry is decoded whole
  // Compressed entries not decoded yet: their checked block (compressed, or in the image).
  const unsigned char* packed;
  int async;
  int pending;  // 0 none, 1 compressed read in flight, 2 direct read in flight
  int64_t pendingPosition;
  unsigned char* pendingDestination;
  uint32_t pendingSize;
  PlainFile* file;  // asynchronous streams: a threaded view of the archive file
};

// True when a file entry's data lies inside the archive and its decoded size is one its
// stored bytes can hold: checked before anything is allocated for the entry.
bool ArchiveEntryFits(const ArchiveState* state, const KqaFileEntry& entry);
int OpenArchiveStream(ArchiveStream* stream, ArchiveState* state, const char* path, int async);
size_t ArchiveRead(ArchiveStream* stream, void* buffer, size_t bytes);
int ArchiveSeek(ArchiveStream* stream, int32_t offset, int origin);
int32_t ArchiveTell(ArchiveStream* stream);
int ArchiveEof(ArchiveStream* stream);
int ArchiveIdleCheck(ArchiveStream* stream);
int CloseArchiveStream(ArchiveStream* stream);

// Directory search inside an archive: null when the directory is missing or nothing matches.
struct ArchiveSearch;
ArchiveSearch* ArchiveFindFirst(ArchiveState* state, const char* pattern, FindData* out);
int ArchiveFindNext(ArchiveSearch* search, FindData* out);  // 0, or -1 at the end
void ArchiveFindClose(ArchiveSearch* search);
ArchiveState* ArchiveSearchState(ArchiveSearch* search);

// Matching of "?" and "*" patterns over search names (double-byte characters as units).
bool ArchiveNameMatches(const ArchiveState* state, const char* pattern, const char* name);
// The search name of a name (upper-cased outside double-byte characters, ends at NUL, '\', '/'):
// writes the bytes and returns their count (no padding).
size_t MakeArchiveSearchName(int charsetClass, const char* name, char* out, size_t capacity);
int ArchiveCharsetClass(unsigned codePage);

// The open-archive table (callers hold the file layer's lock).
// path is the archive's name in the table (upper case); openPath, when given, is the path
// the file is opened by (the same name as the caller wrote it, found faster on disk).
int AcquireArchive(int hintIndex, const char16_t* path, const char16_t* openPath = nullptr);
ArchiveState* ArchiveAt(int index);
int GetArchiveRefCount(int index);
void ReleaseArchiveReference(int index);
int ReleaseUnusedArchivesLocked();  // closes archives nothing references (lock held)

}  // namespace vx::files
