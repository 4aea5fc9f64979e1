"""Benchmark of the pelorim module against its plain-Python twin, job/restore.py.

    python3 bench/compare.py [--runs N] [--workdir DIR] [--python2 PATH]
                             [--module-dir DIR] [--only map,report,copy]
    python3 bench/compare.py --profile WORKLOAD [--workdir DIR] [--python2 PATH] [--module-dir DIR]

Both sides run in the same Python 2.7 interpreter on the same folders, alternating module
and script, with stdout going to /dev/null; the target folder is emptied between runs,
outside the timing. Per child it takes the wall time around spawn and wait, the CPU time
that the kernel accounts to that child (wait4), and its peak RSS as GNU time reports it
(see find_gnu_time). It prints one Markdown table with the median module/script ratios,
the targets and whether they hold.

It exits 0 even when a target is missed, since it measures rather than tests; it exits 1
when a run fails, leaves the wrong number of copies, or the two sides print different
output. --profile runs the module once under callgrind on a tenth of the workload and
prints the instructions spent in each object file (the module, libpython, libc, ...).

The workloads are made once in the work folder (a new temporary folder unless --workdir
names one) and reused by later runs given the same --workdir.
"""
import argparse
import datetime
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass

sys.dont_write_bytecode = True  # running the benchmark leaves no cache files in the tree
import workloads  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The twin runs with the helper of its line 32, as the test suites run it.
TWIN_RUNNER = os.path.join(REPO, "tests", "e2e", "twin.py")

WALL_RATIO_TARGETS = {"map": 0.60, "report": 0.80, "copy": 1.00}
RSS_SLACK_MIB = 2.0
MIN_RUNS = 5
PROFILE_DIVISOR = 10
STDERR_TAIL_LINES = 15


class BenchmarkFailure(Exception):
    """A run that failed or misbehaved: the comparison would mean nothing."""


# ---------------------------------------------------------------- finding the tools

def interpreter_runs(path):
    try:
        return subprocess.run([path, "-c", "import sys"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0
    except OSError:
        return False


def pyenv_python2():
    try:
        prefix = subprocess.run(["pyenv", "prefix", "2.7"], capture_output=True, text=True)
    except OSError:
        return None
    if prefix.returncode != 0 or not prefix.stdout.strip():
        return None
    return os.path.join(prefix.stdout.strip().splitlines()[0], "bin", "python2.7")


def chosen_python2(module_dir):
    """The interpreter the build found (its host_python file), else PYTHON2, else a
    python2.7 on PATH that runs, else pyenv's 2.7; None when there is none."""
    host_python = os.path.join(module_dir, "host_python")
    if os.path.isfile(host_python):
        with open(host_python, encoding="utf-8") as recorded:
            return recorded.read().strip()
    if os.environ.get("PYTHON2"):
        return os.environ["PYTHON2"]
    on_path = shutil.which("python2.7")
    if on_path and interpreter_runs(on_path):
        return on_path
    return pyenv_python2()


def find_python2(given, module_dir):
    python2 = given or chosen_python2(module_dir)
    if not python2:
        raise BenchmarkFailure("no Python 2.7 interpreter found: give --python2 or set PYTHON2")
    # posix_spawn takes a path, not a name to look up on PATH.
    resolved = shutil.which(python2)
    if not resolved or not interpreter_runs(resolved):
        raise BenchmarkFailure("the Python 2.7 interpreter %s does not run" % python2)
    return os.path.abspath(resolved)


def python2_version(python2):
    shown = subprocess.run([python2, "-c", "import sys; print(sys.version)"],
                           capture_output=True, text=True, check=True)
    return " ".join(shown.stdout.split())


def find_module_file(python2, module_dir):
    """The file `import pelorim` loads from `module_dir`, found without importing it
    (importing runs the job)."""
    probe = ("import imp, sys\n"
             "found = imp.find_module('pelorim', [sys.argv[1]])\n"
             "print(found[1])\n")
    found = subprocess.run([python2, "-c", probe, module_dir], capture_output=True, text=True)
    if found.returncode != 0:
        raise BenchmarkFailure(
            "module not built: no importable pelorim in %s (build it with "
            "cmake -S %s -B %s && cmake --build %s)" % (module_dir, REPO, module_dir, module_dir))
    return found.stdout.strip()


def nproc():
    try:
        return subprocess.run(["nproc"], capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return str(os.cpu_count())


# ---------------------------------------------------------------- running one child

@dataclass(frozen=True)
class Sample:
    wall: float
    cpu: float
    peak_rss_kib: int


def find_gnu_time():
    """GNU time, the small parent that reports a child's own peak RSS.

    At exec the kernel seeds a process's peak RSS with that of the image it replaces,
    which for a child spawned from here is this Python process (tens of MiB): wait4's
    ru_maxrss could never show less. GNU time forks from a process of about 1.5 MiB, so
    the peak it reports is the job's own.
    """
    path = shutil.which("time")
    if path:
        shown = subprocess.run([path, "--version"], capture_output=True, text=True)
        if "GNU" in shown.stdout + shown.stderr:
            return path
    raise BenchmarkFailure("GNU time not found (Debian package time); it measures peak RSS")


@dataclass(frozen=True)
class Launcher:
    env: dict
    gnu_time: str

    def run(self, argv, stdout_path, stderr_path, rss_path):
        """Runs `argv` and returns its exit code and Sample.

        posix_spawn and wait4 bound the timed span tightly, and wait4's rusage is this
        one child's CPU time (GNU time's own share is a millisecond or so).
        """
        actions = [
            (os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
            (os.POSIX_SPAWN_OPEN, 1, stdout_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644),
            (os.POSIX_SPAWN_OPEN, 2, stderr_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644),
        ]
        metered = [self.gnu_time, "--quiet", "--format=%M", "--output=" + rss_path] + argv
        started = time.perf_counter()
        pid = os.posix_spawn(self.gnu_time, metered, self.env, file_actions=actions)
        _, status, usage = os.wait4(pid, 0)
        wall = time.perf_counter() - started
        code = os.waitstatus_to_exitcode(status)
        with open(rss_path, encoding="utf-8") as reported:
            lines = reported.read().split()
        peak_rss_kib = int(lines[-1]) if lines else 0
        return code, Sample(wall, usage.ru_utime + usage.ru_stime, peak_rss_kib)


def tail(path, lines=STDERR_TAIL_LINES):
    with open(path, encoding="utf-8", errors="replace") as text:
        return "".join(text.readlines()[-lines:])


def empty_folder(folder):
    """Removes every entry of `folder` and returns how many there were."""
    entries = list(os.scandir(folder))
    for entry in entries:
        if entry.is_dir(follow_symlinks=False):
            shutil.rmtree(entry.path)
        else:
            os.unlink(entry.path)
    return len(entries)


# ---------------------------------------------------------------- measuring a workload

@dataclass(frozen=True)
class Side:
    label: str
    argv_before_folders: list


@dataclass
class Measurement:
    workload: workloads.Workload
    pairs: list  # (module Sample, script Sample), one per counted run
    same_output: bool
    first_difference: str


def run_checked(launcher, side, workload, stdout_path):
    argv = side.argv_before_folders + [workload.src, workload.dst]
    stderr_path = os.path.join(workload.folder, "stderr-%s.txt" % side.label)
    rss_path = os.path.join(workload.folder, "rss-%s.txt" % side.label)
    code, sample = launcher.run(argv, stdout_path, stderr_path, rss_path)
    copies = empty_folder(workload.dst)
    if code != 0:
        raise BenchmarkFailure("%s on %s exited %d; its stderr ends with:\n%s"
                               % (side.label, workload.name, code, tail(stderr_path)))
    if copies != workload.expected_copies:
        raise BenchmarkFailure("%s on %s left %d copies in the target folder, not %d"
                               % (side.label, workload.name, copies, workload.expected_copies))
    return sample


def first_difference(module_path, script_path):
    with open(module_path, "rb") as module_out, open(script_path, "rb") as script_out:
        module_lines, script_lines = module_out.read().splitlines(), script_out.read().splitlines()
    for number, (module_line, script_line) in enumerate(zip(module_lines, script_lines), 1):
        if module_line != script_line:
            return "line %d: module %r, script %r" % (number, module_line, script_line)
    if len(module_lines) != len(script_lines):
        return "module printed %d lines, script %d" % (len(module_lines), len(script_lines))
    return "line ends differ"


def measure(launcher, workload, sides, runs, log):
    empty_folder(workload.dst)
    # The warm-up pair fills the page cache; its output is kept for the one comparison.
    outputs = []
    for side in sides:
        path = os.path.join(workload.folder, "stdout-%s.txt" % side.label)
        run_checked(launcher, side, workload, path)
        outputs.append(path)
    with open(outputs[0], "rb") as module_out, open(outputs[1], "rb") as script_out:
        same = module_out.read() == script_out.read()
    difference = "" if same else first_difference(*outputs)
    pairs = []
    for run in range(1, runs + 1):
        log("%s: run %d of %d" % (workload.name, run, runs))
        pairs.append(tuple(run_checked(launcher, side, workload, os.devnull) for side in sides))
    return Measurement(workload, pairs, same, difference)


# ---------------------------------------------------------------- the table

def mib(kib):
    return kib / 1024.0


def verdict(holds):
    return "yes" if holds else "**no**"


def table_row(measurement):
    name = measurement.workload.name
    module_runs = [module for module, _ in measurement.pairs]
    script_runs = [script for _, script in measurement.pairs]
    wall_ratios = [module.wall / script.wall for module, script in measurement.pairs]
    wall_ratio = statistics.median(wall_ratios)
    cpu_ratio = statistics.median(module.cpu / script.cpu for module, script in measurement.pairs)
    module_rss = mib(max(sample.peak_rss_kib for sample in module_runs))
    script_rss = mib(max(sample.peak_rss_kib for sample in script_runs))
    target = WALL_RATIO_TARGETS[name]
    rss_limit = script_rss + RSS_SLACK_MIB
    cells = [
        name,
        "%.3f" % wall_ratio, "%.2f-%.2f" % (min(wall_ratios), max(wall_ratios)),
        "<= %.2f" % target, verdict(wall_ratio <= target),
        "%.3f" % cpu_ratio,
        "%.3f s" % statistics.median(sample.wall for sample in module_runs),
        "%.3f s" % statistics.median(sample.wall for sample in script_runs),
        "%.1f MiB" % module_rss, "%.1f MiB" % script_rss,
        "<= %.1f MiB" % rss_limit, verdict(module_rss <= rss_limit),
    ]
    return "| " + " | ".join(cells) + " |"


TABLE_HEADER = [
    "workload", "wall module/script", "range", "target", "holds", "CPU module/script",
    "wall module", "wall script", "peak RSS module", "peak RSS script", "RSS target",
    "RSS holds",
]


def print_report(measurements, runs, python2, workdir):
    print("pelorim module vs job/restore.py, %s, nproc %s, Python %s"
          % (datetime.datetime.now().strftime("%Y-%m-%d %H:%M"), nproc(), python2_version(python2)))
    print("%d counted runs per side after one warm-up pair, alternating module and script; "
          "ratios and wall times are medians, peak RSS the maximum over the counted runs; "
          "workloads in %s" % (runs, workdir))
    print()
    print("| " + " | ".join(TABLE_HEADER) + " |")
    print("|" + "---|" * len(TABLE_HEADER))
    for measurement in measurements:
        print(table_row(measurement))
    print()
    for measurement in measurements:
        workload = measurement.workload
        output = ("identical stdout" if measurement.same_output
                  else "stdout DIFFERS (%s)" % measurement.first_difference)
        print("- %s: %s; %s" % (workload.name, workloads.contents(workload), output))


# ---------------------------------------------------------------- the profile

ANNOTATED_FUNCTION = re.compile(r"^\s*([\d,]+)\s+\(\s*[\d.]+%\)\s+(.*?)(?:\s+\[(.+)\])?\s*$")
SHOWN_FUNCTIONS = 15
MINOR_OBJECT_SHARE = 0.001
SHOWN_NAME_LENGTH = 90


def self_costs(annotation):
    """Self instruction counts by (function, object file) from callgrind_annotate's list.

    callgrind_annotate 3.19 cannot group by object file, but it names each function's
    object in brackets, and with --inclusive=no the self counts add up to the total.
    Code inlined from another source file is listed without its object, under the name
    of the function it was inlined into, so that function's object is used.
    """
    listed = []
    object_of = {}
    for line in annotation.splitlines():
        match = ANNOTATED_FUNCTION.match(line)
        if not match or match.group(2) == "PROGRAM TOTALS":
            continue
        function = match.group(2).split(":", 1)[-1]
        if match.group(3):
            object_of[function] = os.path.basename(match.group(3))
        listed.append((function, int(match.group(1).replace(",", ""))))
    costs = {}
    for function, count in listed:
        key = (function, object_of.get(function, "?"))
        costs[key] = costs.get(key, 0) + count
    return costs


def share(count, total):
    return "%s | %.1f%%" % ("{:,}".format(count), 100.0 * count / total)


def profile(launcher, name, python2, workdir, log):
    for tool in ("valgrind", "callgrind_annotate"):
        if shutil.which(tool) is None:
            raise BenchmarkFailure("%s not found (Debian package valgrind)" % tool)
    workload = workloads.prepare(os.path.join(workdir, "profile"), name, PROFILE_DIVISOR, log)
    empty_folder(workload.dst)
    out_file = os.path.join(workload.folder, "callgrind.out")
    argv = [shutil.which("valgrind"), "--tool=callgrind", "--callgrind-out-file=" + out_file,
            python2, "-c", "import pelorim"]
    log("profiling the module on %s (%s) ..." % (name, workloads.contents(workload)))
    run_checked(launcher, Side("callgrind", argv), workload, os.devnull)
    annotate = subprocess.run(
        ["callgrind_annotate", "--inclusive=no", "--auto=no", "--show=Ir", "--threshold=100",
         out_file], capture_output=True, text=True, check=True)
    costs = self_costs(annotate.stdout)
    total = sum(costs.values())
    per_object = {}
    for (_, obj), count in costs.items():
        per_object[obj] = per_object.get(obj, 0) + count
    print("callgrind profile of `import pelorim` on %s: %s; %s instructions; data in %s"
          % (name, workloads.contents(workload), "{:,}".format(total), out_file))
    print()
    print("| object file | instructions (self) | share |")
    print("|---|---|---|")
    minor = 0
    for obj, count in sorted(per_object.items(), key=lambda item: -item[1]):
        if count < total * MINOR_OBJECT_SHARE:
            minor += count
        else:
            print("| %s | %s |" % (obj, share(count, total)))
    if minor:
        print("| (objects under %.1f%% each) | %s |"
              % (100 * MINOR_OBJECT_SHARE, share(minor, total)))
    print()
    print("| function | object file | instructions (self) | share |")
    print("|---|---|---|---|")
    ranked = sorted(costs.items(), key=lambda item: -item[1])[:SHOWN_FUNCTIONS]
    for (function, obj), count in ranked:
        print("| %s | %s | %s |" % (function[:SHOWN_NAME_LENGTH], obj, share(count, total)))


# ---------------------------------------------------------------- command line

def workload_list(text):
    names = [name for name in text.split(",") if name]
    unknown = [name for name in names if name not in workloads.NAMES]
    if unknown or not names:
        raise argparse.ArgumentTypeError("choose among %s" % ",".join(workloads.NAMES))
    return names


def run_count(text):
    value = int(text)
    if value < MIN_RUNS:
        raise argparse.ArgumentTypeError("at least %d, or the medians mean little" % MIN_RUNS)
    return value


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=run_count, default=MIN_RUNS,
                        help="counted runs per side (%d)" % MIN_RUNS)
    parser.add_argument("--workdir", help="folder of the workloads, reused when complete")
    parser.add_argument("--python2", help="the Python 2.7 interpreter to run both sides")
    parser.add_argument("--module-dir", default=os.path.join(REPO, "build"),
                        help="folder holding the built module (<repo>/build)")
    parser.add_argument("--only", type=workload_list, default=list(workloads.NAMES),
                        help="comma-separated workloads (map,report,copy)")
    parser.add_argument("--profile", choices=workloads.NAMES,
                        help="profile the module on this workload instead of comparing")
    return parser.parse_args()


def log(message):
    print(message, file=sys.stderr, flush=True)


def main():
    arguments = parse_arguments()
    module_dir = os.path.abspath(arguments.module_dir)
    try:
        python2 = find_python2(arguments.python2, module_dir)
        module_file = find_module_file(python2, module_dir)
        if arguments.workdir:
            workdir = os.path.abspath(arguments.workdir)
            os.makedirs(workdir, exist_ok=True)
        else:
            workdir = tempfile.mkdtemp(prefix="pelorim-bench-")
        log("work folder %s (kept: pass it as --workdir to reuse the workloads)" % workdir)
        log("module %s, interpreter %s" % (module_file, python2))
        # Both sides get the same environment, so neither pays for a path the other lacks.
        launcher = Launcher(dict(os.environ, PYTHONPATH=module_dir), find_gnu_time())
        if arguments.profile:
            profile(launcher, arguments.profile, python2, workdir, log)
            return 0
        sides = [Side("module", [python2, "-c", "import pelorim"]),
                 Side("script", [python2, TWIN_RUNNER])]
        measurements = []
        for name in arguments.only:
            workload = workloads.prepare(workdir, name, 1, log)
            measurements.append(measure(launcher, workload, sides, arguments.runs, log))
    except (BenchmarkFailure, workloads.ForeignFolder) as failure:
        print("benchmark failed: %s" % failure, file=sys.stderr)
        return 1
    print_report(measurements, arguments.runs, python2, workdir)
    return 0 if all(measurement.same_output for measurement in measurements) else 1


if __name__ == "__main__":
    sys.exit(main())
