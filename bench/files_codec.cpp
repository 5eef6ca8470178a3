// Block codec speed and size on game-like data: DecodeBlock against memcpy and LZ4's
// decoder on the same corpus (MB/s of output), and compressed sizes of the block encoder,
// LZ4 and zlib level 6 (reported as counters: bytes, and percent of the original).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>

#include "files/block_codec.h"
#include "files_corpus.h"
#ifdef VEXIL_HAVE_LZ4
#include <lz4.h>
#endif

using namespace vx::files;

namespace {

using bench_corpus::Bytes;

// One entry per corpus file, in the order bench_corpus::Make returns them, so index i of
// originals, blocks and lz4 names the same file; the decode benchmarks rely on this to pair each
// compressed stream with an output buffer of its original's size.
struct Prepared {
  std::vector<Bytes> originals, blocks, lz4;
  size_t total = 0, blockTotal = 0, lz4Total = 0, zlibTotal = 0;
};

// The corpus is built and compressed once, on the first call, through a function-local static
// initialised by a lambda. Each benchmark calls this before its timed loop, so the building is
// never timed.
const Prepared& Corpus() {
  static Prepared p = [] {
    Prepared p;
    for (auto& [name, data] : bench_corpus::Make()) {
      p.total += data.size();
      // The full encoder output is kept even when it is larger than the input, because
      // BM_DecodeBlock decodes it; only the size total is capped.
      p.blocks.push_back(EncodeBlock(data.data(), data.size()));
      // The archive stores a file as it is when compression does not pay.
      p.blockTotal += std::min(p.blocks.back().size(), data.size());
      // compressBound gives zlib's worst-case output size; compress2 then overwrites z with the
      // length it actually wrote, so z afterwards is the compressed size. The zlib output itself
      // is thrown away, since only its size is reported.
      uLongf z = compressBound(data.size());
      Bytes zout(z);
      compress2(zout.data(), &z, data.data(), data.size(), 6);
      // Capped the same way as the block total: a file that zlib grew from 20000 to 20011 bytes
      // would add 20000.
      p.zlibTotal += std::min<size_t>(z, data.size());
#ifdef VEXIL_HAVE_LZ4
      Bytes l(size_t(LZ4_compressBound(int(data.size()))));
      int n = LZ4_compress_default(reinterpret_cast<const char*>(data.data()), reinterpret_cast<char*>(l.data()),
                                   int(data.size()), int(l.size()));
      // Trimmed to the returned length so that the stored stream is exactly what
      // LZ4_decompress_safe is given later.
      l.resize(size_t(n));
      p.lz4Total += std::min<size_t>(l.size(), data.size());
      p.lz4.push_back(std::move(l));
#endif
      // Moved in last, because every encoder above still reads data.
      p.originals.push_back(std::move(data));
    }
    return p;
  }();
  return p;
}

// The size counters are attached to BM_DecodeBlock's report. lz4% is 0 when LZ4 is not built,
// since lz4Total is never added to.
void Sizes(benchmark::State& state) {
  const Prepared& p = Corpus();
  state.counters["original"] = double(p.total);
  state.counters["block"] = double(p.blockTotal);
  state.counters["block%"] = 100.0 * double(p.blockTotal) / double(p.total);
  state.counters["lz4%"] = 100.0 * double(p.lz4Total) / double(p.total);
  state.counters["zlib6%"] = 100.0 * double(p.zlibTotal) / double(p.total);
}

void BM_DecodeBlock(benchmark::State& state) {
  const Prepared& p = Corpus();
  std::vector<Bytes> out;
  // Output buffers are allocated outside the timed loop, each exactly the size of its original, so
  // the loop times only decoding.
  for (const Bytes& o : p.originals) out.emplace_back(o.size());
  for (auto _ : state) {
    for (size_t i = 0; i < p.blocks.size(); ++i) {
      int64_t n = DecodeBlock(p.blocks[i].data(), p.blocks[i].size(), out[i].data(), out[i].size());
      benchmark::DoNotOptimize(n);
    }
  }
  // Checked once after timing, so the comparison costs nothing in the figures; a single
  // mismatching file marks the whole run as an error.
  for (size_t i = 0; i < out.size(); ++i)
    if (out[i] != p.originals[i]) state.SkipWithError("decoded bytes differ");
  // Bytes are counted as decoded output, the corpus total for each iteration, so MB/s can be
  // compared across DecodeBlock, LZ4 and memcpy.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p.total));
  Sizes(state);
}

void BM_DecodeBlockReference(benchmark::State& state) {
  const Prepared& p = Corpus();
  std::vector<Bytes> out;
  for (const Bytes& o : p.originals) out.emplace_back(o.size());
  for (auto _ : state)
    for (size_t i = 0; i < p.blocks.size(); ++i)
      benchmark::DoNotOptimize(DecodeBlockReference(p.blocks[i].data(), p.blocks[i].size(), out[i].data(), out[i].size()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p.total));
}

void BM_Memcpy(benchmark::State& state) {
  const Prepared& p = Corpus();
  std::vector<Bytes> out;
  for (const Bytes& o : p.originals) out.emplace_back(o.size());
  for (auto _ : state) {
    for (size_t i = 0; i < p.originals.size(); ++i) std::memcpy(out[i].data(), p.originals[i].data(), out[i].size());
    // Keeps the copies into out from being treated as dead stores and removed.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p.total));
}

#ifdef VEXIL_HAVE_LZ4
void BM_Lz4Decode(benchmark::State& state) {
  const Prepared& p = Corpus();
  std::vector<Bytes> out;
  for (const Bytes& o : p.originals) out.emplace_back(o.size());
  for (auto _ : state)
    for (size_t i = 0; i < p.lz4.size(); ++i)
      benchmark::DoNotOptimize(LZ4_decompress_safe(reinterpret_cast<const char*>(p.lz4[i].data()),
                                                   reinterpret_cast<char*>(out[i].data()), int(p.lz4[i].size()),
                                                   int(out[i].size())));
  for (size_t i = 0; i < out.size(); ++i)
    if (out[i] != p.originals[i]) state.SkipWithError("decoded bytes differ");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p.total));
}
BENCHMARK(BM_Lz4Decode);
#endif

void BM_EncodeBlock(benchmark::State& state) {
  const Prepared& p = Corpus();
  for (auto _ : state)
    for (const Bytes& o : p.originals) benchmark::DoNotOptimize(EncodeBlock(o.data(), o.size()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p.total));
}

BENCHMARK(BM_DecodeBlock);
BENCHMARK(BM_DecodeBlockReference);
BENCHMARK(BM_Memcpy);
// The iteration count is fixed at 2 rather than chosen by the library, so the encoder's rate comes
// from exactly two passes over the corpus.
BENCHMARK(BM_EncodeBlock)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
