#!/usr/bin/env bash
# The Debian package list (deps/debian-packages.txt) is the only place that
# names the project's packages, and `make deps` treats a missing one as it
# says: as a user it prints the one install command naming exactly the missing
# packages and stops with status 1; as root it installs just those; with
# everything present it installs nothing. dpkg, apt-get and id are stand-ins on
# the PATH, so the test needs neither a missing package nor another user.
#   tests/deps_test.sh [SOURCE_DIR]
set -uo pipefail
src="$(cd "${1:-$(dirname "$0")/..}" && pwd)"
fail=0
bad() { echo "FAIL: $*" >&2; fail=1; }

mapfile -t pkgs < <(grep -E '^[a-z0-9_-]+:' "$src/deps/debian-packages.txt" | cut -d: -f2 | tr ' ' '\n' | sed '/^$/d')
((${#pkgs[@]} > 5)) || bad "the package list names only ${#pkgs[@]} packages"

# 1. No other place names a package. The commands of the README are its fenced
#    blocks; .ci/run and the Makefile are commands throughout. A package that is
#    named after the program it installs (cmake, make, g++, clang: no '-' in the
#    name) may appear as that program; no install command may appear at all.
readme_cmds="$(awk '/^```/{on=!on; next} on' "$src/README.md")"
for f in ci readme makefile; do
    case $f in
        ci) text="$(cat "$src/.ci/run")" ;;
        readme) text="$readme_cmds" ;;
        makefile) text="$(cat "$src/Makefile")" ;;
    esac
    if grep -nE 'apt-get +install|apt +install|dpkg +-s' <<<"$text" >/dev/null; then
        bad "$f has its own install or package check: $(grep -nE 'apt-get +install|apt +install|dpkg +-s' <<<"$text" | head -1)"
    fi
    for p in "${pkgs[@]}"; do
        [[ "$p" == *-* ]] || continue
        if grep -qF -- "$p" <<<"$text"; then bad "$f names the package $p"; fi
    done
done

# 2. Stand-ins: dpkg reports every package installed except those in $MISSING;
#    apt-get records its calls; id answers the uid in $FAKE_UID.
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/bin"
cat >"$tmp/bin/dpkg" <<'EOS'
#!/bin/sh
[ "$1" = -s ] || exit 2
for m in $MISSING; do [ "$m" = "$2" ] && { echo "dpkg-query: package '$2' is not installed" >&2; exit 1; }; done
printf 'Package: %s\nStatus: install ok installed\n' "$2"
EOS
cat >"$tmp/bin/apt-get" <<'EOS'
#!/bin/sh
echo "$*" >>"$APT_LOG"
EOS
cat >"$tmp/bin/id" <<'EOS'
#!/bin/sh
[ "$1" = -u ] && { echo "$FAKE_UID"; exit 0; }
exec /usr/bin/id "$@"
EOS
chmod +x "$tmp/bin/"*
# run_deps MISSING FAKE_UID: `make deps` with the stand-ins; its status in
# $st (make's own: 2 for a failed step), the check's status in $cst (from the
# same check run alone), what they wrote to the terminal in $err.
run_deps() {
    : >"$tmp/apt.log"
    err="$(PATH="$tmp/bin:$PATH" MISSING="$1" FAKE_UID="$2" APT_LOG="$tmp/apt.log" \
        make -s --no-print-directory -C "$src" deps 2>&1 >/dev/null)"
    st=$?
    : >"$tmp/apt.log"
    PATH="$tmp/bin:$PATH" MISSING="$1" FAKE_UID="$2" APT_LOG="$tmp/apt.log" deps/check >/dev/null 2>&1
    cst=$?
}

cd "$src"
one="$(deps/check --list | grep -- - | head -1)"
two="$(deps/check --list | grep -- - | sed -n 3p)"

run_deps "$one" 1000
[[ $st != 0 && $cst == 1 ]] || bad "a user missing $one: make deps status $st, deps/check status $cst (expected 1)"
grep -qxF "  sudo apt-get install $one" <<<"$err" || bad "a user missing $one is not shown 'sudo apt-get install $one': $err"
[[ -s "$tmp/apt.log" ]] && bad "apt-get was run for a user: $(cat "$tmp/apt.log")"

run_deps "$one $two" 1000
grep -qxF "  sudo apt-get install $one $two" <<<"$err" || bad "two missing packages are not named in one command: $err"

run_deps "$one" 0
[[ $st == 0 && $cst == 0 ]] || bad "root missing $one: status $st/$cst, expected 0 ($err)"
expected="update -q
install -y -q --no-install-recommends $one"
[[ "$(cat "$tmp/apt.log")" == "$expected" ]] || bad "root missing $one ran apt-get as: $(cat "$tmp/apt.log")"

run_deps "" 0
[[ $st == 0 && $cst == 0 && ! -s "$tmp/apt.log" ]] || bad "with every package present: status $st, apt-get log: $(cat "$tmp/apt.log")"

if ((fail)); then echo "deps test: failed" >&2; exit 1; fi
echo "deps test: the list is the only place naming packages; a missing one is named or installed"
