// One whole game frame through the software device, as the drawing code sends it, beside
// SDL2's software renderer and pixman drawing the same composition in the same run:
// clear; an opaque 400 x 600 background; a 264 x 520 panel at alpha 32; two additive
// 600 x 500 overlays rotated by a and a + pi about their centre, placed at (160, 320) and
// clipped to (28, 60)-(292, 580), nearest sampling; 128 alpha-blended 32 x 32 blocks; 8
// bilinear 24 x 24 previews; 40 small glyph rectangles.
//
// "bench_d3d9_frame --frames=N [--renderer=device|sdl|pixman] [--sse2-only]" draws N frames
// with one renderer and exits (for instruction counts under callgrind: run N = 1 and N = 11,
// the difference / 10 is one frame). --sse2-only keeps the device off its AVX2 steps, as on
// a processor without them; BM_SoftwareDeviceSse2 times the same.
#include <benchmark/benchmark.h>

#include <SDL.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "graphics/d3d9/d3d9.h"
#include "graphics/d3d9/device_internal.h"

#ifdef VEXIL_HAVE_PIXMAN
#include <pixman.h>
#endif

using namespace vx::d3d9;

namespace {

constexpr int kScreenW = 400, kScreenH = 600;
// The panel rectangle spans (28, 60) to (292, 580). It is also the overlays' clip area: the
// device's viewport, SDL's clip rectangle and pixman's destination rectangle.
constexpr int kPanelX = 28, kPanelY = 60, kPanelW = 264, kPanelH = 520;
constexpr int kOverlayW = 600, kOverlayH = 500;
constexpr int kGlyphW = 9, kGlyphH = 15;
// Used to turn the second overlay half a turn from the first, and to convert radians to degrees
// for SDL.
constexpr double kPi = 3.14159265358979323846;

// Deterministic image contents shared by the three renderers (0xAARRGGBB, straight alpha).
struct Images {
  // Each image is row-major with index y * width + x. blocks holds one 32 x 32 image for each of
  // the four kinds.
  std::vector<uint32_t> background, panel, overlay, blocks[4], glyphs;
  Images() {
    // The fixed seed gives every run and every renderer the same panel noise and glyph mask. The
    // panel takes the first 264 * 520 = 137280 values and the glyphs take the ones after, so
    // reordering these loops changes the glyphs.
    std::mt19937 rng(7);
    background.resize(kScreenW * kScreenH);
    // The background is an opaque gradient. For example, x = 100 and y = 50 give red 300 & 255 =
    // 44, green 100 and blue 100 ^ 50 = 86.
    for (int y = 0; y < kScreenH; ++y)
      for (int x = 0; x < kScreenW; ++x)
        background[y * kScreenW + x] = 0xFF000000u | ((x * 3) & 255) << 16 | ((y * 2) & 255) << 8 | ((x ^ y) & 255);
    panel.resize(kPanelW * kPanelH);
    // Panel alpha is 0xC0 with random colour. Each renderer also scales this by 32, so the panel
    // ends up faint.
    for (int i = 0; i < kPanelW * kPanelH; ++i) panel[i] = 0xC0000000u | (rng() & 0x00FFFFFFu);
    overlay.resize(kOverlayW * kOverlayH);
    for (int y = 0; y < kOverlayH; ++y)
      for (int x = 0; x < kOverlayW; ++x) {
        // Alpha is a triangle wave along the diagonal, from 0 to 192. x + y = 0 gives abs(-48) * 4
        // = 192, x + y = 48 gives 0, and x + y = 95 gives 47 * 4 = 188, so the value always fits
        // in a byte.
        uint32_t a = static_cast<uint32_t>(std::abs((x + y) % 96 - 48)) * 4;
        overlay[y * kOverlayW + x] = (a << 24) | 0x00406080u;
      }
    for (int b = 0; b < 4; ++b) {
      blocks[b].resize(32 * 32);
      for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
          // Two rings of border. The outermost ring is fully transparent, the next has alpha 0x80
          // and the interior is opaque. For example, (0, 10) gives 0, (1, 10) gives 0x80 and (5,
          // 10) gives 0xFF.
          bool edge = x < 2 || y < 2 || x > 29 || y > 29;
          uint32_t a = (x == 0 || y == 0 || x == 31 || y == 31) ? 0 : (edge ? 0x80 : 0xFF);
          // The colour shift differs for each kind b, so the four textures differ. x * 4 + y is at
          // most 155, so it stays within the low byte.
          blocks[b][y * 32 + x] = (a << 24) | (0x3F3F3Fu << (b * 4)) | static_cast<uint32_t>(x * 4 + y);
        }
    }
    // A strip of 40 glyph cells of 9 x 15 pixels each, side by side: 360 x 15 in all.
    glyphs.resize(kGlyphW * 40 * kGlyphH);
    // Every glyph pixel is white. About one in three is transparent and the rest are opaque. The
    // glyph's colour comes from the diffuse colour (device), the colour mod (SDL) or the solid
    // fill (pixman).
    for (auto& g : glyphs) g = (rng() % 3 == 0 ? 0u : 0xFFu << 24) | 0x00FFFFFFu;
  }
};

// The function-local static is built on the first call and then shared. Each frame class calls
// this in its constructor, so the images are built before any timed loop.
const Images& TheImages() {
  static Images images;
  return images;
}

// Where the blocks and previews go.
struct Layout {
  // Blocks form 16 rows of 8 inside the panel.
  int blockX[128], blockY[128], blockKind[128];
  int previewX[8], previewY[8];
  int glyphX[40], glyphY[40];
  Layout() {
    for (int i = 0; i < 128; ++i) {
      // Columns are 33 pixels apart and rows 32. For example, i = 9 gives (28 + 33, 60 + 32 + 8) =
      // (61, 100). The last block ends at x = 259 + 32 = 291 and y = 548 + 32 = 580, so every
      // block lies within the panel.
      blockX[i] = kPanelX + (i % 8) * 33;
      blockY[i] = kPanelY + (i / 8) * 32 + 8;
      // Within a row, neighbouring kinds differ by 7 mod 4, so they always differ. Across a row
      // start the difference is 8, so the kind repeats: i = 7 and i = 8 both give 1. Draw's flush
      // test therefore makes 128 - 15 = 113 block batches.
      blockKind[i] = (i * 7 + i / 8) % 4;
    }
    for (int i = 0; i < 8; ++i) {
      // Two columns at x 310 and 350, and four rows at y 80 to 200. All of this lies right of the
      // panel's edge at 292.
      previewX[i] = 310 + (i % 2) * 40;
      previewY[i] = 80 + (i / 2) * 40;
    }
    for (int i = 0; i < 40; ++i) {
      // Ten glyphs per row, touching at 9-pixel steps, in four rows 20 pixels apart starting at
      // (300, 400).
      glyphX[i] = 300 + (i % 10) * kGlyphW;
      glyphY[i] = 400 + (i / 10) * 20;
    }
  }
};

// Built once like TheImages and shared by all three renderers.
const Layout& TheLayout() {
  static Layout layout;
  return layout;
}

// ---- The software device, driven as the engine's drawing code drives it ----

struct Vertex {
  // The field order has to match the FVF set in the constructor: pre-transformed position with
  // rhw, then diffuse, then one texture coordinate pair.
  float x, y, z, rhw;
  D3DCOLOR diffuse;
  float u, v;
};

// Quads are queued in batch_ and sent in one DrawPrimitiveUP call when the texture changes or a
// pass ends. Render states are read when that call is made, so each pass flushes before the next
// States call.
class DeviceFrame {
 public:
  DeviceFrame() {
    factory_ = Direct3DCreate9(D3D_SDK_VERSION);
    D3DPRESENT_PARAMETERS pp{};
    pp.BackBufferWidth = kScreenW;
    pp.BackBufferHeight = kScreenH;
    pp.BackBufferFormat = D3DFMT_X8R8G8B8;
    pp.BackBufferCount = 1;
    pp.SwapEffect = D3DSWAPEFFECT_COPY;
    pp.Windowed = TRUE;
    pp.Flags = D3DPRESENTFLAG_LOCKABLE_BACKBUFFER;
    pp.PresentationInterval = D3DPRESENT_INTERVAL_IMMEDIATE;
    // The result is not checked here. Ok() reports whether device_ was set, and the benchmark
    // skips when it was not.
    factory_->CreateDevice(0, D3DDEVTYPE_HAL, nullptr, D3DCREATE_SOFTWARE_VERTEXPROCESSING, &pp, &device_);
    const Images& im = TheImages();
    // Textures have power-of-two sizes: 400 x 600 goes into 512 x 1024. Rect scales u and v by w /
    // tw and h / th, so only the image part is sampled.
    background_ = Upload(im.background.data(), kScreenW, kScreenH, 512, 1024);
    panel_ = Upload(im.panel.data(), kPanelW, kPanelH, 512, 1024);
    // 600 x 500 goes into 1024 x 512. Rotated uses u1 = 600 / 1024 and v1 = 500 / 512.
    overlay_ = Upload(im.overlay.data(), kOverlayW, kOverlayH, 1024, 512);
    for (int b = 0; b < 4; ++b) blocks_[b] = Upload(im.blocks[b].data(), 32, 32, 32, 32);
    // The 360 x 15 strip goes into 512 x 16. GlyphRect divides by 512 and 16 to match.
    glyphs_ = Upload(im.glyphs.data(), kGlyphW * 40, kGlyphH, 512, 16);
    // The engine's fixed set-up.
    device_->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
    device_->SetRenderState(D3DRS_LIGHTING, TRUE);
    device_->SetRenderState(D3DRS_SHADEMODE, D3DSHADE_FLAT);
    device_->SetRenderState(D3DRS_ZENABLE, D3DZB_FALSE);
    device_->SetRenderState(D3DRS_TEXTUREFACTOR, 0xFFFFFFFF);
    device_->SetFVF(D3DFVF_XYZRHW | D3DFVF_DIFFUSE | D3DFVF_TEX1);
    // Clamp addressing means linear filtering at an image edge reads the edge texels, not wrapped
    // ones from the far side.
    for (DWORD s = 0; s < 8; ++s) {
      device_->SetSamplerState(s, D3DSAMP_ADDRESSU, D3DTADDRESS_CLAMP);
      device_->SetSamplerState(s, D3DSAMP_ADDRESSV, D3DTADDRESS_CLAMP);
    }
    // With stage 1 disabled, stage 0's texture and diffuse combination is the final colour.
    device_->SetTextureStageState(1, D3DTSS_COLOROP, D3DTOP_DISABLE);
    device_->SetTextureStageState(1, D3DTSS_ALPHAOP, D3DTOP_DISABLE);
  }
  // Textures are released before the device that made them, and the device before the factory.
  ~DeviceFrame() {
    background_->Release();
    panel_->Release();
    overlay_->Release();
    for (auto* b : blocks_) b->Release();
    glyphs_->Release();
    device_->Release();
    factory_->Release();
  }
  bool Ok() const { return device_ != nullptr; }

  void Draw(double angle) {
    const Layout& l = TheLayout();
    // Clears to black each frame, as SDL and pixman do.
    device_->Clear(0, nullptr, D3DCLEAR_TARGET, 0, 1.0f, 0);
    device_->BeginScene();
    // The overlay pass narrows the viewport to the panel, so each frame starts from the full
    // screen.
    FullViewport();
    // Background: blend mode 0, texture colour, diffuse alpha.
    States(false, D3DBLEND_ONE, D3DBLEND_ZERO, D3DBLENDOP_ADD, D3DTOP_SELECTARG1, D3DTOP_SELECTARG2, D3DTEXF_POINT);
    Rect(background_, 0, 0, kScreenW, kScreenH, 512, 1024, 0xFFFFFFFF);
    // The background must be drawn with its own states. Without this flush the queued quad would
    // go out with the panel's blending.
    Flush();
    // Panel: alpha blending at 32, texture alpha times diffuse alpha.
    States(true, D3DBLEND_SRCALPHA, D3DBLEND_INVSRCALPHA, D3DBLENDOP_ADD, D3DTOP_SELECTARG1, D3DTOP_MODULATE,
           D3DTEXF_POINT);
    // Diffuse alpha 0x20 is modulated with texture alpha 0xC0, giving about 32 * 192 / 255 ≈ 24.
    Rect(panel_, kPanelX, kPanelY, kPanelW, kPanelH, 512, 1024, 0x20FFFFFF);
    Flush();
    // Two additive overlays, rotated, clipped to the field by the viewport.
    D3DVIEWPORT9 vp{kPanelX, kPanelY, kPanelW, kPanelH, 0, 1};
    device_->SetViewport(&vp);
    // Source alpha times source, plus the destination unchanged: additive.
    States(true, D3DBLEND_SRCALPHA, D3DBLEND_ONE, D3DBLENDOP_ADD, D3DTOP_SELECTARG1, D3DTOP_MODULATE, D3DTEXF_POINT);
    Rotated(overlay_, angle);
    // Both overlays use the same texture, so Bind would not flush between them. This flush makes
    // them two draw calls.
    Flush();
    Rotated(overlay_, angle + kPi);
    Flush();
    // Previews and glyphs lie right of x = 292 and would be clipped away under the panel viewport.
    FullViewport();
    // Blocks: texture alpha blended, one texture per colour.
    States(true, D3DBLEND_SRCALPHA, D3DBLEND_INVSRCALPHA, D3DBLENDOP_ADD, D3DTOP_SELECTARG1, D3DTOP_SELECTARG1,
           D3DTEXF_POINT);
    for (int i = 0; i < 128; ++i) {
      Rect(blocks_[l.blockKind[i]], l.blockX[i], l.blockY[i], 32, 32, 32, 32, 0xFFFFFFFF);
      // Same-kind neighbours at row starts share a batch. When the next kind differs, Flush
      // empties the batch now, and the Flush inside Bind then finds nothing to draw.
      if (i + 1 == 128 || l.blockKind[i + 1] != l.blockKind[i]) Flush();
    }
    // Previews: stretched to 24 x 24 with bilinear filtering.
    States(true, D3DBLEND_SRCALPHA, D3DBLEND_INVSRCALPHA, D3DBLENDOP_ADD, D3DTOP_SELECTARG1, D3DTOP_SELECTARG1,
           D3DTEXF_LINEAR);
    for (int i = 0; i < 8; ++i) {
      // The full 0..1 range of a 32 x 32 texture is shrunk to 24 x 24 with linear filtering. The
      // textures cycle through i % 4, so each preview binds a new one.
      Stretched(blocks_[i % 4], l.previewX[i], l.previewY[i], 24, 24);
      Flush();
    }
    // Glyphs: one texture, coloured by the diffuse colour, one batch.
    States(true, D3DBLEND_SRCALPHA, D3DBLEND_INVSRCALPHA, D3DBLENDOP_ADD, D3DTOP_MODULATE, D3DTOP_MODULATE,
           D3DTEXF_POINT);
    // All 40 glyphs share glyphs_, so they make 240 vertices, or 80 triangles, in one call.
    for (int i = 0; i < 40; ++i) GlyphRect(i, l.glyphX[i], l.glyphY[i]);
    Flush();
    device_->EndScene();
    device_->Present(nullptr, nullptr, nullptr, nullptr);
  }

  // Public so BM_SoftwareDevice can switch the rasterizer.
  IDirect3DDevice9* device_ = nullptr;

 private:
  // Copies a w x h image into a tw x th texture. std::min repeats the last row and column into the
  // padding; for example, background columns 400 to 511 all copy column 399. Rows are addressed by
  // byte Pitch, which may exceed tw * 4.
  IDirect3DTexture9* Upload(const uint32_t* pixels, int w, int h, int tw, int th) {
    IDirect3DTexture9* t = nullptr;
    device_->CreateTexture(tw, th, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &t, nullptr);
    D3DLOCKED_RECT lr;
    t->LockRect(0, &lr, nullptr, 0);
    for (int y = 0; y < th; ++y)
      for (int x = 0; x < tw; ++x)
        static_cast<uint32_t*>(static_cast<void*>(static_cast<uint8_t*>(lr.pBits) + y * lr.Pitch))[x] =
            pixels[std::min(y, h - 1) * w + std::min(x, w - 1)];
    t->UnlockRect(0);
    return t;
  }
  void FullViewport() {
    D3DVIEWPORT9 vp{0, 0, kScreenW, kScreenH, 0, 1};
    device_->SetViewport(&vp);
  }
  // Arguments are fixed: 1 is the texture and 2 is the diffuse colour. So SELECTARG1 means
  // texture, SELECTARG2 means diffuse and MODULATE their product.
  void States(bool blend, DWORD src, DWORD dst, DWORD op, DWORD colourOp, DWORD alphaOp, DWORD filter) {
    device_->SetRenderState(D3DRS_ALPHABLENDENABLE, blend);
    device_->SetRenderState(D3DRS_SRCBLEND, src);
    device_->SetRenderState(D3DRS_DESTBLEND, dst);
    device_->SetRenderState(D3DRS_BLENDOP, op);
    device_->SetTextureStageState(0, D3DTSS_COLOROP, colourOp);
    device_->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TEXTURE);
    device_->SetTextureStageState(0, D3DTSS_COLORARG2, D3DTA_DIFFUSE);
    device_->SetTextureStageState(0, D3DTSS_ALPHAOP, alphaOp);
    device_->SetTextureStageState(0, D3DTSS_ALPHAARG1, D3DTA_TEXTURE);
    device_->SetTextureStageState(0, D3DTSS_ALPHAARG2, D3DTA_DIFFUSE);
    device_->SetSamplerState(0, D3DSAMP_MAGFILTER, filter);
    device_->SetSamplerState(0, D3DSAMP_MINFILTER, filter);
  }
  // Two triangles of three vertices each, for a triangle list; culling is off, so winding does not
  // matter. With z-buffering off, z = 0.2 and rhw = 1 have no effect on coverage.
  void Quad(float x0, float y0, float x1, float y1, float u0, float v0, float u1, float v1, D3DCOLOR c) {
    Vertex tl{x0, y0, 0.2f, 1, c, u0, v0}, tr{x1, y0, 0.2f, 1, c, u1, v0};
    Vertex bl{x0, y1, 0.2f, 1, c, u0, v1}, br{x1, y1, 0.2f, 1, c, u1, v1};
    batch_.insert(batch_.end(), {tl, tr, bl, br, bl, tr});
  }
  // The -0.5 shift puts texel centres on pixel centres under D3D9's rasterization rules, so texel
  // (0, 0) lands on pixel (x, y). For the panel, u1 = 264 / 512 ≈ 0.516.
  void Rect(IDirect3DTexture9* t, int x, int y, int w, int h, int tw, int th, D3DCOLOR c) {
    Bind(t);
    Quad(x - 0.5f, y - 0.5f, x + w - 0.5f, y + h - 0.5f, 0, 0, static_cast<float>(w) / tw,
         static_cast<float>(h) / th, c);
  }
  // Block textures have no padding, so 0 to 1 covers exactly the image.
  void Stretched(IDirect3DTexture9* t, int x, int y, int w, int h) {
    Bind(t);
    Quad(x - 0.5f, y - 0.5f, x + w - 0.5f, y + h - 0.5f, 0, 0, 1, 1, 0xFFFFFFFF);
  }
  void GlyphRect(int i, int x, int y) {
    Bind(glyphs_);
    // For glyph 3, u runs from 27 / 512 to 36 / 512. v ends at 15 / 16, so the padded 16th row is
    // never sampled.
    float u0 = static_cast<float>(i * kGlyphW) / 512, u1 = static_cast<float>((i + 1) * kGlyphW) / 512;
    Quad(x - 0.5f, y - 0.5f, x + kGlyphW - 0.5f, y + kGlyphH - 0.5f, u0, 0, u1, kGlyphH / 16.0f, 0xFFFFE040);
  }
  // The overlay's centre lands on (160, 320); corners rotate about (159.5, 319.5).
  void Rotated(IDirect3DTexture9* t, double angle) {
    // The corners lie at ±300 and ±250 from the centre, rotated by angle. At angle 0 the top-left
    // corner is (159.5 - 300, 319.5 - 250) = (-140.5, 69.5), well outside the viewport.
    Bind(t);
    float a = static_cast<float>(angle);
    float cs = std::cos(a), sn = std::sin(a);
    const float cx = 160 - 0.5f, cy = 320 - 0.5f, hw = kOverlayW / 2.0f, hh = kOverlayH / 2.0f;
    auto corner = [&](float px, float py, float u, float v) {
      return Vertex{cx + cs * px - sn * py, cy + sn * px + cs * py, 0.2f, 1, 0xFFFFFFFF, u, v};
    };
    float u1 = kOverlayW / 1024.0f, v1 = kOverlayH / 512.0f;
    Vertex tl = corner(-hw, -hh, 0, 0), tr = corner(hw, -hh, u1, 0);
    Vertex bl = corner(-hw, hh, 0, v1), br = corner(hw, hh, u1, v1);
    batch_.insert(batch_.end(), {tl, tr, bl, br, bl, tr});
  }
  // Queued vertices must be drawn with the texture they were queued under, so the flush has to
  // come before SetTexture.
  void Bind(IDirect3DTexture9* t) {
    if (t == bound_) return;
    Flush();
    device_->SetTexture(0, t);
    bound_ = t;
  }
  void Flush() {
    if (batch_.empty()) return;
    // Six vertices per quad make size / 3 triangles. Vertices are read from batch_ with a stride
    // of sizeof(Vertex).
    device_->DrawPrimitiveUP(D3DPT_TRIANGLELIST, static_cast<UINT>(batch_.size() / 3), batch_.data(), sizeof(Vertex));
    // clear keeps the vector's capacity, so after the first frame queuing does not reallocate.
    batch_.clear();
  }

  IDirect3D9* factory_ = nullptr;
  IDirect3DTexture9 *background_, *panel_, *overlay_, *blocks_[4], *glyphs_;
  // Tracks stage 0's texture across Draw calls, not just within one.
  IDirect3DTexture9* bound_ = nullptr;
  std::vector<Vertex> batch_;
};

void BM_SoftwareDevice(benchmark::State& state) {
  // Device creation and texture uploads happen before the timed loop.
  DeviceFrame frame;
  if (!frame.Ok()) {
    state.SkipWithError("no device");
    return;
  }
  // range(0) picks the reference rasterizer. Its registration below is limited to 20 iterations.
  frame.device_->UseReferenceRasterizer(state.range(0) != 0);
  // Angles run 0.3, 0.31 and so on, as in DrawFrames, so timed and counted frames match.
  double angle = 0.3;
  for (auto _ : state) {
    frame.Draw(angle);
    angle += 0.01;
  }
}
BENCHMARK(BM_SoftwareDevice)->Arg(0)->ArgName("reference")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SoftwareDevice)->Arg(1)->ArgName("reference")->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_SoftwareDeviceSse2(benchmark::State& state) {
  // Turned back on afterwards so the benchmarks that follow use the wider steps.
  vx::d3d9::AllowWideBlending(false);
  BM_SoftwareDevice(state);
  vx::d3d9::AllowWideBlending(true);
}
BENCHMARK(BM_SoftwareDeviceSse2)->Arg(0)->ArgName("reference")->Unit(benchmark::kMillisecond);

// ---- SDL2's software renderer ----

class SdlFrame {
 public:
  SdlFrame() {
    // The software renderer draws into this ARGB surface, the same size as the device's back
    // buffer.
    target_ = SDL_CreateRGBSurfaceWithFormat(0, kScreenW, kScreenH, 32, SDL_PIXELFORMAT_ARGB8888);
    renderer_ = target_ ? SDL_CreateSoftwareRenderer(target_) : nullptr;
    // On failure, Ok() is false and every texture stays null.
    if (!renderer_) return;
    const Images& im = TheImages();
    background_ = Texture(im.background.data(), kScreenW, kScreenH, SDL_BLENDMODE_NONE);
    panel_ = Texture(im.panel.data(), kPanelW, kPanelH, SDL_BLENDMODE_BLEND);
    // Matches the device's diffuse alpha 0x20.
    SDL_SetTextureAlphaMod(panel_, 32);
    overlay_ = Texture(im.overlay.data(), kOverlayW, kOverlayH, SDL_BLENDMODE_ADD);
    for (int b = 0; b < 4; ++b) blocks_[b] = Texture(im.blocks[b].data(), 32, 32, SDL_BLENDMODE_BLEND);
    for (int b = 0; b < 4; ++b) {
      // These are separate textures from blocks_ because the scale mode belongs to the texture,
      // and the blocks are drawn unscaled.
      previews_[b] = Texture(im.blocks[b].data(), 32, 32, SDL_BLENDMODE_BLEND);
      SDL_SetTextureScaleMode(previews_[b], SDL_ScaleModeLinear);
    }
    glyphs_ = Texture(im.glyphs.data(), kGlyphW * 40, kGlyphH, SDL_BLENDMODE_BLEND);
    // Matches the device's glyph diffuse colour 0xFFE040.
    SDL_SetTextureColorMod(glyphs_, 0xFF, 0xE0, 0x40);
  }
  ~SdlFrame() {
    // Destroying an SDL renderer also destroys the textures made with it.
    if (renderer_) SDL_DestroyRenderer(renderer_);
    if (target_) SDL_FreeSurface(target_);
  }
  bool Ok() const { return renderer_ != nullptr; }

  void Draw(double angle) {
    const Layout& l = TheLayout();
    SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
    SDL_RenderClear(renderer_);
    SDL_Rect whole{0, 0, kScreenW, kScreenH};
    SDL_RenderCopy(renderer_, background_, nullptr, &whole);
    SDL_Rect panel{kPanelX, kPanelY, kPanelW, kPanelH};
    SDL_RenderCopy(renderer_, panel_, nullptr, &panel);
    // Clips both overlays to the panel, matching the device's viewport. It is cleared again after
    // them.
    SDL_RenderSetClipRect(renderer_, &panel);
    // Centred on (160, 320): x = 160 - 300 = -140 and y = 320 - 250 = 70.
    SDL_Rect overlay{160 - kOverlayW / 2, 320 - kOverlayH / 2, kOverlayW, kOverlayH};
    // SDL takes degrees and rotates about the destination rectangle's centre. 0.3 radians is about
    // 17.2 degrees.
    SDL_RenderCopyEx(renderer_, overlay_, nullptr, &overlay, angle * 180 / kPi, nullptr, SDL_FLIP_NONE);
    SDL_RenderCopyEx(renderer_, overlay_, nullptr, &overlay, (angle + kPi) * 180 / kPi, nullptr, SDL_FLIP_NONE);
    SDL_RenderSetClipRect(renderer_, nullptr);
    for (int i = 0; i < 128; ++i) {
      SDL_Rect r{l.blockX[i], l.blockY[i], 32, 32};
      SDL_RenderCopy(renderer_, blocks_[l.blockKind[i]], nullptr, &r);
    }
    for (int i = 0; i < 8; ++i) {
      SDL_Rect r{l.previewX[i], l.previewY[i], 24, 24};
      SDL_RenderCopy(renderer_, previews_[i % 4], nullptr, &r);
    }
    for (int i = 0; i < 40; ++i) {
      // s picks glyph i's cell from the strip, and d places it on screen.
      SDL_Rect s{i * kGlyphW, 0, kGlyphW, kGlyphH}, d{l.glyphX[i], l.glyphY[i], kGlyphW, kGlyphH};
      SDL_RenderCopy(renderer_, glyphs_, &s, &d);
    }
    SDL_RenderPresent(renderer_);
  }

 private:
  // The surface wraps the caller's pixels and the texture copies them, so the surface can be freed
  // at once.
  SDL_Texture* Texture(const uint32_t* pixels, int w, int h, SDL_BlendMode mode) {
    SDL_Surface* s = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<uint32_t*>(pixels), w, h, 32, w * 4,
                                                        SDL_PIXELFORMAT_ARGB8888);
    SDL_Texture* t = SDL_CreateTextureFromSurface(renderer_, s);
    SDL_FreeSurface(s);
    SDL_SetTextureBlendMode(t, mode);
    return t;
  }
  SDL_Surface* target_ = nullptr;
  SDL_Renderer* renderer_ = nullptr;
  SDL_Texture *background_ = nullptr, *panel_ = nullptr, *overlay_ = nullptr, *blocks_[4] = {}, *previews_[4] = {},
              *glyphs_ = nullptr;
};

void BM_Sdl2Software(benchmark::State& state) {
  SdlFrame frame;
  if (!frame.Ok()) {
    state.SkipWithError("no SDL software renderer");
    return;
  }
  double angle = 0.3;
  for (auto _ : state) {
    frame.Draw(angle);
    angle += 0.01;
  }
}
BENCHMARK(BM_Sdl2Software)->Unit(benchmark::kMillisecond);

// ---- pixman ----

#ifdef VEXIL_HAVE_PIXMAN
class PixmanFrame {
 public:
  PixmanFrame() {
    const Images& im = TheImages();
    // A null pixels argument gives a zeroed buffer to draw into.
    screen_ = Image(nullptr, kScreenW, kScreenH);
    background_ = Image(im.background.data(), kScreenW, kScreenH);
    panel_ = Image(im.panel.data(), kPanelW, kPanelH);
    overlay_ = Image(im.overlay.data(), kOverlayW, kOverlayH);
    for (int b = 0; b < 4; ++b) blocks_[b] = Image(im.blocks[b].data(), 32, 32);
    for (int b = 0; b < 4; ++b) {
      previews_[b] = Image(im.blocks[b].data(), 32, 32);
      pixman_transform_t t;
      // pixman transforms map destination to source. Scaling by 32 / 24 makes 24 destination
      // pixels cover the 32 source pixels; for example, destination x = 23 samples source x ≈
      // 30.7.
      pixman_transform_init_scale(&t, pixman_double_to_fixed(32.0 / 24), pixman_double_to_fixed(32.0 / 24));
      pixman_image_set_transform(previews_[b], &t);
      pixman_image_set_filter(previews_[b], PIXMAN_FILTER_BILINEAR, nullptr, 0);
      // Pad repeat makes bilinear filtering at the edges read edge pixels, like the device's clamp
      // addressing.
      pixman_image_set_repeat(previews_[b], PIXMAN_REPEAT_PAD);
    }
    glyphs_ = Image(im.glyphs.data(), kGlyphW * 40, kGlyphH);
    // pixman colours are 16-bit per channel: 0x20 * 257 = 0x2020, or 32 / 255 of full alpha.
    pixman_color_t alpha32{0, 0, 0, 0x2020};
    panelMask_ = pixman_image_create_solid_fill(&alpha32);
    // Each 8-bit channel of 0xFFE040 is scaled by 257.
    pixman_color_t text{0xFFFF, 0xE0E0, 0x4040, 0xFFFF};
    textColour_ = pixman_image_create_solid_fill(&text);
  }
  // Images are unreferenced before the pixel buffers they point to are freed.
  ~PixmanFrame() {
    for (pixman_image_t* i : {screen_, background_, panel_, overlay_, glyphs_, panelMask_, textColour_})
      pixman_image_unref(i);
    for (int b = 0; b < 4; ++b) {
      pixman_image_unref(blocks_[b]);
      pixman_image_unref(previews_[b]);
    }
    for (uint32_t* p : storage_) std::free(p);
  }

  void Draw(double angle) {
    const Layout& l = TheLayout();
    pixman_color_t black{0, 0, 0, 0xFFFF};
    pixman_rectangle16_t all{0, 0, kScreenW, kScreenH};
    pixman_image_fill_rectangles(PIXMAN_OP_SRC, screen_, &black, 1, &all);
    // SRC replaces every pixel, matching the device's blending off for the background.
    pixman_image_composite32(PIXMAN_OP_SRC, background_, nullptr, screen_, 0, 0, 0, 0, 0, 0, kScreenW, kScreenH);
    // The solid mask scales the panel's alpha by 32 / 255.
    pixman_image_composite32(PIXMAN_OP_OVER, panel_, panelMask_, screen_, 0, 0, 0, 0, kPanelX, kPanelY, kPanelW,
                             kPanelH);
    for (double a : {angle, angle + kPi}) {
      // Destination (x, y) samples the overlay at R(-a) * ((x, y) - (160, 320)) + centre.
      pixman_transform_t t;
      pixman_transform_init_identity(&t);
      // Source coordinates start at 0 at the destination rectangle's corner (28, 60). Translating
      // by -(160 - 28) = -132 and -(320 - 60) = -260 moves screen (160, 320) to the origin before
      // the rotation and the shift to the overlay's centre (300, 250).
      pixman_transform_translate(&t, nullptr, pixman_double_to_fixed(-(160 - kPanelX)),
                                 pixman_double_to_fixed(-(320 - kPanelY)));
      pixman_transform_rotate(&t, nullptr, pixman_double_to_fixed(std::cos(a)), pixman_double_to_fixed(-std::sin(a)));
      pixman_transform_translate(&t, nullptr, pixman_double_to_fixed(kOverlayW / 2.0),
                                 pixman_double_to_fixed(kOverlayH / 2.0));
      pixman_image_set_transform(overlay_, &t);
      // Nearest sampling, as on the device.
      pixman_image_set_filter(overlay_, PIXMAN_FILTER_NEAREST, nullptr, 0);
      // The destination rectangle is the panel, which also clips the overlay.
      pixman_image_composite32(PIXMAN_OP_ADD, overlay_, nullptr, screen_, 0, 0, 0, 0, kPanelX, kPanelY, kPanelW,
                               kPanelH);
    }
    for (int i = 0; i < 128; ++i)
      pixman_image_composite32(PIXMAN_OP_OVER, blocks_[l.blockKind[i]], nullptr, screen_, 0, 0, 0, 0, l.blockX[i],
                               l.blockY[i], 32, 32);
    for (int i = 0; i < 8; ++i)
      pixman_image_composite32(PIXMAN_OP_OVER, previews_[i % 4], nullptr, screen_, 0, 0, 0, 0, l.previewX[i],
                               l.previewY[i], 24, 24);
    for (int i = 0; i < 40; ++i)
      pixman_image_composite32(PIXMAN_OP_OVER, textColour_, glyphs_, screen_, 0, 0, i * kGlyphW, 0, l.glyphX[i],
                               l.glyphY[i], kGlyphW, kGlyphH);
  }

 private:
  // Premultiplied copies, as pixman composites premultiplied pixels.
  pixman_image_t* Image(const uint32_t* pixels, int w, int h) {
    // The zeroed buffer has rows of w * 4 bytes, matching the stride passed to pixman.
    uint32_t* bits = static_cast<uint32_t*>(std::calloc(static_cast<size_t>(w) * h, 4));
    if (pixels)
      for (int i = 0; i < w * h; ++i) {
        uint32_t p = pixels[i], a = p >> 24;
        // Integer premultiplication. For example, a = 128 and r = 200 give 25600 / 255 = 100.
        uint32_t r = ((p >> 16) & 255) * a / 255, g = ((p >> 8) & 255) * a / 255, b = (p & 255) * a / 255;
        bits[i] = (a << 24) | (r << 16) | (g << 8) | b;
      }
    // pixman does not take ownership of the buffer, so it is kept here and freed in the
    // destructor.
    storage_.push_back(bits);
    return pixman_image_create_bits(PIXMAN_a8r8g8b8, w, h, bits, w * 4);
  }
  std::vector<uint32_t*> storage_;
  pixman_image_t *screen_, *background_, *panel_, *overlay_, *blocks_[4], *previews_[4], *glyphs_, *panelMask_,
      *textColour_;
};

void BM_Pixman(benchmark::State& state) {
  // The frame is built before the timed loop.
  auto* frame = new PixmanFrame();
  double angle = 0.3;
  for (auto _ : state) {
    frame->Draw(angle);
    angle += 0.01;
  }
  delete frame;
}
BENCHMARK(BM_Pixman)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

// Draws frames with one renderer only, for instruction counts.
template <typename Frame>
int DrawFrames(int frames) {
  Frame frame;
  // Angles follow the benchmarks' sequence 0.3 + 0.01 per frame.
  for (int f = 0; f < frames; ++f) frame.Draw(0.3 + 0.01 * f);
  return 0;
}

int main(int argc, char** argv) {
  const char* renderer = "device";
  bool sse2Only = false;
  // Renderer and sse2 flags are read first, so they apply wherever --frames appears.
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--renderer=", 11) == 0) renderer = argv[i] + 11;
    if (std::strcmp(argv[i], "--sse2-only") == 0) sse2Only = true;
  }
  // Set before any frame is drawn or benchmark run.
  vx::d3d9::AllowWideBlending(!sse2Only);
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--frames=", 9) == 0) {
      // Non-numeric input gives 0, which builds the frame and draws nothing.
      int frames = std::atoi(argv[i] + 9);
      if (std::strcmp(renderer, "sdl") == 0) return DrawFrames<SdlFrame>(frames);
#ifdef VEXIL_HAVE_PIXMAN
      if (std::strcmp(renderer, "pixman") == 0) return DrawFrames<PixmanFrame>(frames);
#endif
      // Any renderer name other than sdl or pixman draws with the device.
      return DrawFrames<DeviceFrame>(frames);
    }
  }
  // Initialize removes the benchmark library's own flags. Anything left, including --renderer and
  // --sse2-only, makes main return 1, so those two only take effect together with --frames.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
