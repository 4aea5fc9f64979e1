"""Benchmark of the pelorim module against the plain job (bench/plain_job.py), the job as a
user would run it without the module, and against its twin, job/restore.py, which reads
CRLF line ends as LF and checks earlier names before a copy, as the module does.

    python3 bench/compare.py [--runs N] [--only map,report,copy,rerun,big,clone,durable,move,interrupt,wait]
                             [--readme [FILE]] [--workdir DIR] [--module-dir BUILD]
                             [--python2 PATH]
    python3 bench/compare.py --profile WORKLOAD [--workdir DIR] [--module-dir BUILD] [--python2 PATH]

All three run in the same Python 2.7 interpreter on the same folders, in turn, with stdout
going to /dev/null. Between runs, outside the timing, the target folder is emptied, or on rerun
checked to hold exactly the restored pictures it started with. Per child it takes the wall time
around spawn and wait, the CPU time that the kernel accounts to that child (wait4), and its peak
RSS as GNU time reports it (see find_gnu_time). Then each runs once under callgrind on a tenth
of the workload, for instruction counts and the module's own share of its instructions (the
module's object file, against libpython, libc, ...). The clone workload runs on an XFS image
with reflinks (bench/loop_image.py), mounted for it and unmounted after; each of its runs also
measures the space it takes, the file system's free space before and after, each after a sync.
Where the image cannot be made or mounted, the report says why and clone is skipped. On the
interrupt workload it measures instead how long the module and the plain job take to end after
a SIGINT (bench/interrupt.py). "durable" runs the pelorim-restore command as a user runs it,
durable by default, on the folders of big and copy, against the plain job followed by sync and
the plain job alone, each run after a sync. "move" moves the pictures of copy back to their
earlier names in their own folder, the module with PELORIM_MOVE against a plain Python 2.7 loop
of os.rename over the same pairs (bench/rename_loop.py) and against the plain job, which copies
them beside; before each run, outside the timing, the folder is laid out afresh, each picture a
hard link to copy's (which makes the layout cheap and changes none of the timed calls). It
prints Markdown tables of the module's ratios to
the plain job and to the twin, of the space clone takes, of the durable restores, of the
longest wait of a thread beside each on the wait workload (bench/thread_wait.py) and of the
Ctrl-C delays; --readme also writes them into docs/benchmark.md (or the FILE it names), between
its two benchmark markers.

The interpreter is the one the build chose (BUILD/host_python), unless --python2 names another.

It exits 0 even when a target is missed, since it measures rather than tests; it exits 1 when a
run fails, leaves the wrong target folder, an interrupted run does not end with
KeyboardInterrupt, or the three print different output. --profile runs the module once under
callgrind on a tenth of the workload and prints the instructions spent in each object file and
the functions that spend most.

The workloads are made once in the work folder (a new temporary folder unless --workdir names
one) and reused by later runs given the same --workdir.
"""
import argparse
import dataclasses
import datetime
import os
import shutil
import subprocess
import sys
import tempfile
from dataclasses import dataclass

sys.dont_write_bytecode = True  # running the benchmark leaves no cache files in the tree
import callgrind  # noqa: E402
from child import Launcher, empty_folder, tail  # noqa: E402
import interrupt  # noqa: E402
import loop_image  # noqa: E402
import tables  # noqa: E402
import thread_wait  # noqa: E402
import workloads  # noqa: E402

BENCH = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(BENCH)
# Where --readme writes the tables unless it names another file.
BENCHMARK_DOC = os.path.join(REPO, "docs", "benchmark.md")
PLAIN_JOB = os.path.join(BENCH, "plain_job.py")
LAUNCHER = os.path.join(REPO, "launcher")
# The twin, job/restore.py, runs with the helper of its line 32, as the test suites run it.
TWIN = os.path.join(REPO, "tests", "harness", "twin.py")

MIN_RUNS = 5
PROFILE_DIVISOR = 10
INTERRUPT = "interrupt"
CLONE = "clone"
# The command's durable restore, measured on the folders of these workloads.
DURABLE = "durable"
DURABLE_WORKLOADS = ("big", "copy")
# The moves back in place, measured on the pictures of this workload.
MOVE = "move"
MOVE_WORKLOAD = "copy"
RENAME_LOOP = os.path.join(BENCH, "rename_loop.py")
# What --only chooses among: the workloads, the durable restores of two of them and the moves.
WAIT = "wait"
MEASURES = (tuple(name for name in workloads.NAMES if name not in (INTERRUPT, WAIT)) +
            (DURABLE, MOVE, INTERRUPT, WAIT))
# The workloads run to their end on all three sides, timed and counted.
COMPARED = tuple(name for name in workloads.NAMES if name not in (INTERRUPT, WAIT))
# The pelorim-restore command, as tools/pelorim-restore and the installed script run it.
COMMAND = ("import sys; from pelorim_restore.command import main; "
           "sys.exit(main(prog='pelorim-restore'))")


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


def prepare_target(workload):
    """The target folder as each run of `workload` starts from it."""
    empty_folder(workload.dst)
    if workload.starts_restored:
        workloads.lay_out_restored(workload)


def check_target(side, workload):
    """Fails unless the run left what it should; readies the target folder for the next run."""
    if workload.starts_restored:
        difference = workloads.unlike_restored(workload)
        if difference:
            raise BenchmarkFailure("%s on %s changed the restored pictures: %s"
                                   % (side.label, workload.name, difference))
        return
    copies = empty_folder(workload.dst)
    if copies != workload.expected_copies:
        raise BenchmarkFailure("%s on %s left %d copies in the target folder, not %d"
                               % (side.label, workload.name, copies, workload.expected_copies))


def run_checked(launcher, side, workload, stdout_path, wrapped=lambda argv: argv):
    argv = wrapped(side.argv_before_folders + [workload.src, workload.dst])
    stderr_path = os.path.join(workload.folder, "stderr-%s.txt" % file_label(side))
    rss_path = os.path.join(workload.folder, "rss-%s.txt" % file_label(side))
    if workload.measures_space:
        free_before = loop_image.free_bytes(workload.dst)
    elif workload.synced:
        os.sync()
    code, sample = launcher.run(argv, stdout_path, stderr_path, rss_path)
    if code != 0:
        raise BenchmarkFailure("%s on %s exited %d; its stderr ends with:\n%s"
                               % (side.label, workload.name, code, tail(stderr_path)))
    if workload.measures_space:
        sample = dataclasses.replace(
            sample, space_bytes=free_before - loop_image.free_bytes(workload.dst))
    check_target(side, workload)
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
    prepare_target(workload)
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
    prepare_target(workload)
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


def measure_clone(launcher, workdir, sides, runs, log):
    """The clone workload, measured as any other but with its folders on the XFS image: its
    Measurement and None, or None and the reason where this machine cannot give the image."""
    try:
        with loop_image.mounted(workdir, log) as mount_point:
            return measure(launcher, mount_point, CLONE, sides, runs, log), None
    except loop_image.Unavailable as reason:
        log("%s skipped: %s" % (CLONE, reason))
        return None, str(reason)


@dataclass
class Durability:
    workload: workloads.Workload
    rounds: list       # one Sample per durable side, the command first, per counted round
    differences: list  # how the others' stdout differs from the command's


def durable_sides(python2):
    """The command first: its ratio is to the plain job followed by sync."""
    return [Side("command", [python2, "-c", COMMAND]),
            # sh runs the plain job with the folders that follow, then sync if it succeeded.
            Side("plain job then sync", ["/bin/sh", "-c", '"$0" "$@" && exec sync',
                                         python2, PLAIN_JOB]),
            Side("plain job", [python2, PLAIN_JOB])]


def measure_durability(env, gnu_time, workdir, python2, runs, log):
    """The command's durable restores of DURABLE_WORKLOADS, every side given the launcher's
    folder on its path, each run started after a sync."""
    launcher = Launcher(dict(env, PYTHONPATH=os.pathsep.join([LAUNCHER, env["PYTHONPATH"]])),
                        gnu_time)
    measured = []
    for name in DURABLE_WORKLOADS:
        workload = dataclasses.replace(workloads.prepare(workdir, name, 1, log), synced=True)
        log("%s: durable restores ..." % name)
        rounds, differences = time_sides(launcher, workload, durable_sides(python2), runs, log)
        measured.append(Durability(workload, rounds, differences))
    return measured


@dataclass
class Moves:
    workload: workloads.Workload  # whose pictures are moved
    rounds: list       # one Sample per moving side, the module first, per counted round
    differences: list  # how the plain job's stdout differs from the module's


def moving_sides(python2):
    """The module first: its ratios are to the os.rename loop and to the plain job."""
    return [Side("module", [python2, "-c", "import pelorim"]),
            Side("os.rename loop", [python2, RENAME_LOOP]),
            Side("plain job", [python2, PLAIN_JOB])]


def lay_out_moves(workload, folder):
    """The folder as each move starts from it: every entry of the workload's source folder."""
    empty_folder(folder)
    for entry in os.scandir(workload.src):
        os.link(entry.path, os.path.join(folder, entry.name))


def check_moved(side, workload, folder):
    """Fails unless every picture stands under its earlier name, and under its current name
    only where the side copies."""
    restored = workloads.restored_names(workload)
    names = set(os.listdir(folder))
    copies = side.label == "plain job"
    missing = set(restored) - names
    kept = set(restored.values()) & names
    if missing or (len(kept) != len(restored) if copies else kept):
        raise BenchmarkFailure("%s on %s left %d earlier names missing and %d current names"
                               % (side.label, MOVE, len(missing), len(kept)))


def measure_moves(env, gnu_time, workdir, python2, runs, log):
    workload = workloads.prepare(workdir, MOVE_WORKLOAD, 1, log)
    folder = os.path.join(workdir, MOVE)
    os.makedirs(folder, exist_ok=True)
    launcher = Launcher(dict(env, PELORIM_MOVE="1"), gnu_time)
    sides = moving_sides(python2)

    def run(side, stdout_path):
        lay_out_moves(workload, folder)
        stderr_path = os.path.join(workdir, "stderr-move-%s.txt" % file_label(side))
        rss_path = os.path.join(workdir, "rss-move-%s.txt" % file_label(side))
        code, sample = launcher.run(side.argv_before_folders + [folder, folder], stdout_path,
                                    stderr_path, rss_path)
        if code != 0:
            raise BenchmarkFailure("%s on %s exited %d; its stderr ends with:\n%s"
                                   % (side.label, MOVE, code, tail(stderr_path)))
        check_moved(side, workload, folder)
        return sample

    log("%s: the pictures of %s moved back in their folder ..." % (MOVE, MOVE_WORKLOAD))
    outputs = [os.path.join(workdir, "stdout-move-%s.txt" % file_label(side)) for side in sides]
    for side, path in zip(sides, outputs):
        run(side, path)
    differences = []
    with open(outputs[0], "rb") as module_out, open(outputs[2], "rb") as plain_out:
        if module_out.read() != plain_out.read():
            differences.append(first_difference(outputs[0], outputs[2], sides[2].label))
    rounds = []
    for number in range(1, runs + 1):
        log("%s: run %d of %d" % (MOVE, number, runs))
        rounds.append([run(side, os.devnull) for side in sides])
    empty_folder(folder)
    return Moves(workload, rounds, differences)


def measure_interruption(launcher, workdir, sides, runs, log):
    """The interrupt workload and the Delays of the module and the plain job."""
    workload = workloads.prepare(workdir, INTERRUPT, 1, log)
    delays = interrupt.measure_delays(launcher.env, workload, sides[:2], runs, log)
    plain = delays[1]
    outside = [line for line in plain.lines() if line not in interrupt.RENAME_FILE_LOOP_LINES]
    if outside:
        raise BenchmarkFailure("the plain job was interrupted at line %s, outside the "
                               "rename-file loops: the mark missed them"
                               % ", ".join(map(str, outside)))
    return workload, delays


# ---------------------------------------------------------------- the profile

def profile(launcher, name, python2, workdir, module_object, log):
    workload = workloads.prepare(os.path.join(workdir, "profile"), name, PROFILE_DIVISOR, log)
    prepare_target(workload)
    out_file = os.path.join(workload.folder, "callgrind.out")
    log("profiling the module on %s (%s) ..." % (name, workloads.contents(workload)))
    run_checked(launcher, sides_of(python2)[0], workload, os.devnull,
                lambda argv: callgrind.metered(argv, out_file))
    costs = callgrind.read_costs(out_file)
    print("callgrind profile of `import pelorim` on %s: %s; %s instructions, %.2f%% of them in "
          "%s; data in %s" % (name, workloads.contents(workload), "{:,}".format(costs.total),
                              100 * costs.share_of(module_object), module_object, out_file))
    print()
    callgrind.print_profile(costs, module_object)


# ---------------------------------------------------------------- command line

def workload_list(text):
    names = [name for name in text.split(",") if name]
    unknown = [name for name in names if name not in MEASURES]
    if unknown or not names:
        raise argparse.ArgumentTypeError("choose among %s" % ",".join(MEASURES))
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
    parser.add_argument("--only", type=workload_list, default=list(MEASURES),
                        help="comma-separated workloads (%s)" % ",".join(MEASURES))
    parser.add_argument("--readme", nargs="?", const=BENCHMARK_DOC, metavar="FILE",
                        help="also write the tables into FILE (docs/benchmark.md), between its "
                             "benchmark markers")
    parser.add_argument("--profile", choices=[name for name in COMPARED if name != CLONE],
                        help="profile the module on this workload instead of comparing")
    return parser.parse_args()


def shown_command(arguments):
    """The command as the report shows it: without this machine's folders."""
    words = ["python3", "bench/compare.py", "--runs", str(arguments.runs)]
    if arguments.only != list(MEASURES):
        words += ["--only", ",".join(arguments.only)]
    if arguments.readme == BENCHMARK_DOC:
        words += ["--readme"]
    elif arguments.readme:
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
        if arguments.readme:
            tables.readme_around(arguments.readme)  # before the runs, which take minutes
        if arguments.workdir:
            workdir = os.path.abspath(arguments.workdir)
            os.makedirs(workdir, exist_ok=True)
        else:
            workdir = tempfile.mkdtemp(prefix="pelorim-bench-")
        log("work folder %s (kept: pass it as --workdir to reuse the workloads)" % workdir)
        log("module %s, interpreter %s" % (module_file, python2))
        # Every side gets the same environment, so none pays for a path another lacks.
        env = dict(os.environ, PYTHONPATH=module_dir)
        # The bare import then keeps its host calls: the command sets it for its own job alone.
        env.pop(tables.SYNC_VARIABLE, None)
        launcher = Launcher(env, find_gnu_time())
        if arguments.profile:
            profile(launcher, arguments.profile, python2, workdir, module_object, log)
            return 0
        sides = sides_of(python2)
        measurements, skipped = [], []
        for name in arguments.only:
            if name == CLONE:
                measured, reason = measure_clone(launcher, workdir, sides, arguments.runs, log)
                if measured:
                    measurements.append(measured)
                else:
                    skipped.append((CLONE, reason))
            elif name in COMPARED:
                measurements.append(measure(launcher, workdir, name, sides, arguments.runs, log))
        durability = (measure_durability(env, launcher.gnu_time, workdir, python2,
                                         arguments.runs, log)
                      if DURABLE in arguments.only else [])
        moves = (measure_moves(env, launcher.gnu_time, workdir, python2, arguments.runs, log)
                 if MOVE in arguments.only else None)
        interruption = (measure_interruption(launcher, workdir, sides, arguments.runs, log)
                        if INTERRUPT in arguments.only else None)
        heading = "`%s`, %s, nproc %s, Python %s" % (
            shown_command(arguments), datetime.datetime.now().strftime("%Y-%m-%d %H:%M"),
            nproc(), python2_version(python2))
        waiting = None
        if WAIT in arguments.only:
            workload = workloads.prepare(workdir, WAIT, 1, log)
            waiting = (workload, thread_wait.measure_waits(launcher, python2, module_dir,
                                                           workload, arguments.runs, log))
        lines = tables.report(measurements, interruption, arguments.runs, heading, module_object,
                              waiting, durability=durability, skipped=skipped, moves=moves)
        alike = not any(each.differences for each in measurements + durability +
                        ([moves] if moves else []))
        if arguments.readme and alike:
            tables.write_into_readme(arguments.readme, lines)
            log("written into %s" % arguments.readme)
    except (BenchmarkFailure, callgrind.MissingTool, tables.NoMarkers,
            workloads.ForeignFolder, interrupt.InterruptFailure,
            loop_image.ImageFailure, thread_wait.WaitFailure) as failure:
        print("benchmark failed: %s" % failure, file=sys.stderr)
        return 1
    print("\n".join(lines))
    if not alike and arguments.readme:
        log("%s left as it was: the outputs differ" % arguments.readme)
    return 0 if alike else 1


if __name__ == "__main__":
    sys.exit(main())
