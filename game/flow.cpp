// The loop pass of each flow state, the key counters, the play tick and the controls.
#include "flow.h"

#include <cstring>

#include "screen.h"
#include "settle.h"
#include "vexil.h"

namespace prismdrop {

FlowState flowState = FlowState::LoadAssets;
int32_t frameCount = 0;
const int32_t GravityPeriod = 100;
const int32_t keyCodes[kKeySlots] = {KeyCode::Z,     KeyCode::X,  KeyCode::C,    KeyCode::Left,
                                     KeyCode::Right, KeyCode::Up, KeyCode::Down, KeyCode::Escape};
int32_t keyCounters[kKeySlots] = {};

const char16_t kRetryText[] = u"--- GAME OVER ---\nもう一度プレイしますか？";
const char16_t kRetryCaption[] = u"Retry?";

namespace {

uint32_t ReadKeyboard() {
  uint32_t held = 0;
  for (int slot = 0; slot < kKeySlots; ++slot)
    if (IsKeyPressed(keyCodes[slot]) != 0) held |= 1u << slot;
  return held;
}

bool AskWithMessageBox() { return ShowYesNoMessageBox(GetMainWindow(), kRetryText, kRetryCaption) == 1; }

FlowInput gInput{ReadKeyboard, AskWithMessageBox};

// A sideways or down key acts when pressed and then every `period` passes from `first` on.
bool Repeats(int32_t counter, int32_t first, int32_t period) {
  return counter == 1 || (counter >= first && counter % period == 0);
}

bool AnyMarked(const Field& field) {
  for (const auto& row : field.marks)
    for (uint8_t mark : row)
      if (mark) return true;
  return false;
}

// The game-over question; the loop waits inside it.
void AskForRetry(GameState& game) {
  if (gInput.askRetry()) {
    std::memset(&game, 0, sizeof game);
    RestartMusic();
    flowState = FlowState::Restart;
    return;
  }
  if (IsSoundPlaying(bgmSound) == 1) StopSoundHandle(bgmSound);
  flowState = FlowState::Shutdown;
}

}  // namespace

FlowInput DefaultFlowInput() { return FlowInput{ReadKeyboard, AskWithMessageBox}; }

void SetFlowInput(const FlowInput& input) {
  const FlowInput fallback = DefaultFlowInput();
  gInput.readKeys = input.readKeys ? input.readKeys : fallback.readKeys;
  gInput.askRetry = input.askRetry ? input.askRetry : fallback.askRetry;
}

void RestartMusic() {
  if (IsSoundPlaying(bgmSound) == 1) StopSoundHandle(bgmSound);
  SetSoundPlayPosition(0, bgmSound);
}

void UpdateKeyCounters() {
  const uint32_t held = gInput.readKeys();
  for (int slot = 0; slot < kKeySlots; ++slot) {
    if (held & (1u << slot)) ++keyCounters[slot];
    else keyCounters[slot] = 0;
  }
}

void HandleControls(GameState& game) {
  if (AnyMarked(game.field) || HasFloatingBlocks(game.field.cells)) return;
  const Cells& cells = game.field.cells;
  if (Repeats(keyCounters[KeyLeft], 32, 8)) MoveLeft(game.current, cells);
  if (Repeats(keyCounters[KeyRight], 32, 8)) MoveRight(game.current, cells);
  if (Repeats(keyCounters[KeyDown], 30, 6) && MoveDown(game.current, cells)) game.score += 1;
  if (keyCounters[KeyUp] == 1) {
    game.score += 20;
    HardDrop(game);
  }
  if (keyCounters[KeyZ] == 1) {
    RotatePiece(game.current, game.field.cells, 0);
    return;
  }
  if (keyCounters[KeyX] == 1) {
    RotatePiece(game.current, game.field.cells, 1);
    return;
  }
  if (keyCounters[KeyC] == 1 && !game.holdUsed) HoldPiece(game);
}

void GameTick(GameState& game) {
  ++frameCount;
  if (IsGameOver(game.field.cells)) {
    flowState = FlowState::GameOver;
    return;
  }
  if (keyCounters[KeyEscape] != 0) {
    flowState = FlowState::QuitRequested;
    return;
  }
  if (UpdateSettle(game)) return;
  HandleControls(game);
  if (frameCount % GravityPeriod == 0) DropOrLock(game);
}

int RunFlowPass(GameState& game) {
  switch (flowState) {
    case FlowState::LoadAssets:
      LoadGameImages();
      LoadGameSounds();
      flowState = FlowState::Restart;
      break;
    case FlowState::Restart:
      flowState = FlowState::NewGame;
      break;
    case FlowState::NewGame:
      game.current = GeneratePiece();
      game.next = GeneratePiece();
      game.holdUsed = false;
      game.hold.colours[0] = 0;
      flowState = FlowState::Playing;
      break;
    case FlowState::Playing:
      GameTick(game);
      DrawGame(game);
      if (IsSoundPlaying(bgmSound) == 0) PlaySoundHandle(bgmSound, VX_PLAY_LOOP, 1);
      break;
    case FlowState::GameOver:
      AskForRetry(game);
      break;
    case FlowState::QuitRequested:
      flowState = FlowState::Shutdown;
      break;
    case FlowState::Shutdown:
      DeleteAllGraphs(0);
      DeleteAllSounds(0);
      EndEngine();
      return 0;
  }
  return kKeepRunning;
}

void ResetRun(GameState& game) {
  std::memset(&game, 0, sizeof game);
  flowState = FlowState::LoadAssets;
  frameCount = 0;
  std::memset(keyCounters, 0, sizeof keyCounters);
  settleState = SettleState::Idle;
  settlePeriod = settleTimer = chainCount = 0;
  overlayFrame = 0;
}

}  // namespace prismdrop
