"""Runs the restore job beside an importer's thread that wakes every millisecond, and records
the thread's longest wait: how long, at most, the job kept it from running.

    python2.7 waiting_thread.py RESULT MODULE_DIR SRC DST [RENAME_FILE]   # imports pelorim
    python2.7 waiting_thread.py RESULT SCRIPT.py SRC DST [RENAME_FILE]    # runs the script

The script (bench/plain_job.py, tests/harness/twin.py) runs as `python2.7 SCRIPT.py` would run
it, in a namespace of its own that outlives the run, so that freeing the job's data counts for
neither side. The job's stdout is left as it is. Once the job has ended, the thread is stopped
and RESULT gets one line: the longest wait and the job's own time, in seconds. A job that fails
writes nothing and fails this process.
"""
import os
import sys
import threading
import time
import __builtin__

WAKE_SECONDS = 0.001


class Waiter(threading.Thread):
    def __init__(self):
        threading.Thread.__init__(self)
        self.daemon = True
        self.longest = 0.0
        self.stopping = False

    def run(self):
        last = time.time()
        while not self.stopping:
            time.sleep(WAKE_SECONDS)
            now = time.time()
            self.longest = max(self.longest, now - last)
            last = now


def run_job(target):
    if os.path.isdir(target):
        sys.path.insert(0, target)
        import pelorim  # noqa: F401  (the import is the job)
        return None
    namespace = {'__name__': '__main__', '__file__': target, '__builtins__': __builtin__}
    sys.argv[0] = target
    execfile(target, namespace)
    return namespace


def main():
    result_path, target = sys.argv[1], sys.argv[2]
    sys.argv[1:] = sys.argv[3:]
    waiter = Waiter()
    waiter.start()
    started = time.time()
    kept = run_job(target)
    ended = time.time()
    waiter.stopping = True
    waiter.join()
    with open(result_path, 'w') as result:
        result.write('%.6f %.6f\n' % (waiter.longest, ended - started))
    del kept


main()
