# What the end-to-end scripts share; each sources it at its top:
#   source "$(dirname "$0")/e2e.bash"
#   e2e_on_display SECONDS "$@"     # sets $build, and runs the script on a virtual display
#   e2e_workdir                     # sets $work, removed with the programs started at exit
# (A .bash file: tests/**/*.sh are the tests, this is none.)

# Under the sanitizers, memory errors still fail a run, but leaks are not checked here: X,
# D-Bus and the input libraries keep allocations until exit whose stacks cannot always be
# told apart, and the engine's own memory is checked by the allocator's dump in the log.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

# e2e_on_display SECONDS BUILD_DIR: $build becomes the build directory's absolute path. Unless
# the script already runs on a display of its own, it is run again on a new virtual X server
# for at most SECONDS; the display number starts at a random place, so that tests started
# together do not race for the same one.
e2e_on_display() {
  local seconds=$1
  build=$(cd "${2:?usage: $(basename "$0") BUILD_DIR}" && pwd)
  if [ -z "${VEXIL_E2E_DISPLAY:-}" ]; then
    exec timeout "$seconds" xvfb-run -a -n $((100 + RANDOM % 800)) -s "-screen 0 1280x1024x24 -noreset" \
      env VEXIL_E2E_DISPLAY=1 bash "$0" "$build"
  fi
}

# e2e_workdir: $work becomes a new directory of this run's own. When the script exits, however
# it exits, the programs it started and named in $pid or in the array pids are killed, the
# script's e2e_on_exit runs if it has one (to put back what it changed outside $work), and
# $work is removed.
e2e_workdir() {
  work=$(mktemp -d)
  pid=""
  pids=()
  trap e2e_cleanup EXIT
}

e2e_cleanup() {
  local p
  for p in $pid "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  if declare -F e2e_on_exit >/dev/null; then e2e_on_exit || true; fi
  rm -rf "$work"
}

# e2e_start_game DIR TAG ARGS...: starts $game in DIR with ARGS, its sound captured to
# $work/audio-TAG.raw and its output to $work/out-TAG.txt and err-TAG.txt; waits for its window
# and gives it the focus. Sets $pid and $wid; the script's fail ends the run when no window comes.
e2e_start_game() {
  local dir=$1 tag=$2
  shift 2
  (cd "$dir" && SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$work/audio-$tag.raw" exec "$game" "$@" \
    >"$work/out-$tag.txt" 2>"$work/err-$tag.txt") &
  pid=$!
  wait_for 'xdotool search --name "^Prismdrop$" >/dev/null 2>&1' 100 || fail "no window titled Prismdrop"
  wid=$(xdotool search --name "^Prismdrop$" | head -1)
  xdotool windowfocus --sync "$wid" 2>/dev/null || true
}

# log_text FILE: an engine log (UTF-16LE, CR LF) as UTF-8 lines.
log_text() { iconv -f UTF-16LE -t UTF-8 "$1" | tr -d '\r'; }

# wait_for COMMAND TRIES [PAUSE]: runs COMMAND every PAUSE seconds (a tenth unless given) until
# it succeeds; false when it has not after TRIES tries.
wait_for() {
  local i
  for ((i = 0; i < $2; i++)); do eval "$1" && return 0; sleep "${3:-0.1}"; done
  return 1
}
