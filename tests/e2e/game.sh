#!/usr/bin/env bash
# The real game on a virtual X server, from a directory holding only data.KQA, with its sound
# captured by SDL's disk driver:
#  1. it starts and draws its screen; the Next preview shows the second piece;
#  2. C holds the first piece, Left and Up drop the second one cell left of its spawn: its
#     blocks are found, by pixel, in the cells it must occupy, and nowhere else below the
#     rows the next piece may have fallen into;
#  3. a replay that hard-drops every piece fills the centre columns: the "Retry?" box comes;
#     No ends the program with exit code 0; in a second run Yes starts an empty game with the
#     score at zero, and Escape then ends it with 0;
#  4. the capture holds the music, and the note of a clear.
# It leaves a screenshot of a game in progress in BUILD_DIR/tests/game_screenshot.png.
#   bash tests/e2e/game.sh BUILD_DIR
set -euo pipefail
source "$(dirname "$0")/e2e.bash"
e2e_on_display 240 "$@"

game="$build/game/prismdrop"
kqapack="$build/tools/kqapack/kqapack"
data="$build/tests/game_data/data.KQA"
for f in "$game" "$kqapack" "$data"; do [ -e "$f" ] || { echo "missing $f"; exit 1; }; done
e2e_workdir
fail() { echo "FAIL: $*"; tail -n 20 "$work"/err*.txt 2>/dev/null; exit 1; }
press() {  # a key held for a few frames
  xdotool keydown "$1"; sleep 0.12; xdotool keyup "$1"; sleep 0.12
}

mkdir "$work/play" "$work/ref"
cp "$data" "$work/play/data.KQA"
"$kqapack" extract "$data" "$work/ref" >/dev/null || fail "cannot extract the reference blocks"

# Reference colours: each block's face at (6, 16), an opaque pixel away from its symbol.
ref=""
for name in red blue green yellow; do
  ref+="$(convert "$work/ref/$name.png" -depth 8 -format '%[fx:int(255*p{6,16}.r)] %[fx:int(255*p{6,16}.g)] %[fx:int(255*p{6,16}.b)]' info:) "
done

# Classifies cells of a screenshot: for each "x y" sample point on stdin, the nearest block
# colour (R B G Y) or "." when none is near. Exact: tolerance 0 (unscaled cells); near: 40.
classify() {
  local shot=$1 tolerance=$2 points
  points=$(cat)
  convert "$shot" -depth 8 txt:- | awk -v ref="$ref" -v tol="$tolerance" -v points="$points" '
    BEGIN {
      split(ref, r, " "); names = "RBGY"
      n = split(points, p, " ")
      for (i = 1; i <= n; i += 2) want[p[i] "," p[i + 1]] = (i + 1) / 2
      count = n / 2
    }
    /^[0-9]/ {
      split($1, xy, ":"); key = xy[1]
      if (!(key in want)) next
      rgb = $2; gsub(/[()]/, "", rgb); split(rgb, v, ",")
      cr = v[1] + 0; cg = v[2] + 0; cb = v[3] + 0
      best = "."; bestd = 1e9
      for (k = 0; k < 4; k++) {
        d = (cr - r[3 * k + 1]) ^ 2 + (cg - r[3 * k + 2]) ^ 2 + (cb - r[3 * k + 3]) ^ 2
        if (d < bestd) { bestd = d; best = substr(names, k + 1, 1) }
      }
      got[want[key]] = bestd <= tol * tol ? best : "."
    }
    END { for (i = 1; i <= count; i++) printf "%s", (i in got ? got[i] : "?"); print "" }'
}
# The 16 x 8 field (rows 1 to 16 top first) as one string of 128 cells.
field_points() {
  local r c
  for ((r = 1; r <= 16; r++)); do for ((c = 0; c < 8; c++)); do echo "$((32 + 32 * c + 6)) $((32 + 32 * r + 16))"; done; done
}
# A preview's 2 x 4 cells (columns 2 to 5, rows anchorY-1 and anchorY) at its top Y0.
preview_points() {
  local y0=$1 anchor=$2 r c
  for r in $((anchor - 1)) $anchor; do for c in 2 3 4 5; do
    echo "$((248 + 24 * c + 5)) $((y0 + 24 * (r - 2) + 12))"
  done; done
}

start_game() { e2e_start_game "$work/play" "$@"; }  # start_game TAG ARGS...
end_status() {  # waits for the game to end; its exit status in $status
  set +e
  wait_for '! kill -0 "$pid" 2>/dev/null' 100
  kill -9 "$pid" 2>/dev/null
  wait "$pid"
  status=$?
  set -e
  pid=""
}

# ---- 1 and 2: a piece held, a piece moved and dropped ----
start_game play --seed 5
# The first frames come once the data is loaded.
drawn() {
  import -window "$wid" "$work/start.png" 2>/dev/null && [ "$(convert "$work/start.png" -format '%k' info:)" -gt 1000 ]
}
wait_for drawn 150 || fail "the start screen stays nearly blank"
[ "$(identify -format '%wx%h' "$work/start.png")" = "400x600" ] || fail "the window is not 400 x 600"
empty_field=$(printf '.%.0s' {1..128})
[ "$(field_points | classify "$work/start.png" 0)" = "$empty_field" ] || fail "blocks in the field at the start"
next=$(preview_points 160 0 | classify "$work/start.png" 40)
[ "$(tr -d . <<<"$next" | wc -c)" -eq 5 ] || fail "the Next preview shows $next, not four blocks"

press c
press Left
press Up
sleep 1  # any split blocks fall into place
import -window "$wid" "$work/moved.png"
# The second piece, one column left of the preview, each column's blocks stacked on the floor.
expected=$(awk -v preview="$next" 'BEGIN {
  for (i = 0; i < 128; i++) cell[i] = "."
  for (c = 0; c < 4; c++) {
    n = 0; stack = ""
    for (r = 1; r >= 0; r--) { ch = substr(preview, r * 4 + c + 1, 1); if (ch != ".") stack = stack ch }
    for (k = 1; k <= length(stack); k++) cell[(16 - k) * 8 + (c + 2 - 1)] = substr(stack, k, 1)
  }
  for (i = 0; i < 128; i++) printf "%s", cell[i]; print ""
}')
got=$(field_points | classify "$work/moved.png" 0)
# Rows 1 and 2 are left out: gravity may have brought the third piece into view there.
got=${got:16}
expected=${expected:16}
[ "$got" = "$expected" ] || fail "after hold, left and drop the field is
$(fold -w 8 <<<"$got")
expected
$(fold -w 8 <<<"$expected")"
held=$(preview_points 328 -1 | classify "$work/moved.png" 40)
[ "$(tr -d . <<<"$held" | wc -c)" -eq 5 ] || fail "the Hold preview shows $held, not four blocks"
xdotool keydown Escape
end_status
xdotool keyup Escape
[ "$status" -eq 0 ] || fail "exit status $status after Escape"

# ---- 3: the centre fills, the question comes ----
# A replay: seed 4242, a hard drop on every fourth pass, a turn and a step left now and then
# (the script the game's replay tests play), long enough to fill the centre columns.
make_replay() {
  local passes=4000 i keys hex
  {
    printf 'PDREPLAY\x01\x00\x00\x00\x92\x10\x00\x00'
    printf "\\x$(printf %02x $((passes & 255)))\\x$(printf %02x $((passes >> 8)))\\x00\\x00"
    for ((i = 0; i < passes; i++)); do
      keys=0
      ((i % 4 == 0)) && keys=$((keys | 0x20))
      ((i % 12 == 2)) && keys=$((keys | 0x01))
      ((i % 24 == 1)) && keys=$((keys | 0x08))
      printf -v hex %02x "$keys"
      printf "\\x$hex\\x00"
    done
  } >"$1"
}
make_replay "$work/fill.rep"
for answer in No Yes; do
  start_game "$answer" --replay "$work/fill.rep"
  if [ "$answer" = No ]; then
    # Some seconds into the replayed game: the screenshot of a game in progress.
    sleep 7
    import -window "$wid" "$build/tests/game_screenshot.png" 2>/dev/null || true
  fi
  # The question's window carries no class, which xdotool's search passes over; the
  # window tree lists it by its title.
  find_box() { box=$(xwininfo -root -tree | awk '$2 == "\"Retry?\":" { print $1; exit }'); [ -n "$box" ]; }
  wait_for find_box 900 || fail "no Retry? question"
  sleep 0.3
  import -window "$box" "$work/box-$answer.png" 2>/dev/null || true
  xdotool windowfocus --sync "$box" 2>/dev/null || true
  if [ "$answer" = No ]; then
    xdotool key --window "$box" Escape
    end_status
    [ "$status" -eq 0 ] || fail "exit status $status after answering No"
  else
    xdotool key --window "$box" Return
    # Without a window manager nobody hands the focus back to the game, which waits while
    # it is inactive: give it back as a window manager would.
    sleep 0.3
    xdotool windowfocus --sync "$wid" 2>/dev/null || true
    sleep 1.2
    import -window "$wid" "$work/retry.png"
    got=$(field_points | classify "$work/retry.png" 0)
    [ "${got:16}" = "${empty_field:16}" ] || fail "the new game's field is not empty: $got"
    # The score reads as at the start: ten zeros.
    differing=$(compare -metric AE -extract 100x16+300+352 "$work/retry.png" "$work/start.png" null: 2>&1 || true)
    [ "$differing" = "0" ] || fail "the score after a retry differs from the start's in $differing pixels"
    xdotool keydown Escape
    end_status
    xdotool keyup Escape
    [ "$status" -eq 0 ] || fail "exit status $status after Escape in the new game"
  fi
done

# ---- 4: the sound ----
for tag in play Yes; do
  [ -s "$work/audio-$tag.raw" ] || fail "no sound captured ($tag)"
done
level() {  # RMS of a capture, optionally through a band-pass filter
  local file=$1; shift
  sox -t raw -r 44100 -e signed -b 16 -c 2 "$file" -n "$@" stat 2>&1 | awk '/RMS +amplitude/ { print $3 }'
}
music=$(level "$work/audio-play.raw")
awk -v m="$music" 'BEGIN { exit !(m > 0.02) }' || fail "the music is missing (RMS $music)"
# The note of a clear: a chain's first link strikes C4, whose bell has its second partial at
# 523 Hz, which the opening of the music does not play. The first run has no clear; the
# replayed game that filled the field before the No had several. Compared: the loudest
# 50 ms of that band in each capture, leaving out the last second and a half, where the
# sound stops as the program ends.
band_peak() {
  sox -t raw -r 44100 -e signed -b 16 -c 2 "$1" -n trim 0 -1.5 remix 1 sinc 513-533 stats 2>&1 |
    awk '/RMS Pk dB/ { print $4 }'
}
quiet=$(band_peak "$work/audio-play.raw")
notes=$(band_peak "$work/audio-No.raw")
# (The bell peaks near -44 dB; the music alone stays under -60 dB, or near -50 dB where a
# busy machine made the sound output skip.)
awk -v q="$quiet" -v n="$notes" 'BEGIN { exit !(n > q + 5 && n > -48) }' ||
  fail "no note of a clear in the capture (523 Hz band peaks at $notes dB, $quiet dB without clears)"
echo "game end-to-end: ok (music RMS $music; note band $notes dB against $quiet dB)"
