#!/usr/bin/env bash
# Runs N copies of the synthesizer example at once, JOBS at a time (xargs -P),
# each in its own run directory, and checks that every copy wrote exactly the
# same files: the way to run many spectra across cores, and a check that runs
# do not depend on each other or on timing.
# Usage: batch.sh [BUILD_DIR] [N] [JOBS]   (defaults build/release, 4, all cores)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
case "${1:-build/release}" in
    /*) build="$1" ;;
    *) build="$root/${1:-build/release}" ;;
esac
n="${2:-4}"
jobs="${3:-$(nproc 2>/dev/null || echo 2)}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

"$root/examples/prep.sh" "$build" "$work/template" >/dev/null
for i in $(seq 1 "$n"); do cp -r "$work/template" "$work/run$i"; done

# One run per directory; a run's status is kept in its directory.
printf '%s\n' "$work"/run* | xargs -P "$jobs" -I{} sh -c \
    'cd "$1" && "$2" >zelm.out 2>zelm.err; echo $? >status' _ {} "$build/synth/zelm"

fail=0
for i in $(seq 1 "$n"); do
    d="$work/run$i"
    if [ "$(cat "$d/status")" != 0 ] || ! grep -q 'Zelm .DONE.' "$d/zelm.err"; then
        echo "run $i did not end normally:" >&2
        cat "$d/zelm.err" >&2
        fail=1
        continue
    fi
    for f in "$work/run1"/*; do
        name="$(basename "$f")"
        if ! cmp -s "$f" "$d/$name"; then
            echo "run $i: $name differs from run 1" >&2
            fail=1
        fi
    done
done
[ "$fail" = 0 ] || exit 1
echo "$n runs, $jobs at a time: every file identical"
