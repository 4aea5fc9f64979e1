"""Interruptions: a restore cut at any moment leaves whole pictures only, and a second run
finishes it.

    python2.7 tests/reliability/test_interruptions.py --module-dir DIR [--seed S]
                                                       [unittest options]

- Cut at every host call: the job's k-th host call (host_calls.py) ends the child at once,
  for every k, with the module and with job/restore.py; then the job runs again to its end.
  The job's own copy fills the temporary through its descriptor (shutil.copy is never
  wrapped there), with copy2 and PELORIM_SYNC too; a wrapped shutil.copy is an importer's
  own, which the job calls by the temporary's name, and is cut with PELORIM_SYNC.
- Killed and run again: a restore of a few hundred pictures gets SIGINT or SIGKILL after a
  random delay (--seed S repeats the delays), then runs again uncut; the module only, by its
  own copy, by its own copy2 with PELORIM_SYNC, and through an importer's copy.
- A full disk: a small tmpfs as the target folder; the copy that does not fit fails, by the
  job's own copy and by an importer's.
- Ctrl-C inside each loop of the job: a SIGINT that arrives while only the module's own code
  runs stops the job at that loop's statement line.

After a cut, no file under an earlier name differs from its picture and only `.pelorim-`
temporaries (none after a KeyboardInterrupt, one at most after SIGKILL) stand beside the
restored pictures; the second run restores every restorable picture and prints the line for
each that an uncut run prints; nothing outside the target folder changes, and in a restore
into the source folder no entry that was there changes.
"""
import errno
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from suite import HARNESS_DIR, child_trouble, jobrun, main, options, side_by_side
from shared import PYTHON2, outside, picture, seed_of, within
from host_calls import (ANOTHER_SIZE, BATCH_COPIES, BLOCK_SIZE, CUT_CHILD, CUT_STATUS,
                        HOST_COPY, HOST_COPY2, IMPORTERS_COPY, LINK, PRELUDES, SAME_FILE, SERIES,
                        TEMPORARY_PREFIX,
                        Picture, calls_of, effects, environment, fixture, job_events,
                        same_bytes, wrapping_prelude)


def add_options(parser):
    parser.add_argument('--seed', type=int, default=None,
                        help='seed of the delays before the kill signals (default: a new one)')


def temporaries(tree, folder):
    return sorted(path for path in tree if within(path, folder) and
                  os.path.basename(path).startswith(TEMPORARY_PREFIX))


def without_temporaries(tree):
    return dict((path, entry) for path, entry in tree.items()
                if not os.path.basename(path).startswith(TEMPORARY_PREFIX))


SYNC = {'PELORIM_SYNC': '1'}
NO_SYNC = {'PELORIM_SYNC': None}


def run_command(args, prelude='', env=NO_SYNC):
    """Starts `python2.7 -c 'import pelorim' ARGS` with `prelude` run first, as a Popen; env
    changes the environment."""
    source = ('import sys\n'
              'exec compile(%r, "<prelude>", "exec") in {"__name__": "__prelude__"}\n'
              'sys.path.insert(0, %r)\n'
              'import pelorim\n' % (prelude, options.module_dir))
    with open(os.devnull, 'rb') as no_input:
        # A SIGINT that the starting shell ignores would stay ignored in the child.
        return subprocess.Popen([PYTHON2, '-c', source] + list(args), stdin=no_input,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=environment(env),
                                preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))


def traceback_entries(stderr):
    """(file, line, function) of each entry of the traceback a child printed on stderr, and
    its last line, the exception."""
    lines = stderr.splitlines()
    entries = []
    for line in lines:
        if line.startswith('  File "'):
            path, rest = line[len('  File "'):].split('", line ', 1)
            number, function = rest.split(', in ', 1)
            entries.append((os.path.basename(path), int(number), function))
    return entries, (lines[-1] if lines else '')


# Every host call of the job; the lookups of sys.stdout's write are no calls. shutil.copy is
# one only where it is an importer's copy: wrapped, it is one.
CUT_OPERATIONS = ['__import__', 'os.path.join', 'os.path.exists', 'open', 'os.listdir',
                  'os.path.lexists', 'os.path.islink', 'os.path.isfile', 'os.path.samefile',
                  'os.stat', 'os.open', 'os.fstat', 'fcntl.ioctl', 'os.read', 'os.write',
                  'os.fchmod', 'os.utime', 'os.fsync', 'os.close', 'os.link', 'os.unlink',
                  'os.rename', 'sys.stdout.write']


def cut_operations(copy):
    return CUT_OPERATIONS + (['shutil.copy'] if copy == IMPORTERS_COPY else [])

CUT_IN_TARGET = [Picture('IMG_1.jpg', picture('1'), 'one.jpg'),
                 Picture('IMG_2.jpg', picture('2'), 'two.jpg'),
                 Picture('IMG_3.jpg', picture('3'), 'same.jpg', same_bytes(len(picture('3')))),
                 Picture('IMG_4.jpg', picture('4'), 'old.jpg', ANOTHER_SIZE),
                 Picture('IMG_5.jpg', picture('5'), 'link.jpg', LINK),
                 Picture('IMG_6.jpg', picture('6'))]
CUT_IN_PLACE = [Picture('IMG_1.jpg', picture('1'), 'new.jpg'),
                Picture('X.jpg', picture('X'), 'X.jpg', SAME_FILE),
                Picture('IMG_2.jpg', picture('2'), 'notes.txt', ANOTHER_SIZE)]
# Two blocks and a part of a third, copied block after block.
CUT_IN_BLOCKS = [Picture('IMG_1.jpg', picture('1' * (2 * BLOCK_SIZE + 100)), 'one.jpg'),
                 Picture('IMG_2.jpg', picture('2'), 'two.jpg')]
# (test, pictures, layout, target folder, copy, whether PELORIM_SYNC is set)
CUT_FIXTURES = [
    ('into_a_target_folder', CUT_IN_TARGET, fixture(CUT_IN_TARGET, target={
        'same.jpg': picture('3'), 'old.jpg': 'an older copy\n',
        'link.jpg': jobrun.Symlink('../src/IMG_5.jpg')}), 'dst', HOST_COPY, False),
    ('into_the_source_folder', CUT_IN_PLACE, fixture(CUT_IN_PLACE, {
        'notes.txt': 'not a picture\n'}), 'src', HOST_COPY, False),
    ('by_copy2_synced', CUT_IN_BLOCKS, fixture(CUT_IN_BLOCKS, target={}), 'dst', HOST_COPY2,
     True),
    ('through_an_importers_copy_synced', CUT_IN_TARGET, fixture(CUT_IN_TARGET, target={
        'same.jpg': picture('3'), 'old.jpg': 'an older copy\n',
        'link.jpg': jobrun.Symlink('../src/IMG_5.jpg')}), 'dst', IMPORTERS_COPY, True),
]


class CutAtEveryHostCall(unittest.TestCase):
    """For every k, the job's k-th host call ends the child; the job then runs to its end."""
    maxDiff = None
    longMessage = True

    def cut_run(self, mode, root, target, call, copy, sync):
        prelude = PRELUDES[copy] if copy != IMPORTERS_COPY else ''
        child = subprocess.Popen(
            [PYTHON2, '-c', CUT_CHILD, mode, options.module_dir, HARNESS_DIR, jobrun.SCRIPT_PATH,
             prelude + wrapping_prelude(cut_operations(copy), [call], root,
                                        'os._exit(%d)' % CUT_STATUS),
             os.path.join(root, 'src'), os.path.join(root, target)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=root,
            env=environment(SYNC if sync else NO_SYNC))
        stdout, stderr = child.communicate()
        return child.returncode, stderr

    def check_cuts(self, pictures, layout, target, copy, sync):
        """Every call and the one past the last, with the module and the twin; four series
        of them side by side."""
        last = len(calls_of(job_events(pictures, sorted(layout['src']), copy=copy, sync=sync),
                            cut_operations(copy))) + 1

        def check_series(series):
            mode, calls = series
            for call in calls:
                self.check_cut(pictures, layout, target, mode, call, copy, sync)
        side_by_side(check_series, [(mode, range(first, last + 1, SERIES))
                                    for mode in ('module', 'script')
                                    for first in range(1, SERIES + 1)])

    def check_cut(self, pictures, layout, target, mode, call, copy, sync):
        label = 'cut at call %d [%s]' % (call, mode)
        root = tempfile.mkdtemp(prefix='pelorim-cut-')
        try:
            jobrun.write_tree(root, layout)
            events = job_events(pictures, os.listdir(os.path.join(root, 'src')), copy=copy,
                                sync=sync)
            counted = calls_of(events, cut_operations(copy))
            before = jobrun.snapshot_tree(root)
            status, stderr = self.cut_run(mode, root, target, call, copy, sync)
            if call > len(counted):
                # One past the last call: nothing cut it.
                self.assertEqual(status, 0, '%s: the job made more host calls than %d\n%s'
                                 % (label, len(counted), stderr))
                return
            trouble = child_trouble(status, stderr, (CUT_STATUS,))
            self.assertIsNone(trouble, '%s: %s' % (label, trouble))
            _, copied, temporary_left = effects(events[:counted[call - 1]])
            cut = self.check_after_cut(label, root, before, target, copied, temporary_left)
            self.check_second_run(label, mode, root, target, cut, pictures)
        finally:
            shutil.rmtree(root)

    def check_after_cut(self, label, root, before, target, copied, temporary_left):
        """The pictures whose copy was done are whole under their earlier names, the one
        whose copy was under way has left its temporary (where copies wait in a batch, each
        of the batch has), and nothing else changed."""
        after = jobrun.snapshot_tree(root)
        self.assertEqual(outside(after, target), outside(before, target),
                         '%s: the source folder or something beside the target changed' % label)
        left = temporaries(after, target)
        self.assertEqual(len(left), temporary_left,
                         '%s: temporaries left: %r' % (label, left))
        expected = dict((path, entry) for path, entry in before.items() if within(path, target))
        expected.update((target + '/' + p.earlier, jobrun.file_entry(p.content)) for p in copied)
        self.assertEqual(without_temporaries(dict(
            (path, entry) for path, entry in after.items() if within(path, target))), expected,
            '%s: target folder after the cut' % label)
        return after

    def check_second_run(self, label, mode, root, target, cut, pictures):
        """The second run prints the line of each picture that an uncut run prints and
        restores every restorable picture; the temporaries of the cut stay as they are, no new
        one joins them. In the source folder, an earlier name that the cut run restored is one
        more picture, which the rename file does not know."""
        listing = os.listdir(os.path.join(root, 'src'))
        names = set(p.name for p in pictures)
        restored_beside = [Picture(p.earlier, p.content) for p in pictures
                           if target == 'src' and p.restored and p.earlier not in names]
        stdout = effects(job_events(pictures + restored_beside, listing))[0]
        result = jobrun.run_job(mode, [os.path.join(root, 'src'), os.path.join(root, target)],
                                module_dir=options.module_dir, cwd=root)
        trouble = child_trouble(result.status, result.stderr, (0,))
        self.assertIsNone(trouble, '%s, second run: %s' % (label, trouble))
        self.assertEqual(result.stdout, stdout, '%s, second run: stdout' % label)
        expected = dict(cut)
        expected.update((target + '/' + p.earlier, jobrun.file_entry(p.content))
                        for p in pictures if p.restored)
        self.assertEqual(jobrun.snapshot_tree(root), expected,
                         '%s, second run: the tree' % label)


def add_cut_tests():
    for name, pictures, layout, target, copy, sync in CUT_FIXTURES:
        def test(self, pictures=pictures, layout=layout, target=target, copy=copy, sync=sync):
            self.check_cuts(pictures, layout, target, copy, sync)
        test.__name__ = 'test_restore_' + name
        setattr(CutAtEveryHostCall, test.__name__, test)


add_cut_tests()


KILLED_PICTURES = 300
ROUNDS_PER_SIGNAL = 10  # with the job's own copy; half as many with each other copy


class KilledAndRunAgain(unittest.TestCase):
    """SIGINT and SIGKILL at random moments of a restore of a few hundred pictures, each run
    followed by one that is not cut; the module only, as the twin, being Python code, may take
    a KeyboardInterrupt anywhere."""
    maxDiff = None
    longMessage = True

    @classmethod
    def setUpClass(cls):
        cls.seed = seed_of(options)
        sys.stderr.write('\nkilled and run again: --seed %d\n' % cls.seed)

    def restore(self, root, copy, sync, signal_number=None, delay=None):
        child = run_command([os.path.join(root, 'src'), os.path.join(root, 'dst')],
                            PRELUDES[copy], SYNC if sync else NO_SYNC)
        if signal_number is not None:
            time.sleep(delay)
            child.send_signal(signal_number)
        stdout, stderr = child.communicate()
        return child.returncode, stdout, stderr

    def test_cut_by_sigint_and_sigkill(self):
        self.check_kills(HOST_COPY, False, ROUNDS_PER_SIGNAL)

    def test_cut_by_sigint_and_sigkill_in_copy2_synced(self):
        self.check_kills(HOST_COPY2, True, ROUNDS_PER_SIGNAL // 2)

    def test_cut_by_sigint_and_sigkill_in_an_importers_copy(self):
        self.check_kills(IMPORTERS_COPY, False, ROUNDS_PER_SIGNAL // 2)

    def check_kills(self, copy, sync, rounds):
        rng = random.Random('%d %s %s' % (self.seed, copy, sync))
        root = tempfile.mkdtemp(prefix='pelorim-killed-')
        self.addCleanup(shutil.rmtree, root)
        pictures = dict(('IMG_%04d.jpg' % index, picture(os.urandom(rng.randint(100, 8000))))
                        for index in range(KILLED_PICTURES))
        records = ''.join('earlier_%s -> %s\n' % (name, name) for name in pictures)
        jobrun.write_tree(root, {'src': dict(pictures, **{'rename.txt': records}), 'dst': {}})
        source = jobrun.snapshot_tree(os.path.join(root, 'src'))
        restored = dict(('earlier_' + name, jobrun.file_entry(content))
                        for name, content in pictures.items())

        started = time.time()
        status, uncut_stdout, stderr = self.restore(root, copy, sync)
        duration = time.time() - started
        self.assertEqual((status, stderr), (0, ''))
        self.assertEqual(len(uncut_stdout.splitlines()), KILLED_PICTURES)

        for signal_number in [signal.SIGINT, signal.SIGKILL] * rounds:
            shutil.rmtree(os.path.join(root, 'dst'))
            os.mkdir(os.path.join(root, 'dst'))
            delay = rng.uniform(0, duration)
            label = '%s after %.3f s (--seed %d)' % (
                'SIGINT' if signal_number == signal.SIGINT else 'SIGKILL', delay, self.seed)
            status, _, stderr = self.restore(root, copy, sync, signal_number, delay)
            if signal_number == signal.SIGINT:
                self.assertIsNone(child_trouble(status, stderr, (0, 1, -signal.SIGINT)),
                                  '%s: %s' % (label, stderr))
                if status == 1:
                    self.assertEqual(traceback_entries(stderr)[1], 'KeyboardInterrupt',
                                     '%s: %s' % (label, stderr))
            else:
                self.assertIsNone(child_trouble(status, stderr, (0, -signal.SIGKILL)),
                                  '%s: %s' % (label, stderr))
            cut = self.check_target(label, root, source, restored)
            left = [name for name in cut if name.startswith(TEMPORARY_PREFIX)]
            # A KeyboardInterrupt leaves none: the copy under way removes its temporary, and
            # the batch its own. A kill leaves that of the copy, or those of one batch.
            most = BATCH_COPIES if sync else 1
            self.assertLessEqual(len(left), 0 if signal_number == signal.SIGINT else most,
                                 '%s: temporaries left %r' % (label, left))

            status, stdout, stderr = self.restore(root, copy, sync)
            self.assertEqual((status, stderr), (0, ''), label + ', second run')
            self.assertEqual(stdout, uncut_stdout, label + ', second run: stdout')
            again = self.check_target(label + ', second run', root, source, restored)
            self.assertEqual(again, dict(restored, **dict((name, cut[name]) for name in left)),
                             label + ', second run: target folder')

    def check_target(self, label, root, source, restored):
        """The target folder's entries by name, after checking that each is a picture under
        its earlier name, whole, or a temporary; the source folder as it was."""
        self.assertEqual(jobrun.snapshot_tree(os.path.join(root, 'src')), source,
                         '%s: the source folder changed' % label)
        target = jobrun.snapshot_tree(os.path.join(root, 'dst'))
        del target['.']
        for name, entry in target.items():
            if not name.startswith(TEMPORARY_PREFIX):
                self.assertEqual(entry, restored.get(name),
                                 '%s: %s is not its picture, whole' % (label, name))
        return target


TMPFS_SIZE = 65536  # bytes: room for a few small pictures, not for the large one


class FullDisk(unittest.TestCase):
    """The target folder is a small tmpfs: the copy that does not fit fails with the host's
    ENOSPC, and leaves neither a partial file nor its temporary; by the job's own copy, whose
    error names the earlier name, and by an importer's, whose write names no file."""
    maxDiff = None
    longMessage = True

    def test_copy_that_does_not_fit(self):
        self.check_copy_that_does_not_fit(HOST_COPY, True)

    def test_copy_that_does_not_fit_in_an_importers_copy(self):
        self.check_copy_that_does_not_fit(IMPORTERS_COPY, False)

    def check_copy_that_does_not_fit(self, copy, names_the_earlier_path):
        pictures = [Picture('IMG_%d.jpg' % index, picture(str(index) * 8000), 'earlier_%d.jpg' %
                            index) for index in range(1, 6)]
        for mode in ('module', 'script'):
            root = tempfile.mkdtemp(prefix='pelorim-full-')
            self.addCleanup(shutil.rmtree, root)
            jobrun.write_tree(root, fixture(pictures, target={}))
            # The third picture in the listing is the large one, so that two copies come first.
            listing = os.listdir(os.path.join(root, 'src'))
            by_name = dict((p.name, p) for p in pictures)
            selected = [by_name[name] for name in listing if name in by_name]
            large = selected[2]
            with open(os.path.join(root, 'src', large.name), 'wb') as content:
                content.write(picture('L' * (4 * TMPFS_SIZE)))
            jobrun.mount_tmpfs(self, os.path.join(root, 'dst'), 'size=%d' % TMPFS_SIZE)
            source = jobrun.snapshot_tree(os.path.join(root, 'src'))

            result = jobrun.run_job(mode, [os.path.join(root, 'src'), os.path.join(root, 'dst')],
                                    module_dir=options.module_dir, cwd=root,
                                    prelude=PRELUDES[copy], env=NO_SYNC)
            label = 'full disk [%s]' % mode
            self.assertIsNone(child_trouble(result.status, result.stderr), label)
            self.assertEqual(result.stdout, ''.join(
                p.line(position, len(selected)) + '\n'
                for position, p in enumerate(selected[:2], 1)), label + ': stdout')
            message = '[Errno %d] %s' % (errno.ENOSPC, os.strerror(errno.ENOSPC))
            if names_the_earlier_path:
                message += ': %r' % os.path.join(root, 'dst', large.earlier)
            self.assertEqual(
                (result.exception_type, result.exception_message, result.job_line),
                ('IOError', message, 35), '%s\n%s' % (label, result.stderr))
            self.assertEqual(len(result.job_entries), 1, label)
            self.assertEqual(jobrun.snapshot_tree(os.path.join(root, 'src')), source, label)
            target = jobrun.snapshot_tree(os.path.join(root, 'dst'))
            del target['.']
            self.assertEqual(target, dict((p.earlier, jobrun.file_entry(p.content))
                                          for p in selected[:2]), label + ': target folder')


# Ctrl-C inside the loops. The prelude marks (on the file MARKS, in seconds since START) when
# the job reaches the first and last steps of each loop: it hands the job a rename file whose
# first and last records, and a listing whose last picture, run a little Python code of their
# own. Between those steps only the module's code and the host's C functions run; a mark that
# opens a loop is the last thing its Python code does. SIGALRM, handled as the host handles
# SIGINT, arrives DELAY seconds after the mark OPENING (None: no signal): timed from the loop's
# own start, it does not depend on how long the interpreter took to get there.
MARKING = r'''
import atexit, cStringIO, os, signal, sys, time, __builtin__
MARKS, OPENING, DELAY = %(marks)r, %(opening)r, %(delay)r
RENAME_FILE, STDOUT = %(rename_file)r, %(stdout)r
real_open, real_listdir, real_range = open, os.listdir, range
marks = os.open(MARKS, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0644)


def mark(name):
    os.write(marks, '%%s %%.6f\n' %% (name, time.time() - START))
    if name == OPENING and DELAY is not None:
        signal.setitimer(signal.ITIMER_REAL, DELAY)


class Marked(str):
    def __new__(cls, text, where):
        made = str.__new__(cls, text)
        made.where = where
        return made


class Tail(Marked):
    """The current name of a record: line 24 strips it."""
    def strip(self, *characters):
        stripped = str.strip(self, *characters)
        mark('items ' + self.where)
        return stripped


class Record(Marked):
    """A line of the rename file: line 20 partitions it."""
    def partition(self, separator):
        earlier, found, current = str.partition(self, separator)
        parts = earlier, found, Tail(current, self.where)
        mark('records ' + self.where)
        return parts


class RenameFile(object):
    def __init__(self, path, *rest):
        self.file = real_open(path, *rest)

    def readlines(self):
        lines = self.file.readlines()
        lines[0], lines[-1] = Record(lines[0], 'first'), Record(lines[-1], 'last')
        return lines

    def close(self):
        self.file.close()


class LastPicture(Marked):
    """The last name of the listing: line 27 strips it, line 32 hashes it."""
    def strip(self):
        mark('listing last')
        return self

    def __hash__(self):
        mark('pictures last')
        return str.__hash__(self)


def job_open(path, *rest):
    return RenameFile(path, *rest) if path == RENAME_FILE else real_open(path, *rest)


def job_listdir(folder):
    names = real_listdir(folder)
    pictures = [name for name in names if name.endswith('.jpg')]
    listing = ([name for name in names if not name.endswith('.jpg')] + pictures[:-1] +
               [LastPicture(pictures[-1], 'last')])
    mark('listing')
    return listing


def job_range(*arguments):
    positions = real_range(*arguments)
    mark('range')
    return positions


# A stream written by C code that checks for no signal, kept in a file at the exit: the host's
# file object checks at every print, which would report a signal that arrives in the body of
# line 30's loop at the print of line 40.
sys.stdout = cStringIO.StringIO()


def keep_stdout(stream=sys.stdout):
    # A job that ended before its signal came must not be cut while its lines are kept.
    signal.setitimer(signal.ITIMER_REAL, 0)
    with real_open(STDOUT, 'wb') as kept:
        kept.write(stream.getvalue())


atexit.register(keep_stdout)
__builtin__.open, os.listdir, __builtin__.range = job_open, job_listdir, job_range
signal.signal(signal.SIGALRM, signal.default_int_handler)
START = time.time()
'''

RECORDS = 200000
LISTED_PICTURES = 40000
PLACING_ATTEMPTS = 10

# (loop, statement line, fixture, the marks of its first and last steps)
LOOPS = [('comprehension_over_the_records', 20, 'records', 'records first', 'records last'),
         ('map_of_the_records', 23, 'records', 'items first', 'items last'),
         ('selection_of_the_pictures', 27, 'listing', 'listing', 'listing last'),
         ('loop_over_the_pictures', 30, 'listing', 'range', 'pictures last')]


class CtrlCInsideTheLoops(unittest.TestCase):
    """The signal is placed in the middle of the loop as an uncut run of the same fixture
    measures the loop's length; an attempt in which the loop ends before it is made again,
    placed by that attempt's own measure."""
    maxDiff = None
    longMessage = True

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix='pelorim-ctrl-c-')
        # Many records, one picture that the job would restore after them.
        records = ''.join('earlier_%06d.jpg -> current_%06d.jpg\n' % (index, index)
                          for index in range(RECORDS))
        jobrun.write_tree(cls.root, {'records': {
            'src': {'rename.txt': records + 'restored.jpg -> a.jpg\n', 'a.jpg': picture('a')},
            'dst': {}}})
        # Many pictures that the rename file does not know.
        listing = os.path.join(cls.root, 'listing')
        jobrun.write_tree(cls.root, {'listing': {'src': {'rename.txt': 'b.jpg -> c.jpg\n'},
                                                 'dst': {}}})
        for index in range(LISTED_PICTURES):
            os.close(os.open(os.path.join(listing, 'src', 'IMG_%05d.jpg' % index),
                             os.O_WRONLY | os.O_CREAT, 0644))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root)

    def run_marked(self, folder, opening, delay):
        """(status, stderr, stdout, {mark: seconds}) of one run on that fixture."""
        paths = dict((name, os.path.join(self.root, name)) for name in ('marks', 'stdout'))
        for path in paths.values():
            if os.path.exists(path):
                os.remove(path)
        source = os.path.join(folder, 'src')
        prelude = MARKING % dict(paths, opening=opening, delay=delay,
                                 rename_file=os.path.join(source, 'rename.txt'))
        child = run_command([source, os.path.join(folder, 'dst')], prelude)
        _, stderr = child.communicate()
        # A signal that came as the job exited, before its lines were kept, leaves none: that
        # attempt is made again, as one that missed the loop.
        stdout = None
        if os.path.exists(paths['stdout']):
            with open(paths['stdout'], 'rb') as written:
                stdout = written.read()
        marks = {}
        if os.path.exists(paths['marks']):
            with open(paths['marks'], 'rb') as marked:
                for line in marked:
                    name, seconds = line.rsplit(' ', 1)
                    marks.setdefault(name, float(seconds))
        return child.returncode, stderr, stdout, marks

    def empty_target(self, folder):
        shutil.rmtree(os.path.join(folder, 'dst'))
        os.mkdir(os.path.join(folder, 'dst'))

    def check_loop(self, line, which, first, last):
        folder = os.path.join(self.root, which)
        before = jobrun.snapshot_tree(folder)
        tries = []
        status, stderr, uncut_stdout, measured = self.run_marked(folder, first, None)
        self.assertEqual((status, stderr), (0, ''), 'uncut run')
        self.empty_target(folder)
        for _ in range(PLACING_ATTEMPTS):
            delay = (measured[last] - measured[first]) / 2
            status, stderr, stdout, marks = self.run_marked(folder, first, delay)
            tries.append('signal %.4f s into the loop, which ran from %s to %s' % (
                delay, marks.get(first), marks.get(last)))
            if first in marks and last not in marks:
                # A signal that came as the last step called the prelude's code, before its
                # mark, was late by a hair: that attempt is made again.
                entries, _ = traceback_entries(stderr)
                if not entries or entries[-1][0] != '<prelude>':
                    break
            # On a loaded machine one run's timing can be far from the next one's: the run that
            # missed is the latest measure of the loop where it saw the whole loop.
            if first in marks and last in marks:
                measured = marks
            self.empty_target(folder)
        else:
            self.fail('the signal never arrived inside the loop of line %d:\n  %s' % (
                line, '\n  '.join(tries)))
        self.assertIsNone(child_trouble(status, stderr), stderr)
        entries, exception = traceback_entries(stderr)
        self.assertEqual(exception, 'KeyboardInterrupt', stderr)
        self.assertEqual([entry for entry in entries if entry[2] == 'init pelorim'],
                         [('pelorim.py', line, 'init pelorim')], stderr)
        self.assertEqual(entries[-1], ('pelorim.py', line, 'init pelorim'),
                         'the KeyboardInterrupt came from Python code, not from the loop:\n'
                         + stderr)
        # The pictures before the signal are handled, and none after it.
        handled, uncut = stdout.splitlines(True), uncut_stdout.splitlines(True)
        if line == 30:
            self.assertLess(len(handled), len(uncut))
            self.assertEqual(stdout, ''.join(uncut[:len(handled)]))
        else:
            self.assertEqual(stdout, '')
        self.assertEqual(jobrun.snapshot_tree(folder), before, 'the fixture changed')


def add_loop_tests():
    for name, line, which, first, last in LOOPS:
        def test(self, line=line, which=which, first=first, last=last):
            self.check_loop(line, which, first, last)
        test.__name__ = 'test_inside_the_%s' % name
        setattr(CtrlCInsideTheLoops, test.__name__, test)


add_loop_tests()


if __name__ == '__main__':
    main(add_options)
