"""Benchmark of the pelorim module against the plain job (bench/plain_job.py), the job as a
user would run it without the module, and against its twin, job/restore.py, which reads
CRLF line ends as LF and refuses earlier names that leave the target folder, as the module does.

    python3 bench/compare.py [--runs N] [--only map,report,copy] [--readme README.md]
                             [--workdir DIR] [--module-dir BUILD] [--python2 PATH]
    python3 bench/compare.py --profile WORKLOAD [--workdir DIR] [--module-dir BUILD] [--python2 PATH]

All three run in the same Python 2.7 interpreter on the same folders, in turn, with stdout
going to /dev/null; the target folder is emptied between runs, outside the timing. Per child it
takes the wall time around spawn and wait, the CPU time that the kernel accounts to that child
(wait4), and its peak RSS as GNU time reports it (see find_gnu_time). Then each runs once under
callgrind on a tenth of the workload, for instruction counts and the module's own share of its
instructions (the module's object file, against libpython, libc, ...). It prints Markdown tables
of the module's ratios to the plain job and to the twin; --readme also writes them into that
file, between its two benchmark markers.

The interpreter is the one the build chose (BUILD/host_python), unless --python2 names another.

It exits 0 even when a target is missed, since it measures rather than tests; it exits 1 when a
run fails, leaves the wrong number of copies, or the three print different output. --profile
runs the module once under callgrind on a tenth of the workload and prints the instructions
spent in each object file and the functions that spend most.

The workloads are made once in the work folder (a new temporary folder unless --workdir names
one) and reused by later runs given the same --workdir.
"""
import argparse
import datetime
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass

sys.dont_write_bytecode = True  # running the benchmark leaves no cache files in the tree
import callgrind  # noqa: E402
import workloads  # noqa: E402

BENCH = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(BENCH)
PLAIN_JOB = os.path.join(BENCH, "plain_job.py")
TWIN = os.path.join(REPO, "job", "restore.py")

OWN_SHARE_TARGET = 0.05
RSS_SLACK_MIB = 2.0
MIN_RUNS = 5
PROFILE_DIVISOR = 10
STDERR_TAIL_LINES = 15
README_BEGIN = "<!-- benchmark: begin (written by bench/compare.py --readme) -->"
README_END = "<!-- benchmark: end -->"


class BenchmarkFailure(Exception):
    """A run that failed or misbehaved: the comparison would mean nothing."""


# ---------------------------------------------------------------- finding the tools

def is_python27(path):
    try:
        return subprocess.run(
            [path, "-c", "import sys; sys.exit(sys.version_info[:2] != (2, 7))"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
    except OSError:
        return False


def find_python2(given, module_dir):
    """The interpreter named by --python2, else the one the build chose."""
    if given:
        python2, source = given, "--python2"
    else:
        host_python = os.path.join(module_dir, "host_python")
        if not os.path.isfile(host_python):
            raise BenchmarkFailure("%s is missing: build first (cmake -S %s -B %s) or give "
                                   "--python2" % (host_python, REPO, module_dir))
        with open(host_python, encoding="utf-8") as recorded:
            python2, source = recorded.read().strip(), host_python
    # posix_spawn takes a path, not a name to look up on PATH.
    resolved = shutil.which(python2)
    if not resolved or not is_python27(resolved):
        raise BenchmarkFailure("%s (from %s) is not a Python 2.7 interpreter that runs"
                               % (python2, source))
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


# ---------------------------------------------------------------- the three sides

@dataclass(frozen=True)
class Side:
    label: str
    argv_before_folders: list


def sides_of(python2):
    """The module first: every ratio is the module's to one of the others."""
    return [Side("module", [python2, "-c", "import pelorim"]),
            Side("plain job", [python2, PLAIN_JOB]),
            Side("twin", [python2, TWIN])]


def file_label(side):
    return side.label.replace(" ", "-")


def run_checked(launcher, side, workload, stdout_path, wrapped=lambda argv: argv):
    argv = wrapped(side.argv_before_folders + [workload.src, workload.dst])
    stderr_path = os.path.join(workload.folder, "stderr-%s.txt" % file_label(side))
    rss_path = os.path.join(workload.folder, "rss-%s.txt" % file_label(side))
    code, sample = launcher.run(argv, stdout_path, stderr_path, rss_path)
    copies = empty_folder(workload.dst)
    if code != 0:
        raise BenchmarkFailure("%s on %s exited %d; its stderr ends with:\n%s"
                               % (side.label, workload.name, code, tail(stderr_path)))
    if copies != workload.expected_copies:
        raise BenchmarkFailure("%s on %s left %d copies in the target folder, not %d"
                               % (side.label, workload.name, copies, workload.expected_copies))
    return sample


def first_difference(module_path, other_path, other_label):
    with open(module_path, "rb") as module_out, open(other_path, "rb") as other_out:
        module_lines, other_lines = module_out.read().splitlines(), other_out.read().splitlines()
    for number, (module_line, other_line) in enumerate(zip(module_lines, other_lines), 1):
        if module_line != other_line:
            return "line %d: module %r, %s %r" % (number, module_line, other_label, other_line)
    if len(module_lines) != len(other_lines):
        return "module printed %d lines, %s %d" % (len(module_lines), other_label, len(other_lines))
    return "line ends differ from the %s's" % other_label


# ---------------------------------------------------------------- measuring a workload

@dataclass
class Measurement:
    workload: workloads.Workload
    rounds: list        # one Sample per side, module first, per counted round
    differences: list   # how the others' stdout differs from the module's; empty when alike
    instructions: list  # callgrind.Costs per side, module first, on a tenth of the workload
    instructions_contents: str


def time_sides(launcher, workload, sides, runs, log):
    """Returns the counted rounds and the differences in stdout."""
    empty_folder(workload.dst)
    # The warm-up round fills the page cache; its output is kept for the one comparison.
    outputs = []
    for side in sides:
        path = os.path.join(workload.folder, "stdout-%s.txt" % file_label(side))
        run_checked(launcher, side, workload, path)
        outputs.append(path)
    differences = []
    for side, path in zip(sides[1:], outputs[1:]):
        with open(outputs[0], "rb") as module_out, open(path, "rb") as other_out:
            if module_out.read() != other_out.read():
                differences.append(first_difference(outputs[0], path, side.label))
    rounds = []
    for run in range(1, runs + 1):
        log("%s: run %d of %d" % (workload.name, run, runs))
        rounds.append([run_checked(launcher, side, workload, os.devnull) for side in sides])
    return rounds, differences


def count_instructions(launcher, workload, sides, log):
    """Each side once under callgrind; the Costs in the order of `sides`."""
    counted = []
    for side in sides:
        out_file = os.path.join(workload.folder, "callgrind-%s.out" % file_label(side))
        log("%s: %s under callgrind (%s) ..."
            % (workload.name, side.label, workloads.contents(workload)))
        run_checked(launcher, side, workload, os.devnull,
                    lambda argv: callgrind.metered(argv, out_file))
        counted.append(callgrind.read_costs(out_file))
    return counted


def measure(launcher, workdir, name, sides, runs, log):
    workload = workloads.prepare(workdir, name, 1, log)
    rounds, differences = time_sides(launcher, workload, sides, runs, log)
    tenth = workloads.prepare(os.path.join(workdir, "profile"), name, PROFILE_DIVISOR, log)
    instructions = count_instructions(launcher, tenth, sides, log)
    return Measurement(workload, rounds, differences, instructions, workloads.contents(tenth))


# ---------------------------------------------------------------- the tables

def mib(kib):
    return kib / 1024.0


def verdict(holds):
    return "yes" if holds else "**no**"


def millions(count):
    return "{:,.0f} M".format(count / 1e6)


@dataclass(frozen=True)
class Ratios:
    """The module against the side at `index` over the counted rounds."""
    wall: list
    cpu: float
    instructions: str

    @classmethod
    def of(cls, measurement, index):
        rounds = measurement.rounds
        module_count = measurement.instructions[0].total
        other_count = measurement.instructions[index].total
        return cls([each[0].wall / each[index].wall for each in rounds],
                   statistics.median(each[0].cpu / each[index].cpu for each in rounds),
                   "%s / %s = %.3f" % (millions(module_count), millions(other_count),
                                       module_count / other_count))


def median_wall(measurement, index):
    return "%.3f s" % statistics.median(each[index].wall for each in measurement.rounds)


def peak_rss(measurement, index):
    return mib(max(each[index].peak_rss_kib for each in measurement.rounds))


def ratio_cells(ratios):
    return ["%.3f" % statistics.median(ratios.wall),
            "%.2f-%.2f" % (min(ratios.wall), max(ratios.wall)),
            "%.3f" % ratios.cpu, ratios.instructions]


PLAIN_HEADER = [
    "workload", "wall module / plain job", "range", "CPU module / plain job",
    "instructions module / plain job", "module's own share", "<= 5 %", "wall module",
    "wall plain job", "peak RSS module / plain job", "within 2 MiB",
]
TWIN_HEADER = [
    "workload", "wall module / twin", "range", "CPU module / twin", "instructions module / twin",
    "wall twin", "peak RSS twin",
]


def plain_row(measurement, module_object):
    own = measurement.instructions[0].share_of(module_object)
    module_rss, plain_rss = peak_rss(measurement, 0), peak_rss(measurement, 1)
    return ([measurement.workload.name] + ratio_cells(Ratios.of(measurement, 1))
            + ["%.1f %%" % (100 * own), verdict(own <= OWN_SHARE_TARGET),
               median_wall(measurement, 0), median_wall(measurement, 1),
               "%.1f / %.1f MiB" % (module_rss, plain_rss),
               verdict(module_rss <= plain_rss + RSS_SLACK_MIB)])


def twin_row(measurement):
    return ([measurement.workload.name] + ratio_cells(Ratios.of(measurement, 2))
            + [median_wall(measurement, 2), "%.1f MiB" % peak_rss(measurement, 2)])


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    return lines + ["| " + " | ".join(row) + " |" for row in rows]


def report(measurements, runs, command, python2, module_object):
    """The report's lines: what ran, the two tables, and what each workload held."""
    lines = [
        "`%s`, %s, nproc %s, Python %s"
        % (command, datetime.datetime.now().strftime("%Y-%m-%d %H:%M"), nproc(),
           python2_version(python2)),
        "",
        "Wall and CPU time: %d counted runs per side after one warm-up round, the module, the "
        "plain job and the twin in turn; ratios and times are medians, peak RSS the maximum over "
        "the counted runs. Instructions: one callgrind run per side on a tenth of the workload; "
        "the module's own share is that of %s among the module's instructions."
        % (runs, module_object),
        "",
        "Against the plain job, `bench/plain_job.py`, the job as a user would run it without "
        "the module:",
        "",
    ]
    lines += table(PLAIN_HEADER, [plain_row(each, module_object) for each in measurements])
    lines += ["", "Against the twin, `job/restore.py`, which like the module reads CRLF line ends "
              "as LF and refuses earlier names that leave the target folder:", ""]
    lines += table(TWIN_HEADER, [twin_row(each) for each in measurements])
    lines.append("")
    for each in measurements:
        output = ("; ".join("stdout DIFFERS (%s)" % difference for difference in each.differences)
                  or "identical stdout on all three")
        lines.append("- %s: %s (instructions on %s); %s"
                     % (each.workload.name, workloads.contents(each.workload),
                        each.instructions_contents, output))
    return lines


def write_into_readme(path, lines):
    """Replaces what stands between the benchmark markers of `path` with `lines`."""
    with open(path, encoding="utf-8") as readme:
        text = readme.read()
    begin, end = text.find(README_BEGIN), text.find(README_END)
    if begin < 0 or end < begin:
        raise BenchmarkFailure("%s has no lines %r and %r to write between"
                               % (path, README_BEGIN, README_END))
    start = begin + len(README_BEGIN)
    with open(path, "w", encoding="utf-8") as readme:
        readme.write(text[:start] + "\n" + "\n".join(lines) + "\n" + text[end:])


# ---------------------------------------------------------------- the profile

def profile(launcher, name, python2, workdir, module_object, log):
    workload = workloads.prepare(os.path.join(workdir, "profile"), name, PROFILE_DIVISOR, log)
    empty_folder(workload.dst)
    out_file = os.path.join(workload.folder, "callgrind.out")
    log("profiling the module on %s (%s) ..." % (name, workloads.contents(workload)))
    run_checked(launcher, sides_of(python2)[0], workload, os.devnull,
                lambda argv: callgrind.metered(argv, out_file))
    costs = callgrind.read_costs(out_file)
    print("callgrind profile of `import pelorim` on %s: %s; %s instructions, %.1f%% of them in "
          "%s; data in %s" % (name, workloads.contents(workload), "{:,}".format(costs.total),
                              100 * costs.share_of(module_object), module_object, out_file))
    print()
    callgrind.print_profile(costs, module_object)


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
    parser.add_argument("--module-dir", default=os.path.join(REPO, "build"),
                        help="the build folder holding pelorim.so and host_python (<repo>/build)")
    parser.add_argument("--python2", help="the Python 2.7 interpreter to run every side, "
                                          "instead of the build's")
    parser.add_argument("--only", type=workload_list, default=list(workloads.NAMES),
                        help="comma-separated workloads (map,report,copy)")
    parser.add_argument("--readme", help="also write the tables into this file, between its "
                                         "benchmark markers")
    parser.add_argument("--profile", choices=workloads.NAMES,
                        help="profile the module on this workload instead of comparing")
    return parser.parse_args()


def shown_command(arguments):
    """The command as the report shows it: without this machine's folders."""
    words = ["python3", "bench/compare.py", "--runs", str(arguments.runs)]
    if arguments.only != list(workloads.NAMES):
        words += ["--only", ",".join(arguments.only)]
    if arguments.readme:
        words += ["--readme", os.path.basename(arguments.readme)]
    return " ".join(words)


def log(message):
    print(message, file=sys.stderr, flush=True)


def main():
    arguments = parse_arguments()
    module_dir = os.path.abspath(arguments.module_dir)
    try:
        python2 = find_python2(arguments.python2, module_dir)
        module_file = find_module_file(python2, module_dir)
        module_object = os.path.basename(module_file)
        callgrind.tools()
        if arguments.workdir:
            workdir = os.path.abspath(arguments.workdir)
            os.makedirs(workdir, exist_ok=True)
        else:
            workdir = tempfile.mkdtemp(prefix="pelorim-bench-")
        log("work folder %s (kept: pass it as --workdir to reuse the workloads)" % workdir)
        log("module %s, interpreter %s" % (module_file, python2))
        # Every side gets the same environment, so none pays for a path another lacks.
        launcher = Launcher(dict(os.environ, PYTHONPATH=module_dir), find_gnu_time())
        if arguments.profile:
            profile(launcher, arguments.profile, python2, workdir, module_object, log)
            return 0
        sides = sides_of(python2)
        measurements = [measure(launcher, workdir, name, sides, arguments.runs, log)
                        for name in arguments.only]
        lines = report(measurements, arguments.runs, shown_command(arguments), python2,
                       module_object)
        alike = not any(each.differences for each in measurements)
        if arguments.readme and alike:
            write_into_readme(arguments.readme, lines)
            log("written into %s" % arguments.readme)
    except (BenchmarkFailure, callgrind.MissingTool, workloads.ForeignFolder) as failure:
        print("benchmark failed: %s" % failure, file=sys.stderr)
        return 1
    print("\n".join(lines))
    if not alike and arguments.readme:
        log("%s left as it was: the outputs differ" % arguments.readme)
    return 0 if alike else 1


if __name__ == "__main__":
    sys.exit(main())
