#!/bin/bash
# Checks tools/pelorim-restore, the repository's wrapper over the launcher module: that it
# runs the launcher with the build's interpreter, every argument unchanged and the launcher
# and the build first on PYTHONPATH, that it returns the job's exit status, and what it does
# without a build. The launcher's own argument handling is test_command.py's.
# Usage: check_launcher.sh BUILD_DIR   (a CMake build holding pelorim.so and host_python)
set -u
# A pelorim installed in the user's own site folder must not stand in for the one under test.
export PYTHONNOUSERSITE=1

if [ "$#" -ne 1 ]; then
    echo "usage: check_launcher.sh BUILD_DIR" >&2
    exit 2
fi
build_dir=$(cd -P -- "$1" && pwd -P) || exit 2
here=$(cd -P -- "$(dirname -- "$0")" && pwd -P)
repo=$(cd -P -- "$here/../.." && pwd -P)
launcher=$repo/tools/pelorim-restore
IFS= read -r python < "$build_dir/host_python"
# argparse wraps its usage text to the terminal's width; no compiled launcher in the tree.
export COLUMNS=80 PYTHONDONTWRITEBYTECODE=1

tmp=$(mktemp -d)
trap 'rm -rf -- "$tmp"' EXIT
cd "$tmp" || exit 2

failures=0
fail() {
    echo "FAIL launcher: $1" >&2
    failures=$((failures + 1))
}

# Runs a command, keeping its exit status in $status and its output in $tmp/stdout, $tmp/stderr.
run() {
    "$@" > "$tmp/stdout" 2> "$tmp/stderr"
    status=$?
}

# expect CASE STATUS STDOUT STDERR: compares the last run; STDOUT and STDERR are exact texts.
expect() {
    [ "$status" = "$2" ] || fail "$1: exit status $status, expected $2"
    [ "$(cat "$tmp/stdout")" = "$3" ] || fail "$1: stdout was:
$(cat "$tmp/stdout")
expected:
$3"
    [ "$(cat "$tmp/stderr")" = "$4" ] || fail "$1: stderr was:
$(cat "$tmp/stderr")
expected:
$4"
}

# The launcher answers under the wrapper's name: help on stdout, a usage error on stderr.
usage='usage: pelorim-restore [OPTIONS] SRC DST [RENAME_FILE]'
run env PELORIM_BUILD_DIR="$build_dir" "$launcher" --help
[ "$status" = 0 ] && [ "$(head -n 1 "$tmp/stdout")" = "$usage" ] && [ ! -s "$tmp/stderr" ] ||
    fail "--help: status $status, stdout starting '$(head -n 1 "$tmp/stdout")', stderr '$(cat "$tmp/stderr")'"
run env PELORIM_BUILD_DIR="$build_dir" "$launcher" only-source
expect "one argument" 2 "" "$usage
pelorim-restore: error: too few arguments"

# A stand-in interpreter that reports what it was given shows the exact pass-through.
mkdir "$tmp/recording-build"
: > "$tmp/recording-build/pelorim.so"
printf '%s\n' "$tmp/recorder" > "$tmp/recording-build/host_python"
cat > "$tmp/recorder" <<'EOF'
#!/bin/sh
echo "PYTHONPATH=$PYTHONPATH"
for arg; do echo "[$arg]"; done
exit 3
EOF
chmod +x "$tmp/recorder"
passed_args=("my photos" "" -h --verbose "fourth and fifth")
run_command='import sys; from pelorim_restore.command import main; sys.exit(main(prog="pelorim-restore"))'
recorded_args=$(printf '\n[%s]' -c "$run_command" "${passed_args[@]}")
run env -u PYTHONPATH PELORIM_BUILD_DIR="$tmp/recording-build" "$launcher" "${passed_args[@]}"
expect "pass-through without PYTHONPATH" 3 "PYTHONPATH=$repo/launcher:$tmp/recording-build$recorded_args" ""
run env PYTHONPATH=/kept:/also/kept PELORIM_BUILD_DIR="$tmp/recording-build" "$launcher" "${passed_args[@]}"
expect "pass-through keeping PYTHONPATH" 3 "PYTHONPATH=$repo/launcher:$tmp/recording-build:/kept:/also/kept$recorded_args" ""

# The real job, with spaces in every path and a third argument naming the rename file; the
# default rename.txt maps the picture elsewhere, so a lost third argument shows.
source_dir="$tmp/my photos"
target_dir="$tmp/restored pictures"
mkdir "$source_dir" "$target_dir"
cp -- "$repo/example/photos/DSC_0412.jpg" "$source_dir/DSC_0001.jpg"
echo "wrong.jpg -> DSC_0001.jpg" > "$source_dir/rename.txt"
echo "first shot.jpg -> DSC_0001.jpg" > "$source_dir/other names.txt"
progress_line='1/1 DSC_0001.jpg                   -> first shot.jpg'

run env PELORIM_BUILD_DIR="$build_dir" "$launcher" "$source_dir" "$target_dir" "other names.txt"
expect "job with a rename file argument" 0 "$progress_line" "pelorim-restore: 1 copied, 0 there already, 0 refused, 0 not in the rename file, into $target_dir/"
[ "$(ls -A "$target_dir")" = "first shot.jpg" ] || fail "job with a rename file argument: target folder holds: $(ls -A "$target_dir")"

# The launcher's own refusals and failures come through as they are.
run env PELORIM_BUILD_DIR="$build_dir" "$launcher" "$tmp/no such folder" "$target_dir"
expect "refused source folder" 2 "" "pelorim-restore: no source folder: $tmp/no such folder"
folder_source="$tmp/folder for a picture"
mkdir -p "$folder_source/DSC_0002.jpg"
echo "second shot.jpg -> DSC_0002.jpg" > "$folder_source/rename.txt"
run env PELORIM_BUILD_DIR="$build_dir" "$launcher" --stop-at-first-error "$folder_source" "$target_dir"
expect "failing job" 1 "" "pelorim-restore: $folder_source/DSC_0002.jpg: Is a directory
pelorim-restore: 0 copied, 0 there already, 0 refused, 0 not in the rename file, into $target_dir/"

# Without a build there is no interpreter to take: one line says what to do.
run env -u PYTHONPATH PELORIM_BUILD_DIR="$tmp/no-build" "$launcher" "$source_dir" "$target_dir"
expect "no build" 2 "" "pelorim-restore: no build of pelorim in $tmp/no-build; build it with: cmake -S . -B build && cmake --build build (or use the pelorim-restore that pip installs)"

if [ "$failures" -ne 0 ]; then
    echo "launcher: $failures check(s) failed" >&2
    exit 1
fi
echo "launcher: all checks passed"
