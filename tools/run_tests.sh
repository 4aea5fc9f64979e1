#!/bin/sh
# Builds the module and every test, then runs them twice: on the normal build, and on a build
# with AddressSanitizer and UndefinedBehaviorSanitizer. Exits non-zero when any test fails.
set -eu
repo=$(cd -P -- "$(dirname -- "$0")/.." && pwd -P)
cd "$repo"
jobs=$(nproc)

cmake -S . -B build
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

# The packaging does not change with the sanitizers: it runs once, above.
cmake -S . -B build-asan -DPELORIM_SANITIZE=ON
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE '^packaging$'
