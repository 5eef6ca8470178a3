#!/usr/bin/env bash
# Full screen and a window that fits, on the real game. On a 1280 x 1024 screen the window opens
# at 400 x 600; F11 makes it the screen's size with the picture centred on black, and F11 again
# brings the window back; Alt+Enter does the same. On a 1920 x 1440 screen the window opens at
# scale 2 (800 x 1200) and full screen shows the picture at scale 2. On a 1024 x 768 screen
# --scale 3 is reduced to 1 with a line saying so.
#   bash tests/e2e/game_fullscreen.sh BUILD_DIR
set -euo pipefail
source "$(dirname "$0")/e2e.bash"
build=$(cd "${1:?usage: $(basename "$0") BUILD_DIR}" && pwd)
shift
game="$build/game/prismdrop"
data="$build/tests/game_data/data.KQA"
for f in "$game" "$data"; do [ -e "$f" ] || { echo "missing $f"; exit 1; }; done

# The part that runs on a display: the screen's size, the window's scale expected, then the
# game's arguments.
if [ -n "${VEXIL_E2E_DISPLAY:-}" ]; then
  unset SDL_VIDEODRIVER
  screen=$1 scale=$2; shift 2
  window="$((400 * scale))x$((600 * scale))"
  work=$(mktemp -d)
  pid=""
  cleanup() {
    [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null || true
    if [ -n "${KEEP_SHOTS:-}" ]; then for f in "$work"/*.png; do cp "$f" "$KEEP_SHOTS/$screen-$(basename "$f")"; done; fi
    rm -rf "$work"
  }
  trap cleanup EXIT
  fail() { echo "FAIL ($screen): $*"; tail -n 20 "$work"/err.txt 2>/dev/null; exit 1; }
  cp "$data" "$work/data.KQA"
  (cd "$work" && SDL_AUDIODRIVER=dummy exec "$game" "$@" >"$work/out.txt" 2>"$work/err.txt") &
  pid=$!
  wait_for 'xdotool search --name "^Prismdrop$" >/dev/null 2>&1' 200 || fail "no window after 20 s"
  wid=$(xdotool search --name "^Prismdrop$" | head -1)
  # Held for a tenth of a second, as a hand does: the game reads its keys once a frame.
  press() { xdotool keydown "$1"; sleep 0.1; xdotool keyup "$1"; }
  size() { xdotool getwindowgeometry "$wid" | sed -n 's/.*Geometry: //p'; }
  drawn() {  # the game's picture is on the screen: many colours
    import -window root "$work/$1.png" 2>/dev/null && [ "$(convert "$work/$1.png" -format '%k' info:)" -gt 1000 ]
  }
  wait_for 'drawn window' 200 || fail "the window stays nearly blank"
  [ "$(size)" = "$window" ] || fail "the window opens at $(size), not $window"
  if [ "$screen" = 1024x768 ]; then
    grep -q -- "--scale 3 does not fit the desktop; using 1" "$work/err.txt" || fail "no line about the reduced scale"
  else
    w=${screen%x*}; h=${screen#*x}
    # Full screen by F11, then by Alt+Enter; each time the picture is centred on black.
    for keys in F11 alt+Return; do
      xdotool windowfocus --sync "$wid" 2>/dev/null || true
      press "$keys"
      wait_for '[ "$(size)" = "$screen" ]' 50 || fail "$keys: the window is $(size), not the screen's $screen"
      sleep 0.3
      drawn "full-$keys" || fail "$keys: nothing drawn in full screen"
      shot="$work/full-$keys.png"
      # The picture at the largest whole scale that fits, centred.
      fit=$(( w / 400 < h / 600 ? w / 400 : h / 600 ))
      pw=$((400 * fit)) ph=$((600 * fit))
      left=$(( (w - pw) / 2 )); top=$(( (h - ph) / 2 ))
      box=$(convert "$shot" -crop "${pw}x${ph}+$left+$top" +repage -format '%k' info:)
      [ "$box" -gt 1000 ] || fail "$keys: the centred box holds $box colours"
      for strip in "${left}x$h+0+0" "${left}x$h+$((left + pw))+0" "${pw}x${top}+$left+0" "${pw}x${top}+$left+$((top + ph))"; do
        mean=$(convert "$shot" -crop "$strip" +repage -format '%[fx:maxima]' info:)
        [ "$mean" = 0 ] || fail "$keys: the border $strip is not black (max $mean)"
      done
      press "$keys"
      wait_for '[ "$(size)" = "$window" ]' 50 || fail "$keys again: the window is $(size), not $window"
    done
  fi
  xdotool windowfocus --sync "$wid" 2>/dev/null || true
  xdotool keydown Escape
  wait_for '! kill -0 "$pid" 2>/dev/null' 100 || true
  xdotool keyup Escape
  set +e; wait "$pid"; status=$?; set -e
  pid=""
  [ "$status" -eq 0 ] || fail "exit code $status after Escape"
  echo "ok on $screen"
  exit 0
fi

on_screen() {
  timeout 120 xvfb-run -a -n $((100 + RANDOM % 800)) -s "-screen 0 $1x24 -noreset" \
    env VEXIL_E2E_DISPLAY=1 bash "$0" "$build" "$@"
}
on_screen 1280x1024 1
on_screen 1920x1440 2
on_screen 1024x768 1 --scale 3
