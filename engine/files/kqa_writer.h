// Writing KQA archives (the archive tool and tests use it; the engine itself only reads).
// The output is a pure function of the tree and the options: same input, same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vx::files {

struct KqaWriteEntry {
  std::u16string name;  // one path component
  bool isDirectory = false;
  uint32_t attributes = 0;  // file attribute bits; 0x10 is added for directories
  uint64_t creationTime = 0, lastAccessTime = 0, lastWriteTime = 0;  // 100 ns units since 1601
  std::vector<unsigned char> data;      // files
  std::vector<KqaWriteEntry> children;  // directories, in the order they are stored
};

struct KqaWriteOptions {
  int version = 4;          // 1 to 4 (1: no compression field)
  unsigned codePage = 932;  // names are stored in it; written to the header in version 4
  bool compress = true;     // entries that do not shrink are stored as they are anyway
  bool alternativeKey = false;
  int effort = 64;  // hash-chain steps per position
};

// Builds an archive of the root directory's children. False with a message for a name that
// does not fit the code page, an archive over 2 GiB, or a bad option.
bool BuildKqaArchive(const KqaWriteEntry& root, const KqaWriteOptions& options, std::vector<unsigned char>* out,
                     std::string* error);

// Seconds since 1970 to 100 ns units since 1601, and back.
uint64_t UnixToFileTime(int64_t seconds, uint32_t nanoseconds = 0);
int64_t FileTimeToUnix(uint64_t fileTime);

}  // namespace vx::files
