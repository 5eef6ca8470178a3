// MT19937 with the 1998 seeding against reference outputs computed independently by
// mt19937_reference.py (a direct transcription of the published algorithm), across the
// first three blocks, and RandomUpTo's range and consumption.
#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "vexil.h"

namespace {

using Reference = std::vector<std::pair<int, uint32_t>>;

const Reference kSeed4357 = {{0, 2867219139u},   {1, 1585203162u},   {2, 3113124129u}, {3, 2953900839u},
                             {623, 589403970u},  {624, 1044672925u}, {625, 1965277612u}, {1247, 330565676u},
                             {1248, 4125320456u}, {1299, 1299634962u}};
const Reference kSeed20261213 = {{0, 1190049445u},   {1, 1142307678u},   {2, 443215324u},  {3, 2294967838u},
                                 {623, 2248603616u}, {624, 2437029345u}, {625, 3823299566u}, {1247, 2168560878u},
                                 {1248, 2491905011u}, {1299, 1804823960u}};

std::vector<uint32_t> Draw(int count) {
  std::vector<uint32_t> out;
  for (int i = 0; i < count; ++i) out.push_back(RandomNext());
  return out;
}

void ExpectReference(const std::vector<uint32_t>& values, const Reference& reference) {
  for (auto [index, value] : reference) EXPECT_EQ(values[index], value) << "output " << index;
}

}  // namespace

TEST(Random, MatchesReferenceForTwoSeeds) {
  SeedRandom(4357);
  ExpectReference(Draw(1300), kSeed4357);
  SeedRandom(20261213);
  ExpectReference(Draw(1300), kSeed20261213);
}

TEST(RandomDeathTest, FirstUseWithoutSeedingSeeds4357) {
  // A fresh process (re-executed, not forked) has never seeded the generator.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::vector<uint32_t> values = Draw(1300);
        bool same = true;
        for (auto [index, value] : kSeed4357) same = same && values[index] == value;
        std::exit(same ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Random, UpToStaysInRangeAndConsumesOneOutput) {
  SeedRandom(99);
  std::vector<int> seen(8, 0);
  for (int i = 0; i < 7000; ++i) {
    int32_t v = RandomUpTo(6);
    ASSERT_GE(v, 0);
    ASSERT_LE(v, 6);
    ++seen[v];
  }
  for (int v = 0; v <= 6; ++v) EXPECT_GT(seen[v], 800) << v;

  // Each call takes exactly one output, RandomUpTo(0) included: the high half of output * (n + 1).
  SeedRandom(7);
  std::vector<uint32_t> outputs = Draw(4);
  SeedRandom(7);
  EXPECT_EQ(RandomUpTo(0), 0);
  EXPECT_EQ(RandomUpTo(6), static_cast<int32_t>((uint64_t{outputs[1]} * 7) >> 32));
  EXPECT_EQ(RandomUpTo(0x7ffffffe), static_cast<int32_t>((uint64_t{outputs[2]} * 0x7fffffffu) >> 32));
  EXPECT_EQ(RandomNext(), outputs[3]);
}
