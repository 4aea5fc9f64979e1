"""Other threads of the importer run while the job runs, as they do while the interpreter runs
its twin.

    python2.7 tests/reliability/test_threads.py --module-dir DIR [unittest options]

A thread that wakes every millisecond records its longest wait beside the module and beside
the twin, on a rename file of a million records: the waits are compared as ratios
within one run, never as times. Threads that, at their first run inside the job's rename-file
loops, change what the job reads next (sys.stdout, os.path.join, os.listdir, a variable of
the job's namespace) must change the module's run as they change the twin's. A thread that imports the
module during the job waits for the job's end, and gets the finished module.
"""
import os
import shutil
import subprocess
import tempfile
import unittest

from suite import HARNESS_DIR, child_trouble, jobrun, main, options
from shared import PYTHON2

WAITING_THREAD = os.path.join(HARNESS_DIR, 'waiting_thread.py')
RECORDS = 1000000
WAIT_ROUNDS = 3
# The variables the thread-change runs compare; the record lists take long to describe.
COMPARED_VARIABLES = ('from_dir', 'num', 'name', 'to_jpg')
DESCRIBED = {'JOBRUN_DESCRIBE': ','.join(COMPARED_VARIABLES)}
# The module's longest wait against the twin's: both include the one readlines call and the
# collector's passes, which hold the lock on either side; the module hands the lock over at
# every check interval of its loops' steps, and each step is a handful of the twin's
# instructions, so its waits are somewhat longer. Without the hand-over they are the whole
# loops' time, ten times the twin's and more.
WAIT_FACTOR = 5.0
# The longest wait as a share of the job's own time: nearly all of it without the hand-over.
WAIT_SHARE = 0.4


def rename_records(count, known=()):
    """`count` records that name no picture, and a record for each of `known`."""
    lines = ['holiday %07d.jpg -> DSC_%07d.jpg\n' % (number, number) for number in range(count)]
    lines += ['earlier %s -> %s\n' % (name, name) for name in known]
    return ''.join(lines)


UNKNOWN = ['IMG_%04d.jpg' % number for number in range(300)]
KNOWN = ['PXL_%d.jpg' % number for number in range(3)]
OTHER = ['OTHER_%d.jpg' % number for number in range(2)]


_made = []


def layout():
    if not _made:
        _made.append(rename_records(RECORDS, KNOWN + OTHER))
    pictures = dict((name, 'picture ' + name) for name in UNKNOWN + KNOWN)
    pictures['rename.txt'] = _made[0]
    return {'src': pictures, 'dst': {},
            'other': dict((name, 'other ' + name) for name in OTHER)}


class WaitingThread(unittest.TestCase):
    def run_beside_waiter(self, root, target):
        result_path = os.path.join(root, 'waited')
        with open(os.devnull, 'wb') as nowhere:
            child = subprocess.Popen([PYTHON2, WAITING_THREAD, result_path, target,
                                      os.path.join(root, 'src'), os.path.join(root, 'dst')],
                                     stdout=nowhere, stderr=subprocess.PIPE)
            _, stderr = child.communicate()
        trouble = child_trouble(child.returncode, stderr, expected_statuses=(0,))
        self.assertIsNone(trouble, '[%s] %s' % (target, trouble))
        with open(result_path) as result:
            longest, total = [float(figure) for figure in result.read().split()]
        for entry in os.listdir(os.path.join(root, 'dst')):
            os.unlink(os.path.join(root, 'dst', entry))
        return longest, total

    def test_longest_wait_is_the_twins_within_a_small_factor(self):
        root = tempfile.mkdtemp(prefix='pelorim-threads-')
        self.addCleanup(shutil.rmtree, root)
        jobrun.write_tree(root, layout())
        waits = {'module': [], 'twin': []}
        for _ in range(WAIT_ROUNDS):
            waits['module'].append(self.run_beside_waiter(root, options.module_dir))
            waits['twin'].append(self.run_beside_waiter(root, os.path.join(HARNESS_DIR,
                                                                           'twin.py')))
        module = statistics_of(waits['module'])
        twin = statistics_of(waits['twin'])
        shown = 'longest waits and job times (s): module %r, twin %r' % (waits['module'],
                                                                       waits['twin'])
        self.assertLessEqual(module['longest'], WAIT_FACTOR * twin['longest'], shown)
        self.assertLessEqual(module['share'], WAIT_SHARE, shown)


def median(values):
    ordered = sorted(values)
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2


def statistics_of(runs):
    return {'longest': median(longest for longest, _ in runs),
            'share': median(longest / total for longest, total in runs)}


# Starts a thread that polls every millisecond until the job has split its records into
# `items` and then makes its change once: inside the loop of line 23, which on the module's
# side runs no Python code and releases the lock only at its check intervals. What the change
# is made to is read next at line 26 or later; line 26's listing is the job's first host call
# after the loop that lets another thread run by itself, so only a change made inside the loop
# reaches line 26. The job's namespace is the module's, or the twin's, found through the
# frames of the running job.
THREAD_CHANGE = r'''
import os, sys, threading, time

SCRIPT = %(script)r


def job_namespace():
    module = sys.modules.get('pelorim')
    if module is not None:
        return module.__dict__
    for frame in sys._current_frames().values():
        while frame is not None:
            if frame.f_globals.get('__file__') == SCRIPT:
                return frame.f_globals
            frame = frame.f_back
    return None


class Tagged(object):
    """A stream that marks the end of each line it is given."""
    softspace = 0

    def __init__(self, stream):
        self.stream = stream

    def write(self, text):
        self.stream.write(text.replace('\n', ' (after the thread)\n'))


real_join = os.path.join
real_listdir = os.listdir


def logged_join(*parts):
    # A temporary's name is random: only its start is shown.
    shown = [part[:9] if part.startswith('.pelorim-') else part for part in parts]
    sys.stdout.write('joined %%s\n' %% '|'.join(shown))
    return real_join(*parts)


def sorted_listdir(folder):
    return sorted(real_listdir(folder))


def change(namespace):
%(change)s


def watch():
    while True:
        namespace = job_namespace()
        if namespace is not None and 'items' in namespace:
            change(namespace)
            return
        time.sleep(0.001)


watcher = threading.Thread(target=watch)
watcher.daemon = True
watcher.start()
'''

# Each change, and a text its run must print when the change came before line 26.
CHANGES = [
    ('sys_stdout_replaced', '    sys.stdout = Tagged(sys.stdout)', ' (after the thread)\n'),
    ('os_path_join_replaced', '    os.path.join = logged_join', 'joined dst|earlier PXL_0.jpg\n'),
    ('os_listdir_replaced', '    os.listdir = sorted_listdir',
     '1/303 IMG_0000.jpg: not found in rename file.\n2/303 IMG_0001.jpg:'),
    ('namespace_variable_rebound', "    namespace['from_dir'] = 'other'", 'OTHER_0.jpg'),
]


class ThreadChanges(unittest.TestCase):
    maxDiff = None

    def run_changed(self, mode, change):
        root = tempfile.mkdtemp(prefix='pelorim-threads-')
        self.addCleanup(shutil.rmtree, root)
        jobrun.write_tree(root, layout())
        prelude = THREAD_CHANGE % {'script': jobrun.SCRIPT_PATH, 'change': change}
        result = jobrun.run_job(mode, ['src', 'dst'], module_dir=options.module_dir,
                                prelude=prelude, cwd=root, env=DESCRIBED)
        trouble = child_trouble(result.status, result.stderr)
        self.assertIsNone(trouble, '[%s] %s' % (mode, trouble))
        variables = result.variables or {}
        return {'stdout': result.stdout, 'exception': result.exception_type,
                'message': result.exception_message, 'line': result.job_line,
                'variables': dict((name, variables.get(name)) for name in COMPARED_VARIABLES),
                'target': jobrun.snapshot_tree(os.path.join(root, 'dst'))}


def add_change_tests():
    for name, change, printed in CHANGES:
        def test(self, change=change, printed=printed):
            module = self.run_changed('module', change)
            twin = self.run_changed('script', change)
            self.assertEqual(module, twin)
            self.assertEqual((module['exception'], module['line']), (None, None), module)
            self.assertIn(printed, module['stdout'])
        test.__name__ = 'test_%s_during_the_loop_of_line_23' % name
        setattr(ThreadChanges, test.__name__, test)


add_change_tests()


# A thread that imports the module during the job: the import lock is the job's until its
# end, so the import returns the finished module and runs no second job. The thread is not a
# daemon, so the child waits for it at its exit; its line comes after the job's.
THREAD_IMPORT = r'''
import sys, threading, time


def watch():
    while True:
        module = sys.modules.get('pelorim')
        if module is not None and 'items' in module.__dict__:
            break
        time.sleep(0.001)
    running = '__test__' not in module.__dict__
    import pelorim
    sys.stdout.write('imported while the job ran: %s; finished: %s\n'
                     % (running, '__test__' in pelorim.__dict__))


threading.Thread(target=watch).start()
'''


class ThreadImport(unittest.TestCase):
    def test_an_import_during_the_job_waits_for_its_end(self):
        root = tempfile.mkdtemp(prefix='pelorim-threads-')
        self.addCleanup(shutil.rmtree, root)
        jobrun.write_tree(root, layout())
        module = jobrun.run_job('module', ['src', 'dst'], module_dir=options.module_dir,
                                prelude=THREAD_IMPORT, cwd=root, env=DESCRIBED)
        self.assertIsNone(child_trouble(module.status, module.stderr))
        shutil.rmtree(os.path.join(root, 'dst'))
        os.mkdir(os.path.join(root, 'dst'))
        twin = jobrun.run_job('script', ['src', 'dst'], cwd=root, env=DESCRIBED)
        self.assertEqual((module.exception_type, twin.exception_type), (None, None))
        self.assertEqual(module.stdout, twin.stdout + 'imported while the job ran: True; '
                                                      'finished: True\n')


if __name__ == '__main__':
    main()
