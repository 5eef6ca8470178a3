// Plain files (synchronous and served by a reader thread) and memory streams: reads and
// seeks at and beyond the ends, the file StreamOps forwarding, the file Handle type.
#include <filesystem>
#include <thread>

#include "files/plain_file.h"
#include "files_fixture.h"

using namespace vx::files;

namespace {

using PlainStreamTest = FilesTest;

TEST_F(PlainStreamTest, ReadsAndSeeksAtTheEndOfAPlainFile) {
  Write("nine.bin", TextBytes("ABCDEFGHI"));
  const StreamFunctions* f = GetStreamFunctions();
  FileHandle h = f->Open(u"nine.bin", 0, 1, 0);
  ASSERT_NE(h, 0u);
  char b[64];
  EXPECT_EQ(f->Read(b, 4, 10, h), 2u);  // 9 bytes left: two whole elements
  EXPECT_EQ(std::string(b, 8), "ABCDEFGH");
  EXPECT_EQ(f->Eof(h), 0);
  EXPECT_EQ(f->Read(b, 4, 10, h), 0u);
  EXPECT_EQ(f->Eof(h), -1);
  EXPECT_EQ(f->Read(b, 1, 10, h), 1u);  // the last byte is still there
  EXPECT_EQ(b[0], 'I');
  EXPECT_EQ(f->Read(b, 0, 10, h), 0u);
  EXPECT_EQ(f->Seek(h, 20, 0), 0);  // beyond the end: allowed, not clamped
  EXPECT_EQ(f->Tell(h), 20);
  EXPECT_EQ(f->Eof(h), 0);
  EXPECT_EQ(f->Read(b, 1, 10, h), 0u);
  EXPECT_EQ(f->Eof(h), -1);
  EXPECT_EQ(f->Seek(h, -3, 2), 0);
  EXPECT_EQ(f->Read(b, 1, 10, h), 3u);
  EXPECT_EQ(std::string(b, 3), "GHI");
  EXPECT_EQ(f->Seek(h, -100, 1), -1);  // before the start
  EXPECT_EQ(f->Tell(h), 9);
  EXPECT_EQ(f->IdleCheck(h), 1);
  EXPECT_EQ(f->Close(h), 0);
  EXPECT_EQ(f->Read(b, 1, 1, h), static_cast<size_t>(-1));
  EXPECT_EQ(f->Close(h), -1);
  EXPECT_EQ(f->Close(0x12345678u), -1);  // a slot number beyond the table
  EXPECT_EQ(f->Open(u"missing.bin", 0, 1, 0), 0u);
  EXPECT_EQ(f->Open(u".", 0, 1, 0), 0u);  // a directory is not a file
}

// A file that shrinks after it was opened delivers fewer bytes than its recorded size:
// the position moves by the bytes actually read (not by the bytes asked for, which would
// skip past data never delivered), and the read that finds nothing left reports the end.
TEST_F(PlainStreamTest, FileShorterThanAtOpenAdvancesByTheBytesRead) {
  Write("shrinks.bin", MakeBytes(100, 3));
  const StreamFunctions* f = GetStreamFunctions();
  FileHandle h = f->Open(u"shrinks.bin", 0, 1, 0);
  ASSERT_NE(h, 0u);
  std::filesystem::resize_file(dir_.File("shrinks.bin"), 41);
  unsigned char b[128];
  EXPECT_EQ(f->Read(b, 4, 25, h), 10u);  // 41 bytes: ten whole elements
  EXPECT_EQ(f->Tell(h), 41);
  EXPECT_EQ(f->Eof(h), 0);
  EXPECT_EQ(f->Read(b, 1, 10, h), 0u);
  EXPECT_EQ(f->Tell(h), 41);
  EXPECT_EQ(f->Eof(h), -1);
  EXPECT_EQ(f->Close(h), 0);
}

TEST_F(PlainStreamTest, ThreadedReaderDeliversTheSameBytes) {
  const Bytes data = MakeBytes(400000, 7);
  Write("big.bin", data);
  struct Step {
    int seekTo;  // -1: no seek
    size_t bytes;
    int sleepMs;  // lets the reader thread read ahead
  } steps[] = {{-1, 1000, 0},   {-1, 50000, 150},  {-1, 70000, 0},   {-1, 131072, 120}, {5, 10, 0},
               {399990, 100, 0}, {1000, 200000, 130}, {-1, 1, 0},     {399999, 1, 0}};
  for (int mode = 0; mode < 3; ++mode) {
    SCOPED_TRACE(mode);
    int useCache = mode == 1 || mode == 2 ? 1 : 0;
    int async = mode == 2 ? 1 : 0;
    FileHandle threaded = GetStreamFunctions()->Open(u"big.bin", useCache, 1, async);
    FileHandle plain = GetStreamFunctions()->Open(u"big.bin", 0, 1, 0);
    ASSERT_NE(threaded, 0u);
    ASSERT_NE(plain, 0u);
    const StreamFunctions* f = GetStreamFunctions();
    for (const Step& s : steps) {
      if (s.seekTo >= 0) {
        ASSERT_EQ(f->Seek(threaded, s.seekTo, 0), 0);
        ASSERT_EQ(f->Seek(plain, s.seekTo, 0), 0);
      }
      if (s.sleepMs) std::this_thread::sleep_for(std::chrono::milliseconds(s.sleepMs));
      Bytes a(s.bytes), b(s.bytes);
      size_t na = f->Read(a.data(), 1, s.bytes, threaded);
      while (f->IdleCheck(threaded) == 0) std::this_thread::yield();
      size_t nb = f->Read(b.data(), 1, s.bytes, plain);
      ASSERT_EQ(na, nb);
      a.resize(na);
      b.resize(nb);
      ASSERT_EQ(a, b);
      ASSERT_EQ(f->Tell(threaded), f->Tell(plain));
    }
    EXPECT_EQ(f->Close(threaded), 0);
    EXPECT_EQ(f->Close(plain), 0);
  }
  // A threaded open of a missing file fails with its message.
  EXPECT_EQ(GetStreamFunctions()->Open(u"missing.bin", 1, 1, 0), 0u);
  EXPECT_NE(LogText().find("ファイルのオープンに失敗しました"), std::string::npos);
}

TEST_F(PlainStreamTest, MemoryStreamEnds) {
  const char text[] = "0123456789ABCDEF";  // 16 bytes
  MemoryStream* m = CreateMemoryStream(text, 16);
  ASSERT_NE(m, nullptr);
  const StreamOps* ops = GetMemoryStreamOps();
  auto h = reinterpret_cast<uintptr_t>(m);
  char b[32] = {};
  EXPECT_EQ(ops->Read(b, 1, 7, h), 7u);
  EXPECT_EQ(ops->Read(b, 16, 1, h), 1u);  // 9 bytes left: copied as one short element
  EXPECT_EQ(std::string(b, 9), "789ABCDEF");
  EXPECT_EQ(ops->Tell(h), 16);
  EXPECT_EQ(ops->Eof(h), 0);
  EXPECT_EQ(ops->Read(b, 1, 1, h), 0u);
  EXPECT_NE(ops->Eof(h), 0);
  struct Case {
    int32_t offset;
    int origin;
    int32_t expected;
  } seeks[] = {{100, 0, 16}, {-10, 0, 0}, {4, 1, 4}, {-2, 2, 14}, {10, 2, 16}, {-100, 1, 0}};
  for (const Case& c : seeks) {
    EXPECT_EQ(ops->Seek(h, c.offset, c.origin), 0);
    EXPECT_EQ(ops->Tell(h), c.expected);
    EXPECT_EQ(ops->Eof(h), 0);
  }
  EXPECT_EQ(ops->Read(b, 3, 2, h), 2u);
  EXPECT_EQ(std::string(b, 6), "012345");
  EXPECT_EQ(ops->IdleCheck(h), 1);
  EXPECT_EQ(ops->Close(h), 0);
}

// A read of zero elements copies nothing and moves nothing, on every kind of stream: with
// bytes left, at a partial element before the end, and with the position at the end.
TEST_F(PlainStreamTest, ReadOfZeroElementsCopiesAndMovesNothing) {
  const Bytes content = TextBytes("0123456789ABCDEF");  // 16 bytes
  Write("sixteen.bin", content);
  KqaWriteOptions stored;
  stored.compress = false;
  Write("packed.KQA", BuildArchive({FileEntry(u"sixteen.bin", content)}));
  Write("stored.KQA", BuildArchive({FileEntry(u"sixteen.bin", content)}, stored));
  struct Case {
    const char* name;
    const char16_t* path;  // null: a memory stream
    int useCache, async;
  } cases[] = {
      {"memory", nullptr, 0, 0},
      {"plain", u"sixteen.bin", 0, 0},
      {"plain, reader thread with cache", u"sixteen.bin", 1, 0},
      {"plain, asynchronous reader thread", u"sixteen.bin", 0, 1},
      {"plain, asynchronous reader thread with cache", u"sixteen.bin", 1, 1},
      {"archive, compressed", u"packed/sixteen.bin", 0, 0},
      {"archive, stored", u"stored/sixteen.bin", 0, 0},
      {"archive, asynchronous", u"packed/sixteen.bin", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamData s{};
    if (c.path) {
      s.ops = *GetFileStreamOps();
      s.handle = GetStreamFunctions()->Open(c.path, c.useCache, 1, c.async);
    } else {
      s.ops = *GetMemoryStreamOps();
      s.handle = reinterpret_cast<uintptr_t>(CreateMemoryStream(content.data(), int32_t(content.size())));
    }
    ASSERT_NE(s.handle, 0u);
    auto idle = [&] {
      while (s.ops.IdleCheck(s.handle) == 0) std::this_thread::yield();
    };
    struct Step {
      int32_t at;  // position before the zero read
      size_t elementSize;
    } steps[] = {{0, 4}, {5, 1}, {13, 4}, {13, 16}, {16, 4}};
    for (const Step& step : steps) {
      SCOPED_TRACE(step.at);
      ASSERT_EQ(s.ops.Seek(s.handle, step.at, kSeekSet), 0);
      idle();
      unsigned char buffer[32];
      std::memset(buffer, 0xEE, sizeof(buffer));
      EXPECT_EQ(s.ops.Read(buffer, step.elementSize, 0, s.handle), 0u);
      idle();
      for (unsigned char b : buffer) ASSERT_EQ(b, 0xEE) << "a read of zero elements wrote into the buffer";
      EXPECT_EQ(s.ops.Tell(s.handle), step.at);
      if (step.at < 16) {
        EXPECT_EQ(s.ops.Eof(s.handle), 0);
        // The next real read still starts where the zero read found the stream.
        EXPECT_EQ(s.ops.Read(buffer, 1, 1, s.handle), 1u);
        idle();
        EXPECT_EQ(buffer[0], content[size_t(step.at)]);
      } else {
        EXPECT_NE(s.ops.Eof(s.handle), 0);  // at the end any read reports it
      }
    }
    EXPECT_EQ(s.ops.Close(s.handle), 0);
  }
  EXPECT_EQ(OpenFileCount(), 0);
}

TEST_F(PlainStreamTest, FileStreamOpsForwardToTheTable) {
  Write("five.bin", TextBytes("hello"));
  StreamData s{*GetFileStreamOps(), GetStreamFunctions()->Open(u"five.bin", 0, 1, 0)};
  ASSERT_NE(s.handle, 0u);
  char b[8];
  EXPECT_EQ(s.ops.Seek(s.handle, 1, 0), 0);
  EXPECT_EQ(s.ops.Read(b, 1, 8, s.handle), 4u);
  EXPECT_EQ(std::string(b, 4), "ello");
  EXPECT_EQ(s.ops.Tell(s.handle), 5);
  EXPECT_EQ(s.ops.Read(b, 1, 8, s.handle), 0u);
  EXPECT_EQ(s.ops.Eof(s.handle), -1);
  EXPECT_EQ(s.ops.IdleCheck(s.handle), 1);
  EXPECT_EQ(s.ops.Close(s.handle), 0);
  EXPECT_EQ(OpenFileCount(), 0);
}

TEST_F(PlainStreamTest, CurrentDirectoryAndTemporaryFiles) {
  const StreamFunctions* f = GetStreamFunctions();
  Write("sub/x.bin", TextBytes("x"));
  char16_t start[256];
  EXPECT_EQ(f->GetDir(start), 0);
  EXPECT_EQ(f->ChDir(u"sub"), 0);
  Bytes got;
  EXPECT_TRUE(ReadAll(u"x.bin", &got));
  EXPECT_EQ(f->ChDir(u"no/such/dir"), 0);  // 0 whatever happens
  EXPECT_EQ(f->ChDir(start), 0);
  EXPECT_TRUE(ReadAll(u"sub/x.bin", &got));
  char16_t name[512];
  int fd = CreateTempFile(name, 512);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::string native = vx::platform::Utf16ToUtf8(name);
  EXPECT_NE(native.find("/tmp"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(native));
  std::filesystem::remove(native);
}

}  // namespace
