#!/usr/bin/env bash
# cfglsplit on a line list of about 1 GB in three orders (sorted; eight
# sorted runs one after another, as per-molecule files concatenated;
# shuffled), and one band of the same size bigger than the sort buffer,
# beside cat and a stable sort of the same lines: elapsed time and peak
# resident memory of each (GNU time). The list repeats the real HITRAN
# records of the test extracts (tests/tools/cfglsplit/data: the CO and the
# HITEMP CO records, line ends made LF) with positions moved, copy after
# copy, from 500 to 20 500 cm-1 (1000 line files); no two positions are
# equal, so every order must give the same line files, which is checked.
# Files live in WORK (default: a fresh directory under $TMPDIR), all runs
# read from the page cache (a warm-up read first).
# Each row is the fastest of REPS runs (default 3), with the largest peak.
# Targets: shuffled within 3x the sorted time; peak memory under 300 MB.
# Usage: [REPS=3] bench/cfglsplit_bench.sh [BUILD_DIR] [MB] [WORK]   (default build/release, 1100)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
case "${1:-build/release}" in
    /*) build="$1" ;;
    *) build="$root/${1:-build/release}" ;;
esac
mb="${2:-1100}"
reps="${REPS:-3}"
exe="$build/tools/cfglsplit/cfglsplit"
[ -x "$exe" ] || { echo "no $exe: build first (make build)" >&2; exit 1; }
"$root/deps/check" bench || exit 1   # GNU time among them
work="${3:-$(mktemp -d)}"
mkdir -p "$work"
[ -n "${3:-}" ] || trap 'rm -rf "$work"' EXIT
data="$root/tests/tools/cfglsplit/data"

# sorted.par, runs8.par, oneband.par (sorted within itself).
python3 - "$data" "$work" "$mb" <<'PY'
import sys
data, work, mb = sys.argv[1], sys.argv[2], int(sys.argv[3])
recs = []
for name in ("co_2130_2170.par", "co_hitemp_crlf.par"):
    lines = [l.rstrip("\r\n") for l in open(f"{data}/{name}")]
    pos = [float(l[3:15]) for l in lines]
    lo, hi = min(pos), max(pos)
    recs += [((p - lo) / (hi - lo), l) for p, l in zip(pos, lines)]
recs.sort(key=lambda r: r[0])
heads = [l[:3] for _, l in recs]
tails = [l[15:] + "\n" for _, l in recs]
per_copy = sum(len(l) + 1 for _, l in recs)
copies = mb * 1000 * 1000 // per_copy + 1
n = len(recs)

def write(path, lo, width, runs=None):
    step = width / copies
    outs = [open(f"{work}/run{r}.par", "w") for r in range(8)] if runs else None
    with open(path, "w") as f:
        for k in range(copies):
            base = lo + k * step
            chunk = "".join(heads[i] + "%12.6f" % (base + i * step / n) + tails[i] for i in range(n))
            f.write(chunk)
            if outs:
                outs[k % 8].write(chunk)
    if outs:
        for o in outs:
            o.close()

write(f"{work}/sorted.par", 500.0, 20000.0, runs=True)
write(f"{work}/oneband.par", 2000.0, 19.999, runs=False)
PY
cat "$work"/run{0..7}.par >"$work/runs8.par"
rm -f "$work"/run{0..7}.par
shuf --random-source=<(yes) "$work/sorted.par" >"$work/shuffled.par"
shuf --random-source=<(yes) "$work/oneband.par" >"$work/oneband_shuffled.par"
rm -f "$work/oneband.par"

# One row: what, order, command...; runs it REPS times (the output files are
# removed before each run by the caller's CLEAN) and prints the fastest time
# and the largest peak memory.
row() {
    local what="$1" order="$2" best="" peak=0 secs kb
    shift 2
    for _ in $(seq "$reps"); do
        eval "$clean"
        /usr/bin/time -f "%e %M" -o "$work/time.txt" "$@" >/dev/null 2>"$work/err.txt" || {
            cat "$work/err.txt" >&2
            exit 1
        }
        read -r secs kb <"$work/time.txt"
        if [ -z "$best" ] || [ "$(echo "$secs < $best" | bc)" = 1 ]; then best=$secs; fi
        if [ "$kb" -gt "$peak" ]; then peak=$kb; fi
    done
    printf "%-34s %-18s %8.2f s %8.1f MB\n" "$what" "$order" "$best" "$(echo "$peak / 1024" | bc -l)"
    last_best=$best last_peak=$peak
}

bytes=$(stat -c %s "$work/sorted.par")
echo "line list: $((bytes / 1000000)) MB, $(wc -l <"$work/sorted.par") records; fastest of $reps runs; load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf "%-34s %-18s %10s %11s\n" "program" "order" "time" "peak memory"
declare -A sums times
maxpeak=0
for order in sorted runs8 shuffled oneband_shuffled; do
    in="$work/$order.par"
    cat "$in" >/dev/null
    clean='rm -f "$work/copy.par"'
    row "cat >file" "$order" sh -c 'cat "$1" >"$2"' sh "$in" "$work/copy.par"
    clean='rm -f "$work/sorted_out"'
    row "sort -s -k1.4,1.15 (defaults)" "$order" env LC_ALL=C sort -s -t '|' -k1.4,1.15 -o "$work/sorted_out" "$in"
    row "sort ... -S 128M --parallel=1" "$order" env LC_ALL=C sort -s -t '|' -k1.4,1.15 -S 128M --parallel=1 \
        -o "$work/sorted_out" "$in"
    rm -f "$work/copy.par" "$work/sorted_out"
    clean='rm -rf "$work/lines" && mkdir "$work/lines"'
    row "cfglsplit" "$order" "$exe" -o "$work/lines" "$in"
    times[$order]=$last_best
    if [ "$last_peak" -gt "$maxpeak" ]; then maxpeak=$last_peak; fi
    sums[$order]=$(cd "$work/lines" && ls | LC_ALL=C sort | xargs cat | md5sum | cut -d' ' -f1)
    echo "  $(ls "$work/lines" | wc -l) line files, $(ls -A "$work/lines" | grep -c '^\.' || true) other entries"
    rm -rf "$work/lines"
done
ratio=$(echo "${times[shuffled]} / ${times[sorted]}" | bc -l)
printf "cfglsplit shuffled / sorted: %.2f (target < 3); eight runs / sorted: %.2f; peak %.1f MB (target < 300)\n" \
    "$ratio" "$(echo "${times[runs8]} / ${times[sorted]}" | bc -l)" "$(echo "$maxpeak / 1024" | bc -l)"
if [ "${sums[sorted]}" = "${sums[runs8]}" ] && [ "${sums[sorted]}" = "${sums[shuffled]}" ]; then
    echo "the three orders give identical line files"
else
    echo "DIFFERENT line files: ${sums[*]}" >&2
    exit 1
fi
