// assetgen: writes the game's data directory (images, notes, music) from code, then packs
// it into DIR.KQA with the kqapack built beside it; or writes the program's icons.
//   assetgen [DIR]          (default "data")
//   assetgen --icons DIR    DIR/icon-64.png, icon-128.png and icon-256.png
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "assets.h"

// Handed to posix_spawn so kqapack runs with this program's environment.
extern char** environ;

namespace {

// Runs kqapack (beside this program: tools/kqapack/kqapack) to pack dir into archive.
bool Pack(const std::filesystem::path& dir, const std::filesystem::path& archive, std::string* error) {
  std::error_code ec;
  // Linux: the path of this running program, e.g. tools/assetgen/assetgen, giving
  // tools/kqapack/kqapack.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  const std::filesystem::path tool = self.parent_path().parent_path() / "kqapack" / "kqapack";
  if (ec || !std::filesystem::exists(tool)) {
    *error = "kqapack is not built beside assetgen (" + tool.string() + ")";
    return false;
  }
  // The argument array points into these strings, so they must live until the child has been
  // started.
  const std::string toolText = tool.string(), dirText = dir.string(), archiveText = archive.string();
  // posix_spawn wants mutable char pointers, so the literal is copied into an array.
  char pack[] = "pack";
  char* args[] = {const_cast<char*>(toolText.c_str()), pack, const_cast<char*>(dirText.c_str()),
                  const_cast<char*>(archiveText.c_str()), nullptr};
  pid_t child = 0;
  // posix_spawn reports failure by returning an error number, not through errno.
  if (posix_spawn(&child, toolText.c_str(), nullptr, nullptr, args, environ) != 0) {
    *error = "cannot start " + toolText;
    return false;
  }
  int status = 0;
  // Only a normal exit with status 0 counts; a child ended by a signal is a failure too.
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *error = "kqapack could not pack " + dirText;
    return false;
  }
  return true;
}

// Writes the icon in each size a desktop asks for into dir.
int WriteIcons(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "assetgen: cannot create %s: %s\n", dir.c_str(), ec.message().c_str());
    return 1;
  }
  for (int size : {64, 128, 256}) {
    std::string error;
    const std::string path = dir + "/icon-" + std::to_string(size) + ".png";
    if (!assetgen::WritePng(path, assetgen::MakeIcon(size), true, &error)) {
      std::fprintf(stderr, "assetgen: %s\n", error.c_str());
      return 1;
    }
  }
  std::printf("assetgen: wrote the icons to %s\n", dir.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace assetgen;
  // --icons takes exactly one DIR; anything else prints the usage.
  if (argc > 1 && std::string(argv[1]) == "--icons") {
    if (argc != 3) {
      std::fprintf(stderr, "usage: assetgen [DIR] | assetgen --icons DIR\n");
      return 1;
    }
    return WriteIcons(argv[2]);
  }
  const std::string dir = argc > 1 ? argv[1] : "data";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "assetgen: cannot create %s: %s\n", dir.c_str(), ec.message().c_str());
    return 1;
  }
  std::string error;
  bool ok = true;
  // Records a failure and carries on, so every file is attempted; error holds the message of the
  // latest failure.
  auto check = [&](bool written) {
    if (!written) {
      std::fprintf(stderr, "assetgen: %s\n", error.c_str());
      ok = false;
    }
  };
  // Index 0 is empty so that indices match the block codes 1 to 4.
  const char* blocks[5] = {nullptr, "red", "blue", "green", "yellow"};
  for (int code = 1; code <= 4; ++code) check(WritePng(dir + "/" + blocks[code] + ".png", MakeBlock(code), true, &error));
  for (int frame = 0; frame < 10; ++frame) {
    char name[16];
    // Frames named bvi00.png to bvi09.png.
    std::snprintf(name, sizeof name, "bvi%02d.png", frame);
    check(WritePng(dir + "/" + name, MakeFlash(frame), false, &error));
  }
  check(WriteJpeg(dir + "/bg.jpg", MakeBackground(), 92, &error));
  check(WritePng(dir + "/field.png", MakeFieldFrame(), false, &error));
  check(WritePng(dir + "/fmask.png", MakeFieldMask(), false, &error));
  check(WritePng(dir + "/fover.png", MakeOverlay(), false, &error));

  const int rate = 44100;
  const char* notes[8] = {"c4", "d4", "e4", "f4", "g4", "a4", "b4", "c5"};
  const double frequencies[8] = {261.63, 293.66, 329.63, 349.23, 392.00, 440.00, 493.88, 523.25};
  for (int i = 0; i < 8; ++i)
    check(WriteWave(dir + "/" + notes[i] + ".wav", MakeNote(frequencies[i], rate), rate, 1, &error));
  const char* effects[kEffectSounds] = {"fx_move", "fx_rotate", "fx_hold", "fx_lock", "fx_drop"};
  for (int effect = 0; effect < kEffectSounds; ++effect)
    check(WriteWave(dir + "/" + effects[effect] + ".wav", MakeEffect(effect, rate), rate, 1, &error));
  check(WriteMp3(dir + "/bgm.mp3", MakeMusic(rate), rate, 128, &error));
  // Names the archive after the directory: "data/" normalises to a path with no filename, its
  // parent "data" gives "data.KQA".
  std::filesystem::path archive = std::filesystem::path(dir).lexically_normal();
  if (!archive.has_filename()) archive = archive.parent_path();
  archive += ".KQA";
  // Packs only when every file was written.
  if (ok) check(Pack(dir, archive, &error));
  if (ok) std::printf("assetgen: wrote the game's data to %s and %s\n", dir.c_str(), archive.c_str());
  return ok ? 0 : 1;
}
