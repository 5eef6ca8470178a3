// The span fast paths (1:1 copies, scaled and rotated rectangles, SIMD blending) against the
// per-pixel reference path: the same random scenes must give identical pixels.
#include <cmath>
#include <cstring>
#include <random>

#include "graphics/d3d9/device_internal.h"
#include "engine/graphics/d3d9/d3d9_fixture.h"

using namespace vx::d3d9;

namespace {

using d3d9test::TLVertex;

// Checks that the device's span fast paths give the same pixels, byte for byte, as its per-pixel
// reference rasterizer. Each case builds two Renderer objects, one with the reference path
// switched on, and feeds both exactly the same state and draw calls. Frame then returns each back
// buffer without row padding so the two can be compared. AllowWideBlending is a process-wide
// switch: every case that changes it sets it back to true before an assertion can end the test, so
// later cases start from the default.
struct Scene {
  D3DFORMAT targetFormat;
  D3DFORMAT textureFormat;
  // Texture size in texels; the random-scene test draws each side from 1 to 40.
  UINT texW, texH;
  // Seeds DrawScene's generator, so one Scene always replays the same states and geometry.
  uint32_t seed;
};

class Renderer {
 public:
  // The reference flag selects the per-pixel path. The 96x80 default size is also hard-coded by
  // DrawScene's viewport and vertex ranges and by the garbage-vertex scan.
  Renderer(IDirect3D9* f, D3DFORMAT format, bool reference, UINT width = 96, UINT height = 80) {
    device_ = d3d9test::MakeDevice(f, width, height, format);
    device_->UseReferenceRasterizer(reference);
    device_->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &back_);
    device_->SetFVF(d3d9test::kFvf);
    device_->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
  }
  // texture_ stays null unless a caller created a texture into it. It is released before the back
  // buffer and the device.
  ~Renderer() {
    if (texture_) texture_->Release();
    back_->Release();
    device_->Release();
  }
  // Public so that DrawScene and the tests can create the texture straight into texture_ and let
  // the destructor release it.
  IDirect3DDevice9* device_ = nullptr;
  IDirect3DSurface9* back_ = nullptr;
  IDirect3DTexture9* texture_ = nullptr;

  // Copies only the visible bytes of each row, dropping pitch padding, so devices with different
  // pitches compare equal. For example, a 96x80 X8R8G8B8 buffer gives 384 bytes per row and 30720
  // in all.
  std::vector<uint8_t> Frame() {
    D3DLOCKED_RECT lr;
    D3DSURFACE_DESC d;
    back_->GetDesc(&d);
    std::vector<uint8_t> out;
    back_->LockRect(&lr, nullptr, D3DLOCK_READONLY);
    // R5G6B5 is the only 16-bit target format these cases use; every other target is read as four
    // bytes per pixel.
    uint32_t rowBytes = d.Width * (d.Format == D3DFMT_R5G6B5 ? 2 : 4);
    for (UINT y = 0; y < d.Height; ++y)
      out.insert(out.end(), static_cast<uint8_t*>(lr.pBits) + y * lr.Pitch,
                 static_cast<uint8_t*>(lr.pBits) + y * lr.Pitch + rowBytes);
    back_->UnlockRect();
    return out;
  }
};

// Draws one random scene on a device. Both devices receive exactly the same calls.
void DrawScene(Renderer& r, const Scene& scene) {
  IDirect3DDevice9* d = r.device_;
  // Every random choice below comes from this generator in a fixed order and never depends on what
  // the device returns. This is what keeps the fast and reference devices in step.
  std::mt19937 rng(scene.seed);
  // Returns a value in [0, n); n must be positive.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
  // Uses 100000 even steps from lo up to, but not including, hi. For example, real(-1, 1) with
  // rng() % 100000 == 75000 gives 0.5.
  auto real = [&](float lo, float hi) { return lo + (hi - lo) * static_cast<float>(rng() % 100000) / 100000.0f; };
  d->CreateTexture(scene.texW, scene.texH, 1, 0, scene.textureFormat, D3DPOOL_MANAGED, &r.texture_, nullptr);
  D3DLOCKED_RECT lr;
  r.texture_->LockRect(0, &lr, nullptr, 0);
  // Bytes per texel, used only to size each row of random bytes: 2 for the two 16-bit formats, 4
  // otherwise.
  uint32_t bpp = scene.textureFormat == D3DFMT_A4R4G4B4 || scene.textureFormat == D3DFMT_A1R5G5B5 ? 2 : 4;
  for (UINT y = 0; y < scene.texH; ++y) {
    int rowKind = pick(3);  // rows of mixed alpha, and rows of runs of clear or opaque texels
    for (UINT b = 0; b < scene.texW * bpp; ++b) {
      uint8_t v = static_cast<uint8_t>(rng());
      // Only byte 3 of each four-byte group is changed. In rows of kind 1 or 2 it alternates in
      // runs of 32 bytes, so b = 3 gives 255 and b = 35 gives 0. In kind 0 rows, one byte in three
      // becomes 0 or 255 at random. pick(3) is drawn only for kind 0 rows, which still keeps both
      // devices in step.
      if (b % 4 == 3 && (rowKind != 0 || pick(3) == 0)) v = (rowKind == 0 ? pick(2) : (b / 32) % 2) ? 0 : 255;
      static_cast<uint8_t*>(lr.pBits)[y * lr.Pitch + b] = v;
    }
  }
  r.texture_->UnlockRect(0);
  // The background colour is random too, taken from the same stream.
  d->Clear(0, nullptr, D3DCLEAR_TARGET, rng(), 1.0f, 0);
  d->SetTexture(0, r.texture_);
  for (int draw = 0; draw < 6; ++draw) {
    // Each row is an operation followed by its two arguments. Game-like draws use only the first
    // two rows.
    static const DWORD colourOps[][3] = {{D3DTOP_SELECTARG1, D3DTA_TEXTURE, D3DTA_DIFFUSE},
                                         {D3DTOP_MODULATE, D3DTA_TEXTURE, D3DTA_DIFFUSE},
                                         {D3DTOP_MODULATE, D3DTA_DIFFUSE, D3DTA_TEXTURE},
                                         {D3DTOP_SELECTARG2, D3DTA_DIFFUSE, D3DTA_TEXTURE},
                                         {D3DTOP_MODULATE4X, D3DTA_TEXTURE, D3DTA_DIFFUSE},
                                         {D3DTOP_SELECTARG1, D3DTA_TEXTURE | D3DTA_COMPLEMENT, D3DTA_DIFFUSE}};
    // Game-like draws map through gameAlpha to rows 0, 1 and 3, and never use row 2.
    static const DWORD alphaOps[][3] = {{D3DTOP_SELECTARG1, D3DTA_TEXTURE, D3DTA_DIFFUSE},
                                        {D3DTOP_SELECTARG2, D3DTA_TEXTURE, D3DTA_DIFFUSE},
                                        {D3DTOP_SELECTARG1, D3DTA_DIFFUSE, D3DTA_TEXTURE},
                                        {D3DTOP_MODULATE, D3DTA_TEXTURE, D3DTA_DIFFUSE}};
    // Half of the draws use the state combinations the engine's blits send.
    const bool gameLike = pick(2) == 0;
    static const int gameAlpha[3] = {0, 1, 3};
    const DWORD* c = colourOps[gameLike ? pick(2) : pick(6)];
    const DWORD* a = alphaOps[gameLike ? gameAlpha[pick(3)] : pick(4)];
    d->SetTextureStageState(0, D3DTSS_COLOROP, c[0]);
    d->SetTextureStageState(0, D3DTSS_COLORARG1, c[1]);
    d->SetTextureStageState(0, D3DTSS_COLORARG2, c[2]);
    d->SetTextureStageState(0, D3DTSS_ALPHAOP, a[0]);
    d->SetTextureStageState(0, D3DTSS_ALPHAARG1, a[1]);
    d->SetTextureStageState(0, D3DTSS_ALPHAARG2, a[2]);
    DWORD filter = pick(2) ? D3DTEXF_LINEAR : D3DTEXF_POINT;
    d->SetSamplerState(0, D3DSAMP_MAGFILTER, filter);
    // The minification filter is either the same as magnification or anisotropic, so the fast path
    // also sees a mixed pair.
    d->SetSamplerState(0, D3DSAMP_MINFILTER, pick(2) ? filter : D3DTEXF_ANISOTROPIC);
    // pick(5) is drawn only when the draw is not game-like. Game-like draws always clamp; the
    // others clamp four times in five.
    DWORD address = (gameLike || pick(5)) ? D3DTADDRESS_CLAMP : D3DTADDRESS_WRAP;
    d->SetSamplerState(0, D3DSAMP_ADDRESSU, address);
    d->SetSamplerState(0, D3DSAMP_ADDRESSV, address);
    d->SetRenderState(D3DRS_SHADEMODE, pick(2) ? D3DSHADE_FLAT : D3DSHADE_GOURAUD);
    // The alpha test is on one time in four for game-like draws and one in three otherwise.
    d->SetRenderState(D3DRS_ALPHATESTENABLE, pick(gameLike ? 4 : 3) == 0);
    // Adds 0 to 7 to D3DCMP_NEVER, covering all eight comparison functions from NEVER to ALWAYS.
    d->SetRenderState(D3DRS_ALPHAFUNC, D3DCMP_NEVER + pick(8));
    d->SetRenderState(D3DRS_ALPHAREF, pick(256));
    static const DWORD blends[][3] = {{D3DBLEND_ONE, D3DBLEND_ZERO, D3DBLENDOP_ADD},
                                      {D3DBLEND_SRCALPHA, D3DBLEND_INVSRCALPHA, D3DBLENDOP_ADD},
                                      {D3DBLEND_SRCALPHA, D3DBLEND_ONE, D3DBLENDOP_ADD},
                                      {D3DBLEND_SRCALPHA, D3DBLEND_ONE, D3DBLENDOP_REVSUBTRACT},
                                      {D3DBLEND_ZERO, D3DBLEND_SRCCOLOR, D3DBLENDOP_ADD},
                                      {D3DBLEND_INVDESTCOLOR, D3DBLEND_ZERO, D3DBLENDOP_ADD}};
    // Game-like draws pick from the first three blend rows, each of which uses additive blending.
    const DWORD* b = blends[gameLike ? pick(3) : pick(6)];
    // Blending is enabled four times in five, so the blend rows above are sometimes ignored.
    d->SetRenderState(D3DRS_ALPHABLENDENABLE, pick(5) != 0);
    d->SetRenderState(D3DRS_SRCBLEND, b[0]);
    d->SetRenderState(D3DRS_DESTBLEND, b[1]);
    d->SetRenderState(D3DRS_BLENDOP, b[2]);
    // The viewport origin is in [0, 20). The size is picked so the viewport stays inside 96x80.
    // For example, X = 15 gives pick(81), a width from 1 to 81, and a right edge of at most 96.
    D3DVIEWPORT9 vp{static_cast<DWORD>(pick(20)), static_cast<DWORD>(pick(20)), 0, 0, 0, 1};
    vp.Width = 1 + pick(96 - vp.X);
    vp.Height = 1 + pick(80 - vp.Y);
    d->SetViewport(&vp);
    D3DCOLOR diffuse = rng();
    bool varied = pick(3) == 0;
    // Calls rng only when varied, so the draw order of values still matches on both devices.
    auto colour = [&] { return varied ? static_cast<D3DCOLOR>(rng()) : diffuse; };
    std::vector<TLVertex> v;
    int kind = pick(4);
    // The bound 1 + pick(4) is drawn again on every check, so the number of quads is random but
    // still fixed by the seed.
    for (int q = 0; q < 1 + pick(4); ++q) {
      // Positions start up to 10 pixels off the top-left edge. Sizes of up to 60 pixels let quads
      // run past the right and bottom edges.
      float x = static_cast<float>(pick(100) - 10), y = static_cast<float>(pick(90) - 10);
      float w = static_cast<float>(1 + pick(60)), h = static_cast<float>(1 + pick(60));
      float u0 = 0, v0 = 0, u1 = 1, v1 = 1;
      if (kind == 0) {  // 1:1, aligned to texels, possibly a sub-rectangle of the texture
        w = static_cast<float>(scene.texW);
        h = static_cast<float>(scene.texH);
        // Moving back half a pixel puts texel centres on pixel centres, so each texel covers
        // exactly one pixel.
        x -= 0.5f;
        y -= 0.5f;
      } else if (kind == 1) {  // scaled or fractional position
        x += real(-1, 1);
        y += real(-1, 1);
        // Texture coordinates run slightly outside [0, 1], so clamp and wrap addressing both get
        // used.
        u0 = real(-0.2f, 0.5f);
        v0 = real(-0.2f, 0.5f);
        u1 = real(0.5f, 1.2f);
        v1 = real(0.5f, 1.2f);
      }
      if (kind <= 1) {
        TLVertex tl{x, y, 0.2f, 1, colour(), u0, v0}, tr{x + w, y, 0.2f, 1, colour(), u1, v0};
        TLVertex bl{x, y + h, 0.2f, 1, colour(), u0, v1}, br{x + w, y + h, 0.2f, 1, colour(), u1, v1};
        // Two triangles per quad, (tl, tr, bl) and (br, bl, tr), share the diagonal from bl to tr.
        v.insert(v.end(), {tl, tr, bl, br, bl, tr});
      } else if (kind == 2) {  // rotated rectangle
        // Angles span just over half a turn each way, so every orientation occurs. The rectangle
        // turns about its own centre.
        float angle = real(-3.2f, 3.2f), cx = x + w / 2, cy = y + h / 2;
        float cs = std::cos(angle), sn = std::sin(angle);
        auto corner = [&](float px, float py, float u, float t) {
          return TLVertex{cx + cs * px - sn * py, cy + sn * px + cs * py, 0.2f, 1, colour(), u, t};
        };
        TLVertex tl = corner(-w / 2, -h / 2, 0, 0), tr = corner(w / 2, -h / 2, 1, 0);
        TLVertex bl = corner(-w / 2, h / 2, 0, 1), br = corner(w / 2, h / 2, 1, 1);
        v.insert(v.end(), {tl, tr, bl, br, bl, tr});
      } else {  // any triangle
        // Vertices reach 20 pixels beyond every edge of the 96x80 target, and their coordinates
        // reach half a texture beyond [0, 1].
        for (int k = 0; k < 3; ++k)
          v.push_back(TLVertex{real(-20, 116), real(-20, 100), 0.2f, 1, colour(), real(-0.5f, 1.5f), real(-0.5f, 1.5f)});
      }
    }
    // Every shape adds a multiple of three vertices, so the division counts whole triangles. A
    // failing ASSERT here returns only from DrawScene.
    ASSERT_EQ(d->DrawPrimitiveUP(D3DPT_TRIANGLELIST, static_cast<UINT>(v.size() / 3), v.data(), sizeof(TLVertex)),
              D3D_OK);
  }
}

TEST(D3D9FastPath, RandomScenesMatchTheReferencePath) {
  IDirect3D9* f = Direct3DCreate9(D3D_SDK_VERSION);
  ASSERT_NE(f, nullptr);
  const D3DFORMAT targets[] = {D3DFMT_X8R8G8B8, D3DFMT_A8R8G8B8, D3DFMT_R5G6B5};
  const D3DFORMAT textures[] = {D3DFMT_A8R8G8B8, D3DFMT_X8R8G8B8, D3DFMT_A4R4G4B4, D3DFMT_A1R5G5B5};
  // Once with the eight-pixel AVX2 blending (where the processor has it), once with SSE2 only.
  for (bool wide : {true, false}) {
    SCOPED_TRACE(wide ? "wide blending" : "SSE2 blending");
    vx::d3d9::AllowWideBlending(wide);
    // A fixed seed gives the wide pass and the SSE2 pass the same 240 scenes.
    std::mt19937 rng(20261213);
    for (uint32_t i = 0; i < 240; ++i) {
      // The target is R5G6B5 when i % 7 == 0 and i % 3 == 2, for example i = 14. Otherwise it is
      // X8R8G8B8 for even i and A8R8G8B8 for odd i. The texture format changes every second scene.
      // The fields of a braced initializer are evaluated left to right, so texW, texH and the seed
      // are drawn in that order.
      Scene scene{targets[i % 3 == 2 && i % 7 == 0 ? 2 : i % 2], textures[(i / 2) % 4],
                  static_cast<UINT>(1 + rng() % 40), static_cast<UINT>(1 + rng() % 40), static_cast<uint32_t>(rng())};
      Renderer fast(f, scene.targetFormat, false), reference(f, scene.targetFormat, true);
      DrawScene(fast, scene);
      DrawScene(reference, scene);
      // Needed because an assertion that fails inside DrawScene only returns from DrawScene.
      ASSERT_FALSE(HasFatalFailure()) << "scene " << i;
      std::vector<uint8_t> a = fast.Frame(), b = reference.Frame();
      ASSERT_EQ(a.size(), b.size());
      // Index of the first differing byte, or a.size() when the frames match.
      size_t mismatch = 0;
      while (mismatch < a.size() && a[mismatch] == b[mismatch]) ++mismatch;
      // Wide blending is restored before the assertion, because a failed ASSERT_EQ returns from
      // the test. It is then set back to this pass's value.
      vx::d3d9::AllowWideBlending(true);
      ASSERT_EQ(mismatch, a.size()) << "scene " << i << " differs at byte " << mismatch << " (target "
                                    << scene.targetFormat << ", texture " << scene.textureFormat << ")";
      vx::d3d9::AllowWideBlending(wide);
    }
  }
  vx::d3d9::AllowWideBlending(true);
  f->Release();
}

}  // namespace

namespace {

// Vertices of random bit patterns (NaN, infinities, huge and tiny values) in every
// primitive type, on both paths: nothing is written outside the viewport.
TEST(D3D9FastPath, GarbageVerticesNeverWriteOutsideTheViewport) {
  IDirect3D9* f = Direct3DCreate9(D3D_SDK_VERSION);
  std::mt19937 rng(99);
  for (bool reference : {false, true}) {
    Renderer r(f, D3DFMT_X8R8G8B8, reference);
    IDirect3DDevice9* d = r.device_;
    // The texture contents are never written; only the diffuse colour reaches the target.
    d->CreateTexture(8, 8, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &r.texture_, nullptr);
    d->SetTexture(0, r.texture_);
    // Additive ONE/ONE blending over a target cleared to 0 makes any pixel touched by a non-zero
    // colour non-zero. The border check outside the viewport relies on this.
    d->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
    d->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_ONE);
    d->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_ONE);
    d->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG2);
    d->SetTextureStageState(0, D3DTSS_COLORARG2, D3DTA_DIFFUSE);
    d->SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1);
    d->SetSamplerState(0, D3DSAMP_MAGFILTER, D3DTEXF_LINEAR);
    d->SetSamplerState(0, D3DSAMP_MINFILTER, D3DTEXF_LINEAR);
    d->Clear(0, nullptr, D3DCLEAR_TARGET, 0, 1.0f, 0);
    // The viewport covers x from 30 to 49 and y from 20 to 49, the same bounds the scan below
    // tests.
    D3DVIEWPORT9 vp{30, 20, 20, 30, 0, 1};
    d->SetViewport(&vp);
    for (int draw = 0; draw < 300; ++draw) {
      // Twelve vertices cover two primitives of any type; a triangle list needs the most, at six.
      std::vector<TLVertex> v(12);
      for (auto& vertex : v) {
        // Seven words are drawn for every vertex, even when they go unused, so the generator
        // advances the same way each time. The memcpy relies on TLVertex fitting in these 28
        // bytes.
        uint32_t bits[7];
        for (auto& b : bits) b = rng();
        // Mostly plausible coordinates, some raw bit patterns.
        if (rng() % 3) {
          // (rng() % 400 - 150) * 0.7 spans -105 to about 174, well around and beyond the 96x80
          // target. Texture coordinates span -5 to 4.9.
          vertex = TLVertex{static_cast<float>(static_cast<int>(rng() % 400) - 150) * 0.7f,
                            static_cast<float>(static_cast<int>(rng() % 400) - 150) * 0.7f, 0, 1, 0xFFFFFFFF,
                            static_cast<float>(rng() % 100) / 10 - 5, static_cast<float>(rng() % 100) / 10 - 5};
        } else {
          std::memcpy(&vertex, bits, sizeof(vertex));
        }
      }
      // Adds 0 to 5 to D3DPT_POINTLIST, covering point, line and triangle lists, strips and fans.
      D3DPRIMITIVETYPE type = static_cast<D3DPRIMITIVETYPE>(D3DPT_POINTLIST + rng() % 6);
      d->SetRenderState(D3DRS_SHADEMODE, rng() % 2 ? D3DSHADE_FLAT : D3DSHADE_GOURAUD);
      // Even NaN or infinite coordinates must be accepted with D3D_OK.
      ASSERT_EQ(d->DrawPrimitiveUP(type, 2, v.data(), sizeof(TLVertex)), D3D_OK);
    }
    D3DLOCKED_RECT lr;
    ASSERT_EQ(r.back_->LockRect(&lr, nullptr, D3DLOCK_READONLY), D3D_OK);
    int drawnInside = 0;
    // Scans the whole 96x80 default target, both inside and outside the viewport.
    for (int y = 0; y < 80; ++y)
      for (int x = 0; x < 96; ++x) {
        bool inside = x >= 30 && x < 50 && y >= 20 && y < 50;
        drawnInside += inside && reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(lr.pBits) + y * lr.Pitch)[x] != 0;
        if (!inside) {
          ASSERT_EQ(reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(lr.pBits) + y * lr.Pitch)[x], 0u) << x << "," << y;
        }
      }
    r.back_->UnlockRect();
    // The viewport has 600 pixels. Requiring more than 100 lit ones keeps the border check from
    // passing just because nothing was drawn.
    EXPECT_GT(drawnInside, 100);
  }
  f->Release();
}

}  // namespace

namespace {

// The masked copy (stage 0's colour where stage 1's alpha passes the alpha test, drawn as a
// strip over an off-screen copy) against the reference path, for each alpha function and
// texture layout, with the quad at texel-exact and at shifted coordinates.
TEST(D3D9FastPath, MaskedCopyMatchesTheReferencePath) {
  IDirect3D9* f = Direct3DCreate9(D3D_SDK_VERSION);
  std::mt19937 rng(5);
  const DWORD funcs[] = {D3DCMP_EQUAL, D3DCMP_GREATER, D3DCMP_ALWAYS, D3DCMP_NEVER};
  // Two colour formats, two mask formats, four functions and two shifts make 32 combinations.
  for (D3DFORMAT colourFormat : {D3DFMT_X8R8G8B8, D3DFMT_A8R8G8B8})
    for (D3DFORMAT maskFormat : {D3DFMT_A8R8G8B8, D3DFMT_X8R8G8B8})
      for (DWORD func : funcs)
        for (float shift : {0.0f, 0.25f}) {
          std::vector<uint8_t> frames[2];
          // The seed is drawn once per combination, so both devices fill identical textures.
          const uint32_t seed = static_cast<uint32_t>(rng());
          for (int reference = 0; reference < 2; ++reference) {
            // The target is always X8R8G8B8; only the texture formats vary.
            Renderer r(f, D3DFMT_X8R8G8B8, reference == 1);
            IDirect3DDevice9* d = r.device_;
            IDirect3DTexture9* tex[2] = {};
            std::mt19937 fill(seed);
            for (int t = 0; t < 2; ++t) {
              d->CreateTexture(128, 128, 1, 0, t == 0 ? colourFormat : maskFormat, D3DPOOL_MANAGED, &tex[t], nullptr);
              D3DLOCKED_RECT lr;
              tex[t]->LockRect(0, &lr, nullptr, 0);
              for (int y = 0; y < 128; ++y)
                for (int x = 0; x < 128; ++x) {
                  uint32_t v = fill();
                  // The mask alpha is 0 one time in three, otherwise 0xFF or a random byte with
                  // equal chance. The low 24 bits are kept from v.
                  if (t == 1) v = (fill() % 3 == 0 ? 0u : (fill() % 2 ? 0xFFu : fill() & 0xFFu)) << 24 | (v & 0xFFFFFFu);
                  reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(lr.pBits) + y * lr.Pitch)[x] = v;
                }
              tex[t]->UnlockRect(0);
            }
            d->Clear(0, nullptr, D3DCLEAR_TARGET, 0x123456, 1.0f, 0);
            d->SetRenderState(D3DRS_ALPHATESTENABLE, TRUE);
            // A reference of 100 applies to GREATER. With 0, EQUAL passes only mask texels whose
            // alpha is clear.
            d->SetRenderState(D3DRS_ALPHAREF, func == D3DCMP_GREATER ? 100 : 0);
            d->SetRenderState(D3DRS_ALPHAFUNC, func);
            d->SetRenderState(D3DRS_ALPHABLENDENABLE, FALSE);
            d->SetTexture(0, tex[0]);
            d->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
            d->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TEXTURE);
            d->SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1);
            d->SetTextureStageState(0, D3DTSS_ALPHAARG1, D3DTA_CURRENT);
            d->SetTexture(1, tex[1]);
            // Stage 1 reuses coordinate set 0, so the mask is sampled at the same spot as the
            // colour texture.
            d->SetTextureStageState(1, D3DTSS_TEXCOORDINDEX, 0);
            d->SetTextureStageState(1, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
            d->SetTextureStageState(1, D3DTSS_COLORARG1, D3DTA_CURRENT);
            d->SetTextureStageState(1, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1);
            // Stage 1 keeps stage 0's colour but takes its alpha from the mask, so the alpha test
            // sees only mask alpha.
            d->SetTextureStageState(1, D3DTSS_ALPHAARG1, D3DTA_TEXTURE);
            for (DWORD s = 0; s < 2; ++s) {
              d->SetSamplerState(s, D3DSAMP_ADDRESSU, D3DTADDRESS_CLAMP);
              d->SetSamplerState(s, D3DSAMP_ADDRESSV, D3DTADDRESS_CLAMP);
            }
            // An 85x68 pixel rectangle. Its texture coordinates are pixel positions over 128, so
            // with no shift texel n lands on pixel n.
            const float l = 5, t = 7, rt = 90, b = 75;
            // Strip order tl, tr, bl, br. The 0.25 shift moves the quad a quarter pixel right,
            // away from texel-exact alignment.
            const TLVertex quad[4] = {{l - 0.5f + shift, t - 0.5f, 0, 1, 0xFFFFFFFF, l / 128, t / 128},
                                      {rt - 0.5f + shift, t - 0.5f, 0, 1, 0xFFFFFFFF, rt / 128, t / 128},
                                      {l - 0.5f + shift, b - 0.5f, 0, 1, 0xFFFFFFFF, l / 128, b / 128},
                                      {rt - 0.5f + shift, b - 0.5f, 0, 1, 0xFFFFFFFF, rt / 128, b / 128}};
            ASSERT_EQ(d->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, quad, sizeof(TLVertex)), D3D_OK);
            frames[reference] = r.Frame();
            // These textures are not stored in the Renderer, so they must be released here, before
            // its destructor releases the device.
            tex[0]->Release();
            tex[1]->Release();
          }
          EXPECT_EQ(frames[0], frames[1]) << "colour " << colourFormat << " mask " << maskFormat << " func " << func
                                          << " shift " << shift;
        }
  f->Release();
}

// The texture's colour at the diffuse alpha (an opaque image drawn translucent), alpha-blended
// or added, which the span path blends straight from the texture rows: every alpha from clear
// to opaque, textures with and without alpha, aligned rectangles (whole rows at once) and
// shifted ones (row by row), against the reference path, with AVX2 steps and with SSE2 only.
TEST(D3D9FastPath, TextureAtTheDiffuseAlphaMatchesTheReferencePath) {
  IDirect3D9* f = Direct3DCreate9(D3D_SDK_VERSION);
  struct BlendCase {
    const char* name;
    DWORD dest;
  } blends[] = {{"alpha", D3DBLEND_INVSRCALPHA}, {"additive", D3DBLEND_ONE}};
  // 2 x 2 x 2 x 6 x 2 = 96 combinations, each drawn on both paths.
  for (bool wide : {true, false})
    for (D3DFORMAT textureFormat : {D3DFMT_A8R8G8B8, D3DFMT_X8R8G8B8})
      for (const BlendCase& blend : blends)
        for (uint32_t alpha : {0u, 1u, 32u, 128u, 254u, 255u})
          for (float shift : {0.0f, 0.25f}) {
            std::vector<uint8_t> frames[2];
            for (int reference = 0; reference < 2; ++reference) {
              // Set inside the loop because it is reset to true after every comparison.
              vx::d3d9::AllowWideBlending(wide);
              Renderer r(f, D3DFMT_X8R8G8B8, reference == 1);
              IDirect3DDevice9* d = r.device_;
              // Built again for each device from the same seed, so both see the same texture and
              // target. For example, alpha 32 with X8R8G8B8 gives seed 225.
              std::mt19937 fill(alpha * 7 + (textureFormat == D3DFMT_X8R8G8B8));
              d->CreateTexture(128, 64, 1, 0, textureFormat, D3DPOOL_MANAGED, &r.texture_, nullptr);
              D3DLOCKED_RECT lr;
              r.texture_->LockRect(0, &lr, nullptr, 0);
              for (int y = 0; y < 64; ++y)
                for (int x = 0; x < 128; ++x)
                  reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(lr.pBits) + y * lr.Pitch)[x] = fill();
              r.texture_->UnlockRect(0);
              // A target of random pixels, alpha bytes included (read as 255).
              D3DLOCKED_RECT back;
              // The whole 96x80 target is overwritten, so Clear is not needed.
              r.back_->LockRect(&back, nullptr, 0);
              for (int y = 0; y < 80; ++y)
                for (int x = 0; x < 96; ++x)
                  reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(back.pBits) + y * back.Pitch)[x] = fill();
              r.back_->UnlockRect();
              d->SetTexture(0, r.texture_);
              d->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
              d->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TEXTURE);
              d->SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_SELECTARG2);
              d->SetTextureStageState(0, D3DTSS_ALPHAARG2, D3DTA_DIFFUSE);
              d->SetSamplerState(0, D3DSAMP_MAGFILTER, D3DTEXF_POINT);
              d->SetSamplerState(0, D3DSAMP_MINFILTER, D3DTEXF_POINT);
              d->SetSamplerState(0, D3DSAMP_ADDRESSU, D3DTADDRESS_CLAMP);
              d->SetSamplerState(0, D3DSAMP_ADDRESSV, D3DTADDRESS_CLAMP);
              d->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
              d->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_SRCALPHA);
              d->SetRenderState(D3DRS_DESTBLEND, blend.dest);
              d->SetRenderState(D3DRS_BLENDOP, D3DBLENDOP_ADD);
              // The alpha under test goes in the top byte. The colour bits are unused by this
              // colour operation.
              const D3DCOLOR diffuse = alpha << 24 | 0x8040C0;
              // The quad is 87x56 pixels starting at texel (9, 2). It reaches u = 96 of 128 and v
              // = 58 of 64, so it stays inside the texture.
              const float l = 3, t = 5, rt = 90, b = 61, u0 = 9, v0 = 2, w = rt - l, h = b - t;
              const TLVertex tl{l - 0.5f + shift, t - 0.5f, 0, 1, diffuse, u0 / 128, v0 / 64};
              const TLVertex tr{rt - 0.5f + shift, t - 0.5f, 0, 1, diffuse, (u0 + w) / 128, v0 / 64};
              const TLVertex bl{l - 0.5f + shift, b - 0.5f, 0, 1, diffuse, u0 / 128, (v0 + h) / 64};
              const TLVertex br{rt - 0.5f + shift, b - 0.5f, 0, 1, diffuse, (u0 + w) / 128, (v0 + h) / 64};
              const TLVertex quad[6] = {tl, tr, bl, br, bl, tr};
              ASSERT_EQ(d->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 2, quad, sizeof(TLVertex)), D3D_OK);
              frames[reference] = r.Frame();
            }
            vx::d3d9::AllowWideBlending(true);
            EXPECT_EQ(frames[0], frames[1]) << (wide ? "wide" : "SSE2") << ", texture " << textureFormat << ", "
                                            << blend.name << " at alpha " << alpha << ", shift " << shift;
          }
  vx::d3d9::AllowWideBlending(true);
  f->Release();
}

}  // namespace

namespace {

// Text as the engine draws it from a 16-bit glyph cache (A4R4G4B4 or A1R5G5B5): unscaled,
// axis-aligned quads of parts of the texture with point sampling, tinted through the
// diffuse colour and blended, on the span path against the reference path. The texture
// holds every 16-bit value once (drawn whole), and glyph-sized parts of it are drawn over a
// background of random pixels, including their unused bytes.
TEST(D3D9FastPath, SixteenBitTextTexturesMatchTheReferencePath) {
  IDirect3D9* f = Direct3DCreate9(D3D_SDK_VERSION);
  ASSERT_NE(f, nullptr);
  struct Kind {
    const char* name;
    DWORD colourOp, alphaOp;
    BOOL blend;
    DWORD src, dest;
  };
  // Only "tinted copy" turns blending off; "additive tinted text" adds the source onto the
  // background.
  const Kind kinds[] = {
      {"white text", D3DTOP_SELECTARG1, D3DTOP_SELECTARG1, TRUE, D3DBLEND_SRCALPHA, D3DBLEND_INVSRCALPHA},
      {"tinted text", D3DTOP_MODULATE, D3DTOP_SELECTARG1, TRUE, D3DBLEND_SRCALPHA, D3DBLEND_INVSRCALPHA},
      {"translucent white text", D3DTOP_SELECTARG1, D3DTOP_MODULATE, TRUE, D3DBLEND_SRCALPHA, D3DBLEND_INVSRCALPHA},
      {"translucent tinted text", D3DTOP_MODULATE, D3DTOP_MODULATE, TRUE, D3DBLEND_SRCALPHA, D3DBLEND_INVSRCALPHA},
      {"additive tinted text", D3DTOP_MODULATE, D3DTOP_MODULATE, TRUE, D3DBLEND_SRCALPHA, D3DBLEND_ONE},
      {"tinted copy", D3DTOP_MODULATE, D3DTOP_SELECTARG1, FALSE, D3DBLEND_ONE, D3DBLEND_ZERO},
  };
  // Includes an almost clear tint (alpha 0x01) and opaque black, the edge cases of modulation.
  const D3DCOLOR tints[] = {0xFFFFFFFF, 0xFFFFFF00, 0x80FF8040, 0x01102030, 0xFF000000};
  // 256 x 256 = 65536 texels, one for each 16-bit value. The target is larger than the texture so
  // glyphs can also be placed below it.
  constexpr UINT kSide = 256, kWidth = 300, kHeight = 290;
  auto name = [](D3DFORMAT format) {
    return format == D3DFMT_A4R4G4B4 ? "A4R4G4B4" : format == D3DFMT_A1R5G5B5 ? "A1R5G5B5"
         : format == D3DFMT_X8R8G8B8 ? "X8R8G8B8" : "A8R8G8B8";
  };
  for (D3DFORMAT textureFormat : {D3DFMT_A4R4G4B4, D3DFMT_A1R5G5B5})
    for (D3DFORMAT targetFormat : {D3DFMT_X8R8G8B8, D3DFMT_A8R8G8B8})
      for (const Kind& kind : kinds)
        for (D3DCOLOR tint : tints)
          for (bool wide : {true, false}) {
            vx::d3d9::AllowWideBlending(wide);
            std::vector<uint8_t> frames[2];
            for (int reference = 0; reference < 2; ++reference) {
              Renderer r(f, targetFormat, reference == 1, kWidth, kHeight);
              IDirect3DDevice9* d = r.device_;
              ASSERT_EQ(d->CreateTexture(kSide, kSide, 1, 0, textureFormat, D3DPOOL_MANAGED, &r.texture_, nullptr),
                        D3D_OK);
              D3DLOCKED_RECT lr;
              ASSERT_EQ(r.texture_->LockRect(0, &lr, nullptr, 0), D3D_OK);
              // An odd multiplier permutes the 16-bit values: each appears once, neighbours differ.
              for (UINT y = 0; y < kSide; ++y)
                for (UINT x = 0; x < kSide; ++x)
                  reinterpret_cast<uint16_t*>(static_cast<uint8_t*>(lr.pBits) + y * lr.Pitch)[x] =
                      static_cast<uint16_t>((y * kSide + x) * 40503u);
              r.texture_->UnlockRect(0);
              // Reuses lr to lock the back buffer.
              ASSERT_EQ(r.back_->LockRect(&lr, nullptr, 0), D3D_OK);
              // A fixed seed gives both devices the same background.
              std::mt19937 background(7);
              for (UINT y = 0; y < kHeight; ++y)
                for (UINT x = 0; x < kWidth; ++x)
                  reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(lr.pBits) + y * lr.Pitch)[x] = background();
              r.back_->UnlockRect();
              d->SetTexture(0, r.texture_);
              d->SetTextureStageState(0, D3DTSS_COLOROP, kind.colourOp);
              d->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TEXTURE);
              d->SetTextureStageState(0, D3DTSS_COLORARG2, D3DTA_DIFFUSE);
              d->SetTextureStageState(0, D3DTSS_ALPHAOP, kind.alphaOp);
              d->SetTextureStageState(0, D3DTSS_ALPHAARG1, D3DTA_TEXTURE);
              d->SetTextureStageState(0, D3DTSS_ALPHAARG2, D3DTA_DIFFUSE);
              d->SetSamplerState(0, D3DSAMP_MAGFILTER, D3DTEXF_POINT);
              d->SetSamplerState(0, D3DSAMP_MINFILTER, D3DTEXF_POINT);
              d->SetSamplerState(0, D3DSAMP_ADDRESSU, D3DTADDRESS_CLAMP);
              d->SetSamplerState(0, D3DSAMP_ADDRESSV, D3DTADDRESS_CLAMP);
              d->SetRenderState(D3DRS_ALPHABLENDENABLE, kind.blend);
              d->SetRenderState(D3DRS_SRCBLEND, kind.src);
              d->SetRenderState(D3DRS_DESTBLEND, kind.dest);
              d->SetRenderState(D3DRS_BLENDOP, D3DBLENDOP_ADD);
              // The whole texture, then glyph-sized parts of it in a row (one draw, as the
              // engine batches a string), partly cut off by the right edge of the target.
              std::vector<TLVertex> v;
              // Draws w x h texels starting at texel (sx, sy) with their top-left at pixel (x, y).
              // The half-pixel offset makes each texel land on exactly one pixel.
              auto part = [&](float x, float y, float sx, float sy, float w, float h) {
                const float l = x - 0.5f, t = y - 0.5f, u0 = sx / kSide, v0 = sy / kSide;
                const float u1 = (sx + w) / kSide, v1 = (sy + h) / kSide;
                TLVertex tl{l, t, 0, 1, tint, u0, v0}, tr{l + w, t, 0, 1, tint, u1, v0};
                TLVertex bl{l, t + h, 0, 1, tint, u0, v1}, br{l + w, t + h, 0, 1, tint, u1, v1};
                v.insert(v.end(), {tl, tr, bl, br, bl, tr});
              };
              // The whole texture at (20, 3), covering pixels 20 to 275 across and 3 to 258 down.
              part(20, 3, 0, 0, kSide, kSide);
              // Glyphs are placed 11 pixels apart from x = 3, so g = 26 runs past the 300-pixel
              // edge and g = 27 onward starts at or beyond it. Source rectangles stay inside the
              // texture: at most 239 + 13 across and 229 + 18 down.
              for (int g = 0; g < 30; ++g)
                part(static_cast<float>(3 + g * 11), static_cast<float>(262 + g % 3), static_cast<float>(g * 17 % 240),
                     static_cast<float>(g * 29 % 230), static_cast<float>(5 + g % 9), static_cast<float>(12 + g % 7));
              ASSERT_EQ(d->DrawPrimitiveUP(D3DPT_TRIANGLELIST, static_cast<UINT>(v.size() / 3), v.data(),
                                           sizeof(TLVertex)),
                        D3D_OK);
              frames[reference] = r.Frame();
            }
            vx::d3d9::AllowWideBlending(true);
            ASSERT_EQ(frames[0].size(), frames[1].size());
            size_t mismatch = 0;
            while (mismatch < frames[0].size() && frames[0][mismatch] == frames[1][mismatch]) ++mismatch;
            // Both targets use four bytes per pixel and Frame drops the padding, so mismatch / 4
            // is a pixel index. Its remainder and quotient by kWidth give x and y.
            ASSERT_EQ(mismatch, frames[0].size())
                << kind.name << ", texture " << name(textureFormat) << ", target " << name(targetFormat) << ", tint "
                << std::hex
                << tint << (wide ? ", wide" : ", SSE2") << ": first difference at pixel " << std::dec
                << mismatch / 4 % kWidth << "," << mismatch / 4 / kWidth;
          }
  f->Release();
}

}  // namespace
