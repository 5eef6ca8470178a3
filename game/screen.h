// The play screen: the game's images and sounds, and one drawn and presented frame.
#pragma once

#include <cstdint>

#include "rules.h"
#include "settle.h"
#include "vexil.h"

namespace prismdrop {

// Asset handles, loaded once and kept for the whole run; a missing file leaves -1, which
// draws and plays nothing.
struct GameAssets {
  Handle blockImages[5] = {-1, -1, -1, -1, -1};  // cell codes 1 to 4
  Handle flashImages[10] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
  Handle backgroundImage = -1;
  Handle fieldImage = -1;
  Handle fieldMask = -1;
  Handle overlayImage = -1;
  Handle bgmSound = -1;
  NoteSounds noteSounds = {};  // the chain's notes
};

// The field frame's rectangle, the cell size and the preview geometry.
constexpr int kFrameLeft = 28, kFrameTop = 60, kFrameRight = 292, kFrameBottom = 580;
constexpr int kCell = 32;
constexpr int kPreviewCell = 24;
constexpr int kPreviewLeft = 248;
constexpr int kNextTop = 160, kHoldTop = 328;
constexpr int kTextColumn = 300;
// One overlay turn every 320 frames.
constexpr double kOverlayStep = 0.019634954084936207;

void LoadGameImages(GameAssets& assets);
void LoadGameSounds(GameAssets& assets);
// One frame: reads the game and changes nothing of it. `overlayFrame` turns the field's
// light overlay (the tick advances it).
void DrawGame(const GameState& game, const SettleSequence& settle, const GameAssets& assets, int32_t overlayFrame);
void DrawField(const Field& field, const GameAssets& assets, int32_t overlayFrame);
void DrawPiece(const Piece& piece, const GameAssets& assets);
void DrawNext(const Piece& piece, const GameAssets& assets);
void DrawHold(const Piece& piece, const GameAssets& assets);

// The top-left corner of a visible cell (row 1 to 16, column 0 to 7).
constexpr int CellX(int column) { return 32 + kCell * column; }
constexpr int CellY(int row) { return 32 + kCell * row; }

}  // namespace prismdrop
