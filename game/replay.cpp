// Reading, writing and feeding recorded games.
#include "replay.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace prismdrop {

namespace {

constexpr char kMagic[8] = {'P', 'D', 'R', 'E', 'P', 'L', 'A', 'Y'};
constexpr uint32_t kVersion = 1;
constexpr size_t kHeaderBytes = 20;
constexpr uint16_t kKnownBits = 0xff | kReplayAnsweredYes | kReplayAnsweredNo;
// Passes read from a record's file at a time (64 KiB).
constexpr size_t kBlockPasses = 32768;

uint32_t GetLe32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
void PutLe32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint16_t GetLe16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// The checks of a record, shared by the memory and file readers so that both give the same
// answer with the same message.

// The first bytes of a record (`available` of them, the header's 20 when there are that
// many): false with the message for what is not a record of this version.
bool CheckHeader(const unsigned char* bytes, size_t available, const std::string& name, std::string* error) {
  if (available < 8 || std::memcmp(bytes, kMagic, 8) != 0) {
    *error = name + " is not a replay";
    return false;
  }
  if (available < kHeaderBytes) {
    *error = "the replay " + name + " is truncated";
    return false;
  }
  if (GetLe32(bytes + 8) != kVersion) {
    *error = "the replay " + name + " has an unknown version";
    return false;
  }
  return true;
}

// The header's pass count against the bytes after the header: false with the message when
// they do not hold exactly that many passes.
bool CheckPassCount(uint64_t count, uint64_t body, const std::string& name, std::string* error) {
  if (body < count * 2) {
    *error = "the replay " + name + " is truncated: its header claims " + std::to_string(count) +
             " passes, its file holds " + std::to_string(body / 2);
    return false;
  }
  if (body > count * 2) {
    *error = "the replay " + name + " has bytes past its end";
    return false;
  }
  return true;
}

bool ValidPass(uint16_t pass) {
  return (pass & ~kKnownBits) == 0 && !((pass & kReplayAnsweredYes) && (pass & kReplayAnsweredNo));
}

void DamagedPass(uint64_t index, const std::string& name, std::string* error) {
  *error = "the replay " + name + " has a damaged pass " + std::to_string(index);
}

// The played-back bits of the feed's current pass; false when nothing is played back there.
bool PlaybackPass(ReplayFeed& feed, uint16_t* bits) {
  if (feed.playback) {
    if (feed.pass >= feed.playback->passes.size()) return false;
    *bits = feed.playback->passes[feed.pass];
    return true;
  }
  if (!feed.reader || feed.pass >= feed.reader->passCount()) return false;
  if (feed.reader->PassAt(feed.pass, bits)) return true;
  std::fprintf(stderr, "prismdrop: the replay %s no longer reads as it did at pass %zu; the keyboard takes over\n",
               feed.reader->path().c_str(), feed.pass);
  feed.reader = nullptr;
  return false;
}

// Adds bits to the recorded current pass (its answer, if any, is stored before its keys).
void Record(ReplayFeed& feed, uint16_t bits) {
  if (!feed.recording) return;
  std::vector<uint16_t>& passes = feed.recording->passes;
  if (passes.size() <= feed.pass) passes.resize(feed.pass + 1, 0);
  passes[feed.pass] |= bits;
}

// The session's input filter over a feed (its context).
uint32_t ReadReplayKeys(void* context) {
  ReplayFeed& feed = *static_cast<ReplayFeed*>(context);
  uint32_t held;
  uint16_t recorded = 0;
  if (PlaybackPass(feed, &recorded)) held = recorded & 0xff;
  else held = feed.live.readKeys() & 0xff;
  Record(feed, static_cast<uint16_t>(held));
  ++feed.pass;
  return held;
}

bool AskReplayRetry(void* context) {
  ReplayFeed& feed = *static_cast<ReplayFeed*>(context);
  bool yes;
  uint16_t recorded = 0;
  if (!PlaybackPass(feed, &recorded)) recorded = 0;
  if (recorded & (kReplayAnsweredYes | kReplayAnsweredNo)) {
    yes = (recorded & kReplayAnsweredYes) != 0;
  } else {
    // The record has no answer here: it was cut before this question, or describes another
    // game. Either way the player takes over from now on.
    feed.playback = nullptr;
    feed.reader = nullptr;
    yes = feed.live.askRetry();
  }
  Record(feed, yes ? kReplayAnsweredYes : kReplayAnsweredNo);
  return yes;
}

void StartInput(Session& session, ReplayFeed& feed, const Replay* playback, ReplayReader* reader, Replay* recording,
                const FlowInput& live) {
  feed = ReplayFeed{};
  feed.playback = playback;
  feed.reader = reader;
  feed.recording = recording;
  SetFlowInput(session, live);
  feed.live = session.input;
  session.filter = InputFilter{};
  if (!playback && !reader && !recording) return;
  session.filter = InputFilter{ReadReplayKeys, AskReplayRetry, &feed};
}

}  // namespace

ReplayReader::~ReplayReader() {
  if (file_) std::fclose(file_);
}

bool ReplayReader::Open(const std::string& path, std::string* error, bool (*stop)()) {
  if (file_) std::fclose(file_);
  file_ = nullptr;
  seed_ = 0;
  count_ = 0;
  seekable_ = true;
  kept_.clear();
  block_.clear();
  raw_.clear();
  blockStart_ = 0;
  error->clear();
  path_ = path;
  file_ = std::fopen(path.c_str(), "rb");
  if (!file_) {
    *error = "cannot open the replay " + path;
    return false;
  }
  unsigned char header[kHeaderBytes];
  const size_t got = std::fread(header, 1, kHeaderBytes, file_);
  if (!CheckHeader(header, got, path, error)) return false;
  seed_ = GetLe32(header + 12);
  count_ = GetLe32(header + 16);

  // A plain file's size says how many passes it can hold before any of them is read. (Other
  // files, such as pipes, are not sought in at all: a failed seek may drop what the stream
  // has read ahead.)
  std::error_code failed;
  const bool regular = std::filesystem::is_regular_file(path, failed);
  const uintmax_t size = regular ? std::filesystem::file_size(path, failed) : 0;
  seekable_ = regular && !failed && size >= kHeaderBytes;
  if (seekable_ && !CheckPassCount(count_, size - kHeaderBytes, path, error)) return false;

  // Every pass is checked before play starts, a block at a time.
  std::vector<unsigned char>& bytes = raw_;
  bytes.resize(kBlockPasses * 2);
  for (uint64_t first = 0; first < count_; first += kBlockPasses) {
    if (stop && stop()) {
      error->clear();
      return false;
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kBlockPasses, count_ - first));
    const size_t read = std::fread(bytes.data(), 1, n * 2, file_);
    for (size_t i = 0; i < read / 2; ++i) {
      const uint16_t pass = GetLe16(bytes.data() + 2 * i);
      if (!ValidPass(pass)) {
        DamagedPass(first + i, path, error);
        return false;
      }
      if (!seekable_) kept_.push_back(pass);
    }
    // Short here: the file ended before the count (or shrank since its size was taken).
    if (read < n * 2) return CheckPassCount(count_, first * 2 + read, path, error);
  }
  if (std::fgetc(file_) != EOF) return CheckPassCount(count_, count_ * 2 + 1, path, error);
  return true;
}

bool ReplayReader::ReadBlock(uint64_t first) {
  block_.clear();
  const uint64_t offset = kHeaderBytes + first * 2;
  if (!file_ || offset > static_cast<uint64_t>(LONG_MAX) || std::fseek(file_, static_cast<long>(offset), SEEK_SET) != 0)
    return false;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(kBlockPasses, count_ - first));
  raw_.resize(n * 2);
  if (std::fread(raw_.data(), 1, raw_.size(), file_) != raw_.size()) return false;
  block_.resize(n);
  for (size_t i = 0; i < n; ++i) {
    block_[i] = GetLe16(raw_.data() + 2 * i);
    if (!ValidPass(block_[i])) {
      block_.clear();
      return false;
    }
  }
  blockStart_ = first;
  return true;
}

bool ReplayReader::PassAt(uint64_t index, uint16_t* pass) {
  if (index >= count_) return false;
  if (!seekable_) {
    if (index >= kept_.size()) return false;
    *pass = kept_[index];
    return true;
  }
  if (index < blockStart_ || index - blockStart_ >= block_.size()) {
    if (!ReadBlock(index / kBlockPasses * kBlockPasses)) return false;
  }
  *pass = block_[index - blockStart_];
  return true;
}

bool ParseReplay(const unsigned char* bytes, size_t size, const std::string& name, Replay* out, std::string* error) {
  if (!CheckHeader(bytes, size, name, error)) return false;
  const uint64_t count = GetLe32(bytes + 16);
  if (!CheckPassCount(count, size - kHeaderBytes, name, error)) return false;
  Replay replay;
  replay.seed = GetLe32(bytes + 12);
  replay.passes.resize(count);
  const unsigned char* p = bytes + kHeaderBytes;
  for (size_t i = 0; i < count; ++i) {
    const uint16_t pass = GetLe16(p + 2 * i);
    if (!ValidPass(pass)) {
      DamagedPass(i, name, error);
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
  // The reader has checked the count against the file, so the passes fit what the file holds.
  ReplayReader reader;
  if (!reader.Open(path, error)) return false;
  Replay replay;
  replay.seed = reader.seed();
  replay.passes.resize(static_cast<size_t>(reader.passCount()));
  for (size_t i = 0; i < replay.passes.size(); ++i) {
    if (!reader.PassAt(i, &replay.passes[i])) {
      *error = "the replay " + path + " changed while it was read";
      return false;
    }
  }
  *out = std::move(replay);
  return true;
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

void StartReplayInput(Session& session, ReplayFeed& feed, const Replay* playback, Replay* recording,
                      const FlowInput& live) {
  StartInput(session, feed, playback, nullptr, recording, live);
}

void StartReplayInputFromFile(Session& session, ReplayFeed& feed, ReplayReader* playback, Replay* recording,
                              const FlowInput& live) {
  StartInput(session, feed, nullptr, playback, recording, live);
}

}  // namespace prismdrop
