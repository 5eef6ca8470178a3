// Where the game's data comes from: what counts as data in a directory, the installed data
// directory seen from the program, and the choice between the working directory and the
// installed copy, with the player's relative file names kept meaning the working directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "data_location.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"

using namespace prismdrop;
namespace fs = std::filesystem;

namespace {

// Fixture for the data-location tests: each test builds its directories under its own temporary
// root, so no case sees another's files.
class DataLocation : public ::testing::Test {
 protected:
  // A fresh directory under the test's root.
  fs::path Dir(const std::string& name) {
    const fs::path dir = root_ / name;
    // Creates missing parents too, and does nothing if the directory already exists.
    fs::create_directories(dir);
    return dir;
  }
  // One byte is enough: only the file's existence and kind are checked, never its contents.
  static void Touch(const fs::path& file) { vx::testing::WriteFileBytes(file, "x"); }

  const vx::testing::TempDir temp_{"prismdrop-data-location"};
  // Declared after temp_, so it is initialised from a directory that already exists.
  const fs::path root_{temp_.path()};
};

TEST_F(DataLocation, DataIsADataDirectoryOrADataArchiveInAnyLetterCase) {
  // Each case: an entry's name, whether it is made as a directory or a file, and the expected
  // answer. Only a directory called data or a file called data.kqa counts, in any letter case; a
  // directory named data.KQA, a plain file data, or extra suffixes do not.
  const struct {
    const char* name;
    bool directory;
    bool holds;
  } cases[] = {
      {"data", true, true},       {"data.KQA", false, true},  {"DATA.kqa", false, true},
      {"Data", true, true},       {"data", false, false},     {"data.KQA", true, false},
      {"data.kqa.bak", false, false}, {"mydata", true, false}, {"data.zip", false, false},
  };
  // Numbering the case directories case0 to case8 keeps each entry alone, so an earlier case
  // cannot make a later one pass.
  int n = 0;
  for (const auto& c : cases) {
    const fs::path dir = Dir("case" + std::to_string(n++));
    // Unrelated entries beside it change nothing.
    Touch(dir / "readme.txt");
    fs::create_directories(dir / "saves");
    if (c.directory) fs::create_directories(dir / c.name);
    else Touch(dir / c.name);
    EXPECT_EQ(HoldsGameData(dir), c.holds) << c.name << (c.directory ? " (directory)" : " (file)");
  }
  // Both an empty directory and a path that does not exist answer false.
  EXPECT_FALSE(HoldsGameData(Dir("empty")));
  EXPECT_FALSE(HoldsGameData(root_ / "missing"));

  // A symbolic link counts as what it points to.
  const fs::path linked = Dir("linked");
  Touch(root_ / "archive");
  // A link to an existing regular file passes as a data archive file.
  fs::create_symlink(root_ / "archive", linked / "data.KQA");
  EXPECT_TRUE(HoldsGameData(linked));
  const fs::path dangling = Dir("dangling");
  // The link's target is never created, so it dangles.
  fs::create_symlink(root_ / "nothing", dangling / "data.KQA");
  EXPECT_FALSE(HoldsGameData(dangling));
}

TEST_F(DataLocation, InstalledDataIsFoundFromTheProgramsDirectory) {
  // The relative part is joined to the program's directory and normalised: /opt/pd/bin plus
  // ../share/prismdrop gives /opt/pd/share/prismdrop.
  EXPECT_EQ(InstalledDataDirectory("/opt/pd/bin/prismdrop", "../share/prismdrop"), fs::path("/opt/pd/share/prismdrop"));
  EXPECT_EQ(InstalledDataDirectory("/usr/games/prismdrop", "../share/prismdrop"), fs::path("/usr/share/prismdrop"));
  // /a/b/c plus ../../data/pd climbs two levels to /a, giving /a/data/pd.
  EXPECT_EQ(InstalledDataDirectory("/a/b/c/prismdrop", "../../data/pd"), fs::path("/a/data/pd"));
}

TEST_F(DataLocation, TheWorkingDirectoryComesFirst) {
  const fs::path working = Dir("working"), installed = Dir("installed");
  Touch(installed / "data.KQA");
  fs::create_directories(working / "data");
  GameOptions options;
  options.recordPath = "game.rep";
  options.replayPath = "old.rep";
  // An empty result means: stay in the working directory. The file names are then left as given.
  EXPECT_EQ(ChooseDataDirectory(working, installed, &options), fs::path());
  EXPECT_EQ(options.recordPath, "game.rep");
  EXPECT_EQ(options.replayPath, "old.rep");
}

TEST_F(DataLocation, WithoutDataHereTheInstalledCopyServesAndFileNamesKeepTheirMeaning) {
  const fs::path working = Dir("working"), installed = Dir("installed");
  Touch(installed / "data.KQA");
  // A data.txt file is not data, so the working directory has none.
  Touch(working / "data.txt");

  GameOptions relative;
  relative.recordPath = "games/today.rep";
  relative.replayPath = "../old.rep";
  EXPECT_EQ(ChooseDataDirectory(working, installed, &relative), installed);
  // Relative names are joined to the working directory without normalisation, so they still name
  // the same files once the installed directory is used.
  EXPECT_EQ(relative.recordPath, (working / "games/today.rep").string());
  EXPECT_EQ(relative.replayPath, (working / "../old.rep").string());

  GameOptions absolute;
  absolute.recordPath = "/tmp/today.rep";
  EXPECT_EQ(ChooseDataDirectory(working, installed, &absolute), installed);
  EXPECT_EQ(absolute.recordPath, "/tmp/today.rep");
  // An absolute name is kept as it is, and an empty name stays empty.
  EXPECT_EQ(absolute.replayPath, "");

  // An unknown working directory: the installed data serves unless a relative name needs it.
  GameOptions none;
  EXPECT_EQ(ChooseDataDirectory(fs::path(), installed, &none), installed);
  GameOptions needsIt;
  needsIt.replayPath = "old.rep";
  // With no working directory to join to, a relative name cannot be kept meaningful, so the
  // installed copy is declined.
  EXPECT_EQ(ChooseDataDirectory(fs::path(), installed, &needsIt), fs::path());
  EXPECT_EQ(needsIt.replayPath, "old.rep");
}

TEST_F(DataLocation, WithoutDataAnywhereNothingChanges) {
  const fs::path working = Dir("working"), installed = Dir("installed");
  GameOptions options;
  options.recordPath = "game.rep";
  // The installed directory lacks data, does not exist, or is not given: each case answers with
  // the empty path and leaves the options unchanged.
  EXPECT_EQ(ChooseDataDirectory(working, installed, &options), fs::path());
  EXPECT_EQ(ChooseDataDirectory(working, root_ / "not-installed", &options), fs::path());
  EXPECT_EQ(ChooseDataDirectory(working, fs::path(), &options), fs::path());
  EXPECT_EQ(options.recordPath, "game.rep");
}

}  // namespace
