#!/usr/bin/env bash
# Installs a build tree into a fresh prefix with `cmake --install`, moves the
# prefix elsewhere, and runs every installed example as its installed README
# says ("From an installed tree"), with the installed programs only (the
# PATH holds the prefix's bin and the system's): every program, document and
# (with help2man) man page is there, and every place in the share tree that
# the programs' texts name; zelmprep finds its atmosphere tables beside
# itself; the synthesizer's example gives the same spectra as the build
# tree's programs; kapo co-adds the conversions its script makes; zelmfit
# finds the CO scale factor its measured spectrum was made with.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build="$1"
src="$2"
work="$(mktemp -d)"
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
fail() { echo "install test: $*" >&2; exit 1; }
programs=(zelm rumo kapo zelmprep cfglsplit bnrdump zelmfit)

cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install failed"; }
mv "$work/prefix" "$work/moved"
p="$work/moved"
ex="$p/share/zelmtools/examples"
for prog in "${programs[@]}"; do
    [ -x "$p/bin/$prog" ] || fail "bin/$prog not installed"
done
[ -f "$p/share/zelmtools/us_standard.csv" ] || fail "share/zelmtools/us_standard.csv not installed"
# No path of the build or source tree's tables is compiled into zelmprep.
for tree in "$src" "$build"; do
    if grep -qF "$tree/tools/zelmprep/data" "$p/bin/zelmprep"; then fail "zelmprep names $tree/tools/zelmprep/data"; fi
done

# The documents: the README and every file of docs/.
[ -f "$p/share/doc/zelmtools/README.md" ] || fail "share/doc/zelmtools/README.md not installed"
for f in "$src"/docs/*; do
    cmp -s "$f" "$p/share/doc/zelmtools/docs/$(basename "$f")" || fail "docs/$(basename "$f") not installed in share/doc/zelmtools/docs"
done
# Every installed place the programs' help and zelmfit's usage name is there.
texts="$work/texts"
for prog in "${programs[@]}"; do "$p/bin/$prog" --help; done >"$texts"
"$p/bin/zelmfit" 2>>"$texts" || true
grep -o 'PREFIX/[A-Za-z0-9_./-]*[A-Za-z0-9_]' "$texts" | sort -u >"$work/places"
[ -s "$work/places" ] || fail "the programs' texts name no installed place"
while read -r place; do
    [ -e "$p/${place#PREFIX/}" ] || fail "$place, named by a program, is not installed"
done <"$work/places"

# A man page per program when the build found help2man, made from its --help.
if grep -q '^ZELM_HELP2MAN:FILEPATH=.*help2man$' "$build/CMakeCache.txt"; then
    for prog in "${programs[@]}"; do
        page="$p/share/man/man1/$prog.1"
        [ -f "$page" ] || fail "share/man/man1/$prog.1 not installed"
        grep -q "^\\.TH $(echo "$prog" | tr a-z A-Z) \"1\"" "$page" || fail "$prog.1 is not the man page of $prog"
        grep -q 'Exit status:' "$page" || fail "$prog.1 lacks the exit statuses of $prog --help"
    done
else
    echo "install test: help2man was not found by the build; man pages not checked"
fi

# The examples, each as its installed README says, in the order of
# examples/README.md (zelmfit uses zelm-co's run directory).
block() { # README: the first code block after "## From an installed tree", PREFIX made the prefix
    awk '/^## From an installed tree/ { f = 1; next } f && /^```/ { if (b) exit; b = 1; next } b' "$1" |
        sed "s|PREFIX|$p|g"
}
run_block() { # NAME README
    local script="$work/$1.sh"
    block "$2" >"$script"
    [ -s "$script" ] || fail "$2 has no commands under \"From an installed tree\""
    (cd "$work/w" && PATH="$p/bin:/usr/bin:/bin" bash -euo pipefail "$script") >"$work/$1.log" 2>&1 ||
        { cat "$script" "$work/$1.log"; fail "the installed $1 example failed as its README says"; }
}
examples=(zelm-co rumo kapo zelmfit)
for d in "$ex"/*/; do
    name="$(basename "$d")"
    [[ " ${examples[*]} " == *" $name "* ]] || fail "the installed example $name is not run by this test"
done
mkdir "$work/w"
run_block preamble "$ex/README.md"
for name in "${examples[@]}"; do run_block "$name" "$ex/$name/README.md"; done
w="$work/w/demo-out"

grep -q 'STOP  Zelm .DONE.' "$work/zelm-co.log" || fail "zelm did not end normally"
"$build/tools/zelmprep/zelmprep" "$src/examples/zelm-co/run.txt" "$work/ref" >/dev/null
(cd "$work/ref" && "$build/synth/zelm" >zelm.out 2>zelm.err) || fail "the build tree's zelm failed"
for f in gas1 allgases solar solspec.dat; do
    cmp -s "$w/zelm-co/$f" "$work/ref/$f" || fail "$f of the installed programs differs from the build tree's"
done

[ -s "$w/rumo/temp.bnr" ] && [ "$(head -n 1 "$w/rumo/rumo.out")" != -999 ] || fail "rumo wrote no spectrum"
"$p/bin/bnrdump" "$w/rumo/temp.bnr" >"$work/dump.txt" || fail "bnrdump failed"
for n in a b c; do [ -s "$w/kapo/$n.bnr" ] || fail "make-inputs.sh did not make $n.bnr"; done
[ -s "$w/kapo/temp.bnr" ] && [ "$(head -n 1 "$w/kapo/kapo.out")" != -999 ] || fail "kapo wrote no spectrum"
# The inputs are there now: made again, they are kept and nothing is converted.
cp "$w/kapo/a.bnr" "$work/a.bnr"
if (cd "$work/w" && PATH="$p/bin:/usr/bin:/bin" examples/kapo/make-inputs.sh demo-out/kapo) 2>"$work/again.err"; then
    fail "make-inputs.sh made the inputs again over the old ones"
fi
grep -q 'demo-out/kapo/a.bnr exists' "$work/again.err" || fail "make-inputs.sh: $(cat "$work/again.err")"
cmp -s "$w/kapo/a.bnr" "$work/a.bnr" || fail "make-inputs.sh changed an existing input"
# measured.bnr was made with CO scaled by 1.1 and noise whose 1-sigma on the
# scale is about 7e-4: 0.01 is well outside the noise, well inside a wrong model.
scale="$(awk '$1 == "scale:CO" { print $2 }' "$w/zelmfit/fit.txt")"
awk -v s="$scale" 'BEGIN { exit !(s != "" && s > 1.09 && s < 1.11) }' || fail "zelmfit's scale:CO is '$scale', not 1.1"

mkdir "$work/split"
"$p/bin/cfglsplit" -o "$work/split" "$ex/zelm-co/lines/cfgl2040" >"$work/split.out" 2>&1 || { cat "$work/split.out"; fail "cfglsplit failed"; }
cmp -s "$work/split/cfgl2040" "$ex/zelm-co/lines/cfgl2040" || fail "cfglsplit changed a line file"
echo "installed into a prefix, moved, and every installed example ran as its README says"
