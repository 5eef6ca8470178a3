#!/usr/bin/env bash
# Starting again and again on one X server: the real game started 30 times in a row (more
# with STARTS=N) opens its window and draws every time, and ends with exit code 0 on
# Escape; the platform's query-then-window test passes as many times on the same display.
#   bash tests/e2e/game_starts.sh BUILD_DIR
set -euo pipefail
source "$(dirname "$0")/e2e.bash"
e2e_on_display 600 "$@"
unset SDL_VIDEODRIVER
starts=${STARTS:-30}

game="$build/game/prismdrop"
data="$build/tests/game_data/data.KQA"
platform_test="$build/tests/test_engine_platform"
for f in "$game" "$data" "$platform_test"; do [ -e "$f" ] || { echo "missing $f"; exit 1; }; done
e2e_workdir
fail() { echo "FAIL: $*"; tail -n 20 "$work"/err.txt "$work"/out.txt 2>/dev/null; exit 1; }
cp "$data" "$work/data.KQA"

for ((run = 1; run <= starts; run++)); do
  (cd "$work" && SDL_AUDIODRIVER=dummy exec "$game" >"$work/out.txt" 2>"$work/err.txt") &
  pid=$!
  wait_for 'xdotool search --name "^Prismdrop$" >/dev/null 2>&1 || ! kill -0 $pid 2>/dev/null' 200 ||
    fail "start $run: no window after 20 s"
  wid=$(xdotool search --name "^Prismdrop$" 2>/dev/null | head -1 || true)
  if [ -z "$wid" ]; then
    set +e; wait "$pid"; status=$?; set -e
    pid=""
    fail "start $run of $starts: the game ended with exit code $status before its window came"
  fi
  drawn() {
    import -window "$wid" "$work/shot.png" 2>/dev/null && [ "$(convert "$work/shot.png" -format '%k' info:)" -gt 1000 ]
  }
  wait_for drawn 200 || fail "start $run: the window stays nearly blank"
  xdotool windowfocus --sync "$wid" 2>/dev/null || true
  xdotool keydown Escape
  wait_for '! kill -0 "$pid" 2>/dev/null' 100 || true
  xdotool keyup Escape
  kill -9 "$pid" 2>/dev/null || true
  set +e; wait "$pid"; status=$?; set -e
  pid=""
  [ "$status" -eq 0 ] || fail "start $run: exit code $status after Escape"
done
echo "the game started $starts times of $starts"

for ((run = 1; run <= starts; run++)); do
  "$platform_test" --gtest_filter='PlatformVideo.*' >"$work/out.txt" 2>&1 ||
    fail "query then window, run $run of $starts"
done
echo "query then window: $starts of $starts"
