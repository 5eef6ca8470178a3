// The play screen: the game's images and sounds, and one drawn and presented frame.
#pragma once

#include <cstdint>

#include "rules.h"
#include "settle.h"
#include "vexil.h"

namespace prismdrop {

// The short sounds of the player's actions, quieter than the notes.
enum Effect : int { EffectMoveSound = 0, EffectRotateSound, EffectHoldSound, EffectLockSound, EffectDropSound,
                    kEffectCount };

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
  Handle effectSounds[kEffectCount] = {-1, -1, -1, -1, -1};  // by Effect; loaded only outside the classic game
};

// What the screen adds to the original picture; all off draws that picture exactly.
struct PlayerView {
  bool landingPreview = false;  // outlines where a hard drop would lock the piece
  bool showBest = false;        // "Best" and the best score under the score
  int32_t best = 0;
  bool paused = false;          // the field dimmed with "Paused" over it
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
// The effects' sounds (the classic game loads none).
void LoadEffectSounds(GameAssets& assets);
// One frame: reads the game and changes nothing of it. `overlayFrame` turns the field's
// light overlay (the tick advances it).
void DrawGame(const GameState& game, const SettleSequence& settle, const GameAssets& assets, int32_t overlayFrame,
              const PlayerView& view = PlayerView{});
// Dimmed: everything after the background darker (the frame, its light and the blocks), and
// so the falling piece drawn after it, until SetBrightness is reset.
void DrawField(const Field& field, const GameAssets& assets, int32_t overlayFrame, bool dimmed = false);
void DrawPiece(const Piece& piece, const GameAssets& assets);
void DrawNext(const Piece& piece, const GameAssets& assets);
void DrawHold(const Piece& piece, const GameAssets& assets);

// The drawing's rules, each a plain function of the state it reads.
// The flash image a marked cell shows for its fade count: (30 - fade) / 3, so 0 while the
// flash starts (fade 30 to 28) up to 9 (3 to 1); -1 when that is no image (fade 0).
int FlashImageIndex(int32_t fade);
// The turn of the overlay's copy (0 first, 1 half a turn behind) at an overlay frame, radians.
double OverlayAngle(int32_t overlayFrame, int copy);
// The falling piece is drawn only while nothing settles.
bool PieceShown(const SettleSequence& settle);
// The hold slot shows a piece only when it holds one (the label is always drawn).
bool HoldPreviewShown(const Piece& hold);
// Where a hard drop would lock the piece: the piece moved down with the rules' own step until
// it stops. Reads the field and the piece; changes neither.
Piece LandingPlace(const Piece& piece, const Cells& cells);
// Where the "Best" label and the best score are drawn, under the score.
constexpr int kBestLabelY = 376, kBestY = 392;

// The top-left corner of a visible cell (row 1 to 16, column 0 to 7).
constexpr int CellX(int column) { return 32 + kCell * column; }
constexpr int CellY(int row) { return 32 + kCell * row; }

}  // namespace prismdrop
