#!/usr/bin/env python3
"""The command's durable restore against cp then sync, on small pictures and on camera-sized
ones.

    python3 bench/durable_batches.py [--runs N] [--module-dir DIR] [--old-module-dir DIR]
                                     [--workdir DIR]

Each workload is a folder of pictures with its rename file, made once in a temporary folder
on the disk the work folder lies on (--workdir, else the system's temporary folder). Each run
restores it into a fresh empty folder there after a sync, so that no run pays for the one
before; the sides take turns, run after run:

- the command as a user runs it, durable by default (`pelorim-restore SRC DST`);
- the same command with `--no-sync`;
- `cp` of the pictures into the folder, then `sync`: what a careful user would do by hand;
- with --old-module-dir, the durable command again with the module built there (an earlier
  version, for the figures of before and after).

It prints, for each workload and side, the median and range of the wall time, the median's
ratio to cp then sync, and the largest resident memory of the run's process. The command is
this project's (launcher/), started by the interpreter the build chose, with the module of
--module-dir (default build/).
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
WORKLOADS = {'small': (10000, 4 << 10), 'camera': (300, 3 << 20)}


def make_workload(root, name, count, size):
    source = os.path.join(root, name)
    os.mkdir(source)
    records = []
    for index in range(count):
        current = 'IMG_%05d.jpg' % index
        with open(os.path.join(source, current), 'wb') as picture:
            picture.write(os.urandom(size))
        records.append('earlier_%05d.jpg -> %s\n' % (index, current))
    with open(os.path.join(source, 'rename.txt'), 'w') as rename_file:
        rename_file.write(''.join(records))
    return source


def sides(python2, module_dir, old_module_dir):
    command = [python2, '-m', 'pelorim_restore']
    found = [('durable command', command, module_dir),
             ('command --no-sync', command + ['--no-sync'], module_dir),
             ('cp, then sync', None, None)]
    if old_module_dir:
        found.append(('durable command, earlier module', command, old_module_dir))
    return found


def run_side(side, source, target):
    """(wall time, largest resident memory in KiB) of one run into the fresh target."""
    _, command, module_dir = side
    if command is None:
        argv = ['/bin/sh', '-c', 'cp "$0"/*.jpg "$1"/ && exec sync', source, target]
        environment = None
    else:
        argv = command + [source, target]
        environment = dict(os.environ, PYTHONPATH=os.pathsep.join(
            [os.path.join(REPO, 'launcher'), module_dir]), PYTHONDONTWRITEBYTECODE='1')
    started = time.perf_counter()
    child = subprocess.Popen(argv, env=environment, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
    _, status, usage = os.wait4(child.pid, 0)
    elapsed = time.perf_counter() - started
    child.returncode = os.waitstatus_to_exitcode(status)
    errors = child.stderr.read().decode(errors='replace')
    child.stderr.close()
    if child.returncode != 0:
        sys.exit('%s failed (%d): %s' % (' '.join(argv), child.returncode, errors))
    return elapsed, usage.ru_maxrss


def measure(workdir, name, count, size, all_sides, runs):
    source = make_workload(workdir, name, count, size)
    times = dict((side[0], []) for side in all_sides)
    memory = dict((side[0], 0) for side in all_sides)
    for run in range(runs + 1):
        for side in all_sides:
            target = os.path.join(workdir, 'target')
            if os.path.exists(target):
                shutil.rmtree(target)
            os.mkdir(target)
            os.sync()
            elapsed, resident = run_side(side, source, target)
            if len(os.listdir(target)) != count:
                sys.exit('%s restored %d pictures of %d' % (side[0], len(os.listdir(target)),
                                                            count))
            if run:  # the first round warms the caches
                times[side[0]].append(elapsed)
                memory[side[0]] = max(memory[side[0]], resident)
    shutil.rmtree(source)
    shutil.rmtree(os.path.join(workdir, 'target'))
    baseline = statistics.median(times['cp, then sync'])
    print('\n%s: %d pictures of %d KiB, %d runs a side, in turn' % (name, count, size >> 10,
                                                                  runs))
    print('| side | median | range | to cp, then sync | largest resident memory |')
    print('|---|---|---|---|---|')
    for side in all_sides:
        found = times[side[0]]
        median = statistics.median(found)
        print('| %s | %.3f s | %.3f-%.3f s | %.2f | %.1f MiB |' % (
            side[0], median, min(found), max(found), median / baseline,
            memory[side[0]] / 1024.0))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--runs', type=int, default=5)
    parser.add_argument('--module-dir', default=os.path.join(REPO, 'build'))
    parser.add_argument('--old-module-dir')
    parser.add_argument('--workdir')
    parser.add_argument('--only', choices=sorted(WORKLOADS))
    arguments = parser.parse_args()
    with open(os.path.join(REPO, 'build', 'host_python')) as chosen:
        python2 = chosen.read().strip()
    workdir = tempfile.mkdtemp(prefix='pelorim-durable-', dir=arguments.workdir)
    try:
        all_sides = sides(python2, os.path.abspath(arguments.module_dir),
                          arguments.old_module_dir and os.path.abspath(arguments.old_module_dir))
        for name, (count, size) in sorted(WORKLOADS.items(), reverse=True):
            if arguments.only in (None, name):
                measure(workdir, name, count, size, all_sides, arguments.runs)
    finally:
        shutil.rmtree(workdir)


if __name__ == '__main__':
    main()
