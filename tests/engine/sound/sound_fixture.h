// Shared pieces of the sound tests: WAVE files built byte by byte, the independent encoders
// and decoders (sox, lame, oggenc, mpg123, oggdec) run on files in a temporary directory, a
// converter over bytes in memory, and a fixture with sound started on the mixer's manual
// clock (nothing plays unless the test renders) and a live log.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/engine_state.h"
#include "files/files.h"
#include "platform/text.h"
#include "sound/sound.h"
#include "support/file_bytes.h"
#include "support/log_text.h"
#include "support/temp_dir.h"
#include "vexil.h"

namespace soundtest {

using Bytes = std::vector<uint8_t>;
using vx::dsound::WAVEFORMATEX;

using vx::testing::PutLe16;
using vx::testing::PutLe32;
using vx::testing::ReadFileBytes;
using vx::testing::TempDir;
using vx::testing::WriteFileBytes;

// A chunk: identifier, size (the body's, unless claimed says otherwise), body, pad byte.
inline Bytes Chunk(const char* id, const Bytes& body, int64_t claimed = -1) {
  Bytes b(id, id + 4);
  PutLe32(b, static_cast<uint32_t>(claimed >= 0 ? claimed : static_cast<int64_t>(body.size())));
  b.insert(b.end(), body.begin(), body.end());
  if (body.size() & 1) b.push_back(0);
  return b;
}

inline Bytes Riff(const std::vector<Bytes>& chunks) {
  Bytes body{'W', 'A', 'V', 'E'};
  for (const Bytes& c : chunks) body.insert(body.end(), c.begin(), c.end());
  Bytes b{'R', 'I', 'F', 'F'};
  PutLe32(b, static_cast<uint32_t>(body.size()));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// A format chunk body of 16 or 18 bytes; block alignment and bytes per second follow from
// the other values unless given.
inline Bytes FormatBody(int tag, int channels, int rate, int bits, int size = 16, int block = -1, int perSecond = -1) {
  if (block < 0) block = channels * bits / 8;
  if (perSecond < 0) perSecond = rate * block;
  Bytes b;
  PutLe16(b, tag);
  PutLe16(b, channels);
  PutLe32(b, rate);
  PutLe32(b, perSecond);
  PutLe16(b, block);
  PutLe16(b, bits);
  if (size >= 18) PutLe16(b, 0);
  while (static_cast<int>(b.size()) < size) b.push_back(0);
  return b;
}

inline Bytes Wave(int channels, int rate, int bits, const Bytes& pcm) {
  return Riff({Chunk("fmt ", FormatBody(1, channels, rate, bits)), Chunk("data", pcm)});
}

// 16-bit samples as little-endian bytes.
inline Bytes Pcm16(const std::vector<int16_t>& samples) {
  Bytes b;
  for (int16_t s : samples) PutLe16(b, static_cast<uint16_t>(s));
  return b;
}

// A sine of the frequency at the amplitude (0..1), channels interleaved (the right channel
// a little quieter, so that swapped channels show).
inline std::vector<int16_t> Sine(int frames, int channels, int rate, double hz, double amplitude) {
  std::vector<int16_t> out;
  for (int f = 0; f < frames; ++f)
    for (int c = 0; c < channels; ++c)
      out.push_back(static_cast<int16_t>(std::lround(std::sin(2 * M_PI * hz * f / rate) * amplitude * 32767 *
                                                       (c == 0 ? 1.0 : 0.8))));
  return out;
}

inline bool HaveTool(const char* name) {
  std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

inline int Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// A converter over a copy of bytes in memory.
class MemoryConverter {
 public:
  explicit MemoryConverter(Bytes bytes, int32_t mask = 0) : bytes_(std::move(bytes)) {
    memory_ = vx::files::CreateMemoryStream(bytes_.data(), static_cast<int32_t>(bytes_.size()));
    source_ = vx::files::StreamData{*vx::files::GetMemoryStreamOps(), reinterpret_cast<uintptr_t>(memory_)};
    result_ = vx::sound::SetupSoundConverter(&converter_, &source_, mask, 2, 0);
  }
  ~MemoryConverter() {
    if (result_ == 0) vx::sound::TerminateSoundConverter(&converter_);
    source_.ops.Close(source_.handle);
  }
  bool ok() const { return result_ == 0; }
  vx::sound::SoundConverter* get() { return &converter_; }
  const WAVEFORMATEX& format() const { return converter_.outputFormat; }

  // Everything, through ConvertAllSoundData.
  Bytes All() {
    WAVEFORMATEX f{};
    void* pcm = nullptr;
    int32_t size = 0;
    if (vx::sound::ConvertAllSoundData(&converter_, &f, &pcm, &size) < 0) return {};
    Bytes out(static_cast<uint8_t*>(pcm), static_cast<uint8_t*>(pcm) + size);
    FreeMemory(pcm);
    return out;
  }
  // The next bytes through ConvertSoundData, in pieces of piece bytes.
  Bytes Next(int32_t bytes, int32_t piece = 1000) {
    Bytes out;
    std::vector<uint8_t> buffer(static_cast<size_t>(piece));
    while (static_cast<int32_t>(out.size()) < bytes) {
      int32_t want = std::min<int32_t>(piece, bytes - static_cast<int32_t>(out.size()));
      int32_t got = vx::sound::ConvertSoundData(&converter_, buffer.data(), want);
      out.insert(out.end(), buffer.begin(), buffer.begin() + got);
      if (got < want) break;
    }
    return out;
  }

 private:
  Bytes bytes_;
  vx::files::MemoryStream* memory_ = nullptr;
  vx::files::StreamData source_{};
  vx::sound::SoundConverter converter_{};
  int result_ = -1;
};

// A live log in a temporary directory and the built-in file functions, without the engine.
class LoggedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    std::u16string wide = vx::platform::Utf8ToUtf16(dir_.path().c_str());
    vx::SetLogDirectory(wide.c_str());
    vx::SetTimerLibraryLoaded(true);
    EnableLogFile(1);
    StartLog();
    SetStreamFunctions(nullptr);
  }
  void TearDown() override {
    vx::SetTimerLibraryLoaded(false);
    vx::SetLogDirectory(u"");
  }
  // The log with its CR LF line ends as "\n".
  std::string LogText() const {
    std::string text = ReadLogText(dir_.File("Log.txt"));
    std::string out;
    for (char c : text)
      if (c != '\r') out += c;
    return out;
  }
  static int Count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  // A file in the temporary directory, and its path in the engine's UTF-16.
  std::u16string Put(const std::string& name, const Bytes& bytes) {
    WriteFileBytes(dir_.File(name), bytes);
    return vx::platform::Utf8ToUtf16(dir_.File(name).c_str());
  }
  static std::u16string Wide(const std::string& path) { return vx::platform::Utf8ToUtf16(path.c_str()); }

  TempDir dir_{"vexil-sound"};
};

struct Frame {
  int16_t left, right;
  bool operator==(const Frame&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Frame& f) {
  return os << "(" << f.left << ", " << f.right << ")";
}

// Sound started on the manual clock with one processor (no sound thread: streams refill
// only when the test says so).
class SoundSession : public LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    vx::dsound::SetDefaultDeviceToManualClock(true);
    vx::AttachRuntime({}, false);  // no runtime: active, nothing to pump, one processor
    vx::SetProcessorCount(1);
    ASSERT_EQ(InitSound(), 0);
  }
  void TearDown() override {
    EndSound();
    vx::dsound::SetDefaultDeviceToManualClock(false);
    LoggedTest::TearDown();
  }
  std::vector<Frame> Render(uint32_t frames) {
    std::vector<Frame> out(frames);
    EXPECT_EQ(vx::sound::System().device->Render(reinterpret_cast<int16_t*>(out.data()), frames), vx::dsound::DS_OK);
    return out;
  }
  static vx::sound::SoundRecord* Record(Handle h) { return vx::sound::GetSound(h); }
  static uint32_t Cursor(vx::dsound::IDirectSoundBuffer* buffer) {
    uint32_t play = 0;
    buffer->GetCurrentPosition(&play, nullptr);
    return play;
  }
  static bool Playing(vx::dsound::IDirectSoundBuffer* buffer) {
    uint32_t status = 0;
    buffer->GetStatus(&status);
    return (status & vx::dsound::DSBSTATUS_PLAYING) != 0;
  }
};

}  // namespace soundtest
