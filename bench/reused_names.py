"""How much a move within one folder costs where the renaming reused names: the pelorim
module with PELORIM_MOVE undoing a shift of every name by one (a chain through the whole
folder, in whatever order the listing gives) and a renumbering (the names dealt out anew:
cycles, each undone by parking one picture) against the same module moving the same number of
pictures to names that are free.

    python3 bench/reused_names.py [--pictures N] [--runs R] [--module-dir BUILD] [--python2 PATH]

Both lay out N pictures of 4 KiB afresh before each run, outside the timing, and run the bare
import in turn, R counted runs each after one round unmeasured. It prints the medians of wall
time and of peak RSS (wait4) of each, and their ratios, as a Markdown table.
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
JOB = "import sys; sys.path.insert(0, sys.argv.pop(1)); import pelorim"


def lay_out(folder, count, shape):
    """N pictures, each IMG_n: shifted, it was IMG_(n-1); renumbered, it was another IMG_m;
    else it was earlier_IMG_n."""
    if os.path.exists(folder):
        shutil.rmtree(folder)
    os.mkdir(folder)
    block = os.urandom(4096)
    lines = []
    numbers = list(range(1, count + 1))
    dealt = random.Random(count).sample(numbers, count)
    for number, other in zip(numbers, dealt):
        name = "IMG_%05d.jpg" % number
        with open(os.path.join(folder, name), "wb") as written:
            written.write(block)
        earlier = {"shift": "IMG_%05d.jpg" % (number - 1),
                   "renumbering": "IMG_%05d.jpg" % other}.get(shape, "earlier_" + name)
        lines.append("%s -> %s\n" % (earlier, name))
    with open(os.path.join(folder, "rename.txt"), "w") as rename_file:
        rename_file.writelines(lines)


def run_once(python2, module_dir, folder):
    environment = dict(os.environ, PELORIM_MOVE="1")
    environment.pop("PELORIM_SYNC", None)
    started = time.perf_counter()
    child = subprocess.Popen([python2, "-c", JOB, module_dir, folder, folder],
                             stdout=subprocess.DEVNULL, env=environment)
    _, status, usage = os.wait4(child.pid, 0)
    elapsed = time.perf_counter() - started
    if status != 0:
        sys.exit("the job failed in %s" % folder)
    return elapsed, usage.ru_maxrss


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--pictures", type=int, default=3000)
    parser.add_argument("--runs", type=int, default=21)
    parser.add_argument("--module-dir", default=os.path.join(REPO, "build"))
    parser.add_argument("--python2")
    arguments = parser.parse_args()
    python2 = arguments.python2
    if python2 is None:
        with open(os.path.join(arguments.module_dir, "host_python")) as chosen:
            python2 = chosen.read().strip()
    root = tempfile.mkdtemp(prefix="pelorim-reused-names-")
    sides = [("moves to free names", "free"), ("the shift undone", "shift"),
             ("the renumbering undone", "renumbering")]
    measured = dict((label, []) for label, _ in sides)
    try:
        for round_number in range(arguments.runs + 1):
            for label, shape in sides:
                folder = os.path.join(root, shape)
                lay_out(folder, arguments.pictures, shape)
                result = run_once(python2, arguments.module_dir, folder)
                if round_number:
                    measured[label].append(result)
                pictures = sorted(name for name in os.listdir(folder) if name.endswith(".jpg"))
                if shape == "shift" and pictures[0] != "IMG_00000.jpg":
                    sys.exit("the shift was not undone")
                if shape == "renumbering" and any(
                        name.startswith(".pelorim-parked-") for name in os.listdir(folder)):
                    sys.exit("the renumbering was not undone")
    finally:
        shutil.rmtree(root)
    print("`python3 bench/reused_names.py --pictures %d --runs %d`: medians of %d runs a side, "
          "in turn.\n" % (arguments.pictures, arguments.runs, arguments.runs))
    print("| side | wall time | peak RSS |")
    print("|---|---|---|")
    medians = {}
    for label, _ in sides:
        wall = statistics.median(elapsed for elapsed, _ in measured[label])
        rss = statistics.median(peak for _, peak in measured[label])
        medians[label] = (wall, rss)
        print("| %s | %.4f s | %.1f MiB |" % (label, wall, rss / 1024.0))
    free = medians["moves to free names"]
    for label, _ in sides[1:]:
        undone = medians[label]
        print("\n%s takes %.2f times the time of the moves to free names, and %+.2f MiB of "
              "peak RSS." % (label[0].upper() + label[1:], undone[0] / free[0],
                             (undone[1] - free[1]) / 1024.0))


if __name__ == "__main__":
    main()
