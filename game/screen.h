// The play screen: the game's images and sounds, and one drawn and presented frame.
#pragma once

#include <cstdint>

#include "rules.h"
#include "vexil.h"

namespace prismdrop {

// Asset handles, loaded once and kept for the whole run; a missing file leaves -1, which
// draws and plays nothing.
extern Handle blockImages[5];  // cell codes 1 to 4
extern Handle flashImages[10];
extern Handle backgroundImage;
extern Handle fieldImage;
extern Handle fieldMask;
extern Handle overlayImage;
extern Handle bgmSound;
// noteSounds (the chain's notes) live with the settle sequence.

// Grows by one in every drawn frame and turns the field's light overlay; never reset.
extern int32_t overlayFrame;

// The field frame's rectangle, the cell size and the preview geometry.
constexpr int kFrameLeft = 28, kFrameTop = 60, kFrameRight = 292, kFrameBottom = 580;
constexpr int kCell = 32;
constexpr int kPreviewCell = 24;
constexpr int kPreviewLeft = 248;
constexpr int kNextTop = 160, kHoldTop = 328;
constexpr int kTextColumn = 300;
// One overlay turn every 320 frames.
constexpr double kOverlayStep = 0.019634954084936207;

void LoadGameImages();
void LoadGameSounds();
void DrawGame(const GameState& game);
void DrawField(const Field& field);
void DrawPiece(const Piece& piece);
void DrawNext(const Piece& piece);
void DrawHold(const Piece& piece);

// The top-left corner of a visible cell (row 1 to 16, column 0 to 7).
constexpr int CellX(int column) { return 32 + kCell * column; }
constexpr int CellY(int row) { return 32 + kCell * row; }

}  // namespace prismdrop
