#!/usr/bin/env bash
# The game as `cmake --install` lays it out, in a temporary prefix that is then moved:
#  1. the files: bin/prismdrop, share/prismdrop/data.KQA (a sound archive), the menu entry,
#     the icons at 64, 128 and 256 pixels drawn from the game's blocks, the AppStream
#     metadata and the manual page, all named after one id; the entry and the metadata pass
#     desktop-file-validate and appstreamcli, the manual page renders without warnings and
#     lists every option of the usage text and every key of the README's table;
#  2. moved elsewhere and started from a directory without data, on a virtual X server, the
#     program finds the installed data and draws the game; its window's class is the one the
#     menu entry names; a record it is asked for lands in the working directory, and nothing
#     is written into the installation;
#  3. data.KQA in the working directory is still used first.
#   bash tests/e2e/install_prefix.sh BUILD_DIR
set -euo pipefail
source "$(dirname "$0")/e2e.bash"
e2e_on_display 120 "$@"
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
unset SDL_VIDEODRIVER
kqapack="$build/tools/kqapack/kqapack"
[ -x "$kqapack" ] || { echo "missing $kqapack"; exit 1; }
[ -f "$build/packaging/cmake_install.cmake" ] || { echo "this build tree does not install the game"; exit 1; }

e2e_workdir
# cmake --install writes its list of installed files into the build tree: put it back as it was.
manifest="$build/install_manifest.txt"
[ -e "$manifest" ] && cp -p "$manifest" "$work/manifest.saved"
e2e_on_exit() {
  if [ -e "$work/manifest.saved" ]; then cp -p "$work/manifest.saved" "$manifest"; else rm -f "$manifest"; fi
}
fail() { echo "FAIL: $*"; tail -n 20 "$work"/err-*.txt 2>/dev/null; exit 1; }

# ---- 1: the files ----
cmake --install "$build" --prefix "$work/first" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "cmake --install failed"; }
prefix=$work/first
[ -x "$prefix/bin/prismdrop" ] || fail "no bin/prismdrop"
"$kqapack" verify "$prefix/share/prismdrop/data.KQA" >/dev/null || fail "share/prismdrop/data.KQA is not a sound archive"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || fail "the build tree has no project version"

entries=("$prefix"/share/applications/*.desktop)
[ ${#entries[@]} -eq 1 ] && [ -f "${entries[0]}" ] || fail "not exactly one menu entry: ${entries[*]}"
id=$(basename "${entries[0]}" .desktop)
[[ $id =~ ^[a-z][a-z0-9-]*(\.[A-Za-z0-9_-]+){2,}$ ]] || fail "the menu entry's id $id is not a reverse-DNS name"
desktop-file-validate "${entries[0]}" || fail "desktop-file-validate rejects ${entries[0]}"
key() { sed -n "s/^$1=//p" "$prefix/share/applications/$id.desktop" | head -1; }
[ "$(key Exec | cut -d' ' -f1)" = prismdrop ] || fail "the menu entry starts $(key Exec), not prismdrop"
[ "$(key Icon)" = "$id" ] || fail "the menu entry's icon is $(key Icon), not $id"
[[ "$(key Categories)" =~ (^|;)Game\; ]] || fail "the menu entry is not in the Game category"

metainfo="$prefix/share/metainfo/$id.metainfo.xml"
[ -f "$metainfo" ] || fail "no share/metainfo/$id.metainfo.xml"
appstreamcli validate --no-net "$metainfo" >"$work/appstream.txt" 2>&1 || { cat "$work/appstream.txt"; fail "appstreamcli rejects the metadata"; }
grep -q "<id>$id</id>" "$metainfo" || fail "the metadata's id is not $id"
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" || fail "the metadata does not launch $id.desktop"
grep -q "<release version=\"$version\"" "$metainfo" || fail "the metadata has no release $version"
# The README's screenshot, by the path the README shows it from.
shot=$(sed -n 's/^!\[[^]]*\](\([^)]*\))$/\1/p' "$source_dir/README.md" | head -1)
[ -n "$shot" ] && [ -f "$source_dir/$shot" ] || fail "the README shows no screenshot"
grep -Eq "<image[^>]*>https://[^<]*/$shot</image>" "$metainfo" || fail "the metadata's screenshot is not the README's $shot"

# The icons: the right sizes, transparent corners, and the game's four blocks on them.
"$kqapack" extract "$prefix/share/prismdrop/data.KQA" "$work/ref" >/dev/null || fail "cannot extract the installed data"
rgb() { convert "$1" -depth 8 -format "%[fx:int(255*p{$2,$3}.r)] %[fx:int(255*p{$2,$3}.g)] %[fx:int(255*p{$2,$3}.b)]" info:; }
refs=()
for name in red blue green yellow; do refs+=("$(rgb "$work/ref/$name.png" 6 16)"); done
nearest_block() {  # the block colour (R B G Y) nearest the pixel, or "." when none is within 40
  local letters=RBGY best=. bestd=1000000 k d r g b rr rg rb
  read -r r g b <<<"$(rgb "$1" "$2" "$3")"
  for k in 0 1 2 3; do
    read -r rr rg rb <<<"${refs[$k]}"
    d=$(((r - rr) ** 2 + (g - rg) ** 2 + (b - rb) ** 2))
    ((d < bestd)) && { bestd=$d; best=${letters:k:1}; }
  done
  ((bestd <= 1600)) || best=.
  echo "$best"
}
for size in 64 128 256; do
  icon="$prefix/share/icons/hicolor/${size}x${size}/apps/$id.png"
  [ -f "$icon" ] || fail "no ${size}x${size} icon $id.png"
  [ "$(identify -format '%wx%h' "$icon")" = "${size}x${size}" ] || fail "the ${size}x${size} icon is $(identify -format '%wx%h' "$icon")"
  [ "$(convert "$icon" -format '%[fx:int(255*p{0,0}.a)]' info:)" = 0 ] || fail "the ${size}x${size} icon's corner is not transparent"
  # A block's face at (6, 16) of its 32 units, as the references: the blocks are 24 of the
  # icon's 64 units, two by two, 2 apart, from (7, 7).
  blocks=""
  for cell in "0 0" "1 0" "0 1" "1 1"; do
    read -r col row <<<"$cell"
    blocks+=$(nearest_block "$icon" $((((7 + 26 * col) * 32 + 6 * 24) * size / 2048)) $((((7 + 26 * row) * 32 + 16 * 24) * size / 2048)))
  done
  [ "$blocks" = RBGY ] || fail "the ${size}x${size} icon shows blocks $blocks, not red, blue, green, yellow"
done

manual="$prefix/share/man/man6/prismdrop.6"
[ -f "$manual" ] || fail "no share/man/man6/prismdrop.6"
MANWIDTH=100 man -l --warnings -E UTF-8 "$manual" 2>"$work/man-warnings.txt" | col -b >"$work/man.txt"
[ ! -s "$work/man-warnings.txt" ] || { cat "$work/man-warnings.txt"; fail "the manual page renders with warnings"; }
grep -q "Prismdrop $version" "$work/man.txt" || fail "the manual page is not of version $version"
set +e
"$prefix/bin/prismdrop" --no-such-option >/dev/null 2>"$work/usage.txt"
status=$?
set -e
[ "$status" -eq 2 ] || fail "an unknown option ends with $status, not 2"
options=$(grep -oE -- '^ +--[a-z-]+' "$work/usage.txt" | sort -u)
[ "$(wc -w <<<"$options")" -ge 4 ] || fail "the usage text lists only: $options"
for option in $options; do
  grep -qE -- "^ +$option( |$)" "$work/man.txt" || fail "the manual page does not describe $option"
done
keys=$(awk -F'|' '/^\| Key \|/ { table = 1; next } table && /^\|---/ { next } table && /^\|/ { print $2; next } { table = 0 }' \
  "$source_dir/README.md" | tr '/' '\n' | sed 's/^ *//; s/ *$//' | grep .)
[ "$(wc -l <<<"$keys")" -ge 8 ] || fail "the README's key table gives only: $keys"
keys_section=$(awk '/^KEYS/ { on = 1; next } /^[A-Z]/ { on = 0 } on' "$work/man.txt")
while read -r k; do
  grep -qw -- "$k" <<<"$keys_section" || fail "the manual page's KEYS do not list $k"
done <<<"$keys"

# ---- 2: moved, and started from elsewhere ----
mv "$work/first" "$work/moved"
prefix=$work/moved
(cd "$prefix" && find . | sort) >"$work/installed-before.txt"
mkdir "$work/elsewhere"
start_game() {  # start_game TAG DIR ARGS...
  local tag=$1 dir=$2; shift 2
  (cd "$dir" && SDL_AUDIODRIVER=dummy exec "$prefix/bin/prismdrop" "$@" >"$work/out-$tag.txt" 2>"$work/err-$tag.txt") &
  pid=$!
  wait_for 'xdotool search --name "^Prismdrop$" >/dev/null 2>&1 || ! kill -0 $pid 2>/dev/null' 200 || fail "$tag: no window"
  wid=$(xdotool search --name "^Prismdrop$" 2>/dev/null | head -1 || true)
  [ -n "$wid" ] || fail "$tag: the game ended before its window came"
  drawn() {
    import -window "$wid" "$work/$tag.png" 2>/dev/null && [ "$(convert "$work/$tag.png" -format '%k' info:)" -gt 1000 ]
  }
  wait_for drawn 150 || fail "$tag: the window stays nearly blank"
  xdotool windowfocus --sync "$wid" 2>/dev/null || true
}
end_game() {  # Escape; the game must end with exit code 0
  local tag=$1 status
  xdotool keydown Escape
  wait_for '! kill -0 "$pid" 2>/dev/null' 100 || true
  xdotool keyup Escape
  kill -9 "$pid" 2>/dev/null || true
  set +e; wait "$pid"; status=$?; set -e
  pid=""
  [ "$status" -eq 0 ] || fail "$tag: exit code $status after Escape"
}
# The background's mean colour in the corner, away from the field and the text.
corner() { convert "$1" -crop 24x24+2+2 +repage -scale 1x1! -depth 8 -format '%[fx:int(255*r)] %[fx:int(255*g)] %[fx:int(255*b)]' info:; }

start_game installed "$work/elsewhere" --seed 5 --record game.rep
class=$(xprop -id "$wid" WM_CLASS | sed -n 's/.*= "[^"]*", "\([^"]*\)"$/\1/p')
[ "$class" = "$(key StartupWMClass)" ] || fail "the window's class is $class; the menu entry names $(key StartupWMClass)"
read -r r g b <<<"$(corner "$work/installed.png")"
read -r er eg eb <<<"$(convert "$work/ref/bg.jpg" -crop 24x24+2+2 +repage -scale 1x1! -depth 8 -format '%[fx:int(255*r)] %[fx:int(255*g)] %[fx:int(255*b)]' info:)"
(((r - er) ** 2 + (g - eg) ** 2 + (b - eb) ** 2 <= 300)) || fail "the background is ($r $g $b), not the installed one's ($er $eg $eb)"
end_game installed
[ -s "$work/elsewhere/game.rep" ] || fail "the record is not in the working directory"
[ "$(ls -A "$work/elsewhere")" = game.rep ] || fail "the working directory holds more than the record: $(ls -A "$work/elsewhere")"
(cd "$prefix" && find . | sort) >"$work/installed-after.txt"
diff "$work/installed-before.txt" "$work/installed-after.txt" >&2 || fail "the game wrote into its installation"

# ---- 3: the working directory's own data first ----
# The installed data with a magenta background, packed into data.KQA in the working directory.
mkdir "$work/own"
convert -size 400x600 xc:'#ff00ff' -quality 95 "$work/ref/bg.jpg"
"$kqapack" pack "$work/ref" "$work/own/data.KQA" >/dev/null || fail "cannot pack the working directory's data"
start_game own "$work/own" --seed 5
read -r r g b <<<"$(corner "$work/own.png")"
((r > 220 && g < 40 && b > 220)) || fail "with data.KQA in the working directory the background is ($r $g $b), not its magenta"
end_game own
echo "install with cmake --install: ok (id $id, version $version)"
