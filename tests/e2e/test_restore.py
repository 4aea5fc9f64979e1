"""End-to-end tests of the restore job, run against the built module and its plain twin.

    python2.7 tests/e2e/test_restore.py --module-dir DIR [unittest options and test names]

DIR is the folder holding the built pelorim module. Every case of cases.CASES runs on a
fresh fixture with the module and with job/restore.py: each run is checked against the
case, and the two runs must agree on stdout, exception, statement line, variables and
target folder.
"""
import argparse
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'harness'))

from cases import ABSENT, CASES, DST, SRC, TMP, progress  # noqa: E402
from jobrun import describe, file_entry, run_job, snapshot_tree, write_tree  # noqa: E402
from trees import RECORD_NAME, Sparse, mount_tmpfs  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'reliability'))
from host_calls import without_hard_links  # noqa: E402
from shared import HOST_ATTRIBUTES, PYTHON2, outside, picture, run_suite  # noqa: E402

JOB_VARIABLES = set(['from_dir', 'to_dir', 'file_name', 'file_path', 'f', 'lines', 'line',
                     'items', 'name_dict', 'item', 'from_names', 'n', 'num', 'i', 'name',
                     'from_jpg', 'to_jpg'])
MODULE_EXTRAS = set(['os', 'sys', 'shutil', '__builtins__', '__test__'])
TRACEBACK_ENTRY = re.compile(r'^  File "([^"]*)", line (\d+), in (.*)$', re.M)

options = argparse.Namespace(module_dir=None)


def with_root(value, root):
    """The value with every <TMP> in its strings replaced by root."""
    if isinstance(value, str):
        return value.replace(TMP, root)
    if isinstance(value, tuple):
        return tuple(with_root(element, root) for element in value)
    if isinstance(value, dict):
        return dict((key, with_root(element, root)) for key, element in value.items())
    return value


def without_root(value, root):
    """The value with root replaced by <TMP> everywhere, so runs in different folders compare."""
    if isinstance(value, str):
        return value.replace(root, TMP)
    if isinstance(value, list):
        return [without_root(element, root) for element in value]
    if isinstance(value, tuple):
        return tuple(without_root(element, root) for element in value)
    if isinstance(value, dict):
        return dict((without_root(key, root), without_root(element, root))
                    for key, element in value.items())
    return value


def without_entries(tree, entries):
    if tree is None:
        return None
    return dict((path, entry) for path, entry in tree.items() if path not in entries)


def make_fixture(case):
    root = tempfile.mkdtemp(prefix='pelorim-e2e-')
    write_tree(root, with_root(case.tree, root))
    return root


def argument_folder(args, index, root):
    """The folder path argument index names, relative to root, or None without that argument."""
    if len(args) <= index:
        return None
    return os.path.relpath(os.path.join(root, args[index]), root)


class RestoreCases(unittest.TestCase):
    """One test per case of the table; the methods are added below from cases.CASES."""
    maxDiff = None

    def check_case(self, case):
        module_run = self.check_run(case, 'module')
        script_run = self.check_run(case, 'script')
        self.assertEqual(module_run['listing'], script_run['listing'],
                         'the two fixtures listed differently; the runs cannot be compared')
        for field in ('stdout', 'exception_type', 'exception_message', 'job_line',
                      'variables', 'target_tree'):
            self.assertEqual(module_run[field], script_run[field],
                             '%s: module and script disagree on %s' % (case.name, field))

    def check_run(self, case, mode):
        """Runs the case in one mode on a fresh fixture, checks it and returns what it saw,
        with the fixture's folder written as <TMP>."""
        root = make_fixture(case)
        self.addCleanup(shutil.rmtree, root)
        label = '%s [%s]' % (case.name, mode)
        args = [argument.replace(TMP, root) for argument in case.args]
        source = argument_folder(args, 0, root)
        target = argument_folder(args, 1, root)
        # Without a source argument the whole fixture is what must stay unchanged.
        source_path = os.path.join(root, source) if source else root
        listing = os.listdir(source_path) if os.path.isdir(source_path) else []
        tree_before = snapshot_tree(root)
        source_before = snapshot_tree(source_path)
        target_before = snapshot_tree(os.path.join(root, target)) if target else None

        result = run_job(mode, args, module_dir=options.module_dir, prelude=case.prelude, cwd=root,
                         env=case.env)

        target_after = snapshot_tree(os.path.join(root, target)) if target else None
        source_after = snapshot_tree(source_path)
        removed = case.removed(listing) if callable(case.removed) else case.removed
        stdout, copies = self.expected_pictures(case, listing, label)
        source_kept = without_entries(source_before, removed)
        if source == target and source_after is not None:
            # Restoring into the source folder puts copies beside the pictures; every entry
            # that was there before stays as it was, but for the names a move removed and
            # those that moves along a chain of names gave another picture (the target
            # folder's check covers both).
            received = [copy_name for _, copy_name in copies]
            source_kept = without_entries(source_kept, received)
            source_after = dict((path, entry) for path, entry in source_after.items()
                                if path in source_kept)
        self.assertEqual(source_after, source_kept, '%s: the source folder changed' % label)
        removed_paths = [os.path.join(source, entry) for entry in removed] if source else []
        self.assertEqual(outside(snapshot_tree(root), target),
                         without_entries(outside(tree_before, target), removed_paths),
                         '%s: something outside the target folder changed' % label)
        self.assertEqual(without_root(result.stdout, root), stdout, '%s: stdout' % label)
        self.assertEqual(target_after,
                         self.expected_target(case, target_before, source_before, copies,
                                              removed if source == target else (), listing),
                         '%s: target folder' % label)
        self.check_outcome(case, result, root, label)
        self.check_variables(case, result, root, listing, label)
        return {'listing': listing,
                'stdout': without_root(result.stdout, root),
                'exception_type': result.exception_type,
                'exception_message': without_root(result.exception_message, root),
                'job_line': result.job_line,
                'variables': without_root(result.variables, root),
                'target_tree': target_after}

    def expected_pictures(self, case, listing, label):
        """The expected stdout and the (source entry, target name) copies, in the order the
        job handles the entries."""
        if case.pictures is None:
            return case.stdout, []
        pictures = case.pictures(listing) if callable(case.pictures) else case.pictures
        selected = [entry for entry in listing if entry in pictures]
        self.assertEqual(sorted(selected), sorted(pictures),
                         '%s: the fixture lacks pictures the case names' % label)
        handled = selected
        if case.order is not None:
            handled = case.order(selected) if callable(case.order) else case.order
        lines, copies = [], []
        for entry in handled:
            text, copy_name = pictures[entry]
            if copy_name is not None:
                copies.append((entry, copy_name))
            if entry == case.fails_on:
                break
            lines.append('%d/%d %s\n' % (selected.index(entry) + 1, len(selected), text))
        return ''.join(lines), copies

    def expected_target(self, case, target_before, source_before, copies, removed, listing):
        if target_before is None:
            return None
        expected = without_entries(target_before, removed)
        for entry, copy_name in copies:
            expected[copy_name] = source_before[entry]
        made = case.made(listing) if callable(case.made) else case.made
        expected.update((name, file_entry(content)) for name, content in made.items())
        if case.record is not None:
            expected[RECORD_NAME] = ('record', tuple(sorted(case.record)), 0600)
        return expected

    def check_outcome(self, case, result, root, label):
        if case.error is None:
            self.assertEqual((result.exception_type, result.exception_message), (None, None),
                             '%s: the job failed:\n%s' % (label, result.stderr))
            self.assertEqual(result.status, 0, '%s: exit status' % label)
            self.assertEqual(result.stderr, '', '%s: stderr' % label)
            return
        exception_type, message_part, line = case.error
        self.assertEqual(result.exception_type, exception_type,
                         '%s: exception %s: %s' % (label, result.exception_type,
                                                   result.exception_message))
        self.assertIn(message_part, without_root(result.exception_message, root),
                      '%s: exception message' % label)
        self.assertEqual(len(result.job_entries), 1,
                         '%s: job entries in the traceback: %r' % (label, result.traceback))
        self.assertEqual(result.job_line, line, '%s: statement line' % label)
        self.assertEqual(result.status, 1, '%s: exit status' % label)

    def check_variables(self, case, result, root, listing, label):
        variables = without_root(result.variables, root)
        for name, expected in sorted(case.variables.items()):
            if expected is ABSENT:
                self.assertNotIn(name, variables, '%s: variable %s' % (label, name))
                continue
            if callable(expected):
                expected = expected(listing)
            self.assertIn(name, variables, '%s: variable %s is missing' % (label, name))
            self.assertEqual(variables[name], describe(expected), '%s: variable %s' % (label, name))


def add_case_tests():
    for case in CASES:
        def test(self, case=case):
            self.check_case(case)
        test.__name__ = 'test_' + case.name
        test.__doc__ = case.name.replace('_', ' ')
        setattr(RestoreCases, test.__name__, test)


add_case_tests()


class ModuleNamespace(unittest.TestCase):
    """What a successful import leaves in the module."""

    def test_namespace_after_complete_job(self):
        root = tempfile.mkdtemp(prefix='pelorim-e2e-')
        self.addCleanup(shutil.rmtree, root)
        write_tree(root, {'src': {'b.jpg': picture('b'), 'rename.txt': 'a.jpg -> b.jpg\n'},
                          'dst': {}})
        result = run_job('module', [root + '/src', root + '/dst'], module_dir=options.module_dir,
                         cwd=root)
        self.assertEqual(result.exception_type, None, result.stderr)
        self.assertEqual(result.variables['__test__'], describe({}))
        self.assertEqual(result.variables['__builtins__'], '<module __builtin__>')
        self.assertEqual(result.callable_names, [])
        self.assertEqual(set(result.namespace_names) - set(HOST_ATTRIBUTES),
                         JOB_VARIABLES | MODULE_EXTRAS)


# os.lstat as it answers once the file system is mounted again on another device.
ANOTHER_DEVICE = r'''
import os
real_lstat = os.lstat
class Remounted(object):
    def __init__(self, status):
        self.status = status
    def __getattr__(self, name):
        value = getattr(self.status, name)
        return value + 1 if name == 'st_dev' else value
os.lstat = lambda path: Remounted(real_lstat(path))
'''


class RunAgain(unittest.TestCase):
    """A restore run a second time prints what the first printed and writes nothing."""

    def test_second_run_prints_the_same_and_changes_no_file(self):
        layout = {'src': {'b.jpg': picture('b'), 'c.jpg': picture('c'), 'd.jpg': picture('d'),
                          'e.jpg': picture('e'),
                          'rename.txt': 'a.jpg -> b.jpg\nc-old.jpg -> c.jpg\n'
                                        'a.jpg -> d.jpg\nmine.jpg -> e.jpg\n'},
                  'dst': {'mine.jpg': 'a file of my own\n'}}
        for mode in ('module', 'script'):
            root = tempfile.mkdtemp(prefix='pelorim-e2e-')
            self.addCleanup(shutil.rmtree, root)
            write_tree(root, layout)
            args = [os.path.join(root, 'src'), os.path.join(root, 'dst')]
            first = run_job(mode, args, module_dir=options.module_dir, cwd=root)
            self.assertEqual(first.exception_type, None, first.stderr)
            target = os.path.join(root, 'dst')
            restored = (snapshot_tree(target), modification_times(target))
            second = run_job(mode, args, module_dir=options.module_dir, cwd=root)
            self.assertEqual(second.exception_type, None, second.stderr)
            self.assertEqual(second.stdout, first.stdout, mode)
            self.assertEqual((snapshot_tree(target), modification_times(target)), restored, mode)
            self.assertEqual(sorted(os.listdir(target)), ['a.jpg', 'c-old.jpg', 'mine.jpg'])

    def test_a_second_move_after_a_renaming_that_reused_names_moves_nothing(self):
        # A renumbering of twelve names (cycles), and a shift of six (a chain): once undone, the
        # folder holds earlier names that are current names of the rename file again.
        rng = random.Random(7)
        renumbered = ['IMG_%02d.jpg' % number for number in range(12)]
        earlier = rng.sample(renumbered, len(renumbered))
        shifted = ['DSC_%d.jpg' % number for number in range(1, 7)]
        lines = ''.join('%s -> %s\n' % pair for pair in zip(earlier, renumbered))
        lines += ''.join('DSC_%d.jpg -> %s\n' % (number, name)
                         for number, name in enumerate(shifted))
        pictures = dict((name, picture(name)) for name in renumbered + shifted)
        restored = dict(zip(earlier, renumbered))
        restored.update(('DSC_%d.jpg' % number, name) for number, name in enumerate(shifted))
        for mode in ('module', 'script'):
            root = tempfile.mkdtemp(prefix='pelorim-e2e-')
            self.addCleanup(shutil.rmtree, root)
            write_tree(root, {'src': dict(pictures, **{'rename.txt': lines})})
            source = os.path.join(root, 'src')
            first = run_job(mode, [source, source], module_dir=options.module_dir, cwd=root,
                            env={'PELORIM_MOVE': '1'})
            self.assertEqual(first.exception_type, None, first.stderr)
            undone = snapshot_tree(source)
            self.assertEqual(dict((name, undone[name]) for name in restored),
                             dict((name, file_entry(picture(current)))
                                  for name, current in restored.items()), mode)
            # Mounted again, the file system may have another device number.
            second = run_job(mode, [source, source], module_dir=options.module_dir, cwd=root,
                             env={'PELORIM_MOVE': '1'}, prelude=ANOTHER_DEVICE)
            self.assertEqual(second.exception_type, None, second.stderr)
            self.assertEqual(snapshot_tree(source), undone, mode)
            # The pictures the record shows under their earlier names are there already: each
            # gets its progress line.
            said = [line.split(' ', 1)[1] for line in second.stdout.splitlines()]
            for name, earlier_name in zip(renumbered, earlier):
                self.assertIn(progress(name, earlier_name), said, mode)
            for number, name in enumerate(shifted[:-1]):
                self.assertIn(progress(name, 'DSC_%d.jpg' % number), said, mode)


# Records line 35's host calls on stderr, one a line: descriptors and temporaries by what they
# are, not by their numbers or random names. The clone is refused, as ext4 and tmpfs refuse
# it, so that the blocks follow.
CALL_LOG = r'''
import errno, fcntl, os, shutil, sys
opened = {}

def shown(value):
    if isinstance(value, int) and value in opened:
        return opened[value]
    if isinstance(value, str):
        name = os.path.basename(value)
        return '.pelorim-' if name.startswith('.pelorim-') else name or value
    return repr(value)

def logged(module, name):
    real = getattr(module, name)
    def call(*arguments):
        sys.stderr.write('%s(%s)\n' % (name, ', '.join(shown(a) for a in arguments)))
        result = real(*arguments)
        if name == 'open':
            opened[result] = shown(arguments[0])
        return result
    setattr(module, name, call)

for name in ('open', 'fstat', 'read', 'write', 'fchmod', 'utime', 'fsync', 'close', 'link',
             'unlink', 'rename'):
    logged(os, name)
def ioctl(*arguments):
    sys.stderr.write('ioctl(%s)\n' % ', '.join(shown(a) for a in arguments))
    raise IOError(errno.EOPNOTSUPP, os.strerror(errno.EOPNOTSUPP))
fcntl.ioctl = ioctl
'''
IMPORTERS_COPY = r'''
real_copy = shutil.copy
def copy(source, target):
    sys.stderr.write('copy(%s, %s)\n' % (shown(source), shown(target)))
    real_copy(source, target)
shutil.copy = copy
'''
MADE = ['open(.pelorim-, %d, 384)' % (os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW)]
FILLED = ['open(b.jpg, %d)' % (os.O_RDONLY | os.O_NONBLOCK), 'fstat(b.jpg)',
          'ioctl(.pelorim-, 1074041865, b.jpg)', 'read(b.jpg, 65536)',
          'write(.pelorim-, %s)' % picture('b'), 'read(b.jpg, 65536)',
          'fchmod(.pelorim-, 416)']
CLOSED = ['close(b.jpg)', 'close(.pelorim-)']
NAMED = ['link(.pelorim-, a.jpg)', 'unlink(.pelorim-)']
CALLED = ['close(.pelorim-)', 'copy(b.jpg, .pelorim-)']
SYNCED_BY_NAME = ['open(.pelorim-, %d)' % (os.O_RDONLY | os.O_NOFOLLOW), 'fsync(.pelorim-)',
                  'close(.pelorim-)']
# Durable copies wait in a batch, made durable through the target folder's descriptor.
FOLDER_OPENED = ['open(dst, %d)' % (os.O_RDONLY | os.O_DIRECTORY)]
FOLDER_CLOSED = ['close(dst)']

# (name, environment, importer's copy, line 35's calls): each against the twin.
COPY_CALLS = [
    ('host_copy', {}, False, MADE + FILLED + CLOSED + NAMED),
    ('host_copy_durable', {'PELORIM_SYNC': '1'}, False,
     MADE + FILLED + CLOSED + FOLDER_OPENED + NAMED + FOLDER_CLOSED),
    ('host_copy_durable_without_syncfs', {'PELORIM_SYNC': '1', 'PELORIM_SYNCFS_ERRNO': '38'},
     False, MADE + FILLED + CLOSED + FOLDER_OPENED + SYNCED_BY_NAME + NAMED + FOLDER_CLOSED),
    ('host_copy_sync_0', {'PELORIM_SYNC': '0'}, False, MADE + FILLED + CLOSED + NAMED),
    ('host_copy_sync_empty', {'PELORIM_SYNC': ''}, False, MADE + FILLED + CLOSED + NAMED),
    ('importers_copy', {}, True, MADE + CALLED + NAMED),
    ('importers_copy_durable', {'PELORIM_SYNC': 'on'}, True,
     MADE + CALLED + FOLDER_OPENED + NAMED + FOLDER_CLOSED),
]


class CopyCalls(unittest.TestCase):
    """Line 35's host calls, in order, on both paths, with and without durability."""
    maxDiff = None

    def run_logged(self, mode, prelude, env):
        root = tempfile.mkdtemp(prefix='pelorim-e2e-')
        self.addCleanup(shutil.rmtree, root)
        write_tree(root, {'src': {'b.jpg': (picture('b'), 0640), 'rename.txt': 'a.jpg -> b.jpg\n'},
                          'dst': {}})
        result = run_job(mode, [root + '/src', root + '/dst'], module_dir=options.module_dir,
                         prelude=prelude, cwd=root, env=env)
        self.assertEqual(result.exception_type, None, result.stderr)
        self.assertEqual(sorted(os.listdir(root + '/dst')), ['a.jpg'])
        return result.stderr.splitlines(), root

    def test_calls(self):
        for name, env, importers, expected in COPY_CALLS:
            prelude = CALL_LOG + (IMPORTERS_COPY if importers else '')
            env = dict(env)
            env.setdefault('PELORIM_SYNC', None)
            calls = dict((mode, self.run_logged(mode, prelude, env)[0])
                         for mode in ('module', 'script'))
            self.assertEqual(calls["module"], expected, "%s: %r" % (name, calls["module"]))
            self.assertEqual(calls['script'], calls['module'], name)

    def test_copy2_keeps_the_times_and_copy_does_not(self):
        times = (1000000000.25, 1200000000.5)
        prelude = 'import os, shutil\nos.utime("src/b.jpg", %r)\n' % (times,)
        for copier, kept in (('copy', False), ('copy2', True)):
            for mode in ('module', 'script'):
                root = self.run_logged(mode, prelude + 'shutil.copy = shutil.%s\n' % copier,
                                       {})[1]
                status = os.stat(root + '/dst/a.jpg')
                self.assertEqual((status.st_atime, status.st_mtime) == times, kept,
                                 (copier, mode))


# Writes to stdout, among the job's lines, "# made" where a copy's temporary is made, "# named
# NAME" where a temporary gets its earlier name and "# dropped" where one is removed without;
# with SLOW_COPY=K the K-th copy takes a while, in an importer's copy that calls the host's.
BATCH_LOG = r'''
import os, sys, time
real_open, real_link = os.open, os.link
def open_logged(path, flags, *mode):
    descriptor = real_open(path, flags, *mode)
    if flags & os.O_CREAT and os.path.basename(path).startswith('.pelorim-'):
        sys.stdout.write('# made\n')
    return descriptor
linked = set()
def link_logged(source, link_name):
    real_link(source, link_name)
    linked.add(source)
    sys.stdout.write('# named %s\n' % os.path.basename(link_name))
real_unlink = os.unlink
def unlink_logged(path):
    real_unlink(path)
    if os.path.basename(path).startswith('.pelorim-') and path not in linked:
        sys.stdout.write('# dropped\n')
os.open, os.link, os.unlink = open_logged, link_logged, unlink_logged
if os.environ.get('SLOW_COPY'):
    import shutil
    real_copy = shutil.copy
    copies = []
    def slow_copy(source, target):
        copies.append(source)
        if len(copies) == int(os.environ['SLOW_COPY']):
            time.sleep(1.2)
        return real_copy(source, target)
    shutil.copy = slow_copy
'''


def batches(stdout):
    """The runs of the log's marks and the job's lines: ('made', count), ('named', count),
    ('line', count)."""
    runs = []
    for line in stdout.splitlines():
        kind = line.split()[1] if line.startswith('# ') else 'line'
        if runs and runs[-1][0] == kind:
            runs[-1] = (kind, runs[-1][1] + 1)
        else:
            runs.append((kind, 1))
    return runs


class BatchEnds(unittest.TestCase):
    """Durable copies wait in batches: made, then named together, then their lines, among
    which those of the pictures between them; a batch ends at its count, its size and its
    time, at a picture not restored, before a picture whose earlier name it will give, and
    after the last picture. The module and the twin make their calls in the same order."""
    maxDiff = None
    longMessage = True

    def run_both(self, tree, env=None, root=None, target='dst', prelude=''):
        """The module's and the twin's stdout (with the log's marks) on fresh copies of the
        tree, which must agree; and the module's target folder."""
        outputs = []
        for mode in ('module', 'script'):
            folder = tempfile.mkdtemp(prefix='pelorim-batches-', dir=root)
            self.addCleanup(shutil.rmtree, folder, True)
            write_tree(folder, tree)
            result = run_job(mode, [folder + '/src', folder + '/' + target],
                             module_dir=options.module_dir, prelude=prelude + BATCH_LOG,
                             cwd=folder, env=dict({'PELORIM_SYNC': '1',
                                                   'PELORIM_KEEP_GOING': '1'}, **(env or {})))
            self.assertEqual(result.exception_type, None, result.stderr)
            outputs.append(result.stdout.replace(folder, TMP))
            if mode == 'module':
                restored = sorted(os.listdir(folder + '/' + target))
            shutil.rmtree(folder)
        self.assertEqual(outputs[1].splitlines(), outputs[0].splitlines(),
                         'the twin against the module')
        return outputs[0], restored

    @staticmethod
    def pictures(count, content=lambda index: picture('%d' % index), others=None):
        names = dict(('IMG_%04d.jpg' % index, content(index)) for index in range(count))
        lines = ''.join('e%04d.jpg -> IMG_%04d.jpg\n' % (index, index) for index in range(count))
        return {'src': dict(names, **dict(others or {}, **{'rename.txt': lines})), 'dst': {}}

    def test_at_its_count(self):
        stdout, restored = self.run_both(self.pictures(300))
        self.assertEqual(batches(stdout), [('made', 256), ('named', 256), ('line', 256),
                                           ('made', 44), ('named', 44), ('line', 44)])
        self.assertEqual(len(restored), 300)

    def test_at_its_size(self):
        # Two pictures of 260 MiB, sparse, fill a batch's 512 MiB: the third makes one of its
        # own. On a tmpfs, so that the copies' bytes take memory, not the disk's time.
        root = tempfile.mkdtemp(prefix='pelorim-batch-size-')
        self.addCleanup(shutil.rmtree, root, True)
        mount_tmpfs(self, root, 'size=1200m')
        tree = self.pictures(3)
        for name in ('IMG_0000.jpg', 'IMG_0001.jpg'):
            tree['src'][name] = Sparse(260 << 20)
        stdout, restored = self.run_both(tree, root=root)
        self.assertEqual(batches(stdout), [('made', 2), ('named', 2), ('line', 2),
                                           ('made', 1), ('named', 1), ('line', 1)])

    def test_at_its_time(self):
        # The second picture's copy takes over the batch's second: the batch ends after it.
        stdout, restored = self.run_both(self.pictures(4), {'SLOW_COPY': '2'})
        self.assertEqual(batches(stdout), [('made', 2), ('named', 2), ('line', 2),
                                           ('made', 2), ('named', 2), ('line', 2)])

    def test_lines_between_wait_and_a_picture_not_restored_ends_it(self):
        # Among eight pictures, one the rename file does not know, and a folder whose copy
        # fails (the job goes on past it): every line comes once each copy made before it
        # has its name, or is gone; the lines keep the listing's order.
        tree = self.pictures(6, others={'IMG_0100.jpg': picture('x')})
        tree['src']['IMG_0003.jpg'] = {}
        stdout, restored = self.run_both(tree)
        self.assertEqual(restored, ['e0000.jpg', 'e0001.jpg', 'e0002.jpg', 'e0004.jpg',
                                    'e0005.jpg'])
        waiting = 0
        positions = []
        for line in stdout.splitlines():
            if line.startswith('# made'):
                waiting += 1
            elif line.startswith('# '):
                waiting -= 1
            else:
                self.assertEqual(waiting, 0, '%s\n%s' % (line, stdout))
                positions.append(int(line.split('/')[0]))
        self.assertEqual(positions, range(1, 8))
        self.assertEqual(stdout.count(': not restored: '), 1, stdout)
        self.assertEqual(stdout.count(': not found in rename file.'), 1, stdout)

    def test_a_shift_moved_in_place_without_hard_links(self):
        # Each move is a copy that waits in the batch, and its current name goes as the batch
        # ends: the next picture, which takes that name, ends the batch first.
        tree = {'src': {'b.jpg': picture('b'), 'c.jpg': picture('c'), 'd.jpg': picture('d'),
                        'rename.txt': 'a.jpg -> b.jpg\nb.jpg -> c.jpg\nc.jpg -> d.jpg\n'}}
        stdout, restored = self.run_both(tree, {'PELORIM_MOVE': '1'}, target='src',
                                         prelude=without_hard_links())
        # The record of the chain's pictures stays, for a move run again.
        self.assertEqual(restored, [RECORD_NAME, 'a.jpg', 'b.jpg', 'c.jpg', 'rename.txt'])
        # Three copies, and the record's own temporary.
        self.assertEqual(stdout.count('# made'), 4)
        self.assertNotIn('holds another file', stdout)

    def test_two_pictures_with_one_earlier_name(self):
        # The second and the third are looked at once the first has the name: the second,
        # of the same bytes, is there already; the third, of others, refused.
        tree = {'src': {'a.jpg': picture('a'), 'b.jpg': picture('a'), 'c.jpg': picture('c'),
                        'rename.txt': 'e.jpg -> a.jpg\ne.jpg -> b.jpg\ne.jpg -> c.jpg\n'},
                'dst': {}}
        stdout, restored = self.run_both(tree)
        self.assertEqual(restored, ['e.jpg'])
        lines = [line for line in stdout.splitlines() if not line.startswith('# ')]
        self.assertEqual(sorted(line.split(' ', 1)[1].split()[0] for line in lines),
                         ['a.jpg', 'b.jpg', 'c.jpg:'])
        self.assertEqual(stdout.count('# made'), 1)


def modification_times(folder):
    return dict((name, os.lstat(os.path.join(folder, name)).st_mtime)
                for name in os.listdir(folder))


# (name, fixture, args, expected stdout, failing statement line or None, file name of the
# traceback entries the failing host operation adds after the job's, or None for none)
LITERAL_COMMANDS = [
    ('copies_a_picture',
     {'src': {'b.jpg': picture('b'), 'rename.txt': 'a.jpg -> b.jpg\n'}, 'dst': {}},
     [SRC, DST], '1/1 %s\n' % progress('b.jpg', 'a.jpg'), None, None),
    ('fails_at_argument',
     {}, [], '', 6, None),
    ('fails_at_open',
     {'src': {'rename.txt': {}}, 'dst': {}}, [SRC, DST], '', 16, None),
    ('fails_at_listing',
     {'names.txt': 'a.jpg -> b.jpg\n'}, [TMP + '/missing', DST, TMP + '/names.txt'], '', 26,
     None),
    ('fails_making_the_copy',
     {'src': {'b.jpg': picture('b'), 'rename.txt': 'a.jpg -> b.jpg\n'}},
     [SRC, DST], '', 35, None),
    # The job copies the picture itself: no frame of shutil's stands below its line.
    ('fails_on_a_picture_that_is_a_folder',
     {'src': {'b.jpg': {}, 'rename.txt': 'a.jpg -> b.jpg\n'}, 'dst': {}},
     [SRC, DST], '', 35, None),
]


class LiteralCommand(unittest.TestCase):
    """The command as users type it: python2.7 -c 'import pelorim' SRC DST."""
    maxDiff = None

    def check_command(self, layout, args, stdout, line, host_file):
        root = tempfile.mkdtemp(prefix='pelorim-e2e-')
        self.addCleanup(shutil.rmtree, root)
        write_tree(root, layout)
        environment = dict(os.environ, PYTHONPATH=options.module_dir)
        command = subprocess.Popen(
            [PYTHON2, '-c', 'import pelorim'] + [arg.replace(TMP, root) for arg in args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=root, env=environment)
        out, err = command.communicate()
        self.assertEqual(out, stdout)
        if line is None:
            self.assertEqual((command.returncode, err), (0, ''))
            return
        self.assertEqual(command.returncode, 1, err)
        entries = [(name, int(number), function)
                   for name, number, function in TRACEBACK_ENTRY.findall(err)]
        self.assertEqual(entries[:2], [('<string>', 1, '<module>'),
                                       ('pelorim.py', line, 'init pelorim')], err)
        added = entries[2:]
        if host_file is None:
            self.assertEqual(added, [], err)
        else:
            self.assertTrue(added, err)
            self.assertEqual(set(os.path.basename(name) for name, _, _ in added),
                             set([host_file]), err)


def add_command_tests():
    for name, layout, args, stdout, line, host_file in LITERAL_COMMANDS:
        def test(self, layout=layout, args=args, stdout=stdout, line=line, host_file=host_file):
            self.check_command(layout, args, stdout, line, host_file)
        test.__name__ = 'test_' + name
        setattr(LiteralCommand, test.__name__, test)


add_command_tests()


def main():
    run_suite(options)


if __name__ == '__main__':
    main()
