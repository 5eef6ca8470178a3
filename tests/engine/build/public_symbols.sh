#!/usr/bin/env bash
# The engine's libraries export plain global names only for the operations its public
# headers declare; everything else lives in a vx namespace or is file-local, so a game that
# defines a function of the same name as an engine internal still links.
#   bash tests/engine/build/public_symbols.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: public_symbols.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")/../../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Every function the public headers declare: the name before the first parenthesis.
grep -hE '^(\[\[noreturn\]\] *)?[A-Za-z_][A-Za-z0-9_:<>* ]*[ *]([A-Za-z_][A-Za-z0-9_]*)\(' \
    "$here/engine/include/vexil.h" "$here/engine/include/vexil_testing.h" |
  sed -E 's/^(\[\[noreturn\]\] *)?[A-Za-z_][A-Za-z0-9_:<>* ]*[ *]([A-Za-z_][A-Za-z0-9_]*)\(.*/\2/' |
  sort -u >"$work/allowed"
[ -s "$work/allowed" ] || { echo "FAIL: no public operations found in the headers"; exit 1; }

libs=$(find "$build/engine" -maxdepth 1 -name 'libvexil_*.a' | sort)
[ -n "$libs" ] || { echo "FAIL: no engine libraries under $build/engine"; exit 1; }
# Defined, global code and data symbols, demangled, without the standard library's own.
for lib in $libs; do
  nm -C --defined-only -g "$lib" 2>/dev/null | awk '$2 ~ /^[TDBR]$/ { $1 = ""; $2 = ""; print }'
done | sed -E 's/^ +//; s/\(.*//' |
  grep -vE '^(vx::|std::|__gnu_cxx::|typeinfo|vtable|VTT|guard variable|construction vtable)' |
  sort -u >"$work/global"

# A demangled C++ name carries its class or namespace; a bare name must be allowed.
grep -vxFf "$work/allowed" "$work/global" >"$work/extra" || true
if [ -s "$work/extra" ]; then
  echo "FAIL: internal symbols with plain global names:"
  cat "$work/extra"
  exit 1
fi
echo "ok: $(wc -l <"$work/global") global names, all declared in the public headers"
