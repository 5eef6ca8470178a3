// The kqapack tool end to end: pack, list, verify, extract, determinism, options, and its
// exit status and messages for bad input.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

const std::string kTool = std::string(VEXIL_BINARY_DIR) + "/tools/kqapack/kqapack";

struct Result {
  int status;
  std::string output;  // standard output and error
};

Result RunTool(const std::string& args) {
  std::string command = kTool + " " + args + " 2>&1";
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

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void WriteFile(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

class KqapackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vexil-kqapack-XXXXXX";
    dir_ = mkdtemp(pattern);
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
  void TearDown() override { fs::remove_all(dir_); }
  fs::path src() const { return fs::path(dir_) / "src"; }
  std::string dir_;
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
    for (const char* f : {"noise.bin", "text.txt", "sub/deeper/tiny.txt"}) EXPECT_EQ(ReadFile(out / f), ReadFile(src() / f));
    EXPECT_TRUE(fs::is_directory(out / "emptydir"));
    // Times are kept to the archive's 100 ns resolution.
    auto drift = fs::last_write_time(out / "text.txt") - fs::last_write_time(src() / "text.txt");
    EXPECT_LT(std::chrono::abs(std::chrono::duration_cast<std::chrono::nanoseconds>(drift)).count(), 100);
  }
}

TEST_F(KqapackTest, SameInputSameBytes) {
  ASSERT_EQ(RunTool("pack " + src().string() + " " + dir_ + "/a.KQA").status, 0);
  ASSERT_EQ(RunTool("pack " + src().string() + " " + dir_ + "/b.KQA").status, 0);
  EXPECT_EQ(ReadFile(dir_ + "/a.KQA"), ReadFile(dir_ + "/b.KQA"));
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

}  // namespace
