// Finding the game's data: the working directory first, then the installed copy beside the
// program. The engine reads "data/..." relative to the working directory, so using the
// installed copy means running in its directory, with the player's file names made absolute.
#include "data_location.h"

#include <cstdio>
#include <system_error>

namespace prismdrop {

namespace fs = std::filesystem;

namespace {

std::string AsciiLower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

bool HoldsGameData(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    const std::string name = AsciiLower(it->path().filename().string());
    std::error_code kindError;
    if (name == "data" && it->is_directory(kindError)) return true;
    if (name == "data.kqa" && it->is_regular_file(kindError)) return true;
  }
  return false;
}

fs::path InstalledDataDirectory(const fs::path& program, const std::string& dataFromProgram) {
  return (program.parent_path() / dataFromProgram).lexically_normal();
}

fs::path ChooseDataDirectory(const fs::path& workingDir, const fs::path& installedDir, GameOptions* options) {
  if (!workingDir.empty() && HoldsGameData(workingDir)) return {};
  if (installedDir.empty() || !HoldsGameData(installedDir)) return {};
  std::string* playerFiles[] = {&options->recordPath, &options->replayPath};
  for (const std::string* file : playerFiles) {
    // A relative name means the working directory, which must then be known.
    if (!file->empty() && fs::path(*file).is_relative() && workingDir.empty()) return {};
  }
  for (std::string* file : playerFiles) {
    if (!file->empty() && fs::path(*file).is_relative()) *file = (workingDir / *file).string();
  }
  return installedDir;
}

void UseInstalledDataWhenNeeded(const std::string& dataFromProgram, GameOptions* options) {
  std::error_code ec;
  fs::path working = fs::current_path(ec);
  if (ec) working.clear();
  // The program's own file, symbolic links resolved, wherever its installation was moved.
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  const fs::path installed = ec ? fs::path() : InstalledDataDirectory(program, dataFromProgram);
  const fs::path dir = ChooseDataDirectory(working, installed, options);
  if (!dir.empty()) {
    fs::current_path(dir, ec);
    if (ec) std::fprintf(stderr, "prismdrop: cannot use the game's data in %s: %s\n", dir.c_str(), ec.message().c_str());
    return;
  }
  if (working.empty() || !HoldsGameData(working)) {
    std::fprintf(stderr, "prismdrop: the game's data is missing: no data/ or data.KQA in the working directory%s%s\n",
                 installed.empty() ? "" : " or in ", installed.c_str());
  }
}

}  // namespace prismdrop
