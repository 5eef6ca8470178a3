// Damaged archives: each case breaks one structure of a valid archive; the archive or the
// entry fails to open, and nothing reads outside its buffers or loops (checked under the
// sanitizers). Memory-mode images get their bytes back on close.
#include <functional>

#include "files/block_codec.h"
#include "files_fixture.h"

using namespace vx::files;

namespace {

// Archive image with its scrambling undone, plus table positions read from its header, so a case
// can damage plain fields by their offsets.
struct Layout {
  Bytes plain;  // unscrambled
  // tablesPosition is an offset into the image, while fileTable and dirTable are offsets inside
  // the tables, since Entry and Dir add them to tablesPosition.
  uint32_t tablesPosition, tablesSize, fileTable, dirTable;
  // Reads in host byte order through memcpy, so unaligned offsets work; nothing checks bounds, so
  // at + 4 must lie inside plain.
  uint32_t U32(size_t at) const { uint32_t v; std::memcpy(&v, plain.data() + at, 4); return v; }
  void Set32(size_t at, uint32_t v) { std::memcpy(plain.data() + at, &v, 4); }
  void Set16(size_t at, uint16_t v) { std::memcpy(plain.data() + at, &v, 2); }
  // File entries are stepped as 44-byte records and directory records as 16-byte ones, so Entry(1)
  // is tablesPosition + fileTable + 44.
  size_t Entry(int i) const { return tablesPosition + fileTable + size_t(i) * 44; }
  size_t Dir(int i) const { return tablesPosition + dirTable + size_t(i) * 16; }
};

// Copies the archive and unscrambles the copy from position 0 with the key MakeArchiveKey builds
// from a null argument, then takes the header words at 4, 12, 16 and 20.
Layout Unscramble(const Bytes& archive) {
  unsigned char key[kArchiveKeySize];
  MakeArchiveKey(nullptr, key);
  Layout l{archive, 0, 0, 0, 0};
  ScrambleArchiveBytes(l.plain.data(), l.plain.size(), 0, key);
  l.tablesSize = l.U32(4);
  l.tablesPosition = l.U32(12);
  l.fileTable = l.U32(16);
  l.dirTable = l.U32(20);
  return l;
}

// Scrambles again with the same key and start, and the test relies on this turning Unscramble's
// output back into archive bytes.
Bytes Scramble(Bytes plain) {
  unsigned char key[kArchiveKeySize];
  MakeArchiveKey(nullptr, key);
  ScrambleArchiveBytes(plain.data(), plain.size(), 0, key);
  return plain;
}

// The cases assume Entry(0) is red.png, Entry(1) is sub, and Dir(0) is the root's record.
Bytes ValidArchive() {
  // Root: red.png (compressed text), sub/ ; sub: deep.txt (stored).
  return BuildArchive({FileEntry(u"red.png", TextBytes(std::string(2000, 'r'))),
                       DirEntry(u"sub", {FileEntry(u"deep.txt", MakeBytes(64, 3))})});
}

using DamagedArchiveTest = FilesTest;

// Each case damages a fresh unscrambled copy and rescrambles it, then checks two ways in: the
// stream layer, which reaches data.KQA as the directory data, and memory mode on the raw image.
TEST_F(DamagedArchiveTest, BrokenStructuresFailSafely) {
  const Bytes valid = ValidArchive();
  struct Case {
    const char* what;
    std::function<void(Layout&)> damage;
    bool archiveOpens;  // the archive itself still opens (a lookup or the entry fails instead)
    bool redIntact = false;  // the damage lies elsewhere: red.png still reads back whole
  } cases[] = {
      {"wrong magic", [](Layout& l) { l.plain[0] = 'X'; }, false},
      {"version 0", [](Layout& l) { l.Set16(2, 0); }, false},
      {"version 5", [](Layout& l) { l.Set16(2, 5); }, false},
      {"tables past the end", [](Layout& l) { l.Set32(12, uint32_t(l.plain.size())); }, false},
      {"tables size huge", [](Layout& l) { l.Set32(4, 0xFFFFFFF0u); }, false},
      {"directory table outside", [](Layout& l) { l.Set32(20, l.tablesSize); }, false},
      {"file table outside", [](Layout& l) { l.Set32(16, 0xFFFFFF00u); }, false},
      {"cut inside the tables", [](Layout& l) { l.plain.resize(l.plain.size() - 5); }, false},
      {"cut inside the header", [](Layout& l) { l.plain.resize(20); }, false},
      {"root entries outside", [](Layout& l) { l.Set32(l.Dir(0) + 12, 0xFFFFFFF0u); l.Set32(l.Dir(0) + 8, 0xFFFFFFFFu); }, true},
      {"root entry count huge", [](Layout& l) { l.Set32(l.Dir(0) + 8, 0xFFFFFFFFu); }, true, true},
      {"name offset outside", [](Layout& l) { l.Set32(l.Entry(0), 0xFFFFFFF0u); }, true},
      {"name without terminator", [](Layout& l) { l.Set32(l.Entry(0), l.tablesSize - 4); l.Set16(l.tablesPosition + l.tablesSize - 4, 0); }, true},
      {"name word count huge", [](Layout& l) { l.Set16(l.tablesPosition, 0xFFFF); }, true},
      {"subdirectory record outside", [](Layout& l) { l.Set32(l.Entry(1) + 32, 0xFFFFFFF0u); }, true, true},
      {"subdirectory is the root", [](Layout& l) { l.Set32(l.Entry(1) + 32, 0); }, true, true},
      {"root parent is itself", [](Layout& l) { l.Set32(l.Dir(0) + 4, 0); }, true, true},
      {"entry data outside", [](Layout& l) { l.Set32(l.Entry(0) + 32, 0x7FFFFFF0u); }, true},
      {"compressed size below a header", [](Layout& l) { l.Set32(l.Entry(0) + 40, 5); }, true},
      {"compressed size past the end", [](Layout& l) { l.Set32(l.Entry(0) + 40, 0x10000000u); }, true},
      {"decoded size differs", [](Layout& l) { l.Set32(l.Entry(0) + 36, 1999); }, true},
      {"compressed data scrambled", [](Layout& l) { for (int i = 0; i < 20; ++i) l.plain[28 + 9 + i] ^= 0x5A; }, true},
      {"data size huge", [](Layout& l) { l.Set32(l.Entry(0) + 36, 0xFFFFFFF0u); }, true},
  };
  const StreamFunctions* f = GetStreamFunctions();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Layout l = Unscramble(valid);
    c.damage(l);
    Bytes damaged = Scramble(l.plain);
    // Archives from the previous case are closed and the remembered one dropped before data.KQA is
    // rewritten, so each case opens its own bytes.
    TermArchives();
    ForgetLastArchive();
    Write("data.KQA", damaged);

    // File mode through the layer: red.png never reads back as the original.
    FileHandle h = f->Open(u"data/red.png", 0, 1, 0);
    // red.png may open only in cases marked redIntact; every other case must fail at open rather
    // than during the read.
    EXPECT_EQ(h != 0, c.redIntact);
    if (h != 0) {
      char buffer[4096];
      size_t n = f->Read(buffer, 1, sizeof buffer, h);
      // The 4096-byte buffer takes all 2000 bytes in one read, so a short or altered read fails
      // this check.
      EXPECT_EQ(n == 2000 && std::string(buffer, n) == std::string(2000, 'r'), c.redIntact);
      f->Close(h);
    }
    // Results are not checked; these lookups walk the damaged tables through repeated and parent
    // steps, where a bad record could lead outside them.
    for (const char16_t* path : {u"data/sub/deep.txt", u"data/sub/sub/sub/deep.txt", u"data/../data/sub/../red.png"}) {
      FileHandle g = f->Open(path, 0, 1, 0);
      if (g) {
        char buffer[128];
        f->Read(buffer, 1, sizeof buffer, g);
        f->Close(g);
      }
    }
    for (const char16_t* pattern : {u"data/*", u"data/sub/*", u"data/sub/../*"}) {
      FindData fd;
      intptr_t find = f->FindFirst(pattern, &fd);
      if (find != -1) {
        int guard = 0;
        // The guard stops the walk at 100000 steps, so a directory chain that loops fails the
        // expectation instead of hanging the test.
        while (f->FindNext(find, &fd) == 0 && ++guard < 100000) {
        }
        EXPECT_LT(guard, 100000);
        f->FindClose(find);
      }
    }

    // Memory mode: the same verdict, and the caller's bytes come back unchanged.
    Bytes image = damaged;
    ArchiveState state;
    int opened = OpenArchiveImage(&state, image.data(), uint32_t(image.size()), nullptr, 1);
    // OpenArchiveImage returns 0 on success, and the verdict must match archiveOpens in both
    // directions.
    EXPECT_EQ(opened == 0, c.archiveOpens);
    if (opened == 0) {
      KqaFileEntry e;
      // Return values are ignored, because these calls only need to stay inside the image when the
      // tables are damaged.
      FindArchiveEntry(&state, "sub\\deep.txt", &e);
      ChangeArchiveDir(&state, "sub", 1);
      ChangeArchiveDir(&state, "..", 1);
      ArchiveStream stream;
      if (OpenArchiveStream(&stream, &state, "red.png", 0) == 0) {
        char buffer[4096];
        ArchiveRead(&stream, buffer, sizeof buffer);
        CloseArchiveStream(&stream);
      }
      CloseArchive(&state);
    }
    EXPECT_EQ(image, damaged);
  }
  // Damage is reported in the log: archives that will not open, and entries that will not.
  std::string log = LogText();
  // The log is read once after all cases, so each message needs just one case that produces it.
  for (const char* message : {"を開けません：アーカイブファイルではありません", "を開けません：対応していないバージョンです",
                              "を開けません：管理情報が壊れています", "内のファイル red.png が壊れています"})
    EXPECT_NE(log.find(message), std::string::npos) << message;
}

TEST_F(DamagedArchiveTest, MemoryModeServesEntries) {
  Bytes archive = ValidArchive();
  Bytes image = archive;
  ArchiveState state;
  ASSERT_EQ(OpenArchiveImage(&state, image.data(), uint32_t(image.size()), nullptr, 1), 0);
  ArchiveStream stream;
  // Upper case and a forward slash still find sub's deep.txt.
  ASSERT_EQ(OpenArchiveStream(&stream, &state, "SUB/Deep.TXT", 0), 0);
  Bytes got(100);
  // Asking for 100 bytes returns the 64 stored, so a read stops at the entry's end.
  EXPECT_EQ(ArchiveRead(&stream, got.data(), got.size()), 64u);
  got.resize(64);
  EXPECT_EQ(got, MakeBytes(64, 3));
  CloseArchiveStream(&stream);
  uint32_t offset = 0, size = 0;
  ASSERT_EQ(GetArchiveFileInfo(&state, "red.png", &offset, &size), 0);
  EXPECT_EQ(size, 2000u);
  // The offset indexes the image. DecodeBlock, given no output buffer and bounded by image.size()
  // - offset, must still return a positive result for the block there.
  EXPECT_GT(DecodeBlock(GetArchiveImage(&state) + offset, image.size() - offset, nullptr, 0), 0);
  EXPECT_EQ(ChangeArchiveDir(&state, "sub", 1), 0);
  EXPECT_EQ(OpenArchiveStream(&stream, &state, "deep.txt", 0), 0);  // relative to the current directory
  CloseArchiveStream(&stream);
  // The failed change leaves the current directory at sub, which the next two calls show: one ".."
  // reaches the root and the second fails.
  EXPECT_EQ(ChangeArchiveDir(&state, "nosuch", 1), -1);
  EXPECT_EQ(ChangeArchiveDir(&state, "..", 1), 0);
  EXPECT_EQ(ChangeArchiveDir(&state, "..", 1), -1);  // the root has no parent
  EXPECT_EQ(ChangeArchiveDir(&state, "sub/nosuch", 0), -1);
  EXPECT_EQ(OpenArchiveStream(&stream, &state, "deep.txt", 0), 0);  // kept where the walk stopped
  CloseArchiveStream(&stream);
  CloseArchive(&state);
  // Memory mode was given a writable copy, and after CloseArchive that copy must equal the archive
  // bytes again.
  EXPECT_EQ(image, archive);
}

}  // namespace
