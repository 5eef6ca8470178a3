// The archive-aware file layer: which of archive and directory serves a path, case rules,
// shared archive references, the open-file limit, entry reads and seeks, keys and versions.
#include <sys/resource.h>

#include <thread>

#include "files_fixture.h"

namespace {

const Bytes kRedOnDisk = TextBytes("red from the directory");
const Bytes kRedInArchive = MakeBytes(5000, 1);

class ArchiveLayerTest : public FilesTest {
 protected:
  void WriteDataArchive(KqaWriteOptions options = {}) {
    Bytes text = TextBytes(std::string(3000, 'x') + "tail");
    Write("data.KQA", BuildArchive({FileEntry(u"red.png", kRedInArchive), FileEntry(u"notes.txt", text),
                                    DirEntry(u"sub", {FileEntry(u"deep.wav", MakeBytes(300, 2))}),
                                    DirEntry(u"green.png", {})},
                                   options));
  }
};

// Once data.KQA exists, paths beneath data/ are looked up only in the archive: blue.png, present
// only on disk, no longer opens, and red.png gives the archive's 5000 bytes, not the disk text.
// Lookups ignore case, accept backslashes and resolve "." and ".." segments before matching.
TEST_F(ArchiveLayerTest, ArchiveServesPathsBeneathItAndOnlyThose) {
  Write("data/red.png", kRedOnDisk);
  Write("data/blue.png", TextBytes("blue on disk only"));
  WriteDataArchive();
  Bytes got;
  struct Case {
    const char16_t* path;
    bool opens;
  } cases[] = {
      {u"data/red.png", true},   {u"Data/Red.PNG", true},   {u"DATA\\RED.PNG", true},
      {u"./data/../data/red.png", true}, {u"data/blue.png", false},  // on disk, not in the archive
      {u"data/sub/deep.wav", true}, {u"data/missing/red.png", false}, {u"data/green.png", false},  // a directory named like a file
      {u"data/GREEN.PNG", false},
      {u"data/sub", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(vx::platform::Utf16ToUtf8(c.path));
    // A directory entry never opens as a file, whatever case its name is given in, and neither
    // does a path through a directory the archive lacks.
    ASSERT_EQ(ReadAll(c.path, &got), c.opens);
  }
  ASSERT_TRUE(ReadAll(u"data/red.png", &got));
  EXPECT_EQ(got, kRedInArchive);
  // An absolute path to the same file reaches the same archive entry, so relative and absolute
  // forms resolve to one lookup.
  std::u16string absolute = vx::platform::Utf8ToUtf16(dir_.File("data/red.png").c_str());
  ASSERT_TRUE(ReadAll(absolute.c_str(), &got));
  EXPECT_EQ(got, kRedInArchive);
}

// Both data.kqa (through its sub directory) and data/sub.KQA could serve data/sub/deep.wav. The
// read returns "outer", so the archive higher in the tree is chosen. The lower-case archive name
// is found too.
TEST_F(ArchiveLayerTest, ArchiveNameCaseAndNearestRootWins) {
  Write("data.kqa", BuildArchive({FileEntry(u"red.png", kRedInArchive),
                                  DirEntry(u"sub", {FileEntry(u"deep.wav", TextBytes("outer"))})}));
  Write("data/sub.KQA", BuildArchive({FileEntry(u"deep.wav", TextBytes("inner"))}));
  Bytes got;
  ASSERT_TRUE(ReadAll(u"data/red.png", &got));
  EXPECT_EQ(got, kRedInArchive);
  ForgetLastArchive();
  ASSERT_TRUE(ReadAll(u"data/sub/deep.wav", &got));
  EXPECT_EQ(got, TextBytes("outer"));
}

TEST_F(ArchiveLayerTest, WithoutArchiveTheDirectoryServes) {
  Write("data/red.png", kRedOnDisk);
  Bytes got;
  ASSERT_TRUE(ReadAll(u"data/red.png", &got));
  EXPECT_EQ(got, kRedOnDisk);
  // With no archive, a missing file only makes ReadAll return false.
  EXPECT_FALSE(ReadAll(u"data/none.png", &got));
  // A missing plain file logs nothing.
  EXPECT_EQ(LogText().find("ファイル"), std::string::npos);
}

TEST_F(ArchiveLayerTest, OpensShareOneArchiveThatStaysOpen) {
  WriteDataArchive();
  const StreamFunctions* f = GetStreamFunctions();
  FileHandle a = f->Open(u"data/red.png", 0, 1, 0);
  FileHandle b = f->Open(u"data/notes.txt", 0, 1, 0);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  // Entry handles carry all four top bits set.
  EXPECT_EQ(a & 0xF0000000u, 0xF0000000u);
  int index = OpenFileArchiveIndex(a);
  ASSERT_GE(index, 0);
  EXPECT_EQ(OpenFileArchiveIndex(b), index);
  // Each open entry holds one reference on the archive it came from, so two opens count 2.
  EXPECT_EQ(GetArchiveRefCount(index), 2);
  // A failed open beneath the archive gives back its reference.
  EXPECT_EQ(f->Open(u"data/absent.png", 0, 1, 0), 0u);
  EXPECT_EQ(GetArchiveRefCount(index), 2);
  // Closing both entries brings the count to 0, yet ArchiveAt still returns the archive. It stays
  // loaded until ReleaseUnusedArchives drops archives that no entry references.
  EXPECT_EQ(f->Close(a), 0);
  EXPECT_EQ(f->Close(b), 0);
  // Closing an already closed handle fails without touching the archive's count, which the next
  // check still finds at 0.
  EXPECT_EQ(f->Close(b), -1);  // empty slot
  EXPECT_EQ(GetArchiveRefCount(index), 0);
  EXPECT_NE(ArchiveAt(index), nullptr);
  ReleaseUnusedArchives();
  EXPECT_EQ(ArchiveAt(index), nullptr);
}

TEST_F(ArchiveLayerTest, OpenFileLimitAndItsMessage) {
  WriteDataArchive();
  const StreamFunctions* f = GetStreamFunctions();
  std::vector<FileHandle> handles;
  // 32768 entry handles can be open at once. The next open returns 0 and logs the limit message.
  for (int i = 0; i < 32768; ++i) {
    FileHandle h = f->Open(u"data/notes.txt", 0, 1, 0);
    ASSERT_NE(h, 0u) << i;
    handles.push_back(h);
  }
  EXPECT_EQ(f->Open(u"data/notes.txt", 0, 1, 0), 0u);
  EXPECT_NE(LogText().find("同時に開けるファイルの数が限界を超えました"), std::string::npos);
  // After one close, the only free slot is handle 100's, and reopening returns the identical
  // value, so a handle names a slot and is reused.
  ASSERT_EQ(f->Close(handles[100]), 0);
  FileHandle again = f->Open(u"data/notes.txt", 0, 1, 0);
  EXPECT_EQ(again, handles[100]);  // the lowest free slot
  handles[100] = again;
  for (FileHandle h : handles) ASSERT_EQ(f->Close(h), 0);
  EXPECT_EQ(OpenFileCount(), 0);
}

TEST_F(ArchiveLayerTest, FullArchiveTableReleasesUnusedArchives) {
  // Each open archive keeps its file open: 4097 descriptors are needed.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 4200) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur < 4200) GTEST_SKIP() << "too few file descriptors allowed";
  const Bytes archive = BuildArchive({FileEntry(u"x", TextBytes("x"))});
  // One archive more than there are archive slots, each beside its own directory name, so path(i)
  // resolves only through archive i.
  for (int i = 0; i <= kArchiveSlots; ++i) Write("a" + std::to_string(i) + ".KQA", archive);
  auto path = [](int i) { return vx::platform::Utf8ToUtf16(("a" + std::to_string(i) + "/x").c_str()); };
  const StreamFunctions* f = GetStreamFunctions();
  std::vector<FileHandle> handles;
  // Every archive slot is filled, each archive held by one open entry.
  for (int i = 0; i < kArchiveSlots; ++i) {
    FileHandle h = f->Open(path(i).c_str(), 0, 1, 0);
    ASSERT_NE(h, 0u) << i;
    handles.push_back(h);
  }
  EXPECT_EQ(f->Open(path(kArchiveSlots).c_str(), 0, 1, 0), 0u);  // every archive is in use
  // Closing handles[7] leaves its archive unreferenced. The next open that needs a new archive
  // evicts it and reuses its index.
  int freed = OpenFileArchiveIndex(handles[7]);
  ASSERT_EQ(f->Close(handles[7]), 0);
  FileHandle h = f->Open(path(kArchiveSlots).c_str(), 0, 1, 0);
  ASSERT_NE(h, 0u);
  EXPECT_EQ(OpenFileArchiveIndex(h), freed);  // the unused archive made room
  handles[7] = h;
  for (FileHandle each : handles) ASSERT_EQ(f->Close(each), 0);
}

TEST_F(ArchiveLayerTest, EntryReadsAndSeeksAtTheEnds) {
  for (bool compress : {true, false}) {
    SCOPED_TRACE(compress);
    KqaWriteOptions options;
    options.compress = compress;
    // Archive state is torn down before data.KQA is rewritten with the other compression setting.
    TermArchives();
    ForgetLastArchive();
    WriteDataArchive(options);
    const StreamFunctions* f = GetStreamFunctions();
    FileHandle h = f->Open(u"data/notes.txt", 0, 1, 0);  // 3004 bytes
    ASSERT_NE(h, 0u);
    char buffer[64];
    // Origins follow fseek: 0 start, 1 current, 2 end. From the end of 3004 bytes, -10 gives 2994.
    ASSERT_EQ(f->Seek(h, -10, 2), 0);
    EXPECT_EQ(f->Tell(h), 2994);
    // Read counts whole elements: 10 bytes remain, so two 4-byte elements are read and the
    // position ends at 3002. Eof still reports 0.
    EXPECT_EQ(f->Read(buffer, 4, 5, h), 2u);  // 8 of the 10 bytes as whole elements
    EXPECT_EQ(f->Eof(h), 0);
    EXPECT_EQ(f->Read(buffer, 1, 64, h), 2u);
    EXPECT_EQ(std::string(buffer, 2), "il");
    // Only a read that finds nothing left makes Eof report -1.
    EXPECT_EQ(f->Read(buffer, 1, 64, h), 0u);
    EXPECT_EQ(f->Eof(h), -1);
    // A seek before the start clamps to 0, succeeds and clears the end state. A seek past the end
    // clamps to 3004.
    EXPECT_EQ(f->Seek(h, -10, 0), 0);
    EXPECT_EQ(f->Tell(h), 0);
    EXPECT_EQ(f->Eof(h), 0);
    EXPECT_EQ(f->Seek(h, 10, 2), 0);
    EXPECT_EQ(f->Tell(h), 3004);
    EXPECT_EQ(f->Seek(h, -4, 1), 0);
    EXPECT_EQ(f->Read(buffer, 1, 64, h), 4u);
    EXPECT_EQ(std::string(buffer, 4), "tail");
    // A handle opened without the asynchronous flag is always idle.
    EXPECT_EQ(f->IdleCheck(h), 1);
    EXPECT_EQ(f->Close(h), 0);
    // Once closed, Tell, Seek and Eof all return -1.
    EXPECT_EQ(f->Tell(h), -1);
    EXPECT_EQ(f->Seek(h, 0, 0), -1);
    EXPECT_EQ(f->Eof(h), -1);
  }
}

TEST_F(ArchiveLayerTest, AsynchronousEntryReadsDeliverTheSameBytes) {
  WriteDataArchive();
  const StreamFunctions* f = GetStreamFunctions();
  for (const char16_t* path : {u"data/red.png", u"data/notes.txt"}) {
    Bytes expected;
    ASSERT_TRUE(ReadAll(path, &expected));
    // The last Open argument 1 requests asynchronous reads. Each 777-byte Read returns its count
    // at once, and the loop waits for IdleCheck to turn nonzero before the next piece.
    FileHandle h = f->Open(path, 0, 1, 1);
    ASSERT_NE(h, 0u);
    Bytes got(expected.size());
    size_t done = 0;
    while (done < got.size()) {
      size_t n = f->Read(got.data() + done, 1, 777, h);
      ASSERT_GT(n, 0u);
      while (f->IdleCheck(h) == 0) std::this_thread::yield();
      done += n;
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(f->Close(h), 0);
  }
}

TEST_F(ArchiveLayerTest, AlternativeKeyArchiveOpens) {
  KqaWriteOptions options;
  options.alternativeKey = true;
  WriteDataArchive(options);
  Bytes got;
  ASSERT_TRUE(ReadAll(u"data/red.png", &got));
  EXPECT_EQ(got, kRedInArchive);
}

TEST_F(ArchiveLayerTest, EveryVersionReadsAndVersionFiveIsRefused) {
  for (int version = 1; version <= 5; ++version) {
    SCOPED_TRACE(version);
    TermArchives();
    ForgetLastArchive();
    KqaWriteOptions options;
    // Version 5 cannot be built directly, so a version 4 archive is built. Its header bytes 2 and
    // 3 are stored XORed with the default key, and they are rewritten to read back as 5 and 0.
    // Only versions 1 to 4 must open.
    options.version = version == 5 ? 4 : version;
    Bytes archive = BuildArchive({FileEntry(u"red.png", kRedInArchive)}, options);
    if (version == 5) {
      unsigned char key[kArchiveKeySize];
      MakeArchiveKey(nullptr, key);
      archive[2] = static_cast<unsigned char>(5 ^ key[2]);
      archive[3] = static_cast<unsigned char>(0 ^ key[3]);
    }
    Write("data.KQA", archive);
    Bytes got;
    ASSERT_EQ(ReadAll(u"data/red.png", &got), version <= 4);
    if (version <= 4) {
      EXPECT_EQ(got, kRedInArchive);
    }
  }
}

TEST_F(ArchiveLayerTest, NamesInDoubleByteCodePages) {
  for (unsigned cp : {932u, 936u, 949u, 950u}) {
    SCOPED_TRACE(cp);
    TermArchives();
    ForgetLastArchive();
    KqaWriteOptions options;
    options.codePage = cp;
    // The entry name is stored in the given code page. Reading it back by its UTF-16 path and
    // listing it with an upper-case pattern both find it, and the listed name converts back to the
    // same UTF-16 text.
    const char16_t* name = cp == 949 ? u"빨강.png" : u"赤色.png";
    Write("data.KQA", BuildArchive({FileEntry(name, kRedInArchive)}, options));
    std::u16string path = std::u16string(u"data/") + name;
    Bytes got;
    ASSERT_TRUE(ReadAll(path.c_str(), &got));
    EXPECT_EQ(got, kRedInArchive);
    FindData fd;
    intptr_t find = GetStreamFunctions()->FindFirst(u"data/*.PNG", &fd);
    ASSERT_NE(find, -1);
    EXPECT_EQ(std::u16string(fd.name), name);
    GetStreamFunctions()->FindClose(find);
  }
}

TEST_F(ArchiveLayerTest, LookupPathRules) {
  std::u16string cwd = vx::platform::CurrentDirectory();
  std::u16string upper;
  // Lookup paths are upper-cased ASCII, so the expected prefix is the working directory with only
  // a to z raised.
  for (char16_t c : cwd) upper += (c >= u'a' && c <= u'z') ? char16_t(c - 32) : c;
  struct Case {
    const char16_t* path;
    std::u16string expected;
  } cases[] = {
      {u"data/red.png", upper + u"/DATA/RED.PNG"},
      {u"data\\\\sub/./x/../Red.png", upper + u"/DATA/SUB/RED.PNG"},
      {u"/a/b", u"/A/B"},
      {u"\\\\server\\share", u"/SERVER/SHARE"},
      {u"/../..", u"/"},
      {u"C:\\x", upper + u"/C:/X"},
      {nullptr, upper},
  };
  // Relative paths get the working directory in front. Repeated or backslash separators become one
  // slash, and ".." above the root stays at "/". A drive prefix is taken as an ordinary segment,
  // and null gives the directory itself.
  for (const Case& c : cases) EXPECT_EQ(BuildArchiveLookupPath(c.path), c.expected);
  char16_t out[512];
  // ConvertFullPath keeps the case as given and joins onto the base. An 8-character buffer cannot
  // hold the result, so it returns -1.
  ASSERT_EQ(ConvertFullPath(u"Data/./Red.png", out, 512, u"/Base/Dir"), 0);
  EXPECT_EQ(std::u16string(out), u"/Base/Dir/Data/Red.png");
  EXPECT_EQ(ConvertFullPath(u"Data/Red.png", out, 8, u"/Base/Dir"), -1);
}

// Without a base directory a full path is taken from the directory the current file
// functions report, which a replaced table may keep apart from the process's own.
TEST_F(ArchiveLayerTest, FullPathWithoutBaseFollowsTheCurrentFileFunctions) {
  // The copied table differs only in GetDir, which always reports /Virtual/Cur.
  StreamFunctions replaced = *GetStreamFunctions();
  replaced.GetDir = [](char16_t* buffer) {
    const char16_t kDir[] = u"/Virtual/Cur";
    std::memcpy(buffer, kDir, sizeof kDir);
    return 0;
  };
  SetStreamFunctions(&replaced);
  char16_t out[512];
  EXPECT_EQ(ConvertFullPath(u"Data/../Red.png", out, 512, nullptr), 0);
  std::u16string got(out);
  // Restoring the default table with null makes the process's own directory the base again, as the
  // last check shows.
  SetStreamFunctions(nullptr);
  EXPECT_EQ(got, u"/Virtual/Cur/Red.png");
  ASSERT_EQ(ConvertFullPath(u"Red.png", out, 512, nullptr), 0);
  EXPECT_EQ(std::u16string(out), vx::platform::CurrentDirectory() + u"/Red.png");
}

TEST_F(ArchiveLayerTest, DirectorySearchInArchivesAndDirectories) {
  // Collects names in FindFirst/FindNext order, adding a slash to directories. An empty list means
  // FindFirst failed.
  auto names = [](const char16_t* pattern) {
    std::vector<std::string> out;
    FindData fd;
    const StreamFunctions* f = GetStreamFunctions();
    intptr_t find = f->FindFirst(pattern, &fd);
    if (find == -1) return out;
    do out.push_back(vx::platform::Utf16ToUtf8(fd.name) + (fd.isDirectory ? "/" : ""));
    while (f->FindNext(find, &fd) == 0);
    EXPECT_EQ(f->FindClose(find), 0);
    return out;
  };
  using V = std::vector<std::string>;
  Write("plain/a.png", TextBytes("1"));
  Write("plain/b.PNG", TextBytes("22"));
  Write("plain/c.txt", TextBytes("333"));
  // Matching ignores case, so *.png also finds b.PNG, and "?" matches exactly one character.
  EXPECT_EQ(names(u"plain/*.png"), (V{"a.png", "b.PNG"}));
  EXPECT_EQ(names(u"plain/?.txt"), (V{"c.txt"}));
  EXPECT_EQ(names(u"plain/*.bmp"), V{});

  WriteDataArchive();
  // Archive listings keep the stored entry order after "./". The archive's top level has no "../",
  // while a subdirectory lists both. green.png matches *.png as a directory.
  EXPECT_EQ(names(u"data/*"), (V{"./", "red.png", "notes.txt", "sub/", "green.png/"}));
  EXPECT_EQ(names(u"data/*.png"), (V{"red.png", "green.png/"}));
  EXPECT_EQ(names(u"data/R?D*"), (V{"red.png"}));
  EXPECT_EQ(names(u"data/*e*.*"), (V{"red.png", "notes.txt", "green.png/"}));
  EXPECT_EQ(names(u"data/sub/*"), (V{"./", "../", "deep.wav"}));
  EXPECT_EQ(names(u"data/nosuch/*"), V{});
  FindData fd;
  intptr_t find = GetStreamFunctions()->FindFirst(u"data/notes.txt", &fd);
  ASSERT_NE(find, -1);
  // The 3004-byte size is split into low and high 32-bit halves.
  EXPECT_EQ(fd.sizeLow, 3004u);
  EXPECT_EQ(fd.sizeHigh, 0u);
  EXPECT_GE(fd.lastWriteTime.year, 2023);
  GetStreamFunctions()->FindClose(find);
}

}  // namespace
