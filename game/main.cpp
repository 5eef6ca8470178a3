// Prismdrop: the program a player runs.
#include <cstdio>
#include <string>

#include "game.h"

int main(int argc, char** argv) {
  prismdrop::GameOptions options;
  std::string error;
  if (!prismdrop::ParseOptions(argc, argv, &options, &error)) {
    std::fprintf(stderr, "prismdrop: %s\n%s", error.c_str(), prismdrop::UsageText());
    return prismdrop::kExitBadArguments;
  }
  return prismdrop::RunGame(options);
}
