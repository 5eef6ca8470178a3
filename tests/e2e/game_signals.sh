#!/usr/bin/env bash
# SIGTERM and SIGINT end the real game the way a close of its window does, with exit code 0,
# whatever it is doing, on a virtual X server:
#  1. in play, once its first frames are drawn (each signal);
#  2. while it loads a music file of 1.9 GB (sent as soon as its window appears);
#  3. while it checks a 2 GiB record, before its engine and window have started.
# The huge files are sparse, made here: they take no disk space.
#   bash tests/e2e/game_signals.sh BUILD_DIR
set -euo pipefail
source "$(dirname "$0")/e2e.bash"
e2e_on_display 300 "$@"

game="$build/game/prismdrop"
kqapack="$build/tools/kqapack/kqapack"
data="$build/tests/game_data/data.KQA"
for f in "$game" "$kqapack" "$data"; do [ -e "$f" ] || { echo "missing $f"; exit 1; }; done
e2e_workdir
fail() { echo "FAIL: $*"; tail -n 20 "$work"/err-*.txt 2>/dev/null; exit 1; }

start_game() {  # start_game TAG DIR ARGS...
  local tag=$1 dir=$2; shift 2
  # Started as a terminal starts it: a job in the background of a script may have SIGINT
  # ignored, which the game leaves ignored, as programs do.
  (cd "$dir" && SDL_AUDIODRIVER=dummy exec env --default-signal=INT,TERM "$game" "$@" \
    >"$work/out-$tag.txt" 2>"$work/err-$tag.txt") &
  pid=$!
}
window_shown() { xdotool search --name "^Prismdrop$" >/dev/null 2>&1; }
# Sends a signal and waits for the game to end (a hang guard of a minute, not a measure of
# how soon): its exit status must be a close's, 0.
signal_ends_game() {  # signal_ends_game SIGNAL WHAT
  local status
  kill -s "$1" "$pid" 2>/dev/null || fail "$2: the game had already ended"
  wait_for '! kill -0 "$pid" 2>/dev/null' 600 || fail "$2: still running after $1"
  set +e
  wait "$pid"
  status=$?
  set -e
  pid=""
  [ "$status" -eq 0 ] || fail "$2: exit status $status after $1, not a close's 0"
  ! grep -qiE "sanitizer|runtime error" "$work"/err-*.txt || fail "$2: errors reported"
}

# ---- 1: in play ----
mkdir "$work/play"
cp "$data" "$work/play/data.KQA"
for signal in TERM INT; do
  start_game "play-$signal" "$work/play" --seed 5
  wait_for window_shown 150 || fail "no window titled Prismdrop"
  wid=$(xdotool search --name "^Prismdrop$" | head -1)
  drawn() {
    import -window "$wid" "$work/shot.png" 2>/dev/null && [ "$(convert "$work/shot.png" -format '%k' info:)" -gt 1000 ]
  }
  wait_for drawn 150 || fail "the game never drew its screen"
  signal_ends_game "$signal" "in play"
done

# ---- 2: while a huge music file loads ----
mkdir "$work/load"
"$kqapack" extract "$data" "$work/load/data" >/dev/null || fail "cannot extract the game's data"
rm "$work/load/data/bgm.mp3"
truncate -s 1900000000 "$work/load/data/bgm.mp3"
start_game load "$work/load" --seed 5
wait_for window_shown 150 || fail "no window titled Prismdrop while loading"
signal_ends_game TERM "while loading"

# ---- 3: while a long record is checked, before the engine starts ----
record="$work/play/long.rep"
passes=$(((1 << 30) - 16))
{
  printf 'PDREPLAY\x01\x00\x00\x00\x05\x00\x00\x00'
  printf "\\x$(printf %02x $((passes & 255)))\\x$(printf %02x $(((passes >> 8) & 255)))"
  printf "\\x$(printf %02x $(((passes >> 16) & 255)))\\x$(printf %02x $((passes >> 24)))"
} >"$record"
truncate -s $((20 + 2 * passes)) "$record"
start_game record "$work/play" --replay long.rep
sleep 0.3
signal_ends_game INT "while the record is checked"

echo "game signals: ok"
