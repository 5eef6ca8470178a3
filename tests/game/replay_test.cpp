// Recorded games: the file is read back exactly or refused with a reason, and the real game,
// driven pass by pass from a script on the engine's headless display, draws the same frames
// and reaches the same state every time, whether it reads the script or a record of it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "flow.h"
#include "game.h"
#include "replay.h"
#include "runtime/lifecycle.h"
#include "settle.h"
#include "support/build_paths.h"
#include "support/file_bytes.h"
#include "support/resident_memory.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"
#include "vexil_testing.h"

using namespace prismdrop;
namespace fs = std::filesystem;

namespace {

using vx::testing::ReadFileBytes;
using vx::testing::TempDir;
using vx::testing::WriteFileBytes;

// The header of a record: magic, version 1, seed, the pass count it claims.
std::vector<unsigned char> RecordHeader(uint32_t seed, uint32_t claimed) {
  std::vector<unsigned char> bytes = {'P', 'D', 'R', 'E', 'P', 'L', 'A', 'Y', 1, 0, 0, 0};
  for (uint32_t v : {seed, claimed}) vx::testing::PutLe32(bytes, v);
  return bytes;
}

// A record whose header claims `claimed` passes and whose file holds `held` empty ones; with
// `sparse` the passes are a hole in the file, which costs no disk space.
void WriteRecord(const fs::path& path, uint32_t claimed, uint64_t held, bool sparse = false) {
  std::vector<unsigned char> bytes = RecordHeader(7, claimed);
  if (!sparse) bytes.resize(bytes.size() + held * 2, 0);
  WriteFileBytes(path, bytes);
  if (sparse) fs::resize_file(path, 20 + held * 2);
}

using vx::testing::PeakResident;
using vx::testing::ResetPeakResident;

constexpr int64_t kMiB = 1 << 20;

// Records that claim more passes than their files hold are refused from the file's size,
// before a pass is read, whatever they claim; the message says what was claimed and held.
TEST(ReplayFile, AClaimBeyondTheFileIsRefusedBeforeAnyPassIsRead) {
  const TempDir temp("prismdrop-replay");
  const fs::path path = temp.File("claim.rep");
  struct Case {
    const char* name;
    uint32_t claimed;
    uint64_t held;
    bool sparse;
  } cases[] = {
      {"four million claimed, ten held", 4000000, 10, false},
      {"the largest count, nothing held", 0xFFFFFFFFu, 0, false},
      {"two billion claimed, three held", 0x7FFFFFFFu, 3, false},
      {"one more than held", 6, 5, false},
      {"the largest count, 128 MiB held", 0xFFFFFFFFu, 64 * kMiB, true},
  };
  const bool measured = ResetPeakResident();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteRecord(path, c.claimed, c.held, c.sparse);
    const std::string expected =
        "claims " + std::to_string(c.claimed) + " passes, its file holds " + std::to_string(c.held);
    ResetPeakResident();
    const int64_t before = PeakResident();
    Replay read;
    std::string error;
    EXPECT_FALSE(ReadReplay(path.string(), &read, &error));
    EXPECT_NE(error.find("is truncated: its header " + expected), std::string::npos) << error;
    ReplayReader reader;
    EXPECT_FALSE(reader.Open(path.string(), &error));
    EXPECT_NE(error.find(expected), std::string::npos) << error;
    if (measured) {
      EXPECT_LT(PeakResident() - before, 8 * kMiB);
    }
    // The same bytes from memory get the same answer.
    if (!c.sparse) {
      const std::vector<unsigned char> bytes = ReadFileBytes(path);
      EXPECT_FALSE(ParseReplay(bytes.data(), bytes.size(), path.string(), &read, &error));
      EXPECT_NE(error.find(expected), std::string::npos) << error;
    }
  }
}

// The file reader and the parser of records in memory apply one set of checks: on records
// damaged at random places, cut or lengthened, they accept the same and refuse the same
// with the same message.
TEST(ReplayFile, TheFileReaderAndTheMemoryParserAgree) {
  const TempDir temp("prismdrop-replay");
  const fs::path path = temp.File("agree.rep");
  Replay written;
  written.seed = 11;
  written.passes = {0, 0x21, 0x80, kReplayAnsweredYes, 0x04, kReplayAnsweredNo, 0x7f, 0, 0x10, 0x02};
  const std::vector<unsigned char> good = EncodeReplay(written);
  uint32_t x = 2024;
  auto next = [&] { return x = x * 1664525u + 1013904223u; };
  int accepted = 0, refused = 0;
  for (int round = 0; round < 400; ++round) {
    std::vector<unsigned char> bytes = good;
    for (int k = 0; k < 1 + round % 3; ++k) bytes[(next() >> 8) % bytes.size()] ^= static_cast<unsigned char>(next() >> 24);
    if (round % 5 == 1) bytes.resize((next() >> 8) % bytes.size());
    if (round % 5 == 2) bytes.resize(bytes.size() + 1 + (next() >> 8) % 5, 0);
    if (round % 7 == 3) bytes = good;  // some stay whole
    WriteFileBytes(path, bytes);
    Replay fromFile, fromMemory;
    std::string fileError, memoryError;
    const bool fileOk = ReadReplay(path.string(), &fromFile, &fileError);
    const bool memoryOk = ParseReplay(bytes.data(), bytes.size(), path.string(), &fromMemory, &memoryError);
    ASSERT_EQ(fileOk, memoryOk) << "round " << round << ": " << fileError << " / " << memoryError;
    EXPECT_EQ(fileError, memoryError) << "round " << round;
    if (fileOk) {
      EXPECT_EQ(fromFile.seed, fromMemory.seed);
      EXPECT_EQ(fromFile.passes, fromMemory.passes);
    }
    (fileOk ? accepted : refused) += 1;
  }
  EXPECT_GT(accepted, 20);
  EXPECT_GT(refused, 200);
}

// A record that holds all it claims costs the reader a block of memory however long it is;
// read into memory it costs what its file holds, once.
TEST(ReplayFile, ARecordOfAnyLengthIsReadInBoundedMemory) {
  if (!ResetPeakResident()) GTEST_SKIP() << "the peak resident size cannot be reset here";
  const TempDir temp("prismdrop-replay");
  const fs::path path = temp.File("long.rep");
  const uint32_t passes = 128 * kMiB / 2;
  WriteRecord(path, passes, passes, true);

  int64_t before = PeakResident();
  ReplayReader reader;
  std::string error;
  ASSERT_TRUE(reader.Open(path.string(), &error)) << error;
  EXPECT_EQ(reader.passCount(), passes);
  EXPECT_EQ(reader.seed(), 7u);
  uint16_t pass = 0xffff;
  EXPECT_TRUE(reader.PassAt(passes - 1, &pass));
  EXPECT_EQ(pass, 0);
  EXPECT_TRUE(reader.PassAt(0, &pass));
  EXPECT_FALSE(reader.PassAt(passes, &pass));
  EXPECT_LT(PeakResident() - before, 8 * kMiB);

  ResetPeakResident();
  before = PeakResident();
  Replay read;
  ASSERT_TRUE(ReadReplay(path.string(), &read, &error)) << error;
  EXPECT_EQ(read.passes.size(), passes);
  EXPECT_LT(PeakResident() - before, int64_t(passes) * 3) << "the passes were held more than once";
}

// Playing from the file reads the passes as they come: a file cut short during play hands
// the game to the live input where the record can no longer be read, and not before.
TEST(ReplayFile, PlaybackReadsTheFileAsItPlays) {
  const TempDir temp("prismdrop-replay");
  const fs::path path = temp.File("played.rep");
  Replay written;
  written.seed = 3;
  for (uint32_t i = 0; i < 40000; ++i) written.passes.push_back(static_cast<uint16_t>((i * 37) & 0x7f));
  std::string error;
  ASSERT_TRUE(WriteReplay(path.string(), written, &error)) << error;
  ReplayReader reader;
  ASSERT_TRUE(reader.Open(path.string(), &error)) << error;

  static int liveCalls;
  liveCalls = 0;
  const FlowInput live{[]() -> uint32_t { ++liveCalls; return 1u << KeyEscape; }, []() { return false; }};
  Session session;
  ReplayFeed feed;
  StartReplayInputFromFile(session, feed, &reader, nullptr, live);
  auto heldNow = [&] {
    uint32_t held = 0;
    for (int slot = 0; slot < kKeySlots; ++slot)
      if (session.keyCounters[slot] > 0) held |= 1u << slot;
    return held;
  };
  // The first block of passes is in hand; the file is then cut to exactly that block.
  size_t mismatches = 0;
  for (uint32_t i = 0; i < 32768; ++i) {
    UpdateKeyCounters(session);
    if (i == 0) fs::resize_file(path, 20 + 32768 * 2);
    mismatches += heldNow() != written.passes[i];
  }
  EXPECT_EQ(mismatches, 0u);
  EXPECT_EQ(liveCalls, 0);
  UpdateKeyCounters(session);
  EXPECT_EQ(liveCalls, 1) << "the live input did not take over where the file was cut";
  EXPECT_EQ(heldNow(), 1u << KeyEscape);
}

TEST(ReplayFile, RoundTripsAndRefusesWhatIsNotAWholeRecord) {
  const TempDir temp("prismdrop-replay");
  const fs::path path = temp.File("a.rep");
  Replay written;
  written.seed = 0xdeadbeef;
  written.passes = {0, 1, 0x80, 0xff, kReplayAnsweredYes, kReplayAnsweredNo | 0x21};
  std::string error;
  ASSERT_TRUE(WriteReplay(path.string(), written, &error)) << error;
  Replay read;
  ASSERT_TRUE(ReadReplay(path.string(), &read, &error)) << error;
  EXPECT_EQ(read.seed, written.seed);
  EXPECT_EQ(read.passes, written.passes);

  const std::vector<unsigned char> good = ReadFileBytes(path);
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
    const char* reason;
  };
  std::vector<unsigned char> shortPasses(good.begin(), good.end() - 1);
  std::vector<unsigned char> shortHeader(good.begin(), good.begin() + 12);
  std::vector<unsigned char> extra = good;
  extra.push_back(0);
  std::vector<unsigned char> badBits = good;
  badBits[21] = 0x10;  // an unknown flag in the first pass
  std::vector<unsigned char> bothAnswers = good;
  bothAnswers[21] = 0x03;
  std::vector<unsigned char> huge = good;
  huge[19] = 0x7f;  // claims two billion passes
  std::vector<unsigned char> version = good;
  version[8] = 2;
  const Case cases[] = {
      {"empty", {}, "is not a replay"},
      {"other file", {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, "is not a replay"},
      {"short header", shortHeader, "is truncated"},
      {"short passes", shortPasses, "is truncated"},
      {"huge count", huge, "is truncated"},
      {"extra bytes", extra, "past its end"},
      {"unknown bits", badBits, "damaged pass 0"},
      {"both answers", bothAnswers, "damaged pass 0"},
      {"version", version, "unknown version"},
  };
  for (const Case& c : cases) {
    WriteFileBytes(path, c.bytes);
    error.clear();
    EXPECT_FALSE(ReadReplay(path.string(), &read, &error)) << c.name;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
  }
  EXPECT_FALSE(ReadReplay(temp.File("missing.rep"), &read, &error));
  EXPECT_NE(error.find("cannot open"), std::string::npos);
}

TEST(Options, CommandLineIsReadOrRefusedWithAReason) {
  struct Case {
    std::vector<const char*> args;
    bool ok;
    const char* reason;
  };
  const Case cases[] = {
      {{"prismdrop"}, true, ""},
      {{"prismdrop", "--scale", "2", "--seed", "4294967295", "--record", "r"}, true, ""},
      {{"prismdrop", "--scale", "0"}, false, "--scale takes 1 to 8"},
      {{"prismdrop", "--scale", "9"}, false, "--scale takes"},
      {{"prismdrop", "--scale", "2x"}, false, "--scale takes"},
      {{"prismdrop", "--seed", "-1"}, false, "--seed takes"},
      {{"prismdrop", "--replay"}, false, "needs a file name"},
      {{"prismdrop", "--record", "x", "--replay", "x"}, false, "same file"},
      {{"prismdrop", "--fast"}, false, "unknown argument --fast"},
      {{"prismdrop", "--classic", "--seed", "3"}, true, ""},
      {{"prismdrop", "--seed", "3", "--classic"}, true, ""},
      // A flag takes no value: what follows it is read as the next option.
      {{"prismdrop", "--classic", "2"}, false, "unknown argument 2"},
      {{"prismdrop", "--seed", "--classic"}, false, "--seed takes"},
  };
  for (const Case& c : cases) {
    GameOptions options;
    std::string error;
    EXPECT_EQ(ParseOptions(static_cast<int>(c.args.size()), c.args.data(), &options, &error), c.ok) << c.args.back();
    if (!c.ok) {
      EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
  }
  GameOptions options;
  std::string error;
  const char* args[] = {"prismdrop", "--scale", "3", "--seed", "17"};
  ASSERT_TRUE(ParseOptions(5, args, &options, &error));
  EXPECT_EQ(options.scale, 3);
  EXPECT_TRUE(options.seeded);
  EXPECT_EQ(options.seed, 17u);
  EXPECT_FALSE(options.traceStartup);
  // The start-up trace takes no value, wherever it stands among the options that take one.
  for (const auto& line : std::vector<std::vector<const char*>>{{"prismdrop", "--trace-startup", "--seed", "5"},
                                                                {"prismdrop", "--seed", "5", "--trace-startup"}}) {
    GameOptions traced;
    ASSERT_TRUE(ParseOptions(static_cast<int>(line.size()), line.data(), &traced, &error)) << error;
    EXPECT_TRUE(traced.traceStartup);
    EXPECT_EQ(traced.seed, 5u);
    EXPECT_EQ(traced.scale, 0) << "no --scale: the window takes the scale that fits";
  }
  EXPECT_FALSE(options.classic);
  const char* classic[] = {"prismdrop", "--scale", "2", "--classic", "--seed", "5"};
  ASSERT_TRUE(ParseOptions(6, classic, &options, &error));
  EXPECT_TRUE(options.classic);
  EXPECT_EQ(options.scale, 2);
  EXPECT_EQ(options.seed, 5u);
}

// ---- The whole game, headless ----

// The script: hard drop on every fourth pass, a step left or right now and then, so that the
// stack grows in the middle until the game is over.
uint32_t ScriptKeys(size_t pass) {
  uint32_t keys = 0;
  if (pass % 4 == 0) keys |= 1u << KeyUp;
  if (pass % 12 == 2) keys |= 1u << KeyZ;
  if (pass % 24 == 1) keys |= 1u << KeyLeft;
  return keys;
}

struct GameRun {
  std::vector<uint64_t> frames;  // a hash of every presented frame (of play, not paused)
  std::vector<size_t> framePasses;  // the pass that presented each
  std::vector<uint64_t> pausedFrames;  // the frames presented while the game was paused
  uint64_t state = 0;            // a hash of the game record at the end
  int exitCode = -1;
  int asked = 0;
  int32_t scoreAtFirstQuestion = -1;
  int scoreInk = 0;  // bright pixels where the last frame shows the score's digits
};
GameRun* gRun = nullptr;
// The record of the game being played (RunGame keeps its run in it), read during and after.
Session gSession;
size_t gPass = 0;
bool gScripted = true;

uint64_t Fnv(uint64_t h, const void* data, size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

int HashFrame(void*, const TestFrame& frame) {
  uint64_t h = 1469598103934665603ull;
  for (int y = 0; y < frame.height; ++y)
    h = Fnv(h, static_cast<const unsigned char*>(frame.pixels) + static_cast<size_t>(y) * frame.pitch,
            static_cast<size_t>(frame.width) * static_cast<size_t>(frame.bitsPerPixel / 8));
  // Frames of a paused game are kept apart: the game's own frames are the same with or
  // without a pause.
  if (gSession.paused) {
    gRun->pausedFrames.push_back(h);
    return 0;
  }
  gRun->frames.push_back(h);
  gRun->framePasses.push_back(gPass);
  if (frame.bitsPerPixel == 32) {
    int ink = 0;
    for (int y = 352; y < 368 && y < frame.height; ++y) {
      const auto* row = reinterpret_cast<const uint32_t*>(static_cast<const unsigned char*>(frame.pixels) +
                                                          static_cast<size_t>(y) * frame.pitch);
      for (int x = 300; x < 400 && x < frame.width; ++x) ink += (row[x] & 0xff) > 0xc0 && ((row[x] >> 8) & 0xff) > 0xc0;
    }
    gRun->scoreInk = ink;
  }
  return 0;
}

// Past this pass the script holds Escape (0: never).
size_t gQuitAt = 0;
// At this pass the script sends the program this signal, as `kill` would (0: never).
size_t gSignalAt = 0;
int gSignal = 0;
// At this pass the graphics device is lost; five passes later the window is switched away
// from and back to, which brings it back (0: never).
size_t gLoseDeviceAt = 0;
uint32_t LiveKeys() {
  const size_t pass = gPass;
  if (gSignalAt && pass == gSignalAt) std::raise(gSignal);
  if (gLoseDeviceAt && pass == gLoseDeviceAt) SetTestDeviceLost(1);
  if (gLoseDeviceAt && pass == gLoseDeviceAt + 5) {
    vx::ApplyActivation(vx::WA_INACTIVE, false);
    vx::ApplyActivation(vx::WA_ACTIVE, false);
  }
  if (gQuitAt && pass >= gQuitAt) {
    ++gPass;
    return 1u << KeyEscape;
  }
  return gScripted ? ScriptKeys(gPass++) : 0;
}
// The player's keys by loop pass: P held in the passes listed (0: never).
std::vector<size_t> gPauseKeyPasses;
size_t gLoopPass = 0;
uint32_t LiveControls() {
  const size_t pass = gLoopPass++;
  for (size_t at : gPauseKeyPasses)
    if (at == pass) return ControlPause;
  return 0;
}
// Yes to the first question, No to the second.
bool LiveAnswer() {
  if (gRun->asked++ == 0) gRun->scoreAtFirstQuestion = gSession.game.score;
  return gRun->asked == 1;
}

uint64_t g_now = 0;
uint64_t FakeNow() { return g_now += 100; }
void FakeSleep(int ms) { g_now += static_cast<uint64_t>(ms) * 1000; }

uint64_t StateHash() {
  const GameState& g = gSession.game;
  uint64_t h = 1469598103934665603ull;
  h = Fnv(h, &g.current, sizeof g.current);
  h = Fnv(h, &g.next, sizeof g.next);
  h = Fnv(h, &g.field, sizeof g.field);
  h = Fnv(h, &g.score, sizeof g.score);
  const uint8_t holdUsed = g.holdUsed;
  h = Fnv(h, &holdUsed, 1);
  h = Fnv(h, &g.hold, sizeof g.hold);
  h = Fnv(h, &gSession.frameCount, sizeof gSession.frameCount);
  return h;
}

class WholeGame : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path data = fs::path(vx::testing::BinaryDir()) / "tests" / "game_data";
    if (!fs::exists(data / "data.KQA")) GTEST_SKIP() << "the game's data is not built";
    previous_ = fs::current_path();
    fs::current_path(data);
    // Each test program claims its own instance name, so parallel runs do not refuse each other.
    const std::string name = "prismdrop-test-" + std::to_string(::getpid());
    const std::u16string wide(name.begin(), name.end());
    SetMainWindowClassName(wide.c_str());
    SetTestVBlankClock(FakeNow, FakeSleep);
    SetTestPresentSink(HashFrame, nullptr);
  }
  void TearDown() override {
    SetTestPresentSink(nullptr, nullptr);
    SetTestVBlankClock(nullptr, nullptr);
    if (!previous_.empty()) fs::current_path(previous_);
  }
  GameRun Play(GameOptions options, bool scripted, size_t quitAt = 0) {
    GameRun run;
    gRun = &run;
    gPass = 0;
    gScripted = scripted;
    gQuitAt = quitAt;
    gLoopPass = 0;
    run.exitCode = RunGame(options, FlowInput{LiveKeys, LiveAnswer, LiveControls}, &gSession);
    run.state = StateHash();
    gRun = nullptr;
    return run;
  }
  fs::path previous_;
  const TempDir temp_{"prismdrop-replay"};
};

TEST_F(WholeGame, APauseInTheMiddleChangesNothingOfTheGameOrItsRecord) {
  GameOptions options;
  options.seeded = true;
  options.seed = 777;
  options.recordPath = temp_.File("plain.rep");
  gPauseKeyPasses.clear();
  const GameRun plain = Play(options, true, 900);
  Replay plainRecord;
  std::string error;
  ASSERT_TRUE(ReadReplay(options.recordPath, &plainRecord, &error)) << error;

  // P at pass 300 (held two passes: one press), again at 420; and a short pause at 600.
  gPauseKeyPasses = {300, 301, 420, 600, 605};
  options.recordPath = temp_.File("paused.rep");
  const GameRun paused = Play(options, true, 900);
  gPauseKeyPasses.clear();
  Replay pausedRecord;
  ASSERT_TRUE(ReadReplay(options.recordPath, &pausedRecord, &error)) << error;

  EXPECT_EQ(paused.frames, plain.frames) << "the game's frames are the same, paused or not";
  EXPECT_EQ(paused.state, plain.state);
  EXPECT_EQ(pausedRecord.passes, plainRecord.passes) << "the record holds no paused pass";
  // 120 + 5 paused passes (the pass that resumes is drawn paused), each a still, dimmed
  // picture of where play stopped.
  ASSERT_EQ(paused.pausedFrames.size(), 125u);
  for (size_t i = 1; i < 120; ++i) EXPECT_EQ(paused.pausedFrames[i], paused.pausedFrames[0]) << i;
  for (uint64_t frame : paused.pausedFrames)
    EXPECT_EQ(std::count(plain.frames.begin(), plain.frames.end(), frame), 0) << "a paused frame looks like no frame of play";

  // The paused game's record played back is the plain game.
  GameOptions replay;
  replay.replayPath = temp_.File("paused.rep");
  const GameRun replayed = Play(replay, false);
  EXPECT_EQ(replayed.state, plain.state);
}

TEST_F(WholeGame, AScriptedGameIsReproducedFromItsRecord) {
  GameOptions options;
  options.seeded = true;
  options.seed = 4242;
  options.recordPath = temp_.File("game.rep");
  const GameRun first = Play(options, true);
  EXPECT_EQ(first.exitCode, 0);
  EXPECT_EQ(first.asked, 2) << "the first game over is answered Yes, the second No";
  EXPECT_GT(first.scoreAtFirstQuestion, 0);
  ASSERT_GT(first.frames.size(), 100u);
  // The overlay turns every frame: past the device's first black frames, no two neighbouring
  // frames are the same picture.
  int repeats = 0;
  for (size_t i = 1; i < first.frames.size(); ++i) repeats += first.frames[i] == first.frames[i - 1];
  EXPECT_LE(repeats, 4);

  // The same seed and keys again: the same frames, the same end.
  options.recordPath.clear();
  const GameRun again = Play(options, true);
  EXPECT_EQ(again.frames, first.frames);
  EXPECT_EQ(again.state, first.state);

  // The record alone (no script, no answers given live): the same game.
  GameOptions replay;
  replay.replayPath = temp_.File("game.rep");
  const GameRun replayed = Play(replay, false);
  EXPECT_EQ(replayed.exitCode, 0);
  EXPECT_EQ(replayed.asked, 0) << "the record answers its own questions";
  EXPECT_EQ(replayed.frames, first.frames);
  EXPECT_EQ(replayed.state, first.state);

  // Another seed: another game.
  options.seed = 4243;
  const GameRun other = Play(options, true);
  EXPECT_NE(other.frames, first.frames);
}

TEST_F(WholeGame, MissingOrDamagedDataStillPlays) {
  // The game does not check what it loads: without its files, or with an archive cut short
  // or overwritten, it draws and plays what there is, and ends normally.
  const std::vector<unsigned char> good = ReadFileBytes("data.KQA");
  ASSERT_GT(good.size(), 1000u);
  std::vector<unsigned char> half(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
  std::vector<unsigned char> noisy = good;
  uint32_t seed = 99;
  for (size_t i = 0; i < noisy.size(); i += 1 + (seed = seed * 1664525u + 1013904223u) % 4096) noisy[i] ^= 0x5a;
  const struct {
    const char* name;
    const std::vector<unsigned char>* archive;  // null: no data at all
  } cases[] = {{"no data", nullptr}, {"half an archive", &half}, {"damaged archive", &noisy}, {"one byte", nullptr}};
  const fs::path dir = temp_.File("data-cases");
  for (const auto& c : cases) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (c.archive) WriteFileBytes(dir / "data.KQA", *c.archive);
    if (std::string(c.name) == "one byte") WriteFileBytes(dir / "data.KQA", {0x4b});
    fs::current_path(dir);
    GameOptions options;
    options.seeded = true;
    options.seed = 7;
    const GameRun run = Play(options, true, 240);
    fs::current_path(fs::path(vx::testing::BinaryDir()) / "tests" / "game_data");
    EXPECT_EQ(run.exitCode, 0) << c.name;
    EXPECT_GT(run.frames.size(), 200u) << c.name;
  }
}

using vx::testing::kSanitized;

// How many damaged variants the fault tests play: VEXIL_FAULT_VARIANTS, or a number that
// keeps the test run short (a long run asks for hundreds).
int FaultVariants(int normal, int sanitized) {
  const char* text = std::getenv("VEXIL_FAULT_VARIANTS");
  return text ? std::max(1, std::atoi(text)) : (kSanitized ? sanitized : normal);
}

// Runs the game briefly in dir, as a player would start it there; its exit code and frames.
GameRun PlayIn(WholeGame& test, const fs::path& dir, size_t passes) {
  const fs::path home = fs::current_path();
  fs::current_path(dir);
  GameOptions options;
  options.seeded = true;
  options.seed = 11;
  GameRun run;
  gRun = &run;
  gPass = 0;
  gScripted = true;
  gQuitAt = passes;
  run.exitCode = RunGame(options, FlowInput{LiveKeys, LiveAnswer}, &gSession);
  gRun = nullptr;
  fs::current_path(home);
  return run;
}

TEST_F(WholeGame, SurvivesAnArchiveDamagedAtRandomPlaces) {
  const std::vector<unsigned char> good = ReadFileBytes("data.KQA");
  const fs::path dir = temp_.File("damaged");
  fs::create_directories(dir);
  uint32_t random = 314159;
  auto next = [&] { return random = random * 1664525u + 1013904223u; };
  const int variants = FaultVariants(40, 10);
  for (int v = 0; v < variants; ++v) {
    std::vector<unsigned char> bytes = good;
    // Most damage lands in the index and headers at the front, some anywhere.
    const int hits = 1 + static_cast<int>(next() % 8);
    for (int h = 0; h < hits; ++h) {
      const size_t span = next() % 2 ? std::min<size_t>(bytes.size(), 4096) : bytes.size();
      bytes[(next() >> 4) % span] ^= static_cast<unsigned char>(1 + next() % 255);
    }
    if (v % 10 == 9) bytes.resize((next() >> 4) % bytes.size());
    WriteFileBytes(dir / "data.KQA", bytes);
    const GameRun run = PlayIn(*this, dir, 40);
    ASSERT_EQ(run.exitCode, 0) << "variant " << v;
    ASSERT_GT(run.frames.size(), 30u) << "variant " << v;
  }
}

TEST_F(WholeGame, SurvivesEveryDataFileCutShort) {
  const std::string kqapack = vx::testing::BinaryDir() + "/tools/kqapack/kqapack";
  if (!fs::exists(kqapack)) GTEST_SKIP() << "kqapack is not built";
  const fs::path dir = temp_.File("cut");
  const fs::path data = dir / "data";
  ASSERT_EQ(std::system((kqapack + " extract data.KQA " + data.string() + " >/dev/null").c_str()), 0);
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(data)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 32u);  // every file the game loads
  // Half, one byte, nothing. VEXIL_FAULT_VARIANTS asks for all three on every file; the
  // short run cuts each file one way, in turn (and one file in three under the sanitizers).
  const bool all = std::getenv("VEXIL_FAULT_VARIANTS") != nullptr;
  size_t index = 0;
  for (const fs::path& file : files) {
    const size_t turn = index++;
    if (kSanitized && !all && turn % 3 != 0) continue;
    const std::vector<int> cuts = all ? std::vector<int>{2, 1, 0} : std::vector<int>{static_cast<int>(2 - turn % 3)};
    const std::vector<unsigned char> whole = ReadFileBytes(file);
    for (int cut : cuts) {
      const size_t size = cut == 2 ? whole.size() / 2 : static_cast<size_t>(cut);
      WriteFileBytes(file, std::vector<unsigned char>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size)));
      const GameRun run = PlayIn(*this, dir, 40);
      EXPECT_EQ(run.exitCode, 0) << file.filename() << " cut to " << size;
      EXPECT_GT(run.frames.size(), 30u) << file.filename() << " cut to " << size;
    }
    WriteFileBytes(file, whole);
  }
}

TEST_F(WholeGame, PlaysWithoutASoundDeviceAndWithoutTheJapaneseFace) {
  // No sound device: the game plays silently.
  const std::string audio = std::getenv("SDL_AUDIODRIVER") ? std::getenv("SDL_AUDIODRIVER") : "";
  setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
  const GameRun silent = PlayIn(*this, fs::current_path(), 120);
  if (audio.empty()) unsetenv("SDL_AUDIODRIVER");
  else setenv("SDL_AUDIODRIVER", audio.c_str(), 1);
  EXPECT_EQ(silent.exitCode, 0);
  EXPECT_GT(silent.frames.size(), 100u);
  EXPECT_GT(silent.scoreInk, 20) << "no score drawn";

  // Only a face without Japanese: the texts fall back to it and are still drawn. (The font
  // configuration is read once per process, so this holds its meaning when the test runs
  // alone, as ctest runs it.)
  const fs::path dejavu = "/usr/share/fonts/truetype/dejavu";
  if (!fs::exists(dejavu)) GTEST_SKIP() << "no fallback face to test with";
  const fs::path config = temp_.File("fonts.conf");
  WriteFileBytes(config, "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig><dir>" +
                             dejavu.string() + "</dir><cachedir>" + temp_.File("fontcache") +
                             "</cachedir></fontconfig>\n");
  setenv("FONTCONFIG_FILE", config.c_str(), 1);
  const GameRun fallback = PlayIn(*this, fs::current_path(), 120);
  unsetenv("FONTCONFIG_FILE");
  EXPECT_EQ(fallback.exitCode, 0);
  EXPECT_GT(fallback.scoreInk, 20) << "the fallback face drew no score";
}

TEST_F(WholeGame, ADeviceLostMidGameComesBackWithTheSameFrames) {
  GameOptions options;
  options.seeded = true;
  options.seed = 77;
  const GameRun clean = Play(options, true, 400);
  gLoseDeviceAt = 200;
  const GameRun lost = Play(options, true, 400);
  gLoseDeviceAt = 0;
  EXPECT_EQ(lost.exitCode, 0);
  EXPECT_EQ(lost.state, clean.state) << "the loss changed the game";
  // Every frame presented after the device came back is the frame the clean run drew in
  // the same pass.
  std::map<size_t, uint64_t> cleanByPass;
  for (size_t i = 0; i < clean.frames.size(); ++i) cleanByPass[clean.framePasses[i]] = clean.frames[i];
  int compared = 0;
  for (size_t i = 0; i < lost.frames.size(); ++i) {
    if (lost.framePasses[i] <= 205) continue;
    ASSERT_TRUE(cleanByPass.count(lost.framePasses[i])) << "pass " << lost.framePasses[i];
    EXPECT_EQ(lost.frames[i], cleanByPass[lost.framePasses[i]]) << "pass " << lost.framePasses[i];
    ++compared;
  }
  EXPECT_GT(compared, 150);
}

TEST_F(WholeGame, ABadReplayIsRefusedBeforeTheEngineStarts) {
  std::vector<unsigned char> claimsMore = RecordHeader(5, 4000000);
  claimsMore.resize(claimsMore.size() + 20, 0);
  const struct {
    const char* name;
    std::vector<unsigned char> bytes;
  } cases[] = {
      {"header cut short", {'P', 'D', 'R', 'E', 'P', 'L', 'A', 'Y', 1, 0}},
      {"four million passes claimed, ten held", claimsMore},
  };
  for (const auto& c : cases) {
    WriteFileBytes(temp_.File("bad.rep"), c.bytes);
    GameOptions options;
    options.replayPath = temp_.File("bad.rep");
    const GameRun run = Play(options, false);
    EXPECT_EQ(run.exitCode, kExitBadArguments) << c.name;
    EXPECT_TRUE(run.frames.empty()) << c.name;
    EXPECT_EQ(GetMainWindow(), nullptr) << c.name;
  }
}

// SIGTERM or SIGINT in the middle of a game ends it the way a close of the window does: at
// the next pass, with exit code 0, the record of the passes played written.
TEST_F(WholeGame, ASignalInPlayEndsTheGameAsACloseDoes) {
  // As a terminal starts a program: neither signal ignored (an ignored one stays ignored).
  void (*previousTerm)(int) = std::signal(SIGTERM, SIG_DFL);
  void (*previousInt)(int) = std::signal(SIGINT, SIG_DFL);
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
    GameOptions options;
    options.seeded = true;
    options.seed = 21;
    options.recordPath = temp_.File("signalled.rep");
    gSignalAt = 150;
    gSignal = signal;
    const GameRun run = Play(options, true);
    gSignalAt = 0;
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(GetMainWindow(), nullptr);
    ASSERT_FALSE(run.framePasses.empty());
    EXPECT_GE(run.framePasses.back(), 140u);
    EXPECT_LE(run.framePasses.back(), 152u) << "the game went on after the signal";
    Replay recorded;
    std::string error;
    ASSERT_TRUE(ReadReplay(options.recordPath, &recorded, &error)) << error;
    EXPECT_GE(recorded.passes.size(), 150u);
    EXPECT_LE(recorded.passes.size(), 153u);
  }
  std::signal(SIGTERM, previousTerm);
  std::signal(SIGINT, previousInt);
}

// A signal while a long record is still being checked, before the engine has started, ends
// the program there, as a close would: exit code 0, no window, nothing played. The record
// comes through a pipe, so the signal is sent while the check is known to be under way.
TEST_F(WholeGame, ASignalWhileTheRecordIsCheckedEndsBeforeTheEngineStarts) {
  const fs::path fifo = temp_.File("slow.rep");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The reader stops reading, so the writer's end may meet a closed pipe.
  void (*previousPipe)(int) = std::signal(SIGPIPE, SIG_IGN);
  void (*previousTerm)(int) = std::signal(SIGTERM, SIG_DFL);
  const uint32_t blocks = 4, blockPasses = 32768;
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
    const std::vector<unsigned char> header = RecordHeader(9, blocks * blockPasses);
    const std::vector<unsigned char> block(blockPasses * 2, 0);
    bool open = ::write(fd, header.data(), header.size()) == ssize_t(header.size());
    for (uint32_t i = 0; i < blocks && open; ++i) {
      open = ::write(fd, block.data(), block.size()) == ssize_t(block.size());
      // After the first block: the check cannot have got past the second one yet.
      if (i == 0) std::raise(SIGTERM);
    }
    ::close(fd);
  });
  GameOptions options;
  options.replayPath = fifo.string();
  const GameRun run = Play(options, false);
  writer.join();
  std::signal(SIGPIPE, previousPipe);
  std::signal(SIGTERM, previousTerm);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(run.frames.empty());
  EXPECT_EQ(GetMainWindow(), nullptr);
}

}  // namespace

// The frames of the scripted game as the original picture draws them, folded into one value.
// A change to the drawing of the plain game (or to anything that decides what it shows)
// changes it.
uint64_t FoldFrames(const std::vector<uint64_t>& frames) {
  uint64_t h = 1469598103934665603ull;
  for (uint64_t frame : frames) h = Fnv(h, &frame, sizeof frame);
  return h;
}

TEST_F(WholeGame, TheClassicPictureIsTheLongKnownOne) {
  GameOptions options;
  options.seeded = true;
  options.seed = 4242;
  options.classic = true;
  const GameRun run = Play(options, true, 1500);
  ASSERT_EQ(run.frames.size(), 1500u);
  EXPECT_EQ(FoldFrames(run.frames), 873102609885586894ull);
  // The added pictures do change the frames: the check above would see them.
  options.classic = false;
  const GameRun added = Play(options, true, 1500);
  ASSERT_EQ(added.frames.size(), 1500u);
  EXPECT_NE(FoldFrames(added.frames), FoldFrames(run.frames));
}
