// Fuzzes the block decoder: any bytes as a block, decoded into a buffer of the size the
// header claims (capped), with the fast decoder checked against the byte-at-a-time one.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "files/block_codec.h"

using namespace vx::files;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int64_t claimed = DecodeBlock(data, size, nullptr, 0);
  if (claimed < 0) return 0;
  // Vary the output size around the claim: exact, short by one, and with slack.
  size_t base = static_cast<size_t>(claimed) < (1u << 18) ? static_cast<size_t>(claimed) : (1u << 18);
  for (size_t outputSize : {base, base ? base - 1 : 0, base + 40}) {
    std::vector<unsigned char> fast(outputSize + 1), slow(outputSize + 1);
    int64_t a = DecodeBlock(data, size, fast.data(), outputSize);
    int64_t b = DecodeBlockReference(data, size, slow.data(), outputSize);
    if (a != b) abort();
    if (a >= 0 && std::memcmp(fast.data(), slow.data(), static_cast<size_t>(a)) != 0) abort();
  }
  return 0;
}
