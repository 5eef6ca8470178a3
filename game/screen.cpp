// Loading the game's files and drawing one frame: background, field frame with its turning
// light, the settled and flashing blocks, the falling piece, the previews and the score.
#include "screen.h"

#include "settle.h"

namespace prismdrop {

namespace {

// The four cells of a piece: the anchor, then its three offsets.
template <typename Visit>
void ForEachCell(const Piece& piece, Visit visit) {
  visit(piece.x, piece.y, piece.colours[0]);
  for (int i = 0; i < 3; ++i)
    visit(piece.x + piece.offsets[i].ox, piece.y + piece.offsets[i].oy, piece.colours[i + 1]);
}

Handle BlockImage(const GameAssets& assets, int32_t code) {
  return code >= 1 && code <= 4 ? assets.blockImages[code] : -1;
}

// A small copy of a piece with its anchor cell at (320, top - 48 + 24 * y).
void DrawPreview(const Piece& piece, int top, const GameAssets& assets) {
  SetSampleFilter(VX_FILTER_BILINEAR);
  ForEachCell(piece, [&](int x, int y, int32_t colour) {
    const int x1 = kPreviewLeft + kPreviewCell * x, y1 = top + kPreviewCell * (y - 2);
    BlitGraphStretched(x1, y1, x1 + kPreviewCell, y1 + kPreviewCell, BlockImage(assets, colour), VX_TRANSPARENT);
  });
  SetSampleFilter(VX_FILTER_NEAREST);
}

}  // namespace

void LoadGameImages(GameAssets& assets) {
  const char16_t* blocks[4] = {u"data/red.png", u"data/blue.png", u"data/green.png", u"data/yellow.png"};
  for (int code = 1; code <= 4; ++code) assets.blockImages[code] = LoadGraph(blocks[code - 1], 0);
  char16_t flash[] = u"data/bvi00.png";
  for (int frame = 0; frame < 10; ++frame) {
    flash[9] = static_cast<char16_t>(u'0' + frame);
    assets.flashImages[frame] = LoadGraph(flash, 0);
  }
  assets.backgroundImage = LoadGraph(u"data/bg.jpg", 0);
  assets.fieldImage = LoadGraph(u"data/field.png", 0);
  assets.fieldMask = LoadMaskGraph(u"data/fmask.png");
  assets.overlayImage = LoadGraph(u"data/fover.png", 0);
}

void LoadGameSounds(GameAssets& assets) {
  assets.bgmSound = LoadSoundMemBase(u"data/bgm.mp3", 3, -1);
  const char16_t* notes[8] = {u"data/c4.wav", u"data/d4.wav", u"data/e4.wav", u"data/f4.wav",
                              u"data/g4.wav", u"data/a4.wav", u"data/b4.wav", u"data/c5.wav"};
  for (int note = 1; note <= 8; ++note) assets.noteSounds[note] = LoadSoundMemBase(notes[note - 1], 3, -1);
}

void DrawField(const Field& field, const GameAssets& assets, int32_t overlayFrame) {
  BlitGraph(0, 0, assets.backgroundImage, VX_OPAQUE);
  SetBlendMode(VX_BLEND_ALPHA, 32);
  BlitGraph(kFrameLeft, kFrameTop, assets.fieldImage, VX_OPAQUE);
  SetBlendMode(VX_BLEND_NONE, 0);

  SetClipRect(kFrameLeft, kFrameTop, kFrameRight, kFrameBottom);
  BeginMaskLayer();
  StampMask(kFrameLeft, kFrameTop, assets.fieldMask, VX_MASK_OR);
  SetBlendMode(VX_BLEND_ADD, 255);
  BlitGraphRotated(160, 320, 300, 250, 1.0, overlayFrame * kOverlayStep, assets.overlayImage, VX_TRANSPARENT, 0);
  BlitGraphRotated(160, 320, 300, 250, 1.0, (overlayFrame - 160) * kOverlayStep, assets.overlayImage, VX_TRANSPARENT,
                   0);
  SetBlendMode(VX_BLEND_NONE, 0);
  EndMaskLayer();
  ResetClipRect();

  for (int row = 1; row < kRows; ++row) {
    for (int column = 0; column < kColumns; ++column) {
      const int x = CellX(column), y = CellY(row);
      if (field.marks[row][column]) {
        const int32_t k = (kFadeFrames - field.fade[row][column]) / 3;
        if (k >= 0 && k <= 9) {
          SetBlendMode(VX_BLEND_ADD, 255);
          BlitGraph(x, y, assets.flashImages[k], VX_OPAQUE);
          SetBlendMode(VX_BLEND_NONE, 0);
        }
      } else if (field.cells[row][column] != Empty) {
        BlitGraph(x, y, BlockImage(assets, field.cells[row][column]), VX_TRANSPARENT);
      }
    }
  }
}

void DrawPiece(const Piece& piece, const GameAssets& assets) {
  ForEachCell(piece, [&](int x, int y, int32_t colour) {
    if (y >= 1) BlitGraph(CellX(x), CellY(y), BlockImage(assets, colour), VX_TRANSPARENT);
  });
}

void DrawNext(const Piece& piece, const GameAssets& assets) {
  DrawTextFormat(kTextColumn, 64, MakeColor(255, 255, 0), u"Next");
  DrawPreview(piece, kNextTop, assets);
}

void DrawHold(const Piece& piece, const GameAssets& assets) {
  DrawTextFormat(kTextColumn, 200, MakeColor(255, 255, 0), u"Hold");
  if (piece.colours[0] == 0) return;
  DrawPreview(piece, kHoldTop, assets);
}

void DrawGame(const GameState& game, const SettleSequence& settle, const GameAssets& assets, int32_t overlayFrame) {
  ClearScreen();
  DrawField(game.field, assets, overlayFrame);
  if (settle.state == SettleState::Idle) DrawPiece(game.current, assets);
  DrawNext(game.next, assets);
  DrawHold(game.hold, assets);
  DrawTextFormat(kTextColumn, 336, MakeColor(255, 255, 0), u"Score");
  DrawTextFormat(kTextColumn, 352, MakeColor(255, 255, 255), u"%010d", game.score);
  FlipScreen();
}

}  // namespace prismdrop
