"""The bundle for systems without Python 2.7 (tools/make_bundle.sh), made from this build and
unpacked by the README's lines into a new folder. Run with the build interpreter's installation
hidden (a tmpfs over it, in a mount namespace of the run's own) and an empty environment, as
root and as the unprivileged user, its command does what this tree's command does: the same
status, output and folders after, the same end by SIGINT and by SIGPIPE, also through a link
on PATH. Every module it imports comes from the bundle.

    python2.7 tests/install/test_bundle.py --module-dir BUILD [unittest options]

Making the bundle runs the command's suites under strace, which takes a minute or two. Without
strace or patchelf the tests skip, and the hidden runs skip where mounts are refused; each
says why.
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
from distutils.spawn import find_executable

sys.dont_write_bytecode = True
from commandrun import (REPO, command_environment, default_signals, example_tree,  # noqa: E402
                        unprivileged_ids)
from shared import run_suite  # noqa: E402
from test_command import interrupt_at_the_rename_file  # noqa: E402
from trees import snapshot_tree, write_tree  # noqa: E402

options = argparse.Namespace(module_dir=None)

MAKE_BUNDLE = os.path.join(REPO, 'tools', 'make_bundle.sh')
# The README's lines that unpack the bundle and run it, in its section.
README_LINES = re.compile(r'^## Without Python 2\.7\n.*?```sh\n(tar -xzf .*?)```', re.M | re.S)
SIZE_LIMIT = 12 * 1000 * 1000  # bytes, unpacked
# The command of this tree, under the installed command's name.
REFERENCE_RUN = ('import sys; from pelorim_restore.command import main; '
                 'sys.exit(main(prog="pelorim-restore"))')
# Mounts a tmpfs over the folder $1, then runs the rest.
HIDING = 'mount -t tmpfs -o size=1m pelorim-hidden "$1" || exit 97; shift; exec "$@"'
CP1252_LINES = 'caf\xe9 au port.jpg -> DSC_0412.jpg\n'
# In a codec that no test of the command reads, one of the extension modules.
SHIFT_JIS_LINES = u'\u5199\u771f.jpg -> DSC_0412.jpg\n'.encode('shift_jis')

# (name, options, the example's rename file, pictures added to it, restored/'s layout)
CASES = [
    ('example', [], None, None, {}),
    ('dry run', ['-n'], None, None, {}),
    ('refusal', [], None, None, {'lighthouse.jpg': 'another picture\n'}),
    ('a picture that cannot be read', [], 'gone.jpg -> broken.jpg\n', {'broken.jpg': {}}, {}),
    ('move', ['--move'], None, None, {}),
    ('encoding', ['--encoding', 'cp1252'], CP1252_LINES, None, {}),
    ('a codec of its own', ['--encoding', 'shift_jis'], SHIFT_JIS_LINES, None, {}),
    ('a tree', ['-r'], None, {'day two': {'rename.txt': 'harbour.jpg -> IMG_0001.jpg\n',
                                          'IMG_0001.jpg': 'a picture\n'}}, {}),
]


def run(command, cwd, env=None):
    child = subprocess.Popen(command, cwd=cwd, env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, preexec_fn=default_signals)
    out, err = child.communicate()
    return child.returncode, out, err


def tree_size(folder):
    return sum(os.lstat(os.path.join(root, name)).st_size
               for root, folders, names in os.walk(folder) for name in folders + names)


class MakeBundleArguments(unittest.TestCase):
    """tools/make_bundle.sh refuses arguments it cannot use in one line that names them,
    before it looks for its tools."""

    def test_refusals(self):
        missing = os.path.join(tempfile.gettempdir(), 'pelorim no such build %d' % os.getpid())
        for args, line in (
                (['--build-dir', missing], 'no folder %s' % missing),
                (['--build-dir'], '--build-dir needs a folder'),
                (['--output'], "unknown argument '--output' (usage: tools/make_bundle.sh "
                               "[--build-dir BUILD] [--output-dir DIR])")):
            self.assertEqual(run(['sh', MAKE_BUNDLE] + args, REPO),
                             (1, '', 'make_bundle: %s\n' % line), args)


class Bundle(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        missing = [tool for tool in ('strace', 'patchelf') if find_executable(tool) is None]
        if missing:
            raise unittest.SkipTest('%s missing: apt-get install strace patchelf' %
                                    ' and '.join(missing))
        cls.root = tempfile.mkdtemp(prefix='pelorim-bundle-test-')
        os.chmod(cls.root, 0o755)
        status, _, err = run(['sh', MAKE_BUNDLE, '--build-dir', options.module_dir,
                              '--output-dir', cls.root], REPO)
        if status != 0:
            shutil.rmtree(cls.root)
            raise AssertionError('make_bundle.sh failed (%d):\n%s' % (status, err))
        with open(os.path.join(REPO, 'README.md')) as readme:
            cls.readme_lines = README_LINES.search(readme.read()).group(1)
        cls.unpacked = run(['sh', '-e', '-c', cls.readme_lines], cls.root)
        folders = [name for name in os.listdir(cls.root) if not name.endswith('.tar.gz')]
        cls.bundle = os.path.join(cls.root, folders[0]) if len(folders) == 1 else None
        cls.hiding_refusal = cls.refusal_to_hide()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root)

    @classmethod
    def refusal_to_hide(cls):
        """Why the interpreter's installation cannot be hidden here, or None."""
        if os.geteuid() != 0:
            return 'not root: no mount namespace'
        status, _, err = run(['unshare', '--mount', '--propagation', 'private', 'sh', '-c',
                              HIDING, 'sh', sys.prefix, 'test', '!', '-e', sys.executable],
                             '/')
        return None if status == 0 else 'the tmpfs over %s is refused: %s' % (
            sys.prefix, err.strip())

    def setUp(self):
        self.assertEqual(self.unpacked[0], 0, self.unpacked)
        self.assertIsNotNone(self.bundle, os.listdir(self.root))
        self.scratch = tempfile.mkdtemp(prefix='pelorim-bundle-run-')
        os.chmod(self.scratch, 0o755)
        self.addCleanup(shutil.rmtree, self.scratch)

    def bundle_command(self, args, unprivileged, environment=(), program=None):
        """The bundle's command (or program, which starts it) with the interpreter's
        installation hidden, in an environment of only the variables given (NAME=VALUE), as
        root or as the unprivileged user."""
        if self.hiding_refusal is not None:
            self.skipTest(self.hiding_refusal)
        user = []
        if unprivileged:
            ids = unprivileged_ids()
            if ids is None:
                self.skipTest('no unprivileged user to become')
            user = ['setpriv', '--reuid=%d' % ids[0], '--regid=%d' % ids[1], '--clear-groups']
        return (['unshare', '--mount', '--propagation', 'private', 'sh', '-c', HIDING, 'sh',
                 sys.prefix] + user + ['env', '-i'] + list(environment) +
                [program or os.path.join(self.bundle, 'pelorim-restore')] + list(args))

    def case_tree(self, name, case, owner=None):
        _, _, rename_lines, pictures, restored = case
        tree = example_tree(self.scratch, name, rename_lines, pictures, restored)
        if owner is not None:
            for folder, folders, names in os.walk(tree):
                for entry in [folder] + [os.path.join(folder, child) for child in folders + names]:
                    os.lchown(entry, *owner)
        return tree

    def outcome(self, command, tree, env=None):
        status, out, err = run(command, tree, env)
        return status, out, err, snapshot_tree(tree)

    def reference(self, name, case):
        tree = self.case_tree('reference ' + name, case)
        return self.outcome([sys.executable, '-c', REFERENCE_RUN] + case[1] +
                            ['photos', 'restored'], tree, command_environment(options.module_dir))

    def test_the_readme_lines_unpack_it_and_it_runs_within_its_size(self):
        self.assertEqual(self.unpacked, (0, 'pelorim 1.0\n', ''))
        self.assertLessEqual(tree_size(self.bundle), SIZE_LIMIT)
        with open(os.path.join(self.bundle, 'README')) as readme:
            self.assertRegexpMatches(readme.read(), r'GNU C library 2\.\d+ or newer')

    def test_it_restores_as_the_command_of_this_tree(self):
        for unprivileged in (False, True):
            for case in CASES:
                name = case[0] + (' unprivileged' if unprivileged else '')
                owner = unprivileged_ids() if unprivileged else None
                tree = self.case_tree(name, case, owner)
                bundled = self.outcome(self.bundle_command(
                    case[1] + ['photos', 'restored'], unprivileged), tree)
                self.assertEqual(bundled, self.reference(name, case), name)
            for args in (['--version'], ['--help']):
                expected = run([sys.executable, '-c', REFERENCE_RUN] + args, '/',
                               command_environment(options.module_dir))
                self.assertEqual(run(self.bundle_command(args, unprivileged), '/'), expected)

    def test_it_runs_through_a_link_on_path(self):
        on_path = os.path.join(self.scratch, 'bin')
        os.mkdir(on_path)
        os.symlink(os.path.relpath(os.path.join(self.bundle, 'pelorim-restore'), on_path),
                   os.path.join(on_path, 'pelorim-restore'))
        tree = self.case_tree('through a link', CASES[0])
        self.assertEqual(self.outcome(self.bundle_command(
            ['photos', 'restored'], False, ['PATH=%s:/usr/bin:/bin' % on_path],
            'pelorim-restore'), tree), self.reference('through a link', CASES[0]))

    def test_the_users_python_settings_do_not_reach_it(self):
        # A PYTHONPATH and a user site whose modules fail on import, a PYTHONHOME that is no
        # Python, and a library path whose libpython is no library.
        hostile = os.path.join(self.scratch, 'settings')
        failing = 'raise SystemExit("imported from the user\'s settings")\n'
        os.mkdir(hostile)
        write_tree(hostile, {'path': {'shutil.py': failing, 'argparse.py': failing},
                             'home': {'.local': {'lib': {'python2.7': {'site-packages': {
                                 'usercustomize.py': failing}}}}},
                             'libraries': {'libpython2.7.so.1.0': 'no library\n'}})
        environment = ['PYTHONPATH=%s/path' % hostile, 'HOME=%s/home' % hostile,
                       'PYTHONHOME=%s' % hostile, 'LD_LIBRARY_PATH=%s/libraries' % hostile,
                       'PYTHONVERBOSE=1', 'PYTHONINSPECT=1']
        tree = self.case_tree('hostile', CASES[0])
        self.assertEqual(self.outcome(self.bundle_command(['photos', 'restored'], False,
                                                          environment), tree),
                         self.reference('hostile', CASES[0]))

    def test_the_example_prints_what_the_readme_shows(self):
        tree = self.case_tree('readme', CASES[0])
        status, out, err = run(self.bundle_command(['photos', 'restored'], False), tree)
        with open(os.path.join(REPO, 'tests', 'install', 'example_output.txt')) as shown:
            lines = [line.split(' ', 1)[1] for line in shown.read().splitlines()]
        self.assertEqual((status, sorted(line.split(' ', 1)[1] for line in out.splitlines())),
                         (0, sorted(lines)))

    def test_ctrl_c_ends_it_by_sigint(self):
        for unprivileged in (False, True):
            tree = os.path.join(self.scratch, 'interrupted %s' % unprivileged)
            os.mkdir(tree)
            write_tree(tree, {'src': {'a.jpg': 'picture'}, 'dst': {}})
            os.mkfifo(os.path.join(tree, 'src', 'rename.txt'))
            if unprivileged and unprivileged_ids() is not None:
                for entry in ('', 'src', 'src/a.jpg', 'src/rename.txt', 'dst'):
                    os.lchown(os.path.join(tree, entry), *unprivileged_ids())
            child = subprocess.Popen(self.bundle_command(['src', 'dst'], unprivileged), cwd=tree,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     preexec_fn=default_signals)
            interrupt_at_the_rename_file(self, child, tree)

    def test_a_closed_output_ends_it_by_sigpipe(self):
        tree = os.path.join(self.scratch, 'many')
        os.mkdir(tree)
        pictures = dict(('picture %04d.jpg' % number, '') for number in range(3000))
        write_tree(tree, {'src': dict(pictures, **{'rename.txt': 'x.jpg -> y.jpg\n'}), 'dst': {}})
        child = subprocess.Popen(self.bundle_command(['src', 'dst'], False), cwd=tree,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 preexec_fn=default_signals)
        first = child.stdout.readline()
        child.stdout.close()
        err = child.stderr.read()
        child.wait()
        self.assertRegexpMatches(first, r'^1/3000 picture \d{4}\.jpg: not found in rename file')
        self.assertEqual((child.returncode, err), (-signal.SIGPIPE, ''))

    def test_every_module_it_imports_comes_from_it(self):
        # With the interpreter's installation in sight: nothing may come from there either.
        interpreter = [os.path.join(self.bundle, 'bin', 'python2.7'), '-E', '-s', '-S', '-v',
                       os.path.join(self.bundle, 'lib', 'pelorim', 'pelorim-restore')]
        with open(os.path.join(self.bundle, 'pelorim-restore')) as wrapper:
            self.assertIn('"$here/bin/python2.7" -E -s -S "$here/lib/pelorim/pelorim-restore"',
                          wrapper.read())
        for case in CASES:
            tree = self.case_tree('verbose ' + case[0], case)
            status, out, err = run(interpreter + case[1] + ['photos', 'restored'], tree, env={})
            self.assertEqual((status, out), self.reference('verbose ' + case[0], case)[:2],
                             case[0])
            paths = re.findall(r'(?: from |^# |dlopen\(")(/[^\s"]+)', err, re.M)
            self.assertGreater(len(paths), 40, err)
            self.assertEqual([path for path in paths if not path.startswith(self.bundle + '/')],
                             [], case[0])


if __name__ == '__main__':
    run_suite(options)
