"""Power cuts: a restore onto a disk that loses power keeps whole pictures under their earlier
names, or none; a second run finishes it.

    python2.7 tests/reliability/test_power_cuts.py --module-dir DIR [--seed S]
                                                     [unittest options]

The target folder is on an XFS loop image (xfsimage.py; the tests skip saying why where there
is none). Dozens of pictures of a few MiB, from a source folder on another file system so
that each is copied block by block, are restored by the command or by the bare import; the
file system is shut down without a log flush (what the log holds on the disk stays, the rest
is lost) at a random moment during the restore (--seed S repeats them) or right after it
ends, while another thread forces the log every 5 ms, as a journal commit does; then it is
mounted again and the target folder looked at.

- Durable (the command by default, the bare import with PELORIM_SYNC=1), for those pictures
  and for a thousand small ones, whose copies make several batches: every earlier name
  holds its whole picture or does not exist, and at most one batch of `.pelorim-` temporaries
  stands beside them; a second run prints what an uncut run prints and leaves every picture
  restored (the command's also removes the temporary). The command also syncs the target folder as it ends: cut right after, every
  picture is there under its name, and no temporary.
- Not durable (the command with --no-sync, the bare import without PELORIM_SYNC): the same
  cuts find earlier names that hold an empty file, which shows that the cuts can catch what
  the durable runs must not leave.
- Moves (the command's --move, the bare import with PELORIM_MOVE, without PELORIM_SYNC): in a
  folder on the image, where each picture gets its earlier name as a hard link, and from the
  disk onto the image, where each is copied and its current name goes once the copy and its
  name are on the disk. Whatever the moment of the cut, every picture is whole under its
  current name or its earlier name, and no earlier name holds less; a second run leaves each
  picture under its earlier name only.

A file system that answers an error (EIO) when it is looked at after the cut fails the test
saying so, not as a lost picture: only a missing file (ENOENT) is one.
"""
import contextlib
import errno
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from suite import HARNESS_DIR, child_trouble, main, options
from shared import PYTHON2, picture, seed_of
from host_calls import TEMPORARY_PREFIX
from trees import PARKING_PREFIX, RECORD_NAME
from xfsimage import mount_xfs

sys.path.insert(0, os.path.normpath(os.path.join(HARNESS_DIR, '..', 'install')))
import commandrun  # noqa: E402  (found through the folder put on the path above)


def add_options(parser):
    parser.add_argument('--seed', type=int, default=None,
                        help='seed of the moments of the cuts (default: a new one)')


PICTURES = 40
PICTURE_SIZES = (1 << 20, 3 << 20)  # bytes, the least and the most
# Durable copies wait in batches of at most this many, which the many small pictures below
# fill several times over.
BATCH_COPIES = 256
# The folders of pictures restored: dozens of a few MiB, and a thousand small ones.
PICTURE_SETS = {'few': (PICTURES, PICTURE_SIZES), 'many': (1000, (4 << 10, 16 << 10))}
CUTS_DURING = 5  # rounds cut at a random moment of the restore; one more is cut at its end
# seconds: several times within even a fast restore of the 40 pictures (30 ms on an idle
# machine); a run shorter than it would end before any of its names reach the log.
LOG_FORCING_INTERVAL = 0.005
POLL_INTERVAL = 0.002  # seconds, while waiting for the moment of a cut

# (test, runner, the command's options, environment added, whether each copy is durable,
# whether every name is on the disk once the run has ended, the pictures)
CASES = [
    ('command', 'command', [], {'PELORIM_SYNC': None}, True, True, 'few'),
    ('bare_import_with_pelorim_sync', 'import', [], {'PELORIM_SYNC': '1'}, True, False, 'few'),
    ('command_of_many_small_pictures', 'command', [], {'PELORIM_SYNC': None}, True, True,
     'many'),
    ('bare_import_with_pelorim_sync_of_many_small_pictures', 'import', [],
     {'PELORIM_SYNC': '1'}, True, False, 'many'),
    ('command_with_no_sync', 'command', ['--no-sync'], {'PELORIM_SYNC': None}, False, False,
     'few'),
    ('bare_import', 'import', [], {'PELORIM_SYNC': None}, False, False, 'few'),
]

# What the bare import runs: the module of --module-dir, with SRC DST as its arguments.
# A copy's temporary, or the record's while it is written: the prefix and 16 hex digits.
TEMPORARY_NAME = re.compile(re.escape(TEMPORARY_PREFIX) + '[0-9a-f]{16}$')
IMPORT = 'import sys\nsys.path.insert(0, sys.argv.pop(1))\nimport pelorim\n'


@contextlib.contextmanager
def reading_after_the_cut(label):
    """Fails the test saying why where the file system answers an error other than ENOENT."""
    try:
        yield
    except EnvironmentError as error:
        if error.errno == errno.ENOENT:
            raise
        raise AssertionError('%s: the file system cannot be read after the power cut: %s %s'
                             % (label, errno.errorcode.get(error.errno, '?'), error))


def present(path):
    """Whether the path exists; an error other than ENOENT goes up."""
    try:
        os.lstat(path)
    except OSError as error:
        if error.errno != errno.ENOENT:
            raise
        return False
    return True


class LogForcing(object):
    """A thread that forces the file system's log to the disk every little while, by an fsync
    of the target folder (which makes XFS write its log up to that folder's last change), as
    the journal's own commits would over a longer run; from the shutdown on, the fsyncs fail,
    and that is expected."""

    def __init__(self, folder):
        self.folder = folder
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.force)
        self.thread.daemon = True
        self.thread.start()

    def force(self):
        while not self.stopping.wait(LOG_FORCING_INTERVAL):
            try:
                descriptor = os.open(self.folder, os.O_RDONLY)
                try:
                    os.fsync(descriptor)
                finally:
                    os.close(descriptor)
            except OSError:
                pass

    def stop(self):
        self.stopping.set()
        self.thread.join()


class PowerCuts(unittest.TestCase):
    maxDiff = None
    longMessage = True

    @classmethod
    def setUpClass(cls):
        cls.seed = seed_of(options)
        rng = random.Random(cls.seed)
        # On the disk the suite runs from, not on the image: a copy from another file system
        # cannot be a clone, and is written block by block as a camera's pictures would be.
        cls.root = tempfile.mkdtemp(prefix='pelorim-power-cuts-')
        # {set: (source folder, {earlier name: the picture})}
        cls.sources = {}
        for which, (count, sizes) in sorted(PICTURE_SETS.items()):
            source = os.path.join(cls.root, 'src-' + which)
            os.mkdir(source)
            restored = {}
            records = []
            for index in range(count):
                name, earlier = 'IMG_%04d.jpg' % index, 'earlier_%02d.jpg' % index
                content = picture(os.urandom(rng.randint(*sizes)))
                with open(os.path.join(source, name), 'wb') as written:
                    written.write(content)
                restored[earlier] = content
                records.append('%s -> %s\n' % (earlier, name))
            with open(os.path.join(source, 'rename.txt'), 'wb') as rename_file:
                rename_file.write(''.join(records))
            cls.sources[which] = source, restored

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root)

    def start(self, runner, arguments, environment, target):
        if runner == 'command':
            return commandrun.start_command(arguments + [self.source, target],
                                            options.module_dir, self.root, env=environment)
        return subprocess.Popen([PYTHON2, '-c', IMPORT, options.module_dir, self.source, target],
                                cwd=self.root, env=commandrun.command_environment(
                                    options.module_dir, environment),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def fresh_target(self, image):
        """An empty target folder on the image, on its disk before the restore starts."""
        target = os.path.join(image.mount_point, 'dst')
        if os.path.lexists(target):
            shutil.rmtree(target)
        os.mkdir(target)
        image.free_bytes()  # a sync of the file system
        return target

    def look(self, target):
        """(faults, temporaries) of the target folder: each earlier name that does not hold
        its whole picture, by name, with what it holds ('empty', 'short' for a start of the
        picture, 'other'), and the names of the temporaries."""
        faults, temporaries = {}, []
        for name in sorted(os.listdir(target)):
            if name.startswith(TEMPORARY_PREFIX):
                temporaries.append(name)
                continue
            with open(os.path.join(target, name), 'rb') as restored:
                content = restored.read()
            expected = self.restored.get(name)
            if content == expected:
                continue
            if not content:
                faults[name] = 'empty'
            elif expected is not None and expected.startswith(content):
                faults[name] = 'short'
            else:
                faults[name] = 'other'
        return faults, temporaries

    def check_finished(self, runner, status, stderr, label):
        """A run that ended well: status 0 and no sanitizer report; the bare import says nothing
        on stderr (the command's summary goes there)."""
        self.assertIsNone(child_trouble(status, stderr, (0,)), label)
        if runner == 'import':
            self.assertEqual(stderr, '', label)

    def check_cuts(self, runner, arguments, environment, durable, names_at_end, pictures):
        self.source, self.restored = self.sources[pictures]
        rng = random.Random('%d %s %r %s' % (self.seed, runner, arguments, pictures))
        image = mount_xfs(self, self.root)

        target = self.fresh_target(image)
        started = time.time()
        uncut = self.start(runner, arguments, environment, target)
        # The cuts fall between the first entry in the target folder and the end: before it,
        # the interpreter is starting (slowly, in a sanitized build) and nothing is written.
        while not os.listdir(target) and uncut.poll() is None:
            time.sleep(POLL_INTERVAL)
        first_entry = time.time() - started
        uncut_stdout, stderr = uncut.communicate()
        duration = time.time() - started
        self.check_finished(runner, uncut.returncode, stderr, 'uncut run')
        self.assertEqual(len(uncut_stdout.splitlines()), len(self.restored),
                         'uncut run:\n' + uncut_stdout)

        figures, empty = [], 0
        for delay in [rng.uniform(first_entry, duration) for _ in range(CUTS_DURING)] + [None]:
            label = ('cut %s (--seed %d)' % ('at the end' if delay is None else
                                             'after %.3f s of %.3f' % (delay, duration),
                                             self.seed))
            target = self.fresh_target(image)
            forcing = LogForcing(target)
            child = self.start(runner, arguments, environment, target)
            if delay is not None:
                # Counted from this run's own first entry, as the uncut run's was: a start
                # slower than that run's (a loaded machine) must not put the cut before the
                # command has even looked at its folders.
                while not os.listdir(target) and child.poll() is None:
                    time.sleep(POLL_INTERVAL)
                moment = time.time() + delay - first_entry
                while time.time() < moment and child.poll() is None:
                    time.sleep(POLL_INTERVAL)
            else:
                child.wait()
            image.shut_down()
            _, stderr = child.communicate()
            forcing.stop()
            # A copy under way when the file system stops fails with EIO.
            self.assertIsNone(child_trouble(child.returncode, stderr), label)
            image.mount_again()

            with reading_after_the_cut(label):
                faults, temporaries = self.look(target)
                empty += faults.values().count('empty')
                figures.append('%s: %d empty, %d short, %d other, %d temporaries' % (
                    label, faults.values().count('empty'), faults.values().count('short'),
                    faults.values().count('other'), len(temporaries)))
                if not durable:
                    continue
                self.assertEqual(faults, {},
                                 '%s: earlier names without their whole picture' % label)
                # At most one batch's.
                self.assertLessEqual(len(temporaries), BATCH_COPIES,
                                     '%s: temporaries %r' % (label, temporaries))
                if delay is None and names_at_end:
                    self.assertEqual((sorted(os.listdir(target)), child.returncode),
                                     (sorted(self.restored), 0),
                                     label + ': not every name is there')

                again = self.start(runner, arguments, environment, target)
                stdout, stderr = again.communicate()
                self.check_finished(runner, again.returncode, stderr, label + ', second run')
                self.assertEqual(stdout, uncut_stdout, label + ', second run: stdout')
                restored = sorted(name for name in os.listdir(target)
                                  if not name.startswith(TEMPORARY_PREFIX))
                self.assertEqual(restored, sorted(self.restored), label + ', second run')
                # The command removes a temporary that the cut left, and notes it; the bare import
                # leaves it.
                left = [] if runner == 'command' else temporaries
                self.assertEqual(self.look(target), ({}, left), label + ', second run')
                if runner == 'command' and temporaries:
                    self.assertIn('note: removed %d temporar' % len(temporaries), stderr, label)

        sys.stderr.write('\n%s %r %s:\n  %s\n' % (runner, arguments, sorted(environment.items()),
                                                  '\n  '.join(figures)))
        if not durable:
            self.assertGreater(empty, 0, 'no cut found an empty file:\n  ' + '\n  '.join(figures))


# Where the pictures are copied (from the disk), a few of a few MiB, as in the suite above;
# where they are linked (on the image), many small ones, so that the cuts fall among them.
MOVED_PICTURES = {'disk': (20, PICTURE_SIZES), 'image': (1500, (1 << 10, 8 << 10))}
# (test, runner, the command's options, environment added, where the source folder lies)
MOVE_CASES = [
    ('command_moving_in_place', 'command', ['--move'], {'PELORIM_SYNC': None}, 'image'),
    ('bare_import_moving_in_place', 'import', [], {'PELORIM_MOVE': '1', 'PELORIM_SYNC': None},
     'image'),
    ('command_moving_onto_the_image', 'command', ['--move'], {'PELORIM_SYNC': None}, 'disk'),
    ('bare_import_moving_onto_the_image', 'import', [],
     {'PELORIM_MOVE': '1', 'PELORIM_SYNC': None}, 'disk'),
]


class MovesCutByPower(unittest.TestCase):
    """Moves on the image cut by a power cut, then run again; the tests are added below."""
    maxDiff = None
    longMessage = True

    @classmethod
    def setUpClass(cls):
        cls.seed = seed_of(options)
        cls.root = tempfile.mkdtemp(prefix='pelorim-power-cuts-moving-')

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root)

    def make_pictures(self, rng, where):
        count, sizes = MOVED_PICTURES[where]
        self.pictures = dict(('IMG_%04d.jpg' % index, picture(os.urandom(rng.randint(*sizes))))
                             for index in range(count))
        self.rename_file = ''.join('earlier_%s -> %s\n' % (name, name) for name in self.pictures)

    def moving(self, target):
        """Whether the job has begun to move: an earlier name stands in the target folder."""
        try:
            return any(name.startswith('earlier_') for name in os.listdir(target))
        except OSError:
            return False

    def lay_out(self, image, where):
        """A fresh source folder of the pictures and the folder they move to, both on the
        disk before the move starts: (source, target)."""
        base = image.mount_point if where == 'image' else self.root
        source = os.path.join(base, 'src')
        target = source if where == 'image' else os.path.join(image.mount_point, 'dst')
        for folder in set([source, target]):
            if os.path.lexists(folder):
                shutil.rmtree(folder)
            os.mkdir(folder)
        for name, content in self.pictures.items():
            with open(os.path.join(source, name), 'wb') as written:
                written.write(content)
        with open(os.path.join(source, 'rename.txt'), 'wb') as written:
            written.write(self.rename_file)
        image.free_bytes()  # a sync of the file system
        subprocess.check_call(['sync'])
        return source, target

    def start(self, runner, arguments, environment, source, target):
        """The run, its lines going nowhere: a pipe that nobody reads while the cut waits
        would stop a run of many pictures."""
        with open(os.devnull, 'wb') as nowhere:
            if runner == 'command':
                return commandrun.start_command(arguments + [source, target],
                                                options.module_dir, self.root, env=environment,
                                                stdout=nowhere)
            return subprocess.Popen([PYTHON2, '-c', IMPORT, options.module_dir, source, target],
                                    cwd=self.root, env=commandrun.command_environment(
                                        options.module_dir, environment),
                                    stdout=nowhere, stderr=subprocess.PIPE)

    def cut(self, image, runner, arguments, environment, source, target, delay, label):
        """Runs the move and cuts the power `delay` seconds after it began to move (None: once
        it has ended), then mounts the image afresh."""
        forcing = LogForcing(target)
        child = self.start(runner, arguments, environment, source, target)
        if delay is not None:
            while not self.moving(target) and child.poll() is None:
                time.sleep(POLL_INTERVAL / 4)
            moment = time.time() + delay
            while time.time() < moment and child.poll() is None:
                time.sleep(POLL_INTERVAL)
        _, stderr = (child.communicate() if delay is None else (None, None))
        image.shut_down()
        if delay is not None:
            _, stderr = child.communicate()
        forcing.stop()
        self.assertIsNone(child_trouble(child.returncode, stderr), label)
        image.mount_again()

    def content(self, path):
        """The file's bytes, or None where there is none; an error other than ENOENT goes up."""
        try:
            with open(path, 'rb') as kept:
                return kept.read()
        except IOError as error:
            if error.errno != errno.ENOENT:
                raise
            return None

    def check_named(self, source, target, label):
        """Every picture whole under one of its names, and no earlier name holding less."""
        for name, content in sorted(self.pictures.items()):
            current = self.content(os.path.join(source, name))
            earlier = self.content(os.path.join(target, 'earlier_' + name))
            self.assertIn(content, (current, earlier), '%s: %s lost' % (label, name))
            self.assertIn(earlier, (None, content), '%s: earlier_%s not whole' % (label, name))
        left = [name for name in os.listdir(target) if name.startswith(TEMPORARY_PREFIX)]
        self.assertLessEqual(len(left), 1, '%s: temporaries %r' % (label, left))
        return left

    def check_cuts(self, runner, arguments, environment, where):
        rng = random.Random('%d %s %r %s' % (self.seed, runner, arguments, where))
        self.make_pictures(rng, where)
        image = mount_xfs(self, self.root)
        source, target = self.lay_out(image, where)
        started = time.time()
        uncut = self.start(runner, arguments, environment, source, target)
        # The cuts fall between the first move and the end.
        while not self.moving(target) and uncut.poll() is None:
            time.sleep(POLL_INTERVAL / 4)
        first_move = time.time()
        _, stderr = uncut.communicate()
        duration = time.time() - first_move
        self.assertIsNone(child_trouble(uncut.returncode, stderr, (0,)), 'uncut run')
        figures = []
        for delay in [rng.uniform(0, duration) for _ in range(CUTS_DURING)] + [None]:
            label = ('cut %s (--seed %d)' % ('at the end' if delay is None else
                                             'after %.3f s of %.3f' % (delay, duration),
                                             self.seed))
            source, target = self.lay_out(image, where)
            self.cut(image, runner, arguments, environment, source, target, delay, label)
            with reading_after_the_cut(label):
                left = self.check_named(source, target, label)
                moved = len([name for name in self.pictures
                             if not present(os.path.join(source, name))])
                figures.append('%s: %d of %d moved' % (label, moved, len(self.pictures)))

                again = self.start(runner, arguments, environment, source, target)
                _, stderr = again.communicate()
                self.assertIsNone(child_trouble(again.returncode, stderr, (0,)), label + ', again')
                self.check_named(source, target, label + ', second run')
                self.assertEqual(sorted(name for name in os.listdir(source)
                                        if name in self.pictures),
                                 [], label + ', second run: current names left')
                self.assertEqual(sorted(name for name in os.listdir(target)
                                        if name.startswith('earlier_')),
                                 sorted('earlier_' + name for name in self.pictures),
                                 label + ', second run')
                # The command removes a temporary that the cut left; the bare import leaves it.
                self.assertEqual([name for name in os.listdir(target)
                                  if name.startswith(TEMPORARY_PREFIX)],
                                 [] if runner == 'command' else left, label)
        sys.stderr.write('\n%s %r %s, source on the %s:\n  %s\n' % (
            runner, arguments, sorted(environment.items()), where, '\n  '.join(figures)))


class PowerCutsWhileMoving(MovesCutByPower):
    """Power cuts while pictures move to free earlier names, in place and onto the image."""


class PowerCutsWhileRenumbering(MovesCutByPower):
    """Power cuts while a renumbering of 1,500 pictures is undone in place: the names dealt
    out anew, cycles, each undone by parking one of its pictures first. After every cut each
    picture is whole under its current name, its earlier name or a parking name; a second run
    leaves each under its earlier name, and no parking name."""

    def make_pictures(self, rng, where):
        count, sizes = MOVED_PICTURES[where]
        names = ['IMG_%04d.jpg' % index for index in range(count)]
        self.pictures = dict((name, picture(os.urandom(rng.randint(*sizes)))) for name in names)
        self.earlier = dict(zip(names, rng.sample(names, count)))
        self.rename_file = ''.join('%s -> %s\n' % (self.earlier[name], name) for name in names)

    def moving(self, target):
        """Whether the job has begun to move: its record of the cycles is written first."""
        return os.path.lexists(os.path.join(target, RECORD_NAME))

    def parked(self, target):
        return [self.content(os.path.join(target, name)) for name in os.listdir(target)
                if name.startswith(PARKING_PREFIX)]

    def check_named(self, source, target, label):
        """Every picture whole under one of its names; an earlier name holding another
        picture's bytes holds that picture's whole (it is that picture's current name)."""
        parked = self.parked(target)
        for name, content in sorted(self.pictures.items()):
            current = self.content(os.path.join(source, name))
            earlier = self.content(os.path.join(target, self.earlier[name]))
            self.assertTrue(content in (current, earlier) or content in parked,
                            '%s: %s lost' % (label, name))
            self.assertIn(earlier, (None, content, self.pictures[self.earlier[name]]),
                          '%s: %s not whole' % (label, self.earlier[name]))
        left = [name for name in os.listdir(target) if TEMPORARY_NAME.match(name)]
        self.assertLessEqual(len(left), 1, '%s: temporaries %r' % (label, left))
        return left

    def check_cuts(self, runner, arguments, environment, where):
        rng = random.Random('%d %s %r renumbered' % (self.seed, runner, arguments))
        self.make_pictures(rng, where)
        image = mount_xfs(self, self.root)
        figures = []
        for delay in [rng.uniform(0, 0.05) for _ in range(CUTS_DURING)] + [None]:
            label = ('cut %s (--seed %d)' % ('at the end' if delay is None else
                                             '%.3f s after the record' % delay, self.seed))
            source, target = self.lay_out(image, where)
            self.cut(image, runner, arguments, environment, source, target, delay, label)
            with reading_after_the_cut(label):
                self.check_named(source, target, label)
                figures.append('%s: %d of %d under their earlier names, %d parked' % (
                    label, sum(1 for name, content in self.pictures.items()
                               if self.content(os.path.join(target, self.earlier[name])) ==
                               content), len(self.pictures), len(self.parked(target))))
                again = self.start(runner, arguments, environment, source, target)
                _, stderr = again.communicate()
                self.assertIsNone(child_trouble(again.returncode, stderr, (0,)), label + ', again')
                by_content = dict((content, name) for name, content in self.pictures.items())
                for name, content in sorted(self.pictures.items()):
                    found = self.content(os.path.join(target, self.earlier[name]))
                    self.assertTrue(found == content, '%s, second run: %s holds %s, not %s' % (
                        label, self.earlier[name], by_content.get(found, 'no picture'), name))
                self.assertEqual(self.parked(target), [], label + ', second run: parked')
        sys.stderr.write('\n%s %r %s, renumbered:\n  %s\n' % (
            runner, arguments, sorted(environment.items()), '\n  '.join(figures)))


def add_move_tests():
    for name, runner, arguments, environment, where in MOVE_CASES:
        def test(self, runner=runner, arguments=arguments, environment=environment,
                 where=where):
            self.check_cuts(runner, arguments, environment, where)
        test.__name__ = 'test_%s' % name
        setattr(PowerCutsWhileMoving, test.__name__, test)
        if where == 'image':
            # In place on the image: the same cuts while a renumbering is undone.
            setattr(PowerCutsWhileRenumbering, test.__name__, test)


add_move_tests()


def add_case_tests():
    for name, runner, arguments, environment, durable, names_at_end, pictures in CASES:
        def test(self, runner=runner, arguments=arguments, environment=environment,
                 durable=durable, names_at_end=names_at_end, pictures=pictures):
            self.check_cuts(runner, arguments, environment, durable, names_at_end, pictures)
        test.__name__ = 'test_%s' % name
        setattr(PowerCuts, test.__name__, test)


add_case_tests()


if __name__ == '__main__':
    main(add_options)
