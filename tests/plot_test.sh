#!/usr/bin/env bash
# examples/plot.sh: its usage when called wrongly (status 2), and with
# gnuplot one figure per results folder: zelm.png for a synthesizer run
# with two retrieval gases, kapo.png for a co-adder run, NAME.bnr.png for
# a converted spectrum. Without gnuplot the drawing part is skipped (77).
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

# A synthesizer run with CO and H2O as retrieval gases: one figure.
sed 's/^gas  *= CO 1.0.*/gas = CO 1.0\ngas = H2O 1.0/; s|^linedir .*|linedir = '"$src"'/examples/zelm-co/lines|; s|^solar_lines .*|solar_lines = '"$src"'/examples/zelm-co/sollines.dat|' \
    "$src/examples/zelm-co/run.txt" >"$work/run.txt"
"$build/tools/zelmprep/zelmprep" "$work/run.txt" "$work/zelm" >/dev/null
(cd "$work/zelm" && "$build/synth/zelm" >/dev/null 2>&1) || fail "zelm failed"
[ -f "$work/zelm/gas2" ] || fail "the run has no gas2"
"$plot" "$work/zelm" "$bnrdump" >"$work/out" || fail "plot.sh failed on the zelm run"
grep -q '^1 pictures written' "$work/out" || fail "zelm run: $(cat "$work/out")"
[ "$(head -c 8 "$work/zelm/zelm.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "zelm.png is not a PNG"

# A converted spectrum and a co-added one.
cp -r "$src/examples/rumo" "$work/rumo"
(cd "$work/rumo" && "$build/tools/rumo/rumo" >/dev/null </dev/null) || fail "rumo failed"
"$plot" "$work/rumo" "$bnrdump" >/dev/null
[ -s "$work/rumo/temp.bnr.png" ] || fail "no temp.bnr.png"
cp -r "$src/examples/kapo" "$work/kapo"
for n in a b c; do cp "$work/rumo/temp.bnr" "$work/kapo/$n.bnr"; done
(cd "$work/kapo" && "$build/tools/kapo/kapo" >/dev/null) || fail "kapo failed"
"$plot" "$work/kapo" "$bnrdump" >/dev/null
[ -s "$work/kapo/kapo.png" ] || fail "no kapo.png"
ls "$work/kapo"/*.bnr.png >/dev/null 2>&1 && fail "kapo folder: a picture per input besides kapo.png"
echo "plot.sh: usage on wrong calls, one figure per folder"
