#!/bin/bash
# Makes the source distribution from a copy of the working tree, run from a folder outside it,
# checks that it holds every file git tracks but those that stay out on purpose, unpacks it
# elsewhere, and there builds the module and every test, runs the tests but this one, and runs
# the example.
# Usage: check_sdist.sh PYTHON2
set -u
# A pelorim installed in the user's own site folder must not stand in for the one under test.
export PYTHONNOUSERSITE=1

if [ "$#" -ne 1 ]; then
    echo "usage: check_sdist.sh PYTHON2" >&2
    exit 2
fi
python=$1
here=$(cd -P -- "$(dirname -- "$0")" && pwd -P)
repo=$(cd -P -- "$here/../.." && pwd -P)
. "$here/working_tree.sh"
# The repository's own CI entry and git's ignore list belong to the repository alone.
left_out='^(\.ci/.*|\.gitignore)$'

tmp=$(mktemp -d)
trap 'rm -rf -- "$tmp"' EXIT

fail() {
    echo "FAIL sdist: $1" >&2
    exit 1
}

mkdir "$tmp/elsewhere" "$tmp/dist" "$tmp/unpacked"
copy_working_tree "$repo" "$tmp/tree" || fail "cannot copy the working tree of $repo"
cd "$tmp/elsewhere" || fail "cannot enter $tmp/elsewhere"
"$python" "$tmp/tree/setup.py" sdist --dist-dir "$tmp/dist" > "$tmp/sdist.log" 2>&1 || {
    cat "$tmp/sdist.log" >&2
    fail "setup.py sdist failed"
}
archive=$(ls "$tmp/dist"/*.tar.gz) || fail "setup.py sdist made no archive in $tmp/dist"
top=$(basename "$archive" .tar.gz)

if git -C "$repo" rev-parse --is-inside-work-tree > /dev/null 2>&1; then
    tar -tzf "$archive" | sed -n "s|^$top/||p" | grep -v '/$' | LC_ALL=C sort > "$tmp/packed"
    git -C "$repo" ls-files | grep -Ev "$left_out" | LC_ALL=C sort > "$tmp/tracked"
    missing=$(LC_ALL=C comm -23 "$tmp/tracked" "$tmp/packed")
    [ -z "$missing" ] || fail "$archive lacks files git tracks:
$missing"
else
    echo "sdist: $repo is not a git work tree, so the archive's files are not compared with git's"
fi

tar -C "$tmp/unpacked" -xzf "$archive" || fail "cannot unpack $archive"
cd "$tmp/unpacked/$top" || fail "the archive holds no $top folder"
jobs=$(nproc)
{
    cmake -S . -B build -DPYTHON2="$python" &&
        cmake --build build -j "$jobs" &&
        ctest --test-dir build --output-on-failure -j "$jobs" -E '^sdist$'
} > "$tmp/build.log" 2>&1 || {
    cat "$tmp/build.log" >&2
    fail "the unpacked archive did not build or its tests failed"
}
tools/run_example.sh > "$tmp/example.log" 2>&1 || {
    cat "$tmp/example.log" >&2
    fail "tools/run_example.sh failed in the unpacked archive"
}
echo "sdist: $(basename "$archive") unpacked elsewhere built, passed its $(sed -nE 's/.* 0 tests failed out of ([0-9]+)$/\1/p' "$tmp/build.log") tests and ran the example"
