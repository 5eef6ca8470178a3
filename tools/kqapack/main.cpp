// kqapack: the archive tool. "pack" turns a directory into a KQA archive (deterministic:
// entries in byte order of their names, times from the files' modification times);
// "list", "extract" and "verify" read one back through the engine's own archive reader.
// Everything it writes goes to a temporary file renamed into place once every write and
// the close succeeded, and extraction never follows a link inside its target directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "files/archive.h"
#include "files/block_codec.h"
#include "files/kqa_writer.h"
#include "platform/text.h"

using namespace vx::files;

namespace fs = std::filesystem;

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage:\n"
               "  kqapack pack DIR OUT.KQA [--version 1-4] [--codepage 932|936|949|950] [--store] [--alternative-key]\n"
               "  kqapack list ARCHIVE.KQA\n"
               "  kqapack extract ARCHIVE.KQA DIR [--allow-expansion]\n"
               "  kqapack verify ARCHIVE.KQA [DIR]\n");
  return 2;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "kqapack: %s\n", message.c_str());
  return 1;
}

// The length of the valid UTF-8 sequence at text[i], or 0.
size_t Utf8Length(const std::string& text, size_t i) {
  const auto at = [&](size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
  const unsigned c = at(i), d = at(i + 1);
  size_t length = 0;
  if (c >= 0xC2 && c <= 0xDF) length = 2;
  else if (c >= 0xE0 && c <= 0xEF) length = 3;
  else if (c >= 0xF0 && c <= 0xF4) length = 4;
  if (length == 0 || (c == 0xE0 && d < 0xA0) || (c == 0xED && d > 0x9F) || (c == 0xF0 && d < 0x90) ||
      (c == 0xF4 && d > 0x8F))
    return 0;
  for (size_t k = 1; k < length; ++k)
    if ((at(i + k) & 0xC0) != 0x80) return 0;
  return length;
}

// A name or path as it may be shown on a terminal: control characters (C0, DEL, C1), bytes
// that are not UTF-8 and the backslash are escaped, so a name cannot move the cursor or
// fake a line of output.
std::string Printable(const std::string& text) {
  std::string out;
  char buffer[12];
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      out += "\\\\";
      ++i;
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
      ++i;
    } else if (const size_t length = c >= 0x80 ? Utf8Length(text, i) : 0; length == 0) {
      std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
      out += buffer;
      ++i;
    } else if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned char>(text[i + 1]));
      out += buffer;
      i += 2;
    } else {
      out.append(text, i, length);
      i += length;
    }
  }
  return out;
}

std::string Errno() { return std::strerror(errno); }

bool WriteAll(int fd, const unsigned char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

mode_t CreationMode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// Creates a file of a fresh temporary name beside `name` in the directory dirFd, never
// through a link; returns its descriptor and fills `temp`, or -1.
int CreateTemporary(int dirFd, const std::string& name, std::string* temp) {
  static std::minstd_rand random(static_cast<unsigned>(getpid()) ^
                                 static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  for (int attempt = 0; attempt < 100; ++attempt) {
    *temp = "." + name.substr(0, 200) + ".kqapack-" + std::to_string(random() % 1000000000u);
    const int fd = openat(dirFd, temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Writes data as the file `name` of dirFd: to a temporary file first, then with its mode and
// times set, closed and renamed over the name (which replaces a link of that name rather
// than writing where it points). On any failure the temporary file is removed and the old
// file, if there was one, is left as it was.
bool WriteReplacing(int dirFd, const std::string& name, const std::vector<unsigned char>& data, mode_t mode,
                    const timespec* time, std::string* error) {
  std::string temp;
  const int fd = CreateTemporary(dirFd, name, &temp);
  if (fd < 0) {
    *error = Errno();
    return false;
  }
  bool ok = WriteAll(fd, data.data(), data.size()) && fchmod(fd, mode) == 0;
  if (ok && time) {
    const timespec times[2] = {*time, *time};
    ok = futimens(fd, times) == 0;
  }
  if (!ok) *error = Errno();
  if (close(fd) != 0 && ok) {
    *error = Errno();
    ok = false;
  }
  if (ok && renameat(dirFd, temp.c_str(), dirFd, name.c_str()) != 0) {
    *error = Errno();
    ok = false;
  }
  if (!ok) unlinkat(dirFd, temp.c_str(), 0);
  return ok;
}

bool ReadWhole(const fs::path& path, std::vector<unsigned char>* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  if (size < 0) return false;
  in.seekg(0);
  out->resize(static_cast<size_t>(size));
  if (size > 0 && !in.read(reinterpret_cast<char*>(out->data()), size)) return false;
  return true;
}

uint64_t ModificationTime(const fs::path& path) {
  std::error_code ec;
  auto t = fs::last_write_time(path, ec);
  if (ec) return 0;
  auto system = fs::file_time_type::clock::to_sys(t);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(system.time_since_epoch()).count();
  int64_t seconds = ns / 1000000000;
  int64_t rest = ns % 1000000000;
  if (rest < 0) {
    rest += 1000000000;
    --seconds;
  }
  return UnixToFileTime(seconds, static_cast<uint32_t>(rest));
}

// The deepest directory nesting the reader walks: the root's children are at level 1.
constexpr int kMaxDepth = 64;

struct Gathering {
  KqaWriteOptions options;
  // Every directory packed so far by device and inode, with the path it was packed under:
  // a link to one of them (or to a directory above it) would store its tree again.
  std::map<std::pair<dev_t, ino_t>, fs::path> directories;
  std::string error;
};

// A child's name as the archive stores it, refused when the archive could not give the
// same name back: bytes that are not UTF-8 (an overlong sequence can end a name early), a
// name empty after conversion, or one without a form in the code page.
bool StoredName(const fs::path& child, const KqaWriteOptions& options, std::u16string* name, std::string* narrow,
                std::string* error) {
  const std::string utf8 = child.filename().string();
  *name = vx::platform::Utf8ToUtf16(utf8.c_str());
  if (utf8.empty() || name->empty() || vx::platform::Utf16ToUtf8(name->c_str()) != utf8) {
    *error = "the name of " + Printable(child.string()) + " is not valid UTF-8";
    return false;
  }
  if (!vx::platform::Utf16ToCodePage(options.codePage, name->c_str(), narrow) || narrow->empty()) {
    *error = "the name of " + Printable(child.string()) + " cannot be written in code page " +
             std::to_string(options.codePage);
    return false;
  }
  // Some characters share one code page character with another: the name would come back
  // as a different one, and two such names as the same.
  char16_t back[1024];
  vx::platform::CodePageToUtf16(options.codePage, narrow->data(), narrow->size(), back, 1024);
  if (std::u16string(back) != *name) {
    *error = "the name of " + Printable(child.string()) + " would read back from code page " +
             std::to_string(options.codePage) + " as " + Printable(vx::platform::Utf16ToUtf8(back));
    return false;
  }
  return true;
}

bool Gather(const fs::path& dir, int depth, KqaWriteEntry* node, Gathering* g) {
  std::error_code ec;
  std::vector<fs::path> children;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) children.push_back(it->path());
  if (ec) {
    g->error = "cannot read the directory " + Printable(dir.string()) + ": " + ec.message();
    return false;
  }
  std::sort(children.begin(), children.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  // Names the archive's lookup cannot tell apart (it compares them upper-cased in the code
  // page) would leave all but one unreachable.
  std::map<std::string, fs::path> searchNames;
  for (const fs::path& child : children) {
    KqaWriteEntry e;
    std::string narrow;
    if (!StoredName(child, g->options, &e.name, &narrow, &g->error)) return false;
    char search[1024];
    const size_t length =
        MakeArchiveSearchName(ArchiveCharsetClass(g->options.codePage), narrow.c_str(), search, sizeof search);
    const auto [same, fresh] = searchNames.emplace(std::string(search, length), child);
    if (!fresh) {
      g->error = "the names of " + Printable(same->second.string()) + " and " + Printable(child.string()) +
                 " are the same name in the archive";
      return false;
    }
    fs::file_status status = fs::status(child, ec);
    if (ec) {
      g->error = "cannot read " + Printable(child.string()) + ": " + ec.message();
      return false;
    }
    // Linux keeps no creation time that is stable: all three times are the modification time.
    e.creationTime = e.lastAccessTime = e.lastWriteTime = ModificationTime(child);
    bool readOnly = (status.permissions() & fs::perms::owner_write) == fs::perms::none;
    if (fs::is_directory(status)) {
      if (depth + 1 > kMaxDepth) {
        g->error = Printable(child.string()) + " lies more than " + std::to_string(kMaxDepth) +
                   " directories deep, deeper than archives are read";
        return false;
      }
      struct stat st {};
      if (stat(child.c_str(), &st) != 0) {
        g->error = "cannot read " + Printable(child.string()) + ": " + Errno();
        return false;
      }
      const auto [first, fresh] = g->directories.emplace(std::make_pair(st.st_dev, st.st_ino), child);
      if (!fresh) {
        g->error = Printable(child.string()) + " is the directory " + Printable(first->second.string()) +
                   " again (through a link): a directory is packed once";
        return false;
      }
      e.isDirectory = true;
      e.attributes = 0x10 | (readOnly ? 0x01 : 0);
      if (!Gather(child, depth + 1, &e, g)) return false;
    } else if (fs::is_regular_file(status)) {
      e.attributes = 0x20 | (readOnly ? 0x01 : 0);
      if (!ReadWhole(child, &e.data)) {
        g->error = "cannot read the file " + Printable(child.string());
        return false;
      }
    } else {
      std::fprintf(stderr, "kqapack: skipping %s (not a file or directory)\n", Printable(child.string()).c_str());
      continue;
    }
    node->children.push_back(std::move(e));
  }
  return true;
}

int Pack(int argc, char** argv) {
  if (argc < 4) return Usage();
  KqaWriteOptions options;
  for (int i = 4; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--store") {
      options.compress = false;
    } else if (a == "--alternative-key") {
      options.alternativeKey = true;
    } else if ((a == "--version" || a == "--codepage") && i + 1 < argc) {
      int v = std::atoi(argv[++i]);
      if (a == "--version") {
        if (v < 1 || v > 4) return Fail("the version must be 1, 2, 3 or 4");
        options.version = v;
      } else {
        if (v != 932 && v != 936 && v != 949 && v != 950) return Fail("the code page must be 932, 936, 949 or 950");
        options.codePage = static_cast<unsigned>(v);
      }
    } else {
      return Usage();
    }
  }
  if (options.version < 4 && options.codePage != 932)
    return Fail("only version 4 records the code page: versions 1 to 3 are read as code page 932");
  fs::path dir = argv[2];
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return Fail("no such directory: " + dir.string());
  KqaWriteEntry root;
  root.isDirectory = true;
  Gathering g;
  g.options = options;
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) g.directories.emplace(std::make_pair(st.st_dev, st.st_ino), dir);
  if (!Gather(dir, 0, &root, &g)) return Fail(g.error);
  std::string error;
  std::vector<unsigned char> archive;
  if (!BuildKqaArchive(root, options, &archive, &error)) return Fail(error);
  const fs::path outPath = argv[3];
  const std::string parent = outPath.has_parent_path() ? outPath.parent_path().string() : ".";
  const int dirFd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return Fail("cannot write " + outPath.string() + ": " + Errno());
  const bool written = WriteReplacing(dirFd, outPath.filename().string(), archive, CreationMode(), nullptr, &error);
  close(dirFd);
  if (!written) return Fail("cannot write " + outPath.string() + ": " + error);
  return 0;
}

// Walks an opened archive image depth first; each directory is entered once.
struct Walker {
  ArchiveState* state;
  std::set<uint32_t> visited;
  std::string problem;

  template <typename Visit>
  bool Walk(uint32_t dirOffset, const std::string& prefix, int depth, Visit&& visit) {
    if (depth > 64 || !visited.insert(dirOffset).second) {
      problem = "directory loop at " + Printable(prefix);
      return false;
    }
    KqaDirRecord dir;
    if (!ReadArchiveDir(state, dirOffset, &dir)) {
      problem = "directory record outside the table at " + Printable(prefix);
      return false;
    }
    for (uint32_t i = 0; i < dir.entryCount; ++i) {
      uint64_t offset = uint64_t(dir.firstEntry) + uint64_t(i) * state->fileEntrySize;
      KqaFileEntry e;
      if (offset > 0xFFFFFFFFu || !ReadArchiveEntry(state, uint32_t(offset), &e)) {
        problem = "file entry outside the table in " + Printable(prefix);
        return false;
      }
      const char* stored = ArchiveStoredName(state, e.nameOffset);
      if (!stored) {
        problem = "broken name record in " + Printable(prefix);
        return false;
      }
      char16_t wide[1024];
      vx::platform::CodePageToUtf16(ArchiveCodePage(state), stored, std::strlen(stored), wide, 1024);
      std::string name = vx::platform::Utf16ToUtf8(wide);
      if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        problem = "unsafe name in " + Printable(prefix);
        return false;
      }
      std::string path = prefix.empty() ? name : prefix + "/" + name;
      if (!visit(path, e)) return false;
      if ((e.attributes & kArchiveDirectoryAttribute) && !Walk(e.dataOffset, path, depth + 1, visit)) return false;
    }
    return true;
  }

  bool Content(const KqaFileEntry& e, std::vector<unsigned char>* out) {
    uint64_t start = uint64_t(state->header.dataStart) + e.dataOffset;
    uint64_t stored = e.compressedSize == kArchiveUncompressed ? e.dataSize : e.compressedSize;
    if (start + stored > state->imageSize) {
      problem = "data outside the archive";
      return false;
    }
    if (!ArchiveEntryFits(state, e)) {
      problem = "entry claims more data than the archive holds";
      return false;
    }
    out->resize(e.dataSize);
    if (e.compressedSize == kArchiveUncompressed) {
      if (e.dataSize) std::memcpy(out->data(), state->image + start, e.dataSize);
      return true;
    }
    if (DecodeBlock(state->image + start, e.compressedSize, out->data(), out->size()) != int64_t(e.dataSize)) {
      problem = "compressed data does not decode";
      return false;
    }
    return true;
  }
};

struct OpenedArchive {
  std::vector<unsigned char> bytes;
  ArchiveState state{};
  bool open = false;
  ~OpenedArchive() {
    if (open) CloseArchive(&state);
  }
};

int OpenForReading(const char* path, OpenedArchive* a) {
  if (!ReadWhole(path, &a->bytes)) return Fail(std::string("cannot read ") + path);
  if (a->bytes.size() > 0x7FFFFFFFu) return Fail(std::string("too large: ") + path);
  if (OpenArchiveImage(&a->state, a->bytes.data(), uint32_t(a->bytes.size()), nullptr, 1) != 0)
    return Fail(std::string("not a readable KQA archive (version 1 to 4): ") + path);
  a->open = true;
  return 0;
}

int List(const char* path) {
  OpenedArchive a;
  if (int r = OpenForReading(path, &a)) return r;
  std::printf("version %u, code page %u\n", a.state.header.version, ArchiveCodePage(&a.state));
  Walker w{&a.state, {}, {}};
  bool ok = w.Walk(0, "", 0, [](const std::string& p, const KqaFileEntry& e) {
    const std::string shown = Printable(p);
    if (e.attributes & kArchiveDirectoryAttribute)
      std::printf("%10s %10s  %s/\n", "-", "-", shown.c_str());
    else if (e.compressedSize == kArchiveUncompressed)
      std::printf("%10u %10s  %s\n", e.dataSize, "stored", shown.c_str());
    else
      std::printf("%10u %10u  %s\n", e.dataSize, e.compressedSize, shown.c_str());
    return true;
  });
  return ok ? 0 : Fail(w.problem);
}

// Entries may share their data, so a small archive can claim any amount of output; past
// this multiple of its size (and a floor for small archives) extraction wants the option.
constexpr uint64_t kMaxExpansion = 256;
constexpr uint64_t kExpansionFloor = uint64_t{64} << 20;

// An entry's time as the file system takes it: seconds since 1970 (from 1601 to the end of
// year 9999; file systems keep what they can of that) and nanoseconds.
timespec EntryTime(uint64_t fileTime) {
  constexpr int64_t kLatest = 253402300799;  // 9999-12-31 23:59:59
  timespec t{};
  t.tv_sec = static_cast<time_t>(std::min(FileTimeToUnix(fileTime), kLatest));
  t.tv_nsec = static_cast<long>((fileTime % 10000000u) * 100);
  return t;
}

// Opens a directory below dirFd without following a link, or -1.
int OpenDirectoryAt(int dirFd, const std::string& name) {
  return openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int Extract(const char* path, const char* outDir, bool allowExpansion) {
  OpenedArchive a;
  if (int r = OpenForReading(path, &a)) return r;
  uint64_t total = 0;
  {
    Walker sizes{&a.state, {}, {}};
    if (!sizes.Walk(0, "", 0, [&](const std::string& p, const KqaFileEntry& e) {
          if (e.attributes & kArchiveDirectoryAttribute) return true;
          if (!ArchiveEntryFits(&a.state, e)) {
            sizes.problem = "entry claims more data than the archive holds: " + Printable(p);
            return false;
          }
          total += e.dataSize;
          return true;
        }))
      return Fail(sizes.problem);
  }
  const uint64_t limit = kMaxExpansion * a.bytes.size() + kExpansionFloor;
  if (total > limit && !allowExpansion) {
    return Fail("the entries of " + Printable(path) + " would write " + std::to_string(total) + " bytes from " +
                std::to_string(a.bytes.size()) + " (more than " + std::to_string(limit) +
                "); extract with --allow-expansion if that is meant");
  }
  std::error_code ec;
  fs::create_directories(outDir, ec);
  if (ec) return Fail("cannot create " + Printable(outDir));
  const int root = open(outDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return Fail("cannot open " + Printable(outDir) + ": " + Errno());
  // Descriptors of the directories on the walk's current path, by path inside the target:
  // an entry's directory is always visited before the entry, and closed once the walk has
  // left it.
  std::map<std::string, int> dirs{{"", root}};
  const mode_t mode = CreationMode();
  Walker w{&a.state, {}, {}};
  bool ok = w.Walk(0, "", 0, [&](const std::string& p, const KqaFileEntry& e) {
    const size_t slash = p.rfind('/');
    const std::string parentPath = slash == std::string::npos ? "" : p.substr(0, slash);
    const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
    const std::string shown = Printable((fs::path(outDir) / p).string());
    for (auto it = dirs.begin(); it != dirs.end();) {
      const bool onPath = it->first.empty() || parentPath == it->first ||
                          parentPath.compare(0, it->first.size() + 1, it->first + "/") == 0;
      if (onPath) {
        ++it;
      } else {
        close(it->second);
        it = dirs.erase(it);
      }
    }
    const auto parent = dirs.find(parentPath);
    if (parent == dirs.end()) {
      w.problem = "no directory made for " + shown;
      return false;
    }
    if (e.attributes & kArchiveDirectoryAttribute) {
      // A link of that name is replaced by the directory, never followed.
      struct stat st {};
      if (fstatat(parent->second, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) &&
          unlinkat(parent->second, name.c_str(), 0) != 0) {
        w.problem = "cannot replace the link " + shown + ": " + Errno();
        return false;
      }
      if (mkdirat(parent->second, name.c_str(), 0777) != 0 && errno != EEXIST) {
        w.problem = "cannot create " + shown + ": " + Errno();
        return false;
      }
      const int fd = OpenDirectoryAt(parent->second, name);
      if (fd < 0) {
        w.problem = "cannot create " + shown + ": " + Errno();
        return false;
      }
      dirs[p] = fd;
      return true;
    }
    std::vector<unsigned char> data;
    if (!w.Content(e, &data)) {
      w.problem += ": " + Printable(p);
      return false;
    }
    const timespec time = EntryTime(e.lastWriteTime);
    const mode_t fileMode = (e.attributes & 0x01) ? (mode & ~mode_t{0222}) : mode;  // read-only
    std::string error;
    if (!WriteReplacing(parent->second, name, data, fileMode, &time, &error)) {
      w.problem = "cannot write " + shown + ": " + error;
      return false;
    }
    return true;
  });
  for (const auto& [dir, fd] : dirs) close(fd);
  return ok ? 0 : Fail(w.problem);
}

int Verify(const char* path, const char* dir) {
  OpenedArchive a;
  if (int r = OpenForReading(path, &a)) return r;
  Walker w{&a.state, {}, {}};
  size_t files = 0, mismatches = 0;
  std::set<std::string> seen;
  bool ok = w.Walk(0, "", 0, [&](const std::string& p, const KqaFileEntry& e) {
    seen.insert(p);
    if (e.attributes & kArchiveDirectoryAttribute) return true;
    std::vector<unsigned char> data;
    if (!w.Content(e, &data)) {
      w.problem += ": " + p;
      return false;
    }
    ++files;
    if (dir) {
      std::vector<unsigned char> disk;
      if (!ReadWhole(fs::path(dir) / p, &disk) || disk != data) {
        std::fprintf(stderr, "kqapack: differs from the directory: %s\n", p.c_str());
        ++mismatches;
      }
    }
    return true;
  });
  if (!ok) return Fail(w.problem);
  if (dir) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string rel = fs::relative(it->path(), dir).generic_string();
      if (!seen.count(rel)) {
        std::fprintf(stderr, "kqapack: missing from the archive: %s\n", rel.c_str());
        ++mismatches;
      }
    }
  }
  if (mismatches) return Fail(std::to_string(mismatches) + " difference(s)");
  std::printf("%zu files OK\n", files);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Past a file size limit a write fails with an error the tool reports, instead of the
  // signal ending the tool half way.
  std::signal(SIGXFSZ, SIG_IGN);
  if (argc < 3) return Usage();
  std::string command = argv[1];
  if (command == "pack") return Pack(argc, argv);
  if (command == "list" && argc == 3) return List(argv[2]);
  if (command == "extract" && (argc == 4 || (argc == 5 && std::string(argv[4]) == "--allow-expansion")))
    return Extract(argv[2], argv[3], argc == 5);
  if (command == "verify" && (argc == 3 || argc == 4)) return Verify(argv[2], argc == 4 ? argv[3] : nullptr);
  return Usage();
}
