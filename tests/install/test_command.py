"""Tests of the pelorim-restore command in launcher/pelorim_restore.py.

    python2.7 tests/install/test_command.py --module-dir DIR [unittest options and test names]

DIR is the folder holding the built pelorim module. The command runs as python2.7 -m
pelorim_restore in child processes: against a stand-in pelorim module that reports what the
launcher handed it (Arguments), and against the built module (Job). DryCopy compares the dry
run's stand-in for shutil.copy with the real copy, in this process.
"""
import argparse
import errno
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
LAUNCHER_DIR = os.path.join(REPO, 'launcher')
EXAMPLE = os.path.join(REPO, 'example', 'photos')
PROG = os.path.basename(sys.executable) + ' -m pelorim_restore'

# Neither this process nor the children write compiled files into the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, LAUNCHER_DIR)
sys.path.insert(0, os.path.join(REPO, 'tests', 'harness'))
import pelorim_restore  # noqa: E402 (its folder is put on the path just above)
from shared import run_suite  # noqa: E402

options = argparse.Namespace(module_dir=None)

# Reports, as the job would find them, sys.argv and the name of the copy function; fails
# when its first argument asks it to.
STAND_IN_MODULE = """\
import shutil, sys
print repr((sys.argv, shutil.copy.__name__))
if sys.argv[1:2] == ['fail']:
    raise OSError(5, 'stand-in failure')
"""


def run_command(args, module_folder, cwd):
    """Runs python -m pelorim_restore ARGS with pelorim from module_folder; returns (exit
    status, stdout, stderr)."""
    env = dict(os.environ)
    env['PYTHONPATH'] = os.pathsep.join([LAUNCHER_DIR, module_folder])
    # argparse wraps its usage text to the terminal's width.
    env['COLUMNS'] = '80'
    env['PYTHONDONTWRITEBYTECODE'] = '1'
    child = subprocess.Popen([sys.executable, '-m', 'pelorim_restore'] + args, cwd=cwd, env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = child.communicate()
    return child.returncode, out, err


def snapshot(root):
    """Every entry below root: its kind, mode bits, modification time and content or link."""
    entries = {}
    for folder, subfolders, files in os.walk(root):
        for name in subfolders + files:
            path = os.path.join(folder, name)
            info = os.lstat(path)
            if os.path.islink(path):
                content = os.readlink(path)
            elif os.path.isfile(path):
                with open(path, 'rb') as stream:
                    content = stream.read()
            else:
                content = None
            entries[os.path.relpath(path, root)] = (info.st_mode, info.st_mtime, content)
    return entries


# Argument cases: (name, arguments, exit status, what stdout holds, what stderr holds).
# A job row's stdout is what the stand-in module printed: sys.argv after the program, and
# the name of the function shutil.copy is. A usage row's stderr ends with the error argparse names.
USAGE_ERRORS = [
    ('no arguments', [], 'too few arguments'),
    ('one argument', ['photos'], 'too few arguments'),
    ('four arguments', ['a', 'b', 'c', 'd'], 'unrecognized arguments: d'),
    ('unknown option', ['--verbose', 'a', 'b'], 'unrecognized arguments: --verbose'),
    ('unknown short option', ['-x', 'a', 'b'], 'unrecognized arguments: -x'),
    ('an option after the end of options is an argument', ['a', 'b', 'c', '--', '-n'],
     'unrecognized arguments: -n'),
]
JOB_RUNS = [
    ('source and target', ['photos', 'restored'], ['photos', 'restored'], False),
    ('rename file', ['photos', 'restored', 'names.txt'],
     ['photos', 'restored', 'names.txt'], False),
    ('spaces and empty texts pass unchanged', ['my photos', '', ' names .txt'],
     ['my photos', '', ' names .txt'], False),
    ('dry run, short', ['-n', 'photos', 'restored'], ['photos', 'restored'], True),
    ('dry run, long, between the arguments', ['photos', '--dry-run', 'restored', 'names.txt'],
     ['photos', 'restored', 'names.txt'], True),
    ('end of options', ['--', '-photos', '--restored'], ['-photos', '--restored'], False),
    ('end of options after an argument', ['photos', '--', '-n'], ['photos', '-n'], False),
    ('dry run before the end of options', ['-n', '--', '-h', '--version'], ['-h', '--version'],
     True),
]
HELP_REQUESTS = [
    ('short help', ['-h']),
    ('long help', ['--help']),
    ('help wins over the arguments', ['photos', 'restored', '--help', 'extra']),
]


class Arguments(unittest.TestCase):
    """What the command makes of its arguments, shown by a stand-in pelorim module."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix='pelorim-command-')
        cls.stand_in = os.path.join(cls.root, 'stand-in')
        os.mkdir(cls.stand_in)
        with open(os.path.join(cls.stand_in, 'pelorim.py'), 'w') as module:
            module.write(STAND_IN_MODULE)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root)

    def run_launcher(self, args):
        return run_command(args, self.stand_in, self.root)

    def test_usage_errors_go_to_stderr_with_status_2(self):
        for name, args, error in USAGE_ERRORS:
            status, out, err = self.run_launcher(args)
            self.assertEqual((status, out), (2, ''), name)
            self.assertTrue(err.startswith('usage: %s [-h] [-n] [--version]' % PROG), name + ': ' + err)
            self.assertTrue(err.endswith('%s: error: %s\n' % (PROG, error)), name + ': ' + err)

    def test_help_goes_to_stdout_with_status_0(self):
        expected = pelorim_restore.make_parser(PROG).format_help()
        for name, args in HELP_REQUESTS:
            self.assertEqual(self.run_launcher(args), (0, expected, ''), name)
        # The help says what a dry run cannot foresee.
        for limit in ('a full disk', 'without write permission', 'in-place'):
            self.assertIn(limit, ' '.join(expected.split()))

    def test_version(self):
        self.assertEqual(self.run_launcher(['--version']),
                         (0, 'pelorim %s\n' % pelorim_restore.__version__, ''))

    def test_the_job_gets_the_program_and_the_given_arguments(self):
        for name, args, job_args, dry in JOB_RUNS:
            status, out, err = self.run_launcher(args)
            self.assertEqual((status, err), (0, ''), name + ': ' + err)
            argv, copy_name = eval(out)
            self.assertEqual(os.path.basename(argv[0]), 'pelorim_restore.py', name)
            self.assertEqual(argv[1:], job_args, name)
            self.assertEqual(copy_name, 'dry_copy' if dry else 'copy', name)

    def test_a_failing_job_keeps_its_traceback_and_status_1(self):
        status, out, err = self.run_launcher(['fail', 'restored'])
        self.assertEqual(status, 1)
        self.assertTrue(err.startswith('Traceback (most recent call last):\n'), err)
        self.assertTrue(err.endswith('\nOSError: [Errno 5] stand-in failure\n'), err)


# The tree each dry copy case starts from, below a fresh folder that is the working folder:
# a picture and a folder named like one, a folder of earlier copies, a plain file and a link
# to the pictures' folder.
def lay_out_tree():
    os.mkdir('in')
    with open('in/a.jpg', 'wb') as picture:
        picture.write('picture bytes')
    os.chmod('in/a.jpg', 0o640)
    os.mkdir('in/folder.jpg')
    os.mkdir('out')
    with open('out/earlier.jpg', 'wb') as earlier:
        earlier.write('an earlier copy')
    os.makedirs('out/holding/a.jpg')
    with open('file.txt', 'wb') as plain:
        plain.write('not a folder')
    os.symlink('in', 'in-link')


# Copy cases: (name, preparation or None, source, target, what the real copy raises: None, or
# its exception type and error number). Each runs the dry copy and then the real one on the
# same tree; the two must raise the same, and the dry copy must change nothing.
COPY_CASES = [
    ('copy into a folder', None, 'in/a.jpg', 'out/b.jpg', None),
    ('copy replacing a file', None, 'in/a.jpg', 'out/earlier.jpg', None),
    ('target is a folder: the copy goes in under its own name', None, 'in/a.jpg', 'out', None),
    ('missing target folder', None, 'in/a.jpg', 'missing/b.jpg', (IOError, errno.ENOENT)),
    ('missing target folder, empty earlier name', None, 'in/a.jpg', 'missing/',
     (IOError, errno.EISDIR)),
    ('missing folders above the target folder', None, 'in/a.jpg', 'missing/deeper/b.jpg',
     (IOError, errno.ENOENT)),
    ('a file in place of the target folder', None, 'in/a.jpg', 'file.txt/b.jpg',
     (IOError, errno.ENOTDIR)),
    ('a file in place of the target folder, empty earlier name', None, 'in/a.jpg', 'file.txt/',
     (IOError, errno.EISDIR)),
    ('target folder holds a folder under the source\'s name', None, 'in/a.jpg', 'out/holding',
     (IOError, errno.EISDIR)),
    ('copy onto its own source', None, 'in/a.jpg', 'in/a.jpg', (shutil.Error, None)),
    ('copy onto its own source through a link', None, 'in/a.jpg', 'in-link/a.jpg',
     (shutil.Error, None)),
    ('copy onto its own source, target folder given', None, 'in/a.jpg', 'in',
     (shutil.Error, None)),
    ('missing source', None, 'in/gone.jpg', 'out/b.jpg', (IOError, errno.ENOENT)),
    ('source is a folder', None, 'in/folder.jpg', 'out/b.jpg', (IOError, errno.EISDIR)),
    ('source is a named pipe', lambda: os.mkfifo('in/pipe.jpg'), 'in/pipe.jpg', 'out/b.jpg',
     (shutil.SpecialFileError, None)),
    ('target is a named pipe', lambda: os.mkfifo('out/pipe.jpg'), 'in/a.jpg', 'out/pipe.jpg',
     (shutil.SpecialFileError, None)),
]


def outcome(copy, src, dst):
    """What the copy raised, as (type, error number, message, file name), or None. shutil's
    own errors are EnvironmentErrors too."""
    try:
        copy(src, dst)
    except EnvironmentError as error:
        return type(error), error.errno, str(error), error.filename
    return None


class DryCopy(unittest.TestCase):
    """The dry run's copy raises what shutil.copy raises before it writes, and writes nothing."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix='pelorim-dry-copy-')
        self.previous_folder = os.getcwd()

    def tearDown(self):
        os.chdir(self.previous_folder)
        shutil.rmtree(self.root)

    def test_raises_as_the_real_copy_and_writes_nothing(self):
        for number, (name, prepare, src, dst, raised) in enumerate(COPY_CASES):
            case_root = os.path.join(self.root, str(number))
            os.mkdir(case_root)
            os.chdir(case_root)
            lay_out_tree()
            if prepare:
                prepare()
            before = snapshot(case_root)
            dry = outcome(pelorim_restore.dry_copy, src, dst)
            self.assertEqual(snapshot(case_root), before, name + ': the dry copy changed the tree')
            real = outcome(shutil.copy, src, dst)
            self.assertEqual(real and real[:2], raised, name)
            self.assertEqual(dry, real, name)


# Job cases: (name, the rename file's text or None for the example's, arguments after the
# program). Run in two equal trees, once for real and once as a dry run, from the tree's
# folder: the two must print the same, end the same, and the dry run must change nothing.
JOB_CASES = [
    ('the example', None, ['photos', 'restored']),
    ('missing target folder', None, ['photos', 'missing']),
    ('in place', 'lighthouse.jpg -> DSC_0412.jpg\nsunset.jpg -> DSC_0415.jpg\n',
     ['photos', 'photos']),
    ('in place onto its own name', 'lighthouse.jpg -> DSC_0412.jpg\nDSC_0415.jpg -> DSC_0415.jpg\n',
     ['photos', 'photos']),
]


class Job(unittest.TestCase):
    """The command runs the built module; a dry run prints what the real run prints."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix='pelorim-command-job-')

    def tearDown(self):
        shutil.rmtree(self.root)

    def make_tree(self, name, rename_lines):
        tree = os.path.join(self.root, name)
        os.mkdir(tree)
        shutil.copytree(EXAMPLE, os.path.join(tree, 'photos'))
        if rename_lines is not None:
            with open(os.path.join(tree, 'photos', 'rename.txt'), 'w') as rename_file:
                rename_file.write(rename_lines)
        os.mkdir(os.path.join(tree, 'restored'))
        return tree

    def test_dry_run_prints_what_the_real_run_prints_and_writes_nothing(self):
        for name, rename_lines, args in JOB_CASES:
            real_tree = self.make_tree(name + ' real', rename_lines)
            dry_tree = self.make_tree(name + ' dry', rename_lines)
            real = run_command(args, options.module_dir, real_tree)
            before = snapshot(dry_tree)
            dry = run_command(['--dry-run'] + args, options.module_dir, dry_tree)
            self.assertEqual(snapshot(dry_tree), before, name + ': the dry run changed the tree')
            self.assertEqual((dry[0], dry[1]), (real[0], real[1]), name)
            # A failure's traceback differs in the copy's own entries; its last line does not.
            self.assertEqual(dry[2].splitlines()[-1:], real[2].splitlines()[-1:], name)

    def test_the_real_run_restores_the_example(self):
        tree = self.make_tree('example', None)
        status, out, err = run_command(['photos', 'restored'], options.module_dir, tree)
        self.assertEqual((status, err), (0, ''), err)
        self.assertEqual(len(out.splitlines()), 7, out)
        self.assertEqual(sorted(os.listdir(os.path.join(tree, 'restored'))), [
            'beach day.jpg', 'grandma.jpg', 'lighthouse.jpg', 'market stalls.jpg',
            'sailing boat.jpg', 'sunset over the bay.jpg'])

    def test_a_failing_job_keeps_the_module_traceback_entry(self):
        tree = self.make_tree('failing', None)
        status, out, err = run_command(['photos', 'missing'], options.module_dir, tree)
        self.assertEqual(status, 1)
        self.assertIn('\n  File "pelorim.py", line 35, in init pelorim\n', err)
        self.assertTrue(err.endswith(
            "IOError: [Errno 2] No such file or directory: 'missing/lighthouse.jpg'\n"), err)


def main():
    run_suite(options)


if __name__ == '__main__':
    main()
