#!/bin/bash
# Installs pelorim with pip from a copy of the working tree into a private prefix, laid out as
# pip lays out the interpreter's own, and checks what it installed from a folder outside the
# tree: the pelorim-restore command in the prefix's scripts folder (the package's own script,
# beside its manual page and bash completion) and python2.7 -m pelorim_restore each restore
# the shipped example as example_output.txt says, a dry run prints the same lines, says on
# stderr that it copies nothing and copies nothing, and pip shows the package's metadata.
# Exits with 77 (skipped) when the interpreter cannot import pip.
# Usage: check_pip_install.sh PYTHON2
set -u
# A pelorim installed in the user's own site folder must not stand in for the one under test,
# and pip must not take it for the install to replace.
export PYTHONNOUSERSITE=1

if [ "$#" -ne 1 ]; then
    echo "usage: check_pip_install.sh PYTHON2" >&2
    exit 2
fi
python=$1
here=$(cd -P -- "$(dirname -- "$0")" && pwd -P)
repo=$(cd -P -- "$here/../.." && pwd -P)
expected=$here/example_output.txt
. "$here/working_tree.sh"

if ! "$python" -c 'import pip' > /dev/null 2>&1; then
    echo "install_pip: skipped: $python cannot import pip, so nothing can be installed with it"
    exit 77
fi

tmp=$(mktemp -d)
trap 'rm -rf -- "$tmp"' EXIT

fail() {
    echo "FAIL install_pip: $1" >&2
    exit 1
}

mkdir "$tmp/elsewhere" "$tmp/prefix"
copy_working_tree "$repo" "$tmp/tree" || fail "cannot copy the working tree of $repo"
cd "$tmp/elsewhere" || fail "cannot enter $tmp/elsewhere"
export PIP_DISABLE_PIP_VERSION_CHECK=1
# --ignore-installed: a pelorim installed for every user stays, where pip would uninstall it.
"$python" -m pip install --no-build-isolation --no-index --ignore-installed --prefix "$tmp/prefix" "$tmp/tree" \
    > "$tmp/pip.log" 2>&1 || {
    cat "$tmp/pip.log" >&2
    fail "pip install failed"
}

# The folders the interpreter's own install scheme gives with the private prefix.
scheme_path() {
    "$python" -c 'import sys, sysconfig
print sysconfig.get_path(sys.argv[1], vars={"base": sys.argv[2], "platbase": sys.argv[2]})' "$1" "$tmp/prefix"
}
site=$(scheme_path platlib) && scripts=$(scheme_path scripts) || fail "cannot read the install scheme"
export PYTHONPATH=$site

# The module, the command's package and the metadata, and nothing else.
installed=$(cd "$site" && LC_ALL=C ls -A | sed 's/-[0-9.]*-py2\.7\.egg-info$/-VERSION.egg-info/' | tr '\n' ' ')
[ "$installed" = "pelorim-VERSION.egg-info pelorim.so pelorim_restore " ] ||
    fail "$site holds $installed, not the module, its package and its metadata alone"
package=$(cd "$site/pelorim_restore" && LC_ALL=C ls -A | grep -v '\.pyc$' | tr '\n' ' ')
expected_package=$(cd "$repo/launcher/pelorim_restore" && LC_ALL=C ls -A | grep '\.py$' | tr '\n' ' ')
[ "$package" = "$expected_package" ] ||
    fail "$site/pelorim_restore holds $package, not the package's $expected_package"

# Only looks the module up: importing it would run the job.
found=$("$python" -c 'import imp; print imp.find_module("pelorim")[1]') || fail "installed module not found"
[ "$found" = "$site/pelorim.so" ] || fail "import would load $found, not the installed $site/pelorim.so"
[ -x "$scripts/pelorim-restore" ] || fail "no pelorim-restore command in $scripts"
# The command is the package's own script, started by this interpreter; no wrapper that
# imports pkg_resources.
[ "$(head -n 1 "$scripts/pelorim-restore")" = "#!$python -S" ] ||
    fail "the installed command starts with $(head -n 1 "$scripts/pelorim-restore"), not #!$python -S"
cmp -s <(tail -n +2 "$scripts/pelorim-restore") <(tail -n +2 "$repo/launcher/pelorim-restore") ||
    fail "the installed command is not launcher/pelorim-restore"
data=$(scheme_path data) || fail "cannot read the install scheme"
for installed in share/man/man1/pelorim-restore.1 share/bash-completion/completions/pelorim-restore; do
    cmp -s "$data/$installed" "$repo/$installed" || fail "$data/$installed is not the tree's $installed"
done

# check_example_run NAME OUT_DIR COMMAND...: runs the command on the example into OUT_DIR and
# compares what it prints and copies with example_output.txt; a dry run (NAME starting with
# "dry") must copy nothing. Pictures are handled in os.listdir order, which depends on the
# file system and differs between machines, so each line's position is not fixed. Compared
# are: the lines without their "POSITION/TOTAL " prefix as a sorted set, every total being the
# expected count, and the positions being 1..count each once.
count=$(wc -l < "$expected")
strip_position() { sed -E 's|^[0-9]+/[0-9]+ ||' "$1" | LC_ALL=C sort; }
check_example_run() {
    local name=$1 out=$2
    shift 2
    mkdir "$out"
    "$@" "$repo/example/photos" "$out" > "$tmp/stdout" 2> "$tmp/stderr" || {
        cat "$tmp/stderr" >&2
        fail "$name: the example job failed"
    }
    case $name in
        dry*) said="dry run: nothing is copied
pelorim-restore: dry run: $((count - 1)) to copy, 0 there already, 0 refused, 1 not in the rename file, into $out/" ;;
        *) said="pelorim-restore: $((count - 1)) copied, 0 there already, 0 refused, 1 not in the rename file, into $out/" ;;
    esac
    [ "$(cat "$tmp/stderr")" = "$said" ] ||
        fail "$name: the example job wrote to stderr: $(cat "$tmp/stderr")"
    diff <(strip_position "$expected") <(strip_position "$tmp/stdout") > "$tmp/diff" ||
        fail "$name: printed lines differ from $expected (< expected, > printed):
$(cat "$tmp/diff")"
    totals=$(sed -E 's|^[0-9]+/([0-9]+) .*|\1|' "$tmp/stdout" | sort -u)
    [ "$totals" = "$count" ] || fail "$name: totals printed: ${totals//$'\n'/ }, expected $count"
    positions=$(sed -E 's|^([0-9]+)/.*|\1|' "$tmp/stdout" | sort -n)
    [ "$positions" = "$(seq 1 "$count")" ] || fail "$name: positions printed: ${positions//$'\n'/ }, expected 1..$count once each"

    case $name in
        dry*)
            [ -z "$(ls -A "$out")" ] || fail "$name: the dry run wrote into the target folder: $(ls -A "$out")"
            return
            ;;
    esac
    # A progress line names the picture's current name (padded) and, after " -> ", its
    # earlier name: the copy under the earlier name must hold the picture's bytes.
    : > "$tmp/restored"
    while IFS= read -r line; do
        rest=${line#* }
        case $rest in *' -> '*) ;; *) continue ;; esac
        current=${rest%% -> *}
        current=${current%"${current##*[! ]}"}
        earlier=${rest#* -> }
        echo "$earlier" >> "$tmp/restored"
        cmp -s -- "$repo/example/photos/$current" "$out/$earlier" ||
            fail "$name: '$earlier' is missing from the target folder or is not a copy of '$current'"
    done < "$expected"
    diff <(LC_ALL=C sort "$tmp/restored") <(find "$out" -mindepth 1 -maxdepth 1 -printf '%f\n' | LC_ALL=C sort) > "$tmp/diff" ||
        fail "$name: target folder names differ (< expected, > present):
$(cat "$tmp/diff")"
}

check_example_run "command" "$tmp/out-command" "$scripts/pelorim-restore"
check_example_run "launcher module" "$tmp/out-module" "$python" -m pelorim_restore
check_example_run "dry run" "$tmp/out-dry" "$scripts/pelorim-restore" --dry-run

# The metadata as pip shows it; the version is the one the command prints.
version=$("$scripts/pelorim-restore" --version) || fail "pelorim-restore --version failed"
version=${version#pelorim }
"$python" -m pip show --verbose pelorim > "$tmp/show" 2>/dev/null || fail "pip show pelorim failed"
for field in "Name: pelorim" "Version: $version" \
    "Summary: Restores the earlier names of a folder of JPEG pictures from the log of their renaming" \
    "Author: The pelorim developers" "License: MIT" "Location: $site" \
    "  License :: OSI Approved :: MIT License" "  Operating System :: POSIX" \
    "  Programming Language :: C++" "  Programming Language :: Python :: 2 :: Only" \
    "  Programming Language :: Python :: 2.7"; do
    grep -qxF -- "$field" "$tmp/show" || fail "pip show --verbose pelorim has no line '$field':
$(cat "$tmp/show")"
done
package_info=$(ls "$site"/pelorim-*.egg-info/PKG-INFO) || fail "no PKG-INFO installed in $site"
for field in "Requires-Python: ==2.7.*" "Description-Content-Type: text/markdown" \
    "Description: $(head -n 1 "$repo/README.md")"; do
    grep -qxF -- "$field" "$package_info" || fail "$package_info has no line '$field'"
done

echo "install_pip: the installed command, launcher module and dry run handled the example ($count lines each)"
