// Loading the game's files and drawing one frame: background, field frame with its turning
// light, the settled and flashing blocks, the falling piece, the previews and the score.
#include "screen.h"

#include "settle.h"

namespace prismdrop {

namespace {

// The four cells of a piece: the anchor, then its three offsets.
template <typename Visit>
void ForEachCell(const Piece& piece, Visit visit) {
  // The anchor takes colours[0] and offset i takes colours[i + 1], which is the order DropOrLock
  // uses when it writes a locked piece into the field.
  visit(piece.x, piece.y, piece.colours[0]);
  for (int i = 0; i < 3; ++i)
    visit(piece.x + piece.offsets[i].ox, piece.y + piece.offsets[i].oy, piece.colours[i + 1]);
}

Handle BlockImage(const GameAssets& assets, int32_t code) {
  // blockImages is indexed by the cell code itself, so slot 0 is never loaded; Empty or any code
  // outside 1 to 4 gives the handle -1 instead.
  return code >= 1 && code <= 4 ? assets.blockImages[code] : -1;
}

// A small copy of a piece with its anchor cell at (320, top - 48 + 24 * y).
void DrawPreview(const Piece& piece, int top, const GameAssets& assets) {
  // Bilinear sampling smooths the stretched preview blocks; nearest is put back afterwards because
  // every other draw in the frame blits at full size.
  SetSampleFilter(VX_FILTER_BILINEAR);
  ForEachCell(piece, [&](int x, int y, int32_t colour) {
    const int x1 = kPreviewLeft + kPreviewCell * x, y1 = top + kPreviewCell * (y - 2);
    BlitGraphStretched(x1, y1, x1 + kPreviewCell, y1 + kPreviewCell, BlockImage(assets, colour), VX_TRANSPARENT);
  });
  SetSampleFilter(VX_FILTER_NEAREST);
}

// A thin frame inside a cell, cut from the block image's own face (the strips clear of its
// dark rim), so that an outline has the colour of the block it stands for.
void DrawCellOutline(int x, int y, Handle block) {
  constexpr int kInset = 3, kLength = kCell - 2 * kInset, kThick = 2, kFace = 5;
  // Each call takes a kThick strip from the image's face at offset kFace (or kInset) and places it
  // kInset inside the cell; the four calls draw the top, bottom, left and right edges.
  BlitGraphRect(x + kInset, y + kInset, kInset, kFace, kLength, kThick, block, VX_TRANSPARENT, 0);
  BlitGraphRect(x + kInset, y + kCell - kInset - kThick, kInset, kFace, kLength, kThick, block, VX_TRANSPARENT, 0);
  BlitGraphRect(x + kInset, y + kInset, kFace, kInset, kThick, kLength, block, VX_TRANSPARENT, 0);
  BlitGraphRect(x + kCell - kInset - kThick, y + kInset, kFace, kInset, kThick, kLength, block, VX_TRANSPARENT, 0);
}

// Where a hard drop would lock the piece, as outlines under it.
void DrawLandingPreview(const Piece& piece, const Cells& cells, const GameAssets& assets) {
  const Piece landing = LandingPlace(piece, cells);
  SetBlendMode(VX_BLEND_ALPHA, 200);
  ForEachCell(landing, [&](int x, int y, int32_t colour) {
    // Row 0 is hidden above the visible field, so landing cells there get no outline.
    if (y >= 1) DrawCellOutline(CellX(x), CellY(y), BlockImage(assets, colour));
  });
  SetBlendMode(VX_BLEND_NONE, 0);
}

// The game stopped by the player: the field and its blocks dimmed, the word over them.
constexpr int kDim = 80;

}  // namespace

int FlashImageIndex(int32_t fade) {
  // Each flash image lasts three frames: a fade of kFadeFrames gives image 0, kFadeFrames - 29
  // gives image 9, and anything lower gives -1, so nothing is drawn.
  const int32_t k = (kFadeFrames - fade) / 3;
  return k >= 0 && k <= 9 ? k : -1;
}

double OverlayAngle(int32_t overlayFrame, int copy) {
  // The second copy uses the angle the first had 160 frames earlier, so the two turn together at a
  // fixed angle apart.
  return (overlayFrame - (copy ? 160 : 0)) * kOverlayStep;
}

// The falling piece is hidden while blocks fall or clear, because DropOrLock has locked it and not
// yet brought in the next one.
bool PieceShown(const SettleSequence& settle) { return settle.state == SettleState::Idle; }

bool HoldPreviewShown(const Piece& hold) { return hold.colours[0] != 0; }

Piece LandingPlace(const Piece& piece, const Cells& cells) {
  Piece landing = piece;
  // Each successful MoveDown lowers the piece one row and fails on the floor or a block, so this
  // stops within kRows - 1 steps.
  while (MoveDown(landing, cells)) {
  }
  return landing;
}

void LoadGameImages(GameAssets& assets) {
  const char16_t* blocks[4] = {u"data/red.png", u"data/blue.png", u"data/green.png", u"data/yellow.png"};
  for (int code = 1; code <= 4; ++code) assets.blockImages[code] = LoadGraph(blocks[code - 1], 0);
  char16_t flash[] = u"data/bvi00.png";
  for (int frame = 0; frame < 10; ++frame) {
    // Index 9 is the second digit of "bvi00", so frames 0 to 9 load bvi00.png to bvi09.png.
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
  // noteSounds is indexed from 1 to 8, and slot 0 stays unloaded.
  for (int note = 1; note <= 8; ++note) assets.noteSounds[note] = LoadSoundMemBase(notes[note - 1], 3, -1);
}

void LoadEffectSounds(GameAssets& assets) {
  const char16_t* effects[kEffectCount] = {u"data/fx_move.wav", u"data/fx_rotate.wav", u"data/fx_hold.wav",
                                           u"data/fx_lock.wav", u"data/fx_drop.wav"};
  for (int effect = 0; effect < kEffectCount; ++effect) assets.effectSounds[effect] = LoadSoundMemBase(effects[effect], 3, -1);
}

void DrawField(const Field& field, const GameAssets& assets, int32_t overlayFrame, bool dimmed) {
  BlitGraph(0, 0, assets.backgroundImage, VX_OPAQUE);
  if (dimmed) {
    // The sky inside the frame too, which shows through it.
    SetBrightness(kDim, kDim, kDim);
    BlitGraphRect(kFrameLeft, kFrameTop, kFrameLeft, kFrameTop, kFrameRight - kFrameLeft, kFrameBottom - kFrameTop,
                  assets.backgroundImage, VX_OPAQUE, 0);
  }
  SetBlendMode(VX_BLEND_ALPHA, 32);
  BlitGraph(kFrameLeft, kFrameTop, assets.fieldImage, VX_OPAQUE);
  SetBlendMode(VX_BLEND_NONE, 0);

  // The overlay's rotated copies are added only where the field mask is stamped and inside the
  // frame rectangle, so the turning light shows through the frame's shape alone.
  SetClipRect(kFrameLeft, kFrameTop, kFrameRight, kFrameBottom);
  BeginMaskLayer();
  StampMask(kFrameLeft, kFrameTop, assets.fieldMask, VX_MASK_OR);
  SetBlendMode(VX_BLEND_ADD, 255);
  BlitGraphRotated(160, 320, 300, 250, 1.0, OverlayAngle(overlayFrame, 0), assets.overlayImage, VX_TRANSPARENT, 0);
  BlitGraphRotated(160, 320, 300, 250, 1.0, OverlayAngle(overlayFrame, 1), assets.overlayImage, VX_TRANSPARENT, 0);
  SetBlendMode(VX_BLEND_NONE, 0);
  EndMaskLayer();
  ResetClipRect();

  // Row 0 is skipped because it is hidden above the visible field.
  for (int row = 1; row < kRows; ++row) {
    for (int column = 0; column < kColumns; ++column) {
      const int x = CellX(column), y = CellY(row);
      // A marked cell draws its flash image instead of its block, and it draws nothing once the
      // flash has run past its last image.
      if (field.marks[row][column]) {
        const int k = FlashImageIndex(field.fade[row][column]);
        if (k >= 0) {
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
    // Cells in hidden row 0 are not drawn; a freshly spawned piece at y 0 shows only its lower
    // cells.
    if (y >= 1) BlitGraph(CellX(x), CellY(y), BlockImage(assets, colour), VX_TRANSPARENT);
  });
}

void DrawNext(const Piece& piece, const GameAssets& assets) {
  DrawTextFormat(kTextColumn, 64, MakeColor(255, 255, 0), u"Next");
  DrawPreview(piece, kNextTop, assets);
}

void DrawHold(const Piece& piece, const GameAssets& assets) {
  DrawTextFormat(kTextColumn, 200, MakeColor(255, 255, 0), u"Hold");
  if (!HoldPreviewShown(piece)) return;
  DrawPreview(piece, kHoldTop, assets);
}

void DrawGame(const GameState& game, const SettleSequence& settle, const GameAssets& assets, int32_t overlayFrame,
              const PlayerView& view) {
  ClearScreen();
  DrawField(game.field, assets, overlayFrame, view.paused);
  // The landing outlines are drawn before the piece so that the piece covers any cell where the
  // two overlap.
  if (PieceShown(settle)) {
    if (view.landingPreview) DrawLandingPreview(game.current, game.field.cells, assets);
    DrawPiece(game.current, assets);
  }
  if (view.paused) {
    // Full brightness is restored here, so the word, the previews and the score are drawn
    // undimmed.
    SetBrightness(255, 255, 255);
    DrawTextFormat(kFrameLeft + 104, kFrameTop + 252, MakeColor(255, 255, 255), u"Paused");
  }
  DrawNext(game.next, assets);
  DrawHold(game.hold, assets);
  DrawTextFormat(kTextColumn, 336, MakeColor(255, 255, 0), u"Score");
  DrawTextFormat(kTextColumn, 352, MakeColor(255, 255, 255), u"%010d", game.score);
  if (view.showBest) {
    DrawTextFormat(kTextColumn, kBestLabelY, MakeColor(255, 255, 0), u"Best");
    DrawTextFormat(kTextColumn, kBestY, MakeColor(255, 255, 255), u"%010d", view.best);
  }
  FlipScreen();
}

}  // namespace prismdrop
