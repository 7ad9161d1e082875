#!/usr/bin/env bash
# Runs the bundled examples with the programs of a build tree, each in a fresh
# folder under demo-out/ (the synthesizer never overwrites its output files,
# so every demo run starts clean), and prints where the results are.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/${1:-build/release}"
out="$root/demo-out"
rm -rf "$out"
mkdir -p "$out"

echo "== zelm: synthetic transmission spectrum (examples/zelm-co)"
cp -r "$root/examples/zelm-co" "$out/zelm-co"
(cd "$out/zelm-co" && "$build/synth/zelm")
echo
echo "Results are in $out"
