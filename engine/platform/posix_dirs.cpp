// Reading files, the current directory, directory searches and temporary files over
// POSIX (open, pread, lseek, fstat, opendir + fnmatch, getcwd/chdir, mkstemp). Engine
// paths arrive as UTF-16 with either separator and leave as UTF-8 with '/'.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"

namespace vx::platform {
namespace {

// True when stat succeeds; stat follows symbolic links, so a link whose target is gone counts as
// absent.
bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Folds only the bytes A to Z; bytes of multibyte UTF-8 sequences are 0x80 or above and pass
// through unchanged.
std::string LowerAscii(const char* s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Listings of directories searched without regard to case, kept while the directory's
// modification time and inode stay the same (adding, removing or renaming an entry
// changes them), so repeated lookups through the same directories do not rescan them.
struct Listing {
  struct timespec mtime;
  ino_t inode;
  std::unordered_map<std::string, std::string> byLowerName;  // the first name in byte order wins
};
// Guards g_listings and is held across a rescan, so two threads never rebuild the same listing at
// once.
std::mutex g_listingLock;
std::unordered_map<std::string, Listing> g_listings;

// The entry of dir whose name equals name ignoring ASCII case ("" when none).
std::string FindCaseless(const std::string& dir, const std::string& name) {
  // An empty dir means the current directory, which is what ResolvePath passes while resolving the
  // first part of a relative path.
  std::string path = dir.empty() ? "." : dir;
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  std::lock_guard<std::mutex> guard(g_listingLock);
  auto it = g_listings.find(path);
  // A cached listing is reused only when the inode and both the seconds and nanoseconds of the
  // modification time still match.
  if (it == g_listings.end() || it->second.inode != st.st_ino || it->second.mtime.tv_sec != st.st_mtim.tv_sec ||
      it->second.mtime.tv_nsec != st.st_mtim.tv_nsec) {
    DIR* d = opendir(path.c_str());
    if (!d) return {};
    // The cache is bounded by dropping every listing at once when 256 directories are held, not by
    // evicting one.
    if (g_listings.size() >= 256) g_listings.clear();
    Listing listing{st.st_mtim, st.st_ino, {}};
    while (dirent* e = readdir(d)) {
      std::string lower = LowerAscii(e->d_name);
      auto found = listing.byLowerName.find(lower);
      // Names that fold to the same key keep the byte-wise smallest, so "Data" (0x44) beats "data"
      // (0x64) whatever order readdir returns them in.
      if (found == listing.byLowerName.end() || found->second > e->d_name) listing.byLowerName[lower] = e->d_name;
    }
    closedir(d);
    it = g_listings.insert_or_assign(path, std::move(listing)).first;
  }
  auto found = it->second.byLowerName.find(LowerAscii(name.c_str()));
  return found == it->second.byLowerName.end() ? std::string() : found->second;
}

}  // namespace

// A path that exists as written is returned untouched. Otherwise each missing part is replaced by
// its caseless match in the directory built so far. After the first part with no match, the rest
// are copied as written, since nothing below it can be listed.
std::string ResolvePath(const char16_t* path) {
  std::string native = NativePath(path);
  if (native.empty() || Exists(native)) return native;
  bool absolute = native[0] == '/';
  std::vector<std::string> parts;
  size_t start = 0;
  // Using <= keeps a trailing empty part, so "a/b/" splits into "a", "b", "" and resolves back to
  // "a/b/". Empty parts from "a//b" are skipped without adding a separator, which gives "a/b".
  while (start <= native.size()) {
    size_t end = native.find('/', start);
    if (end == std::string::npos) end = native.size();
    parts.push_back(native.substr(start, end - start));
    start = end + 1;
  }
  std::string result = absolute ? "/" : "";
  bool resolving = true;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    if (part.empty()) continue;
    std::string name = part;
    // "." and ".." are kept as written and never looked up.
    if (resolving && part != "." && part != "..") {
      std::string candidate = result + part;
      if (!Exists(candidate)) {
        std::string found = FindCaseless(result, part);
        if (found.empty())
          resolving = false;
        else
          name = found;
      }
    }
    result += name;
    if (i + 1 < parts.size()) result += '/';
  }
  return result;
}

// Resolves the path without regard to case, then closes anything that is not a regular file, such
// as a directory, and reports it as -1.
int OpenFileForRead(const char16_t* path) {
  if (!path) return -1;
  std::string native = ResolvePath(path);
  int fd = open(native.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

void CloseFile(int file) {
  if (file >= 0) close(file);
}

int64_t FileSize(int file) {
  struct stat st;
  if (fstat(file, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

// Negative positions are refused before the cast; success means lseek landed exactly on the
// requested offset.
bool SeekFile(int file, int64_t position) {
  if (position < 0) return false;
  return lseek(file, static_cast<off_t>(position), SEEK_SET) == static_cast<off_t>(position);
}

// Loops until size bytes are read or the end of the file, retrying EINTR. An error after some data
// returns the partial count, so -1 means nothing was read.
int64_t ReadFile(int file, void* buffer, size_t size) {
  char* p = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < size) {
    ssize_t n = read(file, p + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return done > 0 ? static_cast<int64_t>(done) : -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

// Each pread reads at position + done and leaves the descriptor's file offset where it was, unlike
// ReadFile.
int64_t ReadFileAt(int file, void* buffer, size_t size, int64_t position) {
  if (position < 0) return -1;
  char* p = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < size) {
    ssize_t n = pread(file, p + done, size - done, static_cast<off_t>(position + static_cast<int64_t>(done)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return done > 0 ? static_cast<int64_t>(done) : -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

// On ERANGE the buffer doubles from 4096 bytes; 2 MiB is the last size tried. Any other error, or
// failing at that size, gives "/".
std::u16string CurrentDirectory() {
  std::vector<char> buffer(4096);
  while (!getcwd(buffer.data(), buffer.size())) {
    if (errno != ERANGE || buffer.size() > (1u << 20)) return u"/";
    buffer.resize(buffer.size() * 2);
  }
  return Utf8ToUtf16(buffer.data());
}

bool ChangeDirectory(const char16_t* path) {
  if (!path) return false;
  return chdir(ResolvePath(path).c_str()) == 0;
}

namespace {

// All matches are gathered up front; next is the index of the entry the following FindNextEntry
// returns.
struct DirSearch {
  std::vector<DirEntryInfo> entries;
  size_t next = 0;
};

}  // namespace

// The pattern is split at its last '/'. The directory part is resolved without regard to case, and
// the name part is matched by fnmatch with case folding. Because FNM_PERIOD is not set, "*" also
// matches "." and "..". Matches are sorted by their UTF-16 name and the first is delivered. The
// handle must go to FindCloseEntry.
void* FindFirstEntry(const char16_t* pattern, DirEntryInfo* out) {
  if (!pattern) return nullptr;
  std::string native = NativePath(pattern);
  size_t slash = native.rfind('/');
  std::string dir = slash == std::string::npos ? "" : native.substr(0, slash + 1);
  std::string namePattern = slash == std::string::npos ? native : native.substr(slash + 1);
  // A pattern ending in '/' has no name to match and yields null.
  if (namePattern.empty()) return nullptr;
  std::string dirResolved = dir.empty() ? "" : ResolvePath(Utf8ToUtf16(dir.c_str()).c_str());
  if (!dirResolved.empty() && dirResolved.back() != '/') dirResolved += '/';
  DIR* d = opendir(dirResolved.empty() ? "." : dirResolved.c_str());
  if (!d) return nullptr;
  auto* search = new DirSearch;
  while (dirent* e = readdir(d)) {
    if (fnmatch(namePattern.c_str(), e->d_name, FNM_CASEFOLD | FNM_NOESCAPE) != 0) continue;
    struct stat st;
    DirEntryInfo info;
    info.name = Utf8ToUtf16(e->d_name);
    // When stat fails, the entry keeps its name and DirEntryInfo's default fields. creationTime
    // receives st_ctime, the inode's last status change.
    if (stat((dirResolved + e->d_name).c_str(), &st) == 0) {
      info.isDirectory = S_ISDIR(st.st_mode);
      info.size = info.isDirectory ? 0 : static_cast<uint64_t>(st.st_size);
      info.creationTime = st.st_ctime;
      info.lastWriteTime = st.st_mtime;
    }
    search->entries.push_back(std::move(info));
  }
  closedir(d);
  std::sort(search->entries.begin(), search->entries.end(),
            [](const DirEntryInfo& a, const DirEntryInfo& b) { return a.name < b.name; });
  if (search->entries.empty()) {
    delete search;
    return nullptr;
  }
  // On a non-empty search this delivers entry 0 and leaves next at 1.
  if (!FindNextEntry(search, out)) {
    delete search;
    return nullptr;
  }
  return search;
}

// out may be null to skip an entry.
bool FindNextEntry(void* handle, DirEntryInfo* out) {
  auto* search = static_cast<DirSearch*>(handle);
  if (!search || search->next >= search->entries.size()) return false;
  if (out) *out = search->entries[search->next];
  ++search->next;
  return true;
}

void FindCloseEntry(void* handle) { delete static_cast<DirSearch*>(handle); }

// Fills year, month 1 to 12, day, hour, minute and second in the local time zone, or six zeros
// when conversion fails.
void LocalTimeParts(int64_t seconds, int32_t parts[6]) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  if (!localtime_r(&t, &tm)) {
    std::fill(parts, parts + 6, 0);
    return;
  }
  parts[0] = tm.tm_year + 1900;
  parts[1] = tm.tm_mon + 1;
  parts[2] = tm.tm_mday;
  parts[3] = tm.tm_hour;
  parts[4] = tm.tm_min;
  parts[5] = tm.tm_sec;
}

// mkstemp replaces the six X's and creates the file exclusively. The caller owns the descriptor,
// and the name is what later deletes it.
int CreateTemporaryFile(std::u16string* name) {
  const char* dir = getenv("TMPDIR");
  std::string path = dir && *dir ? dir : "/tmp";
  if (path.back() != '/') path += '/';
  path += "tmpXXXXXX";
  int fd = mkstemp(path.data());
  if (fd < 0) return -1;
  if (name) *name = Utf8ToUtf16(path.c_str());
  return fd;
}

// Uses NativePath, not ResolvePath, so an existing file that differs only in case is left alone
// and a new one is created. A close error also makes the result false.
bool WriteWholeFile(const char16_t* path, const void* data, size_t size) {
  int fd = open(NativePath(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const char* p = static_cast<const char*>(data);
  bool ok = true;
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return close(fd) == 0 && ok;
}

// An already existing path counts as success even when it is a file; errno is read only after
// mkdir fails.
bool MakeDirectory(const char16_t* path) {
  std::string native = NativePath(path);
  return mkdir(native.c_str(), 0755) == 0 || errno == EEXIST;
}

}  // namespace vx::platform
