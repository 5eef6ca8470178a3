// The software Direct3D 9 device: factory, device, textures, surfaces and the swap chain,
// with the operations the graphics code calls under their usual names. Everything draws in
// memory; Present hands the back buffer to a present sink (the platform window's blit, or a
// test's capture). Objects are reference counted: Release drops one reference.
#pragma once

#include <cstddef>
#include <cstdint>

#include "graphics/d3d9/d3d9_types.h"

namespace vx::d3d9 {

struct SurfaceStore;
struct DeviceState;
struct ObjectMaker;

// Common base: a reference count, and destruction through the engine allocator at zero.
class D3DObject {
 public:
  virtual uint32_t AddRef();
  virtual uint32_t Release();

 protected:
  D3DObject() = default;
  virtual ~D3DObject() = default;
  D3DObject(const D3DObject&) = delete;
  D3DObject& operator=(const D3DObject&) = delete;
  uint32_t refs_ = 1;
};

class IDirect3DTexture9;

// A rectangle of pixels: a texture level, a render target, an off-screen plain surface,
// the back buffer or a depth buffer.
class IDirect3DSurface9 : public D3DObject {
 public:
  // A texture level lives and dies with its texture: references go to the texture.
  uint32_t AddRef() override;
  uint32_t Release() override;
  HRESULT GetDesc(D3DSURFACE_DESC* desc);
  // Maps the rectangle (null: everything) for the CPU. Refused for surfaces that cannot be
  // locked (render targets made without lockable, default-pool textures that are not
  // dynamic, depth buffers), for a lock already held, and for rectangles outside.
  HRESULT LockRect(D3DLOCKED_RECT* locked, const RECT* rect, DWORD flags);
  HRESULT UnlockRect();

  // The surface's memory, with a clear still owed to it written first: what every user of
  // the pixels takes.
  vx::d3d9::SurfaceStore* Store();
  // The same without writing an owed clear: for the surface's size and kind, and for a draw
  // that first decides whether it overwrites the whole clear (DrawVertices).
  vx::d3d9::SurfaceStore* StoreAsIs() { return store_; }

 private:
  friend struct vx::d3d9::DeviceState;
  friend class IDirect3DTexture9;
  friend class IDirect3DDevice9;
  friend class IDirect3DSwapChain9;
  IDirect3DSurface9() = default;
  friend struct vx::d3d9::ObjectMaker;
  ~IDirect3DSurface9() override;
  vx::d3d9::SurfaceStore* store_ = nullptr;
  IDirect3DTexture9* container_ = nullptr;  // not counted
};

// A texture with one or more levels.
class IDirect3DTexture9 : public D3DObject {
 public:
  uint32_t GetLevelCount();
  HRESULT GetLevelDesc(UINT level, D3DSURFACE_DESC* desc);
  // The level's surface, with one more reference on the texture.
  HRESULT GetSurfaceLevel(UINT level, IDirect3DSurface9** surface);
  HRESULT LockRect(UINT level, D3DLOCKED_RECT* locked, const RECT* rect, DWORD flags);
  HRESULT UnlockRect(UINT level);

  IDirect3DSurface9* Level(UINT level) { return level < levelCount_ ? levels_[level] : nullptr; }

 private:
  friend class IDirect3DDevice9;
  IDirect3DTexture9() = default;
  friend struct vx::d3d9::ObjectMaker;
  ~IDirect3DTexture9() override;
  static constexpr UINT kMaxLevels = 15;
  IDirect3DSurface9* levels_[kMaxLevels] = {};
  UINT levelCount_ = 0;
};

class IDirect3DDevice9;

// The chain of the back buffer and the window; Present goes through it.
class IDirect3DSwapChain9 : public D3DObject {
 public:
  // Hands the source rectangle of the back buffer (null: all of it) to the present sink
  // with the destination rectangle (null: the same size at the origin) and the window
  // (null: the device window). Waits for the vertical blank first under interval ONE.
  HRESULT Present(const RECT* source, const RECT* destination, HWND window, const void* dirtyRegion,
                  DWORD flags);
  HRESULT GetBackBuffer(UINT index, D3DBACKBUFFER_TYPE type, IDirect3DSurface9** surface);
  HRESULT GetPresentParameters(D3DPRESENT_PARAMETERS* parameters);

 private:
  friend class IDirect3DDevice9;
  IDirect3DSwapChain9() = default;
  friend struct vx::d3d9::ObjectMaker;
  ~IDirect3DSwapChain9() override;
  IDirect3DDevice9* device_ = nullptr;  // not counted: the device owns the chain
  IDirect3DSurface9* backBuffer_ = nullptr;
  D3DPRESENT_PARAMETERS parameters_{};
};

// The device: resources, states, drawing of pre-transformed vertices and presentation.
class IDirect3DDevice9 : public D3DObject {
 public:
  HRESULT TestCooperativeLevel();
  // Re-creates the back buffer from new parameters and returns a lost device to work.
  HRESULT Reset(D3DPRESENT_PARAMETERS* parameters);
  HRESULT GetDeviceCaps(D3DCAPS9* caps);
  HRESULT GetBackBuffer(UINT swapChain, UINT index, D3DBACKBUFFER_TYPE type, IDirect3DSurface9** surface);
  HRESULT GetSwapChain(UINT swapChain, IDirect3DSwapChain9** chain);
  HRESULT SetDialogBoxMode(BOOL enable);

  HRESULT CreateTexture(UINT width, UINT height, UINT levels, DWORD usage, D3DFORMAT format, D3DPOOL pool,
                        IDirect3DTexture9** texture, void* sharedHandle);
  HRESULT CreateRenderTarget(UINT width, UINT height, D3DFORMAT format, D3DMULTISAMPLE_TYPE multiSample,
                             DWORD multisampleQuality, BOOL lockable, IDirect3DSurface9** surface,
                             void* sharedHandle);
  HRESULT CreateDepthStencilSurface(UINT width, UINT height, D3DFORMAT format, D3DMULTISAMPLE_TYPE multiSample,
                                    DWORD multisampleQuality, BOOL discard, IDirect3DSurface9** surface,
                                    void* sharedHandle);
  HRESULT CreateOffscreenPlainSurface(UINT width, UINT height, D3DFORMAT format, D3DPOOL pool,
                                      IDirect3DSurface9** surface, void* sharedHandle);

  // Copies every level of a system-memory texture into a default-pool texture.
  HRESULT UpdateTexture(IDirect3DTexture9* source, IDirect3DTexture9* destination);
  // Copies a rectangle of a system-memory surface to a point of a default-pool surface.
  HRESULT UpdateSurface(IDirect3DSurface9* source, const RECT* sourceRect, IDirect3DSurface9* destination,
                        const POINT* destinationPoint);
  // Scaled copy between default-pool surfaces, with point or linear filtering.
  HRESULT StretchRect(IDirect3DSurface9* source, const RECT* sourceRect, IDirect3DSurface9* destination,
                      const RECT* destinationRect, D3DTEXTUREFILTERTYPE filter);
  // Copies a render target into a system-memory surface of the same size and format.
  HRESULT GetRenderTargetData(IDirect3DSurface9* renderTarget, IDirect3DSurface9* destination);
  HRESULT ColorFill(IDirect3DSurface9* surface, const RECT* rect, D3DCOLOR color);

  HRESULT SetRenderTarget(DWORD index, IDirect3DSurface9* surface);
  HRESULT GetRenderTarget(DWORD index, IDirect3DSurface9** surface);
  HRESULT SetDepthStencilSurface(IDirect3DSurface9* surface);
  HRESULT GetDepthStencilSurface(IDirect3DSurface9** surface);
  HRESULT SetViewport(const D3DVIEWPORT9* viewport);
  HRESULT GetViewport(D3DVIEWPORT9* viewport);
  HRESULT SetScissorRect(const RECT* rect);

  HRESULT BeginScene();
  HRESULT EndScene();
  HRESULT Clear(DWORD count, const D3DRECT* rects, DWORD flags, D3DCOLOR color, float z, DWORD stencil);
  HRESULT Present(const RECT* source, const RECT* destination, HWND window, const void* dirtyRegion);

  HRESULT SetRenderState(D3DRENDERSTATETYPE state, DWORD value);
  HRESULT GetRenderState(D3DRENDERSTATETYPE state, DWORD* value);
  HRESULT SetSamplerState(DWORD sampler, D3DSAMPLERSTATETYPE type, DWORD value);
  HRESULT GetSamplerState(DWORD sampler, D3DSAMPLERSTATETYPE type, DWORD* value);
  HRESULT SetTextureStageState(DWORD stage, D3DTEXTURESTAGESTATETYPE type, DWORD value);
  HRESULT GetTextureStageState(DWORD stage, D3DTEXTURESTAGESTATETYPE type, DWORD* value);
  HRESULT SetTexture(DWORD stage, IDirect3DTexture9* texture);
  HRESULT SetFVF(DWORD fvf);
  HRESULT GetFVF(DWORD* fvf);
  // Transforms are kept for 3D code; the pre-transformed vertices drawn here ignore them.
  HRESULT SetTransform(D3DTRANSFORMSTATETYPE state, const D3DMATRIX* matrix);
  HRESULT GetTransform(D3DTRANSFORMSTATETYPE state, D3DMATRIX* matrix);
  // Programmable shaders do not exist here: only null is accepted.
  HRESULT SetVertexShader(void* shader);
  HRESULT SetPixelShader(void* shader);
  // Draws primitiveCount primitives of pre-transformed vertices read with the given stride.
  HRESULT DrawPrimitiveUP(D3DPRIMITIVETYPE type, UINT primitiveCount, const void* vertices, UINT stride);

  // Test and diagnosis hooks (no counterpart on the platform the engine was designed for).
  enum class LostState { Working, Lost, NotReset };
  // Moves the device into a state: Lost (TestCooperativeLevel and Present report
  // D3DERR_DEVICELOST), NotReset (D3DERR_DEVICENOTRESET, Reset brings it back) or Working.
  void SetLostStateForTesting(LostState state);
  // Draws with the plain per-pixel reference rasteriser instead of the span fast paths.
  void UseReferenceRasterizer(bool on);

  bool IsEx() const;
  vx::d3d9::DeviceState* State() { return state_; }

 protected:
  friend class IDirect3D9;
  friend class IDirect3D9Ex;
  friend class IDirect3DSwapChain9;
  IDirect3DDevice9() = default;
  friend struct vx::d3d9::ObjectMaker;
  ~IDirect3DDevice9() override;
  HRESULT PresentFrom(IDirect3DSwapChain9* chain, const RECT* source, const RECT* destination, HWND window);
  vx::d3d9::DeviceState* state_ = nullptr;
};

class IDirect3DDevice9Ex : public IDirect3DDevice9 {
 public:
  // How many frames the device may queue ahead; 1 to 16. The software device never queues.
  HRESULT SetMaximumFrameLatency(UINT frames);
  HRESULT GetMaximumFrameLatency(UINT* frames);
  HRESULT CheckDeviceState(HWND window);

 private:
  friend class IDirect3D9Ex;
  IDirect3DDevice9Ex() = default;
  friend struct vx::d3d9::ObjectMaker;
};

// The factory: adapter 0 is the platform desktop.
class IDirect3D9 : public D3DObject {
 public:
  UINT GetAdapterCount();
  HRESULT GetAdapterDisplayMode(UINT adapter, D3DDISPLAYMODE* mode);
  UINT GetAdapterModeCount(UINT adapter, D3DFORMAT format);
  HRESULT EnumAdapterModes(UINT adapter, D3DFORMAT format, UINT index, D3DDISPLAYMODE* mode);
  HRESULT GetAdapterIdentifier(UINT adapter, DWORD flags, D3DADAPTER_IDENTIFIER9* identifier);
  HRESULT GetDeviceCaps(UINT adapter, D3DDEVTYPE type, D3DCAPS9* caps);
  HRESULT CheckDeviceFormat(UINT adapter, D3DDEVTYPE type, D3DFORMAT adapterFormat, DWORD usage,
                            D3DRESOURCETYPE resourceType, D3DFORMAT checkFormat);
  HRESULT CheckDepthStencilMatch(UINT adapter, D3DDEVTYPE type, D3DFORMAT adapterFormat,
                                 D3DFORMAT renderTargetFormat, D3DFORMAT depthFormat);
  HRESULT CreateDevice(UINT adapter, D3DDEVTYPE type, HWND window, DWORD behaviourFlags,
                       D3DPRESENT_PARAMETERS* parameters, IDirect3DDevice9** device);

 protected:
  friend IDirect3D9* Direct3DCreate9(UINT sdkVersion);
  friend HRESULT Direct3DCreate9Ex(UINT sdkVersion, class IDirect3D9Ex** factory);
  IDirect3D9() = default;
  friend struct vx::d3d9::ObjectMaker;
  HRESULT BuildDevice(IDirect3DDevice9* device, UINT adapter, D3DDEVTYPE type, HWND window, DWORD flags,
                      D3DPRESENT_PARAMETERS* parameters, bool ex);
};

class IDirect3D9Ex : public IDirect3D9 {
 public:
  HRESULT CreateDeviceEx(UINT adapter, D3DDEVTYPE type, HWND window, DWORD behaviourFlags,
                         D3DPRESENT_PARAMETERS* parameters, D3DDISPLAYMODEEX* fullscreenMode,
                         IDirect3DDevice9Ex** device);

 private:
  friend HRESULT Direct3DCreate9Ex(UINT sdkVersion, IDirect3D9Ex** factory);
  IDirect3D9Ex() = default;
  friend struct vx::d3d9::ObjectMaker;
};

// Factories. The Ex factory exists unless switched off (vx::d3d9::SetExFactoryAvailable);
// then it returns D3DERR_NOTAVAILABLE and leaves *factory null.
IDirect3D9* Direct3DCreate9(UINT sdkVersion);
HRESULT Direct3DCreate9Ex(UINT sdkVersion, IDirect3D9Ex** factory);

// The vertical-blank wait of the display (DirectDraw's only use in the engine).
class IDirectDraw7 : public D3DObject {
 public:
  HRESULT Initialize(void* guid);
  HRESULT SetCooperativeLevel(HWND window, DWORD flags);
  // Sleeps until the display's next refresh (60 Hz when the platform does not know).
  HRESULT WaitForVerticalBlank(DWORD flags, void* event);

 private:
  friend HRESULT CreateDirectDraw7(IDirectDraw7** object);
  IDirectDraw7() = default;
  friend struct vx::d3d9::ObjectMaker;
  bool initialised_ = false;
};
HRESULT CreateDirectDraw7(IDirectDraw7** object);


// One presented frame: the back buffer's pixels (rows of pitch bytes), the rectangle of them
// to show and where in the window it goes (scaled when the sizes differ).
struct PresentFrame {
  const void* pixels;
  int32_t pitch;
  D3DFORMAT format;
  uint32_t width, height;  // of the whole back buffer
  RECT source;
  RECT destination;
  HWND window;
};
// Receives frames from Present; returns 0, or -1 when the frame could not be shown (Present
// then fails). Called on the thread that presents.
using PresentSinkFunction = int (*)(void* context, const PresentFrame& frame);
// Memory the window lends the back buffer to be drawn in, so that presenting needs no copy
// (the sink shows the frame where it is). Null pixels: none.
struct LentMemory {
  uint8_t* pixels = nullptr;
  int32_t pitch = 0;
};
// Asked after each Present that showed the whole back buffer one to one, for the window it
// went to: memory for a back buffer of this size and format, or none.
using LendFunction = LentMemory (*)(void* context, HWND window, uint32_t width, uint32_t height, D3DFORMAT format);
// Installs the sink (null: frames are dropped, Present still succeeds) and the lender (null:
// back buffers keep memory of their own).
void SetPresentSink(PresentSinkFunction sink, void* context, LendFunction lend = nullptr);
// Gives lent memory back: the back buffer drawn in it copies its pixels to memory of its
// own and leaves it. The lender calls this before the memory goes.
void ReturnLentMemory(const void* pixels);

// Whether Direct3DCreate9Ex offers the Ex factory (on by default).
void SetExFactoryAvailable(bool available);

// Test hook: answers of a driver unlike this device, to reach the paths other drivers
// take. A default-made DriverQuirks restores the device's own answers.
struct DriverQuirks {
  int failDeviceCreations = 0;     // the next this many CreateDevice / CreateDeviceEx calls fail
  bool zeroMaxTextureSize = false; // the caps report MaxTextureWidth and MaxTextureHeight 0
  bool noDepthFormats = false;     // no depth-stencil format is offered for any back buffer
  int desktopBits = 0;             // the desktop's depth the adapter reports (0: the platform's)
};
void SetDriverQuirksForTesting(const DriverQuirks& quirks);

// The clock of the vertical-blank wait: microseconds now, and a sleep in milliseconds.
// Null restores the platform's monotonic clock and sleep.
void SetVBlankClock(uint64_t (*nowMicroseconds)(), void (*sleepMilliseconds)(int));
// Microseconds between refreshes: from the display's refresh rate, 60 Hz when unknown.
uint64_t VBlankPeriodMicroseconds();
// Sleeps until the next refresh boundary. Returns the time reached (microseconds).
uint64_t WaitForNextVBlank();
// The clock and the sleep the vertical-blank wait runs on (the platform's unless replaced),
// for code that paces itself against the refresh.
uint64_t VBlankClockNow();
void VBlankClockSleep(int milliseconds);
// Whether the clock is the machine's own (not replaced by a test or a replay).
bool VBlankClockIsMachines();
// Sleeps towards `microseconds` from now on the vertical-blank clock: all of it in one
// precise sleep on the machine's clock, one millisecond on a replaced one (callers loop).
void VBlankClockSleepFor(int64_t microseconds);

}  // namespace vx::d3d9
