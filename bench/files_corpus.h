// A corpus of game-like files for the file benchmarks, made in code: PNG sprites and
// backgrounds and a photo-like JPEG (written by the image tests' fixture writers), WAVE
// sounds, and text.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "support/image_fixtures.h"

namespace bench_corpus {

using Bytes = std::vector<unsigned char>;

// A 32-bit xorshift step. The state is advanced in place, so repeated calls give a sequence fully
// determined by the seed, and the corpus comes out the same on every run.
inline uint32_t Next(uint32_t& x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

// RGBA pixels: a sprite sheet of shaded discs on transparency, or a busy background.
inline Bytes Pixels(int w, int h, int kind, uint32_t seed) {
  // The pixels are row-major, 4 bytes each, in R, G, B, A order.
  Bytes p(size_t(w) * h * 4);
  uint32_t x = seed;
  for (int y = 0; y < h; ++y)
    for (int i = 0; i < w; ++i) {
      unsigned char* q = &p[(size_t(y) * w + i) * 4];
      if (kind == 0) {
        // Kind 0 tiles the image in 32 x 32 cells, each with a disc of radius 14 centred at offset
        // 16. The shade falls toward the lower right: at the centre, cx = cy = 0 gives 255 - 32 *
        // 3 = 159. Pixels outside a disc are all zero, which makes them fully transparent.
        int cx = i % 32 - 16, cy = y % 32 - 16;
        bool in = cx * cx + cy * cy < 14 * 14;
        int shade = in ? 255 - (cx + cy + 32) * 3 : 0;
        q[0] = static_cast<unsigned char>(in ? shade : 0);
        q[1] = static_cast<unsigned char>(in ? shade / 2 + (i / 32) * 20 : 0);
        q[2] = static_cast<unsigned char>(in ? (y / 32) * 40 : 0);
        q[3] = in ? 255 : 0;
      } else {
        // Kind 1 is a smooth sine-cosine field between 68 and 188, plus per-pixel noise from the
        // generator (0..15 on red, 0..7 on green). The noise keeps it from compressing well, and
        // it is fully opaque.
        double v = std::sin(i * 0.05) * std::cos(y * 0.07) * 60 + 128;
        q[0] = static_cast<unsigned char>(v + (Next(x) & 15));
        q[1] = static_cast<unsigned char>(v * 0.8 + (Next(x) & 7));
        q[2] = static_cast<unsigned char>(200 - v / 2);
        q[3] = 255;
      }
    }
  return p;
}

inline Bytes Png(int w, int h, int kind, uint32_t seed) {
  image_test::PngSpec spec;
  spec.width = w;
  spec.height = h;
  spec.colorType = PNG_COLOR_TYPE_RGBA;
  spec.rows = Pixels(w, h, kind, seed);
  return image_test::PngBytes(spec);
}

inline Bytes Jpeg(int w, int h, uint32_t seed) {
  Bytes rgba = Pixels(w, h, 1, seed);
  Bytes rgb;
  // The alpha byte of every pixel is dropped, keeping 3 of each 4 bytes, to match the 3 components
  // passed to JpegBytes.
  for (size_t i = 0; i < rgba.size(); i += 4) rgb.insert(rgb.end(), {rgba[i], rgba[i + 1], rgba[i + 2]});
  return image_test::JpegBytes(w, h, 3, rgb, 85);
}

// A 16-bit mono WAVE: a melody of notes with envelopes, or a noisy effect.
inline Bytes Wave(int samples, int kind, uint32_t seed) {
  Bytes pcm;
  uint32_t x = seed;
  for (int i = 0; i < samples; ++i) {
    // Time in seconds at 44100 samples per second.
    double t = i / 44100.0;
    double v;
    if (kind == 0) {
      // A new note starts every 11025 samples (a quarter second), cycling through 8 notes. The
      // frequency is 261.63 * 2^(note / 6), so each note is two semitones above the last: note 6
      // gives 523.26, an octave up. The exponential decay restarts at each note.
      int note = (i / 11025) % 8;
      double f = 261.63 * std::pow(2.0, note / 12.0 * 2);
      v = std::sin(2 * M_PI * f * t) * std::exp(-(i % 11025) / 4000.0) * 9000;
    } else {
      // Kind 1 is noise between -1000 and 999 scaled by 8, fading over the sound.
      v = (int(Next(x) % 2000) - 1000) * std::exp(-i / 6000.0) * 8;
    }
    int16_t s = static_cast<int16_t>(v);
    // Each sample is written as 16-bit little-endian, low byte first.
    pcm.push_back(static_cast<unsigned char>(s));
    pcm.push_back(static_cast<unsigned char>(s >> 8));
  }
  auto le32 = [](Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
  };
  Bytes w = {'R', 'I', 'F', 'F'};
  // The RIFF size counts everything after its own 8 bytes: a 36-byte header rest plus the data. A
  // 44100-sample file is 44 + 88200 = 88244 bytes.
  le32(w, uint32_t(36 + pcm.size()));
  // fmt chunk of 16 bytes: format 1 (PCM) and 1 channel. The 88200 below is the byte rate, 44100
  // samples of 2 bytes, followed by a block align of 2 and 16 bits per sample.
  w.insert(w.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0});
  le32(w, 44100);
  le32(w, 88200);
  w.insert(w.end(), {2, 0, 16, 0, 'd', 'a', 't', 'a'});
  le32(w, uint32_t(pcm.size()));
  w.insert(w.end(), pcm.begin(), pcm.end());
  return w;
}

inline Bytes Text(int lines, uint32_t seed) {
  const char* words[] = {"piece", "falls", "rotate", "chain", "colour", "score", "level", "hold",
                         "drop", "field", "clear", "group", "flash", "note", "scale", "frame"};
  std::string s = "# generated level script\n";
  uint32_t x = seed;
  for (int i = 0; i < lines; ++i) {
    s += "step " + std::to_string(i) + ":";
    for (int k = 0; k < 8; ++k) {
      s += ' ';
      // Eight words drawn from 16 per line, and a number under 1000. The small vocabulary keeps
      // the text repetitive, the way scripts are.
      s += words[Next(x) % 16];
    }
    s += " = " + std::to_string(Next(x) % 1000) + ";\n";
  }
  return Bytes(s.begin(), s.end());
}

// The corpus: name and bytes, about 4 MB in all.
inline std::vector<std::pair<std::string, Bytes>> Make() {
  std::vector<std::pair<std::string, Bytes>> files;
  // Each file gets its own seed, so no two are identical. The order is fixed, and the codec
  // benchmark pairs streams with outputs by index.
  for (int i = 0; i < 6; ++i) files.push_back({"sprites" + std::to_string(i) + ".png", Png(256, 256, 0, 10 + i)});
  for (int i = 0; i < 2; ++i) files.push_back({"back" + std::to_string(i) + ".png", Png(400, 600, 1, 20 + i)});
  for (int i = 0; i < 2; ++i) files.push_back({"photo" + std::to_string(i) + ".jpg", Jpeg(400, 600, 30 + i)});
  // 4 one-second melodies (88244 bytes each), then 4 effects of 30000 samples (60044 bytes each).
  for (int i = 0; i < 4; ++i) files.push_back({"note" + std::to_string(i) + ".wav", Wave(44100, 0, 40 + i)});
  for (int i = 0; i < 4; ++i) files.push_back({"hit" + std::to_string(i) + ".wav", Wave(30000, 1, 50 + i)});
  for (int i = 0; i < 3; ++i) files.push_back({"script" + std::to_string(i) + ".txt", Text(4000, 60 + i)});
  return files;
}

}  // namespace bench_corpus
