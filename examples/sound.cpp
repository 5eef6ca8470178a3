// Music and notes on the engine: plays a music file (WAVE, Ogg Vorbis or MP3) in a loop and
// a note on each press of Z, X or C (three notes of a rising scale; a note pressed again
// while it sounds adds a copy, up to three). Escape, held, or closing the window ends it.
//
//   example_sound MUSIC [--log]
//     MUSIC   the music file; longer than three minutes, it is streamed
//     --log   writes Log.txt in the working directory
//
// The notes are written as small WAVE files into the working directory at start.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "vexil.h"

namespace {

void Put16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  Put16(b, v & 0xffff);
  Put16(b, v >> 16);
}

// A quarter second of a sine with a soft start and a decaying end, 16-bit mono at 44.1 kHz.
bool WriteNote(const char* path, double hz) {
  constexpr int kRate = 44100, kFrames = kRate / 4;
  std::vector<uint8_t> data;
  for (int i = 0; i < kFrames; ++i) {
    double t = static_cast<double>(i) / kRate;
    double envelope = std::min(1.0, i / 200.0) * std::exp(-6.0 * t);
    Put16(data, static_cast<uint16_t>(static_cast<int16_t>(std::lround(12000 * envelope * std::sin(2 * M_PI * hz * t)))));
  }
  std::vector<uint8_t> file = {'R', 'I', 'F', 'F'};
  Put32(file, static_cast<uint32_t>(36 + data.size()));
  for (char c : std::string("WAVEfmt ")) file.push_back(static_cast<uint8_t>(c));
  Put32(file, 16);
  Put16(file, 1);
  Put16(file, 1);
  Put32(file, kRate);
  Put32(file, kRate * 2);
  Put16(file, 2);
  Put16(file, 16);
  for (char c : std::string("data")) file.push_back(static_cast<uint8_t>(c));
  Put32(file, static_cast<uint32_t>(data.size()));
  file.insert(file.end(), data.begin(), data.end());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  return static_cast<bool>(out);
}

std::u16string Wide(const char* text) { return std::u16string(text, text + std::strlen(text)); }

}  // namespace

int main(int argc, char** argv) {
  const char* music = nullptr;
  bool log = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--log") == 0) log = true;
    else if (!music) music = argv[i];
    else music = nullptr, i = argc;
  }
  if (!music) {
    std::fprintf(stderr, "usage: %s MUSIC [--log]\n", argv[0]);
    return 2;
  }
  const struct {
    int key;
    const char* file;
    double hz;
  } notes[] = {{KeyCode::Z, "note_c4.wav", 261.63}, {KeyCode::X, "note_e4.wav", 329.63}, {KeyCode::C, "note_g4.wav", 392.00}};
  for (const auto& n : notes)
    if (!WriteNote(n.file, n.hz)) {
      std::fprintf(stderr, "cannot write %s\n", n.file);
      return 1;
    }

  SetScreenMode(400, 600, 32, 60);
  ChangeWindowMode(1);
  SetWindowTitle(u"Prismdrop sound");
  EnableLogFile(log ? 1 : 0);
  if (InitEngine() < 0) {
    std::printf("start-up failed\n");
    return 1;
  }
  // Paths are ASCII here; each byte becomes one UTF-16 unit.
  Handle bgm = LoadSoundMemBase(Wide(music).c_str(), 3, -1);
  Handle noteSounds[3];
  for (int i = 0; i < 3; ++i) noteSounds[i] = LoadSoundMemBase(Wide(notes[i].file).c_str(), 3, -1);
  std::printf("music %s\n", bgm >= 0 ? "loaded" : "not loaded (silent without a sound device)");
  std::fflush(stdout);

  bool wasDown[3] = {};
  int escapeFrames = 0;
  while (PumpMessages() == 0) {
    if (bgm >= 0 && IsSoundPlaying(bgm) == 0) PlaySoundHandle(bgm, 3, 1);
    for (int i = 0; i < 3; ++i) {
      bool down = IsKeyPressed(notes[i].key) != 0;
      if (down && !wasDown[i]) {
        PlaySoundHandle(noteSounds[i], 1, 1);
        std::printf("note %d\n", i + 1);
        std::fflush(stdout);
      }
      wasDown[i] = down;
    }
    escapeFrames = IsKeyPressed(KeyCode::Escape) ? escapeFrames + 1 : 0;
    if (escapeFrames >= 3) break;
    // Nothing is drawn, so nothing paces the loop: about one frame of sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
  }
  DeleteAllSounds(0);
  EndEngine();
  for (const auto& n : notes) std::remove(n.file);
  std::printf("ended\n");
  return 0;
}
