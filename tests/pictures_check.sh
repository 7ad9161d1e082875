#!/usr/bin/env bash
# Checks the README's pictures as `make pictures` draws them into DIR (default
# docs/ of this tree): each a complete PNG file (signature, IHDR first, IEND
# last) of the pixel size its drawing gives it. The size is read from the IHDR
# chunk: width and height, 4 bytes each, big-endian, at bytes 16-23.
# Usage: pictures_check.sh [DIR]   Status 0 all as expected, 1 otherwise (each
# fault named on the error stream).
set -euo pipefail
dir="${1:-$(cd "$(dirname "$0")/.." && pwd)/docs}"

# Name and size WIDTHxHEIGHT: plot.sh's default size for zelm.png and rumo.png,
# 405 + 110 per input for kapo.png (three inputs in the demo), fit.gp's for fit.png.
expected=(zelm.png:1000x560 rumo.png:1000x560 kapo.png:1000x735 fit.png:1000x750)

# bytes FILE OFFSET COUNT: the bytes there as unsigned decimal numbers.
bytes() { od -An -v -tu1 -j "$2" -N "$3" "$1" | tr -s ' \n' '  ' | sed 's/^ //; s/ $//'; }
be32() { awk '{ print (($1 * 256 + $2) * 256 + $3) * 256 + $4 }'; }

bad=0
for e in "${expected[@]}"; do
    f="$dir/${e%%:*}"
    want="${e#*:}"
    fault=""
    if [ ! -f "$f" ]; then
        fault="missing"
    elif [ "$(wc -c <"$f")" -lt 57 ]; then
        fault="$(wc -c <"$f") bytes, too short for a PNG file"
    elif [ "$(bytes "$f" 0 16)" != "137 80 78 71 13 10 26 10 0 0 0 13 73 72 68 82" ]; then
        fault="not a PNG file (no PNG signature and IHDR chunk at its start)"
    elif [ "$(tail -c 8 "$f" | od -An -tu1 | tr -s ' \n' '  ' | sed 's/^ //; s/ $//')" != "73 69 78 68 174 66 96 130" ]; then
        fault="incomplete (it does not end with the IEND chunk)"
    else
        got="$(bytes "$f" 16 4 | be32)x$(bytes "$f" 20 4 | be32)"
        [ "$got" = "$want" ] || fault="$got pixels, not $want"
    fi
    if [ -n "$fault" ]; then
        echo "pictures_check: $f: $fault" >&2
        bad=1
    fi
done
[ "$bad" = 0 ] && echo "pictures_check: ${#expected[@]} pictures in $dir as expected"
exit "$bad"
