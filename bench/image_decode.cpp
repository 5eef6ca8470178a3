// Decoding through the engine's chain (DecodeImage over a memory stream) against calling
// libjpeg-turbo and libpng directly with the same transformations, on the same files.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "support/image_fixtures.h"
#include "image/image_load.h"
#include "support/stream_fixture.h"

using namespace vx::image;

using namespace image_test;

namespace {

// A picture with edges and gradients, so that the files compress like real artwork.
Bytes Artwork(int width, int height, int channels) {
  Bytes b(static_cast<size_t>(width) * height * channels);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &b[(static_cast<size_t>(y) * width + x) * channels];
      // Alternates every 24 pixels in x and y, giving a checkerboard of sharp edges between the
      // two fills.
      const bool stripe = ((x / 24) + (y / 24)) & 1;
      p[0] = static_cast<uint8_t>(stripe ? x * 255 / width : 255 - y * 255 / height);
      // The cast keeps the low 8 bits, so this wraps, e.g. x = y = 100 gives 10000 >> 6 = 156.
      p[1] = static_cast<uint8_t>((x * y) >> 6);
      p[2] = static_cast<uint8_t>(stripe ? 40 : (x + y));
      // Alpha is written only for four-channel buffers; three-channel ones hold RGB alone.
      if (channels == 4) p[3] = static_cast<uint8_t>(stripe ? 255 : (x * 3) & 0xFF);
    }
  }
  return b;
}

const Bytes& Jpeg400x600() {
  // Encoded once, on the first call, so encoding stays out of the timed loops.
  static const Bytes file = JpegBytes(400, 600, 3, Artwork(400, 600, 3), 90);
  return file;
}

const Bytes& Png(int width, int height) {
  // Both files are built on the first call whatever the arguments; any width but 32 returns the
  // 600 x 500 file.
  static const Bytes small = PngBytes({32, 32, PNG_COLOR_TYPE_RGBA, 8, {}, {}, Artwork(32, 32, 4)});
  static const Bytes large = PngBytes({600, 500, PNG_COLOR_TYPE_RGBA, 8, {}, {}, Artwork(600, 500, 4)});
  return width == 32 ? small : large;
}

void ThroughChain(benchmark::State& state, const Bytes& file) {
  ImageLoadParams params{};
  for (auto _ : state) {
    // A fresh stream per iteration, so each decode reads the file from its start.
    ByteStream stream{file};
    StreamData data = StreamOver(&stream);
    BaseImage image{};
    if (DecodeImage(&params, &data, &image) != 0) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(image.pixels);
    // Freed each iteration so memory does not accumulate across iterations.
    FreeImage(&image);
  }
}

// The direct paths allocate a fresh output buffer per decode, as a decoder returning a new
// image must.
void DirectJpeg(benchmark::State& state) {
  const Bytes& file = Jpeg400x600();
  for (auto _ : state) {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, file.data(), file.size());
    jpeg_read_header(&cinfo, TRUE);
    // Asks for 3-component BGR output, so each row is 400 x 3 = 1200 bytes.
    cinfo.out_color_space = JCS_EXT_BGR;
    jpeg_start_decompress(&cinfo);
    const size_t rowBytes = static_cast<size_t>(cinfo.output_width) * cinfo.output_components;
    std::unique_ptr<uint8_t[]> out(new uint8_t[rowBytes * cinfo.output_height]);
    // jpeg_read_scanlines advances output_scanline, which places each row in the buffer.
    while (cinfo.output_scanline < cinfo.output_height) {
      JSAMPROW row = out.get() + cinfo.output_scanline * rowBytes;
      jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    benchmark::DoNotOptimize(out.get());
  }
}

// position is the offset of the next unread byte; it never exceeds the file size.
struct MemoryReader {
  const Bytes* file;
  size_t position;
};

void ReadFromMemory(png_structp png, png_bytep data, png_size_t size) {
  auto* r = static_cast<MemoryReader*>(png_get_io_ptr(png));
  // Compares against the bytes left before copying; png_error jumps back to the setjmp in
  // DirectPng.
  if (r->file->size() - r->position < size) png_error(png, "Read Error");
  std::memcpy(data, r->file->data() + r->position, size);
  r->position += size;
}

void DirectPng(benchmark::State& state, int width, int height) {
  const Bytes& file = Png(width, height);
  for (auto _ : state) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng errors land here: the structures are freed and the benchmark stops.
    if (setjmp(png_jmpbuf(png))) {
      png_destroy_read_struct(&png, &info, nullptr);
      state.SkipWithError("libpng failed");
      break;
    }
    MemoryReader reader{&file, 0};
    png_set_read_fn(png, &reader, ReadFromMemory);
    png_read_info(png, info);
    // The BGR swap must be requested before png_read_update_info so rowbytes reflects it (600 x 4
    // = 2400 bytes for the large RGBA file).
    png_set_bgr(png);
    png_read_update_info(png, info);
    const size_t rowBytes = png_get_rowbytes(png, info);
    const png_uint_32 h = png_get_image_height(png, info);
    std::unique_ptr<uint8_t[]> out(new uint8_t[rowBytes * h]);
    std::vector<png_bytep> rows(h);
    // Row pointers into one contiguous buffer, as png_read_image needs.
    for (png_uint_32 y = 0; y < h; ++y) rows[y] = out.get() + y * rowBytes;
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    benchmark::DoNotOptimize(out.get());
  }
}

void BM_DecodeImage_Jpeg400x600(benchmark::State& state) { ThroughChain(state, Jpeg400x600()); }
void BM_Direct_Jpeg400x600(benchmark::State& state) { DirectJpeg(state); }
void BM_DecodeImage_Png32x32(benchmark::State& state) { ThroughChain(state, Png(32, 32)); }
void BM_Direct_Png32x32(benchmark::State& state) { DirectPng(state, 32, 32); }
void BM_DecodeImage_Png600x500(benchmark::State& state) { ThroughChain(state, Png(600, 500)); }
void BM_Direct_Png600x500(benchmark::State& state) { DirectPng(state, 600, 500); }

BENCHMARK(BM_DecodeImage_Jpeg400x600)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Direct_Jpeg400x600)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeImage_Png32x32)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Direct_Png32x32)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeImage_Png600x500)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Direct_Png600x500)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
