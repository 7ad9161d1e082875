#!/usr/bin/env bash
# Turns the spectra of a results folder into PNG pictures with gnuplot:
# the synthesizer's spectrum files (gas1..gas10, allgases, solar: a title line,
# a line "first last spacing points", then one value per point), its
# "solspec.dat" (wavenumber, value) and bnr files (through bnrdump).
# Usage: plot.sh DIR BNRDUMP. Without gnuplot it says so and does nothing.
set -euo pipefail
dir="$1"
bnrdump="$2"
if ! command -v gnuplot >/dev/null 2>&1; then
    echo "plots skipped: gnuplot is not installed (apt-get install gnuplot-nox)"
    exit 0
fi

# plot DATA TITLE PNG: two-column data (wavenumber, value) into a picture.
plot() {
    gnuplot <<GP
set terminal pngcairo size 1000,500 noenhanced
set output '$3'
set title '$2'
set xlabel 'wavenumber (cm-1)'
set ylabel 'transmission'
set grid
unset key
plot '$1' using 1:2 with lines lw 1
GP
}

n=0
shopt -s nullglob
for f in "$dir"/gas[0-9]* "$dir"/allgases "$dir"/solar; do
    [ -f "$f" ] || continue
    tmp="$f.xy"
    # Line 2 holds first, last, spacing and points; values follow one per line.
    awk 'NR==1{next} NR==2{w=$1; d=$3; next} {printf "%.6f %s\n", w+(NR-3)*d, $1}' "$f" >"$tmp"
    plot "$tmp" "$(basename "$f"): $(head -c 80 "$f" | sed 's/ *$//; s/^ *//')" "$f.png"
    rm -f "$tmp"
    n=$((n + 1))
done
for f in "$dir"/solspec.dat; do
    [ -f "$f" ] || continue
    plot "$f" "solspec.dat: solar transmission on the monochromatic grid" "$f.png"
    n=$((n + 1))
done
for f in "$dir"/*.bnr; do
    tmp="$f.xy"
    "$bnrdump" "$f" >"$tmp"
    title="$(basename "$f"): $(sed -n '1s/^# title: //p' "$tmp" | sed 's/ *$//')"
    gnuplot <<GP
set terminal pngcairo size 1000,500 noenhanced
set output '$f.png'
set title "$title"
set xlabel 'wavenumber (cm-1)'
set ylabel 'signal'
set grid
unset key
plot '$tmp' using 1:2 with lines lw 1
GP
    rm -f "$tmp"
    n=$((n + 1))
done
echo "$n pictures written in $dir"
