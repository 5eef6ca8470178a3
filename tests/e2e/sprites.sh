#!/usr/bin/env bash
# The sprites example on a virtual X server: it starts, animates, freezes a frame and writes
# that frame as read back from the back buffer; a screenshot of its window must match it
# pixel for pixel. Escape then ends it with exit code 0 and an empty memory dump.
#   bash tests/e2e/sprites.sh BUILD_DIR
set -euo pipefail
source "$(dirname "$0")/e2e.bash"
e2e_on_display 60 "$@"

exe="$build/examples/example_sprites"
[ -x "$exe" ] || { echo "missing $exe"; exit 1; }
e2e_workdir
class="Sprites-e2e-$$"
fail() { echo "FAIL: $*"; tail -n 40 "$work/out.txt" "$work/err.txt" 2>/dev/null; exit 1; }

(cd "$work" && exec "$exe" --log --class "$class" --freeze 45 --dump "$work/frame.ppm" >out.txt 2>err.txt) &
pid=$!
wait_for 'grep -q "^frozen at 45, dumped$" "$work/out.txt"' 150 || fail "the frame was not frozen and dumped"
wid=$(xdotool search --name "^Vexil sprites$" | head -1)
[ -n "$wid" ] || fail "no window titled Vexil sprites"
# The frozen frame is presented again every refresh; give the server one to show it.
sleep 0.3
import -window "$wid" "$work/shot.png" || fail "no screenshot"
size=$(identify -format '%wx%h' "$work/shot.png")
[ "$size" = "400x600" ] || fail "screenshot is $size"
differing=$(compare -metric AE "$work/shot.png" "$work/frame.ppm" null: 2>&1 || true)
[ "$differing" = "0" ] || fail "$differing pixels differ between the window and the back buffer"
# The frame is not blank: many colours.
colours=$(convert "$work/shot.png" -format '%k' info:)
[ "$colours" -gt 1000 ] || fail "only $colours colours in the frame"

# Escape is read from the key snapshot of the next pump: hold it until the program ends.
xdotool windowfocus --sync "$wid" || true
xdotool keydown Escape
set +e
wait_for '! kill -0 "$pid" 2>/dev/null' 100
xdotool keyup Escape
wait "$pid"
status=$?
set -e
pid=""
[ "$status" -eq 0 ] || fail "exit status $status after Escape"
grep -q '^ended$' "$work/out.txt" || fail "the example did not end through EndEngine"
log=$(log_text "$work/Log.txt")
tail_lines=$(sed -n '/Alloc memory dump/,$p' <<<"$log" | grep -v '^[0-9]*:$')
grep -q 'Alloc num:0$' <<<"$tail_lines" || fail "memory dump lists blocks: $tail_lines"
echo "sprites end-to-end: ok"
