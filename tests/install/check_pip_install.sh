#!/bin/bash
# Installs pelorim with pip from a copy of the source tree into a private folder, runs the
# shipped example with the installed module from a folder outside the tree, and compares what
# it prints and copies with example_output.txt.
# Usage: check_pip_install.sh PYTHON2
set -u

if [ "$#" -ne 1 ]; then
    echo "usage: check_pip_install.sh PYTHON2" >&2
    exit 2
fi
python=$1
here=$(cd -P -- "$(dirname -- "$0")" && pwd -P)
repo=$(cd -P -- "$here/../.." && pwd -P)
expected=$here/example_output.txt

tmp=$(mktemp -d)
trap 'rm -rf -- "$tmp"' EXIT

fail() {
    echo "FAIL install_pip: $1" >&2
    exit 1
}

# The working tree rather than git's file list, so that sources not yet committed come along.
mkdir "$tmp/tree" "$tmp/site" "$tmp/out" "$tmp/elsewhere"
for part in module runtime job setup.py MANIFEST.in pelorim_sources.txt; do
    cp -R -- "$repo/$part" "$tmp/tree/" || fail "cannot copy $part from $repo"
done

(cd "$tmp/tree" && PIP_DISABLE_PIP_VERSION_CHECK=1 "$python" -m pip install \
    --no-build-isolation --no-index --target "$tmp/site" .) > "$tmp/pip.log" 2>&1 || {
    cat "$tmp/pip.log" >&2
    fail "pip install failed"
}

cd "$tmp/elsewhere" || fail "cannot enter $tmp/elsewhere"
export PYTHONPATH=$tmp/site

# Only looks the module up: importing it would run the job.
found=$("$python" -c 'import imp; print imp.find_module("pelorim")[1]') || fail "installed module not found"
[ "$found" = "$tmp/site/pelorim.so" ] || fail "import would load $found, not the installed $tmp/site/pelorim.so"

"$python" -c 'import pelorim' "$repo/example/photos" "$tmp/out" > "$tmp/stdout" 2> "$tmp/stderr" || {
    cat "$tmp/stderr" >&2
    fail "the example job failed"
}
[ -s "$tmp/stderr" ] && { cat "$tmp/stderr" >&2; fail "the example job wrote to stderr"; }

# Pictures are handled in os.listdir order, which depends on the file system and differs
# between machines, so each line's position is not fixed. Compared are: the lines without
# their "POSITION/TOTAL " prefix as a sorted set, every total being the expected count, and the
# positions being 1..count each once.
count=$(wc -l < "$expected")
strip_position() { sed -E 's|^[0-9]+/[0-9]+ ||' "$1" | LC_ALL=C sort; }
diff <(strip_position "$expected") <(strip_position "$tmp/stdout") > "$tmp/diff" ||
    fail "printed lines differ from $expected (< expected, > printed):
$(cat "$tmp/diff")"
totals=$(sed -E 's|^[0-9]+/([0-9]+) .*|\1|' "$tmp/stdout" | sort -u)
[ "$totals" = "$count" ] || fail "totals printed: ${totals//$'\n'/ }, expected $count"
positions=$(sed -E 's|^([0-9]+)/.*|\1|' "$tmp/stdout" | sort -n)
[ "$positions" = "$(seq 1 "$count")" ] || fail "positions printed: ${positions//$'\n'/ }, expected 1..$count once each"

# A progress line names the picture's current name (padded) and, after " -> ", its earlier
# name: the copy under the earlier name must hold the picture's bytes.
: > "$tmp/restored"
while IFS= read -r line; do
    rest=${line#* }
    case $rest in *' -> '*) ;; *) continue ;; esac
    current=${rest%% -> *}
    current=${current%"${current##*[! ]}"}
    earlier=${rest#* -> }
    echo "$earlier" >> "$tmp/restored"
    cmp -s -- "$repo/example/photos/$current" "$tmp/out/$earlier" ||
        fail "'$earlier' is missing from the target folder or is not a copy of '$current'"
done < "$expected"
diff <(LC_ALL=C sort "$tmp/restored") <(find "$tmp/out" -mindepth 1 -maxdepth 1 -printf '%f\n' | LC_ALL=C sort) > "$tmp/diff" ||
    fail "target folder names differ (< expected, > present):
$(cat "$tmp/diff")"

echo "install_pip: installed module restored the example ($count lines)"
