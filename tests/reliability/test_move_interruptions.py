"""Interruptions of a move: a restore that moves pictures (PELORIM_MOVE), cut at any moment,
leaves every picture's bytes under at least one of its names, and a second run leaves each
picture under its earlier name only.

    python2.7 tests/reliability/test_move_interruptions.py --module-dir DIR [--seed S]
                                                            [unittest options]

- Cut at every host call: the job's k-th host call ends the child at once, for every k up to
  one past the last, with the module and with job/restore.py: moves into another folder (a
  free name, a cut move's second name, an earlier copy's duplicate, a taken name), in place
  along a chain of names (whatever the listing's order, each name is freed before the picture
  that needs it), and on a host without hard links, where each picture is copied and synced
  before its current name goes.
- Killed and run again: a move of a few hundred pictures gets SIGKILL after a random delay
  (--seed S repeats the delays), then runs again uncut; the module, in place and into another
  folder.

- A fault at every host call: the job's k-th host call raises an exception of the importer's
  own instead, for every k, on the same fixtures: the module and job/restore.py fail alike
  (stdout, exception, statement line, both folders), and every picture is whole under one of
  its names.

After a cut, each picture is whole under its current name, its earlier name or both, and
beside them stands at most one `.pelorim-` temporary; nothing else changed. The second run
ends as an uncut run ends: the same names with the same bytes, the cut's temporary aside; and
a run after an uncut one changes nothing.
"""
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from suite import HARNESS_DIR, child_trouble, jobrun, main, options, side_by_side
from shared import PYTHON2, picture, seed_of
from trees import PARKING_PREFIX, RECORD_NAME
from host_calls import (CUT_CHILD, CUT_STATUS, INJECTED, SERIES, TEMPORARY_PREFIX, environment,
                        wrapping_prelude, without_hard_links)


def add_options(parser):
    parser.add_argument('--seed', type=int, default=None,
                        help='seed of the delays before the kill signals (default: a new one)')


MOVE = {'PELORIM_MOVE': '1', 'PELORIM_SYNC': None}
CUT_OPERATIONS = ['__import__', 'os.path.join', 'os.path.exists', 'open', 'os.listdir',
                  'os.path.lexists', 'os.path.islink', 'os.path.isfile', 'os.path.samefile',
                  'os.stat', 'os.lstat', 'os.open', 'os.fstat', 'fcntl.ioctl', 'os.read',
                  'os.write', 'os.fchmod', 'os.fsync', 'os.close', 'os.link', 'os.unlink',
                  'os.rename', 'sys.stdout.write']
# Written as the child ends, so that an uncut run tells how many calls there are to cut.
COUNT_REPORT = '''
import atexit
def report(path=%r):
    with open(path, 'w') as counted:
        counted.write(str(counted_calls[0]))
atexit.register(report)
'''


PIC = dict((tag, picture(tag)) for tag in '123456')
INTO_A_FOLDER = {
    'src': {'IMG_1.jpg': PIC['1'], 'IMG_2.jpg': PIC['2'], 'IMG_3.jpg': PIC['3'],
            'IMG_4.jpg': PIC['4'], 'IMG_6.jpg': PIC['6'],
            'rename.txt': 'one.jpg -> IMG_1.jpg\ntwo.jpg -> IMG_2.jpg\nthree.jpg -> IMG_3.jpg\n'
                          'four.jpg -> IMG_4.jpg\n'},
    'dst': {'two.jpg': jobrun.HardLink('src/IMG_2.jpg'), 'three.jpg': PIC['3'],
            'four.jpg': 'another file\n'},
}
# IMG_1 <- IMG_2 <- IMG_3 <- IMG_4: whichever the listing's order, some names free others.
ALONG_A_CHAIN = {
    'src': {'IMG_2.jpg': PIC['2'], 'IMG_3.jpg': PIC['3'], 'IMG_4.jpg': PIC['4'],
            'notes.txt': 'not a picture\n',
            'rename.txt': 'IMG_1.jpg -> IMG_2.jpg\nIMG_2.jpg -> IMG_3.jpg\n'
                          'IMG_3.jpg -> IMG_4.jpg\n'},
}
# IMG_1 -> IMG_2 -> IMG_3 -> IMG_1: a renumbering, undone by parking one of them first.
AROUND_A_CYCLE = {
    'src': {'IMG_1.jpg': PIC['1'], 'IMG_2.jpg': PIC['2'], 'IMG_3.jpg': PIC['3'],
            'rename.txt': 'IMG_3.jpg -> IMG_1.jpg\nIMG_1.jpg -> IMG_2.jpg\n'
                          'IMG_2.jpg -> IMG_3.jpg\n'},
}
WITHOUT_LINKS = {
    'src': {'IMG_1.jpg': PIC['1'], 'IMG_2.jpg': PIC['2'],
            'rename.txt': 'one.jpg -> IMG_1.jpg\ntwo.jpg -> IMG_2.jpg\n'},
    'dst': {},
}
# (test, layout, target folder, prelude)
CUT_FIXTURES = [
    ('into_a_target_folder', INTO_A_FOLDER, 'dst', ''),
    ('in_place_along_a_chain_of_names', ALONG_A_CHAIN, 'src', ''),
    ('in_place_around_a_cycle_of_names', AROUND_A_CYCLE, 'src', ''),
    ('in_place_around_a_cycle_of_names_without_hard_links', AROUND_A_CYCLE, 'src',
     without_hard_links()),
    ('without_hard_links', WITHOUT_LINKS, 'dst', without_hard_links()),
]


def count_file():
    """A file for the count, outside the folder whose files the count's open would count."""
    descriptor, path = tempfile.mkstemp(prefix='pelorim-move-count-')
    os.close(descriptor)
    return path


# A copy's temporary, or the record's while it is written: the prefix and 16 hex digits.
TEMPORARY_NAME = re.compile(re.escape(TEMPORARY_PREFIX) + '[0-9a-f]{16}$')


def is_temporary(path):
    return TEMPORARY_NAME.match(os.path.basename(path)) is not None


def temporaries(tree):
    return sorted(path for path in tree if is_temporary(path))


def parked(tree):
    return sorted(path for path in tree if os.path.basename(path).startswith(PARKING_PREFIX))


def without_temporaries(tree):
    return dict((path, entry) for path, entry in tree.items() if not is_temporary(path))


def pictures_of(layout):
    """{source path: content} of the source folder's regular files, each a picture's bytes
    (the rename file counts too: it must stay as it is)."""
    return dict(('src/' + name, jobrun.file_entry(content))
                for name, content in layout['src'].items() if isinstance(content, str))


def earlier_names(layout):
    earlier = {}
    for line in layout['src']['rename.txt'].splitlines():
        name, current = line.split(' -> ')
        earlier['src/' + current] = name
    return earlier


class CutAtEveryHostCall(unittest.TestCase):
    maxDiff = None
    longMessage = True

    def run_child(self, mode, root, target, prelude):
        child = subprocess.Popen(
            [PYTHON2, '-c', CUT_CHILD, mode, options.module_dir, HARNESS_DIR, jobrun.SCRIPT_PATH,
             prelude, os.path.join(root, 'src'), os.path.join(root, target)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=root, env=environment(MOVE))
        stdout, stderr = child.communicate()
        return child.returncode, stdout, stderr

    def run_again(self, label, mode, root, target, prelude):
        """An uncut run; the tree it leaves."""
        status, _, stderr = self.run_child(mode, root, target, prelude)
        self.assertIsNone(child_trouble(status, stderr, (0,)), label)
        return jobrun.snapshot_tree(root)

    def uncut(self, mode, layout, target, prelude, operations=CUT_OPERATIONS):
        """The number of calls an uncut run makes, and the tree it leaves, which a run after
        it leaves as it is."""
        root = tempfile.mkdtemp(prefix='pelorim-move-cut-')
        try:
            jobrun.write_tree(root, layout)
            count_path = count_file()
            # Before the wrappers, which would count its own import.
            status, _, stderr = self.run_child(
                mode, root, target, COUNT_REPORT % count_path + prelude +
                wrapping_prelude(operations, [], root))
            self.assertIsNone(child_trouble(status, stderr, (0,)), 'uncut run [%s]' % mode)
            with open(count_path) as counted:
                calls = int(counted.read())
            os.unlink(count_path)
            finished = jobrun.snapshot_tree(root)
            self.assertEqual(self.run_again('a run after the uncut one [%s]' % mode, mode, root,
                                            target, prelude), finished,
                             'a run after the uncut one [%s] changed the tree' % mode)
            return calls, finished
        finally:
            shutil.rmtree(root)

    def check_cuts(self, layout, target, prelude):
        def check_series(series):
            mode, first = series
            calls, finished = self.uncut(mode, layout, target, prelude)
            for call in range(first, calls + 2, SERIES):
                self.check_cut(layout, target, prelude, mode, call, finished)
        side_by_side(check_series, [(mode, first) for mode in ('module', 'script')
                                    for first in range(1, SERIES + 1)])

    def check_cut(self, layout, target, prelude, mode, call, finished):
        label = 'cut at call %d [%s]' % (call, mode)
        root = tempfile.mkdtemp(prefix='pelorim-move-cut-')
        try:
            jobrun.write_tree(root, layout)
            before = jobrun.snapshot_tree(root)
            status, _, stderr = self.run_child(
                mode, root, target,
                prelude + wrapping_prelude(CUT_OPERATIONS, [call], root,
                                           'os._exit(%d)' % CUT_STATUS))
            self.assertIsNone(child_trouble(status, stderr, (0, CUT_STATUS)),
                              '%s: %s' % (label, stderr))
            cut = jobrun.snapshot_tree(root)
            self.check_every_picture_named(label, layout, target, before, cut)
            self.assertLessEqual(len(temporaries(cut)), 1, label)
            again = self.run_again(label + ', the run after', mode, root, target, prelude)
            self.assertEqual(temporaries(again), temporaries(cut), label + ', second run')
            self.assertEqual(parked(again), [], label + ', second run')
            self.assertEqual(without_temporaries(again), without_temporaries(finished),
                             label + ', second run: not as an uncut run ends')
        finally:
            shutil.rmtree(root)

    def check_every_picture_named(self, label, layout, target, before, cut):
        """Each regular file of the source folder is whole under its current name, under its
        earlier name, or parked under a name the folder's record lists; every other entry stays
        or is such a name, or the record."""
        earlier = earlier_names(layout)
        for path, entry in pictures_of(layout).items():
            names = [path, '%s/%s%s' % (target, PARKING_PREFIX, entry[2])]
            if path in earlier:
                names.append('%s/%s' % (target, earlier[path]))
            self.assertIn(entry, [cut.get(name) for name in names],
                          '%s: %s is under none of its names' % (label, path))
        for path, entry in before.items():
            if path not in pictures_of(layout):
                self.assertEqual(cut.get(path), entry, '%s: %s changed' % (label, path))
        for path in set(cut) - set(before):
            if not (is_temporary(path) or os.path.basename(path).startswith(PARKING_PREFIX)):
                self.assertIn(path, ['%s/%s' % (target, name) for name in earlier.values()] +
                              ['%s/%s' % (target, RECORD_NAME)],
                              '%s: %s is new' % (label, path))


def add_cut_tests():
    for name, layout, target, prelude in CUT_FIXTURES:
        def test(self, layout=layout, target=target, prelude=prelude):
            self.check_cuts(layout, target, prelude)
        test.__name__ = 'test_move_' + name
        setattr(CutAtEveryHostCall, test.__name__, test)


add_cut_tests()


class FaultAtEveryHostCall(CutAtEveryHostCall):
    """For every k, the job's k-th host call raises InjectedFault; the module and the twin
    must fail alike, and no picture loses its bytes."""

    def check_cuts(self, layout, target, prelude):
        calls = self.uncut('module', layout, target, prelude, FAULT_OPERATIONS)[0]

        def check_series(first):
            for call in range(first, calls + 2, SERIES):
                self.check_fault(layout, target, prelude, call, calls)
        side_by_side(check_series, range(1, SERIES + 1))

    def run_faulted(self, root, mode, target, prelude):
        return jobrun.run_job(mode, [os.path.join(root, 'src'), os.path.join(root, target)],
                              module_dir=options.module_dir, cwd=root, env=MOVE,
                              prelude=prelude)

    def check_fault(self, layout, target, prelude, call, calls):
        outcomes = []
        for mode in ('module', 'script'):
            label = 'fault at call %d [%s]' % (call, mode)
            root = tempfile.mkdtemp(prefix='pelorim-move-fault-')
            try:
                jobrun.write_tree(root, layout)
                before = jobrun.snapshot_tree(root)
                result = self.run_faulted(root, mode, target, prelude + wrapping_prelude(
                    FAULT_OPERATIONS, [call], root))
                self.assertIsNone(child_trouble(result.status, result.stderr), label)
                after = jobrun.snapshot_tree(root)
                self.check_every_picture_named(label, layout, target, before, after)
                outcomes.append((result.stdout.replace(root, '<TMP>'), result.exception_type,
                                 (result.exception_message or '').replace(root, '<TMP>'),
                                 result.job_line, after))
            finally:
                shutil.rmtree(root)
        self.assertEqual(outcomes[0], outcomes[1], 'fault at call %d: module and twin' % call)
        self.assertEqual(outcomes[0][1], INJECTED if call <= calls else None,
                         'fault at call %d' % call)


# A failing write of a print's line end leaves the line end in the interpreter's output as it
# exits, which the module's output has not: the copies' suite compares printing's faults.
FAULT_OPERATIONS = [operation for operation in CUT_OPERATIONS if operation != 'sys.stdout.write']



KILLED_PICTURES = 300
RENUMBERED_PICTURES = 3000
ROUNDS = 8


class KilledAndRunAgain(unittest.TestCase):
    """SIGKILL at random moments of a move of a few hundred pictures, each run followed by one
    that is not cut."""
    maxDiff = None
    longMessage = True

    @classmethod
    def setUpClass(cls):
        cls.seed = seed_of(options)
        sys.stderr.write('\nkilled and run again: --seed %d\n' % cls.seed)

    def restore(self, root, target, delay=None):
        source = ('import sys\nsys.path.insert(0, %r)\nimport pelorim\n' % options.module_dir)
        child = subprocess.Popen([PYTHON2, '-c', source, os.path.join(root, 'src'),
                                  os.path.join(root, target)], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, env=environment(MOVE))
        if delay is not None:
            time.sleep(delay)
            child.send_signal(signal.SIGKILL)
        stdout, stderr = child.communicate()
        return child.returncode, stdout, stderr

    def test_killed_in_place(self):
        self.check_kills('src')

    def test_killed_into_a_target_folder(self):
        self.check_kills('dst')

    def test_killed_undoing_a_shift_in_place(self):
        # IMG_0001 to IMG_0300, each named one up from its earlier name: a chain of 300.
        self.check_kills('src', lambda name: 'IMG_%04d.jpg' % (int(name[4:8]) - 1), first=1)

    def test_killed_undoing_a_renumbering_in_place(self):
        # IMG_0000 to IMG_2999 dealt out anew: cycles, each undone by parking one picture.
        names = ['IMG_%04d.jpg' % index for index in range(RENUMBERED_PICTURES)]
        earlier = dict(zip(names, random.Random(self.seed).sample(names, len(names))))
        self.check_kills('src', earlier.get, count=RENUMBERED_PICTURES)

    def check_kills(self, target, earlier_of=lambda name: 'earlier_' + name, first=0,
                    count=KILLED_PICTURES):
        rng = random.Random('%d %s %d %d' % (self.seed, target, first, count))
        pictures = dict(('IMG_%04d.jpg' % index, picture(os.urandom(rng.randint(100, 8000))))
                        for index in range(first, first + count))
        records = ''.join('%s -> %s\n' % (earlier_of(name), name) for name in pictures)
        layout = {'src': dict(pictures, **{'rename.txt': records}), 'dst': {}}
        restored = dict(('%s/%s' % (target, earlier_of(name)), jobrun.file_entry(content))
                        for name, content in pictures.items())
        root = tempfile.mkdtemp(prefix='pelorim-move-killed-')
        self.addCleanup(shutil.rmtree, root)

        jobrun.write_tree(root, layout)
        started = time.time()
        status, _, stderr = self.restore(root, target)
        duration = time.time() - started
        self.assertEqual((status, stderr), (0, ''))
        finished = jobrun.snapshot_tree(root)
        self.assertEqual(dict((path, finished.get(path)) for path in restored), restored)

        for _ in range(ROUNDS):
            for folder in layout:
                shutil.rmtree(os.path.join(root, folder))
            jobrun.write_tree(root, layout)
            delay = rng.uniform(0, duration)
            label = 'SIGKILL after %.3f s (--seed %d)' % (delay, self.seed)
            status, _, stderr = self.restore(root, target, delay)
            self.assertIsNone(child_trouble(status, stderr, (0, -signal.SIGKILL)),
                              '%s: %s' % (label, stderr))
            cut = jobrun.snapshot_tree(root)
            for name, content in pictures.items():
                entry = jobrun.file_entry(content)
                names = ['src/' + name, '%s/%s' % (target, earlier_of(name)),
                         '%s/%s%s' % (target, PARKING_PREFIX, entry[2])]
                self.assertIn(entry, [cut.get(path) for path in names],
                              '%s: %s is under none of its names' % (label, name))
            self.assertLessEqual(len(temporaries(cut)), 1, label)
            status, _, stderr = self.restore(root, target)
            self.assertEqual((status, stderr), (0, ''), label + ', second run')
            again = jobrun.snapshot_tree(root)
            self.assertEqual(without_temporaries(again), finished, label + ', second run')
            self.assertEqual(parked(again), [], label + ', second run')


if __name__ == '__main__':
    main(add_options)
