// MT19937 with the original 1998 seeding (multiplier 69069). A whole block of 624
// tempered outputs is generated at once, so each RandomNext is one load and an increment.
#include <cstdint>

#include "vexil.h"

namespace {

// A single global generator keeps its state words and a block of tempered outputs. RandomNext
// hands these out in order and refills the block once the index reaches the end. An unseeded
// generator seeds itself with 4357 on its first call. SeedRandom fills the state and generates a
// block at once, so the index restarts at 0.
constexpr int kN = 624;
constexpr int kM = 397;
constexpr uint32_t kMatrix = 0x9908b0dfu;
constexpr uint32_t kUpper = 0x80000000u;
constexpr uint32_t kLower = 0x7fffffffu;

struct Generator {
  uint32_t state[kN];
  uint32_t output[kN];
  int index = kN;
  bool seeded = false;
};

Generator g_random;

inline uint32_t Twist(uint32_t a, uint32_t b, uint32_t far) {
  uint32_t y = (a & kUpper) | (b & kLower);
  // -(y & 1u) is all ones when y is odd and zero when it is even, so the matrix is XORed in only
  // for odd y.
  return far ^ (y >> 1) ^ (-(y & 1u) & kMatrix);
}

void GenerateBlock(Generator& g) {
  uint32_t* mt = g.state;
  int k = 0;
  for (; k < kN - kM; ++k) mt[k] = Twist(mt[k], mt[k + 1], mt[k + kM]);
  for (; k < kN - 1; ++k) mt[k] = Twist(mt[k], mt[k + 1], mt[k + kM - kN]);
  mt[kN - 1] = Twist(mt[kN - 1], mt[0], mt[kM - 1]);
  for (int i = 0; i < kN; ++i) {
    uint32_t y = mt[i];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680u;
    y ^= (y << 15) & 0xefc60000u;
    y ^= y >> 18;
    g.output[i] = y;
  }
  g.index = 0;
}

}  // namespace

void SeedRandom(uint32_t x) {
  for (int i = 0; i < kN; ++i) {
    g_random.state[i] = (x & 0xffff0000u) | ((69069u * x + 1u) >> 16);
    x = 69069u * (69069u * x + 1u) + 1u;
  }
  g_random.seeded = true;
  GenerateBlock(g_random);
}

uint32_t RandomNext() {
  if (g_random.index >= kN) [[unlikely]] {
    if (!g_random.seeded) {
      SeedRandom(4357);
    } else {
      GenerateBlock(g_random);
    }
  }
  return g_random.output[g_random.index++];
}

int32_t RandomUpTo(int32_t n) {
  // Scales an output into 0..n by multiplying by n + 1 and keeping the high 32 bits; for example,
  // n = 5 gives (r * 6) >> 32, which lies in 0..5.
  return static_cast<int32_t>((static_cast<uint64_t>(RandomNext()) * static_cast<uint64_t>(static_cast<uint32_t>(n) + 1u)) >> 32);
}
