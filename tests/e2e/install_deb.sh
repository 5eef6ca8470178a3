#!/usr/bin/env bash
# The Debian package, made by CPack from the build tree into a temporary directory:
#  1. it is prismdrop_<version>_<arch>.deb with the project's version and this machine's
#     architecture, in section games; its Depends names the package of every shared library
#     the program is linked against (found here from the unpacked program, not from CPack);
#  2. it holds the game (the program in /usr/games, the data, menu entry, icons, metadata,
#     compressed manual page and changelog, copyright) and none of the engine's library
#     files;
#  3. unpacked with dpkg -x into a temporary root and started from another directory on a
#     virtual X server, the program finds its data and draws the game, and Escape ends it
#     with exit code 0.
#   bash tests/e2e/install_deb.sh BUILD_DIR
set -euo pipefail
source "$(dirname "$0")/e2e.bash"
e2e_on_display 120 "$@"
unset SDL_VIDEODRIVER
[ -f "$build/CPackConfig.cmake" ] || { echo "this build tree has no package configuration"; exit 1; }

e2e_workdir
# CPack's install of the game component writes its list of files into the build tree: put
# it back as it was.
manifest="$build/install_manifest_game.txt"
[ -e "$manifest" ] && cp -p "$manifest" "$work/manifest.saved"
e2e_on_exit() {
  if [ -e "$work/manifest.saved" ]; then cp -p "$work/manifest.saved" "$manifest"; else rm -f "$manifest"; fi
}
fail() { echo "FAIL: $*"; tail -n 20 "$work"/err.txt 2>/dev/null; exit 1; }

# ---- 1: the package and its fields ----
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack failed"; }
debs=("$work/out"/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "not exactly one package: ${debs[*]}"
deb=${debs[0]}
field() { dpkg-deb -f "$deb" "$1"; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
[ "$(basename "$deb")" = "prismdrop_${version}_${arch}.deb" ] || fail "the package is $(basename "$deb"), not prismdrop_${version}_${arch}.deb"
[ "$(field Package)" = prismdrop ] && [ "$(field Version)" = "$version" ] && [ "$(field Architecture)" = "$arch" ] ||
  fail "the control fields say $(field Package) $(field Version) $(field Architecture)"
[ "$(field Section)" = games ] || fail "section $(field Section), not games"
name_address='^[^<]+ <[^@>]+@[^>]+>$'
[[ "$(field Maintainer)" =~ $name_address ]] || fail "maintainer $(field Maintainer) is not \"Name <address>\""
depends=$(field Depends)
dpkg-deb -x "$deb" "$work/root"
program="$work/root/usr/games/prismdrop"
[ -x "$program" ] || fail "no /usr/games/prismdrop"
# Every library the program needs, by the package that holds it here.
needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[ -n "$needed" ] || fail "the program needs no shared library?"
for library in $needed; do
  # "name => path", or the path alone for the dynamic loader.
  path=$(ldd "$program" | awk -v lib="$library" '$1 == lib { print $3 } $1 ~ /^\// && substr($1, length($1) - length(lib)) == "/" lib { print $1 }')
  [ -n "$path" ] || fail "$library is not found on this machine"
  # dpkg knows a file by the path its package gave, with or without the /usr of a merged /usr.
  owner=""
  for candidate in "$path" "$(readlink -f "$path")" "/usr${path#/usr}" "${path#/usr}"; do
    owner=$(dpkg -S "$candidate" 2>/dev/null | head -1 | cut -d: -f1 || true)
    [ -n "$owner" ] && break
  done
  [ -n "$owner" ] || fail "no package holds $path"
  [[ ", $depends," == *", $owner "* || ", $depends," == *", $owner,"* ]] ||
    fail "$library comes from $owner, which Depends leaves out: $depends"
done

# ---- 2: what it holds ----
(cd "$work/root" && find . -type f | sed 's|^\./|/|' | sort) >"$work/files.txt"
id=$(sed -n 's|^/usr/share/applications/\(.*\)\.desktop$|\1|p' "$work/files.txt")
[ -n "$id" ] || fail "no menu entry"
for file in /usr/games/prismdrop /usr/share/prismdrop/data.KQA "/usr/share/applications/$id.desktop" \
  "/usr/share/metainfo/$id.metainfo.xml" /usr/share/man/man6/prismdrop.6.gz /usr/share/doc/prismdrop/copyright \
  /usr/share/doc/prismdrop/changelog.gz "/usr/share/icons/hicolor/64x64/apps/$id.png" \
  "/usr/share/icons/hicolor/128x128/apps/$id.png" "/usr/share/icons/hicolor/256x256/apps/$id.png"; do
  grep -qxF "$file" "$work/files.txt" || fail "the package lacks $file"
done
! grep -E '^/usr/(include|lib)/|\.a$|\.pc$' "$work/files.txt" || fail "the package holds the engine's library files"
gzip -t "$work/root/usr/share/man/man6/prismdrop.6.gz" "$work/root/usr/share/doc/prismdrop/changelog.gz" ||
  fail "the manual page or changelog is not gzip"

# ---- 3: unpacked and started from another directory ----
mkdir "$work/elsewhere"
(cd "$work/elsewhere" && SDL_AUDIODRIVER=dummy exec "$program" >"$work/out.txt" 2>"$work/err.txt") &
pid=$!
wait_for 'xdotool search --name "^Prismdrop$" >/dev/null 2>&1 || ! kill -0 $pid 2>/dev/null' 200 || fail "no window"
wid=$(xdotool search --name "^Prismdrop$" 2>/dev/null | head -1 || true)
[ -n "$wid" ] || fail "the game ended before its window came"
drawn() {
  import -window "$wid" "$work/shot.png" 2>/dev/null && [ "$(convert "$work/shot.png" -format '%k' info:)" -gt 1000 ]
}
wait_for drawn 150 || fail "the window stays nearly blank"
[ ! -s "$work/err.txt" ] || fail "the game complains: $(cat "$work/err.txt")"
xdotool windowfocus --sync "$wid" 2>/dev/null || true
xdotool keydown Escape
wait_for '! kill -0 "$pid" 2>/dev/null' 100 || true
xdotool keyup Escape
kill -9 "$pid" 2>/dev/null || true
set +e; wait "$pid"; status=$?; set -e
pid=""
[ "$status" -eq 0 ] || fail "exit code $status after Escape"
[ -z "$(ls -A "$work/elsewhere")" ] || fail "the game left files in its working directory: $(ls -A "$work/elsewhere")"
echo "package $(basename "$deb"), $(stat -c %s "$deb") bytes; Depends: $depends"
