"""What -r costs: the command moving pictures in place over 100 folders of 30 with -r, against
one folder of 3,000, against a shell loop of the command over the 100 folders and against
bare children, one per folder, that import the module and nothing more; and -r
--dry-run over 10,000 folders of one picture each, per folder, with its peak RSS against 100
such folders.

    python3 bench/tree.py [--runs R] [--module-dir BUILD] [--python2 PATH]

The pictures (4 KiB each, a rename file in each folder) are laid out afresh before each run,
outside the timing, and the sides run in turn, R counted runs each after one round
unmeasured. The command runs as tools/pelorim-restore runs it, with its default durable end.
It prints the medians of wall time and of the command's peak RSS (its VmHWM as it ends; the
children it forks for the folders are copies of it) as a Markdown table, and the ratios the
bounds are about.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The command, which says its peak RSS (the kernel's VmHWM) on stderr as it ends.
COMMAND = """\
import sys
from pelorim_restore.command import main
try:
    status = main(prog='pelorim-restore')
finally:
    sys.stderr.write([line for line in open('/proc/self/status') if line.startswith('VmHWM')][0])
sys.exit(status)
"""
# The floor of a child per folder: a fork per folder that imports the module for that folder
# and ends, with none of the command's stages, its summary or its durable end; the modules the
# job imports are imported once, before the forks, as the command has them.
BARE_CHILDREN = """\
import errno, fcntl, os, shutil, stat, sys
photos = sys.argv.pop(1)
os.environ.update(PELORIM_MOVE='1', PELORIM_ALL_FILES='1')
for name in sorted(os.listdir(photos)):
    folder = os.path.join(photos, name)
    sys.stdout.flush()
    pid = os.fork()
    if pid == 0:
        sys.argv[1:] = [folder, folder]
        import pelorim
        sys.stdout.flush()
        os._exit(0)
    os.waitpid(pid, 0)
sys.stderr.write([line for line in open('/proc/self/status') if line.startswith('VmHWM')][0])
"""
BLOCK = os.urandom(4096)


def lay_out_folder(folder, count):
    os.mkdir(folder)
    lines = []
    for number in range(count):
        name = "IMG_%05d.jpg" % number
        with open(os.path.join(folder, name), "wb") as written:
            written.write(BLOCK)
        lines.append("earlier_%s -> %s\n" % (name, name))
    with open(os.path.join(folder, "rename.txt"), "w") as rename_file:
        rename_file.writelines(lines)


def lay_out(root, folders, pictures):
    """root/photos: one folder of pictures, or (folders > 1) that many folders below it."""
    if os.path.exists(root):
        shutil.rmtree(root)
    os.mkdir(root)
    photos = os.path.join(root, "photos")
    if folders == 1:
        lay_out_folder(photos, pictures)
        return photos
    os.mkdir(photos)
    for number in range(folders):
        lay_out_folder(os.path.join(photos, "%05d" % number), pictures)
    return photos


def timed(argv, environment):
    """(wall time, the largest peak RSS in KiB that a command said)."""
    started = time.perf_counter()
    child = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             env=environment)
    err = child.communicate()[1].decode()
    elapsed = time.perf_counter() - started
    if child.returncode != 0:
        sys.exit("%s failed with status %d: %s" % (" ".join(argv), child.returncode, err))
    return elapsed, max(int(line.split()[1]) for line in err.splitlines()
                        if line.startswith("VmHWM:"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=11)
    parser.add_argument("--module-dir", default=os.path.join(REPO, "build"))
    parser.add_argument("--python2")
    arguments = parser.parse_args()
    python2 = arguments.python2
    if python2 is None:
        with open(os.path.join(arguments.module_dir, "host_python")) as chosen:
            python2 = chosen.read().strip()
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [os.path.join(REPO, "launcher"), os.path.abspath(arguments.module_dir)]))
    command = [python2, "-c", COMMAND]
    loop = ('photos=$1; shift; '
            'for folder in "$photos"/*/; do "$@" --move "$folder" "$folder" || exit; done')
    root = tempfile.mkdtemp(prefix="pelorim-tree-bench-")
    sides = [
        ("one folder of 3,000, --move", (1, 3000),
         lambda photos: command + ["--move", photos, photos]),
        ("100 folders of 30, -r --move", (100, 30),
         lambda photos: command + ["-r", "--move", photos, photos]),
        ("100 folders of 30, a bare child per folder (no command)", (100, 30),
         lambda photos: [python2, "-c", BARE_CHILDREN, photos]),
        ("100 folders of 30, a shell loop of --move", (100, 30),
         lambda photos: ["sh", "-c", loop, "sh", photos] + command),
        ("100 folders of 1, -r --dry-run --move", (100, 1),
         lambda photos: command + ["-r", "--dry-run", "--move", photos, photos]),
        ("10,000 folders of 1, -r --dry-run --move", (10000, 1),
         lambda photos: command + ["-r", "--dry-run", "--move", photos, photos]),
    ]
    measured = dict((label, []) for label, _, _ in sides)
    try:
        for round_number in range(arguments.runs + 1):
            for label, shape, argv in sides:
                photos = lay_out(os.path.join(root, "tree"), *shape)
                result = timed(argv(photos), environment)
                if round_number:
                    measured[label].append(result)
    finally:
        shutil.rmtree(root)
    print("`python3 bench/tree.py --runs %d`: medians of %d runs a side, in turn.\n"
          % (arguments.runs, arguments.runs))
    print("| side | wall time | range | peak RSS |")
    print("|---|---|---|---|")
    medians = {}
    for label, _, _ in sides:
        walls = [elapsed for elapsed, _ in measured[label]]
        wall = statistics.median(walls)
        rss = statistics.median(peak for _, peak in measured[label])
        medians[label] = (wall, rss)
        print("| %s | %.4f s | %.4f-%.4f s | %.1f MiB |" % (label, wall, min(walls), max(walls),
                                                          rss / 1024.0))
    one, tree, bare, shell = (medians[label][0] for label, _, _ in sides[:4])
    print("\n-r over 100 folders takes %.2f times one folder of 3,000 (bound 2.5) and %.2f of "
          "the shell loop (bound 0.25); the bare children take %.2f times one folder."
          % (tree / one, tree / shell, bare / one))
    small, large = medians[sides[4][0]], medians[sides[5][0]]
    print("-r --dry-run over 10,000 folders of one picture: %.2f ms a folder (bound 3); peak "
          "RSS %+.2f MiB against 100 folders (bound 5)." % (
              large[0] / 10000 * 1000, (large[1] - small[1]) / 1024.0))


if __name__ == "__main__":
    main()
