// The skeleton of a game on the engine: the game's window settings, a loop that pumps
// messages once per frame until the window is closed or Escape is held, and the end.
// It reports on standard output what a driver script can check: the keys of the game as
// they go down and up, and every frame that was held back because the window was
// minimised or inactive (the pump, or the first key read after it, waits then).
//
//   example_window [--log] [--class NAME]
//     --log          writes Log.txt in the working directory
//     --class NAME   uses NAME as the window class (default: the title), so that test runs
//                    side by side do not take each other for a second copy
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "vexil.h"

namespace {

struct WatchedKey {
  int code;
  const char* name;
};
constexpr WatchedKey kKeys[] = {{44, "Z"},    {45, "X"},     {46, "C"},    {203, "Left"},
                                {205, "Right"}, {200, "Up"}, {208, "Down"}, {1, "Escape"}};

}  // namespace

int main(int argc, char** argv) {
  bool log = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--log") == 0) {
      log = true;
    } else if (std::strcmp(argv[i], "--class") == 0 && i + 1 < argc) {
      // Class names are ASCII here; each byte becomes one UTF-16 unit.
      std::u16string name(argv[i + 1], argv[i + 1] + std::strlen(argv[i + 1]));
      SetMainWindowClassName(name.c_str());
      ++i;
    } else {
      std::fprintf(stderr, "usage: %s [--log] [--class NAME]\n", argv[0]);
      return 2;
    }
  }
  SetScreenMode(400, 600, 32, 60);
  ChangeWindowMode(1);
  SetWindowTitle(u"Prismdrop");
  EnableLogFile(log ? 1 : 0);
  if (InitEngine() < 0) {
    std::printf("start-up failed\n");
    return 1;
  }
  std::printf("started\n");
  std::fflush(stdout);

  bool down[sizeof kKeys / sizeof kKeys[0]] = {};
  int escapeFrames = 0;
  for (;;) {
    auto before = std::chrono::steady_clock::now();
    if (PumpMessages() != 0) break;
    bool now[sizeof kKeys / sizeof kKeys[0]];
    for (size_t i = 0; i < sizeof kKeys / sizeof kKeys[0]; ++i) now[i] = IsKeyPressed(kKeys[i].code) != 0;
    auto held = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before);
    if (held.count() >= 250) std::printf("frame held %lld ms\n", static_cast<long long>(held.count()));
    for (size_t i = 0; i < sizeof kKeys / sizeof kKeys[0]; ++i) {
      if (now[i] != down[i]) std::printf("key %s %s\n", kKeys[i].name, now[i] ? "down" : "up");
      down[i] = now[i];
    }
    std::fflush(stdout);
    // Escape ends the program once it has been held for a few frames.
    escapeFrames = down[7] ? escapeFrames + 1 : 0;
    if (escapeFrames >= 3) break;
    // No presentation paces this loop yet, so it sleeps for about a frame.
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
  }
  EndEngine();
  std::printf("ended\n");
  return 0;
}
