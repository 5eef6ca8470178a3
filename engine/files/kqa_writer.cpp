// The KQA writer: header, data area, then the tables block (names, file entries, directory
// records), the whole file scrambled with the archive key. Directories are laid out breadth
// first with the root record at offset 0; each directory's entries follow one another.
#include "files/kqa_writer.h"

#include <cstring>
#include <deque>

#include "files/archive.h"
#include "files/block_codec.h"
#include "platform/text.h"
#include "core/bytes.h"

namespace vx::files {

namespace {

// Builds a KQA archive image in memory from a tree of entries. A breadth-first walk fills three
// tables (name records, fixed-size file entries, 16-byte directory records) and a data area. These
// are then laid out after the header, and the whole image is scrambled. Each directory record
// gives its child count and the byte offset of its first file entry, and a directory's file entry
// points back at its record. The Put helpers write little-endian values at a byte offset of a
// vector that must already be large enough; Utf8Of serves only error messages.
void Put16(std::vector<unsigned char>& v, size_t at, uint32_t x) { PutLe16(&v[at], x); }
void Put32(std::vector<unsigned char>& v, size_t at, uint32_t x) { PutLe32(&v[at], x); }
void Put64(std::vector<unsigned char>& v, size_t at, uint64_t x) { PutLe64(&v[at], x); }

std::string Utf8Of(const std::u16string& s) { return vx::platform::Utf16ToUtf8(s.c_str()); }

}  // namespace

// Moves seconds to the 1601 epoch, 11644473600 seconds earlier, and scales them to 100 ns ticks;
// nanoseconds are truncated to whole ticks. Example: seconds 0 and nanoseconds 150 give
// 116444736000000001. A time before 1601 gives 0 instead of a wrapped value.
uint64_t UnixToFileTime(int64_t seconds, uint32_t nanoseconds) {
  int64_t t = (seconds + 11644473600ll) * 10000000ll + nanoseconds / 100;
  return t < 0 ? 0 : static_cast<uint64_t>(t);
}

// Only whole seconds come back: the sub-second remainder is dropped, so a round trip keeps the
// seconds but loses the nanoseconds.
int64_t FileTimeToUnix(uint64_t fileTime) { return static_cast<int64_t>(fileTime / 10000000ull) - 11644473600ll; }

bool BuildKqaArchive(const KqaWriteEntry& root, const KqaWriteOptions& options, std::vector<unsigned char>* out,
                     std::string* error) {
  if (options.version < 1 || options.version > 4) {
    *error = "the version must be 1 to 4";
    return false;
  }
  // Version 4 headers add the code page at offset 24. From version 2 each file entry gains a
  // compressed-size field at offset 40.
  const uint32_t headerSize = options.version >= 4 ? 28 : 24;
  const uint32_t entrySize = options.version >= 2 ? 44 : 40;
  const int charsetClass = ArchiveCharsetClass(options.codePage);

  std::vector<unsigned char> names, files, dirs, data;
  struct Pending {
    const KqaWriteEntry* dir;
    uint32_t record;  // offset of its directory record
  };
  std::deque<Pending> queue;
  // The root has no file entry of its own, so its record is made by hand at offset 0. Its count
  // and first-entry fields are filled when it leaves the queue.
  dirs.resize(16);
  Put32(dirs, 0, 0xFFFFFFFFu);
  Put32(dirs, 4, kArchiveNoParent);
  queue.push_back({&root, 0});
  // Breadth-first order appends all of a directory's children before any grandchild, so each
  // directory's entries are contiguous in the file table from first.
  while (!queue.empty()) {
    Pending p = queue.front();
    queue.pop_front();
    uint32_t first = static_cast<uint32_t>(files.size());
    Put32(dirs, p.record + 8, static_cast<uint32_t>(p.dir->children.size()));
    Put32(dirs, p.record + 12, first);
    for (const KqaWriteEntry& child : p.dir->children) {
      std::string narrow;
      if (child.name.empty() || !vx::platform::Utf16ToCodePage(options.codePage, child.name.c_str(), &narrow)) {
        *error = "the name \"" + Utf8Of(child.name) + "\" cannot be written in code page " +
                 std::to_string(options.codePage);
        return false;
      }
      // These names are refused: the names "." and "..", names of 1000 or more bytes (which must
      // fit the 1024-byte search buffer), and names with an embedded zero, which would end the
      // stored name early.
      if (narrow == "." || narrow == ".." || narrow.size() >= 1000 || narrow.find('\0') != std::string::npos) {
        *error = "the name \"" + Utf8Of(child.name) + "\" cannot be stored";
        return false;
      }
      char search[1024];
      size_t n = MakeArchiveSearchName(charsetClass, narrow.c_str(), search, sizeof search);
      if (n != narrow.size()) {
        *error = "the name \"" + Utf8Of(child.name) + "\" holds a path separator";
        return false;
      }
      // Name record: words, parity, padded search name, stored name.
      uint32_t nameOffset = static_cast<uint32_t>(names.size());
      // The search name is padded to whole 4-byte words with at least one zero byte after it: n =
      // 5 gives 8, n = 8 gives 12. A word count and a 16-bit byte sum head the record, and the
      // stored name with its zero terminator follows.
      size_t padded = (n + 4) / 4 * 4;
      uint32_t parity = 0;
      for (size_t i = 0; i < n; ++i) parity += static_cast<unsigned char>(search[i]);
      size_t at = names.size();
      names.resize(at + 4 + padded + narrow.size() + 1, 0);
      Put16(names, at, static_cast<uint32_t>(padded / 4));
      Put16(names, at + 2, parity & 0xFFFF);
      std::memcpy(names.data() + at + 4, search, n);
      std::memcpy(names.data() + at + 4 + padded, narrow.data(), narrow.size());

      size_t e = files.size();
      files.resize(e + entrySize, 0);
      Put32(files, e, nameOffset);
      Put32(files, e + 4, child.attributes | (child.isDirectory ? kArchiveDirectoryAttribute : 0));
      Put64(files, e + 8, child.creationTime);
      Put64(files, e + 16, child.lastAccessTime);
      Put64(files, e + 24, child.lastWriteTime);
      // Where a file keeps its data offset and size, a directory's entry keeps its record offset
      // and 0. The record links back to this entry and to the parent's record, and the child is
      // queued so its own children are written later.
      if (child.isDirectory) {
        uint32_t record = static_cast<uint32_t>(dirs.size());
        dirs.resize(record + 16, 0);
        Put32(dirs, record, static_cast<uint32_t>(e));
        Put32(dirs, record + 4, p.record);
        Put32(files, e + 32, record);
        Put32(files, e + 36, 0);
        if (entrySize == 44) Put32(files, e + 40, kArchiveUncompressed);
        queue.push_back({&child, record});
        continue;
      }
      // This is checked before anything is added and uses the raw size, even when compression
      // would shrink the entry.
      if (data.size() + child.data.size() > 0x7FFF0000u) {
        *error = "the archive would be larger than 2 GiB";
        return false;
      }
      Put32(files, e + 32, static_cast<uint32_t>(data.size()));
      Put32(files, e + 36, static_cast<uint32_t>(child.data.size()));
      uint32_t compressed = kArchiveUncompressed;
      // Compression is tried only when the entry field exists and the data has at least 16 bytes.
      // The block is kept only when it is strictly smaller than the raw data; otherwise the raw
      // bytes are stored and the field stays kArchiveUncompressed.
      if (options.compress && options.version >= 2 && child.data.size() >= 16) {
        std::vector<unsigned char> block = EncodeBlock(child.data.data(), child.data.size(), options.effort);
        if (block.size() < child.data.size()) {
          compressed = static_cast<uint32_t>(block.size());
          data.insert(data.end(), block.begin(), block.end());
        }
      }
      if (compressed == kArchiveUncompressed) data.insert(data.end(), child.data.begin(), child.data.end());
      if (entrySize == 44) Put32(files, e + 40, compressed);
    }
  }

  // The sum is taken in 64 bits so the check cannot wrap. Once it passes, every offset and size
  // written below fits in 32 bits.
  uint64_t total = uint64_t(headerSize) + data.size() + names.size() + files.size() + dirs.size();
  if (total > 0x7FFFFFFFu) {
    *error = "the archive would be larger than 2 GiB";
    return false;
  }
  std::vector<unsigned char>& a = *out;
  a.assign(static_cast<size_t>(total), 0);
  uint32_t dataStart = headerSize;
  uint32_t tablesPosition = dataStart + static_cast<uint32_t>(data.size());
  uint32_t tablesSize = static_cast<uint32_t>(names.size() + files.size() + dirs.size());
  a[0] = 'K';
  a[1] = 'Q';
  Put16(a, 2, static_cast<uint32_t>(options.version));
  // Header fields: tables size, data start, tables position, then the byte offsets of the file
  // table and the directory table within the tables block.
  Put32(a, 4, tablesSize);
  Put32(a, 8, dataStart);
  Put32(a, 12, tablesPosition);
  Put32(a, 16, static_cast<uint32_t>(names.size()));
  Put32(a, 20, static_cast<uint32_t>(names.size() + files.size()));
  if (options.version >= 4) Put32(a, 24, options.codePage);
  if (!data.empty()) std::memcpy(a.data() + dataStart, data.data(), data.size());
  unsigned char* t = a.data() + tablesPosition;
  if (!names.empty()) std::memcpy(t, names.data(), names.size());
  if (!files.empty()) std::memcpy(t + names.size(), files.data(), files.size());
  std::memcpy(t + names.size() + files.size(), dirs.data(), dirs.size());

  unsigned char key[kArchiveKeySize];
  if (options.alternativeKey)
    GetAlternativeArchiveKey(key);
  else
    MakeArchiveKey(nullptr, key);
  // The scramble covers the entire image, header included, and is done in place.
  ScrambleArchiveBytes(a.data(), a.size(), 0, key);
  return true;
}

}  // namespace vx::files
