"""Hostile threads: the importer's threads and callbacks pull everything out from under the job.

    python2.7 tests/reliability/test_hostile_threads.py --module-dir DIR [--runs N] [--seed S]

Each run is a child (hostile_child.py) that imports the module over a small random tree while
a thread, and the callbacks it plants in os.path.join, shutil.copy and sys.stdout, rebind and
delete the job's variables, change the lists and the dictionary it iterates, replace or
delete sys.stdout, take the module out of sys.modules and put it back, put keys into the
namespace whose comparison runs the collector or handles an exception, and send the job's
thread asynchronous exceptions, with a check interval from 1 to 100. The job may end either
way, but it must end: with its result or a Python exception, never a crash, a fatal error of
the interpreter, a sanitizer report or a hang. Run N of seed S is run N of any other pass with
that seed, so a failure is found again with the seed and the run it names.
"""
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from suite import HERE, child_trouble, main, options
from shared import PYTHON2

CHILD = os.path.join(HERE, 'hostile_child.py')
RUNS_AT_ONCE = 4
# Far beyond what a run takes under the sanitizers: a run still going then has hung.
HANG_SECONDS = 60


def add_options(parser):
    parser.add_argument('--runs', type=int, default=100, help='how many runs (default 100)')
    parser.add_argument('--seed', type=int, default=None,
                        help='the seed of the runs (default: taken from the clock, and shown)')


def write_tree(root, rng):
    """A source folder, a rename file that knows some of its pictures and a target folder
    (the source folder itself, at times) that may hold some earlier names already."""
    source = os.path.join(root, 'src')
    os.mkdir(source)
    target = source if rng.random() < 0.3 else os.path.join(root, 'dst')
    if target != source:
        os.mkdir(target)
    pictures = ['IMG_%04d.jpg' % number for number in range(rng.randint(1, 30))]
    records = ['earlier %d.jpg -> DSC_%d.jpg\n' % (number, number)
               for number in range(rng.randint(0, 2000))]
    for number, name in enumerate(pictures):
        with open(os.path.join(source, name), 'wb') as picture:
            picture.write('picture %d ' % number * rng.randint(1, 200))
        if rng.random() < 0.7:
            records.append('earlier %s -> %s\n' % (name, name))
        if rng.random() < 0.1:
            with open(os.path.join(target, 'earlier ' + name), 'wb') as taken:
                taken.write('another file')
    rng.shuffle(records)
    with open(os.path.join(source, 'rename.txt'), 'wb') as rename_file:
        rename_file.write(''.join(records))
    return source, target


def stop_hung_child(child, stacks):
    """Kills a child that has hung, with the stacks of its threads for the report where gdb
    can show them."""
    try:
        shown = subprocess.Popen(['gdb', '-p', str(child.pid), '-batch', '-ex',
                                  'thread apply all bt 30'],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        stacks.append(shown.communicate()[0])
    except OSError as missing:
        stacks.append('no stacks: gdb: %s' % missing)
    child.kill()


def run_once(seed, run):
    """What went wrong with run `run` of seed `seed`, or None."""
    rng = random.Random('%d/%d' % (seed, run))
    interval = rng.randint(1, 100)
    root = tempfile.mkdtemp(prefix='pelorim-hostile-')
    try:
        source, target = write_tree(root, rng)
        stacks = []
        command = [PYTHON2, CHILD, options.module_dir, str(rng.randrange(2 ** 31)),
                   str(interval), source, target]
        with open(os.devnull, 'wb') as nowhere:
            child = subprocess.Popen(command, stdout=nowhere, stderr=subprocess.PIPE, cwd=root)
            timer = threading.Timer(HANG_SECONDS, stop_hung_child, (child, stacks))
            timer.start()
            try:
                _, stderr = child.communicate()
            finally:
                timer.cancel()
        where = 'run %d of seed %d (check interval %d)' % (run, seed, interval)
        if stacks:
            return '%s: still running after %d s\n%s\n%s' % (where, HANG_SECONDS, stderr,
                                                             stacks[0])
        trouble = child_trouble(child.returncode, stderr, expected_statuses=(0,))
        if trouble is not None:
            return '%s: %s' % (where, trouble)
        if 'Fatal Python error' in stderr:
            return '%s: a fatal error\n%s' % (where, stderr)
        if not any(line.startswith('outcome: ') for line in stderr.splitlines()):
            return '%s: no outcome\n%s' % (where, stderr)
        return None
    finally:
        shutil.rmtree(root, ignore_errors=True)


class HostileThreads(unittest.TestCase):
    def test_every_run_ends_with_the_jobs_result_or_an_exception(self):
        seed = options.seed if options.seed is not None else int(time.time())
        sys.stderr.write('hostile threads: %d runs of seed %d\n' % (options.runs, seed))
        pending = list(range(options.runs))
        problems = []
        lock = threading.Lock()

        def work():
            while True:
                with lock:
                    if not pending:
                        return
                    run = pending.pop(0)
                problem = run_once(seed, run)
                if problem is not None:
                    with lock:
                        problems.append(problem)
        workers = [threading.Thread(target=work) for _ in range(RUNS_AT_ONCE)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        self.assertEqual(problems, [], '%d of %d runs went wrong:\n%s' % (
            len(problems), options.runs, '\n'.join(problems)))


if __name__ == '__main__':
    main(add_options)
