// The log file's exact bytes: byte-order mark, line-end expansion, time prefix,
// indentation, mid-line continuation, when nothing is written at all, and two threads writing
// and allocating at once.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "support/log_capture.h"

using LogFile = LogCapture;

TEST_F(LogFile, StartsWithByteOrderMarkAndPrefixesLines) {
  std::string raw = RawBytes();
  ASSERT_EQ(raw.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(raw[0]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(raw[1]), 0xFE);

  EXPECT_EQ(LogWrite(u"起動\n"), -1);
  EXPECT_EQ(LogWriteFormat(u"value %d", 42), -1);
  EXPECT_EQ(Text(), "T:起動\r\nT:value 42\r\n");
}

TEST_F(LogFile, LineFeedExpansionAndMidLine) {
  // A lone line feed becomes CR LF and the writer is left mid-line after "two".
  LogWrite(u"one\ntwo");
  LogWrite(u" more\n");
  // After a CR LF already present, later line feeds are copied unchanged.
  LogWrite(u"a\r\nb\nc\n");
  EXPECT_EQ(Text(), "T:one\r\ntwo more\r\nT:a\r\nb\nc\n");
}

TEST_F(LogFile, IndentationWithTabs) {
  LogWrite(u"head\n");
  LogIndent();
  LogWrite(u"detail\n");
  LogIndent();
  LogWrite(u"deeper\n");
  LogUnindent();
  LogUnindent();
  LogUnindent();  // stays at 0
  LogWrite(u"back\n");
  EXPECT_EQ(Text(), "T:head\r\nT:\tdetail\r\nT:\t\tdeeper\r\nT:back\r\n");
}

TEST_F(LogFile, LongTextAndNarrowVariants) {
  std::u16string longText(700, u'x');
  longText += u"\n";
  LogWrite(longText.c_str());
  LogWriteNarrow("\x83\x65\x83\x58\x83\x67\n");  // "テスト" in code page 932
  LogWriteNarrowFormat("%s=%d", "n", 7);
  EXPECT_EQ(Text(), "T:" + std::string(700, 'x') + "\r\nT:テスト\r\nT:n=7\r\n");
}

TEST_F(LogFile, FormatCutsAtBufferSize) {
  std::u16string big(2000, u'y');
  // 1024 units hold 1022 formatted units, the added line feed and the terminator.
  LogWriteFormat(u"%s", big.c_str());
  EXPECT_EQ(Text(), "T:" + std::string(1022, 'y') + "\r\n");
}

TEST_F(LogFile, NothingWrittenBeforeStartOrWhileDisabled) {
  vx::SetTimerLibraryLoaded(false);
  LogWrite(u"lost before start-up\n");
  vx::SetTimerLibraryLoaded(true);
  EXPECT_EQ(Text(), "");

  // Disabled: an existing log is neither deleted nor changed, even by StartLog.
  LogWrite(u"kept\n");
  EnableLogFile(0);
  StartLog();
  LogWrite(u"dropped\n");
  EXPECT_EQ(Text(), "T:kept\r\n");

  // Enabled again without a restart: writes append to the existing file.
  EnableLogFile(1);
  LogWrite(u"again\n");
  EXPECT_EQ(Text(), "T:kept\r\nT:again\r\n");
}

using LogFileDeathTest = LogCapture;

TEST_F(LogFileDeathTest, FatalErrorLogsRunsTheShutdownAndExits) {
  static auto shutdown = [] { LogWrite(u"shutdown ran\n"); };
  vx::SetFatalShutdown(+shutdown);
  EXPECT_EXIT(FatalErrorFormat(u"致命的 %d", 3), ::testing::ExitedWithCode(255), "");
  vx::SetFatalShutdown(nullptr);
  EXPECT_EQ(Text(), "T:致命的 3\r\nT:shutdown ran\r\n");
}

// One thread writes texts long enough to need a temporary block from the allocator while
// another allocates and frees zero-size blocks, whose traces go to the log: the writer and
// the allocator must not wait for each other. Run in a child process with an alarm, so a
// deadlock ends the child (and fails the test) instead of stalling the suite.
TEST_F(LogFileDeathTest, LongTextsAndAllocatorTracesFromTwoThreadsDoNotDeadlock) {
  struct Case {
    const char* name;
    int logOn;
    int rounds;
  } cases[] = {{"log file written", 1, 200}, {"log file disabled", 0, 20000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          alarm(30);
          EnableLogFile(c.logOn);
          std::u16string text(300, u'w');
          text += u"\n";
          std::atomic<bool> go{false};
          std::thread writer([&] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < c.rounds; ++i) LogWrite(text.c_str());
          });
          std::thread allocator([&] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < c.rounds; ++i) FreeMemory(AllocMemory(0, "race.cpp", i));
          });
          go = true;
          writer.join();
          allocator.join();
          _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// One thread indents and unindents around its lines while another writes: the indent is
// shared by all (as the log's nesting is), every line is whole with at most one tab, and
// the indent is back to none afterwards.
TEST_F(LogFile, IndentingFromOneThreadWhileAnotherWritesKeepsLinesWhole) {
  constexpr int kRounds = 200;
  std::atomic<bool> go{false};
  std::thread nesting([&] {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < kRounds; ++i) {
      LogIndent();
      LogWrite(u"x\n");
      LogUnindent();
    }
  });
  std::thread plain([&] {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < kRounds; ++i) LogWrite(u"y\n");
  });
  go = true;
  nesting.join();
  plain.join();
  LogWrite(u"end\n");
  const std::string text = Text();
  const std::regex whole("T:\t?[xy]|T:end");
  int lines = 0;
  for (size_t at = 0, end; at < text.size(); at = end + 2, ++lines) {
    end = text.find("\r\n", at);
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(std::regex_match(text.substr(at, end - at), whole)) << text.substr(at, end - at);
  }
  EXPECT_EQ(lines, 2 * kRounds + 1);
  EXPECT_NE(text.find("T:end\r\n"), std::string::npos) << "the indent did not come back to none";
}

// Two threads allocate, fill, free and log at once: short lines, lines long enough to need
// a block of their own, zero-size blocks whose traces the allocator writes, and the totals.
// Afterwards every block is accounted for and every line of the log is one whole line of
// one thread.
TEST_F(LogFile, TwoThreadsAllocatingFreeingAndLoggingKeepTheBookkeepingAndWholeLines) {
  constexpr int kRounds = 300;
  std::atomic<bool> go{false};
  std::atomic<int> damaged{0};
  auto work = [&](char who) {
    const char* source = who == 'a' ? "thread-a.cpp" : "thread-b.cpp";
    std::u16string longLine(300, char16_t(who));
    longLine += u"\n";
    std::vector<unsigned char*> held;
    while (!go) std::this_thread::yield();
    for (int i = 0; i < kRounds; ++i) {
      size_t size = 1 + (i * 7) % 90;
      auto* p = static_cast<unsigned char*>(AllocMemory(size, source, i));
      std::memset(p, who, size);
      held.push_back(p);
      if (held.size() > 8) {
        unsigned char* old = held.front();
        held.erase(held.begin());
        if (old[0] != who) damaged.fetch_add(1);
        FreeMemory(old);
      }
      LogWriteNarrowFormat("%c %d", who, i);  // the line end is added
      if (i % 10 == 0) LogWrite(longLine.c_str());
      if (i % 25 == 0) FreeMemory(AllocMemory(0, source, i));
      if (i % 50 == 0) LogMemoryTotals();
    }
    for (unsigned char* p : held) FreeMemory(p);
  };
  std::thread a(work, 'a');
  std::thread b(work, 'b');
  go = true;
  a.join();
  b.join();
  EXPECT_EQ(damaged.load(), 0) << "a thread's block was changed under it";

  std::string text = Text();
  const std::regex whole(
      "T:[ab] [0-9]+"
      "|T:a{300}|T:b{300}"
      "|T:mem (alloc|free)  \tsize: +0\\( +0\\.000kb\\)  file:thread-[ab]\\.cpp +line:[0-9]+ +ID:[0-9]+ +"
      "addr:[0-9a-f]{8}  data:<> \\[\\]"
      "|T:\tTotal size:[0-9]+\\([0-9.]+kb\\)  Alloc num:[0-9]+");
  int lines = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find("\r\n", at);
    ASSERT_NE(end, std::string::npos) << "the log ends mid-line: " << text.substr(at);
    std::string line = text.substr(at, end - at);
    EXPECT_TRUE(std::regex_match(line, whole)) << "not one whole line: " << line;
    ++lines;
    at = end + 2;
  }
  // Per thread: a line each round, a long one every tenth, two traces every 25th, the
  // totals every 50th.
  EXPECT_EQ(lines, 2 * (kRounds + kRounds / 10 + 2 * kRounds / 25 + kRounds / 50));

  // Everything the threads allocated is freed: the list is empty and its totals are zero.
  std::filesystem::remove(dir_.File("Log.txt"));
  StartLog();
  DumpMemoryBlocks();
  EXPECT_EQ(Text(), "T:\r\nT:Alloc memory dump\r\nT:\tTotal size:0(0.000kb)  Alloc num:0\r\nT:\r\n");
}
