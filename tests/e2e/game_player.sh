#!/usr/bin/env bash
# The player's keys in the real game on a virtual X server, with its sound captured by SDL's
# disk driver:
#  1. P pauses: two screenshots a second apart are the same picture, and it differs from the
#     running game only inside the field and its frame (dimmed, with "Paused"); P again
#     resumes, and the picture moves on;
#  2. a move sounds its tick (a band above the music's notes), and after M nothing sounds at
#     all, neither a move nor the music;
#  3. --classic draws no "Best" under the score, the plain game does.
#   bash tests/e2e/game_player.sh BUILD_DIR
set -euo pipefail
source "$(dirname "$0")/e2e.bash"
e2e_on_display 180 "$@"

game="$build/game/prismdrop"
data="$build/tests/game_data/data.KQA"
for f in "$game" "$data"; do [ -e "$f" ] || { echo "missing $f"; exit 1; }; done
work=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; tail -n 20 "$work"/err*.txt 2>/dev/null; exit 1; }
press() {  # a key held for a few frames
  xdotool keydown "$1"; sleep 0.12; xdotool keyup "$1"; sleep 0.12
}
cp "$data" "$work/data.KQA"

start_game() {  # start_game TAG ARGS...
  local tag=$1
  e2e_start_game "$work" "$@"
  drawn() {
    import -window "$wid" "$work/start-$tag.png" 2>/dev/null &&
      [ "$(convert "$work/start-$tag.png" -format '%k' info:)" -gt 1000 ]
  }
  wait_for drawn 150 || fail "$tag: the screen stays nearly blank"
}
end_game() {  # Escape, and the exit status must be 0
  xdotool keydown Escape
  set +e
  wait_for '! kill -0 "$pid" 2>/dev/null' 100
  kill -9 "$pid" 2>/dev/null
  wait "$pid"
  local status=$?
  set -e
  xdotool keyup Escape
  pid=""
  [ "$status" -eq 0 ] || fail "exit status $status after Escape"
}
shot() { import -window "$wid" "$work/$1.png"; }
differing() {  # pixels that differ between two screenshots, optionally in a region WxH+X+Y
  local region=${3:-400x600+0+0}
  compare -metric AE -extract "$region" "$work/$1.png" "$work/$2.png" null: 2>&1 || true
}

# ---- 1: pause ----
start_game play --seed 5
sleep 0.5
shot running
press p
sleep 0.3
shot paused1
sleep 1
shot paused2
[ "$(differing paused1 paused2)" = "0" ] || fail "the paused picture moves: $(differing paused1 paused2) pixels differ"
[ "$(differing running paused1)" != "0" ] || fail "pausing changed nothing on the screen"
# Outside the field's frame (the previews, the score) the paused picture is the running one.
[ "$(differing running paused1 100x600+300+0)" = "0" ] || fail "the pause changed the side column"
# Dimmed: the field is darker than it was.
mean() { convert "$work/$1.png" -crop 264x520+28+60 -colorspace gray -format '%[fx:mean]' info:; }
awk -v a="$(mean running)" -v b="$(mean paused1)" 'BEGIN { exit !(b < a * 0.8) }' ||
  fail "the paused field is not dimmed (mean $(mean running) then $(mean paused1))"
press p
sleep 0.5
shot resumed1
sleep 0.5
shot resumed2
[ "$(differing resumed1 resumed2)" != "0" ] || fail "the game did not resume: the picture stands still"
[ "$(differing paused2 resumed1 264x520+28+60)" != "0" ] || fail "still dimmed after P again"

# ---- 2: a move's tick, then silence after M ----
capture="$work/audio-play.raw"
bytes() { stat -c %s "$capture"; }
# The capture from byte $2 to byte $3 (four bytes a frame): the 2.8 kHz band's loudest 10 ms,
# and the whole level, in dB.
band_peak() {
  sox -t raw -r 44100 -e signed -b 16 -c 2 "$1" -n trim "$(($2 / 4))s" "$((($3 - $2) / 4))s" remix 1 sinc 2760-2840 \
    stats -w 0.01 2>&1 | awk '/RMS Pk dB/ { print $4 }'
}
level() {
  sox -t raw -r 44100 -e signed -b 16 -c 2 "$1" -n trim "$(($2 / 4))s" "$((($3 - $2) / 4))s" stats 2>&1 |
    awk '/RMS lev dB/ { print $4 }'
}
quiet_from=$(bytes); sleep 1.5; quiet_to=$(bytes)
moves_from=$(bytes)
for key in Left Right Left Right; do press "$key"; done
sleep 0.3; moves_to=$(bytes)
press m
sleep 0.5
muted_from=$(bytes)
for key in Left Right Left Right; do press "$key"; done
sleep 0.3; muted_to=$(bytes)
end_game
quiet=$(band_peak "$capture" "$quiet_from" "$quiet_to")
moves=$(band_peak "$capture" "$moves_from" "$moves_to")
muted=$(level "$capture" "$muted_from" "$muted_to")
# (sox gives -inf for a band that holds nothing.)
awk -v q="$quiet" -v m="$moves" 'function db(v) { return v == "-inf" ? -200 : v + 0 }
  BEGIN { exit !(db(m) > db(q) + 12 && db(m) > -60) }' ||
  fail "no tick after the moves (2.8 kHz band peaks at $moves dB, $quiet dB without moves)"
# Muted: digital silence (sox reports -inf) or close to it.
awk -v l="$muted" 'BEGIN { exit !(l == "-inf" || l + 0 < -80) }' || fail "sound after M: level $muted dB"

# ---- 3: the best score only outside the classic game ----
# (Its label's place: under the score, at (300, 376).)
start_game classic --seed 5 --classic
shot classic
end_game
ink() { convert "$work/$1.png" -crop 60x16+300+376 -colorspace gray -threshold 50% -format '%[fx:int(mean*w*h)]' info:; }
[ "$(ink classic)" -eq 0 ] || fail "--classic draws something under the score"
[ "$(ink running)" -gt 20 ] || fail "no \"Best\" under the score"
echo "game player end-to-end: ok (tick band $moves dB against $quiet dB; muted level $muted dB)"
