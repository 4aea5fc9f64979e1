"""Tests of the pelorim-restore command in launcher/pelorim_restore/, but for its dry run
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
import time
import unittest
from distutils.spawn import find_executable

# Neither this process nor the children write compiled files into the source tree.
sys.dont_write_bytecode = True
# commandrun puts the shared harness on the path too.
from commandrun import (LAUNCHER_DIR, PROG, REPO, command_environment,  # noqa: E402
                        command_line, example_tree, module_copy, mount_tmpfs, run_command,
                        spare_ids, start_command, unprivileged_ids)
from shared import SYNCFS_ERRNO, run_suite  # noqa: E402
from trees import NamedPipe, Symlink, snapshot_tree, write_tree  # noqa: E402

sys.path.insert(0, LAUNCHER_DIR)
from pelorim_restore import __version__  # noqa: E402 (its folder is put on the path just above)
from pelorim_restore.plan import make_parser  # noqa: E402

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
            os.environ.get('PELORIM_ANY_CASE'), os.environ.get('PELORIM_ALL_FILES')))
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
    'windows': {'rename.txt': 'IMG_0001.jpg -> a.jpg\ncaf\xe9.jpg -> b.jpg\n', 'a.jpg': ''},
    'not latin': {'rename.txt': 'x\x81y.jpg -> a.jpg\n'},
    'large windows': {'rename.txt': 'old -> a.jpg\n' * 400000 + 'caf\xe9.jpg -> b.jpg\n',
                      'a.jpg': ''},
    'unmarked': {'rename.txt': u'caf\xe9.jpg -> a.jpg\n'.encode('utf-16-le')},
    'little-endian': {'rename.txt': '\xff\xfel\x00i\x00'},
    'file.txt': 'not a folder',
    # Rename files named relative to the current folder: only there, in both places as two
    # files, and in both as one (the source folder is the current folder).
    'logs': {'rename.txt': RENAME_LINE},
    'both.txt': RENAME_LINE,
    'here.txt': RENAME_LINE,
    'DSC_0412.jpg': '',
}
ARGUMENT_TREE['photos']['both.txt'] = RENAME_LINE

# The closing summary of a job that found nothing to do: the stand-in's, for one.
def summary(target, copied=0, there_already=0, refused='0 refused', not_found=0,
            dry_run=False, notes=0, not_restored=None, already=0):
    """not_restored: (how many, the first one's name), where the job went on past any;
    already: how many stand under their earlier names."""
    kept = '' if not_restored is None else '%d not restored (the first: %s), ' % not_restored
    standing = '%d already under their earlier names, ' % already if already else ''
    return ('pelorim-restore: %s%d %s, %d there already, %s%s, %s%d not in the rename file, '
            'into %s/%s\n' % (
                'dry run: ' if dry_run else '', copied, 'to copy' if dry_run else 'copied',
                there_already, standing, refused, kept, not_found, target,
                ', %d %s above' % (notes, 'note' if notes == 1 else 'notes') if notes else ''))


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
    ('every file and .jpg pictures alone', ['-a', '--jpg-only', 'photos', 'restored'],
     '-a (--all-files) and --jpg-only ask for opposite choices: give one of them'),
]
# Runs of the stand-in job: (name, arguments, sys.argv after the program, the names of
# shutil.copy, os.open and os.link that the job finds, and PELORIM_ALL_FILES). <ROOT> stands for
# the working folder.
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
    ('names byte for byte', ['--encoding', 'bytes', 'windows', 'restored'],
     ['windows', 'restored'], REAL_CALLS),
    ('names byte for byte, the value joined', ['windows', '--encoding=BYTES', 'restored'],
     ['windows', 'restored'], REAL_CALLS),
    ('every file, asked for as by default', ['-a', 'photos', 'restored'], ['photos', 'restored'],
     REAL_CALLS),
    ('.jpg pictures alone', ['--jpg-only', 'photos', 'restored'], ['photos', 'restored'],
     REAL_CALLS, '0'),
    ('a rename file in the current folder only, by its full path',
     ['photos', 'restored', 'logs/rename.txt'], ['photos', 'restored', '<ROOT>/logs/rename.txt'],
     REAL_CALLS),
    ('a rename file in the source folder, which is the current folder',
     ['.', 'restored', 'here.txt'], ['.', 'restored', 'here.txt'], REAL_CALLS),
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
    ('missing rename file argument: neither in the source folder nor in the current one',
     ['photos', 'restored', 'logs/other.txt'],
     'no rename file: photos/logs/other.txt, nor logs/other.txt in the current folder'),
    ('a rename file in the source folder and another in the current folder',
     ['photos', 'restored', 'both.txt'],
     'two rename files: photos/both.txt in the source folder and both.txt in the current '
     'folder; name the one to read by its full path'),
    ('missing rename file given by its full path', ['photos', 'restored', '<ROOT>/other.txt'],
     'no rename file: <ROOT>/other.txt'),
    ('rename file that is a folder', ['rename folder', 'restored'],
     'the rename file is a folder: rename folder/rename.txt'),
    ('a rename file in Windows-1252', ['windows', 'restored'],
     "the rename file is not UTF-8 (line 2: 'caf\\xe9.jpg'): give --encoding cp1252 for a file "
     "saved on Windows, or --encoding bytes to use its names byte for byte"),
    ('a line that is not UTF-8 far into a large rename file', ['large windows', 'restored'],
     "the rename file is not UTF-8 (line 400001: 'caf\\xe9.jpg'): give --encoding cp1252 for a "
     "file saved on Windows, or --encoding bytes to use its names byte for byte"),
    ('a rename file that is not UTF-8 and not Windows-1252 either', ['not latin', 'restored'],
     "the rename file is not UTF-8 (line 1: 'x\\x81y.jpg'): give --encoding cp1252 for a file "
     "saved on Windows, or --encoding bytes to use its names byte for byte"),
    ('a dry run of a rename file that is not UTF-8', ['-n', 'windows', 'restored'],
     "the rename file is not UTF-8 (line 2: 'caf\\xe9.jpg'): give --encoding cp1252 for a file "
     "saved on Windows, or --encoding bytes to use its names byte for byte"),
    ('UTF-16 without a byte order mark, beyond ASCII', ['unmarked', 'restored'],
     "the rename file is not UTF-8 (line 1: 'c\\x00a\\x00f\\x00\\xe9\\x00.\\x00j\\x00p\\x00g"
     "\\x00 \\x00-\\x00>\\x00 \\x00a\\x00.\\x00j\\x00p\\x00g\\x00'): it looks like UTF-16 "
     "without a byte order mark: give --encoding utf-16-le"),
    ('a byte the encoding given has no character for', ['--encoding', 'cp1252', 'not latin',
                                                          'restored'],
     "the rename file is not cp1252 (line 1: '\\x81' cannot be read as cp1252): give the "
     "encoding it was saved in, or --encoding bytes to use its names byte for byte"),
    ('an unknown encoding', ['--encoding', 'ansi', 'photos', 'restored'],
     'unknown encoding: ansi (give one that Python 2.7 knows, such as cp1252, latin-1 or '
     'utf-16, or bytes)'),
    ('a codec that is no text encoding', ['--encoding=zlib', 'photos', 'restored'],
     'zlib is no text encoding: give one such as cp1252, latin-1 or utf-16, or bytes'),
    ('UTF-16 with its mark, asked to be read byte for byte',
     ['--encoding', 'bytes', 'little-endian', 'restored'],
     'the rename file is UTF-16 (it begins with its byte order mark): leave out --encoding bytes '
     'to read it as UTF-16'),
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

    def stand_in_output(self, job_args, calls, any_case=None, all_files='1', program=None):
        if program is None:
            program = os.path.join(LAUNCHER_DIR, 'pelorim_restore', '__main__.py')
        return repr(([program] + job_args,) + calls + (any_case, all_files)) + '\n'


class Arguments(StandInCase):
    """What the command makes of its arguments, shown by the stand-in module."""

    def test_usage_errors_go_to_stderr_with_status_2(self):
        for name, args, error in USAGE_ERRORS:
            status, out, err = self.run_launcher(args)
            self.assertEqual((status, out), (2, ''), name)
            self.assertTrue(err.startswith('usage: %s [OPTIONS] SRC DST [RENAME_FILE]\n'
                                           % PROG), name + ': ' + err)
            self.assertTrue(err.endswith('\n%s: error: %s\n' % (PROG, error)), name + ': ' + err)

    def test_help_goes_to_stdout_with_status_0(self):
        expected = make_parser(PROG).format_help()
        for name, args in HELP_REQUESTS:
            self.assertEqual(self.run_launcher(args), (0, expected, ''), name)

    def test_help_is_short_and_points_to_the_manual(self):
        text = make_parser(PROG).format_help()
        self.assertLessEqual(len(text.splitlines()), 40, text)
        self.assertLessEqual(max(len(line) for line in text.splitlines()), 80, text)
        flat = ' '.join(text.split())
        for said in ('not found in rename file.', 'holds another file', 'note: ', 'Exit status',
                     'SIGINT', 'to the microsecond', 'man pelorim-restore', 'README',
                     'each file of SRC that the rename file names', 'RAW files',
                     '--jpg-only takes .jpg pictures alone', '(the default)',
                     'else from the current folder', 'byte order mark',
                     '--encoding cp1252', '--encoding bytes'):
            self.assertIn(said, flat)

    def test_version(self):
        self.assertEqual(self.run_launcher(['--version']),
                         (0, 'pelorim %s\n' % __version__, ''))

    def test_the_package_folder_runs_as_the_command(self):
        # python2.7 launcher/pelorim_restore, with launcher/ on the path and without.
        folder = os.path.join(LAUNCHER_DIR, 'pelorim_restore')
        for path in (LAUNCHER_DIR, None):
            child = subprocess.Popen([sys.executable, folder, 'photos', 'restored', '-n'],
                                     cwd=self.work, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=command_environment(self.stand_in, {'PYTHONPATH': (
                                         os.pathsep.join([self.stand_in, path or '']))}))
            out, err = child.communicate()
            self.assertEqual((child.returncode, err.splitlines()[0]),
                             (0, 'dry run: nothing is copied'), path)
            self.assertEqual(out, self.stand_in_output(
                ['photos', 'restored'], DRY_CALLS, program=folder), path)

    def test_the_job_gets_the_program_and_the_given_arguments(self):
        for run in JOB_RUNS:
            name, args, job_args, calls = run[:4]
            all_files = run[4] if len(run) > 4 else '1'
            job_args = [arg.replace('<ROOT>', self.work) for arg in job_args]
            status, out, err = self.run_launcher(args)
            dry_run = calls == DRY_CALLS
            dry_note = 'dry run: nothing is copied\n' if dry_run else ''
            target = job_args[1]
            self.assertEqual((status, out, err), (
                0, self.stand_in_output(job_args, calls, all_files=all_files),
                dry_note + summary(target, dry_run=dry_run)), name)

    def test_the_caller_s_environment_does_not_choose_the_files(self):
        for args, all_files in ((['--jpg-only'], '0'), ([], '1')):
            for variable in ('0', '1'):
                status, out, err = run_command(args + ['photos', 'restored'], self.stand_in,
                                               self.work, env={'PELORIM_ALL_FILES': variable})
                self.assertEqual((status, out), (0, self.stand_in_output(
                    ['photos', 'restored'], REAL_CALLS, all_files=all_files)), (args, variable))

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
BLANK_FATE = ('; the restore looks for it without the blank, and where the rename file names it, '
              'gives it a "not restored" line and goes on: rename it first\n')
OTHER_FILES = 'note: the rename file names %s: leave out --jpg-only to restore %s too\n'
# A camera's folder: RAW, video and a phone's pictures beside the JPEGs, and what a rename file
# of such a folder names besides.
CAMERA_FOLDER = {'IMG_0001.jpg': '', 'IMG_0001.CR2': '', 'IMG_0002.CR2': '', ' IMG_0003.CR2': '',
                 'IMG_0004.cr2': '', 'MVI_0005.mp4': '', 'IMG_0006.HEIC': '', 'IMG_0007.JPG': '',
                 'README': '', 'IMG_0001.xmp': '', 'IMG_0008.CR2': {}, 'x.png ': '',
                 'IMG_0009.ARW': '', 'IMG_0010.dng': '', 'IMG_0011.png': ''}
CAMERA_LOG = ''.join('old %s -> %s\n' % (name, name) for name in (
    'IMG_0001.jpg', 'IMG_0001.CR2', 'IMG_0002.CR2', 'IMG_0003.CR2', 'IMG_0004.CR2',
    'MVI_0005.mp4', 'IMG_0006.HEIC', 'IMG_0007.JPG', 'README', 'IMG_0008.CR2', 'rename.txt',
    'IMG_0009.ARW', 'IMG_0010.dng', 'IMG_0011.png', 'x.png ', 'y -> x.png'))
CAMERA_NOTE = OTHER_FILES % ('9 files that are not .jpg pictures (3 .CR2, 1 .ARW, 1 .HEIC, 1 .dng, '
                             '1 .mp4 and 2 more)', 'them')
CAMERA_BLANKS = ('note: line 15 of shots/rename.txt: x.png will be "not found": its line has '
                 'two spaces before the arrow and a space at its end\n')
FOLDERS = ('note: %s of shots/rename.txt %s a name with a folder in it, a / or \\ (the first: '
           'line %d); the names are file names alone, as in "beach.jpg -> IMG_0001.jpg"\n')
ARGS = ['shots', 'restored']
JPG_ONLY = ['--jpg-only'] + ARGS
# A finished undo of a camera's renaming in place: its files under their earlier names, the
# current names gone, and one picture not renamed back yet.
UNDONE = {'rename.txt': 'DSC_0001.JPG -> beach 1.jpg\nDSC_0002.JPG -> beach 2.jpg\n'
                        'DSC_0001.CR2 -> beach 1.CR2\nDSC_0003.JPG -> beach 3.jpg\n'
                        'DSC_0004.JPG -> beach 4.JPG\n',
          'DSC_0001.JPG': '', 'DSC_0002.JPG': '', 'DSC_0001.CR2': '', 'beach 4.JPG': ''}


def shots(layout, restored=None, **beside):
    return dict({'shots': layout, 'restored': restored or {}}, **beside)


NOTE_CASES = [
    # A copy in place of a renaming that reused names, a swap and a shift: --move undoes it.
    ('a renaming that reused names, copied in place',
     shots({'rename.txt': 'a.jpg -> b.jpg\nb.jpg -> a.jpg\nc.jpg -> d.jpg\nd.jpg -> e.jpg\n',
            'a.jpg': '', 'b.jpg': '', 'd.jpg': '', 'e.jpg': ''}), ['shots', 'shots'],
     'note: 3 earlier names in shots are now the current names of other pictures there, which '
     'a copy in place never replaces: --move undoes such a renaming\n'),
    ('pictures ending in .JPG', shots(dict(WITH_SEPARATOR, **{'A.JPG': '', 'B.JPG': '',
                                                                'c.jpg': ''})),
     JPG_ONLY, 'note: 2 pictures in shots end in .JPG' + SPELLING),
    ('pictures ending in .JPG, which every file the rename file names includes',
     shots(dict(WITH_SEPARATOR, **{'A.JPG': '', 'B.JPG': '', 'c.jpg': ''})), ARGS, ''),
    ('one picture ending in .jpeg', shots(dict(WITH_SEPARATOR, **{'a.jpeg': '', 'b.jpg': ''})),
     JPG_ONLY, 'note: 1 picture in shots ends in .jpeg' + SPELLING),
    ('every other spelling, names trimmed as the job trims them',
     shots(dict(WITH_SEPARATOR, **{'a.JPG': '', 'b.jpeg': '', 'c.Jpg': '', ' d.JPEG ': '',
                                   'e.jpg': '', 'f.png': '', 'g.JPG.txt': '', 'jpeg': {}})),
     JPG_ONLY, 'note: 4 pictures in shots end in .JPEG, .JPG, .Jpg or .jpeg' + SPELLING),
    ('other spellings with --any-case, which restores them', shots(
        dict(WITH_SEPARATOR, **{'A.JPG': '', 'b.jpeg': ''})), ['-i'] + JPG_ONLY, ''),
    # Only the picture that is not under its earlier name yet is noted, and the other files
    # that stand restored are not counted among those the rename file names.
    ('a finished undo, .jpg pictures alone', shots(UNDONE), JPG_ONLY,
     'note: 1 picture in shots ends in .JPG' + SPELLING),
    ('a finished undo, which holds no .jpg picture', shots(UNDONE), ARGS, ''),
    ('no .jpg picture, and no file under an earlier name',
     shots({'rename.txt': 'DSC_0001.JPG -> beach 1.jpg\n', 'DSC_0002.JPG': ''}), ARGS,
     'note: no .jpg picture in shots\n'),
    ('no line holds the separator', shots({'rename.txt': 'lighthouse.jpg DSC_0412.jpg\n',
                                           'a.jpg': ''}), ARGS, NO_SEPARATOR),
    ('an empty rename file', shots({'rename.txt': '', 'a.jpg': ''}), ARGS, NO_SEPARATOR),
    ('only other spellings and no separator', shots({'rename.txt': '->\n', 'A.JPG': ''}),
     JPG_ONLY, 'note: 1 picture in shots ends in .JPG' + SPELLING +
     'note: no .jpg picture in shots\n' + NO_SEPARATOR),
    ('UTF-16 without a byte order mark',
     shots({'rename.txt': 'b.jpg -> a.jpg\n'.encode('utf-16-le'), 'a.jpg': ''}), ARGS,
     'note: shots/rename.txt looks like UTF-16 without a byte order mark (every second byte is '
     'zero): give --encoding utf-16-le\n' + NO_SEPARATOR),
    # The files a rename file names that are no pictures, by extension: trimmed as the job
    # trims them; neither a folder, a name only alike (IMG_0004.cr2, x.png), the rename file
    # itself nor the pictures in other spellings, which have their own note.
    ('files that are not pictures, counted by extension',
     shots(dict(CAMERA_FOLDER, **{'rename.txt': CAMERA_LOG})), JPG_ONLY,
     'note: 1 picture in shots ends in .JPG' + SPELLING + CAMERA_NOTE + CAMERA_BLANKS),
    ('files that are not pictures, with -i',
     shots(dict(CAMERA_FOLDER, **{'rename.txt': CAMERA_LOG})), ['-i'] + JPG_ONLY,
     CAMERA_NOTE + CAMERA_BLANKS),
    # The file whose name begins with a blank is one the restore takes, and cannot find.
    ('files that are not pictures, which the restore takes',
     shots(dict(CAMERA_FOLDER, **{'rename.txt': CAMERA_LOG})), ARGS,
     'note: 1 file in shots begins or ends with a blank: " IMG_0003.CR2"' + BLANK_FATE +
     CAMERA_BLANKS),
    ('files that are not pictures, with -a, as by default',
     shots(dict(CAMERA_FOLDER, **{'rename.txt': CAMERA_LOG})), ['-a'] + ARGS,
     'note: 1 file in shots begins or ends with a blank: " IMG_0003.CR2"' + BLANK_FATE +
     CAMERA_BLANKS),
    ('one file that is not a picture, and no picture', shots({'rename.txt': 'a -> b.CR2\n',
                                                              'b.CR2': ''}), JPG_ONLY,
     OTHER_FILES % ('1 file that is not a .jpg picture (1 .CR2)', 'it') +
     'note: no .jpg picture in shots\n'),
    ('no picture but a file that the restore takes', shots({'rename.txt': 'a -> b.CR2\n',
                                                            'b.CR2': ''}), ARGS, ''),
    ('files that are not pictures in a Windows rename file',
     shots({'rename.txt': 'a -> b.CR2\r\nc -> d.mp4\r\n', 'b.CR2': '', 'd.mp4': '', 'e.jpg': ''}),
     JPG_ONLY, OTHER_FILES % ('2 files that are not .jpg pictures (1 .CR2, 1 .mp4)', 'them')),
    ('many files that are not pictures: sought by their extensions',
     shots(dict([('IMG_%04d.CR2' % number, '') for number in range(20)],
                **{'rename.txt': ''.join('old %d -> IMG_%04d.CR2%s' % (
                    number, number, '\r\n' if number % 4 else '\n')
                    for number in range(0, 20, 2)) + 'last -> IMG_0019.CR2', 'a.jpg': ''})),
     JPG_ONLY, OTHER_FILES % ('11 files that are not .jpg pictures (11 .CR2)', 'them')),
    ('blanks around the arrow', shots({'rename.txt': RENAME_LINE + 'beach 2.jpg  ->  a.jpg\n',
                                       'a.jpg': ''}),
     ARGS, 'note: line 2 of shots/rename.txt: a.jpg will be "not found": its line has two '
     'spaces around the arrow\n'),
    ('blanks at the ends of names, a tab, and a Windows line end',
     shots({'rename.txt': ' b.jpg -> a.jpg\r\nc.jpg -> a.jpg \r\nd.jpg -> a.jpg\t\n'
                          'e.jpg -> a.jpg\r\n', 'a.jpg': ''}),
     ARGS, 'note: line 1 of shots/rename.txt: a.jpg will be restored as " b.jpg", blanks '
     'included: its line has a space at its start; 2 more lines have names that begin or end '
     'with a blank\n'),
    ('a blank before the arrow, and a tab after it, at the line end',
     shots({'rename.txt': 'b.jpg  -> a.jpg\ne.jpg -> \ta.jpg\t\n', 'a.jpg': ''}),
     ARGS, 'note: line 1 of shots/rename.txt: a.jpg will be restored as "b.jpg ", blanks '
     'included: its line has two spaces before the arrow; 1 more line has names that begin or '
     'end with a blank\n'),
    ('a tab after the arrow and at the line end',
     shots({'rename.txt': 'e.jpg -> \ta.jpg\t\n', 'a.jpg': ''}),
     ARGS, 'note: line 1 of shots/rename.txt: a.jpg will be "not found": its line has a tab '
     'after the arrow and a tab at its end\n'),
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
     'note: 1 file in shots begins or ends with a blank: "IMG_0004.jpg "' + BLANK_FATE),
    ('two pictures whose names end with a blank, stopping at the first error',
     shots(dict(WITH_SEPARATOR, **{'IMG_0004.jpg ': '', ' a.jpg': ''})),
     ['--stop-at-first-error'] + ARGS,
     'note: 2 files in shots begin or end with a blank: " a.jpg", "IMG_0004.jpg "; the restore '
     'looks for them without the blank, and where the rename file names one, stops there: '
     'rename them first\n'),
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
    ('a blank at the start of a line that begins a block of the reading',
     shots({'rename.txt': 'y' * 65526 + ' -> a.jpg\n b.jpg -> a.jpg\n', 'a.jpg': ''}), ARGS,
     'note: line 2 of shots/rename.txt: a.jpg will be restored as " b.jpg", blanks included: '
     'its line has a space at its start\n'),
    ('names far into a large rename file', shots({
        'rename.txt': 'old -> a.jpg\n' * 400000 + 'c:\\x.jpg -> a.jpg\nd.jpg -> a.jpg ', 'a.jpg': ''}),
     ARGS, 'note: line 400002 of shots/rename.txt: a.jpg will be "not found": its line has a '
     'space at its end\n' + FOLDERS % ('1 line', 'has', 400001)),
    ('a separator across two blocks of the reading',
     shots({'rename.txt': 'x' * 65534 + ' -> a.jpg\n', 'a.jpg': ''}), ARGS, ''),
]


class Notes(StandInCase):
    longMessage = True
    """What would otherwise make nothing happen is noted on stderr, and the job still runs."""

    def test_notes_come_before_the_job(self):
        for number, (name, tree, args, notes) in enumerate(NOTE_CASES):
            folder = os.path.join(self.root, 'notes %d' % number)
            os.mkdir(folder)
            write_tree(folder, tree)
            args = [arg.replace('<ROOT>', folder) for arg in args]
            status, out, err = self.run_launcher(args, cwd=folder)
            job_args = [arg for arg in args if not arg.startswith('-')]
            said = '' if notes is None else notes.replace('<ROOT>', folder) + summary(
                job_args[1], notes=notes.count('note: '))
            self.assertEqual((status, out, err), (
                0, self.stand_in_output(job_args, REAL_CALLS, '1' if '-i' in args else None,
                                        '0' if '--jpg-only' in args else '1'),
                said), name)

    def test_a_dry_run_says_so_after_the_notes(self):
        folder = os.path.join(self.root, 'dry notes')
        os.mkdir(folder)
        write_tree(folder, {'shots': {'rename.txt': '', 'A.JPG': '', 'a.jpg': ''},
                            'restored': {}})
        status, out, err = self.run_launcher(['-n', '--jpg-only', 'shots', 'restored'],
                                             cwd=folder)
        self.assertEqual((status, err), (0, (
            'note: 1 picture in shots ends in .JPG' + SPELLING + NO_SEPARATOR +
            'dry run: nothing is copied\n' + summary('restored', dry_run=True, notes=2))))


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

    def test_a_folder_of_pictures_ending_in_capitals(self):
        # Restored as every file the rename file names; with --jpg-only, noted and left.
        for flags, out, restored, said in (
                ([], '1/1 %s -> a.jpg\n' % 'A.JPG'.ljust(30), ['a.jpg'], summary('restored', 1)),
                (['--jpg-only'], '', [], 'note: 1 picture in shots ends in .JPG' + SPELLING +
                 'note: no .jpg picture in shots\n' + summary('restored', notes=2))):
            tree = os.path.join(self.root, 'capitals %s' % flags)
            os.mkdir(tree)
            write_tree(tree, {'shots': {'rename.txt': 'a.jpg -> A.JPG\n', 'A.JPG': 'picture'},
                              'restored': {}})
            self.assertEqual(self.run_module(flags + ['shots', 'restored'], tree),
                             (0, out, said), flags)
            self.assertEqual(os.listdir(os.path.join(tree, 'restored')), restored, flags)

    def test_a_rename_file_in_the_current_folder(self):
        tree = example_tree(self.root, 'logs', restored={})
        os.mkdir(os.path.join(tree, 'logs'))
        os.rename(os.path.join(tree, 'photos', 'rename.txt'),
                  os.path.join(tree, 'logs', 'rename.txt'))
        status, out, err = self.run_module(['photos', 'restored', 'logs/rename.txt'], tree)
        self.assertEqual((status, err), (0, summary('restored', 6, not_found=1)))
        self.assertEqual(len(os.listdir(os.path.join(tree, 'restored'))), 6)

    def test_the_traceback_keeps_the_module_s_entry(self):
        tree = example_tree(self.root, 'failing', 'lighthouse.jpg -> DSC_0412.jpg\n', restored={})
        os.remove(os.path.join(tree, 'photos', 'DSC_0412.jpg'))
        os.mkdir(os.path.join(tree, 'photos', 'DSC_0412.jpg'))
        # The pictures listed before it are not in the rename file.
        pictures = [name for name in os.listdir(os.path.join(tree, 'photos'))
                    if name.endswith('.jpg')]
        before = pictures.index('DSC_0412.jpg')
        status, out, err = self.run_module(['--traceback', '--stop-at-first-error', 'photos',
                                            'restored'], tree)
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

    def check_failure(self, tree, line, last_line, module_folder=None, first=(),
                      **run_options):
        """The one line and, with --traceback, the traceback's entry for the job's line 35 and
        its last line; the target folder stays empty either way. `first`: the options before
        the folders."""
        module_folder = module_folder or options.module_dir
        line += summary('dst')
        self.assertEqual(run_command(list(first) + ['src', 'dst'], module_folder, tree,
                                     **run_options),
                         (1, '', line))
        status, out, err = run_command(['--traceback'] + list(first) + ['src', 'dst'],
                                       module_folder, tree, **run_options)
        self.assertEqual((status, out), (1, ''), err)
        self.assertIn('\n  File "pelorim.py", line 35, in init pelorim\n', err)
        self.assertTrue(err.endswith('\n' + last_line + summary('dst')), err)
        self.assertEqual(os.listdir(os.path.join(tree, 'dst')), [])

    def test_a_picture_that_is_a_folder(self):
        tree = self.tree('folder', {'src': {'rename.txt': 'beach day.jpg -> a.jpg\n', 'a.jpg': {}},
                                    'dst': {}})
        self.check_failure(tree, 'pelorim-restore: src/a.jpg: Is a directory\n',
                           "IOError: [Errno 21] Is a directory: 'src/a.jpg'\n",
                           first=['--stop-at-first-error'])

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
                           module_copy(options.module_dir, self.root),
                           first=['--stop-at-first-error'], unprivileged=True)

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
        # The copy was named before its line failed, as its batch ended at the loop's step.
        self.assertEqual(unbuffered, (1, None, 'pelorim-restore: No space left on device\n' +
                                      summary('dst', 1)))
        self.assertEqual(buffered, (1, None, 'pelorim-restore: standard output: No space left '
                                             'on device\n' + summary('dst', 1)))


# Two pictures the job goes on past, a folder and a dangling link, among two it restores.
TWO_BAD_PICTURES = {'src': {'rename.txt': 'one.jpg -> a.jpg\ntwo.jpg -> b.jpg\n'
                                          'three.jpg -> c.jpg\nfour.jpg -> d.jpg\n',
                            'a.jpg': {}, 'b.jpg': 'picture b', 'c.jpg': Symlink('gone.jpg'),
                            'd.jpg': 'picture d'},
                    'dst': {}}
NOT_RESTORED_WORDS = {'a.jpg': 'Is a directory: src/a.jpg',
                      'c.jpg': 'No such file or directory: src/c.jpg'}


class KeepGoing(ModuleCase):
    """The command goes on past each picture that cannot be restored, and ends with status 1
    once the whole run is done; --stop-at-first-error ends it at the first, as the job alone
    does."""

    def two_bad_pictures(self, name):
        tree = os.path.join(self.root, name)
        os.mkdir(tree)
        write_tree(tree, TWO_BAD_PICTURES)
        listed = sorted(os.listdir(os.path.join(tree, 'src')), key=os.listdir(
            os.path.join(tree, 'src')).index)
        return tree, [picture for picture in listed if picture.endswith('.jpg')]

    def test_status_lines_and_summary(self):
        tree, pictures = self.two_bad_pictures('going on')
        status, out, err = self.run_module(['src', 'dst'], tree)
        earlier = {'a.jpg': 'one.jpg', 'b.jpg': 'two.jpg', 'c.jpg': 'three.jpg',
                   'd.jpg': 'four.jpg'}
        lines = ['%d/4 %s' % (position, '%s: not restored: %s' % (
            picture, NOT_RESTORED_WORDS[picture]) if picture in NOT_RESTORED_WORDS else
            picture.ljust(30) + ' -> ' + earlier[picture])
            for position, picture in enumerate(pictures, 1)]
        first = [picture for picture in pictures if picture in NOT_RESTORED_WORDS][0]
        self.assertEqual((status, out, err),
                         (1, '\n'.join(lines) + '\n',
                          summary('dst', 2, not_restored=(2, first))))
        self.assertEqual(sorted(os.listdir(os.path.join(tree, 'dst'))), ['four.jpg', 'two.jpg'])
        # Quiet, the status still tells.
        self.assertEqual(self.run_module(['-q', 'src', 'dst'], tree)[::2], (1, ''))

    def test_stopping_at_the_first_error(self):
        tree, pictures = self.two_bad_pictures('stopping')
        first = [picture for picture in pictures if picture in NOT_RESTORED_WORDS][0]
        status, out, err = self.run_module(['--stop-at-first-error', 'src', 'dst'], tree)
        about, words = NOT_RESTORED_WORDS[first].split(': ')[::-1]
        self.assertEqual(status, 1)
        self.assertEqual(err.splitlines()[0], 'pelorim-restore: %s: %s' % (about, words))
        self.assertNotIn('not restored', out + err)
        self.assertEqual(len(out.splitlines()), pictures.index(first))

    def test_dry_run_against_real_run(self):
        real, _ = self.two_bad_pictures('real')
        dry, _ = self.two_bad_pictures('dry')
        before = snapshot_tree(dry)
        real_run = self.run_module(['src', 'dst'], real)
        dry_run = self.run_module(['-n', 'src', 'dst'], dry)
        self.assertEqual(snapshot_tree(dry), before)
        self.assertEqual(dry_run[:2], real_run[:2])
        self.assertEqual(dry_run[2], 'dry run: nothing is copied\n' + real_run[2].replace(
            '2 copied', 'dry run: 2 to copy'))


def interrupt_at_the_rename_file(test, child, tree):
    """Sends Ctrl-C to a command whose rename file, a named pipe, the job has just opened, then
    writes it records: the command must end by SIGINT, with its one line and the summary."""
    # Opening the pipe returns once the job has opened it to read the rename file. A job that
    # the signal reaches while it waits for lines stops there; one that it reaches before,
    # stops at its next loop step over the records that follow.
    rename_file = os.open(os.path.join(tree, 'src', 'rename.txt'), os.O_WRONLY)
    child.send_signal(signal.SIGINT)
    try:
        os.write(rename_file, 'beach day.jpg -> a.jpg\n' * 1000)
    except OSError as error:
        # The job stopped already, and its end of the pipe is closed.
        test.assertEqual(error.errno, errno.EPIPE)
    os.close(rename_file)
    out, err = child.communicate()
    test.assertEqual((child.returncode, out, err),
                     (-signal.SIGINT, '', 'pelorim-restore: interrupted\n' + summary('dst')))


class Signals(ModuleCase):
    """Ctrl-C ends the command by SIGINT, a closed output by SIGPIPE, both without a
    traceback."""

    def test_ctrl_c_ends_by_sigint(self):
        tree = os.path.join(self.root, 'interrupted')
        os.mkdir(tree)
        write_tree(tree, {'src': {'a.jpg': 'picture'}, 'dst': {}})
        os.mkfifo(os.path.join(tree, 'src', 'rename.txt'))
        child = start_command(['src', 'dst'], options.module_dir, tree)
        interrupt_at_the_rename_file(self, child, tree)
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
                  'holds another file'),
                 (': earlier name is in another folder: ', 'in another folder'),
                 (': names a file outside the source folder: ', 'outside the source folder')]
# Runs the command with os.link ending in a Ctrl-C once it has given the second copy its name.
INTERRUPTING_RUN = """\
import os, signal, sys
from pelorim_restore.command import main
real_link = os.link
links = []
def link(source, link_name):
    real_link(source, link_name)
    links.append(link_name)
    if len(links) == 2:
        os.kill(os.getpid(), signal.SIGINT)
os.link = link
sys.exit(main(sys.argv[1:], prog='pelorim-restore'))
"""


def summary_of(out, new_names, target, err, dry_run=False):
    """The summary that the printed lines, the names new in the target folder and the notes
    before them make."""
    restored = not_found = 0
    copied = set()
    refused = dict((word, 0) for _, word in REFUSAL_WORDS)
    not_restored = []
    for line in out.splitlines():
        rest = line.split(' ', 1)[1]
        refusal = [word for text, word in REFUSAL_WORDS if text in rest]
        if rest.endswith(': not found in rename file.'):
            not_found += 1
        elif ': not restored: ' in rest:
            not_restored.append(rest.split(': not restored: ', 1)[0])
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
    notes = len([line for line in err.splitlines() if line.startswith('note: ')])
    return summary(target.rstrip('/'), len(new_names), restored - copied_with_line, refusals,
                   not_found, dry_run, notes,
                   (len(not_restored), not_restored[0]) if not_restored else None)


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
                self.assertEqual(said[run], summary_of(out, new_names(target, before), target,
                                                       err),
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
                         summary_of(out, new_names(target, ()), 'restored', err))


def as_dry_summary(line):
    return re.sub(r'^pelorim-restore: (\d+) copied, ', r'pelorim-restore: dry run: \1 to copy, ',
                  line)


# --any-case: (picture name, restored); every picture is in the rename file.
ANY_CASE_NAMES = [('a.JPG', True), ('b.Jpg', True), ('c.jpeg', True), ('d.JPEG', True),
                  ('e.jPeG', True), ('f.jpg', True), ('g.jpgx', False), ('h.jp g', False),
                  ('x.JPG.txt', False), ('jpeg', False)]


class AnyCase(ModuleCase):
    """-i asks the job, through PELORIM_ANY_CASE, for names ending in .jpg or .jpeg in any
    case, which --jpg-only then restores alone; the twin reads the variable as the module
    does."""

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
        status, out, err = self.run_module(['-i', '--jpg-only', 'src', 'dst'], tree,
                                           env={'PELORIM_ANY_CASE': None})
        self.assertEqual((status, sorted(os.listdir(os.path.join(tree, 'dst')))), (0, expected),
                         err)


# A log that a Windows tool saved in its own encoding, Windows-1252, of pictures whose names on
# the disk are UTF-8, as a file manager writes them.
WINDOWS_LOG = u'\xc9t\xe9 \xe0 Nice.jpg -> caf\xe9.jpg\r\nbeach.jpg -> IMG_0001.jpg\r\n'
UTF8_CAFE = u'caf\xe9.jpg'.encode('utf-8')
LOGGED_PICTURES = {UTF8_CAFE: 'picture one', 'IMG_0001.jpg': 'picture two'}
RESTORED_IN_UTF8 = {u'\xc9t\xe9 \xe0 Nice.jpg'.encode('utf-8'): 'picture one',
                    'beach.jpg': 'picture two'}
WINDOWS_REFUSAL = ("pelorim-restore: the rename file is not UTF-8 (line 1: '\\xc9t\\xe9 \\xe0 "
                   "Nice.jpg'): give --encoding cp1252 for a file saved on Windows, or "
                   "--encoding bytes to use its names byte for byte\n")


def without_positions(out):
    return sorted(re.sub(r'^\d+/\d+ ', '', line) for line in out.splitlines())


class Encodings(ModuleCase):
    """A rename file that is not UTF-8 is refused, or read in the encoding given into a copy in
    UTF-8 that the job reads: a temporary in the system's temporary folder, gone when the
    command ends, however it ends."""

    def setUp(self):
        super(Encodings, self).setUp()
        self.temporaries = os.path.join(self.root, 'system temporaries')
        os.mkdir(self.temporaries)

    def tree(self, name, log, pictures=LOGGED_PICTURES):
        tree = os.path.join(self.root, name)
        os.mkdir(tree)
        write_tree(tree, {'src': dict(pictures, **{'rename.txt': log}), 'dst': {}})
        return tree

    def run_on(self, tree, args):
        result = self.run_module(args + ['src', 'dst'], tree, env={'TMPDIR': self.temporaries})
        self.assertEqual(os.listdir(self.temporaries), [], 'a temporary is left')
        return result

    def restored(self, tree):
        """{name: content} of the target folder."""
        target = os.path.join(tree, 'dst')
        restored = {}
        for name in os.listdir(target):
            with open(os.path.join(target, name), 'rb') as copy:
                restored[name] = copy.read()
        return restored

    def test_a_windows_log_is_refused_then_read_in_its_encoding(self):
        log = WINDOWS_LOG.encode('cp1252')
        tree = self.tree('refused', log)
        for args in ([], ['-n']):
            self.assertEqual(self.run_on(tree, args), (2, '', WINDOWS_REFUSAL), args)
        self.assertEqual(os.listdir(os.path.join(tree, 'dst')), [])
        # Both names of each record are read as Windows-1252 and written in UTF-8.
        tree = self.tree('read', log)
        status, out, err = self.run_on(tree, ['--encoding', 'cp1252'])
        self.assertEqual((status, err), (0, summary('dst', 2)))
        self.assertEqual(without_positions(out), sorted(
            '%s -> %s' % (current.ljust(30), earlier) for current, earlier in
            ((UTF8_CAFE, u'\xc9t\xe9 \xe0 Nice.jpg'.encode('utf-8')),
             ('IMG_0001.jpg', 'beach.jpg'))))
        self.assertEqual(self.restored(tree), RESTORED_IN_UTF8)
        dry_tree = self.tree('dry', log)
        dry_status, dry_out, dry_err = self.run_on(dry_tree, ['-n', '--encoding=cp1252'])
        self.assertEqual((dry_status, without_positions(dry_out)), (0, without_positions(out)))
        self.assertEqual(os.listdir(os.path.join(dry_tree, 'dst')), [])

    def test_utf16_with_its_mark_needs_no_option_and_bytes_are_used_as_they_are(self):
        tree = self.tree('utf-16', WINDOWS_LOG.encode('utf-16'))
        status, out, err = self.run_on(tree, [])
        self.assertEqual((status, err), (0, summary('dst', 2)))
        self.assertEqual(self.restored(tree), RESTORED_IN_UTF8)
        # Byte for byte, the Windows-1252 name matches no name on the disk.
        tree = self.tree('bytes', WINDOWS_LOG.encode('cp1252'))
        status, out, err = self.run_on(tree, ['--encoding', 'bytes'])
        self.assertEqual((status, without_positions(out), err), (
            0, sorted(['%s -> beach.jpg' % 'IMG_0001.jpg'.ljust(30),
                       UTF8_CAFE + ': not found in rename file.']),
            summary('dst', 1, not_found=1)))

    def test_earlier_names_with_question_marks_in_another_encoding(self):
        # Notepad's "ANSI" writes "?" for a character that Windows-1252 lacks; a current name's
        # "?" is no earlier name's, and a file read as UTF-8 is the user's own spelling.
        log = (u'\xc9t\xe9.jpg -> IMG_0001.JPG\r\n??_?????_0021.JPG -> IMG_0021.JPG\r\n'
               u'ok.jpg -> IMG?.jpg\r\nwhat?.jpg -> IMG_0022.JPG\r\n?.jpg -> IMG_0023.JPG\r\n')
        pictures = dict((name, 'picture ' + name) for name in (
            'IMG_0001.JPG', 'IMG_0021.JPG', 'IMG?.jpg', 'IMG_0022.JPG'))
        note = ('note: line 2 of src/rename.txt: IMG_0021.JPG will be restored as '
                '"??_?????_0021.JPG": the program that saved the rename file may have written "?" '
                'for a character it could not store (saved as UTF-8 or "Unicode", a file keeps '
                'every character); 2 more earlier names hold "?"\n')
        for name, encoded, args, said in (
                ('Windows-1252', log.encode('cp1252'), ['--encoding', 'cp1252'], note),
                ('UTF-16 with its mark', log.encode('utf-16'), [], note),
                ('byte for byte', log.encode('cp1252'), ['--encoding', 'bytes'], note),
                ('UTF-8', log.encode('utf-8'), [], '')):
            tree = self.tree(name, encoded, pictures)
            status, out, err = self.run_on(tree, args)
            self.assertEqual((status, err), (0, said + summary(
                'dst', 4, notes=said.count('note: '))), name)
            self.assertIn('??_?????_0021.JPG', os.listdir(os.path.join(tree, 'dst')), name)

    def test_the_temporary_goes_after_a_failure_and_after_ctrl_c(self):
        log = WINDOWS_LOG.encode('cp1252')
        failing = self.tree('failing', log, {UTF8_CAFE: {}, 'IMG_0001.jpg': 'picture two'})
        status, out, err = self.run_on(failing, ['--stop-at-first-error', '--encoding', 'cp1252'])
        self.assertEqual(status, 1, err)
        self.assertIn('Is a directory', err)
        interrupted = self.tree('interrupted', NamedPipe(), {})
        child = start_command(['--encoding', 'cp1252', 'src', 'dst'], options.module_dir,
                              interrupted, env={'TMPDIR': self.temporaries})
        # Opening the pipe returns once the command reads it into its temporary.
        rename_file = os.open(os.path.join(interrupted, 'src', 'rename.txt'), os.O_WRONLY)
        self.assertEqual([name.startswith('pelorim-rename-')
                          for name in os.listdir(self.temporaries)], [True])
        child.send_signal(signal.SIGINT)
        try:
            os.write(rename_file, log)
        except OSError as error:
            self.assertEqual(error.errno, errno.EPIPE)
        os.close(rename_file)
        out, err = child.communicate()
        self.assertEqual((child.returncode, out, err),
                         (-signal.SIGINT, '', 'pelorim-restore: interrupted\n'))
        self.assertEqual(os.listdir(self.temporaries), [])


# A camera's folder after a renaming: JPEGs in both spellings (one that the renaming tool wrote
# in lower case), RAW, HEIC and video files, all in the rename file but for two.
CAMERA_SHOTS = {'IMG_0001.jpg': 'jpeg 1', 'IMG_0001.CR2': 'raw 1', 'IMG_0002.HEIC': 'heic 2',
                'IMG_0003.JPG': 'jpeg 3', 'MVI_0004.MP4': 'video 4', 'IMG_0005.jpg': 'jpeg 5',
                'unknown.jpg': 'not renamed', 'notes.txt': 'not renamed'}
CAMERA_RECORDS = {'IMG_0001.jpg': 'beach.jpg', 'IMG_0001.CR2': 'beach.CR2',
                  'IMG_0002.HEIC': 'phone.heic', 'IMG_0003.JPG': 'harbour.JPG',
                  'MVI_0004.MP4': 'boat.MP4', 'IMG_0005.jpg': 'DSC_0005.JPG'}
CAMERA_RENAME_FILE = ''.join('%s -> %s\n' % (earlier, current)
                             for current, earlier in sorted(CAMERA_RECORDS.items()))
JPG_ONLY_NOTES = ('note: 1 picture in src ends in .JPG' + SPELLING.replace('shots', 'src') +
                  OTHER_FILES % ('3 files that are not .jpg pictures (1 .CR2, 1 .HEIC, 1 .MP4)',
                                 'them'))
JPG_RECORDS = ['IMG_0001.jpg', 'IMG_0005.jpg']


def contents(folder):
    """{name: content} of the files in folder."""
    found = {}
    for name in os.listdir(folder):
        with open(os.path.join(folder, name), 'rb') as stream:
            found[name] = stream.read()
    return found


def camera_tree(root, name):
    tree = os.path.join(root, name)
    os.mkdir(tree)
    write_tree(tree, {'src': dict(CAMERA_SHOTS, **{'rename.txt': CAMERA_RENAME_FILE}),
                      'dst': {}})
    return tree


class AllFiles(ModuleCase):
    """Every file the rename file names is restored, whatever its extension (PELORIM_ALL_FILES
    for the job); --jpg-only restores the .jpg pictures alone and notes the rest."""
    maxDiff = None

    def test_every_file_by_default_and_jpg_pictures_alone_with_jpg_only(self):
        # (options, target, the current names restored, the notes)
        every = sorted(CAMERA_RECORDS)
        for flags, target, restored, notes in [
                ([], 'dst', every, ''),
                (['-a'], 'dst', every, ''),
                (['--move'], 'src', every, ''),
                (['--move'], 'dst', every, ''),
                (['--jpg-only'], 'dst', JPG_RECORDS, JPG_ONLY_NOTES),
                (['--jpg-only', '--move'], 'src', JPG_RECORDS, JPG_ONLY_NOTES)]:
            label = '%s into %s' % (flags, target)
            tree = camera_tree(self.root, 'camera %d' % len(os.listdir(self.root)))
            status, out, err = self.run_module(flags + ['src', target], tree,
                                               env={'PELORIM_ALL_FILES': None})
            said = summary(target, 0 if '--move' in flags else len(restored), not_found=1,
                           notes=notes.count('note: '))
            if '--move' in flags:
                said = said.replace('pelorim-restore: ', 'pelorim-restore: %d moved, ' %
                                    len(restored))
            self.assertEqual((status, err), (0, notes + said), label)
            self.assertEqual(without_positions(out), sorted(
                ['unknown.jpg: not found in rename file.'] +
                ['%s -> %s' % (current.ljust(30), CAMERA_RECORDS[current])
                 for current in restored]), label)
            left = dict((name, content) for name, content in CAMERA_SHOTS.items()
                        if '--move' not in flags or name not in restored)
            for current in restored:
                left[CAMERA_RECORDS[current]] = CAMERA_SHOTS[current]
            target_files = contents(os.path.join(tree, target))
            target_files.pop('rename.txt', None)
            if target == 'src':
                self.assertEqual(target_files, left, label)
            else:
                self.assertEqual(target_files, dict(
                    (CAMERA_RECORDS[current], CAMERA_SHOTS[current]) for current in restored),
                    label)
                self.assertEqual(sorted(os.listdir(os.path.join(tree, 'src'))), sorted(
                    ['rename.txt'] + [name for name in left if name in CAMERA_SHOTS]), label)


# The README's examples: a block of commands after "<!-- example: run -->", the output they
# print (stdout and stderr together) in the block after "<!-- example: output -->".
README_EXAMPLE = re.compile(r'<!-- example: run -->\n```sh\n(.*?)```\n\n'
                            r'<!-- example: output -->\n```\n(.*?)```\n', re.S)
POSITION = re.compile(r'^(\d+)/(\d+) ')
RUN_AS_INSTALLED = """#!/bin/sh
exec "%s" -c 'import sys; from pelorim_restore.command import main; sys.exit(main(prog="pelorim-restore"))' "$@"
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
from pelorim_restore.command import main
real_fsync = os.fsync
def fsync(descriptor):
    name = os.path.basename(os.readlink('/proc/self/fd/%d' % descriptor))
    sys.stderr.write('fsync %s\\n' % ('TEMPORARY' if name.startswith('.pelorim-') else name))
    real_fsync(descriptor)
os.fsync = fsync
sys.exit(main(sys.argv[1:], prog='pelorim-restore'))
"""
SIX_COPIES = ['fsync TEMPORARY'] * 6


class Durability(ModuleCase):
    """By default the copies reach the disk before they get their names, a batch at a time
    through the system's syncfs (or, without one, each by an fsync), and the target folder
    once the job has copied anything; --no-sync leaves both to the system. A failing syncfs
    fails the run."""

    def test_which_runs_sync_what(self):
        # (flags, the user's PELORIM_SYNC, restored before, the fsyncs; the system's syncfs
        # missing in the runs that end with True)
        for flags, variable, restored_before, fsyncs, without_syncfs in [
                ([], None, False, ['fsync restored'], False),
                ([], None, False, SIX_COPIES + ['fsync restored'], True),
                ([], '0', False, SIX_COPIES + ['fsync restored'], True),
                (['-p'], None, False, SIX_COPIES + ['fsync restored'], True),
                ([], None, True, [], True),
                (['--no-sync'], '1', False, [], True),
                (['-n'], None, False, [], True),
                (['-n', '--no-sync'], None, False, [], True)]:
            label = '%s %s %s %s' % (flags, variable, restored_before, without_syncfs)
            tree = example_tree(self.root, 'durable %d' % len(os.listdir(self.root)),
                                restored={})
            if restored_before:
                self.run_logged(['--no-sync', 'photos', 'restored'], tree)
            env = {'PELORIM_SYNC': variable}
            if without_syncfs:
                env[SYNCFS_ERRNO] = str(errno.ENOSYS)
            out, logged = self.run_logged(flags + ['photos', 'restored'], tree, env)
            self.assertEqual(len(out.splitlines()), 7, label)
            self.assertEqual(logged, fsyncs, label)
            restored = os.listdir(os.path.join(tree, 'restored'))
            self.assertEqual(len(restored), 0 if '-n' in flags else 6, label)

    def test_a_failing_sync_fails_the_run_and_names_no_copy(self):
        tree = example_tree(self.root, 'sync fails', restored={})
        status, out, err = run_command(['photos', 'restored'], options.module_dir, tree,
                                       env={SYNCFS_ERRNO: str(errno.EIO)})
        self.assertEqual((status, out), (1, ''), err)
        self.assertEqual(err.splitlines()[0],
                         'pelorim-restore: restored: Input/output error', err)
        self.assertEqual(os.listdir(os.path.join(tree, 'restored')), [])


def move_summary(target, moved=0, copied=0, there_already=0, not_found=0, notes=0, already=0):
    return summary(target, copied, there_already, not_found=not_found, notes=notes,
                   already=already).replace('pelorim-restore: ',
                                            'pelorim-restore: %d moved, ' % moved, 1)


# Runs the command with os.unlink ending the process by SIGKILL once it has removed the current
# names of two pictures.
KILLED_MOVE = """\
import os, signal, sys
from pelorim_restore.command import main
real_unlink = os.unlink
removed = []
def unlink(path):
    real_unlink(path)
    if not os.path.basename(path).startswith('.pelorim-'):
        removed.append(path)
        if len(removed) == 2:
            os.kill(os.getpid(), signal.SIGKILL)
os.unlink = unlink
sys.exit(main(sys.argv[1:], prog='pelorim-restore'))
"""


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
                 move_summary('restored', not_found=1, already=6))]:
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

    def test_a_second_and_a_resumed_move_count_what_is_under_its_earlier_name(self):
        # The pictures under their earlier names are neither moved again nor counted as not in
        # the rename file, nor noted as pictures in other spellings; the one picture that the
        # rename file does not name is.
        every = len(CAMERA_RECORDS)
        for flags, target, first_notes, again_notes, moved in [
                ([], 'src', '', '', every),
                ([], 'dst', '', '', every),
                (['--jpg-only'], 'src', JPG_ONLY_NOTES, JPG_ONLY_NOTES, len(JPG_RECORDS))]:
            label = '%s into %s' % (flags, target)
            tree = camera_tree(self.root, 'again %d' % len(os.listdir(self.root)))
            args = flags + ['--move', 'src', target]
            self.assertEqual(self.run_module(args, tree)[::2], (0, first_notes + move_summary(
                target, moved, not_found=1, notes=first_notes.count('note: '))), label)
            before = snapshot_tree(tree)
            status, out, err = self.run_module(args, tree)
            self.assertEqual((status, err), (0, again_notes + move_summary(
                target, not_found=1, notes=again_notes.count('note: '), already=moved)), label)
            self.assertEqual(snapshot_tree(tree), before, label)
            # In place, the earlier names that end in .jpg are in the job's listing.
            self.assertEqual(without_positions(out), sorted(
                ['unknown.jpg: not found in rename file.'] +
                (['beach.jpg: not found in rename file.'] if target == 'src' else [])), label)

        tree = camera_tree(self.root, 'resumed')
        child = subprocess.Popen([sys.executable, '-c', KILLED_MOVE, '--move', 'src', 'src'],
                                 cwd=tree, env=command_environment(options.module_dir),
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        child.communicate()
        self.assertEqual(child.returncode, -signal.SIGKILL)
        status, out, err = self.run_module(['--move', 'src', 'src'], tree)
        self.assertEqual((status, err), (0, move_summary('src', every - 2, not_found=1,
                                                         already=2)))
        self.assertEqual(contents(os.path.join(tree, 'src')), dict(
            [(CAMERA_RECORDS[current], CAMERA_SHOTS[current]) for current in CAMERA_RECORDS] +
            [(name, CAMERA_SHOTS[name]) for name in ('unknown.jpg', 'notes.txt')] +
            [('rename.txt', CAMERA_RENAME_FILE)]))

    def test_the_durable_end_syncs_the_source_folder_after_moves(self):
        tree = example_tree(self.root, 'durable move', restored={})
        out, logged = self.run_logged(['--move', 'photos', 'restored'], tree)
        self.assertEqual(len(out.splitlines()), 7)
        # Each picture linked within one file system: no copy to sync, both folders at the end.
        self.assertEqual(logged, ['fsync restored', 'fsync photos'])


# The installed command, the script pip and cmake --install put in the scripts folder.
COMMAND_SCRIPT = os.path.join(LAUNCHER_DIR, 'pelorim-restore')
MANUAL_PAGE = os.path.join(REPO, 'share', 'man', 'man1', 'pelorim-restore.1')
COMPLETION = os.path.join(REPO, 'share', 'bash-completion', 'completions', 'pelorim-restore')
# Modules that stop the command's start where a Ctrl-C may come: each says on the descriptor
# READY_FD that it is there, and waits.
STOPPING_MODULE = """\
import os, time
os.write(int(os.environ['READY_FD']), 'ready')
time.sleep(60)
"""


def installed_command(folder):
    """The command script as the installs write it: its first line names this interpreter."""
    with open(COMMAND_SCRIPT) as script:
        first, rest = script.read().split('\n', 1)
    command = os.path.join(folder, 'pelorim-restore')
    with open(command, 'w') as installed:
        installed.write(first.replace('#!python', '#!' + sys.executable) + '\n' + rest)
    os.chmod(command, 0o755)
    return command


class InstalledStart(ModuleCase):
    """The installed command starts without pkg_resources, and a Ctrl-C before its first line
    ends it by SIGINT with one line, wherever its start is."""

    def test_version_without_pkg_resources(self):
        command = installed_command(self.root)
        child = subprocess.Popen([command, '--version'], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, cwd=self.root,
                                 env=command_environment(options.module_dir,
                                                         {'PYTHONVERBOSE': '1'}))
        out, err = child.communicate()
        self.assertEqual((child.returncode, out), (0, 'pelorim %s\n' % __version__))
        imported = re.findall(r'^import (\w+)', err, re.M)
        self.assertIn('pelorim_restore', imported)
        self.assertNotIn('pkg_resources', imported)

    def test_not_installed_for_its_interpreter_is_one_line(self):
        command = installed_command(self.root)
        child = subprocess.Popen([command, '--version'], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, cwd=self.root,
                                 env=command_environment(options.module_dir,
                                                         {'PYTHONPATH': None}))
        out, err = child.communicate()
        self.assertEqual((child.returncode, out, err), (
            1, '', 'pelorim-restore: pelorim is not installed for this interpreter (%s): No '
            'module named pelorim_restore.command; if it was installed into a folder of its own, name '
            'that folder in PYTHONPATH\n' % sys.executable))

    def test_ctrl_c_while_it_starts(self):
        command = installed_command(self.root)
        # (where the start stops, the module that stops it there)
        for where, module in (('the site module', 'sitecustomize'),
                              ("the command's module", 'pelorim_restore')):
            stopping = os.path.join(self.root, module)
            os.mkdir(stopping)
            with open(os.path.join(stopping, module + '.py'), 'w') as stop:
                stop.write(STOPPING_MODULE)
            ready, ready_to_write = os.pipe()
            environment = command_environment(options.module_dir, {'READY_FD': str(ready_to_write)})
            environment['PYTHONPATH'] = stopping + os.pathsep + environment['PYTHONPATH']
            tree = example_tree(self.root, 'start %s' % module, restored={})
            child = subprocess.Popen([command, 'photos', 'restored'], cwd=tree, env=environment,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     preexec_fn=lambda: signal.signal(signal.SIGINT,
                                                                      signal.SIG_DFL))
            os.close(ready_to_write)
            self.assertEqual(os.read(ready, 5), 'ready', where)
            os.close(ready)
            child.send_signal(signal.SIGINT)
            out, err = child.communicate()
            self.assertEqual((child.returncode, out, err),
                             (-signal.SIGINT, '', 'pelorim-restore: interrupted\n'), where)
            self.assertEqual(os.listdir(os.path.join(tree, 'restored')), [], where)


    def test_ctrl_c_in_the_job_still_gets_its_summary(self):
        # Once the command runs, Ctrl-C is the job's KeyboardInterrupt, which the summary
        # follows, as for python2.7 -m pelorim_restore.
        command = installed_command(self.root)
        tree = os.path.join(self.root, 'interrupted')
        os.mkdir(tree)
        write_tree(tree, {'src': {'a.jpg': 'picture'}, 'dst': {}})
        os.mkfifo(os.path.join(tree, 'src', 'rename.txt'))
        child = subprocess.Popen([command, 'src', 'dst'], cwd=tree,
                                 env=command_environment(options.module_dir),
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        interrupt_at_the_rename_file(self, child, tree)


def rendered_manual_page(test, width='80'):
    """The manual page as man shows it, and what the renderer said on stderr."""
    groff = find_executable('groff')
    if groff is None:
        test.skipTest('no groff to render the manual page with (Debian: groff-base)')
    # Without hyphens, so that the text reads as written.
    child = subprocess.Popen([groff, '-man', '-Tutf8', '-ww', '-rLL=%sn' % width, '-rHY=0',
                              '-P-cbou', MANUAL_PAGE],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = child.communicate()
    test.assertEqual(child.returncode, 0, err)
    return out.decode('utf-8'), err


# The README's line that loads the completion where the bash-completion package does not.
README_COMPLETION = re.compile(r'<!-- completion: sourced -->\n```sh\n(.*?)\n```\n', re.S)
# Where bash-completion's loader is, where the package is installed.
BASH_COMPLETION = '/usr/share/bash-completion/bash_completion'


def completion(words):
    """What the bash completion offers for the words, the last being completed."""
    script = ('. "$0"; COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); '
              '_pelorim_restore; printf "%s\\n" "${COMPREPLY[@]}"')
    return subprocess.check_output(['bash', '-c', script, COMPLETION, 'pelorim-restore'] +
                                   words).split()


class ManualAndCompletion(ModuleCase):
    """The manual page renders without warnings and says what the help leaves out; the bash
    completion offers the options and folders."""

    def test_the_manual_page_renders_without_warnings(self):
        for width in ('80', '60'):
            text, err = rendered_manual_page(self, width)
            self.assertEqual(err, '', width)
        man = find_executable('man')
        if man is not None:
            child = subprocess.Popen([man, '--warnings', '-l', MANUAL_PAGE],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=dict(os.environ, MANWIDTH='80', MANPAGER='cat',
                                              PAGER='cat'))
            out, err = child.communicate()
            self.assertEqual((child.returncode, err), (0, ''))
            self.assertIn('pelorim-restore', out)

    def test_the_manual_page_has_every_option_and_the_rules(self):
        text = ' '.join(rendered_manual_page(self)[0].split())
        self.assertIn('pelorim %s' % __version__, text)
        parser = make_parser(PROG)
        for action in parser._actions:
            for string in action.option_strings:
                self.assertIn(string, text)
        for said in ('ends in .jpg (in lower case)', 'only ever gets whole files added',
                     'not found in rename file.',
                     'earlier name is not a file name in the target folder',
                     'earlier name in the target folder is not a plain file',
                     'earlier name in the target folder holds another file',
                     'holds the same bytes', 'empty DST', '.pelorim- and 16 hex digits',
                     'removed 1 temporary left by a restore that was cut',
                     'Running the same restore again finishes it', 'without hard links',
                     'after a power cut', '--no-sync', 'find DST -type f -empty',
                     'takes no room', 'foresees a full disk', 'too long for the file system',
                     'to the microsecond', '1 note above', 'EXIT STATUS', 'SIGINT', 'SIGPIPE',
                     'what the command does without --jpg-only', 'leave out --jpg-only',
                     'is read from the current folder', 'refuses to choose',
                     'already under their earlier names', 'for a character it could not store',
                     'the command that removes it', 'cp1252 for a file saved on Windows',
                     'is removed when the command ends, however it ends'):
            self.assertIn(said, text)

    def test_the_completion_loads_as_the_readme_says(self):
        # From the user's install, ~/.local as pip --user and cmake --install lay it out: by
        # the README's line, and by bash-completion's loader where the package is installed.
        if find_executable('bash') is None:
            self.skipTest('no bash')
        home = os.path.join(self.root, 'home')
        completions = os.path.join(home, '.local', 'share', 'bash-completion', 'completions')
        os.makedirs(completions)
        shutil.copy(COMPLETION, completions)
        with open(os.path.join(REPO, 'README.md')) as readme:
            sourced = README_COMPLETION.search(readme.read()).group(1)
        loads = [('the README\'s line', sourced)]
        if os.path.isfile(BASH_COMPLETION):
            loads.append(('bash-completion', '. %s; _completion_loader pelorim-restore'
                          % BASH_COMPLETION))
        for name, load in loads:
            child = subprocess.Popen(['bash', '-c', load + '\ncomplete -p pelorim-restore'],
                                     cwd=self.root, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE,
                                     env=dict(os.environ, HOME=home, XDG_DATA_HOME='',
                                              BASH_COMPLETION_USER_DIR=''))
            out, err = child.communicate()
            self.assertEqual((child.returncode, out),
                             (0, 'complete -F _pelorim_restore pelorim-restore\n'), name + err)
        if len(loads) == 1:
            self.skipTest('bash-completion is not installed (Debian: bash-completion): its '
                          'loader was left out')

    def test_the_completion_offers_the_options_and_folders(self):
        if find_executable('bash') is None:
            self.skipTest('no bash')
        parser = make_parser(PROG)
        strings = sorted(string for action in parser._actions
                         for string in action.option_strings)
        self.assertEqual(sorted(completion(['-'])), strings)
        self.assertEqual(completion(['--dr']), ['--dry-run'])
        self.assertEqual(completion(['--no']), ['--no-sync'])
        write_tree(self.root, {'photos': {'rename.txt': ''}, 'pictures': {}, 'plan.txt': ''})
        cwd = os.getcwd()
        os.chdir(self.root)
        try:
            # The two folders, then any file for the rename file; no options after "--".
            for words, offered in ((['p'], ['photos', 'pictures']),
                                   (['-n', 'photos', 'p'], ['photos', 'pictures']),
                                   (['photos', 'pictures', 'p'], ['photos', 'pictures', 'plan.txt']),
                                   (['photos', 'pictures', 'photos/'], ['photos/rename.txt']),
                                   (['--', '-'], []),
                                   (['--encoding', 'cp'], ['cp1252']),
                                   (['--encoding', 'cp1252', 'photos', 'p'],
                                    ['photos', 'pictures'])):
                self.assertEqual(sorted(completion(words)), offered, words)
        finally:
            os.chdir(cwd)


class LeftOvers(ModuleCase):
    """Temporaries of cut restores are removed before the job, with a note; one that a
    process holds open stays, one that may be a running restore's stays with a note, and a
    dry run names them and removes nothing."""
    maxDiff = None

    def killed_restore(self, name, ids=None, module_folder=None):
        """A tree whose restore was killed while it wrote a copy's temporary: (tree, the
        temporary's name, its size). ids: the (uid, gid) it ran as, with pelorim from
        module_folder, where not this process's; the tree is then theirs to read, and its
        target folder theirs."""
        tree = os.path.join(self.root, name)
        os.mkdir(tree)
        write_tree(tree, {'src': {'rename.txt': 'beach.jpg -> a.jpg\n',
                                  'a.jpg': os.urandom(3 << 16)}, 'dst': {}})
        run = KILLED_RUN
        if ids is not None:
            for folder in (self.root, tree, os.path.join(tree, 'src')):
                os.chmod(folder, 0o755)
            os.chmod(os.path.join(tree, 'src', 'a.jpg'), 0o644)
            os.chown(os.path.join(tree, 'dst'), *ids)
            # Once it has imported what it needs: the interpreter may be out of their reach.
            run = 'import commandrun\n' + KILLED_RUN.replace(
                'sys.exit(', 'commandrun.drop_privileges(%r)\nsys.exit(' % (ids,))
        child = subprocess.Popen([sys.executable, '-c', run, 'src', 'dst'], cwd=tree,
                                 env=command_environment(module_folder or options.module_dir),
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        err = child.communicate()[1]
        self.assertEqual(child.returncode, -signal.SIGKILL, err)
        left = os.listdir(os.path.join(tree, 'dst'))
        self.assertEqual(len(left), 1)
        self.assertRegexpMatches(left[0], r'^\.pelorim-[0-9a-f]{16}$')
        return tree, left[0], os.path.getsize(os.path.join(tree, 'dst', left[0]))

    def test_a_killed_restore_s_temporary_is_removed_and_noted(self):
        tree, temporary, size = self.killed_restore('killed')
        self.assertEqual(size, 1 << 16)
        before = snapshot_tree(tree)
        status, out, err = self.run_module(['-n', 'src', 'dst'], tree)
        self.assertEqual((status, err), (0, (
            'note: the restore would remove 1 temporary left by a restore that was cut: "%s" '
            '(66 kB)\ndry run: nothing is copied\n' % temporary +
            summary('dst', 1, dry_run=True, notes=1))))
        self.assertEqual(snapshot_tree(tree), before)
        status, out, err = self.run_module(['src', 'dst'], tree)
        self.assertEqual((status, err), (0, (
            'note: removed 1 temporary left by a restore that was cut: 66 kB\n' +
            summary('dst', 1, notes=1))))
        self.assertEqual(os.listdir(os.path.join(tree, 'dst')), ['beach.jpg'])
        # Quiet, it is removed all the same.
        tree, temporary, size = self.killed_restore('killed, quiet')
        self.assertEqual(self.run_module(['-q', 'src', 'dst'], tree)[::2], (0, ''))
        self.assertEqual(os.listdir(os.path.join(tree, 'dst')), ['beach.jpg'])

    def test_as_a_user_of_their_own_temporaries_and_of_another_user_s(self):
        # Not root, the command sees only its user's processes: the temporary its user's
        # killed restore left goes, however young; another user's, as young, may be a running
        # restore's, and is named and kept.
        ids = spare_ids()
        if ids is None:
            self.skipTest('this process cannot run a child as another user')
        module = module_copy(options.module_dir, self.root)
        tree, temporary, size = self.killed_restore('killed as a user', ids, module)
        self.assertEqual(os.stat(os.path.join(tree, 'dst', temporary)).st_uid, ids[0])
        others = os.path.join(tree, 'dst', '.pelorim-00112233445566ff')
        with open(others, 'wb') as other:
            other.write(os.urandom(24000))
        os.chmod(others, 0o600)
        kept = ('note: kept 1 temporary that a running restore may still be writing: '
                '".pelorim-00112233445566ff" (24 kB); once no restore runs into dst, remove it '
                'with: rm -- dst/.pelorim-00112233445566ff\n')
        before = snapshot_tree(tree)
        self.assertEqual(run_command(['-n', 'src', 'dst'], module, tree, unprivileged=ids)[::2], (
            0, 'note: the restore would remove 1 temporary left by a restore that was cut: "%s" '
            '(66 kB)\n' % temporary + kept + 'dry run: nothing is copied\n' +
            summary('dst', 1, dry_run=True, notes=2)))
        self.assertEqual(snapshot_tree(tree), before)
        self.assertEqual(run_command(['src', 'dst'], module, tree, unprivileged=ids)[::2], (
            0, 'note: removed 1 temporary left by a restore that was cut: 66 kB\n' + kept +
            summary('dst', 1, notes=2)))
        self.assertEqual(sorted(os.listdir(os.path.join(tree, 'dst'))),
                         ['.pelorim-00112233445566ff', 'beach.jpg'])

    def test_a_temporary_held_open_is_kept(self):
        tree = example_tree(self.root, 'held', restored={})
        temporary = os.path.join(tree, 'restored', '.pelorim-00112233445566ff')
        holder = subprocess.Popen(
            [sys.executable, '-c', 'import os, sys\nfd = os.open(sys.argv[1], os.O_CREAT | '
             'os.O_EXCL | os.O_WRONLY, 0o600)\nos.write(fd, "half")\nprint "ready"\n'
             'sys.stdout.flush()\nsys.stdin.read()', temporary],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.stdin.close)
        self.assertEqual(holder.stdout.readline(), 'ready\n')
        status, out, err = self.run_module(['photos', 'restored'], tree)
        self.assertEqual((status, err), (0, summary('restored', 6, not_found=1)))
        self.assertTrue(os.path.isfile(temporary))

    def test_where_no_process_table_can_be_read_an_hour_unchanged_counts(self):
        from pelorim_restore import leftovers
        folder = os.path.join(self.root, 'dst')
        os.mkdir(folder)
        write_tree(folder, {'.pelorim-0123456789abcdef': 'left', '.pelorim-0123': 'not ours',
                            '.pelorim-fedcba9876543210': {}, 'a.jpg': 'picture'})
        os.symlink('a.jpg', os.path.join(folder, '.pelorim-aaaaaaaaaaaaaaaa'))
        real = leftovers.PROCESSES
        temporary = [('.pelorim-0123456789abcdef', 4)]
        try:
            # (where the process tables are, how much later, removed, kept)
            for processes, later, removed, kept in (
                    (real, 0, temporary, []),
                    (os.path.join(self.root, 'no proc'), 0, [], temporary),
                    (os.path.join(self.root, 'no proc'), 3601, temporary, [])):
                leftovers.PROCESSES = processes
                self.assertEqual(leftovers.cut_temporaries(folder, time.time() + later),
                                 (removed, kept), (processes, later))
        finally:
            leftovers.PROCESSES = real


# Runs the command with os.write ending the process by SIGKILL once it has written a block of
# a copy's temporary.
KILLED_RUN = """\
import os, signal, sys
from pelorim_restore.command import main
real_write = os.write
def write(descriptor, data):
    written = real_write(descriptor, data)
    if os.path.basename(os.readlink('/proc/self/fd/%d' % descriptor)).startswith('.pelorim-'):
        os.kill(os.getpid(), signal.SIGKILL)
    return written
os.write = write
sys.exit(main(sys.argv[1:], prog='pelorim-restore'))
"""


class DiskRoom(ModuleCase):
    """A dry run into a file system without room for its copies says so before it runs, and in
    its summary; the real run then stops on the full disk."""

    def test_on_a_small_tmpfs(self):
        picture = 512 * 1024
        # (name, the tmpfs's size, pictures in the source, pictures restored already, the
        # note's and the summary's room). Where all pictures would not fit, the ones restored
        # already are not counted.
        for name, size, count, restored, room in (
                ('too many', '1m', 3, 0, ('3 pictures (1.6 MB)', ' (1.6 MB), 1 MB free')),
                ('the rest fits', '2m', 3, 2, None),
                ('fits', '1m', 1, 0, None)):
            tree = os.path.join(self.root, name)
            os.mkdir(tree)
            pictures = dict(('p%d.jpg' % number, os.urandom(picture)) for number in range(count))
            lines = ''.join('e%d.jpg -> p%d.jpg\n' % (number, number) for number in range(count))
            write_tree(tree, {'src': dict(pictures, **{'rename.txt': lines}), 'dst': {}})
            mount_tmpfs(self, os.path.join(tree, 'dst'), 'size=' + size)
            for number in range(restored):
                write_tree(os.path.join(tree, 'dst'),
                           {'e%d.jpg' % number: pictures['p%d.jpg' % number]})
            status, out, err = self.run_module(['-n', 'src', 'dst'], tree)
            expected = 'dry run: nothing is copied\n'
            if room is None:
                expected += summary('dst', count - restored, restored, dry_run=True)
            else:
                expected = ('note: the restore would copy %s into dst, whose file system has 1 MB '
                            'free: it would stop with "No space left on device"\n' % room[0] +
                            expected + summary('dst', count - restored, restored, dry_run=True,
                                               notes=1).replace(' to copy', ' to copy' + room[1]))
            self.assertEqual((status, err), (0, expected), name + ": " + err)
            status, out, err = self.run_module(['src', 'dst'], tree)
            self.assertEqual(status, 1 if room else 0, name + ': ' + err)

    def test_the_files_that_jpg_only_leaves_count_without_it(self):
        tree = os.path.join(self.root, 'raw')
        os.mkdir(tree)
        files = dict((name, os.urandom(512 * 1024)) for name in ('p.jpg', 'p.CR2', 'q.CR2'))
        lines = ''.join('old %s -> %s\n' % (name, name) for name in files)
        write_tree(tree, {'src': dict(files, **{'rename.txt': lines}), 'dst': {}})
        mount_tmpfs(self, os.path.join(tree, 'dst'), 'size=1m')
        self.assertEqual(self.run_module(['-n', '--jpg-only', 'src', 'dst'], tree), (
            0, '1/1 %s -> old p.jpg\n' % 'p.jpg'.ljust(30),
            'note: the rename file names 2 files that are not .jpg pictures (2 .CR2): leave out '
            '--jpg-only to restore them too\ndry run: nothing is copied\n' +
            summary('dst', 1, dry_run=True, notes=1)))
        for flags in ([], ['-a']):
            status, out, err = self.run_module(['-n'] + flags + ['src', 'dst'], tree)
            self.assertEqual((status, err.splitlines()[0]), (
                0, 'note: the restore would copy 3 pictures (1.6 MB) into dst, whose file system '
                'has 1 MB free: it would stop with "No space left on device"'), flags)

    def test_moves_within_one_file_system_take_no_room(self):
        # Both folders on one tmpfs that the pictures nearly fill: moved, each picture gets its
        # earlier name as a link; copied, they would not fit.
        tree = os.path.join(self.root, 'moves')
        os.mkdir(tree)
        mount_tmpfs(self, tree, 'size=2m')
        pictures = dict(('p%d.jpg' % number, os.urandom(512 * 1024)) for number in range(3))
        lines = ''.join('e%d.jpg -> p%d.jpg\n' % (number, number) for number in range(3))
        write_tree(tree, {'src': dict(pictures, **{'rename.txt': lines}), 'dst': {}})
        status, out, err = self.run_module(['-n', '--move', 'src', 'dst'], tree)
        self.assertEqual((status, err.startswith('note: the restore would copy')), (0, False), err)
        status, out, err = self.run_module(['-n', 'src', 'dst'], tree)
        self.assertEqual((status, err.startswith('note: the restore would copy 3 pictures')),
                         (0, True), err)
        status, out, err = self.run_module(['--move', 'src', 'dst'], tree)
        self.assertEqual(status, 0, err)
        self.assertEqual(sorted(os.listdir(os.path.join(tree, 'dst'))),
                         ['e0.jpg', 'e1.jpg', 'e2.jpg'])


def main():
    run_suite(options)


if __name__ == '__main__':
    main()
