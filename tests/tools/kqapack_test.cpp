// The kqapack tool end to end: pack, list, verify, extract, determinism, options, and its
// exit status and messages for bad input.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "files/archive.h"
#include "files/kqa_writer.h"
#include "support/build_paths.h"
#include "support/file_bytes.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

const std::string kTool = vx::testing::BinaryDir() + "/tools/kqapack/kqapack";

struct Result {
  int status;
  std::string output;  // standard output and error
};

// Runs the tool with its arguments; `limits` is shell text run first (ulimit and the like).
Result RunTool(const std::string& args, const std::string& limits = "") {
  std::string command = limits.empty() ? kTool + " " + args + " 2>&1"
                                       : "sh -c '" + limits + "; exec " + kTool + " " + args + "' 2>&1";
  FILE* p = popen(command.c_str(), "r");
  Result r{-1, {}};
  if (!p) return r;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) r.output.append(buffer, n);
  int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

using vx::testing::ReadFileText;

void WriteFile(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  vx::testing::WriteFileBytes(p, s);
}

class KqapackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string noise;
    uint32_t x = 5;
    for (int i = 0; i < 50000; ++i) noise += char((x = x * 1103515245u + 12345u) >> 24);
    std::string text;
    for (int i = 0; i < 3000; ++i) text += "row " + std::to_string(i % 17) + " chain\n";
    WriteFile(src() / "noise.bin", noise);
    WriteFile(src() / "text.txt", text);
    WriteFile(src() / "sub" / "deeper" / "tiny.txt", "x");
    fs::create_directories(src() / "emptydir");
  }
  fs::path src() const { return fs::path(dir_) / "src"; }
  const vx::testing::TempDir temp_{"vexil-kqapack"};
  const std::string dir_{temp_.path()};
};

TEST_F(KqapackTest, PackListVerifyExtract) {
  for (std::string options : {"", "--version 1", "--version 2 --store", "--version 3", "--codepage 936 --alternative-key"}) {
    SCOPED_TRACE(options);
    std::string archive = dir_ + "/out.KQA";
    ASSERT_EQ(RunTool("pack " + src().string() + " " + archive + " " + options).status, 0);
    Result list = RunTool("list " + archive);
    ASSERT_EQ(list.status, 0);
    EXPECT_NE(list.output.find("sub/deeper/tiny.txt"), std::string::npos);
    EXPECT_NE(list.output.find("emptydir/"), std::string::npos);
    bool compressed = options.find("--version 1") == std::string::npos && options.find("--store") == std::string::npos;
    EXPECT_EQ(list.output.find("stored  text.txt") == std::string::npos, compressed) << list.output;
    EXPECT_NE(list.output.find("stored  noise.bin"), std::string::npos);  // compression would not pay
    Result verify = RunTool("verify " + archive + " " + src().string());
    EXPECT_EQ(verify.status, 0) << verify.output;
    fs::path out = fs::path(dir_) / "out";
    fs::remove_all(out);
    ASSERT_EQ(RunTool("extract " + archive + " " + out.string()).status, 0);
    for (const char* f : {"noise.bin", "text.txt", "sub/deeper/tiny.txt"}) EXPECT_EQ(ReadFileText(out / f), ReadFileText(src() / f));
    EXPECT_TRUE(fs::is_directory(out / "emptydir"));
    // Times are kept to the archive's 100 ns resolution.
    auto drift = fs::last_write_time(out / "text.txt") - fs::last_write_time(src() / "text.txt");
    EXPECT_LT(std::chrono::abs(std::chrono::duration_cast<std::chrono::nanoseconds>(drift)).count(), 100);
  }
}

TEST_F(KqapackTest, SameInputSameBytes) {
  ASSERT_EQ(RunTool("pack " + src().string() + " " + dir_ + "/a.KQA").status, 0);
  ASSERT_EQ(RunTool("pack " + src().string() + " " + dir_ + "/b.KQA").status, 0);
  EXPECT_EQ(ReadFileText(dir_ + "/a.KQA"), ReadFileText(dir_ + "/b.KQA"));
}

TEST_F(KqapackTest, BadInputGivesMessageAndNonZeroExit) {
  WriteFile(fs::path(dir_) / "bad" / "caf\xc3\xa9\xe2\x82\xac.txt", "euro sign");  // not in code page 932
  std::string archive = dir_ + "/x.KQA";
  WriteFile(archive + ".damaged", "KQ not really an archive");
  struct Case {
    std::string args;
    std::string message;
  } cases[] = {
      {"pack " + dir_ + "/nosuch " + archive, "no such directory"},
      {"pack " + dir_ + "/bad " + archive, "cannot be written in code page 932"},
      {"pack " + src().string() + " " + archive + " --version 5", "version must be"},
      {"pack " + src().string() + " " + archive + " --codepage 1252", "code page must be"},
      {"pack " + src().string() + " " + archive + " --version 3 --codepage 949", "only version 4 records"},
      {"pack " + src().string() + " " + dir_ + "/nodir/x.KQA", "cannot write"},
      {"list " + archive + ".damaged", "not a readable KQA archive"},
      {"verify " + dir_ + "/missing.KQA", "cannot read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Result r = RunTool(c.args);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
  }
  // A file changed after packing is reported by verify.
  ASSERT_EQ(RunTool("pack " + src().string() + " " + archive).status, 0);
  WriteFile(src() / "text.txt", "changed");
  Result r = RunTool("verify " + archive + " " + src().string());
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.output.find("differs from the directory: text.txt"), std::string::npos) << r.output;
}

// ---- hostile trees and archives ----

using Bytes = std::vector<unsigned char>;

vx::files::KqaWriteEntry File(const std::u16string& name, Bytes data, uint64_t time = 0) {
  vx::files::KqaWriteEntry e;
  e.name = name;
  e.attributes = 0x20;
  e.creationTime = e.lastAccessTime = e.lastWriteTime = time ? time : vx::files::UnixToFileTime(1700000000);
  e.data = std::move(data);
  return e;
}

// An archive of the given root files, each file entry (44 bytes, in the order given) passed
// unscrambled to `patch` with its byte offset in the archive.
std::string MakeArchive(std::vector<vx::files::KqaWriteEntry> files,
                        const std::function<void(Bytes&, const std::vector<size_t>&)>& patch = nullptr) {
  vx::files::KqaWriteEntry root;
  root.isDirectory = true;
  const size_t count = files.size();
  root.children = std::move(files);
  Bytes archive;
  std::string error;
  vx::files::KqaWriteOptions options;
  if (!vx::files::BuildKqaArchive(root, options, &archive, &error)) return {};
  if (patch) {
    unsigned char key[vx::files::kArchiveKeySize];
    vx::files::MakeArchiveKey(nullptr, key);
    vx::files::ScrambleArchiveBytes(archive.data(), archive.size(), 0, key);
    uint32_t tables, fileTable;
    std::memcpy(&tables, archive.data() + 12, 4);
    std::memcpy(&fileTable, archive.data() + 16, 4);
    std::vector<size_t> entries;
    for (size_t i = 0; i < count; ++i) entries.push_back(tables + fileTable + i * 44);
    patch(archive, entries);
    vx::files::ScrambleArchiveBytes(archive.data(), archive.size(), 0, key);
  }
  return std::string(archive.begin(), archive.end());
}

// With VEXIL_UPDATE_ARCHIVE_SEEDS=1 in the environment, a hostile archive is also written
// to the archive fuzz target's seeds.
void KeepAsFuzzSeed(const std::string& name, const std::string& bytes) {
  const char* update = std::getenv("VEXIL_UPDATE_ARCHIVE_SEEDS");
  if (update && std::string(update) == "1")
    vx::testing::WriteFileBytes(std::string(VEXIL_SOURCE_DIR) + "/fuzz/corpus/archive/" + name, bytes);
}

using vx::testing::SetLe32;

struct stat Stat(const fs::path& p) {
  struct stat st {};
  lstat(p.c_str(), &st);
  return st;
}

TEST_F(KqapackTest, ExtractReplacesLinksInTheTargetAndNeverWritesThroughThem) {
  const std::string archive = dir_ + "/a.KQA";
  ASSERT_EQ(RunTool("pack " + src().string() + " " + archive).status, 0);
  // Someone else's file and directory, and links to them where the archive puts a file and
  // a directory.
  const fs::path victim = fs::path(dir_) / "victim.txt", elsewhere = fs::path(dir_) / "elsewhere";
  WriteFile(victim, "precious");
  fs::create_directories(elsewhere);
  fs::last_write_time(victim, fs::file_time_type::clock::now() - std::chrono::hours(1000));
  const struct stat before = Stat(victim);
  const fs::path out = fs::path(dir_) / "out";
  fs::create_directories(out);
  fs::create_symlink(victim, out / "text.txt");
  fs::create_symlink(elsewhere, out / "sub");
  fs::create_symlink(victim, out / "noise.bin");

  Result r = RunTool("extract " + archive + " " + out.string());
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(ReadFileText(victim), "precious");
  const struct stat after = Stat(victim);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_TRUE(fs::is_empty(elsewhere));
  for (const char* f : {"text.txt", "noise.bin", "sub/deeper/tiny.txt"}) {
    SCOPED_TRACE(f);
    EXPECT_FALSE(fs::is_symlink(out / f));
    EXPECT_EQ(ReadFileText(out / f), ReadFileText(src() / f));
  }
  EXPECT_FALSE(fs::is_symlink(out / "sub"));
  EXPECT_TRUE(fs::is_directory(out / "sub"));
}

TEST_F(KqapackTest, LostWritesAreReportedAndLeaveOldFilesAlone) {
  // With the file size limit at 0 every write fails; some outputs are small enough that
  // only the close would notice. Ignoring the limit's signal in the shell shows what a full
  // disk does; without that the tool must not die of the signal either.
  WriteFile(fs::path(dir_) / "small" / "a.txt", "a");
  WriteFile(fs::path(dir_) / "small" / "b.txt", "bb");
  const std::string small = dir_ + "/small.KQA";
  ASSERT_EQ(RunTool("pack " + dir_ + "/small " + small).status, 0);
  const std::string old = ReadFileText(small);
  ASSERT_LT(old.size(), 1024u);
  for (const char* limits : {"trap \"\" XFSZ; ulimit -f 0", "ulimit -f 0"}) {
    SCOPED_TRACE(limits);
    struct Case {
      std::string args;
      fs::path output;  // must not exist afterwards, or keep its old bytes
      std::string oldBytes;
    } cases[] = {
        {"pack " + dir_ + "/small " + dir_ + "/new.KQA", dir_ + "/new.KQA", ""},
        {"pack " + src().string() + " " + small, small, old},
        {"extract " + small + " " + dir_ + "/out", dir_ + "/out/a.txt", ""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.args);
      Result r = RunTool(c.args, limits);
      EXPECT_EQ(r.status, 1) << r.output;
      EXPECT_NE(r.output.find("cannot write"), std::string::npos) << r.output;
      if (c.oldBytes.empty()) {
        EXPECT_FALSE(fs::exists(c.output));
      } else {
        EXPECT_EQ(ReadFileText(c.output), c.oldBytes);
      }
    }
    // No temporary file is left behind.
    for (const auto& entry : fs::recursive_directory_iterator(dir_))
      EXPECT_EQ(entry.path().filename().string().find(".kqapack-"), std::string::npos) << entry.path();
  }
}

TEST_F(KqapackTest, EntriesClaimingHugeSizesAreRefusedBeforeAllocating) {
  // A compressed entry of a few hundred bytes that claims 4 GiB, or 2 GiB: no reader could
  // get that from its bytes. Under a 1 GiB address-space limit an allocation would fail
  // (the limit is left out under AddressSanitizer, whose shadow memory needs more).
  const std::string limits = vx::testing::kAddressSanitized ? "" : "ulimit -v 1000000";
  for (uint32_t claim : {0xFFFFFFF0u, 0x7FFFFFF0u}) {
    SCOPED_TRACE(claim);
    const std::string archive = dir_ + "/claim.KQA";
    const std::string bytes = MakeArchive({File(u"big.txt", Bytes(300, 'z'))},
                                          [&](Bytes& b, const std::vector<size_t>& e) { SetLe32(b, e[0] + 36, claim); });
    WriteFile(archive, bytes);
    KeepAsFuzzSeed("hostile_claim_" + std::to_string(claim >> 28), bytes);
    for (const std::string command : {"verify ", "extract "}) {
      Result r = RunTool(command + archive + (command == "extract " ? " " + dir_ + "/out" : ""), limits);
      EXPECT_EQ(r.status, 1) << r.output;
      EXPECT_NE(r.output.find("claims more data than the archive holds: big.txt"), std::string::npos) << r.output;
    }
  }
}

TEST_F(KqapackTest, PackRefusesDirectoriesReachedTwiceThroughLinks) {
  const fs::path tree = fs::path(dir_) / "tree";
  auto make = [&](const std::string& what) {
    fs::remove_all(tree);
    fs::create_directories(tree / "real");
    WriteFile(tree / "real" / "f.txt", "f");
    if (what == "sibling") {
      fs::create_directory_symlink("real", tree / "copy");
    } else if (what == "ancestor") {
      fs::create_directory_symlink("..", tree / "real" / "up");
    } else {  // each level links twice to the next: 2^12 copies of the last
      for (int i = 0; i < 12; ++i) {
        const fs::path level = tree / ("l" + std::to_string(i));
        fs::create_directories(level);
        fs::create_directory_symlink("../l" + std::to_string(i + 1), level / "a");
        fs::create_directory_symlink("../l" + std::to_string(i + 1), level / "b");
      }
      fs::create_directories(tree / "l12");
      WriteFile(tree / "l12" / "leaf.txt", std::string(1000, 'x'));
    }
  };
  for (const std::string what : {"sibling", "ancestor", "branching"}) {
    SCOPED_TRACE(what);
    make(what);
    const std::string archive = dir_ + "/t.KQA";
    Result r = RunTool("pack " + tree.string() + " " + archive);
    EXPECT_EQ(r.status, 1) << r.output.substr(0, 500);
    EXPECT_NE(r.output.find("is packed once"), std::string::npos) << r.output.substr(0, 500);
    EXPECT_FALSE(fs::exists(archive));
  }
  // A link to a file, or to a directory not packed otherwise, is followed as before.
  fs::remove_all(tree);
  fs::create_directories(tree);
  fs::create_directory_symlink(src() / "sub", tree / "linked");
  fs::create_symlink(src() / "text.txt", tree / "text.txt");
  Result r = RunTool("pack " + tree.string() + " " + dir_ + "/t.KQA");
  EXPECT_EQ(r.status, 0) << r.output;
  Result list = RunTool("list " + dir_ + "/t.KQA");
  EXPECT_NE(list.output.find("linked/deeper/tiny.txt"), std::string::npos) << list.output;
}

TEST_F(KqapackTest, PackRefusesNamesAndDepthsTheArchiveCannotGiveBack) {
  struct Case {
    const char* what;
    std::vector<std::string> names;  // files made in a fresh tree
    std::string named;               // what the message must name
    std::string message;
  } cases[] = {
      {"overlong encoding cuts the name", {"a\xC0\x80" "b.txt"}, "a\\xc0", "not valid UTF-8"},
      {"empty after conversion", {"\xC0\x80"}, "", "not valid UTF-8"},
      {"two names, one stored name", {"\xEF\xBD\x9E.txt", "\xE3\x80\x9C.txt"}, "\xE3\x80\x9C.txt", "would read back"},
      {"case apart only", {"Red.png", "red.PNG"}, "red.PNG", "same name in the archive"},
      {"65 directories deep", {std::string(65 * 2, 'd') + "/x.txt"}, "/d/d/d/d", "directories deep"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path tree = fs::path(dir_) / "names";
    fs::remove_all(tree);
    fs::create_directories(tree);
    for (std::string name : c.names) {
      if (name.find('/') != std::string::npos) {  // "dd...d/x.txt": one directory per "d"
        std::string path;
        for (size_t i = 0; i < name.find('/'); i += 2) path += "d/";
        name = path + "x.txt";
      }
      WriteFile(tree / name, "n");
    }
    const std::string archive = dir_ + "/n.KQA";
    Result r = RunTool("pack " + tree.string() + " " + archive);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(c.named), std::string::npos) << r.output;
    EXPECT_FALSE(fs::exists(archive));
  }
  // 64 levels are as deep as the reader goes, and pack.
  const fs::path deep = fs::path(dir_) / "deep";
  fs::path p = deep;
  for (int i = 0; i < 63; ++i) p /= "d";
  WriteFile(p / "d" / "x.txt", "deep");
  ASSERT_EQ(RunTool("pack " + deep.string() + " " + dir_ + "/deep.KQA").status, 0);
  Result r = RunTool("extract " + dir_ + "/deep.KQA " + dir_ + "/deepout");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(ReadFileText(fs::path(dir_) / "deepout" / fs::relative(p / "d" / "x.txt", deep)), "deep");
}

TEST_F(KqapackTest, ListShowsControlCharactersEscaped) {
  const std::string archive = dir_ + "/c.KQA";
  WriteFile(archive, MakeArchive({File(u"clear\x1b[2J.txt", Bytes(3, 'a')), File(u"one\nfake line.txt", Bytes(3, 'b')),
                                  File(u"del\x7f.txt", Bytes(3, 'c'))}));
  Result r = RunTool("list " + archive);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find('\x1b'), std::string::npos);
  EXPECT_NE(r.output.find("clear\\x1b[2J.txt"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("one\\x0afake line.txt"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("del\\x7f.txt"), std::string::npos) << r.output;
  EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 4) << r.output;  // heading and 3 entries
}

TEST_F(KqapackTest, ExtractRefusesSharedDataPastTheExpansionLimit) {
  // Eleven entries, ten of them patched to share the first one's 8 MB of compressed zeros:
  // a few kilobytes that would write 88 MB.
  auto shared = [](size_t size) {
    std::vector<vx::files::KqaWriteEntry> files{File(u"a", Bytes(size, 0))};
    for (int i = 0; i < 10; ++i) files.push_back(File(u"b" + std::u16string(1, u'0' + i), Bytes(1, 1)));
    return MakeArchive(files, [](Bytes& b, const std::vector<size_t>& e) {
      for (size_t i = 1; i < e.size(); ++i) std::memcpy(b.data() + e[i] + 32, b.data() + e[0] + 32, 12);
    });
  };
  const std::string archive = dir_ + "/shared.KQA";
  WriteFile(archive, shared(8000000));
  KeepAsFuzzSeed("hostile_shared_data", shared(65536));  // small enough to fuzz quickly
  ASSERT_LT(ReadFileText(archive).size(), 20000u);
  Result r = RunTool("extract " + archive + " " + dir_ + "/out");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("--allow-expansion"), std::string::npos) << r.output;
  EXPECT_FALSE(fs::exists(fs::path(dir_) / "out" / "a"));
  // Asked for, it is written.
  r = RunTool("extract " + archive + " " + dir_ + "/out --allow-expansion");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(fs::file_size(fs::path(dir_) / "out" / "b9"), 8000000u);
  fs::remove_all(fs::path(dir_) / "out");
  // The ordinary archive of the fixture is far below the limit.
  ASSERT_EQ(RunTool("pack " + src().string() + " " + dir_ + "/ok.KQA").status, 0);
  EXPECT_EQ(RunTool("extract " + dir_ + "/ok.KQA " + dir_ + "/ok").status, 0);
}

TEST_F(KqapackTest, ExtremeEntryTimesAreClampedNotWrapped) {
  // The latest time an entry can hold lies past what a 64-bit count of nanoseconds since
  // 1970 reaches; it must come out no earlier than a time in 2200.
  const uint64_t in2200 = vx::files::UnixToFileTime(7258118400);  // 2200-01-01
  const std::string archive = dir_ + "/t.KQA";
  WriteFile(archive, MakeArchive({File(u"late", Bytes(1, 'l'), 0xFFFFFFFFFFFFFFFFull),
                                  File(u"ref", Bytes(1, 'r'), in2200), File(u"early", Bytes(1, 'e'), 1)}));
  Result r = RunTool("extract " + archive + " " + dir_ + "/out");
  ASSERT_EQ(r.status, 0) << r.output;
  const fs::path out = fs::path(dir_) / "out";
  EXPECT_GE(Stat(out / "late").st_mtim.tv_sec, Stat(out / "ref").st_mtim.tv_sec);
  EXPECT_LE(Stat(out / "early").st_mtim.tv_sec, 0);
}

}  // namespace
