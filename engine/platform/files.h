// Plain operating-system files for the engine: UTF-16 paths in, '\' and '/' both accepted.
// Paths are converted to UTF-8 here and nowhere else.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace vx::platform {

// The UTF-8 operating-system path for an engine path ('\' becomes '/').
std::string NativePath(const char16_t* path);

bool DeleteFileAt(const char16_t* path);
// Creates a new file (failing if it exists) holding the given bytes.
bool CreateNewFileWith(const char16_t* path, const void* data, size_t size);
// Appends bytes to a file, creating it when missing. Takes an exclusive advisory lock
// for the write so that two writers do not interleave; false when it cannot.
bool AppendToFile(const char16_t* path, const void* data, size_t size);

}  // namespace vx::platform

namespace vx::platform {

// ---- Reading files (the engine's plain files and archives) ----
// Paths: '\' and '/' separate components; a path starting with one of them is absolute,
// any other is relative to the current directory. Where a component does not exist with
// its exact name, the directory is searched for an entry that differs only in ASCII case,
// so that names written in upper case (archive lookups) find "data.KQA" or "Data/".

// The native UTF-8 path of an existing file or directory after that resolution, or the
// plain conversion when nothing matches.
std::string ResolvePath(const char16_t* path);

// Opens an existing regular file for reading: a descriptor, or -1 (no message).
int OpenFileForRead(const char16_t* path);
void CloseFile(int file);
// The size in bytes of an open file (-1 on failure).
int64_t FileSize(int file);
// Sets the absolute read position; false on failure.
bool SeekFile(int file, int64_t position);
// Reads up to size bytes (retrying short reads until the end): bytes read, -1 on error.
int64_t ReadFile(int file, void* buffer, size_t size);
// Reads at an absolute position without moving the descriptor's position.
int64_t ReadFileAt(int file, void* buffer, size_t size, int64_t position);

// ---- Current directory ----
// The current directory with '/' separators, no trailing separator except at the root.
std::u16string CurrentDirectory();
bool ChangeDirectory(const char16_t* path);

// ---- Directory search ----
struct DirEntryInfo {
  std::u16string name;
  bool isDirectory = false;
  uint64_t size = 0;
  int64_t creationTime = 0;   // seconds since 1970 (status change time stands in)
  int64_t lastWriteTime = 0;  // seconds since 1970
};
// Starts a search for a pattern "dir/name-pattern" ('?' and '*', ASCII case ignored);
// null when nothing matches. Includes "." and "..".
void* FindFirstEntry(const char16_t* pattern, DirEntryInfo* out);
bool FindNextEntry(void* search, DirEntryInfo* out);
void FindCloseEntry(void* search);

// Local broken-down time of seconds since 1970: year, month (1-12), day, hour, minute, second.
void LocalTimeParts(int64_t seconds, int32_t parts[6]);

// ---- Temporary files ----
// Creates a new empty file "tmpXXXXXX" in the temporary directory, open for writing;
// its full name goes to name. -1 when none could be made.
int CreateTemporaryFile(std::u16string* name);

// ---- Writing (tools) ----
bool WriteWholeFile(const char16_t* path, const void* data, size_t size);
bool MakeDirectory(const char16_t* path);

}  // namespace vx::platform
