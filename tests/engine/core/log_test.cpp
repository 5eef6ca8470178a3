// The log file's exact bytes: byte-order mark, line-end expansion, time prefix,
// indentation, mid-line continuation, and when nothing is written at all.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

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
