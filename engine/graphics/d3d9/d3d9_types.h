// The vocabulary of the software Direct3D 9 device: result codes, formats, pools, usages,
// render / sampler / texture-stage states, vertex-format bits and the plain records the
// graphics code fills in or reads back. Values are our own; only their meaning matters.
#pragma once

#include <cstdint>

namespace vx::d3d9 {

using HRESULT = int32_t;
using DWORD = uint32_t;
using UINT = uint32_t;
using INT = int32_t;
using BOOL = int32_t;
using D3DCOLOR = uint32_t;  // 0xAARRGGBB
// The window a frame is presented to: an opaque value handed through to the present sink.
using HWND = void*;

#ifndef TRUE
// Defined only when no earlier header supplied TRUE, so an existing definition is kept; the device
// stores TRUE into BOOL-like render states such as ZWRITEENABLE and LASTPIXEL.
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// Success is zero, but SUCCEEDED accepts any non-negative value, so callers should test with
// SUCCEEDED rather than compare with D3D_OK.
constexpr HRESULT D3D_OK = 0;
// Each error constant has its top bit set, so the cast to a signed 32-bit HRESULT makes it
// negative and FAILED reports true for it.
constexpr HRESULT D3DERR_INVALIDCALL = static_cast<HRESULT>(0x88760001u);
constexpr HRESULT D3DERR_NOTAVAILABLE = static_cast<HRESULT>(0x88760002u);
constexpr HRESULT D3DERR_DEVICELOST = static_cast<HRESULT>(0x88760003u);
constexpr HRESULT D3DERR_DEVICENOTRESET = static_cast<HRESULT>(0x88760004u);
constexpr HRESULT D3DERR_OUTOFVIDEOMEMORY = static_cast<HRESULT>(0x88760005u);
constexpr HRESULT D3DERR_WASSTILLDRAWING = static_cast<HRESULT>(0x88760006u);
constexpr HRESULT D3DERR_NOTFOUND = static_cast<HRESULT>(0x88760007u);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x80070001u);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80070002u);

// Success and failure are told apart by sign alone.
inline bool FAILED(HRESULT hr) { return hr < 0; }
inline bool SUCCEEDED(HRESULT hr) { return hr >= 0; }

// Direct3DCreate9 and Direct3DCreate9Ex refuse any version argument other than this one.
constexpr UINT D3D_SDK_VERSION = 32;
constexpr UINT D3DADAPTER_DEFAULT = 0;

// In Present's source rectangle right and bottom are exclusive: a whole 640 by 480 back buffer is
// {0, 0, 640, 480}, and right may not exceed the buffer width.
struct RECT {
  int32_t left, top, right, bottom;
};
struct POINT {
  int32_t x, y;
};
// A clear rectangle (x1, y1) inclusive to (x2, y2) exclusive.
struct D3DRECT {
  int32_t x1, y1, x2, y2;
};

// FormatOfBits maps a 16-bit desktop to R5G6B5 and every other depth to X8R8G8B8, so adapter modes
// are counted and listed only under those two formats.
enum D3DFORMAT : uint32_t {
  D3DFMT_UNKNOWN = 0,
  D3DFMT_X8R8G8B8 = 1,
  D3DFMT_A8R8G8B8 = 2,
  D3DFMT_R5G6B5 = 3,
  D3DFMT_X1R5G5B5 = 4,
  D3DFMT_A1R5G5B5 = 5,
  D3DFMT_A4R4G4B4 = 6,
  D3DFMT_L8 = 7,
  D3DFMT_A8L8 = 8,
  // Depth formats; whether one is accepted for a depth buffer is decided by IsDepthFormat in the
  // device code, not by its value here.
  D3DFMT_D16 = 20,
  D3DFMT_D24X8 = 21,
  D3DFMT_D32 = 22,
  // Formats the device knows by name but does not offer.
  D3DFMT_R8G8B8 = 40,
  D3DFMT_A8 = 41,
  D3DFMT_L16 = 42,
  D3DFMT_G16R16 = 43,
  D3DFMT_A16B16G16R16 = 44,
  D3DFMT_R16F = 45,
  D3DFMT_G16R16F = 46,
  D3DFMT_A16B16G16R16F = 47,
  D3DFMT_R32F = 48,
  D3DFMT_G32R32F = 49,
  D3DFMT_A32B32G32R32F = 50,
  D3DFMT_D24S8 = 51,
  D3DFMT_D16_LOCKABLE = 52,
  D3DFMT_DXT1 = 60,
  D3DFMT_DXT2 = 61,
  D3DFMT_DXT3 = 62,
  D3DFMT_DXT4 = 63,
  D3DFMT_DXT5 = 64,
};

// SetTexture refuses a texture whose level 0 lives in SYSTEMMEM; textures in the other pools can
// be bound.
enum D3DPOOL : uint32_t {
  D3DPOOL_DEFAULT = 0,
  D3DPOOL_MANAGED = 1,
  D3DPOOL_SYSTEMMEM = 2,
  D3DPOOL_SCRATCH = 3,
};

// Usage bits combine by OR; CheckDeviceFormat tests DEPTHSTENCIL to choose between its depth and
// colour checks, and back buffers made by the device carry RENDERTARGET.
constexpr DWORD D3DUSAGE_RENDERTARGET = 0x1;
constexpr DWORD D3DUSAGE_DEPTHSTENCIL = 0x2;
constexpr DWORD D3DUSAGE_DYNAMIC = 0x200;

enum D3DRESOURCETYPE : uint32_t {
  D3DRTYPE_SURFACE = 1,
  D3DRTYPE_TEXTURE = 3,
};

enum D3DDEVTYPE : uint32_t {
  D3DDEVTYPE_HAL = 1,
  D3DDEVTYPE_REF = 2,
};

// CreateDevice refuses every multisample type other than NONE.
enum D3DMULTISAMPLE_TYPE : uint32_t {
  D3DMULTISAMPLE_NONE = 0,
};

// CreateDevice accepts a swap effect only in the range DISCARD..COPY, so these three values must
// stay contiguous.
enum D3DSWAPEFFECT : uint32_t {
  D3DSWAPEFFECT_DISCARD = 1,
  D3DSWAPEFFECT_FLIP = 2,
  D3DSWAPEFFECT_COPY = 3,
};

enum D3DBACKBUFFER_TYPE : uint32_t {
  D3DBACKBUFFER_TYPE_MONO = 0,
};

enum D3DSCANLINEORDERING : uint32_t {
  D3DSCANLINEORDERING_UNKNOWN = 0,
  D3DSCANLINEORDERING_PROGRESSIVE = 1,
};

// SetDefaultStates starts every sampler with POINT magnification and minification and no mip
// filter; the caps offer POINT and LINEAR only.
enum D3DTEXTUREFILTERTYPE : uint32_t {
  D3DTEXF_NONE = 0,
  D3DTEXF_POINT = 1,
  D3DTEXF_LINEAR = 2,
  D3DTEXF_ANISOTROPIC = 3,
};

// DrawPrimitiveUP range-checks the type as POINTLIST..TRIANGLEFAN, which relies on these values
// running contiguously from 1 to 6.
enum D3DPRIMITIVETYPE : uint32_t {
  D3DPT_POINTLIST = 1,
  D3DPT_LINELIST = 2,
  D3DPT_LINESTRIP = 3,
  D3DPT_TRIANGLELIST = 4,
  D3DPT_TRIANGLESTRIP = 5,
  D3DPT_TRIANGLEFAN = 6,
};

// Behaviour flags of device creation (accepted and remembered; all behave alike here).
constexpr DWORD D3DCREATE_SOFTWARE_VERTEXPROCESSING = 0x20;
constexpr DWORD D3DCREATE_HARDWARE_VERTEXPROCESSING = 0x40;
constexpr DWORD D3DCREATE_MIXED_VERTEXPROCESSING = 0x80;
constexpr DWORD D3DCREATE_MULTITHREADED = 0x4;

// Makes the back buffer lockable; SetDialogBoxMode refuses to turn on without it.
constexpr DWORD D3DPRESENTFLAG_LOCKABLE_BACKBUFFER = 0x1;
// Present waits this many vertical blanks before handing over the frame, with DEFAULT waiting one
// as ONE does; CreateDevice refuses any value above FOUR other than IMMEDIATE.
constexpr UINT D3DPRESENT_INTERVAL_DEFAULT = 0;
constexpr UINT D3DPRESENT_INTERVAL_ONE = 1;
constexpr UINT D3DPRESENT_INTERVAL_TWO = 2;
constexpr UINT D3DPRESENT_INTERVAL_THREE = 3;
constexpr UINT D3DPRESENT_INTERVAL_FOUR = 4;
// IMMEDIATE skips the vertical-blank wait altogether; its top bit keeps it apart from the small
// counts.
constexpr UINT D3DPRESENT_INTERVAL_IMMEDIATE = 0x80000000u;

// Clear needs at least one of these bits and no others; STENCIL is always refused because the
// device keeps no stencil buffer.
constexpr DWORD D3DCLEAR_TARGET = 0x1;
constexpr DWORD D3DCLEAR_ZBUFFER = 0x2;
constexpr DWORD D3DCLEAR_STENCIL = 0x4;

constexpr DWORD D3DLOCK_READONLY = 0x10;
constexpr DWORD D3DLOCK_DISCARD = 0x2000;
constexpr DWORD D3DLOCK_NOSYSLOCK = 0x800;

// Vertex format bits. Only pre-transformed positions are drawn by this device.
constexpr DWORD D3DFVF_XYZ = 0x002;
// DrawPrimitiveUP masks the FVF with POSITION_MASK and draws only when the result equals XYZRHW;
// XYZ and every other position type are refused.
constexpr DWORD D3DFVF_XYZRHW = 0x004;
constexpr DWORD D3DFVF_POSITION_MASK = 0x00E;
constexpr DWORD D3DFVF_DIFFUSE = 0x040;
constexpr DWORD D3DFVF_SPECULAR = 0x080;
// The texture coordinate set count sits in bits 8..11: (fvf & MASK) >> SHIFT gives 2 for TEX2.
// DrawPrimitiveUP allows up to 8 sets and reads 8 bytes per set.
constexpr DWORD D3DFVF_TEXCOUNT_MASK = 0xF00;
constexpr DWORD D3DFVF_TEXCOUNT_SHIFT = 8;
constexpr DWORD D3DFVF_TEX0 = 0x000;
constexpr DWORD D3DFVF_TEX1 = 0x100;
constexpr DWORD D3DFVF_TEX2 = 0x200;

// Caps bits this device reports.
constexpr DWORD D3DPTEXTURECAPS_POW2 = 0x2;
constexpr DWORD D3DPTEXTURECAPS_ALPHA = 0x4;
constexpr DWORD D3DPTEXTURECAPS_SQUAREONLY = 0x20;
constexpr DWORD D3DPTEXTURECAPS_NONPOW2CONDITIONAL = 0x100;
constexpr DWORD D3DPMISCCAPS_CULLNONE = 0x10;
constexpr DWORD D3DPMISCCAPS_BLENDOP = 0x800;
constexpr DWORD D3DPMISCCAPS_TSSARGTEMP = 0x400;
constexpr DWORD D3DPTFILTERCAPS_MINFPOINT = 0x100;
constexpr DWORD D3DPTFILTERCAPS_MINFLINEAR = 0x200;
constexpr DWORD D3DPTFILTERCAPS_MAGFPOINT = 0x1000000;
constexpr DWORD D3DPTFILTERCAPS_MAGFLINEAR = 0x2000000;
constexpr DWORD D3DPTADDRESSCAPS_WRAP = 0x1;
constexpr DWORD D3DPTADDRESSCAPS_CLAMP = 0x4;
constexpr DWORD D3DPCMPCAPS_ALL = 0xFF;
constexpr DWORD D3DPRASTERCAPS_SCISSORTEST = 0x1000000;

// Each value indexes the device's array of kD3DRenderStateCount words, so every value here must
// stay below that count.
enum D3DRENDERSTATETYPE : uint32_t {
  D3DRS_ZENABLE = 7,
  D3DRS_FILLMODE = 8,
  D3DRS_SHADEMODE = 9,
  D3DRS_ZWRITEENABLE = 14,
  D3DRS_ALPHATESTENABLE = 15,
  D3DRS_LASTPIXEL = 16,
  D3DRS_SRCBLEND = 19,
  D3DRS_DESTBLEND = 20,
  D3DRS_CULLMODE = 22,
  D3DRS_ZFUNC = 23,
  D3DRS_ALPHAREF = 24,
  D3DRS_ALPHAFUNC = 25,
  D3DRS_DITHERENABLE = 26,
  D3DRS_ALPHABLENDENABLE = 27,
  D3DRS_FOGENABLE = 28,
  D3DRS_SPECULARENABLE = 29,
  D3DRS_FOGCOLOR = 34,
  D3DRS_FOGTABLEMODE = 35,
  D3DRS_FOGSTART = 36,
  D3DRS_FOGEND = 37,
  D3DRS_TEXTUREFACTOR = 60,
  D3DRS_LIGHTING = 137,
  D3DRS_AMBIENTMATERIALSOURCE = 147,
  D3DRS_NORMALIZENORMALS = 143,
  D3DRS_FOGVERTEXMODE = 140,
  D3DRS_SCISSORTESTENABLE = 174,
  D3DRS_DEPTHBIAS = 195,
  D3DRS_BLENDOP = 171,
  D3DRS_COLORWRITEENABLE = 168,
};
// SetRenderState and GetRenderState refuse any state at or above this count; values below it that
// are not named here are still stored and read back unchanged.
constexpr uint32_t kD3DRenderStateCount = 256;

enum D3DZBUFFERTYPE : uint32_t { D3DZB_FALSE = 0, D3DZB_TRUE = 1 };
enum D3DFILLMODE : uint32_t { D3DFILL_POINT = 1, D3DFILL_WIREFRAME = 2, D3DFILL_SOLID = 3 };
enum D3DSHADEMODE : uint32_t { D3DSHADE_FLAT = 1, D3DSHADE_GOURAUD = 2 };
// The device starts with CCW culling; DrawPrimitiveUP passes the stored value to the rasteriser as
// it is.
enum D3DCULL : uint32_t { D3DCULL_NONE = 1, D3DCULL_CW = 2, D3DCULL_CCW = 3 };
enum D3DFOGMODE : uint32_t { D3DFOG_NONE = 0 };
enum D3DMATERIALCOLORSOURCE : uint32_t { D3DMCS_MATERIAL = 0, D3DMCS_COLOR1 = 1, D3DMCS_COLOR2 = 2 };

// ZFUNC starts as LESSEQUAL and ALPHAFUNC as ALWAYS; the chosen function reaches the rasteriser
// without being checked.
enum D3DCMPFUNC : uint32_t {
  D3DCMP_NEVER = 1,
  D3DCMP_LESS = 2,
  D3DCMP_EQUAL = 3,
  D3DCMP_LESSEQUAL = 4,
  D3DCMP_GREATER = 5,
  D3DCMP_NOTEQUAL = 6,
  D3DCMP_GREATEREQUAL = 7,
  D3DCMP_ALWAYS = 8,
};

// SRCBLEND starts as ONE, DESTBLEND as ZERO and BLENDOP as ADD; DrawPrimitiveUP passes all three
// to the rasteriser unchecked.
enum D3DBLEND : uint32_t {
  D3DBLEND_ZERO = 1,
  D3DBLEND_ONE = 2,
  D3DBLEND_SRCCOLOR = 3,
  D3DBLEND_INVSRCCOLOR = 4,
  D3DBLEND_SRCALPHA = 5,
  D3DBLEND_INVSRCALPHA = 6,
  D3DBLEND_DESTALPHA = 7,
  D3DBLEND_INVDESTALPHA = 8,
  D3DBLEND_DESTCOLOR = 9,
  D3DBLEND_INVDESTCOLOR = 10,
};

enum D3DBLENDOP : uint32_t {
  D3DBLENDOP_ADD = 1,
  D3DBLENDOP_SUBTRACT = 2,
  D3DBLENDOP_REVSUBTRACT = 3,
  D3DBLENDOP_MIN = 4,
  D3DBLENDOP_MAX = 5,
};

// Sampler state types index a per-stage array of kD3DSamplerStateCount words.
enum D3DSAMPLERSTATETYPE : uint32_t {
  D3DSAMP_ADDRESSU = 1,
  D3DSAMP_ADDRESSV = 2,
  D3DSAMP_ADDRESSW = 3,
  D3DSAMP_BORDERCOLOR = 4,
  D3DSAMP_MAGFILTER = 5,
  D3DSAMP_MINFILTER = 6,
  D3DSAMP_MIPFILTER = 7,
  D3DSAMP_MIPMAPLODBIAS = 8,
  D3DSAMP_MAXMIPLEVEL = 9,
  D3DSAMP_MAXANISOTROPY = 10,
};
// Set/GetSamplerState refuse types at or above this count; of the sampler states, only MAGFILTER,
// MINFILTER, ADDRESSU and ADDRESSV reach the rasteriser through DrawPrimitiveUP.
constexpr uint32_t kD3DSamplerStateCount = 14;

enum D3DTEXTUREADDRESS : uint32_t {
  D3DTADDRESS_WRAP = 1,
  D3DTADDRESS_MIRROR = 2,
  D3DTADDRESS_CLAMP = 3,
  D3DTADDRESS_BORDER = 4,
};

// Stage state types index a per-stage array of kD3DTextureStageStateCount words; COLORARG0,
// ALPHAARG0 and RESULTARG lie far above the others, so the count must stay above RESULTARG.
enum D3DTEXTURESTAGESTATETYPE : uint32_t {
  D3DTSS_COLOROP = 1,
  D3DTSS_COLORARG1 = 2,
  D3DTSS_COLORARG2 = 3,
  D3DTSS_ALPHAOP = 4,
  D3DTSS_ALPHAARG1 = 5,
  D3DTSS_ALPHAARG2 = 6,
  D3DTSS_TEXCOORDINDEX = 11,
  D3DTSS_COLORARG0 = 26,
  D3DTSS_ALPHAARG0 = 27,
  D3DTSS_RESULTARG = 28,
};
constexpr uint32_t kD3DTextureStageStateCount = 33;

// SetTextureStageState refuses any operation outside this list for COLOROP and ALPHAOP; a stage
// whose COLOROP is DISABLE ends the chain of stages DrawPrimitiveUP uses.
enum D3DTEXTUREOP : uint32_t {
  D3DTOP_DISABLE = 1,
  D3DTOP_SELECTARG1 = 2,
  D3DTOP_SELECTARG2 = 3,
  D3DTOP_MODULATE = 4,
  D3DTOP_MODULATE2X = 5,
  D3DTOP_MODULATE4X = 6,
  D3DTOP_ADD = 7,
  D3DTOP_ADDSIGNED = 8,
  D3DTOP_SUBTRACT = 10,
  D3DTOP_BLENDDIFFUSEALPHA = 12,
  D3DTOP_BLENDTEXTUREALPHA = 13,
  D3DTOP_BLENDFACTORALPHA = 14,
  D3DTOP_BLENDCURRENTALPHA = 16,
};

// Texture-stage arguments: a selector in the low bits, modifiers above.
constexpr DWORD D3DTA_SELECTMASK = 0x0F;
constexpr DWORD D3DTA_DIFFUSE = 0x0;
constexpr DWORD D3DTA_CURRENT = 0x1;
constexpr DWORD D3DTA_TEXTURE = 0x2;
constexpr DWORD D3DTA_TFACTOR = 0x3;
constexpr DWORD D3DTA_SPECULAR = 0x4;
constexpr DWORD D3DTA_TEMP = 0x5;
// The modifiers sit above SELECTMASK, so an argument such as TEXTURE | COMPLEMENT still counts as
// reading the texture once masked.
constexpr DWORD D3DTA_COMPLEMENT = 0x10;
constexpr DWORD D3DTA_ALPHAREPLICATE = 0x20;

// The stage, sampler and texture slot arrays hold this many entries; stage and sampler indices at
// or above 8 are refused.
constexpr DWORD D3DMAXTEXTURESTAGES = 8;

struct D3DDISPLAYMODE {
  UINT Width;
  UINT Height;
  UINT RefreshRate;
  D3DFORMAT Format;
};

// CreateDeviceEx checks only that no mode is given for a windowed device; the fields are not read.
struct D3DDISPLAYMODEEX {
  UINT Size;
  UINT Width;
  UINT Height;
  UINT RefreshRate;
  D3DFORMAT Format;
  D3DSCANLINEORDERING ScanLineOrdering;
};

// BuildDevice and Reset write back into the caller's record: an UNKNOWN back-buffer format of a
// windowed device becomes the desktop format, and CreateDevice turns a zero BackBufferCount into
// 1.
struct D3DPRESENT_PARAMETERS {
  UINT BackBufferWidth;
  UINT BackBufferHeight;
  D3DFORMAT BackBufferFormat;
  UINT BackBufferCount;
  D3DMULTISAMPLE_TYPE MultiSampleType;
  DWORD MultiSampleQuality;
  D3DSWAPEFFECT SwapEffect;
  HWND hDeviceWindow;
  BOOL Windowed;
  BOOL EnableAutoDepthStencil;
  D3DFORMAT AutoDepthStencilFormat;
  DWORD Flags;
  UINT FullScreen_RefreshRateInHz;
  UINT PresentationInterval;
};

// GetAdapterIdentifier zeroes the whole record before filling the three strings, so the vendor,
// device and revision ids read as zero.
struct D3DADAPTER_IDENTIFIER9 {
  char Driver[512];
  char Description[512];
  char DeviceName[32];
  uint32_t VendorId;
  uint32_t DeviceId;
  uint32_t Revision;
};

// The capabilities the graphics code reads; everything is for adapter 0.
struct D3DCAPS9 {
  // GetDeviceCaps zeroes the record before filling it, so fields it never sets, such as
  // AdapterOrdinal, read as zero.
  D3DDEVTYPE DeviceType;
  UINT AdapterOrdinal;
  DWORD PresentationIntervals;
  DWORD PrimitiveMiscCaps;
  DWORD RasterCaps;
  DWORD ZCmpCaps;
  DWORD SrcBlendCaps;
  DWORD DestBlendCaps;
  DWORD AlphaCmpCaps;
  DWORD TextureCaps;
  DWORD TextureFilterCaps;
  DWORD TextureAddressCaps;
  // 4096 normally; zero while the zeroMaxTextureSize quirk is set.
  DWORD MaxTextureWidth;
  DWORD MaxTextureHeight;
  DWORD MaxTextureBlendStages;
  DWORD MaxSimultaneousTextures;
  DWORD MaxPrimitiveCount;
  DWORD NumSimultaneousRTs;
  DWORD VertexShaderVersion;
  DWORD PixelShaderVersion;
};

struct D3DSURFACE_DESC {
  D3DFORMAT Format;
  D3DRESOURCETYPE Type;
  DWORD Usage;
  D3DPOOL Pool;
  D3DMULTISAMPLE_TYPE MultiSampleType;
  DWORD MultiSampleQuality;
  UINT Width;
  UINT Height;
};

// Pitch is the distance in bytes from one row to the next, which may exceed the width times the
// pixel size.
struct D3DLOCKED_RECT {
  INT Pitch;
  void* pBits;
};

// SetViewport requires Width and Height above zero, X + Width and Y + Height within the render
// target, and 0 <= MinZ <= MaxZ <= 1; setting a render target resets the viewport to the whole
// surface with Z from 0 to 1.
struct D3DVIEWPORT9 {
  DWORD X;
  DWORD Y;
  DWORD Width;
  DWORD Height;
  float MinZ;
  float MaxZ;
};

// Transform slots (kept by the device for 3D code; pre-transformed vertices ignore them).
enum D3DTRANSFORMSTATETYPE : uint32_t {
  // TransformSlot maps these four types to slots 0..3 of the device's matrix array and refuses
  // every other value; each slot starts as the identity.
  D3DTS_VIEW = 2,
  D3DTS_PROJECTION = 3,
  D3DTS_TEXTURE0 = 16,
  D3DTS_WORLD = 256,
};

struct D3DMATRIX {
  float m[4][4];
};

// DirectDraw's vertical-blank wait flags (only the wait for the blank's start is used).
constexpr DWORD DDWAITVB_BLOCKBEGIN = 0x1;
// SetCooperativeLevel ignores its flags, so NORMAL is accepted like any other value once
// Initialize has run.
constexpr DWORD DDSCL_NORMAL = 0x8;

}  // namespace vx::d3d9
