#!/usr/bin/env bash
# Makes the three inputs of this example, a.bnr, b.bnr and c.bnr, in DIR: the
# spectrometer file of the rumo example beside this one (../rumo) converted by
# rumo with clock corrections one minute apart (-3660, -3600 and -3540 s), so
# that their titles carry three times of day. An existing input is kept: the
# script then stops before converting anything.
# Usage: make-inputs.sh [DIR]   (default: the working directory; rumo is
# $RUMO when set, else the rumo on the PATH)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
example="$here/../rumo"
dest="${1:-.}"
rumo="${RUMO:-rumo}"
fail() { echo "make-inputs.sh: $*" >&2; exit 1; }

[ -f "$example/rumo.inp" ] || fail "no rumo example beside this one ($example/rumo.inp)"
[ -d "$dest" ] || fail "$dest is not a directory"
case "$rumo" in */*) rumo="$(cd "$(dirname "$rumo")" && pwd)/$(basename "$rumo")" ;; esac
command -v "$rumo" >/dev/null || fail "no rumo program: put the toolset's bin directory on the PATH or set RUMO"
inputs=(a.bnr:-3660 b.bnr:-3600 c.bnr:-3540)
for i in "${inputs[@]}"; do
    [ ! -e "$dest/${i%%:*}" ] || fail "$dest/${i%%:*} exists; remove it to make it again"
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
for i in "${inputs[@]}"; do
    name="${i%%:*}"
    d="$work/$name"
    mkdir "$d"
    cp "$example/scpd_test.0000" "$d/"
    sed "2s/.*/${i#*:}/" "$example/rumo.inp" >"$d/rumo.inp"
    (cd "$d" && "$rumo" >/dev/null </dev/null) || { cat "$d/rumo.err" >&2; fail "rumo failed on $name"; }
    mv "$d/temp.bnr" "$dest/$name"
done
