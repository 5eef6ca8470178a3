// Graph Handles and their textures: loading an image file into a graph, empty graphs,
// the division of an image into power-of-two textures, texture creation, the pixel
// transfer with edge duplication, the staging textures of default-pool uploads, the data
// kept to refill graphs after a device loss, and deletion.
#include <cstring>
#include <string_view>

#include "platform/startup_trace.h"
#include "files/files.h"
#include "core/engine_state.h"
#include "graphics/graphics.h"
#include "image/image_load.h"
#include "platform/clock.h"
#include "vexil.h"

namespace vx::graphics {

using namespace vx::d3d9;

namespace {

// Frees what a graph keeps to restore itself from: the file name, the images and the data.
void FreeRestoreSource(RestoreSource* r) {
  // Called when the last graph sharing this record lets go of it, and by CreateGraph on a record
  // it could only partly fill. In that second case, fields not yet set keep the values
  // VX_ALLOC_ZEROED gave them.
  FreeMemory(r->fileName);
  image::FreeImage(&r->image);
  image::FreeImage(&r->alphaImage);
  FreeMemory(r->data);
  FreeMemory(r->alphaData);
  FreeMemory(r);
}

// kMaxGraphs is the capacity handed to InitHandleType.
constexpr int32_t kGraphType = 1 << 26;
constexpr int32_t kMaxGraphs = 32768;
// Both creation paths check that each side is at most kMaxGraphSide.
constexpr int32_t kMaxGraphSide = 16384;
// Only MakeGraphOfFormat checks the pixel count. For example, 8192 x 8192 = 67,108,864 is exactly
// the limit and is accepted, while 8192 x 8193 is rejected. CreateGraph checks the sides only.
constexpr int64_t kMaxGraphPixels = 64ll * 1024 * 1024;

HandleManager gGraphs;
// In field order: no transparent colour, colourBits 0 (FillGraph then picks 32 with alpha or else
// the screen's depth), colour key on, managed pool on, mipLevels 0 (read as 1),
// maxTextureSizeOverride 0 (the device's limit), restore data kept, not a draw target, and no
// render-target alpha, float channels or channel layout.
GraphCreateParams gCreateParams{0, 0, true, true, 0, 0, true, false, false, false, 0, 0};

// ---- Staging textures ----

struct StagingEntry {
  // inUse: the slot describes a staging texture (its texture may be released for now). busy: a
  // transfer holds it until GiveBackStagingTexture.
  bool inUse, busy;
  int16_t width, height;
  uint8_t levels, formatRole;
  // Counts how often the slot was taken. When the table is full, the slot with the lowest count
  // that is not busy is evicted.
  int32_t useCount;
  IDirect3DTexture9* texture;
};
// A fixed table. Searches walk all 2048 slots, and there is no growth beyond it.
constexpr int kStagingSlots = 2048;
StagingEntry gStaging[kStagingSlots];

// The staging copy matches the tile in size, mip levels and format and lives in system memory, so
// a transfer can lock it and copy it into a default-pool texture. Returns null, after logging,
// when there is no device or creation fails.
IDirect3DTexture9* CreateStaging(const StagingEntry& e) {
  IDirect3DTexture9* t = nullptr;
  if (!HasDevice() ||
      FAILED(Device().device->CreateTexture(static_cast<UINT>(e.width), static_cast<UINT>(e.height), e.levels,
                                            D3DUSAGE_DYNAMIC, Formats().format[e.formatRole], D3DPOOL_SYSTEMMEM, &t,
                                            nullptr))) {
    LogWrite(u"メモリテクスチャの作成に失敗しました\n");
    return nullptr;
  }
  return t;
}

// ---- Graph textures ----

void ReleaseTile(GraphTile& t) {
  // ForgetTexture comes first so that queued draws using the texture are sent and no stage still
  // binds it when it is released.
  if (t.texture) ForgetTexture(t.texture);
  if (t.surface) t.surface->Release();
  if (t.multisampleSurface) t.multisampleSurface->Release();
  if (t.depth) t.depth->Release();
  if (t.texture) t.texture->Release();
  // Nulling the pointers is what makes CreateImageTextures make this tile again, since it only
  // fills tiles whose texture is null.
  t.surface = t.multisampleSurface = t.depth = nullptr;
  t.texture = nullptr;
}

void ReleaseImage(GraphImage* image) {
  // The image can be shared through refCount. Only the last release frees the tiles and the block,
  // and a null image is ignored.
  if (!image || --image->refCount > 0) return;
  for (int32_t i = 0; i < image->tileCount; ++i) ReleaseTile(image->tiles[i]);
  FreeMemory(image);
}

// Makes one tile's texture, its level-0 surface and, for large draw targets, its own depth
// surface. Each failure is logged and LogWrite's result is returned. CreateImageTextures treats a
// negative value as failure.
int CreateTileTexture(GraphImage* image, GraphTile& t) {
  const D3DFORMAT format = Formats().format[image->formatRole];
  // A zero entry in the format table means no texture format was found for this role on the
  // device.
  if (!format) return LogWrite(u"指定のフォーマットで作成できるテクスチャフォーマットがありませんでした\n");
  IDirect3DDevice9* d = Device().device;
  // A Direct3D 9Ex device has no managed pool. The image is switched to the default pool for good,
  // so its later transfers go through staging textures.
  if (d->IsEx()) image->format.managedPool = 0;
  const bool target = image->format.drawValid != 0;
  if (target) {
    // ownDepth is set by FillGraph for draw targets wider or taller than the drawing surface,
    // where the screen's Z buffer is too small. Any old depth surface is released first, so a
    // re-creation after device loss does not keep two.
    if (image->ownDepth) {
      if (t.depth) t.depth->Release();
      t.depth = nullptr;
      if (FAILED(d->CreateDepthStencilSurface(static_cast<UINT>(t.textureWidth), static_cast<UINT>(t.textureHeight),
                                              D3DFMT_D16, D3DMULTISAMPLE_NONE, 0, TRUE, &t.depth, nullptr)))
        return LogWrite(u"書き込み専用マルチサンプル深度サーフェスの作成に失敗しました\n");
    } else if (t.depth) {
      t.depth->Release();
      t.depth = nullptr;
    }
  }
  // Render-target textures go in the default pool, as Direct3D 9 requires. Other textures use the
  // managed pool only when the format asks for it.
  const D3DPOOL pool = image->format.managedPool && !target ? D3DPOOL_MANAGED : D3DPOOL_DEFAULT;
  if (FAILED(d->CreateTexture(static_cast<UINT>(t.textureWidth), static_cast<UINT>(t.textureHeight),
                              static_cast<UINT>(image->mipLevels), target ? D3DUSAGE_RENDERTARGET : 0, format, pool,
                              &t.texture, nullptr)))
    return LogWrite(u"テクスチャの作成に失敗しました\n");
  // Level 0 is kept as t.surface for UpdateSurface and for binding the tile as a render target.
  if (FAILED(t.texture->GetSurfaceLevel(0, &t.surface)))
    return LogWrite(u"テクスチャのサーフェスアドレスの取得に失敗しました\n");
  // A new draw target is cleared to 0 so it starts empty rather than with undefined contents.
  if (target) d->ColorFill(t.surface, nullptr, 0);
  return 0;
}

int CreateImageTextures(GraphImage* image) {
  // Tiles that already have a texture are skipped, so after ReleaseGraphTextures only the released
  // ones are made again. The loop stops at the first failure and leaves the earlier tiles made.
  for (int32_t i = 0; i < image->tileCount; ++i)
    if (!image->tiles[i].texture && CreateTileTexture(image, image->tiles[i]) < 0) return -1;
  return 0;
}

int32_t ChooseRole(const GraphFormat& f) {
  const bool bits16 = f.colourBits == 16;
  // Compressed types 1 to 5 map in order onto kDxt1 to kDxt5; for example, 3 gives kDxt3.
  if (f.compressedType >= 1 && f.compressedType <= 5) return kDxt1 + f.compressedType - 1;
  if (f.drawValid) {
    // For one- and two-channel targets, channelBits wins and colourBits is the fallback. For
    // example, an integer channelBits of 8 gives the 8I role, and 16 or more gives 16I.
    const int bits = f.channelBits ? f.channelBits : f.colourBits;
    if (f.channelCount == 1)
      return f.floatChannels ? (bits <= 16 ? kTarget1Ch16F : kTarget1Ch32F) : (bits < 16 ? kTarget1Ch8I : kTarget1Ch16I);
    if (f.channelCount == 2)
      return f.floatChannels ? (bits <= 16 ? kTarget2Ch16F : kTarget2Ch32F) : (bits < 16 ? kTarget2Ch8I : kTarget2Ch16I);
    // Four-channel targets fall through to here. The default settings (no channels or float) with
    // renderTargetAlpha reach kTargetAlpha32; without it, colourBits 16 gives kTarget16 and
    // anything else kTarget32.
    if (f.floatChannels) return f.channelBits <= 16 ? kTargetAbgr16F : kTargetAbgr32F;
    if (f.channelBits > 8) return kTargetAbgr16I;
    if (f.hasAlpha || f.colourKey) return kTargetAlpha32;
    return bits16 ? kTarget16 : kTarget32;
  }
  // For ordinary textures an alpha channel wins over a colour key, and the key only picks an
  // alpha-test role.
  if (f.hasAlpha) return bits16 ? kAlpha16 : kAlpha32;
  if (f.colourKey) return bits16 ? kAlphaTest16 : kAlphaTest32;
  return bits16 ? kColour16 : kColour32;
}

// Builds the DrawTiles of a graph from its image; the record may move (it grows).
GraphRecord* BuildDrawTiles(Handle graph) {
  // GraphOf needs g->image to be set already, which is why FillGraph stores the image before
  // calling this.
  GraphRecord* g = GraphOf(graph);
  if (!g) return nullptr;
  GraphImage* image = g->image;
  int count = 0;
  // Counts the tiles that overlap the visible window (offsetX, offsetY, width, height) of the
  // image.
  for (int32_t i = 0; i < image->tileCount; ++i) {
    const GraphTile& t = image->tiles[i];
    if (t.x < g->offsetX + g->width && t.x + t.usedWidth > g->offsetX && t.y < g->offsetY + g->height &&
        t.y + t.usedHeight > g->offsetY)
      ++count;
  }
  if (count == 0) {
    LogWrite(u"テクスチャ描画情報の作成に失敗しました\n");
    return nullptr;
  }
  // The record holds four DrawTiles inline. For more, it is grown by count - 4 entries, which can
  // move it, so the record is fetched again. Callers must use the returned pointer, not an older
  // one.
  if (count > 4) {
    const int32_t size = static_cast<int32_t>(sizeof(GraphRecord) + (count - 4) * sizeof(DrawTile));
    if (ResizeHandleRecord(&gGraphs, graph, size) < 0) {
      LogWrite(u"画像描画情報格納用メモリの確保に失敗しました\n");
      return nullptr;
    }
    g = GraphOf(graph);
  }
  g->drawTileCount = count;
  int n = 0;
  const float gw = static_cast<float>(g->width), gh = static_cast<float>(g->height);
  for (int32_t i = 0; i < image->tileCount; ++i) {
    GraphTile& t = image->tiles[i];
    // The tile is clipped to the window. For example, a tile at x 512 with usedWidth 88 in a
    // 600-wide window gives x0 512, x1 600, destX 512, srcX 0 and w 88.
    const int32_t x0 = t.x > g->offsetX ? t.x : g->offsetX;
    const int32_t y0 = t.y > g->offsetY ? t.y : g->offsetY;
    const int32_t x1 = t.x + t.usedWidth < g->offsetX + g->width ? t.x + t.usedWidth : g->offsetX + g->width;
    const int32_t y1 = t.y + t.usedHeight < g->offsetY + g->height ? t.y + t.usedHeight : g->offsetY + g->height;
    if (x0 >= x1 || y0 >= y1) continue;
    DrawTile& d = g->drawTiles[n++];
    d.destX = x0 - g->offsetX;
    d.destY = y0 - g->offsetY;
    d.srcX = x0 - t.x;
    d.srcY = y0 - t.y;
    d.w = x1 - x0;
    d.h = y1 - y0;
    d.tile = &t;
    const float tw = static_cast<float>(t.textureWidth), th = static_cast<float>(t.textureHeight);
    for (int c = 0; c < 4; ++c) {
      const bool right = c == 1 || c == 3, bottom = c >= 2;
      DrawTileCorner& k = d.corners[c];
      k.x = static_cast<float>(d.destX + (right ? d.w : 0));
      k.y = static_cast<float>(d.destY + (bottom ? d.h : 0));
      // u and v divide by the full texture size, not the used size. With w 88 on a 128-wide
      // texture, the right edge is at u = 88 / 128 = 0.6875.
      k.u = static_cast<float>(d.srcX + (right ? d.w : 0)) / tw;
      k.v = static_cast<float>(d.srcY + (bottom ? d.h : 0)) / th;
      // The flag is 1 when the corner lies on or above the graph's diagonal from bottom-left to
      // top-right. For example, the top-left corner (0, 0) always gets 1.
      d.cornerFlags[c] = k.y <= gh - k.x * gh / gw ? 1 : 0;
    }
  }
  return g;
}

// Graph creation: the format, the division into tiles, the textures and the DrawTiles.
int FillGraph(Handle graph, int32_t width, int32_t height, bool hasAlpha, int compressedType,
              const GraphCreateParams& p) {
  // GetRecordAs is used rather than GraphOf because the record has no image yet. The record is
  // expected to hold no image: CreateGraph clears a reused one first.
  GraphRecord* g = GetRecordAs<GraphRecord>(&gGraphs, graph);
  if (!g) return -1;
  GraphFormat f{};
  f.textureBased = 1;
  f.managedPool = p.managedPool ? 1 : 0;
  f.compressedType = static_cast<uint8_t>(compressedType);
  // mipLevels below 2 become 1. A draw target is forced back to 1 level and the default pool
  // below.
  f.mipLevels = static_cast<uint8_t>(p.mipLevels > 1 ? p.mipLevels : 1);
  const int screenBits = Screen().colourBits == 16 ? 16 : 32;
  if (p.drawValid) {
    f.drawValid = 1;
    f.hasAlpha = p.renderTargetAlpha ? 1 : 0;
    f.colourKey = 0;
    f.mipLevels = 1;
    f.managedPool = 0;
    f.floatChannels = p.floatChannels ? 1 : 0;
    f.channelCount = static_cast<uint8_t>(p.channelCount);
    f.channelBits = static_cast<uint8_t>(p.channelBits);
  } else {
    f.hasAlpha = hasAlpha ? 1 : 0;
    f.colourKey = p.useTransparentColour && !hasAlpha ? 1 : 0;
  }
  // Without explicit colourBits, an alpha format gets 32 bits and otherwise the screen's depth is
  // used, where only 16 stays 16. For example, a 24-bit screen gives 32.
  f.colourBits = static_cast<uint8_t>(p.colourBits ? p.colourBits : (f.hasAlpha ? 32 : screenBits));

  const DeviceCapsSummary& caps = Device().summary;
  const int32_t limit = p.maxTextureSizeOverride ? p.maxTextureSizeOverride : caps.maxTextureSize;
  int32_t columns[64], rows[64];
  // Up to 64 pieces per side. A side that would need more makes DivideTextureSide return -1, and
  // creation fails.
  int nc = DivideTextureSide(width, limit, f.drawValid, caps.pow2Required, caps.nonPow2Conditional, columns, 64);
  int nr = DivideTextureSide(height, limit, f.drawValid, caps.pow2Required, caps.nonPow2Conditional, rows, 64);
  if (nc <= 0 || nr <= 0) return LogWrite(u"グラフィックのオリジナル画像データ保存用メモリの確保に失敗しました\n");
  // Devices that take only square textures get every tile cut into squares.
  int32_t tileCount = nc * nr;
  if (caps.squareOnly) {
    tileCount = 0;
    for (int r = 0; r < nr; ++r)
      for (int c = 0; c < nc; ++c) {
        // Each column-by-row block is cut into squares of its shorter side. For example, a 512
        // column over a 128 row gives s 128 and 4 squares.
        const int32_t s = columns[c] < rows[r] ? columns[c] : rows[r];
        tileCount += (columns[c] / s) * (rows[r] / s);
      }
  }
  // GraphImage already holds one tile, so only tileCount - 1 more are added.
  const size_t bytes = sizeof(GraphImage) + static_cast<size_t>(tileCount - 1) * sizeof(GraphTile);
  auto* image = static_cast<GraphImage*>(VX_ALLOC_ZEROED(bytes));
  if (!image) return LogWrite(u"グラフィックのオリジナル画像データ保存用メモリの確保に失敗しました\n");
  image->refCount = 1;
  image->format = f;
  image->formatRole = ChooseRole(f);
  image->transparentColour = p.transparentColour;
  image->width = width;
  image->height = height;
  image->mipLevels = f.mipLevels;
  image->tileCount = tileCount;
  // Draw targets larger than the drawing surface get their own depth surface per tile (see
  // CreateTileTexture).
  image->ownDepth = f.drawValid && (width > SurfaceWidth() || height > SurfaceHeight()) ? 1 : 0;
  int n = 0;
  int32_t y = 0;
  for (int r = 0; r < nr; ++r) {
    int32_t x = 0;
    for (int c = 0; c < nc; ++c) {
      const int32_t s = caps.squareOnly ? (columns[c] < rows[r] ? columns[c] : rows[r]) : 0;
      const int32_t stepX = caps.squareOnly ? s : columns[c], stepY = caps.squareOnly ? s : rows[r];
      for (int32_t sy = 0; sy < rows[r]; sy += stepY)
        for (int32_t sx = 0; sx < columns[c]; sx += stepX) {
          GraphTile& t = image->tiles[n++];
          t.x = x + sx;
          t.y = y + sy;
          t.textureWidth = stepX;
          t.textureHeight = stepY;
          // usedWidth is the part of the texture the image fills. For example, width 600 in a
          // single 1024 column gives usedWidth 600 and textureWidth 1024. A tile starting past the
          // image is clamped to 0.
          t.usedWidth = width - t.x < stepX ? width - t.x : stepX;
          t.usedHeight = height - t.y < stepY ? height - t.y : stepY;
          if (t.usedWidth < 0) t.usedWidth = 0;
          if (t.usedHeight < 0) t.usedHeight = 0;
        }
      x += columns[c];
    }
    y += rows[r];
  }
  // The image must be attached before BuildDrawTiles, which finds the record through GraphOf.
  g->image = image;
  g->offsetX = g->offsetY = 0;
  g->width = width;
  g->height = height;
  if (CreateImageTextures(image) < 0 || !BuildDrawTiles(graph)) {
    // The record is fetched again because BuildDrawTiles may have moved it. On failure, every tile
    // made so far goes with the image, and the record is left without an image, so GraphOf no
    // longer returns it.
    g = GetRecordAs<GraphRecord>(&gGraphs, graph);
    ReleaseImage(g->image);
    g->image = nullptr;
    g->drawTileCount = 0;
    return -1;
  }
  return 0;
}

// Empties a graph record (the Handle stays).
void ClearGraphContents(GraphRecord* g) {
  // Draw-target slots that select this graph fall back before its textures are released.
  ForgetTargetGraph(g->header.handle);
  ReleaseImage(g->image);
  g->image = nullptr;
  FreeMemory(g->extra1);
  FreeMemory(g->extra2);
  g->extra1 = g->extra2 = nullptr;
  // The restore data may be shared, and only the last holder frees it.
  if (RestoreSource* r = g->restoreSource; r && --r->refCount == 0) FreeRestoreSource(r);
  g->restoreSource = nullptr;
  g->drawTileCount = 0;
}

// movieHandle -1 marks a graph that shows no movie.
void InitGraphRecord(HandleRecord* record) { reinterpret_cast<GraphRecord*>(record)->movieHandle = -1; }

int32_t DeleteGraphRecord(HandleRecord* record) {
  auto* g = reinterpret_cast<GraphRecord*>(record);
  // Movies are not built, so no graph shows one.
  ClearGraphContents(g);
  // Whoever registered deletedNotify sees 1 once the graph is deleted.
  if (g->deletedNotify) *g->deletedNotify = 1;
  return 0;
}

// One tile's part of a transfer: lock, convert, duplicate the edge, unlock (and upload).
void TransferTile(GraphImage* gi, GraphTile& t, const image::BaseImage* img, const image::BaseImage* alpha,
                  int32_t gx0, int32_t gy0, int32_t gx1, int32_t gy1, int32_t imageX, int32_t imageY) {
  const D3DFORMAT format = Formats().format[gi->formatRole];
  image::ColorData cd{};
  if (!FormatColorData(format, &cd)) {
    LogWrite(u"DXTフォーマットのテクスチャに標準形式のイメージを転送することはできません\n");
    return;
  }
  const int32_t lx0 = gx0 - t.x, ly0 = gy0 - t.y;
  int32_t lx1 = gx1 - t.x, ly1 = gy1 - t.y;
  // When the transfer ends at the image's right or bottom edge and the texture has room, one more
  // column or row is locked. It is filled with a copy of the edge, so sampling just past the used
  // area reads the edge colour. For example, width 600 on a 1024 texture locks up to 601, and
  // column 600 copies column 599.
  const bool wider = gx1 == gi->width && lx1 < t.textureWidth;
  const bool taller = gy1 == gi->height && ly1 < t.textureHeight;
  const RECT lockRect{lx0, ly0, lx1 + (wider ? 1 : 0), ly1 + (taller ? 1 : 0)};

  IDirect3DTexture9* staging = nullptr;
  int stagingEntry = -1;
  IDirect3DTexture9* into = t.texture;
  // Managed-pool textures are locked directly. Default-pool ones are written through a staging
  // texture of the same size, then copied.
  if (!gi->format.managedPool) {
    const uint64_t start = platform::MonotonicMilliseconds();
    for (;;) {
      staging = TakeStagingTexture(t.textureWidth, t.textureHeight, gi->mipLevels, gi->formatRole, &stagingEntry);
      // Entry -2 means the staging texture could not be made, so there is no point waiting. Entry
      // -1 with null means every matching staging texture is busy, so the loop pumps messages and
      // sleeps 1 ms, giving up silently after 1000 ms.
      if (staging || stagingEntry == -2) break;
      // Every staging texture of this size is busy: wait for one to come back.
      if (PumpEngineMessages() < 0) return;
      if (platform::MonotonicMilliseconds() - start > 1000) return;
      platform::SleepMilliseconds(1);
    }
    if (!staging) return;
    into = staging;
  }
  D3DLOCKED_RECT locked{};
  if (FAILED(into->LockRect(0, &locked, &lockRect, 0))) {
    LogWrite(u"テクスチャのロックに失敗しました\n");
    if (staging) GiveBackStagingTexture(stagingEntry);
    return;
  }
  const image::ImageRect src{imageX + (gx0 - 0), imageY + (gy0 - 0), imageX + gx1, imageY + gy1};
  // The transparent colour becomes alpha 0 only if the texture format has an alpha channel and no
  // separate alpha image supplies alpha.
  const bool key = gi->format.colourKey && cd.alphaWidth > 0 && !alpha;
  image::ConvertPixels({.destPixels = locked.pBits, .destPitch = locked.Pitch, .destColor = &cd,
                        .srcPixels = img->pixels, .srcPitch = img->pitch, .srcColor = &img->colorData,
                        .alphaPixels = alpha ? alpha->pixels : nullptr, .alphaPitch = alpha ? alpha->pitch : 0,
                        .alphaColor = alpha ? &alpha->colorData : nullptr,
                        .srcRect = &src, .keyToAlpha = key ? 1 : 0, .keyColor = gi->transparentColour,
                        .alphaFromRed = gi->format.alphaFromRed});
  const int32_t bpp = cd.pixelBytes;
  // pBits points at the lock rectangle's corner, so column w and row h are the first ones past the
  // converted pixels.
  auto* base = static_cast<uint8_t*>(locked.pBits);
  const int32_t w = lx1 - lx0, h = ly1 - ly0;
  if (wider)
    for (int32_t y = 0; y < h; ++y) std::memcpy(base + y * locked.Pitch + w * bpp, base + y * locked.Pitch + (w - 1) * bpp, bpp);
  // The bottom copy includes the extra column when wider is set, so the corner texel is filled
  // too.
  if (taller) std::memcpy(base + h * locked.Pitch, base + (h - 1) * locked.Pitch, static_cast<size_t>((w + (wider ? 1 : 0)) * bpp));
  into->UnlockRect(0);
  if (staging) {
    // The staging texture is handed back right after the copy, so other transfers of the same size
    // can take it.
    Device().device->UpdateTexture(staging, t.texture);
    GiveBackStagingTexture(stagingEntry);
  }
}

int32_t DecodeCompressedType(const image::BaseImage& img) { return img.colorData.format; }

bool ImageHasAlpha(const image::BaseImage& img) {
  // An alpha channel, or any format value of 2 or more, counts as carrying alpha.
  return img.colorData.alphaWidth > 0 || img.colorData.format >= 2;
}

}  // namespace

// ---- Handle type ----

HandleManager& GraphHandles() { return gGraphs; }
GraphCreateParams& CreateParams() { return gCreateParams; }

GraphRecord* GraphOf(Handle graph) {
  GraphRecord* g = GetRecordAs<GraphRecord>(&gGraphs, graph);
  // A graph that is still loading, or whose creation failed (no image), looks like no graph to
  // every caller of GraphOf.
  if (!g || g->header.pendingLoads != 0 || !g->image) return nullptr;
  return g;
}

int InitGraphHandleType() {
  // New records get movieHandle -1, and deletion runs DeleteGraphRecord, which releases the
  // textures.
  return InitHandleType(&gGraphs, kGraphType, static_cast<int32_t>(sizeof(GraphRecord)), kMaxGraphs, InitGraphRecord,
                        DeleteGraphRecord, u"グラフィック");
}

int TermGraphHandleType() {
  if (!gGraphs.initialised) return 0;
  // Queued draws go out before the handles' textures are released.
  FlushBatch();
  return TermHandleType(&gGraphs);
}

// ---- Texture division ----

int DivideTextureSide(int32_t side, int32_t limit, bool renderTarget, bool pow2Required, bool nonPow2Conditional,
                      int32_t* out, int capacity) {
  // Returns -1 for an empty side, a limit under 8, no room in out, or more pieces than capacity.
  if (side <= 0 || limit < 8 || capacity < 1) return -1;
  // Draw targets on devices that allow other sizes take the exact side in one texture when it fits
  // the limit.
  if (renderTarget && (!pow2Required || nonPow2Conditional) && side <= limit) {
    out[0] = side;
    return 1;
  }
  if (side <= 8) {
    out[0] = 8;
    return 1;
  }
  // e is the limit halved until it is no larger than the side, but not below 8. For example, side
  // 600 with limit 2048 gives e 512, and since 1024 fits, one 1024 texture covers it.
  int32_t e = limit;
  while (e > 8 && e > side) e /= 2;
  if (2 * e <= limit) {
    out[0] = e == side ? e : 2 * e;
    return 1;
  }
  int n = 0;
  int32_t s = side;
  // Pieces of e are taken, and e is halved while the rest is smaller than it. For example, 600
  // with limit 512 gives 512, 64, 16, 8. If a rest is over three quarters of e, the last piece is
  // doubled instead: 700 gives 512, 128, 64.
  for (;;) {
    if (n == capacity) return -1;
    out[n++] = e;
    s -= e;
    if (s <= 0) break;
    if (s > 3 * e / 4 && e < limit) {
      out[n - 1] = 2 * e;
      break;
    }
    while (s < e && e > 8) e /= 2;
  }
  // Two equal last pieces merge when the double fits. For example, 1100 with limit 512 ends 64, 8,
  // 8, which becomes 64, 16.
  if (n >= 2 && out[n - 1] == out[n - 2] && 2 * out[n - 1] <= limit) {
    out[n - 2] *= 2;
    --n;
  }
  return n;
}

// ---- Staging textures ----

IDirect3DTexture9* TakeStagingTexture(int width, int height, int levels, int formatRole, int* entry) {
  *entry = -1;
  // A matching slot counts as busy when it is held, or when its texture is released for now. After
  // 16 of these the call gives up with entry -1, and TransferTile waits and retries.
  int busyMatches = 0;
  for (int i = 0; i < kStagingSlots; ++i) {
    StagingEntry& e = gStaging[i];
    if (!e.inUse || e.width != width || e.height != height || e.levels != levels || e.formatRole != formatRole)
      continue;
    if (!e.busy && e.texture) {
      e.busy = true;
      ++e.useCount;
      *entry = i;
      return e.texture;
    }
    if (++busyMatches == 16) return nullptr;
  }
  int slot = -1;
  for (int i = 0; i < kStagingSlots && slot < 0; ++i)
    if (!gStaging[i].inUse) slot = i;
  // With no free slot, the least-used slot that is not busy is evicted; on a tie the later slot
  // wins. If every slot is busy, the result is null with entry -1.
  if (slot < 0) {
    for (int i = 0; i < kStagingSlots; ++i)
      if (!gStaging[i].busy && (slot < 0 || gStaging[i].useCount <= gStaging[slot].useCount)) slot = i;
    if (slot < 0) return nullptr;
    if (gStaging[slot].texture) gStaging[slot].texture->Release();
    gStaging[slot] = StagingEntry{};
  }
  StagingEntry& e = gStaging[slot];
  // A new slot starts busy with useCount 1. If creation fails, the slot is cleared and entry is
  // set to -2.
  e = StagingEntry{true, true, static_cast<int16_t>(width), static_cast<int16_t>(height), static_cast<uint8_t>(levels),
                   static_cast<uint8_t>(formatRole), 1, nullptr};
  e.texture = CreateStaging(e);
  if (!e.texture) {
    e = StagingEntry{};
    *entry = -2;
    return nullptr;
  }
  *entry = slot;
  return e.texture;
}

void GiveBackStagingTexture(int entry) {
  // Entries -1 and -2 from a failed take are ignored, so callers can pass the entry unchecked.
  if (entry >= 0 && entry < kStagingSlots) gStaging[entry].busy = false;
}

// With forget false the slot descriptions stay, so RecreateStagingTextures rebuilds the same set
// after a device loss. With forget true the table is emptied.
void ReleaseStagingTextures(bool forget) {
  for (StagingEntry& e : gStaging) {
    if (e.texture) e.texture->Release();
    e.texture = nullptr;
    e.busy = false;
    if (forget) e = StagingEntry{};
  }
}

int RecreateStagingTextures() {
  for (StagingEntry& e : gStaging)
    if (e.inUse && !e.texture) {
      e.texture = CreateStaging(e);
      // A slot whose texture cannot be made is cleared. The function returns 0 either way.
      if (!e.texture) e = StagingEntry{};
    }
  return 0;
}

int StagingTextureCount() {
  int n = 0;
  // Counts described slots, including those whose texture is released for now.
  for (const StagingEntry& e : gStaging) n += e.inUse ? 1 : 0;
  return n;
}

// ---- Creation and transfer ----

int TransferImageToGraph(const image::BaseImage* img, const image::BaseImage* alpha, Handle graph, int sourceX,
                         int sourceY) {
  GraphRecord* g = GraphOf(graph);
  if (!g || !img || !img->pixels || !HasDevice()) return -1;
  // Draws already queued are sent before the graph's textures change.
  FlushBatch();
  GraphImage* gi = g->image;
  image::BaseImage expanded{};
  if (img->colorData.format != image::kImageFormatPlain) {
    // The device offers no block-compressed texture: expand a copy to plain pixels.
    expanded = *img;
    const size_t bytes = image::ImageDataSize(img);
    expanded.pixels = VX_ALLOC(bytes);
    if (!expanded.pixels) return LogWrite(u"標準イメージ用のメモリ確保に失敗しました\n");
    std::memcpy(expanded.pixels, img->pixels, bytes);
    if (image::ExpandBlockCompressed(&expanded) < 0) {
      image::FreeImage(&expanded);
      return LogWrite(u"標準イメージ用のメモリ確保に失敗しました\n");
    }
    img = &expanded;
  }
  // The part of the image that the graph covers, cut to the image.
  int32_t w = g->width, h = g->height;
  // The start must lie inside the image. The covered part is then cut to the image; for example, a
  // 600-wide graph from a 500-wide image at sourceX 0 takes w = 500.
  if (sourceX < 0 || sourceY < 0 || sourceX >= img->width || sourceY >= img->height) {
    image::FreeImage(&expanded);
    return -1;
  }
  if (sourceX + w > img->width) w = img->width - sourceX;
  if (sourceY + h > img->height) h = img->height - sourceY;
  // An alpha image that is too small or not plain is dropped, and the transfer goes on without it.
  if (alpha && (!alpha->pixels || alpha->width < sourceX + w || alpha->height < sourceY + h ||
                alpha->colorData.format != image::kImageFormatPlain))
    alpha = nullptr;

  // Draw targets cannot be locked, so the whole part is converted once into a w x h system-memory
  // surface. Each tile then gets its overlap through UpdateSurface. If the lock fails, nothing is
  // copied but 0 is still returned.
  if (gi->format.drawValid) {
    // Render targets: through one system-memory surface and UpdateSurface.
    const D3DFORMAT format = Formats().format[gi->formatRole];
    image::ColorData cd{};
    IDirect3DSurface9* memory = nullptr;
    if (!FormatColorData(format, &cd) ||
        FAILED(Device().device->CreateOffscreenPlainSurface(static_cast<UINT>(w), static_cast<UINT>(h), format,
                                                            D3DPOOL_SYSTEMMEM, &memory, nullptr))) {
      image::FreeImage(&expanded);
      return LogWrite(u"画像転送用のシステムメモリテクスチャの作成に失敗しました\n");
    }
    D3DLOCKED_RECT locked{};
    if (memory->LockRect(&locked, nullptr, D3DLOCK_DISCARD) == 0) {
      const image::ImageRect src{sourceX, sourceY, sourceX + w, sourceY + h};
      image::ConvertPixels({.destPixels = locked.pBits, .destPitch = locked.Pitch, .destColor = &cd,
                            .srcPixels = img->pixels, .srcPitch = img->pitch, .srcColor = &img->colorData,
                            .alphaPixels = alpha ? alpha->pixels : nullptr, .alphaPitch = alpha ? alpha->pitch : 0,
                            .alphaColor = alpha ? &alpha->colorData : nullptr, .srcRect = &src});
      memory->UnlockRect();
      for (int32_t i = 0; i < gi->tileCount; ++i) {
        GraphTile& t = gi->tiles[i];
        const int32_t x0 = t.x > g->offsetX ? t.x : g->offsetX, y0 = t.y > g->offsetY ? t.y : g->offsetY;
        const int32_t x1 = t.x + t.usedWidth < g->offsetX + w ? t.x + t.usedWidth : g->offsetX + w;
        const int32_t y1 = t.y + t.usedHeight < g->offsetY + h ? t.y + t.usedHeight : g->offsetY + h;
        if (x0 >= x1 || y0 >= y1) continue;
        // part is in the system surface's coordinates, and at is the same spot inside the tile.
        const RECT part{x0 - g->offsetX, y0 - g->offsetY, x1 - g->offsetX, y1 - g->offsetY};
        const POINT at{x0 - t.x, y0 - t.y};
        if (FAILED(Device().device->UpdateSurface(memory, &part, t.surface, &at)))
          LogWrite(u"描画可能テクスチャへの画像の転送に失敗しました\n");
      }
    }
    memory->Release();
    image::FreeImage(&expanded);
    return 0;
  }

  for (int32_t i = 0; i < gi->tileCount; ++i) {
    GraphTile& t = gi->tiles[i];
    const int32_t x0 = t.x > g->offsetX ? t.x : g->offsetX, y0 = t.y > g->offsetY ? t.y : g->offsetY;
    const int32_t x1 = t.x + t.usedWidth < g->offsetX + w ? t.x + t.usedWidth : g->offsetX + w;
    const int32_t y1 = t.y + t.usedHeight < g->offsetY + h ? t.y + t.usedHeight : g->offsetY + h;
    if (x0 >= x1 || y0 >= y1 || !t.texture) continue;
    // Passing sourceX - offsetX makes a graph position plus this offset land on the matching image
    // pixel.
    TransferTile(gi, t, img, alpha, x0, y0, x1, y1, sourceX - g->offsetX, sourceY - g->offsetY);
  }
  image::FreeImage(&expanded);
  return 0;
}

Handle CreateGraph(const GraphSource& source) {
  if (!HasDevice()) return -1;
  WaitIfInactive();
  Handle graph = source.target;
  // With a target Handle, the existing graph is emptied and filled again in place, and graphs
  // still loading are refused.
  const bool fresh = graph == -1;
  if (fresh) {
    graph = AddHandle(&gGraphs, -1);
    if (graph < 0) return -1;
  } else {
    GraphRecord* old = GetRecordAs<GraphRecord>(&gGraphs, graph);
    if (!old || old->header.pendingLoads) return -1;
    ClearGraphContents(old);
  }
  // Only a Handle made here is deleted on failure. A reused Handle is left empty.
  auto fail = [&]() -> Handle {
    if (fresh) DeleteHandle(&gGraphs, graph);
    return -1;
  };
  const char16_t* name = source.fileName ? source.fileName : u"";
  image::BaseImage img{}, alpha{};
  bool ownImages = false, haveAlpha = false;
  image::ImageLoadParams params{};
  image::GetImageLoadParams(&params);
  if (source.kind == RestoreKind::File) {
    if (!source.fileName || !params.functions.Open) return fail();
    // The file is opened and closed only to log a missing file by name before decoding.
    FileHandle probe = params.functions.Open(source.fileName, 0, 1, 0);
    if (probe == 0) {
      LogWriteFormat(u"画像ファイル %s がありません", name);
      return fail();
    }
    params.functions.Close(probe);
  }
  if (source.kind == RestoreKind::Image) {
    if (!source.image || !source.image->pixels) return fail();
    // The caller's images are copied shallowly and not owned, so freeImages leaves them alone.
    img = *source.image;
    if (source.alphaImage && source.alphaImage->pixels) {
      alpha = *source.alphaImage;
      haveAlpha = true;
    }
  } else {
    const bool memory = source.kind == RestoreKind::Memory;
    const int loaded = image::LoadImageWithAlpha(&params, memory ? nullptr : source.fileName, source.data,
                                                 source.size, memory ? 1 : 0, source.alphaData, source.alphaSize,
                                                 memory ? (source.alphaData ? 1 : 2) : 0, 0, &img, &alpha);
    if (loaded < 0) {
      // Files that are no image would be tried as movies; movies are not built.
      LogWriteFormat(u"右記のグラフィックファイルのロードに失敗しました：%s \n", name);
      return fail();
    }
    ownImages = true;
    // A result of 0 means an alpha image was loaded as well. A positive result means the colour
    // image only.
    haveAlpha = loaded == 0;
  }
  auto freeImages = [&] {
    if (!ownImages) return;
    image::FreeImage(&img);
    image::FreeImage(&alpha);
  };
  if (img.width <= 0 || img.height <= 0 || img.width > kMaxGraphSide || img.height > kMaxGraphSide) {
    freeImages();
    LogWriteFormat(u"右記のグラフィックファイルの格納用グラフィック領域の作成に失敗しました：%s", name);
    return fail();
  }
  const bool hasAlpha = ImageHasAlpha(img) || haveAlpha;
  if (FillGraph(graph, img.width, img.height, hasAlpha, DecodeCompressedType(img), source.params) < 0) {
    freeImages();
    LogWriteFormat(u"右記のグラフィックファイルの格納用グラフィック領域の作成に失敗しました：%s", name);
    return fail();
  }
  // The transfer result is not checked: the graph exists even if its pixels could not be written.
  TransferImageToGraph(&img, haveAlpha ? &alpha : nullptr, graph, 0, 0);

  if (source.params.keepRestoreData) {
    auto* r = static_cast<RestoreSource*>(VX_ALLOC_ZEROED(sizeof(RestoreSource)));
    bool ok = r != nullptr;
    if (ok) {
      r->refCount = 1;
      r->kind = source.kind;
      r->flags = source.flag;
      if (source.kind == RestoreKind::File) {
        char16_t full[1024];
        // The full path is stored when ConvertFullPath succeeds, otherwise the given name.
        const char16_t* path = files::ConvertFullPath(source.fileName, full, 1024, nullptr) == 0 ? full : source.fileName;
        size_t n = 0;
        while (path[n]) ++n;
        r->fileName = static_cast<char16_t*>(VX_ALLOC((n + 1) * sizeof(char16_t)));
        ok = r->fileName != nullptr;
        if (ok) std::memcpy(r->fileName, path, (n + 1) * sizeof(char16_t));
        if (!ok) LogWrite(u"転送する画像ファイルのファイル名を保存するメモリ領域の確保に失敗しました\n");
      } else if (source.kind == RestoreKind::Memory) {
        r->data = VX_ALLOC(static_cast<size_t>(source.size));
        ok = r->data != nullptr;
        if (ok) {
          std::memcpy(r->data, source.data, static_cast<size_t>(source.size));
          r->size = source.size;
          if (source.alphaData && source.alphaSize > 0) {
            r->alphaData = VX_ALLOC(static_cast<size_t>(source.alphaSize));
            ok = r->alphaData != nullptr;
            if (ok) std::memcpy(r->alphaData, source.alphaData, static_cast<size_t>(source.alphaSize));
            r->alphaSize = source.alphaSize;
          }
        }
        if (!ok) LogWrite(u"転送する画像データを保存するメモリ領域の確保に失敗しました\n");
      } else {
        // An image source is copied deeply, since the caller keeps its own. The pixel copy uses
        // the smaller of the two data sizes.
        ok = image::AllocImage(img.width, img.height, &img.colorData, &r->image) == 0;
        if (ok) {
          std::memcpy(r->image.pixels, img.pixels, image::ImageDataSize(&img) < image::ImageDataSize(&r->image)
                                                       ? image::ImageDataSize(&img)
                                                       : image::ImageDataSize(&r->image));
          r->image.mipMapCount = img.mipMapCount;
        }
        if (ok && haveAlpha) {
          ok = image::AllocImage(alpha.width, alpha.height, &alpha.colorData, &r->alphaImage) == 0;
          if (ok) std::memcpy(r->alphaImage.pixels, alpha.pixels, image::ImageDataSize(&r->alphaImage));
          r->hasAlphaImage = ok;
        }
        if (!ok) LogWrite(u"転送する基本イメージを保存するメモリ領域の確保に失敗しました\n");
      }
    } else {
      LogWrite(source.kind == RestoreKind::File
                   ? u"転送する画像ファイルのファイル名を保存するメモリ領域の確保に失敗しました\n"
                   : u"転送する画像データを保存するメモリ領域の確保に失敗しました\n");
    }
    // Any failure frees the partial record. The graph then keeps no restore data and stays blank
    // after a device loss.
    if (r && !ok) {
      FreeRestoreSource(r);
      r = nullptr;
    }
    if (GraphRecord* g = GraphOf(graph)) g->restoreSource = r;
  }
  freeImages();
  // A new graph returns its Handle; a refill of an existing one returns 0.
  return fresh ? graph : 0;
}

Handle MakeGraphWithParams(const GraphCreateParams& params, int width, int height, int notUsed, int async) {
  // notUsed and async are ignored, and the graph never has an alpha channel.
  return MakeGraphOfFormat(params, width, height, false);
}

Handle MakeGraphOfFormat(const GraphCreateParams& params, int width, int height, bool hasAlpha) {
  if (!HasDevice()) return -1;
  if (width <= 0 || height <= 0 || width > kMaxGraphSide || height > kMaxGraphSide ||
      static_cast<int64_t>(width) * height > kMaxGraphPixels)
    return LogWriteFormat(u"作成できないグラフィックのサイズです %d x %d", width, height);
  WaitIfInactive();
  Handle graph = AddHandle(&gGraphs, -1);
  if (graph < 0) return -1;
  if (FillGraph(graph, width, height, hasAlpha, 0, params) < 0) {
    DeleteHandle(&gGraphs, graph);
    return -1;
  }
  return graph;
}

int TransferImageRectToGraph(const image::BaseImage* img, Handle graph, int x, int y, int width, int height) {
  GraphRecord* g = GraphOf(graph);
  if (!g || !img || !img->pixels || !HasDevice() || img->colorData.format != image::kImageFormatPlain) return -1;
  // Only graphs made here (offset 0) that are not draw targets take this path. The rectangle must
  // fit both the graph and the image.
  if (x < 0 || y < 0 || width <= 0 || height <= 0 || g->offsetX != 0 || g->offsetY != 0) return -1;
  if (x + width > g->width || x + width > img->width || y + height > g->height || y + height > img->height) return -1;
  GraphImage* gi = g->image;
  if (gi->format.drawValid) return -1;
  FlushBatch();
  for (int32_t i = 0; i < gi->tileCount; ++i) {
    GraphTile& t = gi->tiles[i];
    const int32_t x0 = t.x > x ? t.x : x, y0 = t.y > y ? t.y : y;
    const int32_t x1 = t.x + t.usedWidth < x + width ? t.x + t.usedWidth : x + width;
    const int32_t y1 = t.y + t.usedHeight < y + height ? t.y + t.usedHeight : y + height;
    if (x0 >= x1 || y0 >= y1 || !t.texture) continue;
    if (gi->format.managedPool) {
      // Graph and image coordinates match here, so the image offset is 0. TransferTile also
      // duplicates an edge the rectangle reaches.
      TransferTile(gi, t, img, nullptr, x0, y0, x1, y1, 0, 0);
      continue;
    }
    // A default-pool tile gets only the rectangle: a staging texture is shared by every
    // texture of its size, so the rest of it holds another graph's pixels.
    const D3DFORMAT format = Formats().format[gi->formatRole];
    image::ColorData cd{};
    if (!FormatColorData(format, &cd)) return -1;
    int entry = -1;
    IDirect3DTexture9* staging = TakeStagingTexture(t.textureWidth, t.textureHeight, gi->mipLevels, gi->formatRole, &entry);
    // A failure part-way leaves the tiles already handled updated.
    if (!staging) return -1;
    IDirect3DSurface9* from = nullptr;
    const RECT rect{x0 - t.x, y0 - t.y, x1 - t.x, y1 - t.y};
    D3DLOCKED_RECT locked{};
    if (FAILED(staging->GetSurfaceLevel(0, &from)) || FAILED(staging->LockRect(0, &locked, &rect, 0))) {
      if (from) from->Release();
      GiveBackStagingTexture(entry);
      return LogWrite(u"テクスチャのロックに失敗しました\n");
    }
    const image::ImageRect src{x0, y0, x1, y1};
    image::ConvertPixels({.destPixels = locked.pBits, .destPitch = locked.Pitch, .destColor = &cd,
                          .srcPixels = img->pixels, .srcPitch = img->pitch, .srcColor = &img->colorData,
                          .srcRect = &src, .alphaFromRed = gi->format.alphaFromRed});
    staging->UnlockRect(0);
    const POINT at{rect.left, rect.top};
    // Only the rectangle is copied, so the rest of the tile keeps its pixels.
    Device().device->UpdateSurface(from, &rect, t.surface, &at);
    from->Release();
    GiveBackStagingTexture(entry);
  }
  return 0;
}

// ---- Device loss ----

void ReleaseGraphTextures() {
  if (!gGraphs.initialised || gGraphs.live == 0) return;
  FlushBatch();
  // The Handle table is walked from lowest to highest. The GraphImage and tile layout stay, so
  // RecreateGraphTextures can make textures of the same sizes.
  for (int32_t i = gGraphs.lowest; i <= gGraphs.highest; ++i) {
    auto* g = reinterpret_cast<GraphRecord*>(gGraphs.table[i]);
    if (!g || !g->image) continue;
    for (int32_t k = 0; k < g->image->tileCount; ++k) ReleaseTile(g->image->tiles[k]);
  }
}

int RecreateGraphTextures() {
  if (!gGraphs.initialised || gGraphs.live == 0) return 0;
  int result = 0;
  for (int32_t i = gGraphs.lowest; i <= gGraphs.highest; ++i) {
    auto* g = reinterpret_cast<GraphRecord*>(gGraphs.table[i]);
    // A failure does not stop the walk, and the result is -1 if any graph failed.
    if (g && g->image && CreateImageTextures(g->image) < 0) result = -1;
  }
  return result;
}

int RestoreAllGraphs() {
  LogWrite(u"グラフィックを復帰します\n");
  if (!gGraphs.initialised || gGraphs.live == 0) {
    LogWrite(u"グラフィックの復帰が完了しました\n");
    return 0;
  }
  image::ImageLoadParams params{};
  image::GetImageLoadParams(&params);
  image::BaseImage img{}, alpha{};
  bool decoded = false, haveAlpha = false;
  const RestoreSource* last = nullptr;
  for (int32_t i = gGraphs.lowest; i <= gGraphs.highest; ++i) {
    auto* g = reinterpret_cast<GraphRecord*>(gGraphs.table[i]);
    if (!g || !g->image || !g->restoreSource) continue;
    const RestoreSource* r = g->restoreSource;
    // Stored images are transferred directly and do not disturb the cached decoded image.
    if (r->kind == RestoreKind::Image) {
      TransferImageToGraph(&r->image, r->hasAlphaImage ? &r->alphaImage : nullptr, g->header.handle, g->sourceX,
                           g->sourceY);
      continue;
    }
    // The last decode is reused when this graph shares its record, or the same file and flags. For
    // example, many graphs cut from one file in neighbouring slots decode it once; a match further
    // apart decodes it again.
    const bool same = decoded && last &&
                      (last == r || (r->kind == RestoreKind::File && last->kind == RestoreKind::File &&
                                     std::u16string_view(last->fileName) == std::u16string_view(r->fileName) &&
                                     last->flags == r->flags));
    if (!same) {
      if (decoded) {
        image::FreeImage(&img);
        image::FreeImage(&alpha);
      }
      const bool memory = r->kind == RestoreKind::Memory;
      int loaded = image::LoadImageWithAlpha(&params, memory ? nullptr : r->fileName, r->data, r->size,
                                             memory ? 1 : 0, r->alphaData, r->alphaSize,
                                             memory ? (r->alphaData ? 1 : 2) : 0, 0, &img, &alpha);
      decoded = loaded >= 0;
      haveAlpha = loaded == 0;
      // After a failed load nothing is cached, so the next graph loads again. Failures are logged
      // and skipped, and the function still returns 0.
      last = decoded ? r : nullptr;
      if (!decoded) {
        if (memory)
          LogWrite(u"メモリからの画像データのローができませんでした\n");
        else
          LogWriteFormat(u"ファイル:%s がロードできませんでした", r->fileName);
        continue;
      }
    }
    TransferImageToGraph(&img, haveAlpha ? &alpha : nullptr, g->header.handle, g->sourceX, g->sourceY);
  }
  if (decoded) {
    image::FreeImage(&img);
    image::FreeImage(&alpha);
  }
  LogWrite(u"グラフィックの復帰が完了しました\n");
  return 0;
}

}  // namespace vx::graphics

// ---- Public operations ----

Handle LoadGraph(const char16_t* fileName, int flag) {
  using namespace vx::graphics;
  const vx::platform::TraceLoadScope traced(vx::platform::TraceLoad::Image);
  if (!HasDevice()) return LogWrite(u"グラフィック機能が初期化されていないため画像を読み込めません\n");
  if (!fileName) return -1;
  GraphSource source{};
  source.kind = RestoreKind::File;
  source.fileName = fileName;
  source.target = -1;
  // The current creation settings are copied into the request, and flag is kept in the restore
  // data and compared when restoring.
  source.params = CreateParams();
  source.flag = flag;
  return CreateGraph(source);
}

Handle MakeGraph(int width, int height, int notUsed) {
  using namespace vx::graphics;
  if (!HasDevice()) return LogWrite(u"グラフィック機能が初期化されていないためグラフィックを作成できません\n");
  return MakeGraphWithParams(CreateParams(), width, height, notUsed, 0);
}

int DeleteGraph(Handle graph) {
  using namespace vx::graphics;
  if (!Initialised()) return -1;
  // An unknown Handle returns -1 before any flush.
  if (!vx::GetHandleRecord(&GraphHandles(), graph)) return -1;
  // Queued draws go out before DeleteGraphRecord releases the graph's textures.
  vx::graphics::FlushBatch();
  return vx::DeleteHandle(&GraphHandles(), graph);
}

int DeleteAllGraphs(int) {
  using namespace vx::graphics;
  if (!Initialised()) return 0;
  vx::graphics::FlushBatch();
  // Every graph goes through DeleteGraphRecord. The result is 0 even when the layer is not
  // initialised.
  vx::DeleteAllHandles(&GraphHandles(), nullptr);
  return 0;
}

int GetGraphSize(Handle graph, int* width, int* height) {
  using namespace vx::graphics;
  // Loading or empty graphs fail. Either output pointer may be null.
  GraphRecord* g = GraphOf(graph);
  if (!g) return -1;
  if (width) *width = g->width;
  if (height) *height = g->height;
  return 0;
}
