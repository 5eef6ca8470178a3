// Inside the graphics layer: the device record and the texture format table, graph records
// and their textures, the drawing settings, the state cache and vertex batches, the draw
// targets and the mask layer, shared by the files of engine/graphics. The public
// operations are declared in vexil.h; what the lifecycle and the tests call is here.
#pragma once

#include <cstdint>

#include "core/handle.h"
#include "graphics/d3d9/d3d9.h"
#include "image/base_image.h"
#include "platform/libraries.h"
#include "vexil.h"

namespace vx::graphics {

// ---- The screen and the window graphics presents into (device.cpp) ----

// The screen graphics draws. The public settings store it before start-up; a screen-mode
// change replaces it. 0 for width, height and colour bits means 640, 480 and 16.
struct ScreenMode {
  int32_t width, height, colourBits, refreshRate;
  bool lowResEmulation;  // full screen at 320 x 240: drawn at 640 x 480, shown from its corner
};
ScreenMode& Screen();

// Where the device presents. The runtime, which makes the window and switches between a
// window and the whole screen, keeps this up to date. All zero at program start.
struct WindowOutput {
  VexilWindow* window;  // null: no window, nothing is shown
  bool windowed;        // in a window rather than on the whole screen
  int32_t scale;        // windowed: the window shows the surface this many times larger (0 read as 1)
};
WindowOutput& Output();
VexilWindow* MainWindow();
bool Windowed();
int WindowScale();  // the scale in effect: 1 on the whole screen

// The drawing surface's size: the screen size with 0 read as 640 x 480, and 640 x 480
// under low-resolution emulation. The shown size is 320 x 240 there.
int SurfaceWidth();
int SurfaceHeight();
int ShownWidth();
int ShownHeight();

// The system functions the device set-up uses, resolved from the system's libraries by the
// runtime's library table (graphics cannot reach that table): the component factory of
// "ole32.dll" and the desktop compositor switch of "dwmapi.dll". Null: not there.
struct GraphicsHooks {
  platform::CoCreateInstanceFunction coCreateInstance;
  int32_t (*dwmEnableComposition)(uint32_t enable);
};
void SetGraphicsHooks(const GraphicsHooks& hooks);

// Blocks while the application is inactive (every public drawing operation starts so).
void WaitIfInactive();

// ---- Device (device.cpp) ----

enum TextureFormatRole : int {
  kColour16, kColour32, kAlpha16, kAlpha32, kAlphaTest16, kAlphaTest32,
  kDxt1, kDxt2, kDxt3, kDxt4, kDxt5,
  kTarget16, kTarget32, kTargetAlpha32, kTargetAbgr16I, kTargetAbgr16F, kTargetAbgr32F,
  kTarget1Ch8I, kTarget1Ch16I, kTarget1Ch16F, kTarget1Ch32F,
  kTarget2Ch8I, kTarget2Ch16I, kTarget2Ch16F, kTarget2Ch32F,
  kScreenTarget, kScreenAlphaTest, kZBuffer,
  kTextureFormatRoleCount
};

struct TextureFormatTable {
  d3d9::D3DFORMAT format[kTextureFormatRoleCount];
};

struct DeviceCapsSummary {
  int32_t maxTextureWidth, maxTextureHeight, maxTextureSize;
  bool pow2Required, nonPow2Conditional, squareOnly, tempRegister, blendOpSupported;
  int32_t renderTargetCount;
};

struct GraphicsDevice {
  platform::SystemLibrary* module;  // "d3d9.dll", whose factories are the software device's
  d3d9::IDirectDraw7* directDraw;
  d3d9::IDirect3D9* direct3d;
  d3d9::IDirect3D9Ex* direct3dEx;
  d3d9::IDirect3DDevice9* device;
  d3d9::IDirect3DSurface9* backBuffer;
  d3d9::IDirect3DSurface9* subBackBuffer;
  d3d9::IDirect3DSwapChain9* swapChain;
  d3d9::IDirect3DSurface9* zBuffer;
  bool hardwarePath, exDisabled, sceneOpen;
  bool vs20, ps20, programmableShaders;
  bool useBackBufferLock;
  int64_t vblankPeriod;  // microseconds, -1 when not measured
  uint64_t lastVBlankTime;
  d3d9::D3DCAPS9 caps;
  DeviceCapsSummary summary;
  d3d9::D3DFORMAT backBufferFormat;
  bool dwmDisabled;  // composition switched off by the engine
  bool displayModeChanged;
};

GraphicsDevice& Device();
TextureFormatTable& Formats();
// Whether InitGraphics has run (and TermGraphics not yet).
bool Initialised();
// A usable device: initialised with the Direct3D path.
bool HasDevice();
bool WaitVSyncSetting();

int InitGraphics();
int TermGraphics();
int CreateDirect3D();
int CreateFactory();
int CreateDevice9();
int CreateZBuffer();
// Measures the refresh period; on the machine's clock in the background, taken by
// FinishVBlankMeasurement (which the first flip, WaitVBlank and the device's end call).
void MeasureVBlankPeriod();
// FlipScreen's work: presents the back buffer to the window (also for repaints).
int PresentBackBuffer();
void FinishVBlankMeasurement();
// Whether a measurement runs in the background and has not been taken yet.
bool VBlankMeasurementPending();
void WaitVBlank();
// Full screen losing the focus: the resources a lost device invalidates are let go.
void ReleaseDeviceResources();
void ReleaseDirect3D();
void OpenScene();
void CloseScene();
// The name a log line gives a format ("D3DFMT_X8R8G8B8").
const char16_t* FormatName(d3d9::D3DFORMAT format);
// How a texture format's pixels map to channels, for ConvertPixels. False for formats
// that are not plain 16- or 32-bit colour.
bool FormatColorData(d3d9::D3DFORMAT format, image::ColorData* cd);
// Test hook: pretend the device has no blend operation (subtract is then emulated).
void SetBlendOpSupportForTesting(bool supported);

// ---- Graphs (graphs.cpp) ----

struct GraphTile {
  d3d9::IDirect3DTexture9* texture;
  d3d9::IDirect3DSurface9* surface;          // level 0
  d3d9::IDirect3DSurface9* multisampleSurface;  // always null here
  d3d9::IDirect3DSurface9* depth;            // render targets larger than the screen only
  int32_t x, y;
  int32_t usedWidth, usedHeight;
  int32_t textureWidth, textureHeight;
};

struct GraphFormat {
  uint8_t textureBased, hasAlpha, drawValid, softwareOnly, managedPool, compressedType, mipLevels, colourKey;
  uint8_t floatChannels, colourBits, channelCount, channelBits, alphaFromRed, palette, multisampleType,
      multisampleQuality;
};

struct GraphImage {
  int32_t refCount;
  int32_t formatRole;
  GraphFormat format;
  uint32_t transparentColour;
  int32_t width, height;
  int32_t ownDepth;
  int32_t mipLevels;
  int32_t tileCount;
  GraphTile tiles[1];  // tileCount of them
};

struct DrawTileCorner {
  float x, y, u, v;
};

struct DrawTile {
  int32_t destX, destY;
  int32_t srcX, srcY;
  int32_t w, h;
  DrawTileCorner corners[4];  // top-left, top-right, bottom-left, bottom-right
  uint8_t cornerFlags[4];
  GraphTile* tile;
};

enum class RestoreKind : int32_t { File, Memory, Image };

struct RestoreSource {
  int32_t refCount;
  RestoreKind kind;
  char16_t* fileName;
  image::BaseImage image, alphaImage;
  bool hasAlphaImage;
  void* data;
  int32_t size;
  void* alphaData;
  int32_t alphaSize;
  int32_t flags;
};

struct GraphRecord {
  HandleRecord header;
  int32_t* deletedNotify;
  int32_t movieHandle;
  RestoreSource* restoreSource;
  int32_t sourceX, sourceY;
  GraphImage* image;
  int32_t offsetX, offsetY;
  int32_t width, height;
  void* extra1;
  void* extra2;
  int32_t drawTileCount;
  DrawTile drawTiles[4];  // drawTileCount of them; the record grows when more are needed
};

struct GraphCreateParams {
  uint32_t transparentColour;
  int32_t colourBits;
  bool useTransparentColour;
  bool managedPool;
  int32_t mipLevels;
  int32_t maxTextureSizeOverride;
  bool keepRestoreData;
  bool drawValid;
  bool renderTargetAlpha;
  bool floatChannels;
  int32_t channelCount, channelBits;
};
// The creation settings now in force (no operation of this program changes them).
GraphCreateParams& CreateParams();

// What CreateGraph makes a graph from.
struct GraphSource {
  RestoreKind kind;
  const char16_t* fileName;
  const void* data;
  int32_t size;
  const void* alphaData;
  int32_t alphaSize;
  const image::BaseImage* image;
  const image::BaseImage* alphaImage;
  Handle target;  // -1: a new Handle
  GraphCreateParams params;
  int32_t flag;
};

HandleManager& GraphHandles();
// The record of a valid graph Handle that is not being loaded, or null.
GraphRecord* GraphOf(Handle graph);
int InitGraphHandleType();
int TermGraphHandleType();

Handle CreateGraph(const GraphSource& source);
Handle MakeGraphWithParams(const GraphCreateParams& params, int width, int height, int notUsed, int async);
int TransferImageToGraph(const image::BaseImage* image, const image::BaseImage* alphaImage, Handle graph,
                         int sourceX, int sourceY);
// An empty graph of the size: with an alpha channel, or else keyed by the settings' transparent colour.
Handle MakeGraphOfFormat(const GraphCreateParams& params, int width, int height, bool hasAlpha);
// Copies the rectangle (x, y, width, height) of the image into the same place of the graph
// (a graph made here, not a part of another). 0 or -1.
int TransferImageRectToGraph(const image::BaseImage* image, Handle graph, int x, int y, int width, int height);
int RestoreAllGraphs();
// Releases / re-creates the Direct3D textures of every graph (device loss).
void ReleaseGraphTextures();
int RecreateGraphTextures();

// Cuts one side of S pixels into texture sizes (limit C); returns the count written.
int DivideTextureSide(int32_t side, int32_t limit, bool renderTarget, bool pow2Required, bool nonPow2Conditional,
                      int32_t* out, int capacity);

// The staging textures that fill default-pool textures.
d3d9::IDirect3DTexture9* TakeStagingTexture(int width, int height, int levels, int formatRole, int* entry);
void GiveBackStagingTexture(int entry);
void ReleaseStagingTextures(bool forget);
int RecreateStagingTextures();
int StagingTextureCount();

// ---- Drawing (draw.cpp) ----

struct DrawSettings {
  int32_t blendMode, blendParam;
  uint8_t drawBright[3];
  int32_t sampleFilter;
  int32_t clipLeft, clipTop, clipRight, clipBottom;
  float clipLeftF, clipTopF, clipRightF, clipBottomF;
  bool clipEmpty;
  int32_t requestedClip[4];
  float drawZ;
  int32_t maxAnisotropy;
  bool use2DZ;
  Handle blendGraph;
};
DrawSettings& Settings();
void ResetDrawSettings();

// Direct3D set-up for drawing: batch arrays, default states, first scene.
int SetupDrawing();
void ReleaseDrawing();
// Writes every cached render, sampler and texture-stage state to the device again.
void WriteAllCachedStates();
// Forgets what the cache knows (a new device): the next writes go through.
void ForgetCachedStates();
int FlushBatch();
// BlitGraphRect's result (transparent, unturned) without touching the viewport: the part's
// quads are cut to it, so many small parts of one texture batch together. 0 or -1.
int DrawGraphPart(Handle graph, int x, int y, int srcX, int srcY, int width, int height);
// Draw-call counter for tests (DrawPrimitiveUP calls made by the batch).
uint64_t DrawCallCount();

// Cached state writes (each change flushes the batch first).
void SetRenderStateCached(d3d9::D3DRENDERSTATETYPE state, uint32_t value);
void SetSamplerStateCached(uint32_t sampler, d3d9::D3DSAMPLERSTATETYPE type, uint32_t value);
void SetStageStateCached(uint32_t stage, d3d9::D3DTEXTURESTAGESTATETYPE type, uint32_t value);
void SetTextureCached(uint32_t stage, d3d9::IDirect3DTexture9* texture);
void SetFvfCached(uint32_t fvf);
// The draw state of the last blit no longer holds (something set states directly).
void InvalidateDrawState();
// A texture is about to be released: pending draws go out and no stage keeps it bound.
void ForgetTexture(d3d9::IDirect3DTexture9* texture);
// The record of what a stage has bound is dropped (the next bind writes through).
void ForgetStageTexture(uint32_t stage);
// The device's viewport is no longer known (a render target change reset it).
void ForgetViewport();
// Viewport and scissor from the clip rectangle (after a target change).
void ApplyClipViewport();

// ---- Draw targets (target.cpp) ----

struct TargetState {
  int32_t renderTargets[16];
  d3d9::IDirect3DSurface9* surfaces[16];
  int32_t targetWidth, targetHeight;
  Handle depthGraph;  // -1: the screen's Z buffer
  bool frontTimerArmed;
};
TargetState& Targets();
void ResetTargets();

// The device's steps of the sequences the runtime runs (engine/runtime/sequences.cpp).
// A restore after a device loss: release (keeping the drawing settings and the target),
// make the device and everything on it again, then put the settings back.
struct DeviceRestore {
  DrawSettings settings;
  int32_t target;
};
DeviceRestore ReleaseForRestore();
int RecreateDevice(const DeviceRestore& saved);  // -1 (logged) when the device cannot be made
void FinishRestore(const DeviceRestore& saved);
// A screen-mode change: the mode asked for (-1 keeps a value; 320 x 240 full screen is
// emulated), false when nothing changes and the change is not forced...
bool PlanScreenMode(int width, int height, int colourBits, int force, int refreshRate, ScreenMode* want);
// ...the device taken down and made again for it, falling back to 320 x 240 shown from a
// 640 x 480 screen (for 320 x 240), then the old mode, then 640 x 480 x 16 (a fatal error
// when even that fails)...
void ReopenScreen(const ScreenMode& want);
// ...and the draw target chosen again (graphs went with the old device).
void SelectTargetAfterModeChange(int32_t target);

// The surface that draws to the current target really go to (not the mask screen).
d3d9::IDirect3DSurface9* RealTargetSurface();
// Whether a draw target value names the screen (front, back, or the emulated buffers).
bool IsScreenTarget(int target);
// Binds the target's surface or the given one as render target 0, with its depth surface.
void BindRenderTarget(d3d9::IDirect3DSurface9* surface);
// Graph deletion: slots that select the graph fall back.
void ForgetTargetGraph(Handle graph);
int SetRenderTargetSlot(int slot, Handle graph);
int RepaintFromBackBuffer();
// Whether a presentation is under way (the runtime's wait for activity lets it finish).
bool Presenting();
// The front screen timer's expiry (WM_TIMER with kFrontScreenTimerId).
void FrontScreenTimer();
constexpr uintptr_t kFrontScreenTimerId = 0x7fff;
// Installs the layer's present sink into the device (the platform window, then the observer).
void InstallPresentSink();
using PresentObserver = int (*)(void* context, const d3d9::PresentFrame& frame);
void SetPresentObserver(PresentObserver observer, void* context);
// Locks a rectangle of a draw target into a BaseImage description.
int LockDrawTargetImage(const VexilRect* rect, int target, int readOnly, int tile, image::BaseImage* out);

// ---- Mask layer (mask.cpp) ----

int InitMask();
int TermMask();
bool MaskActive();
bool MaskDrawing();
// The mask screen surface while the layer routes draws, else null.
d3d9::IDirect3DSurface9* MaskScreen();
void MaskPrepare(int32_t left, int32_t top, int32_t right, int32_t bottom);
void MaskFinish(int32_t left, int32_t top, int32_t right, int32_t bottom);
// For tests: blits under the mask always draw on the copy of the target and write it back
// through the mask, as when the target is a graph.
void SetMaskCopyThroughOnly(bool on);
// Device loss: release the layer's surfaces / create them again.
void ReleaseMaskSurfaces();
int RestoreMaskSurfaces();
// A copy of the mask buffer's byte at (x, y), for tests; -1 without a buffer.
int MaskBufferByte(int x, int y);

}  // namespace vx::graphics
