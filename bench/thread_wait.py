"""The longest wait of an importer's thread: a thread that wakes every millisecond runs beside
the module and beside the plain job (tests/harness/waiting_thread.py), and records the longest
time between two of its wakes, from the job's first statement to its last. The plain job is
the bound: the interpreter hands its lock to other threads at every check interval, and holds
it through the one readlines call and the collector's passes, as the module does.
"""
import os
import statistics
from dataclasses import dataclass

from child import empty_folder, tail

HERE = os.path.dirname(os.path.abspath(__file__))
WAITING_THREAD = os.path.join(os.path.dirname(HERE), "tests", "harness", "waiting_thread.py")
PLAIN_JOB = os.path.join(HERE, "plain_job.py")


class WaitFailure(Exception):
    """A run beside the waiting thread failed."""


@dataclass
class Waits:
    """One side's runs: (longest wait, job time) in seconds, per counted run."""
    label: str
    runs: list

    def median_wait(self):
        return statistics.median(longest for longest, _ in self.runs)

    def median_time(self):
        return statistics.median(total for _, total in self.runs)


def run_beside(launcher, label, python2, target, workload):
    result = os.path.join(workload.folder, "waited-%s.txt" % label.replace(" ", "-"))
    stderr = os.path.join(workload.folder, "stderr-%s.txt" % label.replace(" ", "-"))
    rss = os.path.join(workload.folder, "rss-%s.txt" % label.replace(" ", "-"))
    argv = [python2, WAITING_THREAD, result, target, workload.src, workload.dst]
    code, _ = launcher.run(argv, os.devnull, stderr, rss)
    if code != 0:
        raise WaitFailure("%s beside the waiting thread exited %d; its stderr ends with:\n%s"
                          % (label, code, tail(stderr)))
    copies = empty_folder(workload.dst)
    if copies != workload.expected_copies:
        raise WaitFailure("%s left %d copies in the target folder, not %d"
                          % (label, copies, workload.expected_copies))
    with open(result, encoding="ascii") as figures:
        longest, total = (float(figure) for figure in figures.read().split())
    return longest, total


def measure_waits(launcher, python2, module_dir, workload, runs, log):
    """Waits of the module and of the plain job, in turn, after one warm-up round."""
    sides = [Waits("module", []), Waits("plain job", [])]
    targets = [module_dir, PLAIN_JOB]
    empty_folder(workload.dst)
    for run in range(runs + 1):
        log("%s: %s" % (workload.name, "warm-up round" if run == 0 else
                        "run %d of %d beside the waiting thread" % (run, runs)))
        for side, target in zip(sides, targets):
            waited = run_beside(launcher, side.label, python2, target, workload)
            if run:
                side.runs.append(waited)
    return sides
