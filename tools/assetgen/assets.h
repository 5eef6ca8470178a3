// The pieces of assetgen: pixel pictures and their PNG and JPEG files, and the note and
// music sounds and their WAVE and MP3 files. Every generator is a pure function of its
// arguments, so the data directory is the same on every run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace assetgen {

// 8-bit RGBA pixels, rows top first.
struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;
  Picture(int w, int h) : width(w), height(h), rgba(static_cast<size_t>(w) * h * 4, 0) {}
  uint8_t* At(int x, int y) { return &rgba[(static_cast<size_t>(y) * width + x) * 4]; }
};

enum BlockCode { Red = 1, Blue = 2, Green = 3, Yellow = 4 };
// Signed distance (negative inside) to the inner symbol of a block: a dot, a ring, a cross, a bar.
double SymbolDistance(int code, double x, double y);
Picture MakeBlock(int code);        // 1 red, 2 blue, 3 green, 4 yellow; 32 x 32 with alpha
// A colour (0 to 1 a channel) and how much of a pixel it covers.
struct Shade {
  double r, g, b, coverage;
};
// One point (x, y) of a block's 32 x 32 square, as MakeBlock draws it, at pixelsPerUnit
// pixels to a unit of that square: its edge and symbol stay one pixel soft at any size.
Shade BlockShade(int code, double x, double y, double pixelsPerUnit);
// The program's icon, size x size with alpha: four of the game's blocks, one of each colour,
// on a rounded tile of the game's night sky.
Picture MakeIcon(int size);
Picture MakeFlash(int frame);       // 0 to 9, 32 x 32, drawn additively
Picture MakeBackground();           // 400 x 600
Picture MakeFieldFrame();           // 264 x 520, drawn at alpha 32
Picture MakeFieldMask();            // 264 x 520, black where the overlay may show
Picture MakeOverlay();              // 600 x 500, turned about (300, 250), drawn additively

bool WritePng(const std::string& path, const Picture& picture, bool withAlpha, std::string* error);
bool WriteJpeg(const std::string& path, const Picture& picture, int quality, std::string* error);

// 16-bit PCM samples, interleaved when stereo.
std::vector<int16_t> MakeNote(double frequency, int rate);                    // mono
std::vector<int16_t> MakeMusic(int rate);                                     // stereo, loops
// The short sounds of the player's actions, mono: 0 move, 1 rotate, 2 hold, 3 lock, 4 hard drop.
constexpr int kEffectSounds = 5;
std::vector<int16_t> MakeEffect(int effect, int rate);
// The silence every note of the music leaves at its end, seconds: longer than an MP3 file's
// start-up delay (1105 samples at 44.1 kHz), as long as the bass's breath before a downbeat.
constexpr double kLoopBreath = 0.026;
// Samples in one MPEG-1 Layer III frame.
constexpr size_t kSamplesPerFrame = 1152;
bool WriteWave(const std::string& path, const std::vector<int16_t>& samples, int rate, int channels, std::string* error);
bool WriteMp3(const std::string& path, const std::vector<int16_t>& stereo, int rate, int kbps, std::string* error);

}  // namespace assetgen
