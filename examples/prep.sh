#!/usr/bin/env bash
# Makes the synthesizer's example run directory. Usage: prep.sh BUILD_DIR OUT_DIR
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$1"
dest="$2"
cp -r "$root/examples/zelm-co" "$dest"
