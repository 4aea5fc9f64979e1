"""Running one child of the benchmark: its wall time, the CPU time the kernel accounts to it,
and its own peak RSS."""
import os
import shutil
import time
from dataclasses import dataclass

STDERR_TAIL_LINES = 15


@dataclass(frozen=True)
class Sample:
    wall: float
    cpu: float
    peak_rss_kib: int
    space_bytes: int = None  # what the run took of its file system's free space, where measured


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
