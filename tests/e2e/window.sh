#!/usr/bin/env bash
# The window example on a virtual X server: the window's title and client size, the refusal
# of a second copy, a minimised window holding the frame, a key seen after the next pump,
# and a close that ends the program with exit code 0, an empty memory dump and no claim left.
#   bash tests/e2e/window.sh BUILD_DIR
set -euo pipefail
source "$(dirname "$0")/e2e.bash"
e2e_on_display 90 "$@"

exe="$build/examples/example_window"
[ -x "$exe" ] || { echo "missing $exe"; exit 1; }
e2e_workdir
# A class name of this run's own: other runs of the program beside this one are not copies.
class="Prismdrop-e2e-$$"

fail() { echo "FAIL: $*"; for f in "$work"/*/out.txt "$work"/*/err.txt; do echo "== $f"; tail -n 40 "$f"; done; exit 1; }
# The log is UTF-16LE; read it as UTF-8.

# A window manager would send the close request for the close box; there is none here, so
# a small X client sends it the same way.
cp "$build/tests/close_window" "$work/close" || fail "the close helper was not built"

mkdir -p "$work/one" "$work/two"
(cd "$work/one" && exec "$exe" --log --class "$class" >out.txt 2>err.txt) &
first=$!
pids+=("$first")
wait_for 'wid=$(xdotool search --name "^Prismdrop$" 2>/dev/null | head -1); [ -n "$wid" ]' 100 ||
  fail "no window titled Prismdrop"
geometry=$(xwininfo -id "$wid")
grep -q 'Width: 400$' <<<"$geometry" || fail "client width is not 400: $geometry"
grep -q 'Height: 600$' <<<"$geometry" || fail "client height is not 600: $geometry"

# A second copy refuses to start and the first keeps running.
set +e
(cd "$work/two" && exec timeout 20 "$exe" --log --class "$class" >out.txt 2>err.txt)
status=$?
set -e
[ "$status" -ne 0 ] && [ "$status" -ne 124 ] || fail "second copy exit status $status"
log_text "$work/two/Log.txt" | grep -q '二重起動されています、ソフトを終了します' || fail "second copy did not log its refusal"
kill -0 "$first" 2>/dev/null || fail "first copy ended when the second started"

# A key pressed is seen after the next pump.
xdotool windowfocus --sync "$wid"
xdotool keydown z
wait_for 'grep -q "^key Z down$" "$work/one/out.txt"' 50 || fail "Z down not seen"
xdotool keyup z
wait_for 'grep -q "^key Z up$" "$work/one/out.txt"' 50 || fail "Z up not seen"

# Minimised (unmapped, without a window manager) the frame does not come back until the
# window is restored and active again.
xdotool windowunmap "$wid"
sleep 1.5
xdotool windowmap "$wid"
xdotool windowfocus --sync "$wid" || true
wait_for 'awk "/^frame held/ && \$3 >= 1000 { found = 1 } END { exit !found }" "$work/one/out.txt"' 50 ||
  fail "the frame was not held while minimised"
kill -0 "$first" 2>/dev/null || fail "first copy ended while minimised"

# Closing the window ends the program cleanly.
"$work/close" "$wid"
set +e
wait_for '! kill -0 "$first" 2>/dev/null' 100
wait "$first"
status=$?
set -e
first=""
[ "$status" -eq 0 ] || fail "exit status $status after close"
grep -q '^ended$' "$work/one/out.txt" || fail "the example did not end through EndEngine"
log=$(log_text "$work/one/Log.txt")
grep -q 'ウインドウが破棄されようとしています' <<<"$log" || fail "no destroy line in the log"
# The log ends with the memory dump, which lists no blocks.
tail_lines=$(sed -n '/Alloc memory dump/,$p' <<<"$log" | grep -v '^[0-9]*:$')
[ "$(wc -l <<<"$tail_lines")" -eq 2 ] || fail "memory dump is not the end of the log: $tail_lines"
grep -q 'Alloc num:0$' <<<"$tail_lines" || fail "memory dump lists blocks: $tail_lines"
# No instance claim, socket or file is left behind.
! grep -q "window-class:$class\$" /proc/net/unix || fail "instance claim left behind"
[ "$(ls "$work/one")" = "$(printf 'Log.txt\nerr.txt\nout.txt')" ] || fail "unexpected files: $(ls "$work/one")"
echo "window end-to-end: ok"
