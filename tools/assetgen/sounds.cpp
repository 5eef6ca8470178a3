// The game's sounds: eight bell-like notes rising from C4 to C5, five short soft effects for
// the player's actions, and three minutes of looping music, synthesised sample by sample,
// written as WAVE and MP3 files.
#include <lame/lame.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "assets.h"

namespace assetgen {
namespace {

constexpr double kPi = 3.14159265358979323846;

double MidiFrequency(int note) { return 440.0 * std::pow(2.0, (note - 69) / 12.0); }

int16_t ToSample(double v) { return static_cast<int16_t>(std::lround(std::clamp(v, -1.0, 1.0) * 32767.0)); }

void PutLe(FILE* f, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) std::fputc(static_cast<int>((v >> (8 * i)) & 0xFF), f);
}

}  // namespace

std::vector<int16_t> MakeNote(double frequency, int rate) {
  // A struck bell: a few partials (one slightly inharmonic), a 4 ms attack and an
  // exponential fade, 0.8 s long and silent at its end.
  const int frames = rate * 8 / 10;
  std::vector<int16_t> out(static_cast<size_t>(frames));
  const double partials[][3] = {{1.0, 1.0, 3.2}, {2.0, 0.45, 5.0}, {3.0, 0.22, 7.5}, {4.16, 0.10, 9.0}};
  for (int i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    double v = 0;
    for (const auto& p : partials) v += p[1] * std::sin(2 * kPi * frequency * p[0] * t) * std::exp(-p[2] * t);
    const double attack = std::min(1.0, t / 0.004);
    const double tail = std::min(1.0, (frames - i) / (0.02 * rate));  // no click at the end
    out[static_cast<size_t>(i)] = ToSample(0.42 * v * attack * tail);
  }
  return out;
}

std::vector<int16_t> MakeEffect(int effect, int rate) {
  // Each is a few tens of milliseconds of one or two soft tones with a 2 ms attack and a fade
  // to silence, peaking well under the notes: frequency from f0 to f1 over the sound, an
  // exponential decay, a level, and (for the lock and the drop) a second, lower tone.
  struct Shape {
    double seconds, f0, f1, decay, level, thud;
  };
  const Shape shapes[kEffectSounds] = {
      {0.040, 2800, 2800, 70, 0.06, 0},   // move: a light tick, above the music's notes
      {0.070, 660, 990, 35, 0.07, 0},     // rotate: a short rising chirp
      {0.110, 784, 1175, 25, 0.06, 0},    // hold: a soft two-step glide
      {0.090, 330, 300, 40, 0.08, 110},   // lock: a muted knock
      {0.160, 520, 180, 22, 0.09, 80},    // hard drop: a falling swoop onto a thud
  };
  const Shape& shape = shapes[std::clamp(effect, 0, kEffectSounds - 1)];
  const int frames = static_cast<int>(shape.seconds * rate);
  std::vector<int16_t> out(static_cast<size_t>(frames));
  double phase = 0, thudPhase = 0;
  for (int i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate, along = static_cast<double>(i) / frames;
    // The hold's glide moves in two steps; the others slide.
    const double f = effect == 2 ? (along < 0.5 ? shape.f0 : shape.f1) : shape.f0 + (shape.f1 - shape.f0) * along;
    phase += f / rate;
    thudPhase += shape.thud / rate;
    double v = std::sin(2 * kPi * phase) * std::exp(-shape.decay * t);
    if (shape.thud > 0) v = 0.6 * v + 0.8 * std::sin(2 * kPi * thudPhase) * std::exp(-shape.decay * 0.6 * t);
    const double attack = std::min(1.0, t / 0.002);
    const double tail = std::min(1.0, (frames - i) / (0.01 * rate));
    out[static_cast<size_t>(i)] = ToSample(shape.level * v * attack * tail);
  }
  return out;
}

namespace {

// A chord of the music: the bass root, four arpeggio notes and three pad notes (MIDI numbers).
struct Chord {
  int root;
  int arp[4];
  int pad[3];
};
constexpr Chord kAm{45, {69, 72, 76, 81}, {57, 60, 64}};
constexpr Chord kF{41, {65, 69, 72, 77}, {53, 57, 60}};
constexpr Chord kC{48, {60, 64, 67, 72}, {48, 52, 55}};
constexpr Chord kG{43, {67, 71, 74, 79}, {55, 59, 62}};
constexpr Chord kEm{40, {64, 67, 71, 76}, {52, 55, 59}};
constexpr Chord kDm{38, {62, 65, 69, 74}, {50, 53, 57}};
constexpr Chord kE{40, {64, 68, 71, 76}, {52, 56, 59}};

// Eight-bar sections: a four-chord progression played twice, with or without the arpeggio
// and a melody.
struct Section {
  const Chord* chords[4];
  bool arpeggio;
  bool melody;
};

// A small deterministic generator for the melody's choices.
struct Lcg {
  uint32_t state;
  uint32_t Next(uint32_t n) {
    state = state * 1664525u + 1013904223u;
    return (state >> 16) % n;
  }
};

}  // namespace

std::vector<int16_t> MakeMusic(int rate) {
  // Twelve sections of eight bars at 120 beats a minute (3 min 12 s) in A minor: a soft bass
  // on the eighths, an arpeggio on the sixteenths, a quiet pad, and in most sections a
  // melody that walks the A minor pentatonic scale and leans on the chord's notes on the
  // beats. The piece is a circle: it ends on E, which leads back into the A minor it starts
  // on, with the bass and arpeggio going on across the join and only the melody resting; and
  // every note ends before the last kLoopBreath of the piece, the breath the bass takes before
  // any downbeat, where the MP3 file's start-up delay falls when it is played in a loop.
  const Section sections[12] = {
      {{&kAm, &kF, &kC, &kG}, true, false}, {{&kAm, &kF, &kC, &kG}, true, false},
      {{&kAm, &kF, &kC, &kG}, true, true},   {{&kF, &kG, &kEm, &kAm}, true, true},
      {{&kAm, &kF, &kC, &kG}, true, true},   {{&kDm, &kG, &kC, &kAm}, true, false},
      {{&kDm, &kG, &kC, &kAm}, true, true},  {{&kF, &kEm, &kDm, &kE}, true, true},
      {{&kAm, &kF, &kC, &kG}, true, true},   {{&kF, &kG, &kEm, &kAm}, true, false},
      {{&kF, &kEm, &kDm, &kE}, true, true},  {{&kAm, &kF, &kDm, &kE}, true, false},
  };
  const int barsPerSection = 8, beatsPerBar = 4;
  const double beat = 0.5;
  const int bars = barsPerSection * 12;
  const int frames = static_cast<int>(bars * beatsPerBar * beat * rate);
  std::vector<double> left(static_cast<size_t>(frames)), right(static_cast<size_t>(frames));
  const int lastSample = frames - static_cast<int>(kLoopBreath * rate);
  auto addNote = [&](double start, double length, double frequency, double level, double pan, int wave) {
    const int first = static_cast<int>(start * rate);
    const int count = std::min(static_cast<int>(length * rate), lastSample - first);
    for (int i = 0; i < count && first + i < frames; ++i) {
      const double t = static_cast<double>(i) / rate;
      const double phase = frequency * t;
      double v;
      if (wave == 0) v = std::sin(2 * kPi * phase);                               // sine
      else v = 2 * std::abs(2 * (phase - std::floor(phase + 0.5))) - 1;           // triangle
      const double env = std::min(1.0, t / 0.01) * std::min(1.0, (count - i) / (0.03 * rate)) * std::exp(-2.5 * t);
      left[static_cast<size_t>(first + i)] += v * env * level * (1 - pan);
      right[static_cast<size_t>(first + i)] += v * env * level * (1 + pan);
    }
  };
  // The melody's scale: A minor pentatonic from A4 to A6.
  const int scale[11] = {69, 72, 74, 76, 79, 81, 84, 86, 88, 91, 93};
  Lcg random{20261213u};
  int step = 3;
  for (int bar = 0; bar < bars; ++bar) {
    const Section& section = sections[bar / barsPerSection];
    const Chord& chord = *section.chords[bar % 4];
    const double barStart = bar * beatsPerBar * beat;
    for (int e = 0; e < 8; ++e) addNote(barStart + e * beat / 2, beat / 2 * 0.9, MidiFrequency(chord.root), 0.20, 0, 1);
    if (section.arpeggio) {
      for (int s = 0; s < 16; ++s) {
        const int note = chord.arp[s % 4 == 3 ? 1 : s % 4];
        // The bar's last sixteenth is shorter: every instrument takes the same breath before a
        // downbeat, the join of the loop's included.
        const double length = beat / 4 * (s == 15 ? 0.78 : 0.95);
        addNote(barStart + s * beat / 4, length, MidiFrequency(note + (s >= 8 && bar % 2 ? 12 : 0)), 0.08,
                (s % 2 ? 0.35 : -0.35), 0);
      }
    }
    for (int k = 0; k < 3; ++k) {
      const double length = beatsPerBar * beat * 0.98;
      const int first = static_cast<int>(barStart * rate);
      const int count = std::min(static_cast<int>(length * rate), lastSample - first);
      const double f = MidiFrequency(chord.pad[k]);
      for (int i = 0; i < count && first + i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double env = std::min(1.0, t / 0.3) * std::min(1.0, (count - i) / (0.3 * rate));
        const double v = 0.035 * env * std::sin(2 * kPi * f * t);
        left[static_cast<size_t>(first + i)] += v;
        right[static_cast<size_t>(first + i)] += v;
      }
    }
    if (section.melody) {
      // Eighths: a rest now and then, a step or two along the scale, a long note to end
      // every second bar.
      for (int e = 0; e < 8; ++e) {
        const bool phraseEnd = bar % 2 == 1 && e == 6;
        if (bar % 2 == 1 && e == 7) continue;
        if (!phraseEnd && e % 2 == 1 && random.Next(4) == 0) continue;
        step = std::clamp(step + static_cast<int>(random.Next(5)) - 2, 0, 10);
        if (e % 2 == 0) {
          // On the beat, move to the nearest note of the chord.
          for (int d = 0; d < 3; ++d) {
            const int pc = scale[step] % 12;
            if (pc == chord.pad[0] % 12 || pc == chord.pad[1] % 12 || pc == chord.pad[2] % 12) break;
            step = std::clamp(step + (d % 2 ? -1 : 1) * (d + 1), 0, 10);
          }
        }
        const double length = phraseEnd ? beat * 0.95 : beat / 2 * 0.85;
        addNote(barStart + e * beat / 2, length, MidiFrequency(scale[step]), 0.085, 0.15, 1);
      }
    }
  }
  std::vector<int16_t> out(static_cast<size_t>(frames) * 2);
  for (int i = 0; i < frames; ++i) {
    out[static_cast<size_t>(i) * 2] = ToSample(left[static_cast<size_t>(i)]);
    out[static_cast<size_t>(i) * 2 + 1] = ToSample(right[static_cast<size_t>(i)]);
  }
  return out;
}

bool WriteWave(const std::string& path, const std::vector<int16_t>& samples, int rate, int channels, std::string* error) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    *error = "cannot create " + path;
    return false;
  }
  const uint32_t dataBytes = static_cast<uint32_t>(samples.size() * 2);
  std::fwrite("RIFF", 1, 4, f);
  PutLe(f, 36 + dataBytes, 4);
  std::fwrite("WAVEfmt ", 1, 8, f);
  PutLe(f, 16, 4);
  PutLe(f, 1, 2);  // PCM
  PutLe(f, static_cast<uint32_t>(channels), 2);
  PutLe(f, static_cast<uint32_t>(rate), 4);
  PutLe(f, static_cast<uint32_t>(rate * channels * 2), 4);
  PutLe(f, static_cast<uint32_t>(channels * 2), 2);
  PutLe(f, 16, 2);
  std::fwrite("data", 1, 4, f);
  PutLe(f, dataBytes, 4);
  for (int16_t s : samples) PutLe(f, static_cast<uint16_t>(s), 2);
  return std::fclose(f) == 0 || (*error = "cannot finish " + path, false);
}

namespace {

// The length in bytes of the MPEG-1 Layer III frame whose header starts at p; 0 for none.
size_t FrameBytes(const unsigned char* p, size_t available) {
  static const int kBitrates[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
  static const int kRates[4] = {44100, 48000, 32000, 0};
  if (available < 4 || p[0] != 0xFF || (p[1] & 0xFE) != 0xFA) return 0;
  const int bitrate = kBitrates[p[2] >> 4], sampleRate = kRates[(p[2] >> 2) & 3];
  if (!bitrate || !sampleRate) return 0;
  return static_cast<size_t>(144 * bitrate * 1000 / sampleRate + ((p[2] >> 1) & 1));
}

}  // namespace

bool WriteMp3(const std::string& path, const std::vector<int16_t>& stereo, int rate, int kbps, std::string* error) {
  lame_global_flags* lame = lame_init();
  if (!lame) {
    *error = "the MP3 encoder did not start";
    return false;
  }
  lame_set_in_samplerate(lame, rate);
  lame_set_out_samplerate(lame, rate);
  lame_set_num_channels(lame, 2);
  lame_set_brate(lame, kbps);
  lame_set_quality(lame, 2);
  lame_set_bWriteVbrTag(lame, 0);
  if (lame_init_params(lame) < 0) {
    lame_close(lame);
    *error = "the MP3 encoder refused its settings";
    return false;
  }
  const int frames = static_cast<int>(stereo.size() / 2);
  std::vector<unsigned char> out(static_cast<size_t>(1.25 * frames + 7200 + 16384));
  int n = lame_encode_buffer_interleaved(lame, const_cast<short*>(stereo.data()), frames, out.data(),
                                         static_cast<int>(out.size()));
  int tail = n >= 0 ? lame_encode_flush(lame, out.data() + n, static_cast<int>(out.size()) - n) : -1;
  lame_close(lame);
  if (n < 0 || tail < 0) {
    *error = "the MP3 encoder failed";
    return false;
  }
  // A looping sound plays every frame of its file, the encoder's start-up delay included: the
  // file keeps exactly the frames that hold as many samples as the music, so that one turn of
  // the loop lasts as long as the piece (the delay moves the piece's last moments, which are
  // silent, to the file's start).
  const size_t coded = static_cast<size_t>(n + tail);
  const size_t wanted = (static_cast<size_t>(frames) + kSamplesPerFrame - 1) / kSamplesPerFrame;
  size_t kept = 0;
  for (size_t count = 0; count < wanted && kept < coded; ++count) {
    const size_t bytes = FrameBytes(out.data() + kept, coded - kept);
    if (!bytes || kept + bytes > coded) break;
    kept += bytes;
  }
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    *error = "cannot create " + path;
    return false;
  }
  std::fwrite(out.data(), 1, kept, f);
  return std::fclose(f) == 0 || (*error = "cannot finish " + path, false);
}

}  // namespace assetgen
