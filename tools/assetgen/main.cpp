// assetgen: writes the game's data directory (images, notes, music) from code.
//   assetgen [DIR]    (default "data")
#include <cstdio>
#include <filesystem>
#include <string>

#include "assets.h"

int main(int argc, char** argv) {
  using namespace assetgen;
  const std::string dir = argc > 1 ? argv[1] : "data";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "assetgen: cannot create %s: %s\n", dir.c_str(), ec.message().c_str());
    return 1;
  }
  std::string error;
  bool ok = true;
  auto check = [&](bool written) {
    if (!written) {
      std::fprintf(stderr, "assetgen: %s\n", error.c_str());
      ok = false;
    }
  };
  const char* blocks[5] = {nullptr, "red", "blue", "green", "yellow"};
  for (int code = 1; code <= 4; ++code) check(WritePng(dir + "/" + blocks[code] + ".png", MakeBlock(code), true, &error));
  for (int frame = 0; frame < 10; ++frame) {
    char name[16];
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
  check(WriteMp3(dir + "/bgm.mp3", MakeMusic(rate), rate, 128, &error));
  if (ok) std::printf("assetgen: wrote the game's data to %s\n", dir.c_str());
  return ok ? 0 : 1;
}
