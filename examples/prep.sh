#!/usr/bin/env bash
# Makes the synthesizer's example run directory with zelmprep from the
# example's description, examples/zelm-co/run.txt; OUT_DIR must not exist
# or be empty. Usage: prep.sh BUILD_DIR OUT_DIR
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$1"
dest="$2"
"$build/tools/zelmprep/zelmprep" "$root/examples/zelm-co/run.txt" "$dest"
