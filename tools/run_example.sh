#!/bin/sh
# Builds the module when needed and restores the shipped example into a fresh folder.
set -eu
repo=$(cd -P -- "$(dirname -- "$0")/.." && pwd -P)
cd "$repo"
if [ ! -f build/pelorim.so ] || [ ! -f build/host_python ]; then
    cmake -S . -B build >/dev/null
    cmake --build build -j "$(nproc)" --target pelorim >/dev/null
fi
target=$(mktemp -d "${TMPDIR:-/tmp}/pelorim-example.XXXXXX")
echo "restoring example/photos into $target"
tools/pelorim-restore example/photos "$target"
echo "restored: $(ls "$target" | tr '\n' ' ')"
