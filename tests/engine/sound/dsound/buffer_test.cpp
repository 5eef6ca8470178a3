// Buffers and the device as objects: lock regions, cursors, the primary buffer, capabilities,
// and the clear failures for bad descriptions, bad calls and released objects.
#include "dsound_fixture.h"

namespace dstest {
namespace {

// 44100 Hz mono 16-bit is 2 bytes per frame; MakeBuffer's frame counts double into byte sizes (500
// frames = 1000 bytes).
const WAVEFORMATEX kMono44 = Pcm(44100, 1, 16);

using dsound_buffer = ManualClockTest;

TEST_F(dsound_buffer, LockGivesOneRegionOrTwoWhenTheRangeWraps) {
  struct Case {
    DWORD offset, bytes, flags;
    HRESULT result;
    DWORD first, second;  // region sizes; the first starts at offset, the second at 0
  };
  // With a 1000-byte buffer, a range that crosses the end splits in two. 900 + 200 gives 100 bytes
  // up to the end and 100 from the start, and 999 + 1000 gives 1 and 999. DSBLOCK_ENTIREBUFFER
  // ignores the byte count yet still starts at the offset, giving 500 + 500. A start at or past
  // the end, more bytes than the buffer, or zero bytes without that flag are refused.
  const Case cases[] = {
      {0, 1000, 0, DS_OK, 1000, 0},
      {100, 200, 0, DS_OK, 200, 0},
      {900, 100, 0, DS_OK, 100, 0},
      {900, 200, 0, DS_OK, 100, 100},
      {999, 1000, 0, DS_OK, 1, 999},
      {500, 0, DSBLOCK_ENTIREBUFFER, DS_OK, 500, 500},
      {1000, 1, 0, DSERR_INVALIDPARAM, 0, 0},  // starts past the end
      {0, 1001, 0, DSERR_INVALIDPARAM, 0, 0},  // longer than the buffer
      {5000, 10, 0, DSERR_INVALIDPARAM, 0, 0},
      {10, 0, 0, DSERR_INVALIDPARAM, 0, 0},
  };
  auto* b = MakeBuffer(kMono44, 500, [](DWORD, int) { return 0; });
  uint8_t* base = nullptr;
  {
    // A one-byte lock at offset 0 gives the buffer's base address, against which each region
    // pointer below is checked.
    void* p1;
    void* p2;
    DWORD n1, n2;
    ASSERT_EQ(b->Lock(0, 1, &p1, &n1, &p2, &n2, 0), DS_OK);
    base = static_cast<uint8_t*>(p1);
    ASSERT_EQ(b->Unlock(p1, n1, p2, n2), DS_OK);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << ", bytes " << c.bytes);
    void* p1 = nullptr;
    void* p2 = nullptr;
    // Both counts start at 7, so a successful lock must overwrite them with the expected sizes.
    DWORD n1 = 7, n2 = 7;
    ASSERT_EQ(b->Lock(c.offset, c.bytes, &p1, &n1, &p2, &n2, c.flags), c.result);
    if (c.result != DS_OK) continue;
    EXPECT_EQ(p1, base + c.offset);
    EXPECT_EQ(n1, c.first);
    EXPECT_EQ(n2, c.second);
    // With no second region the pointer is null; with one, it is the buffer's start.
    EXPECT_EQ(p2, c.second ? base : nullptr);
    EXPECT_EQ(b->Unlock(p1, n1, p2, n2), DS_OK);
  }
  // A wrapping range with nowhere to put its second region is refused, not cut short.
  void* p1 = nullptr;
  DWORD n1 = 0;
  EXPECT_EQ(b->Lock(900, 200, &p1, &n1, nullptr, nullptr, 0), DSERR_INVALIDPARAM);
  EXPECT_EQ(b->Lock(900, 100, &p1, &n1, nullptr, nullptr, 0), DS_OK);
  EXPECT_EQ(b->Unlock(p1, n1, nullptr, 0), DS_OK);
  // Unlock only takes back what lies inside the buffer.
  uint8_t elsewhere[4];
  EXPECT_EQ(b->Unlock(elsewhere, 4, nullptr, 0), DSERR_INVALIDPARAM);
  EXPECT_EQ(b->Unlock(base + 990, 20, nullptr, 0), DSERR_INVALIDPARAM);
  // base + 4 lies inside the buffer, yet a second region starts at offset 0, so this pair is
  // refused too.
  EXPECT_EQ(b->Unlock(base + 990, 10, base + 4, 10), DSERR_INVALIDPARAM);
}

TEST_F(dsound_buffer, WritesThroughBothRegionsOfAWrappedLockAreHeard) {
  // 8 frames = 16 bytes, so 8 bytes from offset 12 wrap after 4 bytes.
  auto* b = MakeBuffer(kMono44, 8, [](DWORD, int) { return 0; });
  void* p1;
  void* p2;
  DWORD n1, n2;
  ASSERT_EQ(b->Lock(12, 8, &p1, &n1, &p2, &n2, 0), DS_OK);  // frames 6, 7, then 0, 1
  ASSERT_EQ(n1, 4u);
  ASSERT_EQ(n2, 4u);
  const int16_t tail[] = {6, 7}, head[] = {8, 9};
  std::memcpy(p1, tail, 4);
  std::memcpy(p2, head, 4);
  ASSERT_EQ(b->Unlock(p1, n1, p2, n2), DS_OK);
  // Play starts at byte 12, frame 6. The four rendered frames read 6 and 7, then wrap to 0 and 1
  // as the buffer loops.
  ASSERT_EQ(b->SetCurrentPosition(12), DS_OK);
  ASSERT_EQ(b->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
  std::vector<Frame> out = Render(4);
  EXPECT_EQ(out[0].left, 6);
  EXPECT_EQ(out[1].left, 7);
  EXPECT_EQ(out[2].left, 8);
  EXPECT_EQ(out[3].left, 9);
}

TEST_F(dsound_buffer, NewBuffersHoldSilence) {
  const WAVEFORMATEX eight = Pcm(11025, 1, 8);
  DSBUFFERDESC desc = Desc(&eight, 64);
  IDirectSoundBuffer* b = nullptr;
  ASSERT_EQ(device_->CreateSoundBuffer(&desc, &b, nullptr), DS_OK);
  buffers_.push_back(b);
  void* p1;
  DWORD n1;
  ASSERT_EQ(b->Lock(0, 0, &p1, &n1, nullptr, nullptr, DSBLOCK_ENTIREBUFFER), DS_OK);
  // 8-bit PCM is unsigned, so silence is 0x80 at both ends, and it mixes to 0 on both sides.
  EXPECT_EQ(static_cast<uint8_t*>(p1)[0], 0x80);
  EXPECT_EQ(static_cast<uint8_t*>(p1)[63], 0x80);
  ASSERT_EQ(b->Unlock(p1, n1, nullptr, 0), DS_OK);
  ASSERT_EQ(b->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
  for (const Frame& f : Render(100)) ASSERT_EQ(f, (Frame{0, 0}));
}

TEST_F(dsound_buffer, WriteCursorRunsAheadOfThePlayCursorWhilePlaying) {
  auto* b = MakeBuffer(kMono44, 4096, [](DWORD, int) { return 0; });
  // Both start at 1, so the zeros must come from the call.
  DWORD play = 1, write = 1;
  ASSERT_EQ(b->GetCurrentPosition(&play, &write), DS_OK);
  EXPECT_EQ(play, 0u);
  EXPECT_EQ(write, 0u);
  ASSERT_EQ(b->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
  Render(1000);
  ASSERT_EQ(b->GetCurrentPosition(&play, &write), DS_OK);
  // 1000 frames of mono 16-bit = 2000 bytes.
  EXPECT_EQ(play, 2000u);
  // period counts frames, so period × 2 is the write cursor's least lead in bytes.
  DWORD period = 0;
  ASSERT_EQ(device_->GetOutputClock(nullptr, nullptr, &period), DS_OK);
  // At least the next period's worth lies between them: the mixer takes it next.
  EXPECT_GE(write, play + period * 2);
  void* p1;
  DWORD n1;
  // DSBLOCK_FROMWRITECURSOR ignores the 0 offset and locks from the write cursor.
  ASSERT_EQ(b->Lock(0, 2, &p1, &n1, nullptr, nullptr, DSBLOCK_FROMWRITECURSOR), DS_OK);
  EXPECT_EQ(n1, 2u);
  ASSERT_EQ(b->Unlock(p1, n1, nullptr, 0), DS_OK);
  // Near the end of a looping buffer the write cursor wraps to the start.
  ASSERT_EQ(b->SetCurrentPosition((4096 - 10) * 2), DS_OK);
  // 10 frames, or 20 bytes, from the end. The write cursor's lead is larger, so it wraps past 0
  // and reads below the play cursor.
  ASSERT_EQ(b->GetCurrentPosition(&play, &write), DS_OK);
  EXPECT_LT(write, play);
}

TEST_F(dsound_buffer, BadDescriptionsAreRefused) {
  struct Case {
    const char* what;
    WAVEFORMATEX format;
    DWORD bytes;
    HRESULT result;
  };
  WAVEFORMATEX noChannels = Pcm(44100, 1, 16);
  noChannels.nChannels = 0;
  WAVEFORMATEX noRate = Pcm(0, 1, 16);
  WAVEFORMATEX twelveBits = Pcm(44100, 1, 12);
  WAVEFORMATEX threeChannels = Pcm(44100, 3, 16);
  WAVEFORMATEX notPcm = Pcm(44100, 1, 16);
  notPcm.wFormatTag = 2;
  WAVEFORMATEX badAlign = Pcm(44100, 2, 16);
  badAlign.nBlockAlign = 2;
  WAVEFORMATEX badRate = Pcm(44100, 1, 16);
  badRate.nAvgBytesPerSec = 44100;
  // 2 bytes is one whole mono frame and is still refused; 3 bytes is less than one 4-byte stereo
  // frame. Each format breaks one rule: stereo 16-bit needs a block of 4 and 88200 bytes a second.
  // 1200 bytes is whole 3-channel frames, so only the channel count fails.
  const Case cases[] = {
      {"zero size", kMono44, 0, DSERR_INVALIDPARAM},
      {"below the smallest size", kMono44, 2, DSERR_INVALIDPARAM},
      {"absurd size", kMono44, 0xFFFFFFFFu, DSERR_INVALIDPARAM},
      {"smaller than one frame", Pcm(44100, 2, 16), 3, DSERR_INVALIDPARAM},
      {"no channels", noChannels, 1000, DSERR_BADFORMAT},
      {"rate 0", noRate, 1000, DSERR_BADFORMAT},
      {"rate too high", Pcm(400000, 1, 16), 1000, DSERR_BADFORMAT},
      {"12-bit samples", twelveBits, 1000, DSERR_BADFORMAT},
      {"3 channels", threeChannels, 1200, DSERR_BADFORMAT},
      {"not PCM", notPcm, 1000, DSERR_BADFORMAT},
      {"block alignment", badAlign, 1000, DSERR_BADFORMAT},
      {"bytes per second", badRate, 1000, DSERR_BADFORMAT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DSBUFFERDESC desc = Desc(&c.format, c.bytes);
    // A non-null marker shows that each failure writes null to the out pointer.
    IDirectSoundBuffer* b = reinterpret_cast<IDirectSoundBuffer*>(1);
    EXPECT_EQ(device_->CreateSoundBuffer(&desc, &b, nullptr), c.result);
    EXPECT_EQ(b, nullptr);
  }
  IDirectSoundBuffer* b = nullptr;
  // Also refused: no format for a secondary buffer, a description whose dwSize is 0, a primary
  // buffer that asks for a size and format, and no description at all.
  DSBUFFERDESC noFormat = Desc(nullptr, 1000);
  EXPECT_EQ(device_->CreateSoundBuffer(&noFormat, &b, nullptr), DSERR_INVALIDPARAM);
  DSBUFFERDESC unsized = Desc(&kMono44, 1000);
  unsized.dwSize = 0;
  EXPECT_EQ(device_->CreateSoundBuffer(&unsized, &b, nullptr), DSERR_INVALIDPARAM);
  DSBUFFERDESC primaryWithData = Desc(&kMono44, 1000, DSBCAPS_PRIMARYBUFFER);
  EXPECT_EQ(device_->CreateSoundBuffer(&primaryWithData, &b, nullptr), DSERR_INVALIDPARAM);
  EXPECT_EQ(device_->CreateSoundBuffer(nullptr, &b, nullptr), DSERR_INVALIDPARAM);
  EXPECT_EQ(b, nullptr);
}

TEST_F(dsound_buffer, BadCallsOnABufferAreRefused) {
  auto* full = MakeBuffer(kMono44, 100, [](DWORD, int) { return 0; });
  // Volume runs -10000..0 and pan -10000..10000 in DirectSound, so 1, -10001 and 10001 each lie
  // one step outside.
  EXPECT_EQ(full->SetVolume(1), DSERR_INVALIDPARAM);
  EXPECT_EQ(full->SetVolume(-10001), DSERR_INVALIDPARAM);
  EXPECT_EQ(full->SetPan(10001), DSERR_INVALIDPARAM);
  // 50 Hz is below the lowest frequency, and DSBFREQUENCY_MAX + 1 is above the highest.
  EXPECT_EQ(full->SetFrequency(50), DSERR_INVALIDPARAM);
  EXPECT_EQ(full->SetFrequency(DSBFREQUENCY_MAX + 1), DSERR_INVALIDPARAM);
  // 100 frames are 200 bytes, so 200 is one past the last position.
  EXPECT_EQ(full->SetCurrentPosition(200), DSERR_INVALIDPARAM);
  // Play's first argument must be 0.
  EXPECT_EQ(full->Play(1, 0, 0), DSERR_INVALIDPARAM);
  // Only the primary buffer takes a format.
  EXPECT_EQ(full->SetFormat(&kMono44), DSERR_INVALIDCALL);
  EXPECT_EQ(full->GetStatus(nullptr), DSERR_INVALIDPARAM);
  // Controls the buffer was not made with are unavailable.
  auto* plain = MakeBuffer(kMono44, 100, [](DWORD, int) { return 0; }, DSBCAPS_STATIC);
  // A buffer made with DSBCAPS_STATIC alone has no control flags. The default buffer above got
  // range errors instead, so it has these controls.
  EXPECT_EQ(plain->SetVolume(-100), DSERR_CONTROLUNAVAIL);
  EXPECT_EQ(plain->SetPan(100), DSERR_CONTROLUNAVAIL);
  EXPECT_EQ(plain->SetFrequency(22050), DSERR_CONTROLUNAVAIL);
  // dwSize must be set before GetCaps, as DSCAPS shows below.
  DSBCAPS caps{sizeof(DSBCAPS)};
  ASSERT_EQ(plain->GetCaps(&caps), DS_OK);
  EXPECT_EQ(caps.dwBufferBytes, 200u);
  EXPECT_TRUE(caps.dwFlags & DSBCAPS_STATIC);
  EXPECT_FALSE(caps.dwFlags & DSBCAPS_CTRLVOLUME);
}

TEST_F(dsound_buffer, ReleasedObjectsAnswerReleased) {
  auto* b = MakeBuffer(kMono44, 100, [](DWORD, int) { return 0; });
  // The fixture's list is cleared so it will not release the buffer again; the test drops the last
  // reference itself.
  buffers_.clear();
  // The buffer starts with one reference, so AddRef makes 2.
  ASSERT_EQ(b->AddRef(), 2u);
  EXPECT_EQ(b->Release(), 1u);
  EXPECT_EQ(b->Release(), 0u);
  void* p1;
  DWORD n1, status;
  // Once the count reaches 0, each call tested returns DSERR_RELEASED, and a further Release stays
  // at 0.
  EXPECT_EQ(b->Play(0, 0, 0), DSERR_RELEASED);
  EXPECT_EQ(b->Lock(0, 2, &p1, &n1, nullptr, nullptr, 0), DSERR_RELEASED);
  EXPECT_EQ(b->GetStatus(&status), DSERR_RELEASED);
  EXPECT_EQ(b->SetVolume(0), DSERR_RELEASED);
  EXPECT_EQ(b->Release(), 0u);
  IDirectSoundBuffer* copy = nullptr;
  EXPECT_EQ(device_->DuplicateSoundBuffer(b, &copy), DSERR_RELEASED);
  EXPECT_EQ(copy, nullptr);
}

TEST(dsound_device, ReleasingTheDeviceEndsItsBuffers) {
  IDirectSound* device = nullptr;
  ASSERT_EQ(DirectSoundCreate(&DSDEVID_ManualClock, &device, nullptr), DS_OK);
  ASSERT_EQ(device->SetCooperativeLevel(nullptr, DSSCL_PRIORITY), DS_OK);
  DSBUFFERDESC desc = Desc(&kMono44, 400);
  IDirectSoundBuffer* b = nullptr;
  ASSERT_EQ(device->CreateSoundBuffer(&desc, &b, nullptr), DS_OK);
  ASSERT_EQ(b->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
  // Releasing the device ends its buffers while the test still holds b; b answers DSERR_RELEASED
  // from then on.
  EXPECT_EQ(device->Release(), 0u);
  DWORD status;
  EXPECT_EQ(b->GetStatus(&status), DSERR_RELEASED);
  EXPECT_EQ(b->Play(0, 0, 0), DSERR_RELEASED);
  EXPECT_EQ(device->GetCaps(nullptr), DSERR_RELEASED);
  int16_t out[4];
  // With the device gone the manual clock has nothing to render.
  EXPECT_EQ(RenderManualClock(out, 2), DSERR_UNINITIALIZED);
  // b's own reference is still given back.
  EXPECT_EQ(b->Release(), 0u);
}

TEST(dsound_device, CallsOutOfOrderFailClearly) {
  IDirectSound* device = nullptr;
  // CreateDirectSound gives a device with no driver yet. Everything but Initialize is refused
  // until it is called.
  ASSERT_EQ(CreateDirectSound(&device), DS_OK);
  DSBUFFERDESC desc = Desc(&kMono44, 400);
  IDirectSoundBuffer* b = nullptr;
  DSCAPS caps{sizeof(DSCAPS)};
  EXPECT_EQ(device->CreateSoundBuffer(&desc, &b, nullptr), DSERR_UNINITIALIZED);
  EXPECT_EQ(device->GetCaps(&caps), DSERR_UNINITIALIZED);
  EXPECT_EQ(device->SetCooperativeLevel(nullptr, DSSCL_PRIORITY), DSERR_UNINITIALIZED);
  ASSERT_EQ(device->Initialize(&DSDEVID_ManualClock), DS_OK);
  // Initialize works only once.
  EXPECT_EQ(device->Initialize(&DSDEVID_ManualClock), DSERR_ALREADYINITIALIZED);
  // A GUID no driver knows leaves the out pointer null.
  GUID unknown{1, 2, 3, {}};
  IDirectSound* other = reinterpret_cast<IDirectSound*>(1);
  EXPECT_EQ(DirectSoundCreate(&unknown, &other, nullptr), DSERR_NODRIVER);
  EXPECT_EQ(other, nullptr);
  // Level 0 is not a valid cooperative level.
  EXPECT_EQ(device->SetCooperativeLevel(nullptr, 0), DSERR_INVALIDPARAM);
  ASSERT_EQ(device->CreateSoundBuffer(&desc, &b, nullptr), DS_OK);
  // Nothing plays before a cooperative level is set; the primary format needs PRIORITY.
  EXPECT_EQ(b->Play(0, 0, 0), DSERR_PRIOLEVELNEEDED);
  DSBUFFERDESC primaryDesc = Desc(nullptr, 0, DSBCAPS_PRIMARYBUFFER);
  IDirectSoundBuffer* primary = nullptr;
  ASSERT_EQ(device->CreateSoundBuffer(&primaryDesc, &primary, nullptr), DS_OK);
  // Any level then lets a secondary buffer play; NORMAL is enough.
  ASSERT_EQ(device->SetCooperativeLevel(nullptr, DSSCL_NORMAL), DS_OK);
  EXPECT_EQ(b->Play(0, 0, 0), DS_OK);
  const WAVEFORMATEX wanted = Pcm(22050, 1, 8);
  // NORMAL does not let the primary take a new format.
  EXPECT_EQ(primary->SetFormat(&wanted), DSERR_PRIOLEVELNEEDED);
  IDirectSoundBuffer* copy = nullptr;
  // The primary buffer cannot be duplicated.
  EXPECT_EQ(device->DuplicateSoundBuffer(primary, &copy), DSERR_INVALIDCALL);
  EXPECT_EQ(device->DuplicateSoundBuffer(nullptr, &copy), DSERR_INVALIDPARAM);
  EXPECT_EQ(primary->Release(), 0u);
  EXPECT_EQ(b->Release(), 0u);
  EXPECT_EQ(device->Release(), 0u);
}

TEST_F(dsound_buffer, PrimaryBufferTakesTheFormatAndIsSharedByEveryAsker) {
  DSBUFFERDESC desc = Desc(nullptr, 0, DSBCAPS_PRIMARYBUFFER);
  IDirectSoundBuffer* primary = nullptr;
  IDirectSoundBuffer* again = nullptr;
  ASSERT_EQ(device_->CreateSoundBuffer(&desc, &primary, nullptr), DS_OK);
  ASSERT_EQ(device_->CreateSoundBuffer(&desc, &again, nullptr), DS_OK);
  // Both requests get the one shared object, each holding a reference, so both go into buffers_
  // for the fixture to release.
  EXPECT_EQ(primary, again);
  buffers_.push_back(primary);
  buffers_.push_back(again);
  WAVEFORMATEX format{};
  DWORD written = 0;
  ASSERT_EQ(primary->GetFormat(&format, sizeof(format), &written), DS_OK);
  // 18 bytes: the whole WAVEFORMATEX, cbSize included.
  EXPECT_EQ(written, 18u);
  EXPECT_EQ(format.nSamplesPerSec, 44100u);
  const WAVEFORMATEX wanted = Pcm(22050, 2, 8);
  ASSERT_EQ(primary->SetFormat(&wanted), DS_OK);
  ASSERT_EQ(primary->GetFormat(&format, sizeof(format), nullptr), DS_OK);
  // The format comes back byte for byte as set.
  EXPECT_EQ(std::memcmp(&format, &wanted, sizeof(format)), 0);
  const WAVEFORMATEX twelve = Pcm(44100, 2, 12);
  EXPECT_EQ(primary->SetFormat(&twelve), DSERR_BADFORMAT);
  void* p1;
  DWORD n1;
  // Any failure code will do: the primary buffer's memory cannot be locked.
  EXPECT_LT(primary->Lock(0, 4, &p1, &n1, nullptr, nullptr, 0), 0);
  EXPECT_EQ(primary->SetVolume(0), DSERR_CONTROLUNAVAIL);
  // The primary still takes a looping Play and reports itself playing.
  EXPECT_EQ(primary->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
  DWORD status = 0;
  ASSERT_EQ(primary->GetStatus(&status), DS_OK);
  EXPECT_TRUE(status & DSBSTATUS_PLAYING);
}

TEST_F(dsound_buffer, CapsReportFormatsRatesAndSoundMemory) {
  DSCAPS caps{};
  // A dwSize of 0 is refused.
  EXPECT_EQ(device_->GetCaps(&caps), DSERR_INVALIDPARAM);
  caps.dwSize = sizeof(DSCAPS);
  ASSERT_EQ(device_->GetCaps(&caps), DS_OK);
  for (DWORD flag : {DSCAPS_PRIMARY16BIT, DSCAPS_PRIMARYSTEREO, DSCAPS_PRIMARY8BIT, DSCAPS_PRIMARYMONO,
                     DSCAPS_SECONDARY16BIT, DSCAPS_SECONDARY8BIT, DSCAPS_SECONDARYSTEREO, DSCAPS_SECONDARYMONO})
    EXPECT_TRUE(caps.dwFlags & flag) << flag;
  // The reported rate range covers at least 8000 to 44100 Hz.
  EXPECT_LE(caps.dwMinSecondarySampleRate, 8000u);
  EXPECT_GE(caps.dwMaxSecondarySampleRate, 44100u);
  EXPECT_GT(caps.dwTotalHwMemBytes, 0u);
  EXPECT_EQ(caps.dwFreeHwMemBytes, caps.dwTotalHwMemBytes);
  // Data counts once however many buffers share it, and comes back when the last goes.
  auto* b = MakeBuffer(kMono44, 5000, [](DWORD, int) { return 0; });
  // 5000 frames are 10000 bytes. The duplicate shares them, so free memory drops by 10000, not
  // 20000.
  Duplicate(b);
  ASSERT_EQ(device_->GetCaps(&caps), DS_OK);
  EXPECT_EQ(caps.dwFreeHwMemBytes, caps.dwTotalHwMemBytes - 10000);
  // Releasing every buffer returns the memory.
  for (auto* buffer : buffers_) buffer->Release();
  buffers_.clear();
  ASSERT_EQ(device_->GetCaps(&caps), DS_OK);
  EXPECT_EQ(caps.dwFreeHwMemBytes, caps.dwTotalHwMemBytes);
}

TEST(dsound_device, DefaultDeviceCanBeTheManualClock) {
  SetDefaultDeviceToManualClock(true);
  IDirectSound* device = nullptr;
  HRESULT hr = DirectSoundCreate(nullptr, &device, nullptr);
  // The default is reset at once, before the checks, so a failed assertion cannot leave it set for
  // later tests.
  SetDefaultDeviceToManualClock(false);
  ASSERT_EQ(hr, DS_OK);
  ASSERT_EQ(device->SetCooperativeLevel(nullptr, DSSCL_PRIORITY), DS_OK);
  DSBUFFERDESC desc = Desc(&kMono44, 200);
  IDirectSoundBuffer* b = nullptr;
  ASSERT_EQ(device->CreateSoundBuffer(&desc, &b, nullptr), DS_OK);
  ASSERT_EQ(b->Play(0, 0, 0), DS_OK);
  // 60 stereo output frames, two int16 values each.
  int16_t out[2 * 60];
  ASSERT_EQ(RenderManualClock(out, 60), DS_OK);
  DWORD play = 0;
  ASSERT_EQ(b->GetCurrentPosition(&play, nullptr), DS_OK);
  // 60 frames × 2 bytes of mono 16-bit = a play cursor of 120 bytes.
  EXPECT_EQ(play, 120u);
  EXPECT_EQ(b->Release(), 0u);
  EXPECT_EQ(device->Release(), 0u);
}

}  // namespace
}  // namespace dstest
