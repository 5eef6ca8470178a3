#!/usr/bin/env bash
# The game treated roughly on a virtual X server: in each round it plays a replay while its
# window is minimised, restored and left for another window at random moments, and then is
# closed at a random moment (also while minimised). It must end with exit code 0 every time
# and never crash or hang. The rounds' seed is printed; GAME_ABUSE_SEED replays them.
#   bash tests/e2e/game_abuse.sh BUILD_DIR
set -euo pipefail
source "$(dirname "$0")/e2e.bash"
e2e_on_display 300 "$@"
game="$build/game/prismdrop"
data="$build/tests/game_data/data.KQA"
for f in "$game" "$data" "$build/tests/close_window"; do [ -e "$f" ] || { echo "missing $f"; exit 1; }; done
e2e_workdir
fail() { echo "FAIL (seed $seed, round $round): $*"; tail -n 20 "$work/err.txt" 2>/dev/null; exit 1; }
seed=${GAME_ABUSE_SEED:-$RANDOM}
RANDOM=$seed
round=0
echo "game abuse: seed $seed"

cp "$data" "$work/data.KQA"
# A replay that keeps the game busy: hard drops, turns and steps for 6000 passes.
{
  printf 'PDREPLAY\x01\x00\x00\x00\x07\x00\x00\x00\x70\x17\x00\x00'
  for ((i = 0; i < 6000; i++)); do
    keys=0
    ((i % 6 == 0)) && keys=$((keys | 0x20))
    ((i % 10 == 3)) && keys=$((keys | 0x01))
    ((i % 14 == 5)) && keys=$((keys | 0x08))
    ((i % 22 == 9)) && keys=$((keys | 0x10))
    printf -v hex %02x "$keys"
    printf "\\x$hex\\x00"
  done
} >"$work/busy.rep"

# Another window to hand the focus to.
xmessage -geometry +900+50 "another window" &
other=$!
pids+=("$other")
wait_for 'xdotool search --name "^xmessage$" >/dev/null 2>&1' 100 0.05 || fail "no other window"
otherwid=$(xdotool search --name "^xmessage$" | head -1)

pause() { sleep "0.$((RANDOM % 9 + 1))"; }
for ((round = 1; round <= 8; round++)); do
  (cd "$work" && exec "$game" --replay busy.rep >"$work/out.txt" 2>"$work/err.txt") &
  pid=$!
  pids+=("$pid")
  wid=""
  wait_for 'wid=$(xdotool search --name "^Prismdrop$" 2>/dev/null | head -1); [ -n "$wid" ]' 200 0.05 || fail "no window"
  xdotool windowfocus "$wid" 2>/dev/null || true
  actions=""
  for ((a = 0; a < 2 + RANDOM % 4; a++)); do
    pause
    case $((RANDOM % 3)) in
      0) xdotool windowminimize "$wid" 2>/dev/null || xdotool windowunmap "$wid"; actions+=" minimise" ;;
      1) xdotool windowmap "$wid" 2>/dev/null; xdotool windowfocus "$wid" 2>/dev/null || true; actions+=" restore" ;;
      2) xdotool windowfocus "$otherwid" 2>/dev/null || true; actions+=" deactivate" ;;
    esac
    kill -0 "$pid" 2>/dev/null || fail "ended by itself after:$actions"
  done
  pause
  "$build/tests/close_window" "$wid" || true
  wait_for '! kill -0 "$pid" 2>/dev/null' 200 0.05 || fail "did not end after close, after:$actions"
  set +e
  wait "$pid"
  status=$?
  set -e
  [ "$status" -eq 0 ] || fail "exit status $status after:$actions, close"
  echo "round $round:$actions, close: exit 0"
done
echo "game abuse end-to-end: ok"
