// Prismdrop: the program a player runs.
#include <cstdio>
#include <string>

#include "data_location.h"
#include "game.h"

// PRISMDROP_DATA_FROM_PROGRAM, the installation's path from the program's directory to the
// game's data directory ("../share/prismdrop"), comes from the build's install directories.
#ifndef PRISMDROP_DATA_FROM_PROGRAM
#error "PRISMDROP_DATA_FROM_PROGRAM is set by game/CMakeLists.txt"
#endif

int main(int argc, char** argv) {
  prismdrop::GameOptions options;
  std::string error;
  if (!prismdrop::ParseOptions(argc, argv, &options, &error)) {
    std::fprintf(stderr, "prismdrop: %s\n%s", error.c_str(), prismdrop::UsageText());
    return prismdrop::kExitBadArguments;
  }
  prismdrop::UseInstalledDataWhenNeeded(PRISMDROP_DATA_FROM_PROGRAM, &options);
  return prismdrop::RunGame(options);
}
