// The temporary directories every test shares: each one new and empty, gone with everything
// in it when its object goes (a link out of it is not followed), and gone too when the program
// that made it ends through exit(), which does not unwind (a re-executed death test does so),
// while a forked child that ends that way leaves its parent's directories alone.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/file_bytes.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using vx::testing::TempDir;
using vx::testing::WriteFileBytes;

namespace {

TEST(TempDir, EachIsNewAndGoesWithEverythingInItButNotWhatItLinksTo) {
  const TempDir outside("vexil-harness");
  ASSERT_TRUE(WriteFileBytes(outside.File("kept"), "kept"));
  std::string gone;
  {
    const TempDir a("vexil-harness"), b("vexil-harness");
    EXPECT_NE(a.path(), b.path());
    EXPECT_EQ(fs::path(a.path()).filename().string().rfind("vexil-harness-", 0), 0u) << a.path();
    ASSERT_TRUE(fs::is_directory(a.path()));
    EXPECT_TRUE(fs::is_empty(a.path()));
    fs::create_directories(a.File("x/y"));
    ASSERT_TRUE(WriteFileBytes(a.File("x/y/z"), "z"));
    fs::create_directory_symlink(outside.path(), a.File("x/out"));
    gone = a.path();
  }
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_EQ(vx::testing::ReadFileText(outside.File("kept")), "kept");
}

TEST(TempDir, AProgramEndingThroughExitRemovesItsOwnAndNotItsParents) {
  const TempDir parent("vexil-harness");
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(out[0]);
    const TempDir mine("vexil-harness");
    const bool told = write(out[1], mine.path().data(), mine.path().size()) == ssize_t(mine.path().size());
    close(out[1]);
    std::exit(told ? 0 : 1);
  }
  close(out[1]);
  std::string made;
  char buffer[256];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) made.append(buffer, size_t(n));
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_FALSE(made.empty());
  EXPECT_FALSE(fs::exists(made)) << "the child's directory outlived it";
  EXPECT_TRUE(fs::is_directory(parent.path())) << "the child removed its parent's directory";
}

}  // namespace
