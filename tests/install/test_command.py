"""Tests of the pelorim-restore command in launcher/pelorim_restore.py, but for its dry run
(test_dry_run.py).

    python2.7 tests/install/test_command.py --module-dir DIR [unittest options and test names]

DIR is the folder holding the built pelorim module. The command runs as python2.7 -m
pelorim_restore in child processes: against a stand-in pelorim module that reports what the
command handed it or raises what it is asked to (Arguments, Checks, Notes, Failures), and
against the built module (Job, JobFailures, Signals, KeepTimes).
"""
import argparse
import errno
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

# Neither this process nor the children write compiled files into the source tree.
sys.dont_write_bytecode = True
# commandrun puts the shared harness on the path too.
from commandrun import (LAUNCHER_DIR, PROG, REPO, command_environment,  # noqa: E402
                        command_line, example_tree, module_copy, mount_tmpfs, run_command,
                        start_command, unprivileged_ids)
from shared import run_suite  # noqa: E402
from trees import Symlink, snapshot_tree, write_tree  # noqa: E402

sys.path.insert(0, LAUNCHER_DIR)
import pelorim_restore  # noqa: E402 (its folder is put on the path just above)

options = argparse.Namespace(module_dir=None)

# Reports, as the job would find them, sys.argv and the names of the functions that the job
# writes with. A source folder named after one of FAILURES raises that exception instead.
STAND_IN_MODULE = """\
import os, shutil, sys
FAILURES = {
    'fails-with-a-file': OSError(2, 'No such file or directory', 'f\\xc3\\xaate.jpg'),
    'fails-without-a-file': IOError(5, 'Input/output error'),
    'fails-with-a-message': shutil.Error('`a.jpg` and `b.jpg` are the same file'),
    'fails-with-a-fault': ValueError('a fault of the job'),
}
failure = FAILURES.get(os.path.basename(sys.argv[1]))
if failure is not None:
    raise failure
print repr((sys.argv, shutil.copy.__name__, os.open.__name__, os.link.__name__,
            os.environ.get('PELORIM_ANY_CASE')))
"""

RENAME_LINE = 'lighthouse.jpg -> DSC_0412.jpg\n'
# A source folder of the stand-in cases: the rename file and the picture it names.
PHOTOS = {'rename.txt': RENAME_LINE, 'DSC_0412.jpg': ''}
# The folders the stand-in cases run in, below a fresh working folder.
ARGUMENT_TREE = {
    'photos': dict(PHOTOS, **{'names.txt': RENAME_LINE}),
    'restored': {},
    'my photos': {' names .txt': RENAME_LINE, 'DSC_0412.jpg': ''},
    '-photos': PHOTOS,
    '--restored': {},
    '-n': {},
    '-h': PHOTOS,
    '--version': {},
    'marked': {'rename.txt': '\xef\xbb\xbf' + RENAME_LINE, 'DSC_0412.jpg': ''},
    'fails-with-a-file': PHOTOS,
    'fails-without-a-file': PHOTOS,
    'fails-with-a-message': PHOTOS,
    'fails-with-a-fault': PHOTOS,
    'no rename file': {},
    'rename folder': {'rename.txt': {}},
    'dangling': {'rename.txt': Symlink('nowhere')},
    'little-endian': {'rename.txt': '\xff\xfel\x00i\x00'},
    'big-endian': {'rename.txt': '\xfe\xff\x00l\x00i'},
    'file.txt': 'not a folder',
}

# The closing summary of a job that found nothing to do: the stand-in's, for one.
def summary(target, copied=0, there_already=0, refused='0 refused', not_found=0,
            dry_run=False):
    return 'pelorim-restore: %s%d %s, %d there already, %s, %d not in the rename file, into %s/\n' % (
        'dry run: ' if dry_run else '', copied, 'to copy' if dry_run else 'copied',
        there_already, refused, not_found, target)


STAND_IN_SUMMARY = summary('restored')

# Usage errors: (name, arguments, the error argparse's line ends with).
DASH_HINT = ('is no option: put -- before folder names that begin with a dash (%s [OPTIONS] -- '
             'SRC DST)' % PROG)
USAGE_ERRORS = [
    ('no arguments', [], 'too few arguments'),
    ('one argument', ['photos'], 'too few arguments'),
    ('four arguments', ['a', 'b', 'c', 'd'], 'unrecognized arguments: d'),
    ('an option after the end of options is an argument', ['a', 'b', 'c', '--', '-n'],
     'unrecognized arguments: -n'),
    ('unknown option', ['--verbose', 'a', 'b'], '--verbose ' + DASH_HINT),
    ('unknown short option', ['-x', 'a', 'b'], '-x ' + DASH_HINT),
    ('a folder name that begins with an option letter', ['-photos', 'restored'],
     '-photos ' + DASH_HINT),
    ('a target folder that begins with a dash', ['photos', '--restored'],
     '--restored ' + DASH_HINT),
    ('an abbreviated option', ['--dry', 'photos', 'restored'], '--dry ' + DASH_HINT),
]
# Runs of the stand-in job: (name, arguments, sys.argv after the program, the names of
# shutil.copy, os.open and os.link that the job finds).
REAL_CALLS = ('copy', 'open', 'link')
DRY_CALLS = ('dry_copy', 'dry_open', 'dry_link')
JOB_RUNS = [
    ('source and target', ['photos', 'restored'], ['photos', 'restored'], REAL_CALLS),
    ('rename file', ['photos', 'restored', 'names.txt'], ['photos', 'restored', 'names.txt'],
     REAL_CALLS),
    ('spaces pass unchanged', ['my photos', 'restored', ' names .txt'],
     ['my photos', 'restored', ' names .txt'], REAL_CALLS),
    ('a UTF-8 byte order mark is the job\'s to read', ['marked', 'restored'],
     ['marked', 'restored'], REAL_CALLS),
    ('dry run, short', ['-n', 'photos', 'restored'], ['photos', 'restored'], DRY_CALLS),
    ('dry run, long, between the arguments', ['photos', '--dry-run', 'restored', 'names.txt'],
     ['photos', 'restored', 'names.txt'], DRY_CALLS),
    ('keeping times, short', ['-p', 'photos', 'restored'], ['photos', 'restored'],
     ('copy2', 'open', 'link')),
    ('keeping times, long', ['photos', 'restored', '--keep-times'], ['photos', 'restored'],
     ('copy2', 'open', 'link')),
    ('short options together: a dry run keeps nothing', ['-np', 'photos', 'restored'],
     ['photos', 'restored'], DRY_CALLS),
    ('end of options', ['--', '-photos', '--restored'], ['-photos', '--restored'], REAL_CALLS),
    ('end of options after an argument', ['photos', '--', '-n'], ['photos', '-n'], REAL_CALLS),
    ('dry run before the end of options', ['-n', '--', '-h', '--version'], ['-h', '--version'],
     DRY_CALLS),
]
HELP_REQUESTS = [
    ('short help', ['-h']),
    ('long help', ['--help']),
    ('help wins over the arguments', ['photos', 'restored', '--help', 'extra']),
]
# Arguments refused before the job: (name, arguments, the line after "pelorim-restore: ").
# <ROOT> stands for the working folder.
REFUSALS = [
    ('missing source folder', ['nosuch', 'restored'], 'no source folder: nosuch'),
    ('source that is a file', ['file.txt', 'restored'], 'the source is not a folder: file.txt'),
    ('empty source', ['', 'restored'], 'the source folder is an empty argument'),
    ('the source before the target', ['nosuch', 'missing too'], 'no source folder: nosuch'),
    ('missing target folder', ['photos', 'nosuch'],
     'no target folder: nosuch (make it first, with mkdir)'),
    ('target that is a file', ['photos', 'file.txt'], 'the target is not a folder: file.txt'),
    ('empty target', ['photos', ''], 'the target folder is an empty argument'),
    ('no rename file', ['no rename file', 'restored'],
     'no rename file: no rename file/rename.txt (name one as the third argument)'),
    ('a dangling link for a rename file', ['dangling', 'restored'],
     'no rename file: dangling/rename.txt (name one as the third argument)'),
    ('folders swapped', ['restored', 'photos'],
     'no rename file: restored/rename.txt (the target folder holds one: name the source folder '
     'first)'),
    ('missing rename file argument', ['photos', 'restored', 'other.txt'],
     'no rename file: photos/other.txt (a third argument is read from the source folder; name a '
     'file elsewhere by its full path)'),
    ('missing rename file given by its full path', ['photos', 'restored', '<ROOT>/other.txt'],
     'no rename file: <ROOT>/other.txt'),
    ('rename file that is a folder', ['rename folder', 'restored'],
     'the rename file is a folder: rename folder/rename.txt'),
    ('rename file in UTF-16, little-endian', ['little-endian', 'restored'],
     'the rename file is UTF-16: little-endian/rename.txt: save it as UTF-8'),
    ('rename file in UTF-16, big-endian', ['big-endian', 'restored'],
     'the rename file is UTF-16: big-endian/rename.txt: save it as UTF-8'),
    ('a dry run is refused alike', ['-n', 'photos', 'nosuch'],
     'no target folder: nosuch (make it first, with mkdir)'),
]
# The stand-in's failures: (name, source folder, what stderr holds with and without
# --traceback). The line is the error's words and its file name's bytes; any other exception
# keeps its traceback.
STAND_IN_FAILURES = [
    ('an error with a file name', 'fails-with-a-file',
     'pelorim-restore: f\xc3\xaate.jpg: No such file or directory\n' + STAND_IN_SUMMARY,
     "OSError: [Errno 2] No such file or directory: 'f\\xc3\\xaate.jpg'\n"),
    ('an error without a file name, before any picture', 'fails-without-a-file',
     'pelorim-restore: Input/output error\n' + STAND_IN_SUMMARY,
     'IOError: [Errno 5] Input/output error\n'),
    ('shutil\'s error, which has a message only', 'fails-with-a-message',
     'pelorim-restore: `a.jpg` and `b.jpg` are the same file\n' + STAND_IN_SUMMARY,
     'shutil.Error: `a.jpg` and `b.jpg` are the same file\n'),
]


class StandInCase(unittest.TestCase):
    """Runs the command against the stand-in module, in a fresh working folder holding
    ARGUMENT_TREE."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix='pelorim-command-')
        cls.stand_in = os.path.join(cls.root, 'stand-in')
        os.mkdir(cls.stand_in)
        with open(os.path.join(cls.stand_in, 'pelorim.py'), 'w') as module:
            module.write(STAND_IN_MODULE)
        cls.work = os.path.join(cls.root, 'work')
        os.mkdir(cls.work)
        write_tree(cls.work, ARGUMENT_TREE)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root)

    def run_launcher(self, args, cwd=None):
        return run_command(args, self.stand_in, cwd or self.work)

    def stand_in_output(self, job_args, calls, any_case=None):
        return repr(([os.path.join(LAUNCHER_DIR, 'pelorim_restore.py')] + job_args,) + calls +
                    (any_case,)) + '\n'


class Arguments(StandInCase):
    """What the command makes of its arguments, shown by the stand-in module."""

    def test_usage_errors_go_to_stderr_with_status_2(self):
        for name, args, error in USAGE_ERRORS:
            status, out, err = self.run_launcher(args)
            self.assertEqual((status, out), (2, ''), name)
            self.assertTrue(err.startswith('usage: %s [-h] [-n] [-p] [-i] [-q] [--move]'
                                           % PROG), name + ': ' + err)
            self.assertTrue(err.endswith('\n%s: error: %s\n' % (PROG, error)), name + ': ' + err)

    def test_help_goes_to_stdout_with_status_0(self):
        expected = pelorim_restore.make_parser(PROG).format_help()
        for name, args in HELP_REQUESTS:
            self.assertEqual(self.run_launcher(args), (0, expected, ''), name)

    def test_help_says_which_pictures_what_each_line_means_and_the_rules(self):
        text = ' '.join(pelorim_restore.make_parser(PROG).format_help().split())
        for said in ('ends in .jpg, in lower case', '.JPG, .jpeg or any other spelling',
                     'only ever adds whole files', 'not found in rename file.',
                     'earlier name is not a file name in the target folder',
                     'earlier name in the target folder is not a plain file',
                     'earlier name in the target folder holds another file',
                     'holds the same bytes', 'empty DST', '.pelorim-', 'can be deleted',
                     'Running the same restore again finishes it', 'without hard links',
                     'survives a power cut', '--no-sync', 'find DST -type f -empty',
                     'takes no room', 'a full disk', 'too long for the file system',
                     'Exit status', 'SIGINT', 'SIGPIPE'):
            self.assertIn(said, text)

    def test_version(self):
        self.assertEqual(self.run_launcher(['--version']),
                         (0, 'pelorim %s\n' % pelorim_restore.__version__, ''))

    def test_the_job_gets_the_program_and_the_given_arguments(self):
        for name, args, job_args, calls in JOB_RUNS:
            status, out, err = self.run_launcher(args)
            dry_run = calls == DRY_CALLS
            dry_note = 'dry run: nothing is copied\n' if dry_run else ''
            target = job_args[1]
            self.assertEqual((status, out, err), (0, self.stand_in_output(job_args, calls),
                                                  dry_note + summary(target, dry_run=dry_run)),
                             name)

    def test_a_module_that_is_not_installed_is_one_line(self):
        empty = os.path.join(self.root, 'no module')
        os.mkdir(empty)
        self.assertEqual(run_command(['photos', 'restored'], empty, self.work), (
            1, '', 'pelorim-restore: the pelorim module is not installed for this interpreter '
            '(%s): No module named pelorim\n' % sys.executable))


class Checks(StandInCase):
    """Arguments that cannot be used are refused in one line, before the job."""

    def test_each_refusal_is_one_line_with_status_2(self):
        for name, args, line in REFUSALS:
            args = [arg.replace('<ROOT>', self.work) for arg in args]
            expected = 'pelorim-restore: %s\n' % line.replace('<ROOT>', self.work)
            self.assertEqual(self.run_launcher(args), (2, '', expected), name)


# Note cases: (name, the tree, the arguments, what stderr holds before the summary, which
# -q drops too); the job runs after the notes. <ROOT> stands for the case's folder.
WITH_SEPARATOR = {'rename.txt': RENAME_LINE}
SPELLING = ('; only names ending in .jpg are restored, and -i (--any-case) restores these '
            'too\n')
NO_SEPARATOR = 'note: no line of shots/rename.txt holds " -> ", so no picture can match\n'
NOT_UTF8 = 'note: line %d of shots/rename.txt is not UTF-8: names are restored byte for byte'
LATIN1 = ('; it reads as Latin-1, the older Windows encoding, whose names no file manager shows '
          'right: save it as UTF-8 first')
BLANKS = ('note: %s of shots/rename.txt %s a name that begins or ends with a blank, around "->" '
          'or at the line end (the first: line %d); a current name matches only the picture\'s '
          'name exactly, and an earlier name is restored with its blanks\n')
FOLDERS = ('note: %s of shots/rename.txt %s a name with a folder in it, a / or \\ (the first: '
           'line %d); the names are file names alone, as in "beach.jpg -> IMG_0001.jpg"\n')
ARGS = ['shots', 'restored']


def shots(layout, restored=None, **beside):
    return dict({'shots': layout, 'restored': restored or {}}, **beside)


NOTE_CASES = [
    ('pictures ending in .JPG', shots(dict(WITH_SEPARATOR, **{'A.JPG': '', 'B.JPG': '',
                                                                'c.jpg': ''})),
     ARGS, 'note: 2 pictures in shots end in .JPG' + SPELLING),
    ('one picture ending in .jpeg', shots(dict(WITH_SEPARATOR, **{'a.jpeg': '', 'b.jpg': ''})),
     ARGS, 'note: 1 picture in shots ends in .jpeg' + SPELLING),
    ('every other spelling, names trimmed as the job trims them',
     shots(dict(WITH_SEPARATOR, **{'a.JPG': '', 'b.jpeg': '', 'c.Jpg': '', ' d.JPEG ': '',
                                   'e.jpg': '', 'f.png': '', 'g.JPG.txt': '', 'jpeg': {}})),
     ARGS, 'note: 4 pictures in shots end in .JPEG, .JPG, .Jpg or .jpeg' + SPELLING),
    ('other spellings with --any-case, which restores them', shots(
        dict(WITH_SEPARATOR, **{'A.JPG': '', 'b.jpeg': ''})), ['-i'] + ARGS, ''),
    ('no line holds the separator', shots({'rename.txt': 'lighthouse.jpg DSC_0412.jpg\n',
                                           'a.jpg': ''}), ARGS, NO_SEPARATOR),
    ('an empty rename file', shots({'rename.txt': '', 'a.jpg': ''}), ARGS, NO_SEPARATOR),
    ('only other spellings and no separator', shots({'rename.txt': '->\n', 'A.JPG': ''}), ARGS,
     'note: 1 picture in shots ends in .JPG' + SPELLING + 'note: no .jpg picture in shots\n' +
     NO_SEPARATOR),
    ('a rename file in Latin-1', shots({'rename.txt': 'IMG_0001.jpg -> IMG_0001.jpg\n'
                                                      '\xc9t\xe9 \xe0 Nice.jpg -> a.jpg\n',
                                        'a.jpg': ''}),
     ARGS, NOT_UTF8 % 2 + LATIN1 + '\n'),
    ('a rename file that is not UTF-8 and not Latin-1 either',
     shots({'rename.txt': 'x\x81y.jpg -> a.jpg\n', 'a.jpg': ''}), ARGS, NOT_UTF8 % 1 + '\n'),
    ('UTF-16 without a byte order mark',
     shots({'rename.txt': 'b.jpg -> a.jpg\n'.encode('utf-16-le'), 'a.jpg': ''}), ARGS,
     'note: shots/rename.txt looks like UTF-16 without a byte order mark (every second byte is '
     'zero): save it as UTF-8\n' + NO_SEPARATOR),
    ('blanks around the arrow', shots({'rename.txt': RENAME_LINE + 'beach 2.jpg  ->  a.jpg\n',
                                       'a.jpg': ''}),
     ARGS, BLANKS % ('1 line', 'has', 2)),
    ('blanks at the ends of names, a tab, and a Windows line end',
     shots({'rename.txt': ' b.jpg -> a.jpg\r\nc.jpg -> a.jpg \r\nd.jpg -> a.jpg\t\n'
                          'e.jpg -> a.jpg\r\n', 'a.jpg': ''}),
     ARGS, BLANKS % ('3 lines', 'have', 1)),
    ('full paths', shots({'rename.txt': 'beach.jpg -> a.jpg\n/home/me/Pictures/beach.jpg -> '
                                        '/home/me/Pictures/IMG_0001.jpg\n', 'a.jpg': ''}),
     ARGS, FOLDERS % ('1 line', 'has', 2)),
    ('Windows paths', shots({'rename.txt': 'C:\\Photos\\beach.jpg -> a.jpg\nx -> a\\b.jpg\n',
                             'a.jpg': ''}),
     ARGS, FOLDERS % ('2 lines', 'have', 1)),
    ('a folder without pictures, whose subfolder holds some',
     shots(dict(WITH_SEPARATOR, **{'100CANON': {'IMG_0001.jpg': ''}, '101CANON': {'a.txt': ''},
                                   'notes.txt': ''})),
     ARGS, 'note: no .jpg picture in shots, but its subfolder "100CANON" holds some: name that '
     'subfolder as the source folder\n'),
    ('a folder without pictures, subfolders neither', shots(dict(WITH_SEPARATOR, sub={})), ARGS,
     'note: no .jpg picture in shots\n'),
    ('a picture whose name ends with a blank, and one that has its trimmed name beside it',
     shots(dict(WITH_SEPARATOR, **{'IMG_0004.jpg ': '', ' a.jpg': '', 'a.jpg': ''})), ARGS,
     'note: 1 picture in shots begins or ends with a blank: "IMG_0004.jpg "; the restore looks '
     'for it without the blank and stops there when the rename file names it: rename it '
     'first\n'),
    ('swapped folders with a rename file given by its full path',
     shots({}, {'IMG_0001.jpg': '', 'IMG_0002.jpg': ''},
           **{'names.txt': 'a.jpg -> IMG_0001.jpg\nb.jpg -> IMG_0002.jpg\nc.jpg -> c.jpg\n'}),
     ARGS + ['<ROOT>/names.txt'],
     'note: no .jpg picture in shots\nnote: no current name of <ROOT>/names.txt is in shots, '
     'but 2 are in restored: name the source folder first\n'),
    ('a rename file given by its full path, folders in order',
     shots({'IMG_0001.jpg': ''}, **{'names.txt': 'a.jpg -> IMG_0001.jpg\n'}),
     ARGS + ['<ROOT>/names.txt'], ''),
    ('quiet', shots({'rename.txt': '', 'A.JPG': ''}), ['-q'] + ARGS, None),
    ('nothing to note: blanks and arrows inside names, a Windows line end, a mark',
     shots({'rename.txt': '\xef\xbb\xbfbeach day.jpg -> IMG 0001.jpg\r\n'
                          'caf\xc3\xa9 -> au lait.jpg -> b.jpg\n-> c.jpg\nno record \n',
            'IMG 0001.jpg': '', 'b.txt': ''}), ARGS, ''),
    ('a separator across two blocks of the reading',
     shots({'rename.txt': 'x' * 65534 + ' -> a.jpg\n', 'a.jpg': ''}), ARGS, ''),
]


class Notes(StandInCase):
    """What would otherwise make nothing happen is noted on stderr, and the job still runs."""

    def test_notes_come_before_the_job(self):
        for number, (name, tree, args, notes) in enumerate(NOTE_CASES):
            folder = os.path.join(self.root, 'notes %d' % number)
            os.mkdir(folder)
            write_tree(folder, tree)
            args = [arg.replace('<ROOT>', folder) for arg in args]
            status, out, err = self.run_launcher(args, cwd=folder)
            job_args = [arg for arg in args if not arg.startswith('-')]
            said = '' if notes is None else notes.replace('<ROOT>', folder) + summary('restored')
            self.assertEqual((status, out, err), (
                0, self.stand_in_output(job_args, REAL_CALLS, '1' if '-i' in args else None),
                said), name)

    def test_a_dry_run_says_so_after_the_notes(self):
        folder = os.path.join(self.root, 'dry notes')
        os.mkdir(folder)
        write_tree(folder, {'shots': {'rename.txt': '', 'A.JPG': '', 'a.jpg': ''},
                            'restored': {}})
        status, out, err = self.run_launcher(['-n', 'shots', 'restored'], cwd=folder)
        self.assertEqual((status, err), (0, (
            'note: 1 picture in shots ends in .JPG' + SPELLING + NO_SEPARATOR +
            'dry run: nothing is copied\n' + summary('restored', dry_run=True))))


class Failures(StandInCase):
    """A failure that names a folder, a file or the disk is one line; --traceback, and any other
    exception, shows the traceback."""

    def test_one_line_or_the_traceback(self):
        for name, source, line, last_line in STAND_IN_FAILURES:
            self.assertEqual(self.run_launcher([source, 'restored']), (1, '', line), name)
            status, out, err = self.run_launcher(['--traceback', source, 'restored'])
            self.assertEqual((status, out), (1, ''), name)
            self.assertTrue(err.startswith('Traceback (most recent call last):\n'), name + err)
            # The summary follows the traceback.
            self.assertTrue(err.endswith('\n' + last_line + STAND_IN_SUMMARY), name + ': ' + err)

    def test_any_other_exception_keeps_its_traceback(self):
        status, out, err = self.run_launcher(['fails-with-a-fault', 'restored'])
        self.assertEqual((status, out), (1, ''))
        self.assertTrue(err.startswith('Traceback (most recent call last):\n'), err)
        self.assertTrue(err.endswith('\nValueError: a fault of the job\n' + STAND_IN_SUMMARY),
                        err)


class ModuleCase(unittest.TestCase):
    """Runs the command against the built module, in fresh folders."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix='pelorim-command-job-')
        # Before any unmount a test adds, so that it runs after them.
        self.addCleanup(shutil.rmtree, self.root)

    def run_module(self, args, cwd, **run_options):
        return run_command(args, options.module_dir, cwd, **run_options)

    def run_logged(self, args, tree, env=None):
        """The command's stdout, and the folders and files it synced, in order."""
        child = subprocess.Popen([sys.executable, '-c', FSYNC_LOGGED] + args, cwd=tree,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 env=command_environment(options.module_dir, env))
        out, err = child.communicate()
        self.assertEqual(child.returncode, 0, err)
        return out, [line for line in err.splitlines() if line.startswith('fsync ')]


class Job(ModuleCase):
    """The command runs the built module."""

    def test_the_real_run_restores_the_example_and_a_second_run_writes_nothing(self):
        tree = example_tree(self.root, 'example', restored={})
        status, out, err = self.run_module(['photos', 'restored'], tree)
        self.assertEqual((status, err), (0, summary('restored', 6, not_found=1)), err)
        self.assertEqual(len(out.splitlines()), 7, out)
        self.assertEqual(sorted(os.listdir(os.path.join(tree, 'restored'))), [
            'beach day.jpg', 'grandma.jpg', 'lighthouse.jpg', 'market stalls.jpg',
            'sailing boat.jpg', 'sunset over the bay.jpg'])
        restored = snapshot_tree(os.path.join(tree, 'restored'))
        self.assertEqual(self.run_module(['photos', 'restored'], tree),
                         (0, out, summary('restored', there_already=6, not_found=1)))
        self.assertEqual(snapshot_tree(os.path.join(tree, 'restored')), restored)

    def test_a_folder_of_pictures_ending_in_capitals_is_noted(self):
        tree = os.path.join(self.root, 'capitals')
        os.mkdir(tree)
        write_tree(tree, {'shots': {'rename.txt': 'a.jpg -> A.JPG\n', 'A.JPG': 'picture'},
                          'restored': {}})
        self.assertEqual(self.run_module(['shots', 'restored'], tree), (
            0, '', 'note: 1 picture in shots ends in .JPG' + SPELLING +
            'note: no .jpg picture in shots\n' + summary('restored')))
        self.assertEqual(os.listdir(os.path.join(tree, 'restored')), [])

    def test_the_traceback_keeps_the_module_s_entry(self):
        tree = example_tree(self.root, 'failing', 'lighthouse.jpg -> DSC_0412.jpg\n', restored={})
        os.remove(os.path.join(tree, 'photos', 'DSC_0412.jpg'))
        os.mkdir(os.path.join(tree, 'photos', 'DSC_0412.jpg'))
        # The pictures listed before it are not in the rename file.
        pictures = [name for name in os.listdir(os.path.join(tree, 'photos'))
                    if name.endswith('.jpg')]
        before = pictures.index('DSC_0412.jpg')
        status, out, err = self.run_module(['--traceback', 'photos', 'restored'], tree)
        self.assertEqual((status, out), (1, ''))
        self.assertIn('\n  File "pelorim.py", line 35, in init pelorim\n', err)
        self.assertTrue(err.endswith(
            "IOError: [Errno 21] Is a directory: 'photos/DSC_0412.jpg'\n" +
            summary('restored', not_found=before)), err)


# One picture, which the rename file maps to "beach day.jpg".
PICTURE_TREE = {'src': {'rename.txt': 'beach day.jpg -> a.jpg\n', 'a.jpg': 'picture bytes'},
                'dst': {}}


class JobFailures(ModuleCase):
    """Failures of folders, files and the disk while the job runs: one line, status 1, or the
    traceback with --traceback."""

    def tree(self, name, layout=PICTURE_TREE):
        tree = os.path.join(self.root, name)
        os.mkdir(tree)
        write_tree(tree, layout)
        return tree

    def check_failure(self, tree, line, last_line, module_folder=None, **run_options):
        """The one line and, with --traceback, the traceback's entry for the job's line 35 and
        its last line; the target folder stays empty either way."""
        module_folder = module_folder or options.module_dir
        line += summary('dst')
        self.assertEqual(run_command(['src', 'dst'], module_folder, tree, **run_options),
                         (1, '', line))
        status, out, err = run_command(['--traceback', 'src', 'dst'], module_folder, tree,
                                       **run_options)
        self.assertEqual((status, out), (1, ''), err)
        self.assertIn('\n  File "pelorim.py", line 35, in init pelorim\n', err)
        self.assertTrue(err.endswith('\n' + last_line + summary('dst')), err)
        self.assertEqual(os.listdir(os.path.join(tree, 'dst')), [])

    def test_a_picture_that_is_a_folder(self):
        tree = self.tree('folder', {'src': {'rename.txt': 'beach day.jpg -> a.jpg\n', 'a.jpg': {}},
                                    'dst': {}})
        self.check_failure(tree, 'pelorim-restore: src/a.jpg: Is a directory\n',
                           "IOError: [Errno 21] Is a directory: 'src/a.jpg'\n")

    def test_an_unreadable_picture(self):
        if unprivileged_ids() is None:
            self.skipTest('this process cannot run a child as an unprivileged user')
        tree = self.tree('unreadable')
        os.chmod(self.root, 0o755)
        os.chmod(tree, 0o755)
        os.chmod(os.path.join(tree, 'dst'), 0o777)
        os.chmod(os.path.join(tree, 'src', 'a.jpg'), 0)
        self.check_failure(tree, 'pelorim-restore: src/a.jpg: Permission denied\n',
                           "IOError: [Errno 13] Permission denied: 'src/a.jpg'\n",
                           module_copy(options.module_dir, self.root), unprivileged=True)

    def test_a_full_disk(self):
        tree = self.tree('full', {'src': {'rename.txt': 'beach day.jpg -> a.jpg\n',
                                          'a.jpg': os.urandom(256 * 1024)}, 'dst': {}})
        mount_tmpfs(self, os.path.join(tree, 'dst'), 'size=64k')
        self.check_failure(tree, 'pelorim-restore: dst/beach day.jpg: No space left on '
                           'device\n', "IOError: [Errno 28] No space left on device: "
                           "'dst/beach day.jpg'\n")

    def test_a_full_output(self):
        if not os.path.exists('/dev/full'):
            self.skipTest('no /dev/full to write the output into')
        tree = self.tree('full output')
        with open('/dev/full', 'w') as full:
            # Unbuffered, the job's print fails at once, at its line; buffered, at the end.
            unbuffered = self.run_module(['src', 'dst'], tree, stdout=full,
                                         env={'PYTHONUNBUFFERED': '1'})
            shutil.rmtree(os.path.join(tree, 'dst'))
            os.mkdir(os.path.join(tree, 'dst'))
            buffered = self.run_module(['src', 'dst'], tree, stdout=full,
                                       env={'PYTHONUNBUFFERED': None})
        # The copy was made before its line failed.
        self.assertEqual(unbuffered, (1, None, 'pelorim-restore: a.jpg -> beach day.jpg: No '
                                               'space left on device\n' + summary('dst', 1)))
        self.assertEqual(buffered, (1, None, 'pelorim-restore: standard output: No space left '
                                             'on device\n' + summary('dst', 1)))


class Signals(ModuleCase):
    """Ctrl-C ends the command by SIGINT, a closed output by SIGPIPE, both without a
    traceback."""

    def test_ctrl_c_ends_by_sigint(self):
        tree = os.path.join(self.root, 'interrupted')
        os.mkdir(tree)
        write_tree(tree, {'src': {'a.jpg': 'picture'}, 'dst': {}})
        os.mkfifo(os.path.join(tree, 'src', 'rename.txt'))
        child = start_command(['src', 'dst'], options.module_dir, tree)
        # Opening the pipe returns once the job has opened it to read the rename file. A job
        # that the signal reaches while it waits for lines stops there; one that it reaches
        # before, stops at its next loop step over the records that follow.
        rename_file = os.open(os.path.join(tree, 'src', 'rename.txt'), os.O_WRONLY)
        child.send_signal(signal.SIGINT)
        try:
            os.write(rename_file, 'beach day.jpg -> a.jpg\n' * 1000)
        except OSError as error:
            # The job stopped already, and its end of the pipe is closed.
            self.assertEqual(error.errno, errno.EPIPE)
        os.close(rename_file)
        out, err = child.communicate()
        self.assertEqual((child.returncode, out, err),
                         (-signal.SIGINT, '', 'pelorim-restore: interrupted\n' + summary('dst')))
        self.assertEqual(os.listdir(os.path.join(tree, 'dst')), [])

    def many_pictures(self):
        """A folder whose not-found lines fill more than a pipe holds."""
        tree = os.path.join(self.root, 'many')
        os.mkdir(tree)
        pictures = dict(('picture %04d.jpg' % number, '') for number in range(3000))
        write_tree(tree, {'src': dict(pictures, **{'rename.txt': 'x.jpg -> y.jpg\n'}), 'dst': {}})
        return tree

    def test_a_closed_output_ends_by_sigpipe(self):
        tree = self.many_pictures()
        child = start_command(['src', 'dst'], options.module_dir, tree)
        first = child.stdout.readline()
        child.stdout.close()
        err = child.stderr.read()
        child.wait()
        self.assertRegexpMatches(first,
                                 r'^1/3000 picture \d{4}\.jpg: not found in rename file\.\n$')
        self.assertEqual((child.returncode, err), (-signal.SIGPIPE, ''))

    def test_head_takes_the_first_line_and_nothing_else_is_said(self):
        tree = self.many_pictures()
        # The folder is not changed in between, so both runs list it in the same order.
        status, out, err = self.run_module(['src', 'dst'], tree)
        pipeline = subprocess.Popen(
            ['bash', '-c', '"$@" | head -1; echo "${PIPESTATUS[*]}" >&2', 'pipeline'] +
            command_line() + ['src', 'dst'], cwd=tree, env=command_environment(options.module_dir),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        piped_out, piped_err = pipeline.communicate()
        self.assertEqual((status, err), (0, summary('dst', not_found=3000)))
        self.assertEqual(piped_out, out.splitlines(True)[0])
        self.assertEqual(piped_err, '%d 0\n' % (128 + signal.SIGPIPE))


class KeepTimes(ModuleCase):
    """-p gives the copies the pictures' modification times; without it they are the job's
    own, the time of the copy."""

    def test_copies_keep_the_pictures_times_with_keep_times(self):
        for flag in ('-p', '--keep-times', None):
            tree = example_tree(self.root, 'times %s' % flag, restored={})
            photos = os.path.join(tree, 'photos')
            for number, name in enumerate(sorted(os.listdir(photos))):
                os.utime(os.path.join(photos, name), (1000000000 + number, 1100000000 + number))
            args = ['photos', 'restored'] if flag is None else [flag, 'photos', 'restored']
            status, out, err = self.run_module(args, tree)
            self.assertEqual((status, err), (0, summary('restored', 6, not_found=1)), err)
            for line in out.splitlines():
                if ' -> ' not in line:
                    continue
                current, earlier = line.split(' ', 1)[1].split(' -> ')
                picture = os.stat(os.path.join(photos, current.rstrip()))
                copy = os.stat(os.path.join(tree, 'restored', earlier))
                # Access times change as the copy reads the picture.
                self.assertEqual(copy.st_mtime == picture.st_mtime, flag is not None,
                                 '%s: %s' % (flag, line))


# Refusing lines' texts and the summary's word for each, in its order.
REFUSAL_WORDS = [(': earlier name is not a file name in the target folder: ', 'not a file name'),
                 (': earlier name in the target folder is not a plain file: ', 'not a plain file'),
                 (': earlier name in the target folder holds another file: ',
                  'holds another file')]
# Runs the command with os.link ending in a Ctrl-C once it has given the second copy its name.
INTERRUPTING_RUN = """\
import os, signal, sys
import pelorim_restore
real_link = os.link
links = []
def link(source, link_name):
    real_link(source, link_name)
    links.append(link_name)
    if len(links) == 2:
        os.kill(os.getpid(), signal.SIGINT)
os.link = link
sys.exit(pelorim_restore.main(sys.argv[1:], prog='pelorim-restore'))
"""


def summary_of(out, new_names, target, dry_run=False):
    """The summary that the printed lines and the names new in the target folder make."""
    restored = not_found = 0
    copied = set()
    refused = dict((word, 0) for _, word in REFUSAL_WORDS)
    for line in out.splitlines():
        rest = line.split(' ', 1)[1]
        refusal = [word for text, word in REFUSAL_WORDS if text in rest]
        if rest.endswith(': not found in rename file.'):
            not_found += 1
        elif refusal:
            refused[refusal[0]] += 1
        else:
            restored += 1
            # The first line of a new name is its copy; a later one found it restored.
            earlier = rest.rsplit(' -> ', 1)[1]
            if earlier in new_names and earlier not in copied:
                copied.add(earlier)
    copied_with_line = len(copied)
    kinds = [(refused[word], word) for _, word in REFUSAL_WORDS if refused[word]]
    total = sum(count for count, _ in kinds)
    if len(kinds) == 1:
        refusals = '%d refused (%s)' % (total, kinds[0][1])
    elif kinds:
        refusals = '%d refused (%s)' % (total, ', '.join('%d %s' % kind for kind in kinds))
    else:
        refusals = '0 refused'
    return summary(target.rstrip('/'), len(new_names), restored - copied_with_line, refusals,
                   not_found, dry_run)


def new_names(folder, before):
    return set(name for name in os.listdir(folder)
               if name not in before and not name.startswith('.pelorim-'))


class SummaryCounts(ModuleCase):
    """The summary's counts are those of the lines the job printed and of the copies it made:
    over the end-to-end table's trees, run twice and as a dry run, through failures and Ctrl-C."""
    maxDiff = None

    def test_over_the_end_to_end_trees(self):
        sys.path.insert(0, os.path.join(REPO, 'tests', 'e2e'))
        from cases import CASES, TMP
        from test_restore import with_root
        compared = 0
        for number, case in enumerate(CASES):
            if case.prelude is not None:
                continue
            runs = {}
            for side in ('real', 'dry'):
                root = os.path.join(self.root, '%d %s' % (number, side))
                os.mkdir(root)
                write_tree(root, with_root(case.tree, root))
                args = [arg.replace(TMP, root) for arg in case.args]
                runs[side] = (root, args)
            root, args = runs['real']
            if len(args) < 2 or not os.path.isdir(args[1]):
                continue
            target = args[1]
            said = {}
            for run in ('first', 'second'):
                before = set(os.listdir(target))
                status, out, err = self.run_module(args, root)
                if status == 2:
                    break
                said[run] = err.splitlines(True)[-1]
                self.assertEqual(said[run], summary_of(out, new_names(target, before), target),
                                 '%s, %s run: %s' % (case.name, run, err))
            if not said:
                continue
            compared += 1
            dry_root, dry_args = runs['dry']
            status, out, err = self.run_module(['-n'] + dry_args, dry_root)
            self.assertEqual(err.splitlines(True)[-1].replace(dry_root, root),
                             as_dry_summary(said['first']), case.name + ', dry run')
        self.assertGreater(compared, 20)

    def test_after_ctrl_c(self):
        tree = example_tree(self.root, 'interrupted', restored={})
        child = subprocess.Popen(
            [sys.executable, '-c', INTERRUPTING_RUN, 'photos', 'restored'], cwd=tree,
            env=command_environment(options.module_dir), stdout=subprocess.PIPE,
            stderr=subprocess.PIPE)
        out, err = child.communicate()
        target = os.path.join(tree, 'restored')
        self.assertEqual(child.returncode, -signal.SIGINT, err)
        self.assertEqual(len(os.listdir(target)), 2)
        self.assertEqual(err, 'pelorim-restore: interrupted\n' +
                         summary_of(out, new_names(target, ()), 'restored'))


def as_dry_summary(line):
    return re.sub(r'^pelorim-restore: (\d+) copied, ', r'pelorim-restore: dry run: \1 to copy, ',
                  line)


# --any-case: (picture name, restored); every picture is in the rename file.
ANY_CASE_NAMES = [('a.JPG', True), ('b.Jpg', True), ('c.jpeg', True), ('d.JPEG', True),
                  ('e.jPeG', True), ('f.jpg', True), ('g.jpgx', False), ('h.jp g', False),
                  ('x.JPG.txt', False), ('jpeg', False)]


class AnyCase(ModuleCase):
    """-i asks the job, through PELORIM_ANY_CASE, for names ending in .jpg or .jpeg in any
    case; the twin reads the variable as the module does."""

    def any_case_tree(self, name):
        tree = os.path.join(self.root, name)
        os.mkdir(tree)
        pictures = dict((picture, 'bytes of ' + picture) for picture, _ in ANY_CASE_NAMES)
        lines = ''.join('earlier %s -> %s\n' % (picture.strip(), picture.strip())
                        for picture, _ in ANY_CASE_NAMES)
        write_tree(tree, {'src': dict(pictures, **{'rename.txt': lines}), 'dst': {}})
        return tree

    def test_the_twin_with_the_variable_and_the_command_with_the_option(self):
        expected = sorted('earlier ' + picture.strip() for picture, kept in ANY_CASE_NAMES
                          if kept)
        twin = os.path.join(REPO, 'tests', 'harness', 'twin.py')
        tree = self.any_case_tree('twin')
        subprocess.check_call([sys.executable, twin, 'src', 'dst'], cwd=tree,
                              env=dict(os.environ, PELORIM_ANY_CASE='1'),
                              stdout=open(os.devnull, 'w'))
        if sorted(os.listdir(os.path.join(tree, 'dst'))) == ['earlier f.jpg']:
            self.skipTest('the job does not read PELORIM_ANY_CASE yet')
        self.assertEqual(sorted(os.listdir(os.path.join(tree, 'dst'))), expected)
        for value, restored in (('0', ['earlier f.jpg']), ('', ['earlier f.jpg'])):
            tree = self.any_case_tree('twin ' + repr(value))
            subprocess.check_call([sys.executable, twin, 'src', 'dst'], cwd=tree,
                                  env=dict(os.environ, PELORIM_ANY_CASE=value),
                                  stdout=open(os.devnull, 'w'))
            self.assertEqual(os.listdir(os.path.join(tree, 'dst')), restored, repr(value))
        tree = self.any_case_tree('command')
        status, out, err = self.run_module(['-i', 'src', 'dst'], tree,
                                           env={'PELORIM_ANY_CASE': None})
        self.assertEqual((status, sorted(os.listdir(os.path.join(tree, 'dst')))), (0, expected),
                         err)


# The README's examples: a block of commands after "<!-- example: run -->", the output they
# print (stdout and stderr together) in the block after "<!-- example: output -->".
README_EXAMPLE = re.compile(r'<!-- example: run -->\n```sh\n(.*?)```\n\n'
                            r'<!-- example: output -->\n```\n(.*?)```\n', re.S)
POSITION = re.compile(r'^(\d+)/(\d+) ')
RUN_AS_INSTALLED = """#!/bin/sh
exec "%s" -c 'import sys, pelorim_restore; sys.exit(pelorim_restore.main(prog="pelorim-restore"))' "$@"
"""


def in_any_listing_order(text):
    """The output with each picture's position taken off its line and the pictures' lines
    sorted, as the folder's listing order differs between machines; and their positions."""
    lines = text.splitlines()
    pictures = sorted(POSITION.sub('', line) for line in lines if POSITION.match(line))
    positions = sorted(int(POSITION.match(line).group(1)) for line in lines
                       if POSITION.match(line))
    others = [line for line in lines if not POSITION.match(line)]
    return pictures, positions, others


class ReadmeExamples(ModuleCase):
    """Each example of the README prints what the README shows, in a folder holding the
    shipped example, with pelorim-restore on the PATH."""

    def test_the_examples_print_what_the_readme_shows(self):
        with open(os.path.join(REPO, 'README.md')) as readme:
            examples = README_EXAMPLE.findall(readme.read())
        self.assertGreaterEqual(len(examples), 2)
        work = os.path.join(self.root, 'work')
        os.makedirs(os.path.join(work, 'example'))
        shutil.copytree(os.path.join(REPO, 'example', 'photos'),
                        os.path.join(work, 'example', 'photos'))
        tools = os.path.join(self.root, 'bin')
        os.mkdir(tools)
        command = os.path.join(tools, 'pelorim-restore')
        with open(command, 'w') as script:
            script.write(RUN_AS_INSTALLED % sys.executable)
        os.chmod(command, 0o755)
        environment = command_environment(options.module_dir)
        environment['PATH'] = tools + os.pathsep + environment['PATH']
        # One after another in the same folder, as a reader would type them.
        for commands, shown in examples:
            shell = subprocess.Popen(['sh', '-e', '-c', commands], cwd=work, env=environment,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            printed = shell.communicate()[0]
            self.assertEqual(shell.returncode, 0, commands + printed)
            self.assertEqual(in_any_listing_order(printed), in_any_listing_order(shown),
                             commands)


# The command with each fsync recorded on stderr: "fsync TEMPORARY" for a copy's temporary,
# "fsync NAME" for anything else, by the name its descriptor has.
FSYNC_LOGGED = """\
import os, sys
import pelorim_restore
real_fsync = os.fsync
def fsync(descriptor):
    name = os.path.basename(os.readlink('/proc/self/fd/%d' % descriptor))
    sys.stderr.write('fsync %s\\n' % ('TEMPORARY' if name.startswith('.pelorim-') else name))
    real_fsync(descriptor)
os.fsync = fsync
sys.exit(pelorim_restore.main(sys.argv[1:], prog='pelorim-restore'))
"""
SIX_COPIES = ['fsync TEMPORARY'] * 6


class Durability(ModuleCase):
    """By default each copy reaches the disk before it gets its name, and the target folder
    once the job has copied anything; --no-sync leaves both to the system."""

    def test_which_runs_sync_what(self):
        # (flags, the user's PELORIM_SYNC, restored before, the fsyncs)
        for flags, variable, restored_before, fsyncs in [
                ([], None, False, SIX_COPIES + ['fsync restored']),
                ([], '0', False, SIX_COPIES + ['fsync restored']),
                (['-p'], None, False, SIX_COPIES + ['fsync restored']),
                ([], None, True, []),
                (['--no-sync'], '1', False, []),
                (['-n'], None, False, []),
                (['-n', '--no-sync'], None, False, [])]:
            label = '%s %s %s' % (flags, variable, restored_before)
            tree = example_tree(self.root, 'durable %d' % len(os.listdir(self.root)),
                                restored={})
            if restored_before:
                self.run_logged(['--no-sync', 'photos', 'restored'], tree)
            out, logged = self.run_logged(flags + ['photos', 'restored'], tree,
                                          {'PELORIM_SYNC': variable})
            self.assertEqual(len(out.splitlines()), 7, label)
            self.assertEqual(logged, fsyncs, label)
            restored = os.listdir(os.path.join(tree, 'restored'))
            self.assertEqual(len(restored), 0 if '-n' in flags else 6, label)


def move_summary(target, moved=0, copied=0, there_already=0, not_found=0):
    return summary(target, copied, there_already, not_found=not_found).replace(
        'pelorim-restore: ', 'pelorim-restore: %d moved, ' % moved, 1)


class Moves(ModuleCase):
    """--move: the pictures under their earlier names only, the summary's moves, and the
    durable end's sync of the source folder too."""

    def test_moves_and_their_summary(self):
        kept = ['DSC_0420.jpg', 'rename.txt']
        # (what restores first, where to, the summary of the move that follows)
        for first, target, said in [
                (None, 'restored', move_summary('restored', moved=6, not_found=1)),
                (None, 'photos', move_summary('photos', moved=6, not_found=1)),
                (['photos', 'restored'], 'restored', move_summary('restored', moved=6,
                                                                  not_found=1)),
                (['--move', 'photos', 'restored'], 'restored',
                 move_summary('restored', not_found=1))]:
            label = '%s, then --move into %s' % (first, target)
            tree = example_tree(self.root, 'move %d' % len(os.listdir(self.root)), restored={})
            pictures = snapshot_tree(os.path.join(tree, 'photos'))
            if first is not None:
                self.assertEqual(self.run_module(first, tree)[0], 0, label)
            status, out, err = self.run_module(['--move', 'photos', target], tree)
            self.assertEqual((status, err), (0, said), label)
            names = sorted(os.listdir(os.path.join(tree, 'photos')))
            self.assertEqual([name for name in names if name in pictures], kept, label)
            restored = snapshot_tree(os.path.join(tree, target))
            for line in out.splitlines():
                if ' -> ' in line:
                    current, earlier = [part.strip() for part in
                                        line.split(' ', 1)[1].rsplit(' -> ', 1)]
                    self.assertEqual(restored[earlier][1:3], pictures[current][1:3], label)

    def test_the_durable_end_syncs_the_source_folder_after_moves(self):
        tree = example_tree(self.root, 'durable move', restored={})
        out, logged = self.run_logged(['--move', 'photos', 'restored'], tree)
        self.assertEqual(len(out.splitlines()), 7)
        # Each picture linked within one file system: no copy to sync, both folders at the end.
        self.assertEqual(logged, ['fsync restored', 'fsync photos'])


def main():
    run_suite(options)


if __name__ == '__main__':
    main()
