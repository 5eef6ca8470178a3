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

// Parses a record held in memory; `name` is the file's name for the messages. False with a
// message for bytes that are truncated, overlong, damaged or not a record.
bool ParseReplay(const unsigned char* bytes, size_t size, const std::string& name, Replay* out, std::string* error);
// The bytes of a record, as WriteReplay stores them.
std::vector<unsigned char> EncodeReplay(const Replay& replay);
// Reads a record; false with a message for a file that is missing, truncated or not a record.
bool ReadReplay(const std::string& path, Replay* out, std::string* error);
// Writes a record through a temporary file renamed into place; false with a message.
bool WriteReplay(const std::string& path, const Replay& replay, std::string* error);

// Routes the loop's input through a record: playback feeds `playback`'s passes, recording
// appends each pass to `recording`; past the end of the playback (or without one) the input
// comes from `live`. Null for both records puts `live` in place alone.
void StartReplayInput(const Replay* playback, Replay* recording, const FlowInput& live = DefaultFlowInput());

}  // namespace prismdrop
