// Reading, writing and feeding recorded games.
#include "replay.h"

#include <cstdio>
#include <cstring>


namespace prismdrop {

namespace {

constexpr char kMagic[8] = {'P', 'D', 'R', 'E', 'P', 'L', 'A', 'Y'};
constexpr uint32_t kVersion = 1;
constexpr size_t kHeaderBytes = 20;
constexpr uint16_t kKnownBits = 0xff | kReplayAnsweredYes | kReplayAnsweredNo;

uint32_t GetLe32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
void PutLe32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// The input of the current run; the pass index advances as the loop reads each pass's keys.
struct ReplayInput {
  const Replay* playback = nullptr;
  Replay* recording = nullptr;
  size_t pass = 0;
  FlowInput keyboard = DefaultFlowInput();
};
ReplayInput gReplay;

bool PlayingBack() { return gReplay.playback && gReplay.pass < gReplay.playback->passes.size(); }

// Adds bits to the recorded current pass (its answer, if any, is stored before its keys).
void Record(uint16_t bits) {
  if (!gReplay.recording) return;
  std::vector<uint16_t>& passes = gReplay.recording->passes;
  if (passes.size() <= gReplay.pass) passes.resize(gReplay.pass + 1, 0);
  passes[gReplay.pass] |= bits;
}

uint32_t ReadReplayKeys() {
  uint32_t held;
  if (PlayingBack()) held = gReplay.playback->passes[gReplay.pass] & 0xff;
  else held = gReplay.keyboard.readKeys() & 0xff;
  Record(static_cast<uint16_t>(held));
  ++gReplay.pass;
  return held;
}

bool AskReplayRetry() {
  bool yes;
  const uint16_t recorded = PlayingBack() ? gReplay.playback->passes[gReplay.pass] : 0;
  if (recorded & (kReplayAnsweredYes | kReplayAnsweredNo)) {
    yes = (recorded & kReplayAnsweredYes) != 0;
  } else {
    // The record has no answer here: it was cut before this question, or describes another
    // game. Either way the player takes over from now on.
    gReplay.playback = nullptr;
    yes = gReplay.keyboard.askRetry();
  }
  Record(yes ? kReplayAnsweredYes : kReplayAnsweredNo);
  return yes;
}

}  // namespace

bool ReadReplay(const std::string& path, Replay* out, std::string* error) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    *error = "cannot open the replay " + path;
    return false;
  }
  unsigned char header[kHeaderBytes];
  const size_t got = std::fread(header, 1, sizeof header, f);
  if (got < 8 || std::memcmp(header, kMagic, 8) != 0) {
    std::fclose(f);
    *error = path + " is not a replay";
    return false;
  }
  if (got < kHeaderBytes) {
    std::fclose(f);
    *error = "the replay " + path + " is truncated";
    return false;
  }
  if (GetLe32(header + 8) != kVersion) {
    std::fclose(f);
    *error = "the replay " + path + " has an unknown version";
    return false;
  }
  const uint32_t count = GetLe32(header + 16);
  Replay replay;
  replay.seed = GetLe32(header + 12);
  // Read in pieces so that a count claiming more passes than the file holds costs nothing.
  std::vector<unsigned char> bytes;
  unsigned char chunk[65536];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) {
    bytes.insert(bytes.end(), chunk, chunk + n);
    if (bytes.size() > static_cast<size_t>(count) * 2) break;
  }
  std::fclose(f);
  if (bytes.size() != static_cast<size_t>(count) * 2) {
    *error = bytes.size() < static_cast<size_t>(count) * 2 ? "the replay " + path + " is truncated"
                                                          : "the replay " + path + " has bytes past its end";
    return false;
  }
  replay.passes.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint16_t pass = static_cast<uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    if ((pass & ~kKnownBits) != 0 || ((pass & kReplayAnsweredYes) && (pass & kReplayAnsweredNo))) {
      *error = "the replay " + path + " has a damaged pass " + std::to_string(i);
      return false;
    }
    replay.passes[i] = pass;
  }
  *out = std::move(replay);
  return true;
}

bool WriteReplay(const std::string& path, const Replay& replay, std::string* error) {
  std::vector<unsigned char> bytes(kHeaderBytes + replay.passes.size() * 2);
  std::memcpy(bytes.data(), kMagic, 8);
  PutLe32(bytes.data() + 8, kVersion);
  PutLe32(bytes.data() + 12, replay.seed);
  PutLe32(bytes.data() + 16, static_cast<uint32_t>(replay.passes.size()));
  for (size_t i = 0; i < replay.passes.size(); ++i) {
    bytes[kHeaderBytes + 2 * i] = static_cast<unsigned char>(replay.passes[i]);
    bytes[kHeaderBytes + 2 * i + 1] = static_cast<unsigned char>(replay.passes[i] >> 8);
  }
  const std::string temporary = path + ".part";
  FILE* f = std::fopen(temporary.c_str(), "wb");
  if (!f) {
    *error = "cannot create " + temporary;
    return false;
  }
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed || std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    *error = "cannot write the replay " + path;
    return false;
  }
  return true;
}

void StartReplayInput(const Replay* playback, Replay* recording, const FlowInput& live) {
  gReplay = ReplayInput{};
  gReplay.playback = playback;
  gReplay.recording = recording;
  SetFlowInput(live);
  gReplay.keyboard = live;
  if (!gReplay.keyboard.readKeys) gReplay.keyboard.readKeys = DefaultFlowInput().readKeys;
  if (!gReplay.keyboard.askRetry) gReplay.keyboard.askRetry = DefaultFlowInput().askRetry;
  if (!playback && !recording) return;
  SetFlowInput(FlowInput{ReadReplayKeys, AskReplayRetry});
}

}  // namespace prismdrop
