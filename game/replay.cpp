// Reading, writing and feeding recorded games.
#include "replay.h"

#include <algorithm>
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

bool ParseReplay(const unsigned char* bytes, size_t size, const std::string& name, Replay* out, std::string* error) {
  if (size < 8 || std::memcmp(bytes, kMagic, 8) != 0) {
    *error = name + " is not a replay";
    return false;
  }
  if (size < kHeaderBytes) {
    *error = "the replay " + name + " is truncated";
    return false;
  }
  if (GetLe32(bytes + 8) != kVersion) {
    *error = "the replay " + name + " has an unknown version";
    return false;
  }
  const uint64_t count = GetLe32(bytes + 16);
  const uint64_t body = size - kHeaderBytes;
  if (body != count * 2) {
    *error = body < count * 2 ? "the replay " + name + " is truncated" : "the replay " + name + " has bytes past its end";
    return false;
  }
  Replay replay;
  replay.seed = GetLe32(bytes + 12);
  replay.passes.resize(count);
  const unsigned char* p = bytes + kHeaderBytes;
  for (size_t i = 0; i < count; ++i) {
    const uint16_t pass = static_cast<uint16_t>(p[2 * i] | p[2 * i + 1] << 8);
    if ((pass & ~kKnownBits) != 0 || ((pass & kReplayAnsweredYes) && (pass & kReplayAnsweredNo))) {
      *error = "the replay " + name + " has a damaged pass " + std::to_string(i);
      return false;
    }
    replay.passes[i] = pass;
  }
  *out = std::move(replay);
  return true;
}

std::vector<unsigned char> EncodeReplay(const Replay& replay) {
  std::vector<unsigned char> bytes(kHeaderBytes + replay.passes.size() * 2);
  std::memcpy(bytes.data(), kMagic, 8);
  PutLe32(bytes.data() + 8, kVersion);
  PutLe32(bytes.data() + 12, replay.seed);
  PutLe32(bytes.data() + 16, static_cast<uint32_t>(replay.passes.size()));
  for (size_t i = 0; i < replay.passes.size(); ++i) {
    bytes[kHeaderBytes + 2 * i] = static_cast<unsigned char>(replay.passes[i]);
    bytes[kHeaderBytes + 2 * i + 1] = static_cast<unsigned char>(replay.passes[i] >> 8);
  }
  return bytes;
}

bool ReadReplay(const std::string& path, Replay* out, std::string* error) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    *error = "cannot open the replay " + path;
    return false;
  }
  // Read no more than the header's pass count can account for, plus one byte to tell an
  // overlong file, so that a huge or endless file costs nothing.
  std::vector<unsigned char> bytes(kHeaderBytes);
  bytes.resize(std::fread(bytes.data(), 1, kHeaderBytes, f));
  if (bytes.size() == kHeaderBytes) {
    const size_t wanted = kHeaderBytes + static_cast<size_t>(GetLe32(bytes.data() + 16)) * 2 + 1;
    unsigned char chunk[65536];
    while (bytes.size() < wanted) {
      const size_t n = std::fread(chunk, 1, std::min(sizeof chunk, wanted - bytes.size()), f);
      if (n == 0) break;
      bytes.insert(bytes.end(), chunk, chunk + n);
    }
  }
  std::fclose(f);
  return ParseReplay(bytes.data(), bytes.size(), path, out, error);
}

bool WriteReplay(const std::string& path, const Replay& replay, std::string* error) {
  const std::vector<unsigned char> bytes = EncodeReplay(replay);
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
