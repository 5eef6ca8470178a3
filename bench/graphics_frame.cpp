// The game's frame drawn through the engine's public graphics operations, beside pixman
// drawing the same composition in the same run: clear; an opaque 400 x 600 background; the
// 264 x 520 field at alpha 32; the mask layer with the field mask stamped and two additive
// 600 x 500 overlays turned by a and a - pi about the field's centre, clipped to the field;
// 128 alpha-blended 32 x 32 cells; 8 bilinear 24 x 24 previews.
//
//   bench_graphics_frame [benchmark flags]   the frame, headless (SDL's dummy video driver)
//                                            (BM_EngineFrameCold: each frame after the caches
//                                            were emptied)
//   bench_graphics_frame --pacing [N]        N (600) frames presented with FlipScreen on the
//                                            display: the interval between presents
//   bench_graphics_frame --vblank [N]        N (600) waits for the vertical blank (the wait
//                                            the refresh measurement paces itself by): the
//                                            interval between them and the processor time
//   bench_graphics_frame --startup           InitEngine to the first presented frame
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "graphics/graphics.h"
#include "platform/text.h"
#include "support/image_fixtures.h"
#include "vexil.h"
#include "vexil_testing.h"

#ifdef VEXIL_HAVE_PIXMAN
#include <pixman.h>
#endif

namespace {

// Matches the mode set with SetScreenMode, and the extent of the pixman screen image.
constexpr int kScreenW = 400, kScreenH = 600;
// The field spans x 28..292 and y 60..580, so its centre is (160, 320), the pivot both renderers
// turn the overlays about.
constexpr int kFieldX = 28, kFieldY = 60, kFieldW = 264, kFieldH = 520;
// The overlay is larger than the field, so a rotated copy centred on the field still covers it.
// (300, 250) is the overlay's own centre.
constexpr int kOverlayW = 600, kOverlayH = 500;
// One turn takes 320 frames, and 160 frames is half a turn, which is how the second overlay stays
// at a - pi.
constexpr double kStep = 0.019634954084936207;  // pi / 160
constexpr double kPi = 3.14159265358979323846;

// Image contents (0xAARRGGBB, straight alpha), shared by both renderers.
struct Images {
  // 0xFFFFFFFF marks a blocked mask pixel and 0xFF000000 an open one; PixmanFrame tests the low
  // byte to tell them apart.
  std::vector<uint32_t> background, field, overlay, blocks[4], mask;  // mask: 0xFFFFFFFF blocked
  Images() {
    // A fixed seed gives the same noisy field to both renderers on every run.
    std::mt19937 rng(7);
    background.resize(kScreenW * kScreenH);
    for (int y = 0; y < kScreenH; ++y)
      for (int x = 0; x < kScreenW; ++x)
        background[y * kScreenW + x] = 0xFF000000u | ((x * 3) & 255) << 16 | ((y * 2) & 255) << 8 | ((x ^ y) & 255);
    field.resize(kFieldW * kFieldH);
    for (auto& p : field) p = 0xFF000000u | (rng() & 0x00FFFFFFu);
    overlay.resize(kOverlayW * kOverlayH);
    for (int y = 0; y < kOverlayH; ++y)
      for (int x = 0; x < kOverlayW; ++x)
        overlay[y * kOverlayW + x] = 0xFF000000u | (static_cast<uint32_t>(std::abs((x + y) % 96 - 48)) * 0x010203u);
    for (int b = 0; b < 4; ++b) {
      blocks[b].resize(32 * 32);
      for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
          // Each block has three rings: the outermost pixel ring is transparent, the ring inside
          // it is half opaque (0x80), and the rest is opaque. This exercises every alpha case of
          // the blend.
          const bool edge = x < 2 || y < 2 || x > 29 || y > 29;
          const uint32_t a = (x == 0 || y == 0 || x == 31 || y == 31) ? 0 : (edge ? 0x80 : 0xFF);
          // The base colour differs per block through the shift by b * 4 bits. x * 4 + y (at most
          // 155) is ORed into the low byte to add a gradient.
          blocks[b][y * 32 + x] = (a << 24) | (0x3F3F3Fu << (b * 4)) | static_cast<uint32_t>(x * 4 + y);
        }
    }
    // The field mask: the 4-pixel frame is blocked, the inside open.
    mask.resize(kFieldW * kFieldH);
    for (int y = 0; y < kFieldH; ++y)
      for (int x = 0; x < kFieldW; ++x) {
        // The blocked frame is the 4-pixel border.
        const bool frame = x < 4 || y < 4 || x >= kFieldW - 4 || y >= kFieldH - 4;
        mask[y * kFieldW + x] = frame ? 0xFFFFFFFFu : 0xFF000000u;
      }
  }
};

// Built once, on first use, and shared by EngineFrame, PixmanFrame and Startup.
const Images& TheImages() {
  static Images images;
  return images;
}

struct Cell {
  int x, y, kind;
};
std::vector<Cell> Cells() {
  std::vector<Cell> cells;
  for (int r = 1; r <= 16; ++r)
    for (int c = 0; c < 8; ++c) cells.push_back({32 + 32 * c, 32 + 32 * r, (r * 7 + c) % 4});
  return cells;
}

// Unpacks 0xAARRGGBB into R, G, B bytes, and A only when alpha is set, so opaque images are
// written as RGB PNGs.
void WritePng(const std::filesystem::path& path, int w, int h, const std::vector<uint32_t>& argb, bool alpha) {
  image_test::PngSpec spec;
  spec.width = w;
  spec.height = h;
  spec.colorType = alpha ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB;
  for (uint32_t c : argb) {
    spec.rows.push_back(static_cast<uint8_t>(c >> 16));
    spec.rows.push_back(static_cast<uint8_t>(c >> 8));
    spec.rows.push_back(static_cast<uint8_t>(c));
    if (alpha) spec.rows.push_back(static_cast<uint8_t>(c >> 24));
  }
  const image_test::Bytes bytes = image_test::PngBytes(spec);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// ---- The engine ----

class EngineFrame {
 public:
  // Starts the engine (the caller picks the video driver) and loads the game's images.
  bool Start(bool waitVSync) {
    // The directory is named by process id, so that runs at the same time do not overwrite each
    // other's images.
    dir_ = std::filesystem::temp_directory_path() / ("vexil-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    const Images& im = TheImages();
    WritePng(dir_ / "bg.png", kScreenW, kScreenH, im.background, false);
    WritePng(dir_ / "field.png", kFieldW, kFieldH, im.field, false);
    WritePng(dir_ / "overlay.png", kOverlayW, kOverlayH, im.overlay, false);  // light added, as the game's
    for (int b = 0; b < 4; ++b) WritePng(dir_ / ("block" + std::to_string(b) + ".png"), 32, 32, im.blocks[b], true);
    WritePng(dir_ / "mask.png", kFieldW, kFieldH, im.mask, false);
    SetScreenMode(kScreenW, kScreenH, 32, 60);
    ChangeWindowMode(1);
    SetWindowTitle(u"Prismdrop bench");
    SetMainWindowClassName((u"VexilBench" + vx::platform::Utf8ToUtf16(std::to_string(::getpid()).c_str())).c_str());
    EnableLogFile(0);
    // Start(true), used for pacing and vblank, waits for the vertical blank; the headless
    // benchmarks pass false.
    SetWaitVSync(waitVSync ? 1 : 0);
    // Each failure prints its reason and returns false through a comma expression.
    if (InitEngine() != 0) return std::fprintf(stderr, "InitEngine failed\n"), false;
    if (SelectDrawTarget(kDrawTargetBack) != 0) return std::fprintf(stderr, "SelectDrawTarget failed\n"), false;
    if (!Load()) return std::fprintf(stderr, "loading the images failed\n"), false;
    return true;
  }
  bool Load() {
    auto path = [&](const char* name) { return vx::platform::Utf8ToUtf16((dir_ / name).string().c_str()); };
    background_ = LoadGraph(path("bg.png").c_str());
    field_ = LoadGraph(path("field.png").c_str());
    overlay_ = LoadGraph(path("overlay.png").c_str());
    for (int b = 0; b < 4; ++b) blocks_[b] = LoadGraph(path(("block" + std::to_string(b) + ".png").c_str()).c_str());
    mask_ = LoadMaskGraph(path("mask.png").c_str());
    // The temporary directory is removed right after loading, whether or not each load succeeded.
    std::filesystem::remove_all(dir_);
    return background_ >= 0 && field_ >= 0 && overlay_ >= 0 && mask_ >= 0 && blocks_[3] >= 0;
  }
  void Stop() { EndEngine(); }

  void Draw(int frame) {
    // The steps follow the same composition and order as PixmanFrame::Draw, so the two timings
    // compare the same work.
    ClearScreen();
    BlitGraph(0, 0, background_, 0);
    // Blend mode 1 with 32 draws the field at alpha 32, the engine side of PixmanFrame's 0x2020
    // solid mask.
    SetBlendMode(1, 32);
    BlitGraph(kFieldX, kFieldY, field_, 0);
    SetBlendMode(0, 0);
    // The clip is set before the mask layer, so the rotated overlays cannot land outside the
    // field's rectangle; the stamped mask then also keeps them off its 4-pixel frame.
    SetClipRect(kFieldX, kFieldY, kFieldX + kFieldW, kFieldY + kFieldH);
    BeginMaskLayer();
    StampMask(kFieldX, kFieldY, mask_, 1);
    SetBlendMode(2, 255);
    // The overlay's centre (300, 250) is placed on the field's centre (160, 320). The second
    // call's angle is (frame - 160) * kStep, exactly pi less than the first.
    BlitGraphRotated(160, 320, 300, 250, 1.0, frame * kStep, overlay_, 1, 0);
    BlitGraphRotated(160, 320, 300, 250, 1.0, (frame - 160) * kStep, overlay_, 1, 0);
    SetBlendMode(0, 0);
    EndMaskLayer();
    ResetClipRect();
    for (const Cell& c : cells_) BlitGraph(c.x, c.y, blocks_[c.kind], 1);
    SetSampleFilter(1);
    // Previews are 24 x 24 boxes in 4 columns from x 248. The first row is at y 160, and the
    // second at 160 + 24 + 120 = 304. Each is stretched from a 32 x 32 block with sample filter 1,
    // which is reset to 0 afterwards.
    for (int i = 0; i < 8; ++i)
      BlitGraphStretched(248 + 24 * (i % 4), 160 + 24 * (i / 4) + (i >= 4 ? 120 : 0), 272 + 24 * (i % 4),
                         184 + 24 * (i / 4) + (i >= 4 ? 120 : 0), blocks_[i % 4], 1);
    SetSampleFilter(0);
    // The flush happens inside Draw, so batched drawing is counted in each benchmark's timing.
    FlushBatch();
  }

 private:
  std::filesystem::path dir_;
  // Every handle stays -1 until Load fills it in.
  Handle background_ = -1, field_ = -1, overlay_ = -1, blocks_[4] = {-1, -1, -1, -1}, mask_ = -1;
  std::vector<Cell> cells_ = Cells();
};

// ---- pixman ----

#ifdef VEXIL_HAVE_PIXMAN
class PixmanFrame {
 public:
  PixmanFrame() {
    const Images& im = TheImages();
    screen_ = Image(nullptr, kScreenW, kScreenH);
    background_ = Image(im.background.data(), kScreenW, kScreenH);
    field_ = Image(im.field.data(), kFieldW, kFieldH);
    overlay_ = Image(im.overlay.data(), kOverlayW, kOverlayH);
    // The overlay samples nearest-neighbour, while the previews below use bilinear.
    pixman_image_set_filter(overlay_, PIXMAN_FILTER_NEAREST, nullptr, 0);
    for (int b = 0; b < 4; ++b) {
      blocks_[b] = Image(im.blocks[b].data(), 32, 32);
      previews_[b] = Image(im.blocks[b].data(), 32, 32);
      pixman_transform_t t;
      // pixman transforms map destination to source, so a scale of 32 / 24 (about 1.333) makes 24
      // destination pixels cover the whole 32-pixel block. PAD repeat gives bilinear samples past
      // the edge the edge pixel.
      pixman_transform_init_scale(&t, pixman_double_to_fixed(32.0 / 24), pixman_double_to_fixed(32.0 / 24));
      pixman_image_set_transform(previews_[b], &t);
      pixman_image_set_filter(previews_[b], PIXMAN_FILTER_BILINEAR, nullptr, 0);
      pixman_image_set_repeat(previews_[b], PIXMAN_REPEAT_PAD);
    }
    // The mask as coverage: 255 where the overlays may land.
    maskBits_.resize(static_cast<size_t>(kFieldW) * kFieldH);
    // The mask image is inverted into coverage: a blocked pixel (low byte 0xFF) becomes 0, and an
    // open one becomes 255.
    for (size_t i = 0; i < maskBits_.size(); ++i) maskBits_[i] = (im.mask[i] & 0xFF) ? 0 : 255;
    // The a8 stride is kFieldW bytes; 264 is a multiple of 4, as pixman requires of row strides.
    mask_ = pixman_image_create_bits(PIXMAN_a8, kFieldW, kFieldH, reinterpret_cast<uint32_t*>(maskBits_.data()),
                                     kFieldW);
    // A 16-bit alpha of 0x2020 is 0x20, or 32, in 8 bits, the same alpha the engine draws the
    // field with.
    pixman_color_t alpha32{0, 0, 0, 0x2020};
    fieldAlpha_ = pixman_image_create_solid_fill(&alpha32);
  }
  ~PixmanFrame() {
    // The images are released before the pixel stores they were created over are freed.
    for (pixman_image_t* i : {screen_, background_, field_, overlay_, mask_, fieldAlpha_}) pixman_image_unref(i);
    for (int b = 0; b < 4; ++b) {
      pixman_image_unref(blocks_[b]);
      pixman_image_unref(previews_[b]);
    }
    for (uint32_t* p : storage_) std::free(p);
  }

  void Draw(int frame) {
    pixman_color_t black{0, 0, 0, 0xFFFF};
    pixman_rectangle16_t all{0, 0, kScreenW, kScreenH};
    pixman_image_fill_rectangles(PIXMAN_OP_SRC, screen_, &black, 1, &all);
    pixman_image_composite32(PIXMAN_OP_SRC, background_, nullptr, screen_, 0, 0, 0, 0, 0, 0, kScreenW, kScreenH);
    pixman_image_composite32(PIXMAN_OP_OVER, field_, fieldAlpha_, screen_, 0, 0, 0, 0, kFieldX, kFieldY, kFieldW,
                             kFieldH);
    for (double a : {frame * kStep, (frame - 160) * kStep}) {
      // Destination (x, y) samples the overlay at R(-a) * ((x, y) - (160, 320)) + (300, 250).
      pixman_transform_t t;
      // The compositing origin is (kFieldX, kFieldY), so the first translation is by -(132, 260),
      // taking destination points relative to (160, 320).
      pixman_transform_init_identity(&t);
      pixman_transform_translate(&t, nullptr, pixman_double_to_fixed(-(160 - kFieldX)),
                                 pixman_double_to_fixed(-(320 - kFieldY)));
      pixman_transform_rotate(&t, nullptr, pixman_double_to_fixed(std::cos(a)), pixman_double_to_fixed(-std::sin(a)));
      pixman_transform_translate(&t, nullptr, pixman_double_to_fixed(300), pixman_double_to_fixed(250));
      pixman_image_set_transform(overlay_, &t);
      // ADD through the coverage mask, clipped to the field rectangle, stands in for the engine's
      // clip rectangle plus mask layer.
      pixman_image_composite32(PIXMAN_OP_ADD, overlay_, mask_, screen_, 0, 0, 0, 0, kFieldX, kFieldY, kFieldW,
                               kFieldH);
    }
    for (const Cell& c : cells_)
      pixman_image_composite32(PIXMAN_OP_OVER, blocks_[c.kind], nullptr, screen_, 0, 0, 0, 0, c.x, c.y, 32, 32);
    for (int i = 0; i < 8; ++i)
      pixman_image_composite32(PIXMAN_OP_OVER, previews_[i % 4], nullptr, screen_, 0, 0, 0, 0, 248 + 24 * (i % 4),
                               160 + 24 * (i / 4) + (i >= 4 ? 120 : 0), 24, 24);
  }

 private:
  // Premultiplied copies, as pixman composites premultiplied pixels.
  pixman_image_t* Image(const uint32_t* pixels, int w, int h) {
    // calloc zeroes the pixels, so the screen image created with nullptr starts as transparent
    // black.
    auto* bits = static_cast<uint32_t*>(std::calloc(static_cast<size_t>(w) * h, 4));
    if (pixels)
      for (int i = 0; i < w * h; ++i) {
        const uint32_t p = pixels[i], a = p >> 24;
        // Premultiplication with integer truncation: a = 128 and r = 200 give 200 * 128 / 255 =
        // 100.
        const uint32_t r = ((p >> 16) & 255) * a / 255, g = ((p >> 8) & 255) * a / 255, b = (p & 255) * a / 255;
        bits[i] = (a << 24) | (r << 16) | (g << 8) | b;
      }
    storage_.push_back(bits);
    return pixman_image_create_bits(PIXMAN_a8r8g8b8, w, h, bits, w * 4);
  }
  std::vector<uint32_t*> storage_;
  std::vector<uint8_t> maskBits_;
  std::vector<Cell> cells_ = Cells();
  // Every pointer is set in the constructor and released in the destructor.
  pixman_image_t *screen_, *background_, *field_, *overlay_, *blocks_[4], *previews_[4], *mask_, *fieldAlpha_;
};
#endif

// Set in main before any benchmark runs; the engine benchmarks dereference it without checking.
EngineFrame* gEngine = nullptr;

void BM_EngineFrame(benchmark::State& state) {
  int frame = 0;
  for (auto _ : state) gEngine->Draw(frame++);
  // A rate divides by elapsed seconds and the invert flips it. For example, 1000 frames in 2 s
  // give 1 / 2 = 0.5, inverted to 2 ms a frame.
  state.counters["ms/frame"] = benchmark::Counter(static_cast<double>(state.iterations()) / 1000.0,
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EngineFrame)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The same frame with the caches emptied before each one (64 MB read and written between
// frames, outside the timing), as the game's frames find them after the 16 ms they wait
// for the display while the window system and the rest of the machine run.
void BM_EngineFrameCold(benchmark::State& state) {
  // 64 << 17 eight-byte values make 64 MiB.
  std::vector<uint64_t> other(64u << 17);
  int frame = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Each element is read and written, pushing the frame's data out of the caches, while timing
    // is paused.
    for (uint64_t& v : other) v += 1;
    benchmark::DoNotOptimize(other.data());
    state.ResumeTiming();
    gEngine->Draw(frame++);
  }
}
BENCHMARK(BM_EngineFrameCold)->Unit(benchmark::kMillisecond)->MinTime(2.0);

#ifdef VEXIL_HAVE_PIXMAN
void BM_PixmanFrame(benchmark::State& state) {
  // Each run builds its own PixmanFrame, including premultiplying every image, before the timed
  // loop.
  PixmanFrame p;
  int frame = 0;
  for (auto _ : state) p.Draw(frame++);
}
BENCHMARK(BM_PixmanFrame)->Unit(benchmark::kMillisecond)->MinTime(2.0);
#endif

int Pacing(int frames) {
  EngineFrame engine;
  if (!engine.Start(true)) return std::printf("start-up failed\n"), 1;
  std::vector<double> intervals;
  auto last = std::chrono::steady_clock::now();
  // The first 10 frames are warm-up and left out. Each interval runs from one FlipScreen's return
  // to the next, and closing the window (PumpMessages non-zero) ends the loop early.
  for (int i = 0; i < frames + 10; ++i) {
    if (PumpMessages() != 0) break;
    engine.Draw(i);
    FlipScreen();
    const auto now = std::chrono::steady_clock::now();
    if (i >= 10) intervals.push_back(std::chrono::duration<double, std::milli>(now - last).count());
    last = now;
  }
  engine.Stop();
  // No intervals means fewer than 11 frames were presented, which is reported as a failure.
  if (intervals.empty()) return 1;
  double sum = 0, worst = 0;
  int over20 = 0;
  for (double v : intervals) {
    sum += v;
    worst = std::max(worst, v);
    // Each interval longer than 20 ms adds 1 to the count.
    over20 += v > 20.0;
  }
  const double mean = sum / intervals.size();
  double var = 0;
  // The variance is divided by n, giving the standard deviation of the measured intervals
  // themselves.
  for (double v : intervals) var += (v - mean) * (v - mean);
  std::printf("FlipScreen pacing over %zu frames: mean %.3f ms, sd %.3f ms, max %.3f ms, %d over 20 ms\n",
              intervals.size(), mean, std::sqrt(var / intervals.size()), worst, over20);
  return 0;
}

int Startup() {
  // Builds the images before the clock starts, so the start-up time excludes them.
  const Images& im = TheImages();
  (void)im;
  const auto start = std::chrono::steady_clock::now();
  SetScreenMode(kScreenW, kScreenH, 32, 60);
  ChangeWindowMode(1);
  SetWindowTitle(u"Prismdrop bench");
  EnableLogFile(0);
  if (InitEngine() != 0 || SelectDrawTarget(kDrawTargetBack) != 0) return std::printf("start-up failed\n"), 1;
  const auto started = std::chrono::steady_clock::now();
  ClearScreen();
  FlipScreen();
  // Both times are measured from the same start, so the first-frame figure includes InitEngine.
  const auto presented = std::chrono::steady_clock::now();
  EndEngine();
  std::printf("InitEngine %.1f ms, first frame presented after %.1f ms\n",
              std::chrono::duration<double, std::milli>(started - start).count(),
              std::chrono::duration<double, std::milli>(presented - start).count());
  return 0;
}

}  // namespace

int VBlankPacing(int waits) {
  EngineFrame engine;
  if (!engine.Start(true)) return std::printf("start-up failed\n"), 1;
  std::vector<double> intervals;
  std::clock_t cpuStart = 0;
  auto last = std::chrono::steady_clock::now();
  for (int i = 0; i < waits + 10; ++i) {
    // CPU time starts at the 10th wait, the same wait the intervals start from. std::clock
    // measures the process's processor time.
    if (i == 10) cpuStart = std::clock();
    vx::graphics::WaitVBlank();
    const auto now = std::chrono::steady_clock::now();
    if (i >= 10) intervals.push_back(std::chrono::duration<double, std::milli>(now - last).count());
    last = now;
  }
  const double cpuMs = 1000.0 * static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
  engine.Stop();
  double sum = 0, worst = 0;
  for (double v : intervals) {
    sum += v;
    worst = std::max(worst, v);
  }
  const double mean = sum / intervals.size();
  double var = 0;
  for (double v : intervals) var += (v - mean) * (v - mean);
  std::printf("WaitVBlank pacing over %zu waits: mean %.3f ms, sd %.3f ms, max %.3f ms, processor %.3f ms a wait\n",
              intervals.size(), mean, std::sqrt(var / intervals.size()), worst, cpuMs / intervals.size());
  return 0;
}

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--vblank") == 0) return VBlankPacing(argc >= 3 ? std::atoi(argv[2]) : 600);
  if (argc >= 2 && std::strcmp(argv[1], "--pacing") == 0) return Pacing(argc >= 3 ? std::atoi(argv[2]) : 600);
  if (argc >= 2 && std::strcmp(argv[1], "--startup") == 0) return Startup();
  // In benchmark mode the dummy driver is always used, overwriting any value already set, before
  // the engine starts.
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  EngineFrame engine;
  if (!engine.Start(false)) return std::printf("start-up failed\n"), 1;
  gEngine = &engine;
  // The engine is started and gEngine set before the benchmark flags are parsed and the runs
  // begin.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  engine.Stop();
  return 0;
}
