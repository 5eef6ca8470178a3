// The archive-aware file layer's internals: path rules for archive lookups, the open-file
// slot table, and what tests and tools need to look at.
#pragma once

#include <cstdint>
#include <string>

#include "files/stream.h"

namespace vx::files {

constexpr int kOpenFileSlots = 32768;
constexpr uint32_t kFileHandleTag = 0xF0000000u;
constexpr uint32_t kFileHandleSlotMask = 0x0FFFFFFFu;

// The upper-case absolute path used for archive lookups ('/'-separated, ASCII a-z upper-cased,
// "." and ".." applied). A path beginning with '/' or '\' is taken from the root; any other
// from the current directory. Null yields the current directory.
std::u16string BuildArchiveLookupPath(const char16_t* path);

// Whether a path lies beneath an archive: the archive's table index (a reference counted on
// it) and the rest of the path in the archive's code page, or -1. Call under the layer's lock.
int FindArchiveForPath(const char16_t* path, std::string* remainder, std::u16string* archivePath);

// The case-preserving full path of a path relative to baseDir (when null, the directory
// the current table's GetDir reports), with the rules of BuildArchiveLookupPath. Written to out (capacity units, terminated);
// returns 0, or -1 when it does not fit.
int ConvertFullPath(const char16_t* path, char16_t* out, size_t capacity, const char16_t* baseDir);

// A new empty file in the temporary directory, open for writing: its descriptor, with its
// full name copied to nameOut (capacity units) when given; -1 when none could be made.
int CreateTempFile(char16_t* nameOut, size_t capacity);

// The archive table index an open file is read from (-1 for plain files or empty slots),
// and the number of open files.
int OpenFileArchiveIndex(FileHandle handle);
int OpenFileCount();
// Forgets the last archive found (tests that rebuild archives between cases).
void ForgetLastArchive();

}  // namespace vx::files
