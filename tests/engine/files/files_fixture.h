// A temporary working directory for file-layer tests (the test runs inside it), a live log
// there, and helpers to write files and KQA archives built by the archive writer.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "files/archive.h"
#include "files/files.h"
#include "files/kqa_writer.h"
#include "files/stream_layer.h"
#include "platform/files.h"
#include "platform/text.h"
#include "core/engine_state.h"
#include "vexil.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"

using namespace vx::files;

using Bytes = std::vector<unsigned char>;

// The bytes depend only on the seed. The seed is multiplied by 2654435761 and 1 is added, then
// each byte is the low 8 bits of one xorshift step (13, 17, 5); seed 0 starts from state 1.
inline Bytes MakeBytes(size_t size, uint32_t seed) {
  Bytes b(size);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<unsigned char>(x);
  }
  return b;
}

// Copies the string's characters without a terminator.
inline Bytes TextBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Attributes and times are fixed, so an entry built here does not depend on when the test runs.
inline KqaWriteEntry FileEntry(const std::u16string& name, Bytes data) {
  KqaWriteEntry e;
  e.name = name;
  e.data = std::move(data);
  e.attributes = 0x20;
  e.creationTime = UnixToFileTime(1700000000);
  e.lastWriteTime = UnixToFileTime(1700000100);
  return e;
}

inline KqaWriteEntry DirEntry(const std::u16string& name, std::vector<KqaWriteEntry> children) {
  KqaWriteEntry e;
  e.name = name;
  e.isDirectory = true;
  e.children = std::move(children);
  return e;
}

// Wraps the children in an unnamed root directory; on a failed build the error is reported and
// whatever out holds is returned.
inline Bytes BuildArchive(std::vector<KqaWriteEntry> children, KqaWriteOptions options = {}) {
  KqaWriteEntry root;
  root.isDirectory = true;
  root.children = std::move(children);
  Bytes out;
  std::string error;
  EXPECT_TRUE(BuildKqaArchive(root, options, &out, &error)) << error;
  return out;
}

class FilesTest : public ::testing::Test {
 protected:
  // The test runs inside the temporary directory and the log is written there, so LogText finds
  // Log.txt; SetStreamFunctions(nullptr) keeps no table from an earlier test in use.
  void SetUp() override {
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    std::u16string wide = vx::platform::Utf8ToUtf16(dir_.path().c_str());
    vx::SetLogDirectory(wide.c_str());
    vx::SetTimerLibraryLoaded(true);
    EnableLogFile(1);
    StartLog();
    SetStreamFunctions(nullptr);
    InitArchives();
    ForgetLastArchive();
  }
  void TearDown() override {
    // Archives are closed before the working directory is restored.
    TermArchives();
    std::filesystem::current_path(old_);
    vx::SetTimerLibraryLoaded(false);
    vx::SetLogDirectory(u"");
  }

  void Write(const std::string& path, const Bytes& data) {
    std::filesystem::path p = std::filesystem::path(dir_.path()) / path;
    std::filesystem::create_directories(p.parent_path());
    vx::testing::WriteFileBytes(p, data);
  }

  std::string LogText() const {
    const std::string raw = vx::testing::ReadFileText(dir_.File("Log.txt"));
    // Skips the first two bytes as a mark and reads the rest as UTF-16 units in host order,
    // dropping an odd last byte: 7 raw bytes give (7 - 2) / 2 = 2 units.
    if (raw.size() < 2) return {};
    std::u16string wide((raw.size() - 2) / 2, u'\0');
    std::memcpy(wide.data(), raw.data() + 2, wide.size() * 2);
    return vx::platform::Utf16ToUtf8(wide.data(), wide.size());
  }

  // Reads a whole file through StreamFunctions in chunks; nullopt-like empty + false when it will not open.
  bool ReadAll(const char16_t* path, Bytes* out, size_t chunk = 1000) {
    const StreamFunctions* f = GetStreamFunctions();
    FileHandle h = f->Open(path, 0, 1, 0);
    if (h == 0) return false;
    out->clear();
    Bytes buffer(chunk);
    for (;;) {
      size_t n = f->Read(buffer.data(), 1, chunk, h);
      if (n == 0) break;
      out->insert(out->end(), buffer.begin(), buffer.begin() + long(n));
    }
    // Once a read returns 0, the stream must report its end with -1 and close with 0.
    EXPECT_EQ(f->Eof(h), -1);
    EXPECT_EQ(f->Close(h), 0);
    return true;
  }

  // Each test gets its own temporary directory.
  vx::testing::TempDir dir_{"vexil-files"};
  std::filesystem::path old_;
};
