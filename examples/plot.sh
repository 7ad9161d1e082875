#!/usr/bin/env bash
# Draws the results of a folder as PNG pictures with gnuplot:
#   a synthesizer run (gas1..gas10, allgases, solar): one figure, zelm.png, with
#     every curve overlaid and named after its gas (from sinput), the title
#     giving band, zenith angle (from zelmprep.out), resolution and apodization;
#   a co-adder run (kapo.i and temp.bnr): kapo.png, the co-added spectrum above
#     the difference of each input listed in kapo.i from it;
#   every other bnr file NAME: NAME.png, its title's fields written out in words.
# Spectrum files: a title line, "first last spacing points", one value per
# point; bnr files are read through bnrdump.
# Usage: plot.sh DIR BNRDUMP   (PLOT_SIZE=W,H sets the picture size, default 1000,560)
# Without gnuplot it says so and does nothing.
set -euo pipefail

usage() {
    cat >&2 <<EOF
usage: plot.sh DIR BNRDUMP
  DIR      a folder with the results of zelm (gas1, allgases, solar), rumo or kapo (*.bnr)
  BNRDUMP  the bnrdump program of a build, e.g. build/release/tools/bnr/bnrdump
writes zelm.png, kapo.png or NAME.bnr.png into DIR
EOF
    exit 2
}
[ $# -eq 2 ] || usage
dir="$1"
bnrdump="$2"
[ -d "$dir" ] || { echo "plot.sh: $dir is not a directory" >&2; usage; }
[ -f "$bnrdump" ] && [ -x "$bnrdump" ] || { echo "plot.sh: $bnrdump is not a program" >&2; usage; }
if ! command -v gnuplot >/dev/null 2>&1; then
    echo "plots skipped: gnuplot is not installed (apt-get install gnuplot-nox)"
    exit 0
fi
size="${PLOT_SIZE:-1000,560}"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
n=0

# Text for a gnuplot double-quoted string; a line end becomes a new line there.
gq() { printf '%s\n' "$1" | awk '{ gsub(/\\/, "\\\\"); gsub(/"/, "\\\""); printf "%s%s", (NR > 1 ? "\\n" : ""), $0 }'; }

# --- The synthesizer: one figure of all curves ------------------------------
curves=()
for i in 1 2 3 4 5 6 7 8 9 10; do [ -f "$dir/gas$i" ] && curves+=("gas$i"); done
for c in allgases solar; do [ -f "$dir/$c" ] && curves+=("$c"); done
if [ ${#curves[@]} -gt 0 ]; then
    # Gas names, band, maximum path difference and apodization from sinput:
    # record 6 the gas count, then one record per gas, the line parameters
    # (two records more with mass substitution), the instrument, the band.
    # Fields without a decimal point carry 3 implied decimals.
    info="$(awk '
        function real(s) { gsub(/ /, "", s); return index(s, ".") || index(s, "E") || index(s, "e") ? s + 0 : (s + 0) / 1000 }
        NR == 6 { n = $1 + 0; r = 7 + n }
        NR > 6 && NR <= 6 + n { name = substr($0, 1, 7); gsub(/ /, "", name); printf "gas%d=%s\n", NR - 6, name }
        NR == r && r { if (substr($0, 26, 5) + 0 == 1) r += 2 }
        NR == r + 1 && r { printf "pmax=%s\niap=%d\n", real(substr($0, 1, 10)), substr($0, 11, 5) + 0 }
        NR == r + 2 && r { printf "lo=%s\nhi=%s\n", real(substr($0, 1, 10)), real(substr($0, 11, 10)) }
    ' "$dir/sinput" 2>/dev/null || true)"
    get() { printf '%s\n' "$info" | sed -n "s/^$1=//p"; }
    apod=(boxcar "Norton-Beer weak" "Norton-Beer medium" "Norton-Beer strong" "(1-r^2)^2" triangle
          "0.26-0.1548u+0.8948u^2" "cos^2 taper 10%" "cos^2 taper 5%" "0.53856+0.46144cos(pi r)")
    iap="$(get iap)"
    pmax="$(get pmax)"
    zen="$(sed -n 's/^zenith = *//p' "$dir/zelmprep.out" 2>/dev/null | head -n 1 || true)"
    title="zelm run $(basename "$dir"): band $(get lo)-$(get hi) cm-1"
    title+=", solar zenith angle ${zen:-not recorded (no zelmprep.out)}${zen:+ deg}"
    if [ -n "$pmax" ]; then
        title+=$'\n'"resolution $(awk -v p="$pmax" 'BEGIN { printf "%.4g", 0.9 / p }') cm-1 (0.9/pmax, pmax $pmax cm)"
        title+=", apodization $iap (${apod[$iap]:-unknown})"
    fi
    plots=()
    for c in "${curves[@]}"; do
        # Line 2: first, last, spacing, points; then one value per point.
        awk 'NR == 2 { w = $1; d = $3; next } NR > 2 { printf "%.6f %s\n", w + (NR - 3) * d, $1 }' \
            "$dir/$c" >"$tmp/$c.xy"
        case "$c" in
            gas*) label="$c: $(get "$c")" ;;
            allgases) label="allgases: all gases, times solar" ;;
            solar) label="solar: solar lines alone" ;;
        esac
        plots+=("'$tmp/$c.xy' using 1:2 with lines lw 1.2 title \"$(gq "$label")\"")
    done
    read -r first last < <(sed -n '2{p;q}' "$dir/${curves[0]}" | awk '{ print $1, $2 }')
    gnuplot <<GP
set terminal pngcairo size $size noenhanced font ",10"
set output '$dir/zelm.png'
set title "$(gq "$title")"
set xlabel 'wavenumber (cm-1)'
set ylabel 'transmission (1 = no absorption)'
set xrange [$first:$last]
set autoscale yfix
set offsets 0, 0, graph 0.04, graph 0.04
set grid
set bmargin 6
set key at screen 0.5, screen 0.04 center bottom horizontal maxrows 1
plot $(IFS=,; echo "${plots[*]}")
GP
    n=$((n + 1))
fi

# --- bnr files --------------------------------------------------------------
# words DUMP: the title of a bnrdump listing written out, for a picture title.
words() {
    sed -n '1s/^# title: //p' "$1" | awk '{
        split($1, d, "/"); split("January February March April May June July August September October November December", mon, " ")
        t = $2; sub(/UT$/, "", t)
        for (i = 3; i <= NF; i++) { k = substr($i, 1, 2); v[k] = substr($i, 3) }
        f = v["F:"]; sub(/mr$/, "", f)
        printf "%d %s %s, %s UT; solar zenith angle %s deg, azimuth %s deg (from south through west)\n", \
            d[2], mon[d[1] + 0], d[3], t, v["Z:"], v["A:"]
        printf "duration %s s, resolution %s cm-1, apodization %s, field of view %s mrad", v["D:"], v["R:"], v["P:"], f }'
}

shopt -s nullglob
if [ -f "$dir/kapo.i" ] && [ -f "$dir/temp.bnr" ]; then
    "$bnrdump" "$dir/temp.bnr" | grep -v '^#' >"$tmp/co.xy"
    "$bnrdump" "$dir/temp.bnr" >"$tmp/co.dump"
    # kapo.i: latitude, longitude, the count, then the names.
    mapfile -t inputs < <(tr -s ' \t\r' '\n\n\n' <"$dir/kapo.i" | awk 'NF { k++; if (k == 3) n = $1 + 0; else if (k > 3 && k <= 3 + n) print }')
    diffs=()
    for f in "${inputs[@]}"; do
        b="$(basename "$f")"
        "$bnrdump" "$dir/$f" | grep -v '^#' | awk 'NR == FNR { y[FNR] = $2; next } { print $1, $2 - y[FNR] }' "$tmp/co.xy" - >"$tmp/$b.diff"
        same="$(awk '$2 != 0 { s = 1 } END { print s ? "" : " (identical: 0 at every point)" }' "$tmp/$b.diff")"
        diffs+=("'$tmp/$b.diff' using 1:2 with lines lw 1.2 title \"$(gq "$b - temp.bnr$same")\"")
    done
    yr=""
    if awk '$2 != 0 { exit 1 }' "$tmp"/*.diff; then yr="set yrange [-1:1]"; fi
    read -r first last < <(awk 'NR == 1 { f = $1 } { l = $1 } END { print f, l }' "$tmp/co.xy")
    gnuplot <<GP
set terminal pngcairo size $size noenhanced font ",10"
set output '$dir/kapo.png'
set multiplot layout 2,1 title "$(gq "kapo: temp.bnr, the mean of ${#inputs[@]} spectra")"
set xrange [$first:$last]
set grid
set title "$(gq "$(words "$tmp/co.dump")")"
set ylabel 'signal (arbitrary units)'
set autoscale yfix
set offsets 0, 0, graph 0.04, graph 0.04
set format x ''
plot '$tmp/co.xy' using 1:2 with lines lw 1 title 'temp.bnr (co-added)'
set title 'each input minus the co-added spectrum'
set format x '%g'
set xlabel 'wavenumber (cm-1)'
set ylabel 'difference (arbitrary units)'
$yr
set key top right box opaque
plot $(IFS=,; echo "${diffs[*]}")
unset multiplot
GP
    n=$((n + 1))
else
    for f in "$dir"/*.bnr; do
        "$bnrdump" "$f" >"$tmp/one.dump"
        grep -v '^#' "$tmp/one.dump" >"$tmp/one.xy"
        read -r first last < <(awk 'NR == 1 { f = $1 } { l = $1 } END { print f, l }' "$tmp/one.xy")
        gnuplot <<GP
set terminal pngcairo size $size noenhanced font ",10"
set output '$f.png'
set title "$(gq "$(basename "$f"): $(words "$tmp/one.dump")")"
set xlabel 'wavenumber (cm-1)'
set ylabel 'signal (arbitrary units)'
set xrange [$first:$last]
set autoscale yfix
set offsets 0, 0, graph 0.04, graph 0.04
set grid
unset key
plot '$tmp/one.xy' using 1:2 with lines lw 1
GP
        n=$((n + 1))
    done
fi
echo "$n pictures written in $dir"
