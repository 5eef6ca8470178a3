// Vexil: the engine's one public header. Every public operation is a free function
// declared here, in sections by subsystem. Text is UTF-16 (char16_t); operations
// return 0, a Handle or a count on success and -1 on failure (with a line in the log).
//
// A program on the engine is a loop between a start and an end:
//
//   SetWindowTitle(u"My game");                  // settings first: title, scale, screen mode
//   ChangeWindowMode(VX_WINDOWED);
//   if (InitEngine() < 0) return 1;              // window, log, graphics, text, sound, input
//   Handle hero = LoadGraph(u"data/hero.png");   // "data/x" also reads from "data.KQA"
//   Handle music = LoadSoundMemBase(u"data/music.ogg", 1, 0);
//   PlaySoundHandle(music, VX_PLAY_LOOP, 1);
//   SelectDrawTarget(kDrawTargetBack);
//   while (PumpMessages() == 0 && !IsKeyPressed(KeyCode::Escape)) {
//     ClearScreen();
//     SetBlendMode(VX_BLEND_ALPHA, 128);
//     BlitGraph(x, y, hero, VX_TRANSPARENT);
//     SetBlendMode(VX_BLEND_NONE, 0);
//     FlipScreen();                              // paced by the display's refresh
//   }
//   EndEngine();                                 // deletes what is left; the log lists leaks
//
// Threads: every operation is called from the thread that called InitEngine, except the
// tracked allocator (AllocMemory and the rest of its section), the log writer (LogWrite and
// the rest of its section), and the clocks, which any thread may call at any time. The engine
// runs its own threads (sound mixing and streaming, file loading) and never calls the
// program back from them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vexil_version.h"

// A typed engine object number: type in bits 26-30, check value in 16-25, slot in 0-15.
using Handle = int32_t;

// ---- Runtime: lifecycle, window and settings ----

// The engine's main window; opaque to applications.
struct VexilWindow;

// Starts the engine (libraries, files, log, main window, input). 0, also when already started; -1 on failure.
int InitEngine();
// Dispatches up to five window messages and runs the per-frame housekeeping; blocks while the
// window is inactive or minimised. 0 to go on, -1 when the application must end.
int PumpMessages();
// Takes the engine down in reverse order and lists the memory blocks still allocated. Returns 0.
int EndEngine();
// Returns when the application is active again or must quit. Returns 0.
int WaitWhileInactive();
// SIGTERM and SIGINT, while watched, only raise a flag: the pump takes it as a close of the main
// window, and long reads stop early. InitEngine watches them until EndEngine; a program watches
// them earlier (on 1) to cover work it does before InitEngine, and stops (on 0) if it ends
// without the engine. A signal ignored at the program's start stays ignored. Returns 0.
int WatchQuitSignals(int on);
// 1 once a watched SIGTERM or SIGINT has arrived, else 0.
int QuitSignalArrived();
// The main window, null before start-up.
VexilWindow* GetMainWindow();
// The window modes of ChangeWindowMode.
constexpr int VX_FULL_SCREEN = 0;
constexpr int VX_WINDOWED = 1;
// Windowed (VX_WINDOWED) or full screen (VX_FULL_SCREEN); before start-up only stored. 0, or -1
// when the mode is not available.
int ChangeWindowMode(int windowed);
// Sets the window title (at most 255 units kept); applied at once when the window exists. Returns 0.
int SetWindowTitle(const char16_t* title);
// The largest window scale: a 400 x 600 screen at 8 is already larger than most displays.
constexpr int kMaxWindowScale = 8;
// Shows the screen scale times larger in its window (nearest neighbour; 1 to kMaxWindowScale);
// drawing coordinates do not change. Full-screen ignores it. 0, or -1 for a bad scale.
int SetWindowScale(int scale);
// Sets the window class name that the single-instance check uses (default: the title, else "D123987X"). Returns 0.
int SetMainWindowClassName(const char16_t* name);
// Screen size and colour depth (8, 16 or 32) and refresh rate (0 = default). 0, or -1 for bad values.
int SetScreenMode(int width, int height, int colourBits, int refreshRate);
// The screen size in use (0 read as 640 x 480). Returns 0.
int GetScreenSize(int* width, int* height);
// Desktop width, height and colour depth (each may be null): as recorded at window creation, live before. Returns 0.
int GetDesktopState(int* width, int* height, int* colourBits);
// A modal Yes/No question with the warning icon, owned by the window: 1 for Yes, 0 for No (also without a display).
int ShowYesNoMessageBox(VexilWindow* owner, const char16_t* text, const char16_t* caption);

// ---- Runtime: presentation ----
// How the screen reaches the display; none of it changes what is drawn.

// Prints each start-up step's milliseconds on standard error, up to the first FlipScreen (the
// environment's VEXIL_TRACE_STARTUP=1 does the same). Call before InitEngine. Returns 0.
int EnableStartupTrace(int on);
// The largest window scale (1 to kMaxWindowScale) at which the window stays within 90 % of the
// desktop's usable height; 1 when even that does not fit. Callable before InitEngine.
int GetFittingWindowScale();
// Lets the player resize the window (1) or not (0, the default); the screen is shown at the
// largest whole scale that fits the window, centred on black. Before or after InitEngine. Returns 0.
int SetWindowResizable(int on);
// Desktop full screen (1) or back to the window (0): the window covers the display, whose mode
// stays, and the screen is shown at the largest whole scale that fits, centred on black.
// Windowed mode after InitEngine only. 0, or -1 when refused.
int SetDesktopFullScreen(int on);
// 1 while in desktop full screen, else 0.
int GetDesktopFullScreen();

// ---- Runtime: tracked allocator ----

// Allocates size bytes, tracked with the caller's source name (last 15 characters) and line.
void* AllocMemory(size_t size, const char* sourceName, int line);
// As AllocMemory, with the user bytes zero-filled.
void* AllocMemoryZeroed(size_t size, const char* sourceName, int line);
// Resizes a tracked block (null allocates); null on failure, the old block untouched.
void* ReallocMemory(void* memory, size_t size, const char* sourceName, int line);
// The allocation calls with the caller's own source position, as the memory dump lists it.
#define VX_ALLOC(size) AllocMemory((size), __FILE__, __LINE__)
#define VX_ALLOC_ZEROED(size) AllocMemoryZeroed((size), __FILE__, __LINE__)
#define VX_REALLOC(memory, size) ReallocMemory((memory), (size), __FILE__, __LINE__)
// Frees a tracked block; null does nothing. Corrupted bookkeeping ends the process.
void FreeMemory(void* memory);
// Verifies every tracked block; returns 0 (corruption never returns).
int CheckMemoryBlocks();
// Logs every tracked block, newest first, and the totals.
void DumpMemoryBlocks();
// Logs the total size and count of the tracked blocks.
void LogMemoryTotals();

// ---- Runtime: log file ----

// Switches the log file on (nonzero) or off (0). Callable before InitEngine.
int EnableLogFile(int on);
// Appends text to the log with time prefix and indentation. Always returns -1.
int LogWrite(const char16_t* text);
// Formats (printf rules, UTF-16 %s and %c) into 1024 units, adds "\n", logs. Returns -1.
int LogWriteFormat(const char16_t* format, ...);
// Logs narrow text in code page 932. Returns -1.
int LogWriteNarrow(const char* text);
// Formats narrow text (code page 932) into 1024 bytes, adds "\n", logs. Returns -1.
int LogWriteNarrowFormat(const char* format, ...);
// One tab deeper / shallower for the lines that follow. Return 0.
int LogIndent();
int LogUnindent();
// Logs the text, shuts the engine down and ends the process with exit code -1.
[[noreturn]] void FatalError(const char16_t* text);
[[noreturn]] void FatalErrorFormat(const char16_t* format, ...);

// ---- Runtime: clocks and random numbers ----

// Milliseconds, wrapping every 2^31; -1 before the engine's timer is loaded.
int32_t GetTickCountMs();
// Microseconds from the chosen counter (the time-stamp counter is never present here).
uint64_t GetMicroseconds(int useTimeStampCounter);
// Seeds the MT19937 generator (1998 seeding).
void SeedRandom(uint32_t seed);
// The next 32-bit output; the first use without a seed seeds 4357.
uint32_t RandomNext();
// A number from 0 to n inclusive, consuming exactly one output.
int32_t RandomUpTo(int32_t n);

// ---- Files and archives ----
// A file handle from StreamFunctions: 0 means failure.
using FileHandle = uint32_t;

struct DateData {
  int32_t year, month, day, hour, minute, second;  // local time
};

struct FindData {
  char16_t name[260];
  int32_t isDirectory;  // 0 or 1
  uint32_t sizeLow, sizeHigh;
  DateData creationTime;
  DateData lastWriteTime;
};

// The twelve file functions, in slot order.
struct StreamFunctions {
  FileHandle (*Open)(const char16_t* path, int useCache, int blocking, int async);
  int (*Close)(FileHandle handle);
  int32_t (*Tell)(FileHandle handle);
  int (*Seek)(FileHandle handle, int32_t offset, int origin);  // origin 0 begin, 1 current, 2 end
  size_t (*Read)(void* buffer, size_t elementSize, size_t count, FileHandle handle);
  int (*Eof)(FileHandle handle);        // -1 once a read has hit the end
  int (*IdleCheck)(FileHandle handle);  // 1 when no asynchronous request is outstanding
  int (*ChDir)(const char16_t* path);
  int (*GetDir)(char16_t* buffer);  // 256 units
  intptr_t (*FindFirst)(const char16_t* pattern, FindData* out);  // -1 when nothing matches
  int (*FindNext)(intptr_t find, FindData* out);                  // -1 when no more
  int (*FindClose)(intptr_t find);
};

// Installs a table of the twelve file functions; null installs the built-in set that reads
// "dir/x" from the archive "dir.KQA" when one stands beside "dir". Returns 0.
int SetStreamFunctions(const StreamFunctions* table);
// Closes the open archives that no open file or directory search uses. Returns 0.
int ReleaseUnusedArchives();

// ---- Graphics ----

// A rectangle: left and top inside, right and bottom outside.
struct VexilRect {
  int32_t left, top, right, bottom;
};

// The pixels of a locked draw target: rows of pitch bytes, 32-bit X8R8G8B8 (0x00RRGGBB)
// or 16-bit R5G6B5 as bitsPerPixel says.
struct LockedPixels {
  void* pixels;
  int32_t pitch;
  int32_t width, height;
  int32_t bitsPerPixel;
};

// Screen draw targets: the back buffer (shown by FlipScreen) and the front screen (shown
// every 32 ms on its own).
constexpr int kDrawTargetBack = -2;
constexpr int kDrawTargetFront = -4;

// Whether a graph is drawn with its transparency (alpha or key colour) or opaque: the
// transparent argument of the blit operations.
constexpr int VX_OPAQUE = 0;
constexpr int VX_TRANSPARENT = 1;

// Blend modes of SetBlendMode: how a draw combines with what is already there, weighted by the
// mode's parameter (0-255). The numbers are the modes' own; several name the same blend.
constexpr int VX_BLEND_NONE = 0;              // drawn as it is (its own alpha still applies)
constexpr int VX_BLEND_ALPHA = 1;             // mixed in by parameter / 255
constexpr int VX_BLEND_ADD = 2;               // added, scaled by parameter / 255
constexpr int VX_BLEND_SUBTRACT = 3;          // subtracted, scaled by parameter / 255
constexpr int VX_BLEND_MULTIPLY = 4;          // what is there multiplied by the drawn colour
constexpr int VX_BLEND_ADD_ALT = 5;           // as VX_BLEND_ADD
constexpr int VX_BLEND_NONE_ALT = 6;          // as VX_BLEND_NONE
constexpr int VX_BLEND_KEEP = 7;              // the blend factors left as they were
constexpr int VX_BLEND_DEST_ONLY = 8;         // what is there stays
constexpr int VX_BLEND_INVERT = 9;            // what is there inverted where drawn
constexpr int VX_BLEND_ALPHA_INVERTED = 10;   // alpha, of the drawn colour inverted
constexpr int VX_BLEND_MULTIPLY_FADED = 11;   // multiply, the colour faded to white where alpha is low
constexpr int VX_BLEND_ALPHA_BRIGHT = 12;     // alpha, of the drawn colour times brightness times four
constexpr int VX_BLEND_ADD_BRIGHT = 13;       // add, of the drawn colour times brightness times four
constexpr int VX_BLEND_COPY = 14;             // replaces what is there, alpha included
constexpr int VX_BLEND_SUBTRACT_OP = 15;      // subtracted through the blend operation

// Sample filters of SetSampleFilter.
constexpr int VX_FILTER_NEAREST = 0;
constexpr int VX_FILTER_BILINEAR = 1;
constexpr int VX_FILTER_ANISOTROPIC = 2;

// How StampMask combines a mask into the layer.
constexpr int VX_MASK_AND = 0;
constexpr int VX_MASK_OR = 1;
constexpr int VX_MASK_COPY = 2;

// Presentation waits for the display's refresh (1, the default) or not (0). Returns 0.
int SetWaitVSync(int on);
// Loads an image file (with its "_a" alpha companion) into a new graph; the flag has no effect.
Handle LoadGraph(const char16_t* fileName, int flag = 0);
// Makes an empty graph of the size with the current creation settings; -1 for bad sizes.
Handle MakeGraph(int width, int height, int notUsed = 0);
// Deletes a graph. 0, or -1 for an invalid Handle.
int DeleteGraph(Handle graph);
// Deletes every graph. Returns 0.
int DeleteAllGraphs(int notUsed = 0);
// The graph's width and height (either may be null). 0, or -1 for an invalid Handle.
int GetGraphSize(Handle graph, int* width, int* height);
// Blend mode (VX_BLEND_...) and its parameter 0-255, in force until changed.
int SetBlendMode(int mode, int param);
// Colour the draws are multiplied by, 0-255 per channel (255 each: unchanged).
int SetBrightness(int red, int green, int blue);
// Texture sampling of the draws: VX_FILTER_NEAREST, VX_FILTER_BILINEAR or VX_FILTER_ANISOTROPIC.
int SetSampleFilter(int mode);
// Limits drawing to the rectangle (corners in any order, cut to the draw target).
int SetClipRect(int x1, int y1, int x2, int y2);
// Drawing may cover the whole draw target again.
int ResetClipRect();
// Draws the graph unscaled with its top-left at (x, y); VX_TRANSPARENT honours its alpha or key
// colour, VX_OPAQUE draws every pixel.
int BlitGraph(int x, int y, Handle graph, int transparent);
// BlitGraph at a position in fractions of a pixel.
int BlitGraphF(float x, float y, Handle graph, int transparent);
// Draws the graph into the rectangle (x1, y1)-(x2, y2); x2 < x1 or y2 < y1 mirrors.
int BlitGraphStretched(int x1, int y1, int x2, int y2, Handle graph, int transparent);
// Draws the graph scaled and turned (radians, clockwise) so that its point (cx, cy) lands on (x, y); turn mirrors.
int BlitGraphRotated(int x, int y, int cx, int cy, double scale, double angle, Handle graph, int transparent,
                     int turn);
// Draws the part (srcX, srcY, width, height) of the graph at (x, y); turn mirrors.
int BlitGraphRect(int x, int y, int srcX, int srcY, int width, int height, Handle graph, int transparent,
                  int turn);
// Draws the vertices batched so far.
int FlushBatch();
// Selects where drawing goes: kDrawTargetBack, kDrawTargetFront or a render-target graph. 0 or -1.
int SelectDrawTarget(int target);
// The size of a draw target (-2 and -4: the screen). 0 or -1.
int GetDrawTargetSize(int target, int* width, int* height);
// Clears the draw target (or the rectangle; null or a negative left or top: all) to black. Returns 0.
int ClearScreen(const VexilRect* rect = nullptr);
// Shows the back buffer in the window, paced by the display's refresh. 0 or -1.
int FlipScreen();
// Maps a rectangle (null: all) of a draw target (-1: the current one) for reading. 0 or -1.
int LockDrawTarget(const VexilRect* rect, int target, int readOnly, int tile, LockedPixels* out);
// Ends the mapping of LockDrawTarget. Returns 0.
int UnlockDrawTarget();
// Loads a mask image (its blue channel: 0 lets drawing through) into a mask Handle.
Handle LoadMaskGraph(const char16_t* fileName);
// Deletes a mask. 0, or -1 for an invalid Handle.
int DeleteMaskGraph(Handle mask);
// Starts the mask layer with nothing masked; draws then land only where the layer holds 0.
int BeginMaskLayer();
// Combines a mask into the layer at (x, y) by VX_MASK_AND, VX_MASK_OR or VX_MASK_COPY. 0, or -1
// for an invalid Handle.
int StampMask(int x, int y, Handle mask, int mode);
// Ends the mask layer; later draws are not masked.
int EndMaskLayer();
// Routes draws through the mask layer (1) or not (0) without ending it.
int SetMaskDrawing(int on);

// ---- Text ----

// Font types: bit 0 draws an outline in the edge colour, bit 1 antialiases (17 coverage levels).
constexpr int kFontTypeNormal = 0;
constexpr int kFontTypeEdge = 1;
constexpr int kFontTypeAntialias = 2;
constexpr int kFontTypeAntialiasEdge = 3;

// How a font caches its glyphs: noTextureCache 1 keeps them in memory only; cellCount 0 sizes
// the cache texture automatically, else it holds at least that many glyphs (at most 2024).
struct FontCacheOptions {
  int32_t noTextureCache;
  int32_t cellCount;
};

// Creates a font (null options: the defaults; null or empty face: the default gothic face;
// -1 for size 16, thickness 6, type 0, the engine's character-set class, edge size 1).
// handle -1 makes a new Handle, else that Handle is (re)used. The font Handle or -1.
Handle CreateFontToHandle(const FontCacheOptions* cacheOptions, const char16_t* faceName, int size, int thickness,
                          int fontType, int charsetClass, int edgeSize, int italic, Handle handle = -1,
                          int async = 0);
// Deletes a font (its lost flag, if any, becomes 1). 0 or -1.
int DeleteFontHandle(Handle font);
// The font DrawTextFormat uses; -1 before graphics start-up.
Handle GetDefaultFont();
// 1 for a usable font Handle, else 0.
int IsValidFont(Handle font);
// The font's size in pixels, or -1.
int GetFontSize(Handle font);
// The face name (257 units; empty: the default face), size and thickness (each may be null). 0 or -1.
int GetFontInfo(Handle font, char16_t* faceName, int* size, int* thickness);
// Extra pixels added to every advance of the font. 0 or -1.
int SetFontSpacing(int spacing, Handle font);
// Registers an int set to 1 when the font is deleted (cleared now; null unregisters). 0 or -1.
int SetFontLostFlag(Handle font, int* flag);
// The default font's face (null: default), size and thickness (-1: 16 and 6); applied at once.
int SetDefaultFont(const char16_t* faceName, int size, int thickness);
// Makes the default font again when it no longer matches the default settings. 0 or -1.
int RefreshDefaultFont();
// Creates every font again under its Handle with its settings (after a screen-mode change). 0 or -1.
int RecreateAllFonts();
// A colour in the screen's pixel format from 8-bit red, green and blue.
uint32_t MakeColor(int red, int green, int blue);
// The 8-bit channels of a screen-format colour (each pointer may be null). Returns 0.
int SplitColor(uint32_t color, int* red, int* green, int* blue);
// Draws text on one line with its top-left near (x, y): vertical 1 turns it a quarter turn and
// runs it downwards; edge fonts outline it in edgeColor. 0, or -1 for a bad font.
int DrawTextWithFont(int x, int y, const char16_t* text, uint32_t color, Handle font, uint32_t edgeColor = 0,
                     int vertical = 0);
// Formats with printf rules (%s and %c take UTF-16; the result is cut at 2047 units) and draws
// it with the default font. 0 or -1.
int DrawTextFormat(int x, int y, uint32_t color, const char16_t* format, ...);
// Draws (draw 1) or only measures (draw 0) length units of text (-1: all); scaled draws at
// scaleX x scaleY. sizeOut (two ints, may be null) gets width and height. The advance in pixels, or -1.
int RenderGlyphRun(int draw, int x, int y, int scaled, double scaleX, double scaleY, const char16_t* text,
                   uint32_t color, void* softwareTarget, const VexilRect* clip, Handle font, uint32_t edgeColor,
                   int length, int vertical, int* sizeOut);

// ---- Sound ----

// How PlaySoundHandle plays a sound.
constexpr int VX_PLAY_WAIT = 0;        // returns when the sound has ended
constexpr int VX_PLAY_BACKGROUND = 1;  // returns at once
constexpr int VX_PLAY_LOOP = 3;        // returns at once; the sound repeats until stopped

// Refills every active stream sound once. 0; -1 without a sound device.
int UpdateStreamSounds();
// Loads a WAVE, Ogg Vorbis or MP3 file as a sound with up to 10 buffers that can sound at once
// (third argument unused); sounds over 180 seconds stream. The sound Handle, or -1.
int LoadSoundMemBase(const char16_t* path, int bufferCount, int third);
// Deletes every sound Handle (the argument is unused). 0; -1 if sound is not set up.
int DeleteAllSounds(int unused);
// Plays a sound (type VX_PLAY_WAIT, VX_PLAY_BACKGROUND or VX_PLAY_LOOP); top 1 starts from the
// beginning, 0 continues (and leaves a still playing copy alone). 0, or -1.
int PlaySoundHandle(Handle sound, int type, int top);
// 1 while the sound plays, 0 when not, -1 for an invalid Handle or without a sound device.
int IsSoundPlaying(Handle sound);
// Stops every copy of the sound where it is. 0, or -1.
int StopSoundHandle(Handle sound);
// Sets the play position in sample frames (for the next play that continues). 0, or -1.
int SetSoundPlayPosition(int position, Handle sound);
// Pauses (1) every playing sound, or resumes (0) exactly those. 0; -1 without a sound device.
int SetSoundsPaused(int paused);

// ---- Input ----

// Key codes of IsKeyPressed, named after the keys (the numbering of the 256-entry snapshot).
namespace KeyCode {
enum : int {
  Escape = 1, Num1 = 2, Num2 = 3, Num3 = 4, Num4 = 5, Num5 = 6, Num6 = 7, Num7 = 8, Num8 = 9,
  Num9 = 10, Num0 = 11, Minus = 12, Backspace = 14, Tab = 15,
  Q = 16, W = 17, E = 18, R = 19, T = 20, Y = 21, U = 22, I = 23, O = 24, P = 25,
  LeftBracket = 26, RightBracket = 27, Enter = 28, LeftControl = 29,
  A = 30, S = 31, D = 32, F = 33, G = 34, H = 35, J = 36, K = 37, L = 38, Semicolon = 39,
  LeftShift = 42, Backslash = 43,
  Z = 44, X = 45, C = 46, V = 47, B = 48, N = 49, M = 50, Comma = 51, Period = 52, Slash = 53,
  RightShift = 54, NumPadMultiply = 55, LeftAlt = 56, Space = 57, CapsLock = 58,
  F1 = 59, F2 = 60, F3 = 61, F4 = 62, F5 = 63, F6 = 64, F7 = 65, F8 = 66, F9 = 67, F10 = 68,
  ScrollLock = 70, NumPad7 = 71, NumPad8 = 72, NumPad9 = 73, NumPadSubtract = 74, NumPad4 = 75,
  NumPad5 = 76, NumPad6 = 77, NumPadAdd = 78, NumPad1 = 79, NumPad2 = 80, NumPad3 = 81,
  NumPad0 = 82, NumPadDecimal = 83, F11 = 87, F12 = 88,
  Yen = 125, Caret = 144, At = 145, Colon = 146,
  NumPadEnter = 156, RightControl = 157, NumPadDivide = 181, RightAlt = 184, Pause = 197,
  Home = 199, Up = 200, PageUp = 201, Left = 203, Right = 205, End = 207, Down = 208,
  PageDown = 209, Insert = 210, Delete = 211,
};
}  // namespace KeyCode

// 1 while the key (key-code numbering, 0-255) is down as of the last pump, else 0.
int IsKeyPressed(int keyCode);
// Refreshes the key snapshot (at most once per millisecond, engine-lock holder only); 1 when refreshed.
int UpdateKeyboardState(int pumpFirst);
// Re-takes the input devices after an activation change. Returns 0.
int ReacquireInputDevices();

// ---- Start-up and ending steps ----
// InitEngine and EndEngine call these themselves, in order; a program does not need them.
// They are public for programs that take a subsystem down and up again on their own.

// Creates a fresh "Log.txt" in the log directory. Returns 0.
int StartLog();
// Starts the sound decoders (before InitSound). 0; -1 if already started.
int InitSoundConvert();
// Ends the sound decoders. 0; -1 if not started.
int EndSoundConvert();
// Starts sound output: Handle types, device, primary and silence buffers, the stream thread. 0, or -1.
int InitSound();
// Stops the stream thread, deletes every sound and releases the device. 0; -1 if sound is not set up.
int EndSound();
// Starts keyboard and pad input. 0, -1 on failure.
int InitInput();
// Ends keyboard and pad input. Returns 0.
int EndInput();
// Sets up the pads; -1 without a device interface (always the case on this platform).
int SetupJoypads();
