#!/usr/bin/env bash
# Draws the results of a folder as PNG pictures with gnuplot:
#   a synthesizer run (gas1..gas10, allgases, solar): one figure, zelm.png, with
#     every curve overlaid and named after its gas (from sinput), the title
#     giving band, zenith angle (from zelmprep.out), resolution and apodization;
#   a co-adder run (kapo.i and temp.bnr): kapo.png, the co-added spectrum above
#     one panel per input listed in kapo.i, its difference from the co-added
#     spectrum, all panels on one stated scale;
#   a fit (fit.gp and residual.dat, as zelmfit writes them): fit.png, drawn by
#     zelmfit's own fit.gp;
#   every other bnr file NAME: NAME.png, its title's fields written out in words
#     (beside a rumo.inp, temp.bnr is named after the spectrometer file it names).
# Spectrum files: a title line, "first last spacing points", one value per
# point; bnr files are read through bnrdump.
# Usage: plot.sh DIR BNRDUMP   (PLOT_SIZE=W,H sets the picture size; default
# 1000,560, for kapo.png 1000 by 405 + 110 per input, for fit.png fit.gp's own)
# Without gnuplot it says so and does nothing.
set -euo pipefail

usage() {
    cat >&2 <<EOF
usage: plot.sh DIR BNRDUMP
  DIR      a folder with the results of zelm (gas1, allgases, solar), rumo or kapo (*.bnr)
           or zelmfit (fit.gp, residual.dat)
  BNRDUMP  the bnrdump program of a build, e.g. build/release/tools/bnr/bnrdump
writes zelm.png, kapo.png, fit.png or NAME.bnr.png into DIR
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
    # Gas names, band, maximum path difference, apodization and the solar
    # answer from sinput: record 6 the gas count, then one record per gas, the
    # line parameters (two records more with mass substitution), the
    # instrument, the band, the solar answer (Y/N, column 1).
    # Fields without a decimal point carry 3 implied decimals.
    info="$(awk '
        function real(s) { gsub(/ /, "", s); return index(s, ".") || index(s, "E") || index(s, "e") ? s + 0 : (s + 0) / 1000 }
        NR == 6 { n = $1 + 0; r = 7 + n }
        NR > 6 && NR <= 6 + n { name = substr($0, 1, 7); gsub(/ /, "", name); printf "gas%d=%s\n", NR - 6, name }
        NR == r && r { if (substr($0, 26, 5) + 0 == 1) r += 2 }
        NR == r + 1 && r { printf "pmax=%s\niap=%d\n", real(substr($0, 1, 10)), substr($0, 11, 5) + 0 }
        NR == r + 2 && r { printf "lo=%s\nhi=%s\n", real(substr($0, 1, 10)), real(substr($0, 11, 10)) }
        NR == r + 3 && r { printf "solar=%s\n", substr($0, 1, 1) }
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
            allgases)
                # Without solar lines (answer N) the curve is the gases' alone.
                case "$(get solar)" in
                    N | n) label="allgases: all gases (no solar lines in this run)" ;;
                    "") label="allgases: all gases$([ -f "$dir/solar" ] && echo ", times solar")" ;;
                    *) label="allgases: all gases, times solar" ;;
                esac ;;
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
    "$bnrdump" "$dir/temp.bnr" >"$tmp/co.dump"
    grep -v '^#' "$tmp/co.dump" >"$tmp/co.xy"
    # kapo.i: latitude, longitude, the count, then the names.
    mapfile -t inputs < <(tr -s ' \t\r' '\n\n\n' <"$dir/kapo.i" | awk 'NF { k++; if (k == 3) n = $1 + 0; else if (k > 3 && k <= 3 + n) print }')
    m=${#inputs[@]}
    [ "$m" -gt 0 ] || { echo "plot.sh: $dir/kapo.i names no spectra" >&2; exit 1; }
    for ((k = 0; k < m; k++)); do
        "$bnrdump" "$dir/${inputs[k]}" | grep -v '^#' |
            awk 'NR == FNR { y[FNR] = $2; next } { print $1, $2 - y[FNR] }' "$tmp/co.xy" - >"$tmp/d$k"
    done
    # One scale for every panel, a power of ten at or below the largest
    # difference, so that panels compare at a glance and the tick labels stay short.
    read -r big unit peak < <(cat "$tmp"/d* | awk -v peak="$(awk '{ a = $2 < 0 ? -$2 : $2; if (a > p) p = a } END { print p + 0 }' "$tmp/co.xy")" '
        { a = $2 < 0 ? -$2 : $2; if (a > b) b = a }
        END { u = 1; if (b > 0) { l = log(b) / log(10); e = int(l); if (e > l) e--; u = sprintf("%.0e", 10 ^ e) }
              printf "%.3g %s %.4g\n", b, u, peak }')
    if [ "$big" = 0 ]; then
        scale="every input equals temp.bnr at every point"
        yr="set yrange [-1:1]"
        step=1
        ylab=""
    else
        scale="in units of $unit (the largest difference is $big, the peak of temp.bnr $peak)"
        yr="set yrange [-1.15 * $big / $unit : 1.15 * $big / $unit]"
        step="$(awk -v b="$big" -v u="$unit" 'BEGIN { print int(b / u) }')"
        ylab="x $unit"
    fi
    read -r first last < <(awk 'NR == 1 { f = $1 } { l = $1 } END { print f, l }' "$tmp/co.xy")
    # Layout in pixels of the default height, 405 + 110 per input: the headings
    # in the top 75, the spectrum in the next 230, the heading of the
    # differences, a panel of 110 per input, the axis below in 55; names to
    # the right of the data. y PIXELS: that height from the top as a screen
    # coordinate (PLOT_SIZE scales it all).
    high=$((405 + 110 * m))
    y() { awk -v p="$1" -v h="$high" 'BEGIN { printf "%.5f", 1 - p / h }'; }
    {
        cat <<GP
set terminal pngcairo size ${PLOT_SIZE:-1000,$high} noenhanced font ",10"
set output '$dir/kapo.png'
set multiplot title "$(gq "kapo: temp.bnr, the mean of $m spectr$([ "$m" = 1 ] && echo um || echo a) (${inputs[*]})"$'\n'"$(words "$tmp/co.dump")")"
set lmargin at screen 0.09
set rmargin at screen 0.79
set xrange [$first:$last]
set grid
unset key
set tmargin at screen $(y 75)
set bmargin at screen $(y 305)
set ylabel 'signal (arbitrary units)'
set autoscale yfix
set offsets 0, 0, graph 0.04, graph 0.04
set format x ''
set label 1 "temp.bnr\n(co-added)" at screen 0.805, screen $(y 190) left
plot '$tmp/co.xy' using 1:2 with lines lw 1
unset label 1
set offsets 0, 0, 0, 0
$yr
set ytics $step
set ylabel "$(gq "$ylab")"
set label 2 "$(gq "each input minus temp.bnr, $scale")" at screen 0.09, screen $(y 333) left
GP
        for ((k = 0; k < m; k++)); do
            most="$(awk '{ a = $2 < 0 ? -$2 : $2; if (a > b) b = a } END { printf "%.3g", b }' "$tmp/d$k")"
            if [ "$most" = 0 ]; then most="0 at every point"; else most="largest |difference| $most"; fi
            [ $((k + 1)) = "$m" ] && printf "set format x '%%g'\nset xlabel 'wavenumber (cm-1)'\n"
            cat <<GP
set tmargin at screen $(y $((350 + 110 * k)))
set bmargin at screen $(y $((350 + 110 * k + 102)))
set label 3 "$(gq "$(basename "${inputs[k]}") - temp.bnr"$'\n'"$most")" at screen 0.805, screen $(y $((350 + 110 * k + 51))) left
plot '$tmp/d$k' using 1:(\$2 / $unit) with points pt 7 ps 0.25
unset label 2
GP
        done
        echo "unset multiplot"
    } | gnuplot
    n=$((n + 1))
else
    for f in "$dir"/*.bnr; do
        "$bnrdump" "$f" >"$tmp/one.dump"
        grep -v '^#' "$tmp/one.dump" >"$tmp/one.xy"
        read -r first last < <(awk 'NR == 1 { f = $1 } { l = $1 } END { print f, l }' "$tmp/one.xy")
        what="$(basename "$f")"
        # rumo's output: named after the spectrometer file rumo.inp names.
        if [ "$what" = temp.bnr ] && [ -f "$dir/rumo.inp" ]; then
            what="$(sed -n '1{s/^[[:space:]]*//;s/[[:space:]]*$//;p;q}' "$dir/rumo.inp" | tr -d '\r'), converted by rumo into temp.bnr"
        fi
        gnuplot <<GP
set terminal pngcairo size $size noenhanced font ",10"
set output '$f.png'
set title "$(gq "$what"$'\n'"$(words "$tmp/one.dump")")"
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

# --- A fit: zelmfit's own picture script ----------------------------------
# fit.gp draws fit.png from residual.dat in its folder; PLOT_SIZE, when set,
# takes the place of the size it gives.
if [ -f "$dir/fit.gp" ] && [ -f "$dir/residual.dat" ]; then
    if [ -n "${PLOT_SIZE:-}" ]; then
        (cd "$dir" && sed "s/^\(set terminal .* size \)[0-9]*,[0-9]*/\1$PLOT_SIZE/" fit.gp | gnuplot)
    else
        (cd "$dir" && gnuplot fit.gp)
    fi
    n=$((n + 1))
fi
echo "$n picture$([ "$n" = 1 ] || echo s) written in $dir"
