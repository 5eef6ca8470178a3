// Fuzzes the game's record reader: any bytes as a record. A record that is accepted must
// encode back to exactly the bytes it was read from, so nothing is dropped or invented.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "replay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  prismdrop::Replay replay;
  std::string error;
  if (!prismdrop::ParseReplay(data, size, "input", &replay, &error)) {
    if (error.empty()) std::abort();  // a refusal always says why
    return 0;
  }
  const std::vector<unsigned char> again = prismdrop::EncodeReplay(replay);
  if (again.size() != size || std::memcmp(again.data(), data, size) != 0) std::abort();
  return 0;
}
