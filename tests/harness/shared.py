"""What the Python suites and their child processes share: the job's fixed names, the
pictures the fixtures hold, the text of an exception, the filter that compares folder trees
beside a target folder, and the randomised suites' seed.

The suites run under the interpreter the build chose: CTest starts each with it, and by hand
it is "$(cat build/host_python)". Every child they start runs that same interpreter,
PYTHON2; nothing else searches for one. Each suite takes --module-dir DIR, the folder holding
the built module, through run_suite.

Neither a suite nor its children see the user's own site folder (~/.local): a pelorim
installed there, by pip install --user or long ago, must not stand in for the one under test,
nor hide that one is missing. A test of that folder gives its child PYTHONNOUSERSITE's absence
on purpose.
"""
import argparse
import os
import site
import sys
import unittest

os.environ['PYTHONNOUSERSITE'] = '1'
if site.ENABLE_USER_SITE:
    sys.path[:] = [folder for folder in sys.path if folder != site.USER_SITE]

PYTHON2 = sys.executable
# In a sanitized build the suite runs without the sanitizers' runtimes, which its children
# (the ones that load the module) need loaded first: from here on every child gets them. The
# suite's own process must not have them, since it forks while its threads run, and their
# allocator can deadlock a child forked while another thread holds its lock.
if 'PELORIM_CHILD_PRELOAD' in os.environ:
    os.environ['LD_PRELOAD'] = os.environ.pop('PELORIM_CHILD_PRELOAD')
JOB_FUNCTION = 'init pelorim'  # the function that the module's traceback entry names
HOST_ATTRIBUTES = ('__name__', '__doc__', '__file__', '__package__')  # set by the host
LOST_STDOUT = 'lost sys.stdout'


BUSY_THREAD = 'JOBRUN_BUSY_THREAD'  # set: the children run the job beside a busy thread

# Set in a child's environment: the system's syncfs fails there with this errno (ENOSYS: a
# system without one), through the stand-in of harness/failing_syncfs.cc, which the build puts
# beside the module.
SYNCFS_ERRNO = 'PELORIM_SYNCFS_ERRNO'


def with_failing_syncfs(environment, module_dir):
    """The child's environment, with the failing syncfs loaded where it asks for one: after
    the sanitizers' runtimes, which come first."""
    if SYNCFS_ERRNO in environment:
        if module_dir is None:
            raise ValueError('a failing syncfs needs the module folder, where it is built')
        library = os.path.join(module_dir, 'failing_syncfs.so')
        preload = environment.get('LD_PRELOAD')
        environment['LD_PRELOAD'] = library if not preload else preload + ':' + library
    return environment


def start_busy_thread():
    """Where the environment sets JOBRUN_BUSY_THREAD, starts a thread that runs Python code
    beside the job, making and dropping objects so that the allocator and the collector run
    whenever the job lets it run; returns what stops it and waits for its end, which the
    child calls once the job has ended, before it measures or reports anything. It is started
    before the prelude, and calls nothing the prelude can replace."""
    if not os.environ.get(BUSY_THREAD):
        return lambda: None
    import threading
    import time
    stopping = []
    # Bound now: a prelude may replace built-ins (range, open) to watch the job's calls alone.
    numbers, text_of, sleep = tuple(range(50)), str, time.sleep

    def run():
        while not stopping:
            made = [{'number': number, 'text': text_of(number)} for number in numbers]
            del made
            sleep(0.0002)
    thread = threading.Thread(target=run)
    thread.daemon = True
    thread.start()

    def stop():
        stopping.append(True)
        thread.join()
    return stop


def picture(tag):
    """The bytes of a small stand-in picture, different for each tag."""
    return '\xff\xd8\xff\xe0' + tag + '\xff\xd9'


def exception_text(exception):
    try:
        return str(exception)
    except Exception:
        return repr(exception)


def within(path, folder):
    """Whether a snapshot path (relative to the snapshot's root) is the folder or below it."""
    return path == folder or path.startswith(folder + '/')


def seed_of(options):
    """The seed a randomised suite runs with: --seed S when given, else a new one, which the
    suite names so that a failure can be run again."""
    if options.seed is not None:
        return options.seed
    import random
    return random.SystemRandom().randint(0, 2 ** 31)


def run_suite(options, add_options=None):
    """Parses --module-dir DIR (made absolute) and the suite's own options (add_options adds
    them to the parser) into the namespace `options`, then runs unittest on the rest."""
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument('--module-dir', required=True,
                        help='folder holding the built pelorim module')
    if add_options is not None:
        add_options(parser)
    parsed, rest = parser.parse_known_args()
    parsed.module_dir = os.path.abspath(parsed.module_dir)
    vars(options).update(vars(parsed))
    unittest.main(argv=[sys.argv[0]] + rest)


def outside(tree, folder):
    """The entries of a snapshot that are not the folder or below it; the whole snapshot when
    there is no folder, and None for no snapshot."""
    if tree is None or folder is None:
        return tree
    return dict((path, entry) for path, entry in tree.items() if not within(path, folder))
