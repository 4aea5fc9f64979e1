"""The Ctrl-C delay: how long a side takes to end after a SIGINT that reaches it while it reads
the rename file into its name map, from the signal to the end of its process.

Each side first runs uncut a few times; the median CPU time of those runs sets its mark. Each
interrupted run then polls the child's CPU time and sends SIGINT once it passes the fraction
MARK_FRACTION of that mark, which lies inside the rename-file loops (statement lines 20, 23
and 24) on either side: they take three quarters of the run, the reading before them and the freeing
at exit less than a fifth each. A mark in CPU time rather than in wall time holds however busy the shared
machine is. The statement line in the side's traceback shows where the interrupt was raised;
for the plain job, which raises it within a few bytecodes of the signal, it must be one of the
loops' lines, or the mark missed them.
"""
import os
import re
import signal
import statistics
import time
from dataclasses import dataclass

from child import empty_folder, tail

# The list of split records, the loop over them and its body, which stores each into the map.
RENAME_FILE_LOOP_LINES = (20, 23, 24)
MARK_FRACTION = 0.45
UNCUT_RUNS = 3
POLL_SECONDS = 0.002
INTERRUPTED_STATUS = 1
# The job's own entry: the module's failure exit names "init pelorim", the plain job's frame is
# the script's "<module>"; the last such entry is the job's, after the "-c" command's.
JOB_ENTRY = re.compile(r'^  File "[^"]*", line (\d+), in (?:<module>|init pelorim)$', re.M)
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


class InterruptFailure(Exception):
    """A run that did not end as a Ctrl-C must end it, or ended before the signal."""


@dataclass(frozen=True)
class Interrupted:
    delay: float        # seconds from the signal to the end of the process
    cpu_at_signal: float
    line: int           # the job's statement line where KeyboardInterrupt was raised


@dataclass
class Delays:
    """One side's interrupted runs."""
    label: str
    uncut_cpu: float    # the median CPU time of its uncut runs
    runs: list          # an Interrupted per counted run

    def median(self):
        return statistics.median(each.delay for each in self.runs)

    def lines(self):
        return sorted(set(each.line for each in self.runs))


def spawn(env, argv, stdout_path, stderr_path):
    """Starts `argv` with SIGINT at its default action, so that Python installs its
    KeyboardInterrupt handler: a shell's background job, as this benchmark may be, passes
    SIGINT on ignored, and Python then leaves it ignored."""
    actions = [
        (os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
        (os.POSIX_SPAWN_OPEN, 1, stdout_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644),
        (os.POSIX_SPAWN_OPEN, 2, stderr_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644),
    ]
    return os.posix_spawn(argv[0], argv, env, file_actions=actions, setsigdef=(signal.SIGINT,))


def cpu_seconds(pid):
    """The CPU time the kernel has accounted to `pid` so far, user and system."""
    with open("/proc/%d/stat" % pid, encoding="ascii") as stat:
        # The command name stands in parentheses and may hold spaces; utime and stime are the
        # 12th and 13th fields after it.
        fields = stat.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def run_uncut(env, label, argv, stderr_path):
    """Runs `argv` to its end and returns its CPU time."""
    pid = spawn(env, argv, os.devnull, stderr_path)
    _, status, usage = os.wait4(pid, 0)
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        raise InterruptFailure("%s, uncut, exited %d; its stderr ends with:\n%s"
                               % (label, code, tail(stderr_path)))
    return usage.ru_utime + usage.ru_stime


def job_line(stderr_path):
    with open(stderr_path, encoding="utf-8", errors="replace") as text:
        entries = JOB_ENTRY.findall(text.read())
    return int(entries[-1]) if entries else 0


def run_interrupted(env, label, argv, stderr_path, mark):
    """Runs `argv`, sends SIGINT once its CPU time passes `mark`, and times its end."""
    pid = spawn(env, argv, os.devnull, stderr_path)
    while True:
        ended, status = os.waitpid(pid, os.WNOHANG)
        if ended:
            raise InterruptFailure("%s ended (status %d) before its CPU time reached %.2f s"
                                   % (argv[-3:], os.waitstatus_to_exitcode(status), mark))
        reached = cpu_seconds(pid)
        if reached >= mark:
            break
        time.sleep(POLL_SECONDS)
    signalled = time.perf_counter()
    os.kill(pid, signal.SIGINT)
    _, status = os.waitpid(pid, 0)
    delay = time.perf_counter() - signalled
    code = os.waitstatus_to_exitcode(status)
    with open(stderr_path, encoding="utf-8", errors="replace") as text:
        interrupted = "KeyboardInterrupt" in text.read()
    if code != INTERRUPTED_STATUS or not interrupted:
        raise InterruptFailure("%s, interrupted, exited %d%s; its stderr ends with:\n%s"
                               % (label, code, "" if interrupted else
                                  " without KeyboardInterrupt", tail(stderr_path)))
    return Interrupted(delay, reached, job_line(stderr_path))


def measure_delays(env, workload, sides, runs, log):
    """A Delays per side of `sides` (label and argv before the folders), in their order."""
    def argv_of(side):
        return side.argv_before_folders + [workload.src, workload.dst]

    def stderr_of(side):
        return os.path.join(workload.folder, "stderr-%s.txt" % side.label.replace(" ", "-"))

    empty_folder(workload.dst)
    uncut = {side.label: [] for side in sides}
    for run in range(UNCUT_RUNS):
        for side in sides:
            log("%s: %s uncut, run %d of %d" % (workload.name, side.label, run + 1, UNCUT_RUNS))
            uncut[side.label].append(run_uncut(env, side.label, argv_of(side), stderr_of(side)))
            copies = empty_folder(workload.dst)
            if copies != workload.expected_copies:
                raise InterruptFailure("%s, uncut, left %d copies in the target folder, not %d"
                                       % (side.label, copies, workload.expected_copies))
    delays = [Delays(side.label, statistics.median(uncut[side.label]), []) for side in sides]
    for run in range(1, runs + 1):
        log("%s: interrupted run %d of %d" % (workload.name, run, runs))
        for side, measured in zip(sides, delays):
            mark = MARK_FRACTION * measured.uncut_cpu
            measured.runs.append(run_interrupted(env, side.label, argv_of(side), stderr_of(side),
                                                 mark))
            empty_folder(workload.dst)
    return delays
