#!/usr/bin/env bash
# The window example treated roughly: closed as soon as its window appears, minimised
# during start-up, ended by a signal, and left without its display. Each time it ends
# cleanly or waits, never crashes, and leaves no instance claim or file behind.
#   bash tests/e2e/window_abuse.sh BUILD_DIR
set -euo pipefail
# It runs its own X server, which it takes away, instead of the shared virtual display.
source "$(dirname "$0")/e2e.bash"
build=$(cd "${1:?usage: window_abuse.sh BUILD_DIR}" && pwd)
exe="$build/examples/example_window"
[ -x "$exe" ] || { echo "missing $exe"; exit 1; }
e2e_workdir
# A class name of this run's own: other runs of the program beside this one are not copies.
class="Prismdrop-abuse-$$"

fail() { echo "FAIL: $*"; for f in "$work"/*/out.txt "$work"/*/err.txt; do [ -f "$f" ] && { echo "== $f"; tail -n 40 "$f"; }; done; exit 1; }
no_claim_left() { ! grep -q "window-class:$class\$" /proc/net/unix; }

cp "$build/tests/close_window" "$work/close" || fail "the close helper was not built"

# A private X server, so that it can be taken away; its display number comes back on fd 3.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$work/display" >/dev/null 2>&1 &
server=$!
pids+=("$server")
wait_for '[ -s "$work/display" ]' 200 0.05 || fail "no X server"
export DISPLAY=":$(head -1 "$work/display")"
wait_for 'xdotool getdisplaygeometry >/dev/null 2>&1' 200 0.05 || fail "X server $DISPLAY does not answer"

# Starts the example in its own directory; sets pid and wid.
start() {
  mkdir -p "$work/$1"
  (cd "$work/$1" && exec "$exe" --log --class "$class" >out.txt 2>err.txt) &
  pid=$!
  pids+=("$pid")
  wid=""
  wait_for 'wid=$(xdotool search --name "^Prismdrop$" 2>/dev/null | head -1); [ -n "$wid" ]' 400 0.05 ||
    { tail -3 "$work/$1/err.txt"; fail "$1: no window"; }
}
# Waits for the example to end; sets status.
finish() {
  wait_for '! kill -0 "$pid" 2>/dev/null' 200 0.05 || fail "$1: did not end"
  set +e
  wait "$pid"
  status=$?
  set -e
}

# Closed the moment its window appears.
start early-close
"$work/close" "$wid"
finish early-close
[ "$status" -eq 0 ] || fail "early close: exit status $status"
grep -q '^ended$' "$work/early-close/out.txt" || fail "early close: EndEngine not reached"
no_claim_left || fail "early close: claim left behind"

# Minimised during start-up: it waits, then goes on once restored and active.
start early-minimise
xdotool windowunmap "$wid"
sleep 1
kill -0 "$pid" 2>/dev/null || fail "early minimise: ended while minimised"
xdotool windowmap "$wid"
xdotool windowfocus --sync "$wid" || true
"$work/close" "$wid"
finish early-minimise
[ "$status" -eq 0 ] || fail "early minimise: exit status $status"
no_claim_left || fail "early minimise: claim left behind"

# Ended by a signal: the window is closed the usual way.
start signal
kill -TERM "$pid"
finish signal
[ "$status" -eq 0 ] || fail "signal: exit status $status"
grep -q '^ended$' "$work/signal/out.txt" || fail "signal: EndEngine not reached"
no_claim_left || fail "signal: claim left behind"

# The display goes away: the program ends with the fatal exit code, not a crash or a hang.
start display-lost
kill -TERM "$server"
finish display-lost
[ "$status" -eq 255 ] || fail "display lost: exit status $status"
log_text "$work/display-lost/Log.txt" | grep -q 'ディスプレイとの接続が失われたため終了します' ||
  fail "display lost: no log line"
no_claim_left || fail "display lost: claim left behind"

# No display at all: start-up fails at once with its log lines instead of running unseen.
mkdir -p "$work/no-display"
set +e
(cd "$work/no-display" && exec env -u DISPLAY -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER timeout 20 "$exe" --log --class "$class" >out.txt 2>err.txt)
status=$?
set -e
[ "$status" -eq 1 ] || fail "no display: exit status $status"
log_text "$work/no-display/Log.txt" | grep -q 'ウインドウの作成に失敗しました' || fail "no display: no log line"
no_claim_left || fail "no display: claim left behind"

for d in early-close early-minimise signal display-lost no-display; do
  [ "$(ls "$work/$d")" = "$(printf 'Log.txt\nerr.txt\nout.txt')" ] || fail "$d: unexpected files: $(ls "$work/$d")"
done
echo "window abuse end-to-end: ok"
