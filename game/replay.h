// Recorded games: the random seed and, for every loop pass, the key slots held and the
// answer to a game-over question asked in that pass. Playing a record back feeds the same
// passes to the loop, so a game is reproduced exactly; when the record runs out, or comes
// to a question it holds no answer for, the keyboard and the message box take over.
//
// File layout (little-endian): "PDREPLAY", uint32 version (1), uint32 seed, uint32 pass
// count, then one uint16 per pass: bits 0-7 the held key slots, bit 8 answered Yes, bit 9
// answered No.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "flow.h"

namespace prismdrop {

constexpr uint16_t kReplayAnsweredYes = 1u << 8;
constexpr uint16_t kReplayAnsweredNo = 1u << 9;

struct Replay {
  uint32_t seed = 0;
  std::vector<uint16_t> passes;
};

// A record read from its file as it is played. Opening checks the header against the file's
// size, so a record claiming more passes than its file holds is refused before any pass is
// read, and then checks every pass, a block at a time; playing reads the passes again a
// block at a time. A record of any length costs a block of memory. (A file whose size cannot
// be told, such as a pipe, is kept in memory as it arrives: it cannot be read twice.)
class ReplayReader {
 public:
  ReplayReader() = default;
  ~ReplayReader();
  ReplayReader(const ReplayReader&) = delete;
  ReplayReader& operator=(const ReplayReader&) = delete;

  // Opens and checks a record; false with the messages ReadReplay gives. `stop`, when given,
  // is asked between blocks: once it answers true the check ends, false with no message.
  bool Open(const std::string& path, std::string* error, bool (*stop)() = nullptr);
  uint32_t seed() const { return seed_; }
  uint64_t passCount() const { return count_; }
  // The pass at index (in order is cheapest); false past the end, or when the file no
  // longer holds what it held when it was checked.
  bool PassAt(uint64_t index, uint16_t* pass);
  const std::string& path() const { return path_; }

 private:
  bool ReadBlock(uint64_t first);

  std::FILE* file_ = nullptr;
  std::string path_;
  uint32_t seed_ = 0;
  uint64_t count_ = 0;
  bool seekable_ = true;
  std::vector<uint16_t> kept_;   // the passes of a file that cannot be read twice
  std::vector<uint16_t> block_;  // passes from blockStart_ on
  uint64_t blockStart_ = 0;
  std::vector<unsigned char> raw_;  // a block's bytes as read
};

// Parses a record held in memory; `name` is the file's name for the messages. False with a
// message for bytes that are truncated, overlong, damaged or not a record.
bool ParseReplay(const unsigned char* bytes, size_t size, const std::string& name, Replay* out, std::string* error);
// The bytes of a record, as WriteReplay stores them.
std::vector<unsigned char> EncodeReplay(const Replay& replay);
// Reads a record into memory (as much of it as its file holds, never what its header claims
// beyond that); false with a message for a file that is missing, truncated or not a record.
bool ReadReplay(const std::string& path, Replay* out, std::string* error);
// Writes a record through a temporary file renamed into place; false with a message.
bool WriteReplay(const std::string& path, const Replay& replay, std::string* error);

// A run's input through a record: the records played back and written, and the pass the
// loop has come to. The caller keeps it alive while the session reads through it.
struct ReplayFeed {
  const Replay* playback = nullptr;
  ReplayReader* reader = nullptr;
  Replay* recording = nullptr;
  size_t pass = 0;
  FlowInput live = DefaultFlowInput();  // past the playback, or where it has no answer
};

// Routes the session's input through a record kept in `feed`: playback feeds `playback`'s
// passes, recording appends each pass to `recording`; past the end of the playback (or
// without one) the input comes from `live`. Null for both records puts `live` in place alone.
void StartReplayInput(Session& session, ReplayFeed& feed, const Replay* playback, Replay* recording,
                      const FlowInput& live = DefaultFlowInput());
// The same with the passes played back from an open record, read as they are played. A
// record whose file stops reading as it did when it was checked hands over to `live` there,
// with a message.
void StartReplayInputFromFile(Session& session, ReplayFeed& feed, ReplayReader* playback, Replay* recording,
                              const FlowInput& live = DefaultFlowInput());

}  // namespace prismdrop
