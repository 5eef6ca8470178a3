// Fuzzes archive reading in memory mode: any bytes as an archive image; opens it, walks
// and searches its directories, opens and reads every entry found, and checks that the
// caller's bytes come back unchanged on close.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "files/archive.h"
#include "platform/text.h"

using namespace vx::files;

namespace {

// Reads at most 64 chunks of 512 bytes (32 KiB), then seeks and reads at two more positions
// whether or not the loop reached the end of the entry.
void ReadEntry(ArchiveState* state, const std::string& path) {
  ArchiveStream stream;
  // A stream that fails to open has nothing to close, so the function returns at once.
  if (OpenArchiveStream(&stream, state, path.c_str(), 0) != 0) return;
  unsigned char buffer[512];
  for (int i = 0; i < 64 && ArchiveRead(&stream, buffer, sizeof buffer) > 0; ++i) {
  }
  ArchiveSeek(&stream, -7, 2);
  ArchiveRead(&stream, buffer, 100);
  ArchiveSeek(&stream, 3, 0);
  ArchiveRead(&stream, buffer, 5);
  CloseArchiveStream(&stream);
}

// Depth is capped at 4 below the root, so an image whose directories nest or refer back to each
// other cannot recurse without bound.
void Walk(ArchiveState* state, const std::string& dir, int depth) {
  if (depth > 4) return;
  FindData fd;
  std::string pattern = dir.empty() ? "*" : dir + "\\*";
  ArchiveSearch* search = ArchiveFindFirst(state, pattern.c_str(), &fd);
  if (!search) return;
  // At most 64 entries are visited per directory; the continue below jumps to the loop condition,
  // so skipped names still count.
  int count = 0;
  do {
    std::string name = vx::platform::Utf16ToUtf8(fd.name);
    std::string narrow;
    // Names are converted to the archive's code page because the path given to it must be in that
    // form; names that cannot be converted are skipped.
    if (name == "." || name == ".." || !vx::platform::Utf16ToCodePage(ArchiveCodePage(state), fd.name, &narrow)) continue;
    std::string path = dir.empty() ? narrow : dir + "\\" + narrow;
    if (fd.isDirectory)
      Walk(state, path, depth + 1);
    else
      ReadEntry(state, path);
  } while (++count < 64 && ArchiveFindNext(search, &fd) == 0);
  ArchiveFindClose(search);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 24)) return 0;
  // The archive reads from this copy; comparing it with the fuzzer's bytes afterwards shows
  // whether anything wrote into the image.
  std::vector<unsigned char> image(data, data + size);
  ArchiveState state;
  if (OpenArchiveImage(&state, image.data(), static_cast<uint32_t>(image.size()), nullptr, 1) != 0) {
    // A rejected image must also be left unchanged; the size check keeps memcmp off an empty
    // buffer.
    if (size && std::memcmp(image.data(), data, size) != 0) abort();
    return 0;
  }
  Walk(&state, "", 0);
  KqaFileEntry entry;
  // These fixed names and the relative path with ".." and "." parts are tried on every input,
  // whatever the archive holds.
  FindArchiveEntry(&state, "A\\B.PNG", &entry);
  ChangeArchiveDir(&state, "..\\A\\.\\B\\", 0);
  ReadEntry(&state, "x.txt");
  ChangeArchiveDir(&state, "/", 1);
  uint32_t offset, entrySize;
  GetArchiveFileInfo(&state, "DATA.BIN", &offset, &entrySize);
  CloseArchive(&state);
  if (std::memcmp(image.data(), data, size) != 0) abort();
  return 0;
}
