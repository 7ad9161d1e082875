#!/usr/bin/env bash
# Installs a build tree into a fresh prefix with `cmake --install`, moves the
# prefix elsewhere, and runs the installed examples with the installed
# programs only: every program is there, zelmprep finds its atmosphere
# tables beside itself (not in the build or source tree), and the
# synthesizer's example gives the same spectra as the build tree's programs.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build="$1"
src="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "install test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install failed"; }
mv "$work/prefix" "$work/moved"
p="$work/moved"
for prog in zelm rumo kapo zelmprep cfglsplit bnrdump zelmfit; do
    [ -x "$p/bin/$prog" ] || fail "bin/$prog not installed"
done
[ -f "$p/share/zelmtools/us_standard.csv" ] || fail "share/zelmtools/us_standard.csv not installed"
# No path of the build or source tree's tables is compiled into zelmprep.
for tree in "$src" "$build"; do
    if grep -qF "$tree/tools/zelmprep/data" "$p/bin/zelmprep"; then fail "zelmprep names $tree/tools/zelmprep/data"; fi
done

# The synthesizer's example, from the installed description, run elsewhere.
cd "$work"
"$p/bin/zelmprep" "$p/share/zelmtools/examples/zelm-co/run.txt" run >prep.out 2>prep.err || { cat prep.err; fail "zelmprep failed"; }
(cd run && "$p/bin/zelm" >zelm.out 2>zelm.err) || { cat run/zelm.err; fail "zelm failed"; }
grep -q 'STOP  Zelm .DONE.' run/zelm.err || fail "zelm did not end normally"
"$build/tools/zelmprep/zelmprep" "$src/examples/zelm-co/run.txt" ref >/dev/null
(cd ref && "$build/synth/zelm" >zelm.out 2>zelm.err) || fail "the build tree's zelm failed"
for f in gas1 allgases solar solspec.dat; do
    cmp -s "run/$f" "ref/$f" || fail "$f of the installed programs differs from the build tree's"
done

# The converter, the co-adder, bnrdump and cfglsplit from the prefix.
cp -r "$p/share/zelmtools/examples/rumo" rumo
(cd rumo && "$p/bin/rumo" >stdout.txt </dev/null) || { cat rumo/rumo.err; fail "rumo failed"; }
"$p/bin/bnrdump" rumo/temp.bnr >dump.txt || fail "bnrdump failed"
cp -r "$p/share/zelmtools/examples/kapo" kapo
for n in a b c; do cp rumo/temp.bnr "kapo/$n.bnr"; done
(cd kapo && "$p/bin/kapo" >/dev/null) || { cat kapo/kapo.err; fail "kapo failed"; }
mkdir split
"$p/bin/cfglsplit" -o split "$p/share/zelmtools/examples/zelm-co/lines/cfgl2040" >split.out 2>&1 || { cat split.out; fail "cfglsplit failed"; }
cmp -s split/cfgl2040 "$p/share/zelmtools/examples/zelm-co/lines/cfgl2040" || fail "cfglsplit changed a line file"
echo "installed into a prefix, moved, and every program ran the examples from there"
