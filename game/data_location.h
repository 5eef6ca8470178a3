// Where the game reads its data: from the working directory when data/ or data.KQA is there
// (as always), otherwise from the copy installed with the program, found from the program's
// own path so that a moved installation keeps working. Uses the standard library only.
#pragma once

#include <filesystem>
#include <string>

#include "game.h"

namespace prismdrop {

// True when dir holds an entry named "data" or "data.KQA", ASCII case ignored, the way the
// engine's file layer finds them.
bool HoldsGameData(const std::filesystem::path& dir);

// The data directory installed with the program at `program`: `dataFromProgram` (the
// install's path from its program directory to its data directory, "../share/prismdrop")
// taken from the program's directory.
std::filesystem::path InstalledDataDirectory(const std::filesystem::path& program, const std::string& dataFromProgram);

// Decides where the data comes from; changes nothing on disk or in the process. Returns the
// directory the game must run in to find its data, or an empty path to stay in workingDir
// (it has data, or neither it nor installedDir has any). When it returns a directory, the
// files named by --record and --replay have been made absolute against workingDir, so that
// they keep meaning the player's directory. An unknown working directory (empty) counts as
// one without data, unless a relative file name needs it.
std::filesystem::path ChooseDataDirectory(const std::filesystem::path& workingDir,
                                          const std::filesystem::path& installedDir, GameOptions* options);

// For the program itself: finds the installed data from /proc/self/exe and, where the
// working directory holds none, moves into the installed directory (the engine looks up
// "data/..." from the working directory). Says on standard error when no data is found at
// all; the game then plays with what it can load, as it always has.
void UseInstalledDataWhenNeeded(const std::string& dataFromProgram, GameOptions* options);

}  // namespace prismdrop
