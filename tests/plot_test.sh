#!/usr/bin/env bash
# examples/plot.sh: its usage when called wrongly (status 2), and with
# gnuplot one figure per results folder: zelm.png for a synthesizer run
# with two retrieval gases, kapo.png for a co-adder run (one panel per
# input: its height grows with their count), NAME.bnr.png for a converted
# spectrum, fit.png for a zelmfit OUTDIR; the count of pictures in words.
# tests/pictures_check.sh passes these pictures and names every fault of
# a missing, empty, truncated, non-PNG or wrongly sized one.
# Without gnuplot the drawing part is skipped (77).
# Usage: plot_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build="$1"
src="$2"
plot="$src/examples/plot.sh"
bnrdump="$build/tools/bnr/bnrdump"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "plot test: $*" >&2; exit 1; }

for args in "" "$work" "$work/none $bnrdump" "$work $work/none" "$work $bnrdump extra"; do
    # shellcheck disable=SC2086
    if "$plot" $args >"$work/out" 2>"$work/err"; then fail "plot.sh $args succeeded"; else rc=$?; fi
    [ "$rc" = 2 ] || fail "plot.sh $args: status $rc, not 2"
    grep -q '^usage: plot.sh DIR BNRDUMP' "$work/err" || fail "plot.sh $args: no usage"
done
command -v gnuplot >/dev/null 2>&1 || { echo "gnuplot not installed: drawing skipped"; exit 77; }

# gnuplot through a stand-in that keeps the last script piped into it, so
# that the titles and names a picture carries can be read back.
mkdir "$work/bin"
cat >"$work/bin/gnuplot" <<EOF
#!/bin/sh
[ \$# -gt 0 ] && exec "$(command -v gnuplot)" "\$@"
tee "$work/script" | "$(command -v gnuplot)"
EOF
chmod +x "$work/bin/gnuplot"
export PATH="$work/bin:$PATH"
has() { grep -qF -- "$1" "$work/script" || fail "$2: no \"$1\" in the picture's script"; }

# A synthesizer run with CO and H2O as retrieval gases: one figure.
sed 's/^gas  *= CO 1.0.*/gas = CO 1.0\ngas = H2O 1.0/; s|^linedir .*|linedir = '"$src"'/examples/zelm-co/lines|; s|^solar_lines .*|solar_lines = '"$src"'/examples/zelm-co/sollines.dat|' \
    "$src/examples/zelm-co/run.txt" >"$work/run.txt"
"$build/tools/zelmprep/zelmprep" "$work/run.txt" "$work/zelm" >/dev/null
(cd "$work/zelm" && "$build/synth/zelm" >/dev/null 2>"$work/err") || fail "zelm failed: $(tail -n 3 "$work/err")"
[ -f "$work/zelm/gas2" ] || fail "the run has no gas2"
"$plot" "$work/zelm" "$bnrdump" >"$work/out" || fail "plot.sh failed on the zelm run"
grep -qx "1 picture written in $work/zelm" "$work/out" || fail "zelm run: $(cat "$work/out")"
[ "$(head -c 8 "$work/zelm/zelm.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "zelm.png is not a PNG"
for want in "gas1: CO" "gas2: H2O" "allgases: all gases, times solar" "solar: solar lines alone"; do has "$want" "zelm run"; done
# The same run as though made without solar lines (sinput's answer N, no
# solar curve): allgases is the gases' alone.
cp -r "$work/zelm" "$work/nosolar"
rm "$work/nosolar/solar"
sed -i 's/^Y$/N/' "$work/nosolar/sinput"
"$plot" "$work/nosolar" "$bnrdump" >/dev/null
has "allgases: all gases (no solar lines in this run)" "zelm run without solar lines"
grep -qF "times solar" "$work/script" && fail "zelm run without solar lines: allgases said to be times solar"

# A converted spectrum and a co-added one.
cp -r "$src/examples/rumo" "$work/rumo"
(cd "$work/rumo" && "$build/tools/rumo/rumo" >/dev/null </dev/null) || fail "rumo failed"
"$plot" "$work/rumo" "$bnrdump" >/dev/null
[ -s "$work/rumo/temp.bnr.png" ] || fail "no temp.bnr.png"
has "scpd_test.0000, converted by rumo into temp.bnr" "rumo's temp.bnr"
cp -r "$src/examples/kapo" "$work/kapo"
for n in a b c; do cp "$work/rumo/temp.bnr" "$work/kapo/$n.bnr"; done
(cd "$work/kapo" && "$build/tools/kapo/kapo" >/dev/null) || fail "kapo failed"
"$plot" "$work/kapo" "$bnrdump" >/dev/null
[ -s "$work/kapo/kapo.png" ] || fail "no kapo.png"
# The spectrum and one panel per input, each named beside the data under
# the one stated scale, no key drawn over the data.
[ "$(grep -c '^plot ' "$work/script")" = 4 ] || fail "kapo.png: $(grep -c '^plot ' "$work/script") panels, not 1 + 3"
for want in "a.bnr - temp.bnr" "b.bnr - temp.bnr" "c.bnr - temp.bnr" "each input minus temp.bnr, "; do has "$want" kapo.png; done
grep -q '^set key' "$work/script" && fail "kapo.png: a key over the data"
ls "$work/kapo"/*.bnr.png >/dev/null 2>&1 && fail "kapo folder: a picture per input besides kapo.png"

# A fit of the example's measured spectrum with the zelm run: plot.sh draws
# its fit.png again from what zelmfit wrote.
sed "s|^run .*|run = $work/zelm|; s|^spectrum .*|spectrum = $src/examples/zelmfit/measured.bnr|" \
    "$src/examples/zelmfit/fit.txt" >"$work/fit.txt"
"$build/tools/zelmfit/zelmfit" "$work/fit.txt" "$work/fit" >/dev/null || fail "zelmfit failed"
rm -f "$work/fit/fit.png"
"$plot" "$work/fit" "$bnrdump" >"$work/out" || fail "plot.sh failed on the zelmfit OUTDIR"
grep -qx "1 picture written in $work/fit" "$work/out" || fail "zelmfit OUTDIR: $(cat "$work/out")"

# The pictures under the names of docs/ pass the check: zelm.png and
# temp.bnr.png at the default size, kapo.png 405 + 3 * 110 pixels high,
# fit.png at fit.gp's size.
check="$src/tests/pictures_check.sh"
mkdir "$work/docs"
cp "$work/zelm/zelm.png" "$work/kapo/kapo.png" "$work/fit/fit.png" "$work/docs/"
cp "$work/rumo/temp.bnr.png" "$work/docs/rumo.png"
"$check" "$work/docs" >/dev/null 2>"$work/err" || fail "pictures_check on the drawn pictures: $(cat "$work/err")"
# Each fault, one picture at a time, named with the file.
PLOT_SIZE=800,450 "$plot" "$work/rumo" "$bnrdump" >/dev/null
while IFS='|' read -r what make want; do
    rm -rf "$work/bad" && cp -r "$work/docs" "$work/bad"
    eval "$make"
    if "$check" "$work/bad" >/dev/null 2>"$work/err"; then fail "pictures_check passed $what"; fi
    grep -qF "$want" "$work/err" || fail "pictures_check on $what: $(cat "$work/err")"
    [ "$(wc -l <"$work/err")" = 1 ] || fail "pictures_check on $what: more than the one fault: $(cat "$work/err")"
done <<'CASES'
a missing picture|rm "$work/bad/fit.png"|bad/fit.png: missing
an empty picture|: >"$work/bad/zelm.png"|bad/zelm.png: 0 bytes, too short
a text file|head -c 100 "$src/README.md" >"$work/bad/zelm.png"|bad/zelm.png: not a PNG file
a truncated picture|head -c 2000 "$work/docs/kapo.png" >"$work/bad/kapo.png"|bad/kapo.png: incomplete
a picture of another size|cp "$work/rumo/temp.bnr.png" "$work/bad/rumo.png"|bad/rumo.png: 800x450 pixels, not 1000x560
CASES
echo "plot.sh: usage on wrong calls, one figure per folder; pictures_check names each fault"
