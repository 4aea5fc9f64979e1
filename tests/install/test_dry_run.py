"""Tests of the dry run of pelorim-restore, launcher/pelorim_restore/dry_run.py.

    python2.7 tests/install/test_dry_run.py --module-dir DIR [unittest options and test names]

DIR is the folder holding the built pelorim module. StandIns compares each stand-in with the
real call on the same tree, in this process (or in a child run as the unprivileged user);
DryJob runs the command for real and as a dry run on two equal trees.
"""
import argparse
import ast
import errno
import os
import random
import re
import resource
import socket
import stat
import shutil
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
# commandrun puts the shared harness on the path too.
from commandrun import (EXAMPLE, LAUNCHER_DIR, drop_privileges,  # noqa: E402
                        example_tree, module_copy, mount_tmpfs, remount, run_command,
                        unprivileged_ids)
from shared import run_suite  # noqa: E402
from trees import Symlink, snapshot_tree, write_tree  # noqa: E402

sys.path.insert(0, LAUNCHER_DIR)
from pelorim_restore import dry_run  # noqa: E402 (its folder is put on the path just above)

options = argparse.Namespace(module_dir=None)

# The flags and bits the job makes its temporary with.
TEMPORARY_FLAGS = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW
TEMPORARY_MODE = 0o600
# A temporary's name as the job makes one: the prefix and 16 hex digits.
TEMPORARY_NAME = '.pelorim-0123456789abcdef'
TEMPORARY = 'out/' + TEMPORARY_NAME
TOO_LONG = 'x' * 252 + '.jpg'  # 256 bytes, one more than the file systems here allow

# The tree each stand-in case starts from, below a fresh folder that is the working folder: a
# picture and a folder named like one, a target folder with an earlier copy, a folder holding
# a folder under the picture's name, a dangling link, a plain file and a link to the pictures'
# folder.
STAND_IN_TREE = {
    'in': {'a.jpg': ('picture bytes', 0o640), 'folder.jpg': {}},
    'out': {'earlier.jpg': 'an earlier copy', 'holding': {'a.jpg': {}},
            'dangling.jpg': Symlink('nowhere')},
    'file.txt': 'not a folder',
    'in-link': Symlink('in'),
}


def make_temporary(path=TEMPORARY):
    """The temporary as the job leaves it for os.link and os.rename: made, empty, its own."""
    os.close(os.open(path, TEMPORARY_FLAGS, TEMPORARY_MODE))
    ids = unprivileged_ids()
    if ids is not None:
        os.chown(path, *ids)


def lock(folder, mode):
    def prepare():
        os.chmod(folder, mode)
    return prepare


def make_fifo(path):
    def prepare():
        os.mkfifo(path)
    return prepare


# Stand-in cases: (name, the call, its arguments, preparation or None, run as the unprivileged
# user, what the real call does: None, 'descriptor', or its exception type's name and error
# number). Each runs the stand-in and then the real call on the same tree; the two must give the
# same, and the stand-in must change nothing. The read-only cases follow, on a tmpfs.
OPEN = (dry_run.dry_open, os.open)
LINK = (dry_run.dry_link, os.link)
RENAME = (dry_run.dry_rename, os.rename)
UNLINK = (dry_run.dry_unlink, os.unlink)
COPY = (dry_run.dry_copy, shutil.copy)
STAND_IN_CASES = [
    ('open a new temporary', OPEN, (TEMPORARY,), None, False, 'descriptor'),
    ('open a temporary through a link to the folder', OPEN, ('in-link/' + TEMPORARY_NAME,), None,
     False, 'descriptor'),
    ('open a temporary in a missing folder', OPEN, ('missing/' + TEMPORARY_NAME,), None, False,
     ('OSError', errno.ENOENT)),
    ('open a temporary below missing folders', OPEN, ('missing/deeper/' + TEMPORARY_NAME,), None,
     False, ('OSError', errno.ENOENT)),
    ('open a temporary in a file', OPEN, ('file.txt/' + TEMPORARY_NAME,), None, False,
     ('OSError', errno.ENOTDIR)),
    ('open a temporary whose name is taken', OPEN, (TEMPORARY,), make_temporary, False,
     ('OSError', errno.EEXIST)),
    ('open a temporary where a dangling link stands', OPEN, ('out/' + TEMPORARY_NAME,),
     lambda: os.symlink('nowhere', 'out/' + TEMPORARY_NAME), False, ('OSError', errno.EEXIST)),
    ('open a temporary in a folder without write permission', OPEN, (TEMPORARY,),
     lock('out', 0o555), True, ('OSError', errno.EACCES)),
    ('open a temporary in a folder without search permission', OPEN, (TEMPORARY,),
     lock('out', 0o666), True, ('OSError', errno.EACCES)),
    ('open a temporary below a folder without search permission', OPEN, (TEMPORARY,),
     lock('.', 0o700), True, ('OSError', errno.EACCES)),

    ('link a temporary to a free name', LINK, (TEMPORARY, 'out/b.jpg'), make_temporary, False,
     None),
    ('link a temporary to a taken name', LINK, (TEMPORARY, 'out/earlier.jpg'), make_temporary,
     False, ('OSError', errno.EEXIST)),
    ('link a temporary to a dangling link\'s name', LINK, (TEMPORARY, 'out/dangling.jpg'),
     make_temporary, False, ('OSError', errno.EEXIST)),
    ('link a temporary to a folder\'s name', LINK, (TEMPORARY, 'out/holding'), make_temporary,
     False, ('OSError', errno.EEXIST)),
    ('link a temporary to a name too long', LINK, (TEMPORARY, 'out/' + TOO_LONG), make_temporary,
     False, ('OSError', errno.ENAMETOOLONG)),
    ('link a temporary in a folder without write permission', LINK, (TEMPORARY, 'out/b.jpg'),
     lambda: (make_temporary(), os.chmod('out', 0o555)), True, ('OSError', errno.EACCES)),

    ('rename a temporary to a free name', RENAME, (TEMPORARY, 'out/b.jpg'), make_temporary, False,
     None),
    ('rename a temporary over a file, which it replaces', RENAME, (TEMPORARY, 'out/earlier.jpg'),
     make_temporary, False, None),
    ('rename a temporary over a dangling link, which it replaces', RENAME,
     (TEMPORARY, 'out/dangling.jpg'), make_temporary, False, None),
    ('rename a temporary onto a folder', RENAME, (TEMPORARY, 'out/holding'), make_temporary,
     False, ('OSError', errno.EISDIR)),
    ('rename a temporary to a name too long', RENAME, (TEMPORARY, 'out/' + TOO_LONG),
     make_temporary, False, ('OSError', errno.ENAMETOOLONG)),
    ('rename a temporary in a folder without write permission', RENAME, (TEMPORARY, 'out/b.jpg'),
     lambda: (make_temporary(), os.chmod('out', 0o555)), True, ('OSError', errno.EACCES)),

    ('unlink a temporary', UNLINK, (TEMPORARY,), make_temporary, False, None),

    ('copy into a temporary, as the job copies', COPY, ('in/a.jpg', TEMPORARY), make_temporary,
     False, None),
    ('copy into a folder', COPY, ('in/a.jpg', 'out/b.jpg'), None, False, None),
    ('copy replacing a file', COPY, ('in/a.jpg', 'out/earlier.jpg'), None, False, None),
    ('copy into a folder given as the target', COPY, ('in/a.jpg', 'out'), None, False, None),
    ('copy into a missing folder', COPY, ('in/a.jpg', 'missing/b.jpg'), None, False,
     ('IOError', errno.ENOENT)),
    ('copy into a missing folder, empty earlier name', COPY, ('in/a.jpg', 'missing/'), None,
     False, ('IOError', errno.EISDIR)),
    ('copy below missing folders', COPY, ('in/a.jpg', 'missing/deeper/b.jpg'), None, False,
     ('IOError', errno.ENOENT)),
    ('copy into a file', COPY, ('in/a.jpg', 'file.txt/b.jpg'), None, False,
     ('IOError', errno.ENOTDIR)),
    ('copy into a file, empty earlier name', COPY, ('in/a.jpg', 'file.txt/'), None, False,
     ('IOError', errno.EISDIR)),
    ('copy into a folder that holds a folder under the picture\'s name', COPY,
     ('in/a.jpg', 'out/holding'), None, False, ('IOError', errno.EISDIR)),
    ('copy onto its own source', COPY, ('in/a.jpg', 'in/a.jpg'), None, False, ('Error', None)),
    ('copy onto its own source through a link', COPY, ('in/a.jpg', 'in-link/a.jpg'), None, False,
     ('Error', None)),
    ('copy onto its own source, its folder given', COPY, ('in/a.jpg', 'in'), None, False,
     ('Error', None)),
    ('copy a missing picture', COPY, ('in/gone.jpg', 'out/b.jpg'), None, False,
     ('IOError', errno.ENOENT)),
    ('copy a picture that is a folder', COPY, ('in/folder.jpg', 'out/b.jpg'), None, False,
     ('IOError', errno.EISDIR)),
    ('copy an unreadable picture', COPY, ('in/a.jpg', TEMPORARY),
     lambda: (make_temporary(), os.chmod('in/a.jpg', 0)), True, ('IOError', errno.EACCES)),
    ('copy a picture that is a named pipe', COPY, ('in/pipe.jpg', 'out/b.jpg'),
     make_fifo('in/pipe.jpg'), False, ('SpecialFileError', None)),
    ('copy onto a named pipe', COPY, ('in/a.jpg', 'out/pipe.jpg'), make_fifo('out/pipe.jpg'),
     False, ('SpecialFileError', None)),
]
# On a read-only file system: (name, the call, its arguments, what the real call raises).
READ_ONLY_CASES = [
    ('open a temporary', OPEN, (TEMPORARY,), ('OSError', errno.EROFS)),
    ('link a temporary', LINK, (TEMPORARY + '-made', 'out/b.jpg'), ('OSError', errno.EROFS)),
    ('rename a temporary', RENAME, (TEMPORARY + '-made', 'out/b.jpg'), ('OSError', errno.EROFS)),
]


def outcome(call, args):
    """What the call gave, in terms that cross a pipe: None, 'descriptor' (closed at once), or
    its exception as (type name, error number, message, file name)."""
    try:
        result = call(*(args + ((TEMPORARY_FLAGS, TEMPORARY_MODE) if call in OPEN else ())))
    except EnvironmentError as error:
        return type(error).__name__, error.errno, str(error), error.filename
    if call in OPEN:
        os.close(result)
        return 'descriptor'
    return result


def outcome_as_unprivileged(call, args):
    """outcome() in a child that runs as the unprivileged user."""
    reading, writing = os.pipe()
    child = os.fork()
    if child == 0:
        try:
            os.close(reading)
            drop_privileges()
            os.write(writing, repr(outcome(call, args)))
        finally:
            os._exit(0)
    os.close(writing)
    said = []
    while True:
        block = os.read(reading, 4096)
        if not block:
            break
        said.append(block)
    os.close(reading)
    os.waitpid(child, 0)
    return ast.literal_eval(''.join(said))


class StandIns(unittest.TestCase):
    """Each stand-in raises what the real call raises on the same tree, and changes nothing."""
    maxDiff = None

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix='pelorim-stand-ins-')
        self.addCleanup(shutil.rmtree, self.root)
        self.previous_folder = os.getcwd()
        self.addCleanup(os.chdir, self.previous_folder)

    def case_folder(self, number):
        folder = os.path.join(self.root, str(number))
        os.mkdir(folder)
        os.chdir(folder)
        write_tree(folder, STAND_IN_TREE)
        return folder

    def compare(self, name, folder, stand_in, real, args, unprivileged, raised):
        run = outcome_as_unprivileged if unprivileged else outcome
        before = snapshot_tree(folder)
        dry = run(stand_in, args)
        self.assertEqual(snapshot_tree(folder), before, name + ': the stand-in changed the tree')
        done = run(real, args)
        self.assertEqual(done if done in (None, 'descriptor') else done[:2], raised, name)
        self.assertEqual(dry, done, name)

    def test_each_stand_in_raises_as_the_real_call_and_writes_nothing(self):
        can_drop = unprivileged_ids() is not None
        for number, (name, calls, args, prepare, unprivileged, raised) in enumerate(
                STAND_IN_CASES):
            if unprivileged and not can_drop:
                continue
            folder = self.case_folder(number)
            if unprivileged:
                os.chmod(self.root, 0o755)
                os.chmod(folder, 0o755)
                os.chmod('out', 0o777)
            if prepare:
                prepare()
            self.compare(name, folder, calls[0], calls[1], args, unprivileged, raised)
        if not can_drop:
            self.skipTest('this process cannot run a child as an unprivileged user: the cases '
                          'that need one were left out')

    def test_on_a_read_only_file_system(self):
        for number, (name, calls, args, raised) in enumerate(READ_ONLY_CASES):
            folder = self.case_folder('read-only %d' % number)
            os.mkdir('out/mounted')
            mount_tmpfs(self, 'out/mounted', 'size=64k')
            args = tuple(arg.replace('out/', 'out/mounted/') for arg in args)
            make_temporary(TEMPORARY.replace('out/', 'out/mounted/') + '-made')
            remount('out/mounted', 'ro')
            self.compare(name, folder, calls[0], calls[1], args, False, raised)

    def test_calls_on_other_files_are_the_real_ones(self):
        folder = self.case_folder('others')
        descriptor = dry_run.dry_open('out/earlier.jpg', os.O_RDONLY)
        self.assertEqual(os.read(descriptor, 100), 'an earlier copy')
        os.close(descriptor)
        # A picture whose name begins like a temporary's is opened for reading as it is.
        os.rename('in/a.jpg', 'in/.pelorim-a.jpg')
        descriptor = dry_run.dry_open('in/.pelorim-a.jpg', os.O_RDONLY | os.O_NOFOLLOW)
        self.assertEqual(os.read(descriptor, 100), 'picture bytes')
        os.close(descriptor)
        dry_run.dry_link('out/earlier.jpg', 'out/linked.jpg')
        self.assertTrue(os.path.samefile('out/earlier.jpg', 'out/linked.jpg'))
        dry_run.dry_rename('out/linked.jpg', 'out/renamed.jpg')
        dry_run.dry_unlink('out/earlier.jpg')
        self.assertEqual(sorted(os.listdir(os.path.join(folder, 'out'))),
                         ['dangling.jpg', 'holding', 'renamed.jpg'])


with open(os.path.join(EXAMPLE, 'DSC_0412.jpg'), 'rb') as example_picture:
    LIGHTHOUSE = example_picture.read()
LIGHTHOUSE_ONLY = 'lighthouse.jpg -> DSC_0412.jpg\n'
TWO_RECORDS = LIGHTHOUSE_ONLY + 'sunset.jpg -> DSC_0415.jpg\n'

# Job cases: (name, example_tree's layout, arguments after the program, what the real run
# says on stderr). Run in two equal trees, once for real and once as a dry run: the two must
# print the same, end the same, and the dry run must change nothing.
JOB_CASES = [
    ('the example', dict(restored={}), ['photos', 'restored'], ''),
    ('keeping times', dict(restored={}), ['-p', 'photos', 'restored'], ''),
    ('already restored, taken and refused names', dict(
        rename_lines=TWO_RECORDS + 'x/y.jpg -> DSC_0420.jpg\n'
                                   'grandma.jpg -> IMG_20230704_101512.jpg\n',
        restored={'lighthouse.jpg': LIGHTHOUSE, 'sunset.jpg': 'another picture',
                  'grandma.jpg': {}}),
     ['photos', 'restored'], ''),
    ('in place', dict(rename_lines=TWO_RECORDS + 'DSC_0420.jpg -> DSC_0420.jpg\n'),
     ['photos', 'photos'], ''),
    ('an earlier name too long for the file system, stopping there', dict(
        rename_lines=TOO_LONG + ' -> DSC_0412.jpg\n', restored={}),
     ['--stop-at-first-error', 'photos', 'restored'],
     'pelorim-restore: restored/%s: File name too long\n' % TOO_LONG),
    ('a picture that is a folder, stopping there', dict(
        rename_lines='folder.jpg -> folder.jpg\n', pictures={'folder.jpg': {}}, restored={}),
     ['--stop-at-first-error', 'photos', 'restored'],
     'pelorim-restore: photos/folder.jpg: Is a directory\n'),
    ('a picture that is a named pipe, stopping there', dict(
        rename_lines='pipe.jpg -> pipe.jpg\n', pictures={'pipe.jpg': 'fifo'}, restored={}),
     ['--stop-at-first-error', 'photos', 'restored'],
     'pelorim-restore: pipe.jpg -> pipe.jpg: `photos/pipe.jpg` is a named pipe\n'),
    # Going on past each picture that cannot be restored, as the command does by default.
    ('an earlier name too long, a folder and a named pipe among pictures restored', dict(
        rename_lines=TWO_RECORDS + TOO_LONG + ' -> DSC_0420.jpg\nfolder.jpg -> folder.jpg\n'
                     'pipe.jpg -> pipe.jpg\n',
        pictures={'folder.jpg': {}, 'pipe.jpg': 'fifo'}, restored={}),
     ['photos', 'restored'], ''),
    ('two cameras, one earlier name', dict(
        rename_lines='same.jpg -> DSC_0412.jpg\nsame.jpg -> DSC_0415.jpg\n', restored={}),
     ['photos', 'restored'], ''),
    ('one earlier name three times, one of them the same bytes', dict(
        rename_lines='same.jpg -> DSC_0412.jpg\nsame.jpg -> DSC_0415.jpg\n'
                     'same.jpg -> copy.jpg\n', pictures={'copy.jpg': LIGHTHOUSE}, restored={}),
     ['photos', 'restored'], ''),
    ('in place, one earlier name twice', dict(
        rename_lines='same.jpg -> DSC_0412.jpg\nsame.jpg -> DSC_0415.jpg\n'),
     ['photos', 'photos'], ''),
    ('every file the rename file names, and .jpg pictures alone', dict(
        rename_lines=LIGHTHOUSE_ONLY + 'lighthouse.CR2 -> IMG_1.CR2\nclip.mp4 -> MVI_2.mp4\n'
                                       'harbour.jpg -> IMG_3.JPG\n',
        pictures={'IMG_1.CR2': 'raw', 'MVI_2.mp4': 'video', 'IMG_3.JPG': 'capitals'},
        restored={'clip.mp4': 'another video'}),
     ['photos', 'restored'], ''),
    # Their current names gone, two pictures stand under earlier names: one the job lists.
    ('in place, after a move', dict(
        rename_lines='DSC_0412.jpg -> gone.jpg\nDSC_0415.jpg -> gone.CR2\n'),
     ['--move', 'photos', 'photos'], ''),
    ('in place, after a move, .jpg pictures alone', dict(
        rename_lines='DSC_0412.jpg -> gone.jpg\nDSC_0415.jpg -> gone.CR2\n'),
     ['--jpg-only', '--move', 'photos', 'photos'], ''),
]


# The real run's summary, and the dry run's: what it would copy.
SUMMARY = (r'^pelorim-restore: \d+ copied, \d+ there already, '
           r'(\d+ already under their earlier names, )?\d+ refused( \(.*\))?, '
           r'(\d+ not restored \(the first: .*\), )?\d+ not in the rename file, into .*/'
           r'(, \d+ notes? above)?\n$')
MOVE_SUMMARY = r'^pelorim-restore: \d+ moved, ' + SUMMARY[len('^pelorim-restore: '):]


def as_dry(said):
    said = re.sub(r'(?m)^pelorim-restore: (\d+) moved, (\d+) copied, ',
                  r'pelorim-restore: dry run: \1 to move, \2 to copy, ', said)
    return re.sub(r'(?m)^pelorim-restore: (\d+) copied, ', r'pelorim-restore: dry run: \1 to copy, ',
                  said)


def fifo_layout(layout):
    """example_tree's layout with each 'fifo' picture left out, to be made a named pipe."""
    pictures = layout.get('pictures', {})
    kept = dict((name, data) for name, data in pictures.items() if data != 'fifo')
    return dict(layout, pictures=kept), [name for name in pictures if pictures[name] == 'fifo']


def random_tree(rng, root, name):
    """Pictures drawn from a few contents, so that some hold the same bytes; a rename file
    that gives many of them one of a few earlier names; a target folder that holds some of
    those names already, as a copy, another file, a folder or a link."""
    contents = ['picture %d' % number for number in range(rng.randint(1, 3))]
    earlier = ['e%d.jpg' % number for number in range(rng.randint(1, 4))]
    pictures = dict(('p%02d.jpg' % number, rng.choice(contents))
                    for number in range(rng.randint(1, 12)))
    lines = ''.join('%s -> %s\n' % (rng.choice(earlier), picture)
                    for picture in pictures if rng.random() < 0.85)
    restored = {}
    for earlier_name in earlier:
        kind = rng.choice(['free', 'free', 'copy', 'other', 'folder', 'link'])
        if kind == 'copy':
            restored[earlier_name] = rng.choice(contents)
        elif kind == 'other':
            restored[earlier_name] = 'other bytes'
        elif kind == 'folder':
            restored[earlier_name] = {}
        elif kind == 'link':
            restored[earlier_name] = Symlink('nowhere')
    tree = os.path.join(root, name)
    os.mkdir(tree)
    write_tree(tree, {'src': dict(pictures, **{'rename.txt': lines}), 'dst': restored})
    return tree


def random_move_tree(rng, root, name):
    """Pictures moved in place or into a target folder: earlier names drawn from the pictures'
    own names too, so that a move may free a name for the next or find it taken, or the
    pictures' names shifted or dealt out anew; some pictures links, some earlier names already
    holding a copy or another file."""
    contents = ['picture %d' % number for number in range(rng.randint(1, 3))]
    pictures = dict(('p%02d.jpg' % number, rng.choice(contents))
                    for number in range(rng.randint(1, 10)))
    for picture in list(pictures):
        if rng.random() < 0.15:
            pictures[picture] = Symlink(rng.choice(sorted(pictures)))
    earlier = sorted(pictures) + ['e%d.jpg' % number for number in range(rng.randint(1, 4))]
    shape = rng.choice(['drawn', 'shift', 'permutation'])
    if shape == 'drawn':
        lines = ''.join('%s -> %s\n' % (rng.choice(earlier), picture)
                        for picture in pictures if rng.random() < 0.85)
    else:
        # A renaming that reused names: each picture one up from its earlier name, or the
        # names dealt out anew.
        names = sorted(pictures)
        olders = ['e0.jpg'] + names[:-1] if shape == 'shift' else rng.sample(names, len(names))
        lines = ''.join('%s -> %s\n' % pair for pair in zip(olders, names))
    in_place = rng.random() < 0.5
    restored = {}
    for earlier_name in earlier:
        kind = rng.choice(['free', 'free', 'copy', 'other'])
        if in_place or kind == 'free':
            continue
        restored[earlier_name] = rng.choice(contents) if kind == 'copy' else 'other bytes'
    tree = os.path.join(root, name)
    os.mkdir(tree)
    layout = {'src': dict(pictures, **{'rename.txt': lines})}
    if not in_place:
        layout['dst'] = restored
    write_tree(tree, layout)
    return tree, ['src', 'src' if in_place else 'dst']


class DryJob(unittest.TestCase):
    """A dry run prints what the real run prints and ends as it ends, writing nothing."""
    maxDiff = None

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix='pelorim-dry-job-')
        self.addCleanup(shutil.rmtree, self.root)

    @staticmethod
    def dry_said(said, move=False):
        """The dry run's stderr for the real run's: its line after the notes, its summary."""
        notes = ''.join(line for line in said.splitlines(True) if line.startswith('note: '))
        return (notes + 'dry run: nothing is copied%s\n' % (' or moved' if move else '') +
                as_dry(said[len(notes):]))

    def compare_runs(self, name, real_tree, dry_tree, args, said, module_folder=None,
                     **run_options):
        module_folder = module_folder or options.module_dir
        move = '--move' in args
        real = run_command(args, module_folder, real_tree, **run_options)
        before = snapshot_tree(dry_tree)
        dry = run_command(['--dry-run'] + args, module_folder, dry_tree, **run_options)
        self.assertEqual(snapshot_tree(dry_tree), before, name + ': the dry run changed the tree')
        said_lines = real[2].splitlines(True)
        if said is not None:
            self.assertEqual(''.join(said_lines[:-1]), said, name)
        self.assertRegexpMatches(said_lines[-1], MOVE_SUMMARY if move else SUMMARY, name)
        self.assertEqual(dry, (real[0], real[1], self.dry_said(real[2], move)),
                         '%s: %r' % (name, real))

    def test_dry_run_prints_what_the_real_run_prints_and_writes_nothing(self):
        for name, layout, args, said in JOB_CASES:
            layout, fifos = fifo_layout(layout)
            real_tree = example_tree(self.root, name + ' real', **layout)
            dry_tree = example_tree(self.root, name + ' dry', **layout)
            for tree in (real_tree, dry_tree):
                for fifo in fifos:
                    os.mkfifo(os.path.join(tree, 'photos', fifo))
            self.compare_runs(name, real_tree, dry_tree, args, said)

    def test_random_trees_with_repeated_earlier_names_and_identical_pictures(self):
        seed = random.randrange(1 << 30)
        rng = random.Random(seed)
        for number in range(40):
            state = rng.getstate()
            real_tree = random_tree(rng, self.root, '%d real' % number)
            rng.setstate(state)
            dry_tree = random_tree(rng, self.root, '%d dry' % number)
            self.compare_runs('seed %d, tree %d' % (seed, number), real_tree, dry_tree,
                              ['src', 'dst'], None)

    def test_random_trees_moved_in_place_and_into_a_target_folder(self):
        seed = random.randrange(1 << 30)
        rng = random.Random(seed)
        for number in range(40):
            state = rng.getstate()
            real_tree, args = random_move_tree(rng, self.root, '%d real' % number)
            rng.setstate(state)
            dry_tree, _ = random_move_tree(rng, self.root, '%d dry' % number)
            self.compare_runs('seed %d, tree %d' % (seed, number), real_tree, dry_tree,
                              ['--move'] + args, None)

    def test_a_picture_that_is_a_device_or_a_socket(self):
        # The real run's own copy refuses them; under a file-size limit, a copy that reads a
        # device without end fails at once instead of filling the disk.
        for kind in ('device', 'socket'):
            trees = []
            for side in ('real', 'dry'):
                tree = example_tree(self.root, '%s %s' % (kind, side), 'odd.jpg -> odd.jpg\n',
                                    restored={})
                picture = os.path.join(tree, 'photos', 'odd.jpg')
                if kind == 'device':
                    os.symlink('/dev/zero', picture)
                else:
                    bound = socket.socket(socket.AF_UNIX)
                    self.addCleanup(bound.close)
                    bound.bind(picture)
                trees.append(tree)
            limit = resource.getrlimit(resource.RLIMIT_FSIZE)
            # The children inherit it; this process, as Python does, ignores SIGXFSZ.
            resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, limit[1]))
            try:
                real = run_command(['photos', 'restored'], options.module_dir, trees[0])
                if 'File too large' in real[2]:
                    self.skipTest('the job copies a %s as shutil.copy does, reading it without '
                                  'end' % kind)
                # A tree holding a socket has no snapshot: the dry run's target stays empty.
                dry = run_command(['--dry-run', 'photos', 'restored'], options.module_dir,
                                  trees[1])
                self.assertEqual(real[0], 1, real[2])
                self.assertEqual(dry, (real[0], real[1], self.dry_said(real[2])), kind)
                self.assertEqual(os.listdir(os.path.join(trees[1], 'restored')), [], kind)
            finally:
                resource.setrlimit(resource.RLIMIT_FSIZE, limit)

    def test_a_target_folder_without_write_permission(self):
        if unprivileged_ids() is None:
            self.skipTest('this process cannot run a child as an unprivileged user')
        os.chmod(self.root, 0o755)
        trees = [example_tree(self.root, side, LIGHTHOUSE_ONLY, restored={})
                 for side in ('real', 'dry')]
        for tree in trees:
            os.chmod(tree, 0o755)
            os.chmod(os.path.join(tree, 'restored'), 0o555)
        self.compare_runs('no write permission', trees[0], trees[1], ['photos', 'restored'],
                          'pelorim-restore: restored/lighthouse.jpg: Permission denied\n',
                          module_copy(options.module_dir, self.root), unprivileged=True)

    def test_a_read_only_target_folder(self):
        trees = [example_tree(self.root, side, LIGHTHOUSE_ONLY, restored={})
                 for side in ('real', 'dry')]
        for tree in trees:
            mount_tmpfs(self, os.path.join(tree, 'restored'), 'size=64k,ro')
        self.compare_runs('read-only', trees[0], trees[1], ['photos', 'restored'],
                          'pelorim-restore: restored/lighthouse.jpg: Read-only file system\n')


def main():
    run_suite(options)


if __name__ == '__main__':
    main()
