"""Tests of pelorim-restore -r over trees of folders, and of rename files that name paths, with
the built module.

    python2.7 tests/install/test_tree.py --module-dir DIR [unittest options and test names]

Each folder of a tree is restored by the job for that folder alone: the suites compare a run
of -r with runs of the command, without -r, on each folder of an equal tree, given that
folder's own pairs of names.
"""
import argparse
import errno
import os
import random
import re
import shutil
import signal
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True
from commandrun import (run_command, start_command, module_copy,  # noqa: E402
                        mount_tmpfs, unprivileged_ids)
from shared import picture, run_suite, seed_of  # noqa: E402
from trees import Symlink, snapshot_tree, write_tree  # noqa: E402

options = argparse.Namespace(module_dir=None, seed=None)

SUMMARY_COUNT = re.compile(r'(\d+) (moved|copied|to move|to copy|there already|refused|'
                           r'not restored|not in the rename file|already under their earlier '
                           r'names)')


def sections(out):
    """{heading: [lines]} of -r's stdout; lines before any heading under None."""
    found = {None: []}
    heading = None
    for line in out.splitlines():
        if line.endswith(':') and ' ' not in line:
            heading = line[:-1]
            found[heading] = []
        elif line:
            found[heading].append(line)
    return found


def unnumbered(lines):
    """The lines without their positions, which follow the folder's listing order."""
    return sorted(re.sub(r'^\d+/', '', line) for line in lines)


def counts_of(summary):
    """{word: count} of a summary line."""
    return dict((word, int(count)) for count, word in SUMMARY_COUNT.findall(summary))


def added(all_counts):
    total = {}
    for counts in all_counts:
        for word, count in counts.items():
            total[word] = total.get(word, 0) + count
    return total


def pictures(*names):
    return dict((name, picture(name)) for name in names)


def card():
    """A camera's card: a rename file in each folder of pictures; a shift of names and a swap
    among them, which a move in place undoes; a folder without one, which takes no part."""
    return {'DCIM': {
        '100CANON': dict(pictures('IMG_0001.jpg', 'IMG_0002.jpg', 'IMG_0003.jpg'), **{
            'rename.txt': 'beach.jpg -> IMG_0001.jpg\nboat.jpg -> IMG_0002.jpg\n'}),
        '101CANON': dict(pictures('IMG_0102.jpg', 'IMG_0103.jpg'), **{
            'rename.txt': 'IMG_0101.jpg -> IMG_0102.jpg\nIMG_0102.jpg -> IMG_0103.jpg\n'}),
        '102CANON': dict(pictures('x.jpg', 'y.jpg'), **{
            'rename.txt': 'x.jpg -> y.jpg\ny.jpg -> x.jpg\n'}),
        'MISC': pictures('IMG_9999.jpg')}}


# An archive of year and month folders, and the log of the renamer that renamed it.
ARCHIVE = {'2026': {'07': pictures('2026-07-01_000.jpg', '2026-07-02_000.jpg', 'keep.jpg'),
                    '08': pictures('2026-08-01_000.jpg')},
           'top_000.jpg': picture('top')}
# {folder: {current name: earlier name}} of the renamer's log.
ARCHIVE_PAIRS = {'2026/07': {'2026-07-01_000.jpg': 'DSC_0701.jpg',
                             '2026-07-02_000.jpg': 'DSC_0702.jpg'},
                 '2026/08': {'2026-08-01_000.jpg': 'DSC_0801.jpg'},
                 '': {'top_000.jpg': 'DSC_top.jpg'}}


def log_lines(pairs, root=''):
    """The lines of a log with paths, relative to root ('' for the log's own folder)."""
    lines = []
    for folder in sorted(pairs):
        for current in sorted(pairs[folder]):
            paths = [os.path.join(root, folder, name) for name in (pairs[folder][current],
                                                                      current)]
            lines.append('%s -> %s\n' % tuple(paths))
    return ''.join(lines)


class TreeCase(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix='pelorim-tree-')
        self.addCleanup(shutil.rmtree, self.root)

    def tree(self, name, layout):
        tree = os.path.join(self.root, name)
        os.mkdir(tree)
        write_tree(tree, layout)
        return tree

    def run_module(self, args, cwd, **run_options):
        return run_command(args, options.module_dir, cwd, **run_options)

    def folder_alone(self, tree, folder, target, pairs, flags):
        """The command without -r on one folder of tree: its pairs as its own rename file,
        beside the tree, into target, made first. (status, stdout lines, summary counts)."""
        pairs_file = os.path.join(tree, 'pairs %s.txt' % folder.replace(os.sep, '_'))
        with open(pairs_file, 'wb') as stream:
            stream.write(''.join('%s -> %s\n' % (pairs[current], current)
                                 for current in sorted(pairs)))
        if not os.path.isdir(os.path.join(tree, target)):
            os.makedirs(os.path.join(tree, target))
        status, out, err = self.run_module(flags + [folder, target, pairs_file], tree)
        os.remove(pairs_file)
        return status, out.splitlines(), counts_of(err.splitlines()[-1])

    def check_against_folders_alone(self, tree_run, alone_tree, source, target, pairs, flags):
        """The -r run (status, out, err) against the command on each folder alone, in
        alone_tree, an equal tree: the same lines for each folder, the same counts, the same
        tree after."""
        status, out, err = tree_run
        found = sections(out)
        alone_counts = []
        for folder in sorted(pairs):
            shown = os.path.join(source, folder) if folder else source
            alone = self.folder_alone(alone_tree, shown, os.path.join(target, folder)
                                      if folder else target, pairs[folder], flags)
            self.assertEqual(alone[0], 0, shown)
            self.assertEqual(unnumbered(found.pop(shown)), unnumbered(alone[1]), shown)
            alone_counts.append(alone[2])
        self.assertEqual(found, {None: []}, out)
        summary = err.splitlines()[-1]
        self.assertEqual(counts_of(summary), added(alone_counts), err)
        self.assertIn(', in %d folders, into %s/' % (len(pairs), target), summary)
        self.assertEqual(status, 0, err)


class Trees(TreeCase):
    """Each folder of a tree, restored by -r, is what the command makes of that folder alone."""

    def test_a_card_with_a_rename_file_in_each_folder_moved_in_place(self):
        tree, alone = self.tree('card', card()), self.tree('card alone', card())
        pairs = {}
        for folder in ('100CANON', '101CANON', '102CANON'):
            with open(os.path.join(tree, 'DCIM', folder, 'rename.txt')) as stream:
                pairs[folder] = dict(reversed(line.rstrip('\n').split(' -> '))
                                     for line in stream)
        run = self.run_module(['-r', '--move', 'DCIM', 'DCIM'], tree)
        # The folders alone read their own rename files, in their place.
        for folder in pairs:
            os.remove(os.path.join(alone, 'DCIM', folder, 'rename.txt'))
        self.check_against_folders_alone(run, alone, 'DCIM', 'DCIM', pairs, ['--move'])
        for folder in pairs:
            shutil.copy(os.path.join(tree, 'DCIM', folder, 'rename.txt'),
                        os.path.join(alone, 'DCIM', folder))
        self.assertEqual(snapshot_tree(tree), snapshot_tree(alone))
        self.assertEqual(sorted(os.listdir(os.path.join(tree, 'DCIM', '101CANON'))),
                         ['.pelorim-undone', 'IMG_0101.jpg', 'IMG_0102.jpg', 'rename.txt'])
        # Run again, it finds every picture under its earlier name, and moves nothing.
        before = snapshot_tree(tree)
        status, out, err = self.run_module(['-r', '--move', 'DCIM', 'DCIM'], tree)
        self.assertEqual(status, 0, err)
        self.assertEqual(snapshot_tree(tree), before)
        self.assertEqual(counts_of(err.splitlines()[-1]).get('moved'), 0, err)

    def test_an_archive_with_one_rename_file_of_relative_or_absolute_paths(self):
        for kind in ('relative', 'absolute'):
            tree = self.tree(kind, {'archive': ARCHIVE, 'restored': {}})
            alone = self.tree(kind + ' alone', {'archive': ARCHIVE, 'restored': {}})
            if kind == 'relative':
                with open(os.path.join(tree, 'archive', 'rename.txt'), 'wb') as stream:
                    stream.write(log_lines(ARCHIVE_PAIRS))
                args = ['-r', 'archive', 'restored']
            else:
                with open(os.path.join(tree, 'renamer.log'), 'wb') as stream:
                    stream.write(log_lines(ARCHIVE_PAIRS, os.path.join(tree, 'archive')))
                args = ['-r', 'archive', 'restored', os.path.join(tree, 'renamer.log')]
            run = self.run_module(args, tree)
            self.check_against_folders_alone(run, alone, 'archive', 'restored', ARCHIVE_PAIRS, [])
            self.assertEqual(snapshot_tree(os.path.join(tree, 'restored')),
                             snapshot_tree(os.path.join(alone, 'restored')), kind)
            self.assertEqual(sorted(os.listdir(os.path.join(tree, 'restored', '2026', '07'))),
                             ['DSC_0701.jpg', 'DSC_0702.jpg'], kind)
            # Without -r, the same rename file restores the source folder's own files.
            os.mkdir(os.path.join(tree, 'top only'))
            status, out, err = self.run_module(args[1:2] + ['top only'] + args[3:], tree)
            self.assertEqual((status, out), (0, '1/1 %s -> DSC_top.jpg\n' % 'top_000.jpg'.ljust(30)))
            self.assertIn('3 lines of %s name files in folders below archive (the first: line 2), '
                          'which -r (--recursive) restores too' % (
                              args[3] if len(args) > 3 else 'archive/rename.txt'), err)
            self.assertEqual(os.listdir(os.path.join(tree, 'top only')), ['DSC_top.jpg'])


class Refusals(TreeCase):
    """What -r refuses, each with its one line, and writes nothing for."""

    def test_records_folders_and_target_folders_it_refuses(self):
        tree = self.tree('refusals', {
            'src': {'rename.txt': 'a/x.jpg -> b/IMG_1.jpg\n'
                                  '../up.jpg -> ../IMG_2.jpg\n'
                                  '/elsewhere/z.jpg -> /elsewhere/IMG_3.jpg\n'
                                  'sub/../sub/fine.jpg -> sub/IMG_4.jpg\n',
                    'a': {}, 'b': pictures('IMG_1.jpg'), 'sub': pictures('IMG_4.jpg'),
                    'linked': Symlink('../outside'),
                    'blocked': dict(pictures('IMG_5.jpg'), **{'rename.txt': 'q.jpg -> IMG_5.jpg\n'}),
                    'filed': dict(pictures('IMG_6.jpg'), **{'rename.txt': 'r.jpg -> IMG_6.jpg\n'})},
            'outside': dict(pictures('IMG_7.jpg'), **{'rename.txt': 's.jpg -> IMG_7.jpg\n'}),
            'elsewhere': {},
            'dst': {'blocked': Symlink('../elsewhere'), 'filed': 'a file'}})
        # The picture the top rename file names above SRC.
        write_tree(tree, {'IMG_2.jpg': picture('above')})
        before = snapshot_tree(tree)
        status, out, err = self.run_module(['-r', 'src', 'dst'], tree)
        self.assertEqual(out, (
            'src:\n'
            'line 1 of src/rename.txt: earlier name is in another folder: a/x.jpg -> b/IMG_1.jpg\n'
            'line 2 of src/rename.txt: names a file outside the source folder: ../up.jpg -> '
            '../IMG_2.jpg\n'
            'line 3 of src/rename.txt: names a file outside the source folder: /elsewhere/z.jpg '
            '-> /elsewhere/IMG_3.jpg\n'
            'src/blocked: refused: the target folder is a symbolic link: dst/blocked\n'
            'src/filed: refused: the target folder is not a folder: dst/filed\n'
            '\n'
            'src/sub:\n'
            '1/1 %s -> fine.jpg\n' % 'IMG_4.jpg'.ljust(30)))
        self.assertEqual(err, (
            'note: 1 symbolic link to folders is not walked: "src/linked"; name the folder it '
            'leads to as SRC to restore it\n'
            'pelorim-restore: 1 copied, 0 there already, 5 refused (1 in another folder, 2 outside '
            'the source folder, 2 no target folder), 0 not in the rename file, in 2 folders, into '
            'dst/, 1 note above\n'))
        self.assertEqual(status, 0)
        after = snapshot_tree(tree)
        self.assertEqual(after.pop('dst/sub'), ('dir', 0o755))
        self.assertEqual(after.pop('dst/sub/fine.jpg')[:3], before['src/sub/IMG_4.jpg'][:3])
        self.assertEqual(after, before)

    def test_the_target_folder_inside_the_source_folder_is_not_walked(self):
        tree = self.tree('inside', {'photos': {
            'rename.txt': 'a.jpg -> IMG_1.jpg\n', 'IMG_1.jpg': picture('1'),
            'sub': {'rename.txt': 'b.jpg -> IMG_2.jpg\n', 'IMG_2.jpg': picture('2')},
            'restored': {'rename.txt': 'c.jpg -> IMG_3.jpg\n', 'IMG_3.jpg': picture('3')}}})
        status, out, err = self.run_module(['-r', 'photos', 'photos/restored'], tree)
        self.assertEqual(status, 0, err)
        self.assertEqual(sorted(sections(out)), [None, 'photos', 'photos/sub'])
        self.assertEqual(sorted(os.listdir(os.path.join(tree, 'photos', 'restored'))),
                         ['IMG_3.jpg', 'a.jpg', 'rename.txt', 'sub'])
        self.assertEqual(os.listdir(os.path.join(tree, 'photos', 'restored', 'sub')), ['b.jpg'])

    def test_the_source_folder_inside_the_target_folder(self):
        # A target folder is then a source folder too: photos/card is the target of its
        # folder card, whose move takes the name that the first folder's move gives up.
        tree = self.tree('outside', {'photos': {
            'IMG_1.jpg': picture('top'),
            'card': {'rename.txt': 'a.jpg -> IMG_1.jpg\n', 'IMG_1.jpg': picture('1'),
                     'card': {'rename.txt': 'IMG_1.jpg -> IMG_2.jpg\n',
                              'IMG_2.jpg': picture('2')}}}})
        before = snapshot_tree(tree)
        status, out, err = self.run_module(['-r', '--move', 'photos/card', 'photos'], tree)
        self.assertEqual(status, 0, err)
        self.assertIn('2 moved, 0 copied, 0 there already, 0 refused', err)
        after = snapshot_tree(tree)
        self.assertEqual(after.pop('photos/a.jpg'), before.pop('photos/card/IMG_1.jpg'))
        self.assertEqual(after.pop('photos/card/IMG_1.jpg'),
                         before.pop('photos/card/card/IMG_2.jpg'))
        self.assertEqual(after, before)

    def test_an_unreadable_folder_as_another_user(self):
        ids = unprivileged_ids()
        if ids is None:
            self.skipTest('this process cannot run a child as an unprivileged user')
        os.chmod(self.root, 0o755)
        tree = self.tree('unreadable', {'src': {
            'open': {'rename.txt': 'a.jpg -> IMG_1.jpg\n', 'IMG_1.jpg': picture('1')},
            'shut': {'rename.txt': 'b.jpg -> IMG_2.jpg\n', 'IMG_2.jpg': picture('2')},
            'unread': {'rename.txt': 'c.jpg -> IMG_3.jpg\n', 'IMG_3.jpg': picture('3')},
            'zoo': {'rename.txt': 'd.jpg -> IMG_4.jpg\n', 'IMG_4.jpg': picture('4')}},
            'dst': {}})
        for folder, _, files in os.walk(tree):
            for path in [folder] + [os.path.join(folder, name) for name in files]:
                os.chown(path, *ids)
        os.chmod(os.path.join(tree, 'src', 'shut'), 0)
        os.chmod(os.path.join(tree, 'src', 'unread', 'rename.txt'), 0)
        module = module_copy(options.module_dir, self.root)
        status, out, err = run_command(['-r', 'src', 'dst'], module, tree, unprivileged=True)
        self.assertEqual(status, 1, err)
        self.assertEqual(out, (
            'src/open:\n1/1 %s -> a.jpg\n'
            'src/shut: not restored: Permission denied\n'
            'src/unread: not restored: Permission denied: src/unread/rename.txt\n'
            '\nsrc/zoo:\n1/1 %s -> d.jpg\n' % ('IMG_1.jpg'.ljust(30), 'IMG_4.jpg'.ljust(30))))
        self.assertEqual(err, 'pelorim-restore: 2 copied, 0 there already, 0 refused, 2 not '
                         'restored (the first: shut/), 0 not in the rename file, in 2 folders, '
                         'into dst/\n')
        self.assertEqual(sorted(os.listdir(os.path.join(tree, 'dst'))), ['open', 'unread', 'zoo'])


class TreeNotes(TreeCase):
    """The notes come after the folders, one for each kind, naming the first folders."""

    def test_one_note_for_each_kind(self):
        blank = 'a.jpg  -> IMG_1.jpg\n'
        tree = self.tree('notes', {'src': dict(('f%d' % number, {
            'rename.txt': blank, 'IMG_1.jpg': picture('%d' % number)}) for number in range(5)),
            'dst': {}})
        write_tree(os.path.join(tree, 'src'), {'link': Symlink('f1')})
        # f2's rename file holds no arrow: a note of another kind.
        with open(os.path.join(tree, 'src', 'f2', 'rename.txt'), 'wb') as stream:
            stream.write('no arrow here\n')
        status, out, err = self.run_module(['-r', 'src', 'dst'], tree)
        self.assertEqual(status, 0, err)
        self.assertEqual(err.splitlines()[:3], [
            'note: line 1 of src/f0/rename.txt: IMG_1.jpg will be restored as "a.jpg ", blanks '
            'included: its line has two spaces before the arrow (the same in 3 more folders: '
            'src/f1, src/f3, src/f4)',
            'note: no line of src/f2/rename.txt holds " -> ", so no picture can match',
            'note: 1 symbolic link to folders is not walked: "src/link"; name the folder it '
            'leads to as SRC to restore it'])
        self.assertTrue(err.splitlines()[3].endswith(', in 5 folders, into dst/, 3 notes above'),
                        err)
        status, out, quiet = self.run_module(['-r', '-q', 'src', 'dst'], tree)
        self.assertEqual((status, quiet), (0, ''))


class Failures(TreeCase):
    """A failure of DST or the disk, and a picture not restored with --stop-at-first-error,
    end the whole run; a picture not restored otherwise gets its line, and the run goes on."""

    def layout(self):
        return {'src': {
            'a': {'rename.txt': 'x.jpg -> IMG_1.jpg\ny.jpg -> IMG_2.jpg\n',
                  'IMG_1.jpg': picture('1'), 'IMG_2.jpg': {}},
            'b': {'rename.txt': 'z.jpg -> IMG_3.jpg\n', 'IMG_3.jpg': os.urandom(512 * 1024)},
            'c': {'rename.txt': 'w.jpg -> IMG_4.jpg\n', 'IMG_4.jpg': picture('4')}},
            'dst': {}}

    def test_what_ends_the_run_and_what_does_not(self):
        tree = self.tree('going on', self.layout())
        status, out, err = self.run_module(['-r', 'src', 'dst'], tree)
        self.assertEqual(status, 1, err)
        self.assertIn('IMG_2.jpg: not restored: Is a directory: src/a/IMG_2.jpg\n', out)
        self.assertEqual(sorted(os.listdir(os.path.join(tree, 'dst'))), ['a', 'b', 'c'])
        self.assertIn('1 not restored (the first: a/IMG_2.jpg)', err)
        tree = self.tree('stopping', self.layout())
        status, out, err = self.run_module(['-r', '--stop-at-first-error', 'src', 'dst'], tree)
        self.assertEqual(status, 1, err)
        self.assertTrue(err.startswith('pelorim-restore: src/a/IMG_2.jpg: Is a directory\n'), err)
        self.assertIn(', in 1 folder, into dst/', err)
        self.assertEqual(os.listdir(os.path.join(tree, 'dst')), ['a'])
        # In place, the next folder is made ready while the first one's job runs: it is left
        # as it was.
        tree = self.tree('stopping in place', self.layout())
        before = snapshot_tree(tree)
        status, out, err = self.run_module(['-r', '--move', '--stop-at-first-error', 'src',
                                            'src'], tree)
        self.assertEqual(status, 1, err)
        self.assertIn(', in 1 folder, into src/', err)
        after = snapshot_tree(tree)
        for folder in ('src/b', 'src/c'):
            self.assertEqual(dict((path, entry) for path, entry in after.items()
                                  if path.startswith(folder)),
                             dict((path, entry) for path, entry in before.items()
                                  if path.startswith(folder)), folder)

    def test_a_full_disk(self):
        tree = self.tree('full', self.layout())
        os.rmdir(os.path.join(tree, 'src', 'a', 'IMG_2.jpg'))
        mount_tmpfs(self, os.path.join(tree, 'dst'), 'size=256k')
        # The dry run foresees it, once it has seen every folder.
        status, out, err = self.run_module(['-r', '-n', 'src', 'dst'], tree)
        self.assertEqual(status, 0, err)
        self.assertIn('\nnote: the restore would copy 3 pictures (', err)
        self.assertIn('would stop with "No space left on device"\n', err)
        self.assertEqual(os.listdir(os.path.join(tree, 'dst')), [])
        status, out, err = self.run_module(['-r', 'src', 'dst'], tree)
        self.assertEqual(status, 1, err)
        self.assertTrue(err.startswith('pelorim-restore: dst/b/z.jpg: No space left on device\n'),
                        err)
        self.assertEqual(sorted(os.listdir(os.path.join(tree, 'dst'))), ['a', 'b'])
        self.assertEqual(os.listdir(os.path.join(tree, 'dst', 'a')), ['x.jpg'])
        self.assertEqual(os.listdir(os.path.join(tree, 'dst', 'b')), [])


def random_tree(generator, depth=0):
    """A random folder: pictures, a rename file of its own for some of them or none, and
    folders below it."""
    layout = {}
    names = ['IMG_%04d.jpg' % generator.randrange(20) for _ in range(generator.randrange(5))]
    for name in names:
        layout[name] = picture(generator.choice('abc'))
    if names and generator.random() < 0.6:
        layout['rename.txt'] = ''.join('%s -> %s\n' % (generator.choice(
            ['old_%d.jpg' % generator.randrange(4), 'IMG_%04d.jpg' % generator.randrange(20)]),
            name) for name in names if generator.random() < 0.8)
    if depth < 3:
        for number in range(generator.randrange(4 - depth)):
            layout['f%d' % number] = random_tree(generator, depth + 1)
    return layout


def dry_err(err, move):
    """The real run's stderr as its dry run says it."""
    lines = []
    for line in err.splitlines(True):
        if line.startswith('pelorim-restore: ') and ' into ' in line:
            line = line.replace('pelorim-restore: ', 'pelorim-restore: dry run: ', 1)
            line = line.replace(' moved,', ' to move,').replace(' copied', ' to copy')
        lines.append(line)
    return 'dry run: nothing is copied%s\n' % (' or moved' if move else '') + ''.join(lines)


class DryRuns(TreeCase):
    """The dry run over a tree prints what the real run prints, and writes nothing."""

    def test_random_trees(self):
        seed = seed_of(options)
        generator = random.Random(seed)
        for number in range(12):
            layout = random_tree(generator)
            args = generator.choice([['-r', 'src', 'dst'], ['-r', 'src', 'src'],
                                     ['-r', '--move', 'src', 'src'],
                                     ['-r', '--move', 'src', 'dst']])
            # A top rename file that names paths, for some of them.
            if generator.random() < 0.5:
                layout['rename.txt'] = layout.get('rename.txt', '') + ''.join(
                    'f%d/IMG_%04d.jpg -> f%d/IMG_%04d.jpg\n' % (
                        generator.randrange(3), generator.randrange(20), generator.randrange(3),
                        generator.randrange(20)) for _ in range(6))
            dst = {'f0': {}} if generator.random() < 0.5 else {}
            name = 'seed %d tree %d %s' % (seed, number, ' '.join(args))
            real = self.tree('%d real' % number, {'src': layout, 'dst': dst})
            dry = self.tree('%d dry' % number, {'src': layout, 'dst': dst})
            before = snapshot_tree(dry)
            real_run = self.run_module(args, real)
            dry_run = self.run_module(['-n'] + args, dry)
            self.assertEqual(snapshot_tree(dry), before, name)
            self.assertEqual(dry_run, (real_run[0], real_run[1],
                                       dry_err(real_run[2], '--move' in args)),
                             '%s: %r' % (name, real_run))

    def test_a_dry_run_of_moves_leaves_no_copy_of_the_rename_file(self):
        temporary = os.path.join(self.root, 'temporary')
        os.mkdir(temporary)
        tree = self.tree('copies', {'src': {
            'rename.txt': 'a/x.jpg -> a/IMG_1.jpg\ncaf\xe9.jpg -> IMG_2.jpg\n',
            'IMG_2.jpg': picture('2'), 'a': pictures('IMG_1.jpg')}})
        for args in (['-r', '-n', '--move', '--encoding', 'cp1252', 'src', 'src'],
                     ['-n', '--move', '--encoding', 'cp1252', 'src', 'src']):
            status, out, err = self.run_module(args, tree, env={'TMPDIR': temporary})
            self.assertEqual(status, 0, err)
            self.assertEqual(os.listdir(temporary), [], args)


def children_of(pid):
    try:
        with open('/proc/%d/task/%d/children' % (pid, pid)) as listed:
            return [int(child) for child in listed.read().split()]
    except IOError:
        return []


def open_files(pid):
    """The paths of the files a process holds open."""
    found = []
    for descriptor in os.listdir('/proc/%d/fd' % pid):
        try:
            found.append(os.readlink('/proc/%d/fd/%s' % (pid, descriptor)))
        except OSError:
            pass
    return found


def shifted_folder(number):
    """A folder of 40 pictures renamed by a shift of their numbers, which a move undoes."""
    names = ['IMG_%04d.jpg' % picture_number for picture_number in range(41)]
    layout = dict((names[index + 1], picture('%d-%d' % (number, index))) for index in range(40))
    layout['rename.txt'] = ''.join('%s -> %s\n' % (names[index], names[index + 1])
                                   for index in range(40))
    return layout


class Cuts(TreeCase):
    """A tree's run killed or interrupted in the middle; the next run finishes it."""

    def shifted_tree(self, name, folders=12):
        return self.tree(name, {'src': dict(('%02d' % number, shifted_folder(number))
                                            for number in range(folders))})

    def test_killed_in_the_middle_then_run_again(self):
        generator = random.Random(seed_of(options))
        for round_number in range(3):
            whole = self.shifted_tree('whole %d' % round_number)
            self.assertEqual(self.run_module(['-r', '--move', 'src', 'src'], whole)[0], 0)
            tree = self.shifted_tree('cut %d' % round_number)
            child = start_command(['-r', '--move', 'src', 'src'], options.module_dir, tree)
            # Once the first folder's shift is undone, the command and the folders' children
            # it runs.
            deadline = time.time() + 60
            while os.path.lexists(os.path.join(tree, 'src', '00', 'IMG_0040.jpg')) and \
                    time.time() < deadline:
                time.sleep(0.001)
            time.sleep(generator.uniform(0, 0.05))
            for pid in children_of(child.pid) + [child.pid]:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            child.communicate()
            status, out, err = self.run_module(['-r', '--move', 'src', 'src'], tree)
            self.assertEqual(status, 0, err)
            self.assertEqual(snapshot_tree(tree), snapshot_tree(whole), round_number)

    def test_a_folder_killed_as_it_waits_for_its_turn(self):
        # src/a's job reads its rename file, a named pipe, while src/b's child, forked
        # meanwhile, waits for its turn.
        tree = self.tree('killed waiting', {'src': {
            'a': pictures('IMG_1.jpg'),
            'b': dict(pictures('IMG_2.jpg'), **{'rename.txt': 'y.jpg -> IMG_2.jpg\n'})}})
        fifo = os.path.join(tree, 'src', 'a', 'rename.txt')
        os.mkfifo(fifo)
        before = snapshot_tree(tree)
        child = start_command(['-r', '--move', 'src', 'src'], options.module_dir, tree)
        with open(fifo, 'wb') as rename_file:
            deadline = time.time() + 60
            while len(children_of(child.pid)) < 2 and time.time() < deadline:
                time.sleep(0.001)
            waiting = [pid for pid in children_of(child.pid)
                       if fifo not in open_files(pid)]
            self.assertEqual(len(waiting), 1, children_of(child.pid))
            os.kill(waiting[0], signal.SIGKILL)
            rename_file.write('x.jpg -> IMG_1.jpg\n')
        out, err = child.communicate()
        self.assertEqual(child.returncode, 1, err)
        self.assertIn('pelorim-restore: src/b: the restore of the folder ended by signal %d\n'
                      % signal.SIGKILL, err)
        after = snapshot_tree(tree)
        self.assertEqual(after.pop('src/a/x.jpg'), before.pop('src/a/IMG_1.jpg'))
        self.assertEqual(after, before)

    def interrupted(self, args, tree, blocked, by_terminal=False):
        """The command's run, sent SIGINT as the job of the folder src/BLOCKED reads its rename
        file, a named pipe for the run, which then gives the records that the file held; sent
        to the command alone or (by_terminal) to every process it started, as a terminal
        sends it. The folder gets its rename file back. The command's stderr, whose end it
        checks."""
        folder = os.path.join(tree, 'src', blocked)
        rename_path = os.path.join(folder, 'rename.txt')
        with open(rename_path, 'rb') as kept:
            records = kept.read()
        os.remove(rename_path)
        os.mkfifo(rename_path)
        child = start_command(args, options.module_dir, tree, group=by_terminal)
        # Opening the pipe succeeds once the folder's job has opened it to read.
        deadline = time.time() + 60
        while True:
            try:
                rename_file = os.open(rename_path, os.O_WRONLY | os.O_NONBLOCK)
                break
            except OSError as error:
                self.assertEqual(error.errno, errno.ENXIO)
            self.assertIsNone(child.poll())
            self.assertLess(time.time(), deadline)
            time.sleep(0.001)
        send_interrupt(child, by_terminal)
        try:
            os.write(rename_file, records)
        except OSError as error:
            # The job stopped already, and its end of the pipe is closed.
            self.assertEqual(error.errno, errno.EPIPE)
        os.close(rename_file)
        err = child.communicate()[1]
        os.remove(rename_path)
        write_tree(folder, {'rename.txt': records})
        self.assertEqual(child.returncode, -signal.SIGINT, err)
        self.assertEqual(err.splitlines()[-2], 'pelorim-restore: interrupted', err)
        return err

    def test_ctrl_c_ends_the_run_by_sigint(self):
        tree = self.shifted_tree('interrupted')
        os.mkdir(os.path.join(tree, 'dst'))
        err = self.interrupted(['-r', 'src', 'dst'], tree, '02')
        said = err.splitlines()
        self.assertRegexpMatches(said[-1], r'^pelorim-restore: \d+ copied, .* in \d+ folders?, '
                                 r'into dst/$')
        for folder in os.listdir(os.path.join(tree, 'dst')):
            for name in os.listdir(os.path.join(tree, 'dst', folder)):
                self.assertFalse(name.startswith('.pelorim-'), name)

    def test_ctrl_c_of_moves_in_place_then_run_again(self):
        # In place, each folder is made ready while the job of the one before runs: the one
        # waiting for its turn when the interrupt comes ends without its job.
        whole = self.shifted_tree('whole')
        self.assertEqual(self.run_module(['-r', '--move', 'src', 'src'], whole)[0], 0)
        done = snapshot_tree(whole)
        for by_terminal in (False, True):
            tree = self.shifted_tree('interrupted in place %s' % by_terminal)
            before = snapshot_tree(tree)
            err = self.interrupted(['-r', '--move', 'src', 'src'], tree, '06', by_terminal)
            # The folders before the one interrupted are done, and none after it was begun.
            self.assertIn(', in 7 folders, into src/', err)
            after = snapshot_tree(tree)
            for number in range(12):
                if number == 6:
                    continue
                folder = 'src/%02d' % number
                expected = done if number < 6 else before
                self.assertEqual(
                    dict((path, entry) for path, entry in after.items()
                         if path.startswith(folder)),
                    dict((path, entry) for path, entry in expected.items()
                         if path.startswith(folder)), (folder, by_terminal, err))
            status, out, err = self.run_module(['-r', '--move', 'src', 'src'], tree)
            self.assertEqual(status, 0, err)
            self.assertEqual(snapshot_tree(tree), done)


    def test_ctrl_c_as_the_first_folder_ends(self):
        # Whatever moment of the folder's end and of its result's taking in the interrupt
        # meets, each folder counted is taken in whole. A run that ended before the interrupt
        # came runs again.
        folders = 40
        whole = self.shifted_tree('whole', folders)
        self.assertEqual(self.run_module(['-r', '--move', 'src', 'src'], whole)[0], 0)
        done = snapshot_tree(whole)
        for by_terminal in (False, True):
            for attempt in range(5):
                tree = self.shifted_tree('ending %s %d' % (by_terminal, attempt), folders)
                before = snapshot_tree(tree)
                child = start_command(['-r', '--move', 'src', 'src'], options.module_dir, tree,
                                      group=by_terminal)
                deadline = time.time() + 60
                while os.path.lexists(os.path.join(tree, 'src', '00', 'IMG_0040.jpg')) and \
                        time.time() < deadline:
                    time.sleep(0.001)
                send_interrupt(child, by_terminal)
                err = child.communicate()[1]
                if child.returncode != 0:
                    break
            self.assertEqual(child.returncode, -signal.SIGINT, err)
            self.assertEqual(err.splitlines()[-2], 'pelorim-restore: interrupted', err)
            # The last folder counted is the one interrupted: those before it are done, and
            # none after it was begun.
            counted = int(re.search(r' in (\d+) folders?, into src/$', err).group(1))
            after = snapshot_tree(tree)
            for number in range(folders):
                folder = 'src/%02d' % number
                if number < counted - 1:
                    expected = done
                elif number >= counted:
                    expected = before
                else:
                    continue
                self.assertEqual(
                    dict((path, entry) for path, entry in after.items()
                         if path.startswith(folder)),
                    dict((path, entry) for path, entry in expected.items()
                         if path.startswith(folder)), (folder, counted, by_terminal, err))
            status, out, err = self.run_module(['-r', '--move', 'src', 'src'], tree)
            self.assertEqual(status, 0, err)
            self.assertEqual(snapshot_tree(tree), done)


def send_interrupt(child, by_terminal):
    """SIGINT to the command alone, or (by_terminal) to every process it started, as a
    terminal sends it."""
    if by_terminal:
        os.killpg(child.pid, signal.SIGINT)
    else:
        child.send_signal(signal.SIGINT)


def main():
    run_suite(options, lambda parser: parser.add_argument('--seed', type=int))


if __name__ == '__main__':
    main()
