#!/usr/bin/env bash
# Throughput of cfglsplit on a line list of about 100 MB, against cat of the
# same file in the same run. The list repeats real HITRAN records (the CO
# extract of the tests) with positions moved so that the whole file stays in
# ascending order, as HITRAN files are. Both are timed from the page cache
# (a warm-up read first) and with the output on the same file system.
# Usage: bench/cfglsplit_vs_cat.sh [BUILD_DIR] [MB]   (default build/release, 100)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
case "${1:-build/release}" in
    /*) build="$1" ;;
    *) build="$root/${1:-build/release}" ;;
esac
mb="${2:-100}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
src="$root/tests/tools/cfglsplit/data/co_2130_2170.par"

# Copy k holds the records at 1000 + 12 k + 0.3 (position - 2130) cm-1.
python3 - "$src" "$work/big.par" "$mb" <<'PY'
import sys
src, out, mb = sys.argv[1], sys.argv[2], int(sys.argv[3])
recs = [l.rstrip("\n") for l in open(src)]
target = mb * 1000 * 1000
with open(out, "w") as f:
    size, k = 0, 0
    while size < target:
        for r in recs:
            pos = 1000.0 + 12.0 * k + 0.3 * (float(r[3:15]) - 2130.0)
            line = r[:3] + "%12.6f" % pos + r[15:] + "\n"
            f.write(line)
            size += len(line)
        k += 1
PY
bytes=$(stat -c %s "$work/big.par")
cat "$work/big.par" >/dev/null

t0=$(date +%s.%N)
cat "$work/big.par" >"$work/copy.par"
t1=$(date +%s.%N)
mkdir "$work/lines"
"$build/tools/cfglsplit/cfglsplit" -o "$work/lines" "$work/big.par" 2>"$work/report.txt"
t2=$(date +%s.%N)

python3 - "$bytes" "$t0" "$t1" "$t2" "$(ls "$work/lines" | wc -l)" <<'PY'
import sys
b, t0, t1, t2, files = int(sys.argv[1]), *map(float, sys.argv[2:5]), sys.argv[5]
cat, split = t1 - t0, t2 - t1
print(f"line list: {b/1e6:.1f} MB, {files} line files written")
print(f"cat       : {cat:6.3f} s  {b/1e6/cat:8.1f} MB/s")
print(f"cfglsplit : {split:6.3f} s  {b/1e6/split:8.1f} MB/s  ({split/cat:.2f}x the time of cat)")
PY
