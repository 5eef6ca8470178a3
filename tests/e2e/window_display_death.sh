#!/usr/bin/env bash
# The window example loses its X server at random moments of its start-up, a dozen times
# over: before it connects, while SDL sets up, while the window is made and shown. Each
# time it must end by itself with a non-zero code and its log line (the window could not
# be made, or the display connection was lost), never by a signal and never hanging.
#   bash tests/e2e/window_display_death.sh BUILD_DIR [RUNS]
set -euo pipefail
# It runs X servers of its own, which it takes away, instead of the shared virtual display.
source "$(dirname "$0")/e2e.bash"
build=$(cd "${1:?usage: window_display_death.sh BUILD_DIR [RUNS]}" && pwd)
runs=${2:-12}
exe="$build/examples/example_window"
[ -x "$exe" ] || { echo "missing $exe"; exit 1; }
e2e_workdir
class="Prismdrop-display-death-$$"

fail() {
  echo "FAIL: $*"
  for f in "$work/$run"/out.txt "$work/$run"/err.txt; do [ -f "$f" ] && { echo "== $f"; tail -n 40 "$f"; }; done
  exit 1
}
# The moments are spread over the first 400 ms after the program starts, which covers its
# start-up on a loaded machine too; the seed is printed so that a failure can be replayed.
seed=${DISPLAY_DEATH_SEED:-$$}
RANDOM=$seed
echo "seed $seed"
lost=0
for ((run = 1; run <= runs; run++)); do
  mkdir -p "$work/$run"
  rm -f "$work/display"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$work/display" >/dev/null 2>&1 &
  server=$!
  pids+=("$server")
  wait_for '[ -s "$work/display" ]' 200 0.05 || fail "no X server"
  display=":$(head -1 "$work/display")"
  wait_for 'DISPLAY=$display xdotool getdisplaygeometry >/dev/null 2>&1' 200 0.05 || fail "X server $display does not answer"

  delay=$((RANDOM % 400))
  (cd "$work/$run" && DISPLAY=$display exec "$exe" --log --class "$class" >out.txt 2>err.txt) &
  pid=$!
  pids+=("$pid")
  sleep "$(printf '0.%03d' "$delay")"
  kill -9 "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true

  wait_for '! kill -0 "$pid" 2>/dev/null' 300 0.05 || fail "run $run (${delay} ms): did not end"
  set +e
  wait "$pid"
  status=$?
  set -e
  log=$(iconv -f UTF-16LE -t UTF-8 "$work/$run/Log.txt" 2>/dev/null || true)
  case $status in
    1) grep -q 'ウインドウの作成に失敗しました' <<<"$log" || fail "run $run (${delay} ms): start-up failed without its log line" ;;
    255) grep -q 'ディスプレイとの接続が失われたため終了します' <<<"$log" || fail "run $run (${delay} ms): no log line for the lost display"
         lost=$((lost + 1)) ;;
    *) fail "run $run (${delay} ms): exit status $status$( ((status > 128)) && echo " (signal $((status - 128)))")" ;;
  esac
done
echo "display death end-to-end: ok ($runs runs, $lost after the connection was made)"
