// kqapack: the archive tool. "pack" turns a directory into a KQA archive (deterministic:
// entries in byte order of their names, times from the files' modification times);
// "list", "extract" and "verify" read one back through the engine's own archive reader.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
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
               "  kqapack extract ARCHIVE.KQA DIR\n"
               "  kqapack verify ARCHIVE.KQA [DIR]\n");
  return 2;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "kqapack: %s\n", message.c_str());
  return 1;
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

bool Gather(const fs::path& dir, KqaWriteEntry* node, std::string* error) {
  std::error_code ec;
  std::vector<fs::path> children;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) children.push_back(it->path());
  if (ec) {
    *error = "cannot read the directory " + dir.string() + ": " + ec.message();
    return false;
  }
  std::sort(children.begin(), children.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  for (const fs::path& child : children) {
    KqaWriteEntry e;
    e.name = vx::platform::Utf8ToUtf16(child.filename().string().c_str());
    fs::file_status status = fs::status(child, ec);
    if (ec) {
      *error = "cannot read " + child.string() + ": " + ec.message();
      return false;
    }
    // Linux keeps no creation time that is stable: all three times are the modification time.
    e.creationTime = e.lastAccessTime = e.lastWriteTime = ModificationTime(child);
    bool readOnly = (status.permissions() & fs::perms::owner_write) == fs::perms::none;
    if (fs::is_directory(status)) {
      e.isDirectory = true;
      e.attributes = 0x10 | (readOnly ? 0x01 : 0);
      if (!Gather(child, &e, error)) return false;
    } else if (fs::is_regular_file(status)) {
      e.attributes = 0x20 | (readOnly ? 0x01 : 0);
      if (!ReadWhole(child, &e.data)) {
        *error = "cannot read the file " + child.string();
        return false;
      }
    } else {
      std::fprintf(stderr, "kqapack: skipping %s (not a file or directory)\n", child.string().c_str());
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
  std::string error;
  if (!Gather(dir, &root, &error)) return Fail(error);
  std::vector<unsigned char> archive;
  if (!BuildKqaArchive(root, options, &archive, &error)) return Fail(error);
  std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
  if (!out || !out.write(reinterpret_cast<const char*>(archive.data()), std::streamsize(archive.size())))
    return Fail(std::string("cannot write ") + argv[3]);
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
      problem = "directory loop at " + prefix;
      return false;
    }
    KqaDirRecord dir;
    if (!ReadArchiveDir(state, dirOffset, &dir)) {
      problem = "directory record outside the table at " + prefix;
      return false;
    }
    for (uint32_t i = 0; i < dir.entryCount; ++i) {
      uint64_t offset = uint64_t(dir.firstEntry) + uint64_t(i) * state->fileEntrySize;
      KqaFileEntry e;
      if (offset > 0xFFFFFFFFu || !ReadArchiveEntry(state, uint32_t(offset), &e)) {
        problem = "file entry outside the table in " + prefix;
        return false;
      }
      const char* stored = ArchiveStoredName(state, e.nameOffset);
      if (!stored) {
        problem = "broken name record in " + prefix;
        return false;
      }
      char16_t wide[1024];
      vx::platform::CodePageToUtf16(ArchiveCodePage(state), stored, std::strlen(stored), wide, 1024);
      std::string name = vx::platform::Utf16ToUtf8(wide);
      if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        problem = "unsafe name in " + prefix;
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
    if (e.attributes & kArchiveDirectoryAttribute)
      std::printf("%10s %10s  %s/\n", "-", "-", p.c_str());
    else if (e.compressedSize == kArchiveUncompressed)
      std::printf("%10u %10s  %s\n", e.dataSize, "stored", p.c_str());
    else
      std::printf("%10u %10u  %s\n", e.dataSize, e.compressedSize, p.c_str());
    return true;
  });
  return ok ? 0 : Fail(w.problem);
}

int Extract(const char* path, const char* outDir) {
  OpenedArchive a;
  if (int r = OpenForReading(path, &a)) return r;
  std::error_code ec;
  fs::create_directories(outDir, ec);
  if (ec) return Fail(std::string("cannot create ") + outDir);
  Walker w{&a.state, {}, {}};
  bool ok = w.Walk(0, "", 0, [&](const std::string& p, const KqaFileEntry& e) {
    fs::path target = fs::path(outDir) / p;
    auto time = fs::file_time_type::clock::from_sys(
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(FileTimeToUnix(e.lastWriteTime)) +
            std::chrono::nanoseconds((e.lastWriteTime % 10000000u) * 100))));
    if (e.attributes & kArchiveDirectoryAttribute) {
      fs::create_directories(target, ec);
      return !ec || (w.problem = "cannot create " + target.string(), false);
    }
    std::vector<unsigned char> data;
    if (!w.Content(e, &data)) {
      w.problem += ": " + p;
      return false;
    }
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out || !out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()))) {
      w.problem = "cannot write " + target.string();
      return false;
    }
    out.close();
    fs::last_write_time(target, time, ec);
    if (e.attributes & 0x01)  // read-only
      fs::permissions(target, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                      fs::perm_options::remove, ec);
    return true;
  });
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
  if (argc < 3) return Usage();
  std::string command = argv[1];
  if (command == "pack") return Pack(argc, argv);
  if (command == "list" && argc == 3) return List(argv[2]);
  if (command == "extract" && argc == 4) return Extract(argv[2], argv[3]);
  if (command == "verify" && (argc == 3 || argc == 4)) return Verify(argv[2], argc == 4 ? argv[3] : nullptr);
  return Usage();
}
