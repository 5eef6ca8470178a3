// Reading every file of a game data directory through the file layer: from the directory
// itself, and from the archive packed from it (compressed, and stored), with a file of
// each kind read per iteration. Bytes per second count the files' contents.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "files/files.h"
#include "files/kqa_writer.h"
#include "platform/text.h"
#include "vexil.h"
#include "files_corpus.h"

using namespace vx::files;

namespace fs = std::filesystem;

namespace {

struct Setup {
  fs::path root;
  std::vector<std::u16string> names;
  size_t total = 0;
};

const Setup& Prepare() {
  // Built once, on the first call from any benchmark or from main, so every benchmark reads the
  // same directory.
  static Setup s = [] {
    Setup s;
    // mkdtemp fills in the X's in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/vexil-bench-files-XXXXXX";
    s.root = mkdtemp(pattern);
    KqaWriteEntry root;
    root.isDirectory = true;
    // plain/data holds the loose files. packed and stored each get a data.KQA built from the same
    // tree.
    for (const char* dir : {"plain/data", "packed", "stored"}) fs::create_directories(s.root / dir);
    for (auto& [name, data] : bench_corpus::Make()) {
      std::ofstream(s.root / "plain/data" / name, std::ios::binary)
          .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
      // The name and size are taken here, before the data is moved into the archive entry.
      s.names.push_back(u"data/" + vx::platform::Utf8ToUtf16(name.c_str()));
      s.total += data.size();
      KqaWriteEntry e;
      e.name = vx::platform::Utf8ToUtf16(name.c_str());
      e.data = std::move(data);
      root.children.push_back(std::move(e));
    }
    for (bool compress : {true, false}) {
      KqaWriteOptions options;
      options.compress = compress;
      std::vector<unsigned char> archive;
      std::string error;
      // The same tree is packed twice, once compressed and once stored.
      BuildKqaArchive(root, options, &archive, &error);
      std::ofstream(s.root / (compress ? "packed" : "stored") / "data.KQA", std::ios::binary)
          .write(reinterpret_cast<const char*>(archive.data()), std::streamsize(archive.size()));
    }
    SetStreamFunctions(nullptr);
    return s;
  }();
  return s;
}

void ReadAll(benchmark::State& state, const char* where) {
  const Setup& s = Prepare();
  fs::path old = fs::current_path();
  // Relative names like "data/x" resolve inside the chosen subdirectory. InitArchives runs after
  // the directory change, and the old directory is restored at the end.
  fs::current_path(s.root / where);
  InitArchives();
  const StreamFunctions* f = GetStreamFunctions();
  std::vector<unsigned char> buffer(1 << 20);
  for (auto _ : state) {
    for (const std::u16string& name : s.names) {
      FileHandle h = f->Open(name.c_str(), 0, 1, 0);
      if (!h) {
        state.SkipWithError("open failed");
        // This leaves only the file loop; the skipped state then ends the outer loop.
        break;
      }
      // Reads in 1 MiB chunks until Read returns 0.
      while (f->Read(buffer.data(), 1, buffer.size(), h) > 0) {
      }
      f->Close(h);
    }
  }
  // Counts file contents only, once per iteration.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.total));
  TermArchives();
  fs::current_path(old);
}

void BM_ReadFromDirectory(benchmark::State& state) { ReadAll(state, "plain"); }
void BM_ReadFromCompressedArchive(benchmark::State& state) { ReadAll(state, "packed"); }
void BM_ReadFromStoredArchive(benchmark::State& state) { ReadAll(state, "stored"); }

BENCHMARK(BM_ReadFromDirectory);
BENCHMARK(BM_ReadFromCompressedArchive);
BENCHMARK(BM_ReadFromStoredArchive);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Calling Prepare builds the directory even when no benchmark ran, so the removal always has a
  // path.
  fs::remove_all(Prepare().root);
  return 0;
}
