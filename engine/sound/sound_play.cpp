// Playing sound Handles: static sounds take their buffer slots in turn so that several copies
// sound at once; stream sounds go through the stream machinery. Also stop, position, the
// playing query, and pausing every playing buffer while the application is inactive.
#include <mutex>

#include "core/engine_state.h"
#include "platform/clock.h"
#include "sound/sound.h"
#include "vexil.h"

namespace vx::sound {
namespace {

using dsound::DWORD;

// A slot counts as playing only when it was created, has a buffer, and its status query succeeds
// with the playing bit set; a failed status query reads as not playing.
bool SlotPlaying(const SoundBufferSlot& slot) {
  DWORD status = 0;
  return slot.created && slot.buffer && dsound::Succeeded(slot.buffer->GetStatus(&status)) &&
         (status & dsound::DSBSTATUS_PLAYING);
}

// Gives the one-shot value once and clears its flag, so a next-play setting applies to a single
// play and later plays fall back to the usual value.
int32_t TakeOnce(uint8_t* set, int32_t once, int32_t usual) {
  if (!*set) return usual;
  *set = 0;
  return once;
}

}  // namespace

// Volume, pan and frequency each take their one-shot value when it is set, otherwise the sound's
// usual value; this runs just before Play.
void ApplyPlaySettings(SoundRecord* sound, dsound::IDirectSoundBuffer* buffer) {
  buffer->SetVolume(TakeOnce(&sound->nextVolumeSet, sound->nextVolume, sound->volume));
  buffer->SetPan(TakeOnce(&sound->nextPanSet, sound->nextPan, sound->pan));
  buffer->SetFrequency(static_cast<DWORD>(TakeOnce(&sound->nextFrequencySet, sound->nextFrequency, sound->frequency)));
}

// Polls once a millisecond until the sound stops; a -1 from the message pump ends the wait early.
void WaitForSoundEnd(Handle h) {
  while (IsSoundPlaying(h) == 1) {
    if (PumpEngineMessages() == -1) break;
    platform::SleepMilliseconds(1);
  }
}

}  // namespace vx::sound

int PlaySoundHandle(Handle h, int type, int top) {
  using namespace vx::sound;
  if (!System().device) return -1;
  if (!vx::ApplicationActive()) vx::WaitUntilActive();
  SoundRecord* sound = GetSound(h);
  if (!sound) return -1;
  // Stream sounds leave here; everything below handles static sounds and their ring of slots.
  if (sound->kind == kStreamSound) return PlayStream(sound, h, type, top);

  if (sound->bufferCount <= 0) return -1;
  // The position of the slot played last is read before moving on, so that a top other than 0 or 1
  // continues from there in the next slot.
  DWORD continueAt = 0;
  if (sound->slots[sound->currentBuffer].created)
    sound->slots[sound->currentBuffer].buffer->GetCurrentPosition(&continueAt, nullptr);
  // Slots are taken in turn and wrap to 0: with bufferCount 3 and currentBuffer 2, the next play
  // uses slot 0, so up to three copies can sound at once.
  sound->currentBuffer += 1;
  if (sound->currentBuffer >= sound->bufferCount) sound->currentBuffer = 0;
  SoundBufferSlot& slot = sound->slots[sound->currentBuffer];
  if (!slot.created) return -1;
  // If the chosen slot is still sounding, top 0 leaves it alone and reports success; any other top
  // stops it and starts it again.
  if (SlotPlaying(slot)) {
    if (top == 0) return 0;
    slot.buffer->Stop();
  }
  // top 1 starts from the beginning; any other value starts at the byte position read from the
  // previous slot.
  slot.buffer->SetCurrentPosition(top == 1 ? 0 : continueAt);
  ApplyPlaySettings(sound, slot.buffer);
  if (vx::dsound::Failed(slot.buffer->Play(0, 0, type == kPlayLoop ? vx::dsound::DSBPLAY_LOOPING : 0))) return -1;
  // The looping choice is kept so that a resume after a pause plays the slot the same way.
  slot.loopFlag = type == kPlayLoop;
  // A normal play blocks until the sound ends.
  if (type == kPlayNormal) WaitForSoundEnd(h);
  return 0;
}

int IsSoundPlaying(Handle h) {
  using namespace vx::sound;
  if (!System().device) return -1;
  SoundRecord* sound = GetSound(h);
  if (!sound) return -1;
  // A stream sound uses only slot 0.
  if (sound->kind == kStreamSound) return SlotPlaying(sound->slots[0]) ? 1 : 0;
  for (int i = 0; i < kMaxSoundBuffers; ++i)
    if (SlotPlaying(sound->slots[i])) return 1;
  return 0;
}

int StopSoundHandle(Handle h) {
  using namespace vx::sound;
  if (!System().device) return -1;
  SoundRecord* sound = GetSound(h);
  if (!sound) return -1;
  if (sound->kind == kStreamSound) return StopStream(sound);
  for (int i = 0; i < kMaxSoundBuffers; ++i) {
    // The pause records are cleared so that a later resume does not start again what was stopped
    // here.
    sound->pauseChecked[i] = 0;
    sound->pausedPlaying[i] = 0;
    if (SlotPlaying(sound->slots[i])) sound->slots[i].buffer->Stop();
  }
  return 0;
}

int SetSoundPlayPosition(int position, Handle h) {
  using namespace vx::sound;
  if (!System().device) return -1;
  SoundRecord* sound = GetSound(h);
  if (!sound || position < 0) return -1;
  // position counts frames: with an nBlockAlign of 4 (16-bit stereo), position 1000 becomes byte
  // offset 4000.
  const int64_t bytes = static_cast<int64_t>(position) * sound->format.nBlockAlign;
  if (sound->kind != kStreamSound) {
    // Only the slot started most recently is moved.
    SoundBufferSlot& slot = sound->slots[sound->currentBuffer];
    if (!slot.created) return -1;
    return vx::dsound::Failed(slot.buffer->SetCurrentPosition(static_cast<DWORD>(bytes))) ? -1 : 0;
  }
  std::lock_guard<std::recursive_mutex> guard(SoundHandles().lock);
  StreamState& st = sound->stream;
  // Only a stream with exactly one entry can be moved, and only to a frame before its end.
  if (st.entryCount != 1 || position >= st.totalFrames) return -1;
  st.loopPending = 0;
  st.currentEntry = 0;
  st.playedBytes = static_cast<int32_t>(bytes);
  st.entryBytesTaken = static_cast<int32_t>(bytes);
  // With active cleared, the next stream preparation seeks the converter to entryBytesTaken
  // divided by nBlockAlign, which is the new position.
  st.active = 0;
  return 0;
}

int SetSoundsPaused(int paused) {
  using namespace vx::sound;
  if (!System().device) return -1;
  vx::HandleManager& manager = SoundHandles();
  std::lock_guard<std::recursive_mutex> guard(manager.lock);
  // Walks every sound record between the list's head and tail sentinels while holding the sound
  // type's lock.
  for (vx::HandleListNode* node = manager.list.head.next; node && node != &manager.list.tail; node = node->next) {
    auto* sound = static_cast<SoundRecord*>(node->record);
    for (int i = 0; i < kMaxSoundBuffers; ++i) {
      SoundBufferSlot& slot = sound->slots[i];
      if (!slot.created) continue;
      if (paused) {
        // pauseChecked stops repeated pause calls from overwriting what the first call recorded as
        // playing.
        if (sound->pauseChecked[i]) continue;
        sound->pauseChecked[i] = 1;
        // Recorded either way, so that a slot that finished after an earlier resume is not
        // started again by the next one.
        sound->pausedPlaying[i] = SlotPlaying(slot) ? 1 : 0;
        if (sound->pausedPlaying[i]) slot.buffer->Stop();
      } else {
        // A resume starts only the slots recorded as playing at the pause, with their saved
        // looping, and then clears the check so that the next pause records afresh.
        if (sound->pauseChecked[i] && sound->pausedPlaying[i])
          slot.buffer->Play(0, 0, slot.loopFlag ? vx::dsound::DSBPLAY_LOOPING : 0);
        sound->pauseChecked[i] = 0;
      }
    }
  }
  return 0;
}
