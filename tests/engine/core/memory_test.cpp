// The tracked allocator: block lines byte for byte, name truncation, zero-size traces,
// reallocation rules, totals, and a corrupted guard ending the process.
#include <cstdio>
#include <cstring>

#include "support/log_capture.h"
#include "support/sanitizers.h"

namespace {

std::string Address(const void* p) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%08x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)));
  return buffer;
}

std::string BlockLine(size_t size, const char* kb, const char* name, int line, int id, const void* p, const std::string& data) {
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, "\tsize:%10zu(%skb)  file:%-26s  line:%-5d  ID:%-5d  addr:%s%s\r\n", size, kb, name,
                line, id, Address(p).c_str(), data.c_str());
  return buffer;
}

}  // namespace

using Memory = LogCapture;

TEST_F(Memory, DumpListsBlocksNewestFirstWithDataSample) {
  char* a = static_cast<char*>(AllocMemory(20, "engine/graphics/graph.cpp", 120));
  std::memcpy(a, "Hello\tworld, 16+ chars", 20);
  char* b = static_cast<char*>(AllocMemory(3, "short.c", -1));
  std::memcpy(b, "abc", 3);
  // Other tests' blocks may still be live in this process: read the ID off each block line.
  DumpMemoryBlocks();
  std::string text = Text();

  // The name keeps its last 15 characters; line -1 shows as 65535.
  auto idOf = [&](const void* p) {
    size_t at = text.find("addr:" + Address(p));
    size_t id = text.rfind("ID:", at);
    return std::stoi(text.substr(id + 3, 5));
  };
  std::string lineA = BlockLine(20, "     0.020", "phics/graph.cpp", 120, idOf(a), a,
                                "  data:<Hello.world, 16+> [48 65 6c 6c 6f 09 77 6f 72 6c 64 2c 20 31 36 2b]");
  std::string lineB = BlockLine(3, "     0.003", "short.c", 65535, idOf(b), b, "  data:<abc> [61 62 63]");
  EXPECT_EQ(idOf(b), (idOf(a) + 1) & 0xffff);
  size_t posA = text.find(lineA), posB = text.find(lineB);
  ASSERT_NE(posA, std::string::npos) << text;
  ASSERT_NE(posB, std::string::npos) << text;
  EXPECT_LT(posB, posA) << "newest block first";
  EXPECT_EQ(text.find("T:\r\nT:Alloc memory dump\r\n"), 0u);
  FreeMemory(a);
  FreeMemory(b);
}

TEST_F(Memory, TotalsAfterEverythingFreed) {
  void* p = AllocMemory(100, "", 0);
  FreeMemory(p);
  FreeMemory(nullptr);  // does nothing
  DumpMemoryBlocks();
  // This process's tests free what they allocate, so the list is empty here.
  EXPECT_EQ(Text(), "T:\r\nT:Alloc memory dump\r\nT:\tTotal size:0(0.000kb)  Alloc num:0\r\nT:\r\n");
}

TEST_F(Memory, ZeroSizeBlocksLeaveTraces) {
  void* p = AllocMemory(0, "zero.cpp", 5);
  p = ReallocMemory(p, 0, "zero.cpp", 6);
  FreeMemory(p);
  std::string text = Text();
  EXPECT_NE(text.find("T:mem alloc  \tsize:         0(     0.000kb)  file:zero.cpp"), std::string::npos) << text;
  EXPECT_NE(text.find("mem realloc  \tsize:         0"), std::string::npos);
  EXPECT_NE(text.find("mem free  \tsize:         0"), std::string::npos);
  EXPECT_NE(text.find("data:<> []\r\n"), std::string::npos);

  void* q = AllocMemory(8, "", 0);
  FreeMemory(q);
  EXPECT_EQ(Text(), text) << "non-zero sizes trace nothing";
}

TEST_F(Memory, ReallocKeepsContentsAndRenamesBlock) {
  char* p = static_cast<char*>(ReallocMemory(nullptr, 16, "first.cpp", 1));
  ASSERT_NE(p, nullptr);
  std::memcpy(p, "0123456789abcdef", 16);
  char* same = static_cast<char*>(ReallocMemory(p, 16, "second.cpp", 2));
  EXPECT_EQ(same, p) << "same size stays in place";
  char* grown = static_cast<char*>(ReallocMemory(same, 4096, "third.cpp", 3));
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(std::memcmp(grown, "0123456789abcdef", 16), 0);
  EXPECT_EQ(grown[4095], 0) << "grown bytes are zeroed";
  DumpMemoryBlocks();
  EXPECT_NE(Text().find("file:third.cpp                   line:3    "), std::string::npos) << Text();
  EXPECT_EQ(CheckMemoryBlocks(), 0);
  FreeMemory(grown);
}

TEST_F(Memory, MoreThanFourGibibytesLiveIsNoCorruption) {
  // The logged total is 32 bits wide and wraps; the checks of a block's bookkeeping must not
  // take a block larger than the wrapped total for a damaged one. Blocks that are never
  // written stay out of resident memory, but the sanitizers' allocators may touch them.
  if (vx::testing::kSanitized) GTEST_SKIP() << "too large for the sanitizers' allocators";
  constexpr size_t kBlock = size_t{1536} << 20;  // 1.5 GiB, three of them live at once
  void* blocks[3] = {};
  for (void*& b : blocks) b = AllocMemory(kBlock, "huge.cpp", 1);
  if (!blocks[0] || !blocks[1] || !blocks[2]) {
    for (void* b : blocks) FreeMemory(b);
    GTEST_SKIP() << "the machine refuses 4.5 GiB of address space";
  }
  EXPECT_EQ(CheckMemoryBlocks(), 0);
  for (void* b : blocks) FreeMemory(b);  // a corruption report would end the process here
  EXPECT_EQ(CheckMemoryBlocks(), 0);
}

TEST_F(Memory, ZeroedAllocation) {
  auto* p = static_cast<unsigned char*>(AllocMemoryZeroed(333, "", 0));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 333; ++i) ASSERT_EQ(p[i], 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << "user bytes are 16-byte aligned";
  FreeMemory(p);
}

using MemoryDeathTest = LogCapture;

TEST_F(MemoryDeathTest, OverwrittenGuardEndsTheProcessWithItsMessages) {
  // The echo of the log goes to standard error, so the messages can be matched there.
  EXPECT_EXIT(
      {
        char* p = static_cast<char*>(AllocMemory(8, "victim.cpp", 9));
        p[8] = 0x55;  // one byte past the end: the second guard copy
        FreeMemory(p);
      },
      ::testing::ExitedWithCode(255), "以下のメモリ確保情報が破損しました、強制終了します.*HEAD  BASE:.*HEAD TEMP2:");
  EXPECT_EXIT(
      {
        char* p = static_cast<char*>(AllocMemory(8, "victim.cpp", 9));
        p[-1] = 0x55;  // just before the user bytes: the first guard copy
        CheckMemoryBlocks();
        std::exit(0);
      },
      ::testing::ExitedWithCode(255), "HEAD TEMP1:");
}

// Bytes written before a block reach its first guard copy (4 to 40 bytes) and then the
// guarded prefix itself (80 bytes reach its start). Whatever the damage, the whole report
// is written (the message, the three byte lines and the block lines) and the process ends
// with -1; the second guard copy is read only where a size that two records agree on puts it.
TEST_F(MemoryDeathTest, UnderrunsBeforeABlockAreReportedInFull) {
  struct Case {
    int underrun;
    int blockLines;  // the header's, guard copy 1's, and guard copy 2's when it could be found
  } cases[] = {{4, 3}, {20, 3}, {40, 3}, {80, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.underrun);
    std::string expected = "以下のメモリ確保情報が破損しました、強制終了します\r\n"
                           "[0-9]+:HEAD  BASE:[^\n]*\n[0-9]+:HEAD TEMP1:[^\n]*\n[0-9]+:HEAD TEMP2:[^\n]*\n";
    for (int i = 0; i < c.blockLines; ++i) expected += "[0-9]+:\tsize:[^\n]*\n";
    expected += "$";
    EXPECT_EXIT(
        {
          char* p = static_cast<char*>(AllocMemory(8, "victim.cpp", 9));
          std::memset(p - c.underrun, 0x55, size_t(c.underrun));
          FreeMemory(p);
          std::exit(0);
        },
        ::testing::ExitedWithCode(255), expected);
  }
}

// Every underrun from 1 to 256 bytes: past 80 bytes it also reaches the heap's own record of
// the block (and beyond, the block before), which must not be trusted. The report comes and
// the process ends with -1 every time. Under AddressSanitizer bytes before the heap block are
// its redzone, whose write it reports itself, so there the underruns stay inside the block.
TEST_F(MemoryDeathTest, EveryUnderrunUpToAPageQuarterIsReportedAndEndsTheProcess) {
  const int longest = vx::testing::kAddressSanitized ? 80 : 256;
  const std::string expected = "以下のメモリ確保情報が破損しました、強制終了します\r\n"
                               "[0-9]+:HEAD  BASE:[^\n]*\n[0-9]+:HEAD TEMP1:[^\n]*\n[0-9]+:HEAD TEMP2:[^\n]*\n"
                               "([0-9]+:\tsize:[^\n]*\n){2,3}$";
  for (int underrun = 1; underrun <= longest; ++underrun) {
    // Zeros damage the block only where its bytes are not zero already: the name at its start.
    for (unsigned char fill : {0x55, 0x00}) {
      if (fill == 0 && underrun < 80) continue;
      SCOPED_TRACE(::testing::Message() << underrun << " bytes of " << int(fill));
      EXPECT_EXIT(
          {
            char* p = static_cast<char*>(AllocMemory(8, "victim.cpp", 9));
            std::memset(p - underrun, fill, size_t(underrun));
            FreeMemory(p);
            std::exit(0);
          },
          ::testing::ExitedWithCode(255), expected);
    }
  }
}
