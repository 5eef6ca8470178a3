// Huge files through the file layer: their size is known before anything is read, a reader
// taking one a piece at a time holds no more than its pieces, a compressed entry read whole
// is held once, and a request to end the program (SIGTERM, SIGINT) stops long reads at once.
// The huge files are sparse, made at test time: they take no disk space.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "files/plain_file.h"
#include "files_fixture.h"
#include "platform/signals.h"
#include "support/resident_memory.h"

using namespace vx::files;

namespace {

constexpr int64_t kMiB = 1 << 20;

using vx::testing::PeakResident;
using vx::testing::ResetPeakResident;

class HugeFilesTest : public FilesTest {
 protected:
  void MakeSparse(const std::string& name, int64_t size) {
    vx::testing::WriteFileBytes(dir_.File(name), "");
    std::filesystem::resize_file(dir_.File(name), static_cast<uintmax_t>(size));
  }
};

TEST_F(HugeFilesTest, TheSizeIsKnownBeforeAnythingIsRead) {
  MakeSparse("big.bin", 1500000000);
  MakeSparse("past4g.bin", (int64_t(5) << 30) + 3);
  Write("small.bin", MakeBytes(10, 1));
  Write("pack.KQA", BuildArchive({FileEntry(u"text.txt", TextBytes(std::string(3000, 't'))),
                                  FileEntry(u"noise.bin", MakeBytes(1000, 2))}));
  const StreamFunctions* f = GetStreamFunctions();
  struct Case {
    const char16_t* path;
    int useCache;
    int64_t size;
  } cases[] = {
      {u"big.bin", 0, 1500000000},
      {u"big.bin", 1, 1500000000},  // served by a reader thread
      {u"past4g.bin", 0, (int64_t(5) << 30) + 3},
      {u"small.bin", 0, 10},
      {u"pack/text.txt", 0, 3000},  // compressed in the archive
      {u"pack/noise.bin", 0, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(vx::platform::Utf16ToUtf8(c.path));
    FileHandle h = f->Open(c.path, c.useCache, 1, 0);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(GetOpenFileSize(h), c.size);
    EXPECT_EQ(f->Tell(h), 0);  // asking moved nothing
    EXPECT_EQ(f->Close(h), 0);
    EXPECT_EQ(GetOpenFileSize(h), -1);  // closed
  }
  EXPECT_EQ(GetOpenFileSize(0), -1);
  EXPECT_EQ(GetOpenFileSize(0x12345678u), -1);

  // A table of the caller's own: its seek and tell answer, and its position stays.
  static StreamFunctions builtIn;
  builtIn = *f;
  StreamFunctions wrapped = builtIn;
  wrapped.Open = [](const char16_t* path, int useCache, int blocking, int async) {
    return builtIn.Open(path, useCache, blocking, async);
  };
  SetStreamFunctions(&wrapped);
  FileHandle h = GetStreamFunctions()->Open(u"small.bin", 0, 1, 0);
  ASSERT_NE(h, 0u);
  EXPECT_EQ(GetStreamFunctions()->Seek(h, 4, kSeekSet), 0);
  EXPECT_EQ(GetOpenFileSize(h), 10);
  EXPECT_EQ(GetStreamFunctions()->Tell(h), 4);
  EXPECT_EQ(GetStreamFunctions()->Close(h), 0);
  SetStreamFunctions(nullptr);
}

// What a decoder reading a huge file from disk costs: its pieces, not the file.
TEST_F(HugeFilesTest, AHugeFileReadInPiecesHoldsOnlyThePieces) {
  const int64_t size = 1500000000;
  MakeSparse("big.bin", size);
  if (!ResetPeakResident()) GTEST_SKIP() << "the peak resident size cannot be reset here";
  const int64_t before = PeakResident();
  StreamData s{*GetFileStreamOps(), GetStreamFunctions()->Open(u"big.bin", 0, 1, 0)};
  ASSERT_NE(s.handle, 0u);
  std::vector<unsigned char> piece(kMiB);
  int64_t total = 0;
  bool zeros = true;
  for (size_t n; (n = s.ops.Read(piece.data(), 1, piece.size(), s.handle)) > 0;) {
    total += static_cast<int64_t>(n);
    zeros = zeros && piece[0] == 0 && piece[n - 1] == 0;
  }
  EXPECT_EQ(s.ops.Eof(s.handle), -1);
  EXPECT_EQ(s.ops.Close(s.handle), 0);
  EXPECT_EQ(total, size);
  EXPECT_TRUE(zeros);
  EXPECT_LT(PeakResident() - before, 64 * kMiB);
}

// A reader that takes a compressed entry whole (as a sound is loaded) gets it decoded straight
// into its own buffer: the content is held once, not decoded at open and then copied.
TEST_F(HugeFilesTest, ACompressedEntryReadWholeIsHeldOnce) {
  const size_t size = 128 * kMiB;
  {
    Bytes zeros(size, 0);
    Bytes pattern = MakeBytes(100000, 7);
    Write("pack.KQA", BuildArchive({FileEntry(u"zeros.bin", std::move(zeros)), FileEntry(u"pattern.bin", pattern)}));
    Write("pattern.bin", pattern);
  }
  if (!ResetPeakResident()) GTEST_SKIP() << "the peak resident size cannot be reset here";
  const int64_t before = PeakResident();
  const StreamFunctions* f = GetStreamFunctions();
  FileHandle h = f->Open(u"pack/zeros.bin", 0, 1, 0);
  ASSERT_NE(h, 0u);
  ASSERT_EQ(GetOpenFileSize(h), int64_t(size));
  std::unique_ptr<unsigned char[]> whole(new unsigned char[size]);
  EXPECT_EQ(f->Read(whole.get(), 1, size, h), size);
  const int64_t grown = PeakResident() - before;
  // Once is the buffer (and, under AddressSanitizer, its shadow); twice is twice that.
  EXPECT_LT(grown, int64_t(size + size / 2)) << "the content was held twice";
  EXPECT_EQ(whole[0], 0);
  EXPECT_EQ(whole[size / 2], 0);
  EXPECT_EQ(whole[size - 1], 0);
  EXPECT_EQ(f->Read(whole.get(), 1, 1, h), 0u);
  EXPECT_EQ(f->Eof(h), -1);
  // Back to the middle and on in pieces: the entry is decoded again for them.
  EXPECT_EQ(f->Seek(h, int32_t(size / 2), kSeekSet), 0);
  unsigned char piece[4096];
  EXPECT_EQ(f->Read(piece, 1, sizeof piece, h), sizeof piece);
  EXPECT_EQ(piece[0], 0);
  EXPECT_EQ(piece[sizeof piece - 1], 0);
  EXPECT_EQ(f->Close(h), 0);

  // The same for content that is not all alike, read whole, then again from an offset, and
  // in pieces from the start in a stream of its own.
  Bytes pattern;
  ASSERT_TRUE(ReadAll(u"pattern.bin", &pattern));
  h = f->Open(u"pack/pattern.bin", 0, 1, 0);
  ASSERT_NE(h, 0u);
  Bytes got(pattern.size() + 10);
  EXPECT_EQ(f->Read(got.data(), 1, got.size(), h), pattern.size());
  got.resize(pattern.size());
  EXPECT_EQ(got, pattern);
  EXPECT_EQ(f->Seek(h, 777, kSeekSet), 0);
  Bytes tail(pattern.size() - 777);
  EXPECT_EQ(f->Read(tail.data(), 1, tail.size(), h), tail.size());
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), pattern.begin() + 777));
  EXPECT_EQ(f->Close(h), 0);
  Bytes pieces;
  ASSERT_TRUE(ReadAll(u"pack/pattern.bin", &pieces, 333));
  EXPECT_EQ(pieces, pattern);
}

int gPreviousHandlerCalls = 0;
void PreviousHandler(int) { ++gPreviousHandlerCalls; }

// A SIGTERM or SIGINT while the engine watches them stops a long read after the piece in
// hand: the reader gets a short read and the program can end at once. Unwatched, the same
// reads deliver everything, and the handlers that were there before are back.
TEST_F(HugeFilesTest, AQuitSignalStopsLongReads) {
  const size_t size = 3 * kReadPiece + 5;
  MakeSparse("long.bin", static_cast<int64_t>(size));
  {
    KqaWriteOptions stored;
    stored.compress = false;
    Write("pack.KQA", BuildArchive({FileEntry(u"long.bin", Bytes(size, 0))}, stored));
  }
  const Bytes memory(size, 0);
  const StreamFunctions* f = GetStreamFunctions();
  enum Kind { kPlain, kPlainThreaded, kArchiveStored, kMemory };
  struct Case {
    const char* what;
    Kind kind;
    int signal;
  } cases[] = {
      {"plain file", kPlain, SIGTERM},
      {"plain file with a reader thread", kPlainThreaded, SIGINT},
      {"stored archive entry", kArchiveStored, SIGTERM},
      {"memory stream", kMemory, SIGINT},
  };
  // One whole read into a buffer full of 0xEE: true when it reached the last byte.
  auto readWhole = [&](Kind kind, std::vector<unsigned char>* buffer) {
    buffer->assign(size, 0xEE);
    if (kind == kMemory) {
      MemoryStream* m = CreateMemoryStream(memory.data(), int32_t(size));
      GetMemoryStreamOps()->Read(buffer->data(), 1, size, reinterpret_cast<uintptr_t>(m));
      GetMemoryStreamOps()->Close(reinterpret_cast<uintptr_t>(m));
    } else {
      const char16_t* path = kind == kArchiveStored ? u"pack/long.bin" : u"long.bin";
      FileHandle h = f->Open(path, kind == kPlainThreaded ? 1 : 0, 1, 0);
      EXPECT_NE(h, 0u);
      if (h == 0) return false;
      f->Read(buffer->data(), 1, size, h);
      f->Close(h);
    }
    EXPECT_EQ((*buffer)[0], 0) << "nothing was read";
    return (*buffer)[size - 1] == 0;
  };

  struct sigaction previous {}, check {};
  previous.sa_handler = PreviousHandler;
  sigemptyset(&previous.sa_mask);
  struct sigaction oldTerm {}, oldInt {};
  sigaction(SIGTERM, &previous, &oldTerm);
  sigaction(SIGINT, &previous, &oldInt);
  std::vector<unsigned char> buffer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vx::platform::WatchQuitSignals();
    EXPECT_TRUE(readWhole(c.kind, &buffer)) << "cut short without a signal";
    EXPECT_FALSE(vx::platform::QuitSignalArrived());
    raise(c.signal);
    EXPECT_TRUE(vx::platform::QuitSignalArrived());
    EXPECT_EQ(vx::platform::QuitSignalNumber(), c.signal);
    EXPECT_FALSE(readWhole(c.kind, &buffer)) << "read on after the signal";
    vx::platform::StopWatchingQuitSignals();
    EXPECT_FALSE(vx::platform::QuitSignalArrived());
    EXPECT_TRUE(readWhole(c.kind, &buffer)) << "cut short after the watch ended";
  }
  EXPECT_EQ(gPreviousHandlerCalls, 0);
  sigaction(SIGTERM, nullptr, &check);
  EXPECT_EQ(check.sa_handler, PreviousHandler);
  raise(SIGINT);
  EXPECT_EQ(gPreviousHandlerCalls, 1);
  sigaction(SIGTERM, &oldTerm, nullptr);
  sigaction(SIGINT, &oldInt, nullptr);
}

}  // namespace
