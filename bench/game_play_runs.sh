#!/usr/bin/env bash
# Runs bench_game_play several times on virtual displays of its own and prints the median of
# each figure: first frame, CPU per play frame (all threads and the game's thread), resident
# set in play, and each start-up step. The machine is shared: the median of several runs
# says more than one.
#   bench/game_play_runs.sh BUILD_DIR [RUNS (5)] [FRAMES (900)]
#   SDL_AUDIODRIVER=none for the figures without sound (dummy by default).
#   BASELINE=OTHER_BUILD_DIR runs that build's bench_game_play before each run of BUILD_DIR's
#   (the same data, the same display size) and prints its medians first: a before-and-after
#   taken turn about, so that a change in the machine's load falls on both alike. It ends
#   with the median ratio of each run's game-thread figure to its baseline run's.
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR [RUNS] [FRAMES]}" && pwd)
runs=${2:-5} frames=${3:-900}
baseline=${BASELINE:+$(cd "$BASELINE" && pwd)}
export SDL_AUDIODRIVER=${SDL_AUDIODRIVER:-dummy}
out=$(mktemp) before=$(mktemp)
trap 'rm -f "$out" "$before"' EXIT
run() {  # BUILD OUTPUT
  xvfb-run -a -n $((100 + RANDOM % 800)) -s "-screen 0 1280x1024x24" \
    "$1/bench/bench_game_play" "$build/packaging/game_data" "$frames" >>"$2" 2>&1
}
for ((i = 0; i < runs; i++)); do
  [ -z "$baseline" ] || run "$baseline" "$before"
  run "$build" "$out"
done
median() { sort -n | awk '{v[NR] = $1} END {if (NR) print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2)}'; }
summary() {  # OUTPUT NAME
  echo "median of $runs runs of $2, audio driver $SDL_AUDIODRIVER:"
  # Each step in the order it comes, with the median of its milliseconds over the runs.
  { grep '^start-up:' "$1" || true; } | sed 's/^start-up: //' | awk '
    { ms = $0; sub(/ ms.*/, "", ms); n = split(ms, f, " "); step = $0; sub(/ +[0-9.]+ ms.*/, "", step)
      if (!(step in count)) order[++steps] = step
      values[step, ++count[step]] = f[n] }
    END { for (i = 1; i <= steps; i++) { s = order[i]; c = count[s]
            for (a = 1; a <= c; a++) v[a] = values[s, a]
            for (a = 1; a <= c; a++) for (b = a + 1; b <= c; b++) if (v[b] < v[a]) { t = v[a]; v[a] = v[b]; v[b] = t }
            printf "  %-36s %8.1f ms\n", s, (c % 2 ? v[(c + 1) / 2] : (v[c / 2] + v[c / 2 + 1]) / 2) } }'
  printf '  %-36s %8s ms\n' "first game frame (from main)" "$(sed -n 's/^first game frame \([0-9.]*\) ms.*/\1/p' "$1" | median)"
  printf '  %-36s %8s ms\n' "CPU per play frame, all threads" "$(sed -n 's/^play: \([0-9.]*\) ms CPU.*/\1/p' "$1" | median)"
  printf '  %-36s %8s ms\n' "CPU per play frame, game thread" "$(sed -n 's/.*all threads), \([0-9.]*\) ms on.*/\1/p' "$1" | median)"
  printf '  %-36s %8s KiB\n' "resident set in play" "$(sed -n 's/^resident set in play \([0-9]*\) KiB.*/\1/p' "$1" | median)"
}
[ -z "$baseline" ] || summary "$before" "$baseline"
summary "$out" "$build"
if [ -n "$baseline" ]; then
  # Each run of BUILD_DIR against the baseline run just before it: the machine's load
  # drifts over a batch, and the ratio of neighbours says more than two medians do.
  thread() { sed -n 's/.*all threads), \([0-9.]*\) ms on.*/\1/p' "$1"; }
  if [ "$(thread "$before" | wc -l)" -eq "$runs" ] && [ "$(thread "$out" | wc -l)" -eq "$runs" ]; then
    printf '  %-36s %8s\n' "game thread, this / baseline" \
      "$(paste -d ' ' <(thread "$before") <(thread "$out") | awk '$1 > 0 {printf "%.3f\n", $2 / $1}' | median)"
    echo "  (median of the $runs pairs' ratios; below 1 is faster)"
  else
    echo "  (no ratio to the baseline: a run printed no play figure)"
  fi
fi
