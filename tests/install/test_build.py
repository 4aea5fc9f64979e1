"""Tests of what builds and installs pelorim: the refusals of setup.py and of the CMake build
for an interpreter they cannot build for, the CMake build's interpreter search, cmake
--install, the README's install lines, the pip install check's skip where there is no pip,
and the command's suites beside a pelorim installed in the user's own site folder.

    python2.7 tests/install/test_build.py --build-dir DIR [unittest options and test names]

DIR is a configured and built CMake build of this tree. Nothing is installed but into
temporary folders (a private HOME, prefix or DESTDIR).
"""
import argparse
import filecmp
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import unittest
from distutils.spawn import find_executable

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, 'tests', 'harness'))
import shared  # noqa: E402,F401 (the user's site folder stays out of every child)
SEARCH_PROJECT = os.path.join(HERE, 'interpreter_search')

# The command's manual page and completion, which both installs put below their prefix.
SHARED_FILES = ['share/man/man1/pelorim-restore.1',
                'share/bash-completion/completions/pelorim-restore']
# The command's package, which both installs put beside pelorim.so, and its modules.
PACKAGE = 'pelorim_restore'
PACKAGE_MODULES = sorted(name for name in os.listdir(os.path.join(REPO, 'launcher', PACKAGE))
                         if name.endswith('.py'))

build_dir = None


def run(command, cwd, env=None):
    """Runs a command; returns (exit status, stdout, stderr)."""
    child = subprocess.Popen(command, cwd=cwd, env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    out, err = child.communicate()
    return child.returncode, out, err


def write_script(path, text):
    with open(path, 'w') as script:
        script.write('#!/bin/sh\n' + text + '\n')
    os.chmod(path, 0o755)


def find_python3():
    """(executable, 'CPython X.Y') of a Python 3 on PATH that runs, or None. The executable is
    the interpreter's own, which runs without PATH, where python3 on PATH may be a launcher."""
    path = find_executable('python3')
    if path is None:
        return None
    status, out, _ = run([path, '-c', 'import platform, sys; print(sys.executable); '
                          'print(platform.python_implementation() + " %d.%d" % sys.version_info[:2])'],
                         cwd='/')
    return tuple(out.splitlines()) if status == 0 else None


def one_line(text):
    return ' '.join(text.split())


def cmake_errors(output):
    """The texts of the CMake errors in a configuration's output, white space made single."""
    return [one_line(found) for found in
            re.findall(r'^CMake Error at [^\n]*\(message\):\n(.*?)^Call Stack', output, re.M | re.S)]


class SetupRefusal(unittest.TestCase):
    """setup.py on another interpreter stops before compiling, with one line saying why."""

    def test_python3_is_refused_in_one_line(self):
        python3 = find_python3()
        if python3 is None:
            self.skipTest('no Python 3 on PATH to be refused')
        described = run([python3[0], '-c', 'import platform, sys; print(" ".join(['
                         'platform.python_implementation(), platform.python_version(), '
                         'sys.executable]))'], cwd='/')[1].split(' ', 2)
        folder = tempfile.mkdtemp(prefix='pelorim-setup-')
        try:
            status, out, err = run([python3[0], os.path.join(REPO, 'setup.py'), 'build_ext'],
                                   cwd=folder)
            self.assertEqual(os.listdir(folder), [])
        finally:
            shutil.rmtree(folder)
        self.assertEqual((status, out), (1, ''))
        self.assertEqual(err, 'pelorim builds only for CPython 2.7, not for %s %s (%s): run '
                         'setup.py or pip with a CPython 2.7 interpreter\n'
                         % (described[0], described[1], described[2].strip()))


class InterpreterSearch(unittest.TestCase):
    """The CMake build takes a PYTHON2 setting or nothing; without one it searches PATH and
    pyenv and, finding nothing, says why each candidate was rejected."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix='pelorim-search-')
        cls.cmake = find_executable('cmake')
        cls.make = find_executable('make')
        cls.python3 = find_python3()
        cls.python27 = os.path.join(cls.root, 'python27')
        write_script(cls.python27, 'exec "%s" "$@"' % sys.executable)
        cls.failing = os.path.join(cls.root, 'failing')
        write_script(cls.failing, 'echo "fake: python2.7: command not found" >&2\nexit 127')
        cls.not_executable = os.path.join(cls.root, 'not-executable')
        open(cls.not_executable, 'w').close()
        if cls.python3:
            cls.python3_wrapper = os.path.join(cls.root, 'python3')
            write_script(cls.python3_wrapper, 'exec "%s" "$@"' % cls.python3[0])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root)

    def path_with(self, name, python2_7=None, pyenv_prefix=None, pyenv_error=None):
        """A PATH folder holding python2.7 (a script running the given one) and a pyenv whose
        'prefix 2.7' names a folder whose bin/python2.7 runs pyenv_prefix, or fails."""
        folder = os.path.join(self.root, name)
        os.makedirs(folder)
        if python2_7:
            write_script(os.path.join(folder, 'python2.7'), 'exec "%s" "$@"' % python2_7)
        if pyenv_prefix:
            prefix = os.path.join(folder, 'versions', '2.7')
            os.makedirs(os.path.join(prefix, 'bin'))
            write_script(os.path.join(prefix, 'bin', 'python2.7'), 'exec "%s" "$@"' % pyenv_prefix)
            write_script(os.path.join(folder, 'pyenv'),
                         '[ "$*" = "prefix 2.7" ] && echo "%s" && exit 0\nexit 9' % prefix)
        if pyenv_error:
            write_script(os.path.join(folder, 'pyenv'), 'echo "%s" >&2\nexit 1' % pyenv_error)
        return folder

    def configure(self, name, path_folder, setting=None, environment=None, project=SEARCH_PROJECT):
        """Configures the project with PATH holding path_folder alone; returns (exit status,
        output)."""
        env = dict(os.environ, PATH=path_folder)
        env.pop('PYTHON2', None)
        if environment is not None:
            env['PYTHON2'] = environment
        command = [self.cmake, '-S', project, '-B', os.path.join(self.root, name + '-build'),
                   '-DCMAKE_MAKE_PROGRAM=' + self.make]
        if setting is not None:
            command.append('-DPYTHON2=' + setting)
        status, out, err = run(command, cwd=self.root, env=env)
        return status, out + err

    def expect_refusal(self, name, output, status, message):
        self.assertNotEqual(status, 0, name)
        self.assertEqual(cmake_errors(output), [one_line(message)], name + ':\n' + output)

    def test_a_setting_that_does_not_do_is_refused(self):
        missing = os.path.join(self.root, 'missing', 'python2.7')
        empty = self.path_with('empty for settings')
        working = self.path_with('working python2.7', python2_7=sys.executable)
        advice = (' Point PYTHON2 at a CPython 2.7 interpreter, or leave it empty to have the '
                  'build search one.')
        cases = [
            ('missing', empty, missing, None,
             "PYTHON2 (CMake setting) is '%s', which does not run (No such file or directory)."
             % missing),
            ('not executable', empty, self.not_executable, None,
             "PYTHON2 (CMake setting) is '%s', which does not run (Permission denied)."
             % self.not_executable),
            ('failing, from the environment', empty, None, self.failing,
             "PYTHON2 (environment variable) is '%s', which does not run (exit status 127: "
             "fake: python2.7: command not found)." % self.failing),
            ('the setting before a working environment variable', empty, missing, self.python27,
             "PYTHON2 (CMake setting) is '%s', which does not run (No such file or directory)."
             % missing),
            ('no other interpreter in its place', working, missing, None,
             "PYTHON2 (CMake setting) is '%s', which does not run (No such file or directory)."
             % missing),
        ]
        if self.python3:
            cases.append(('python 3', working, self.python3_wrapper, None,
                          "PYTHON2 (CMake setting) is '%s', which is %s, not CPython 2.7."
                          % (self.python3_wrapper, self.python3[1])))
        for name, path_folder, setting, environment, message in cases:
            status, output = self.configure(name, path_folder, setting, environment)
            self.expect_refusal(name, output, status, message + advice)

    def test_finding_nothing_says_why_each_candidate_was_rejected(self):
        advice = (' Point the build at one with -DPYTHON2=/path/to/python2.7 or the PYTHON2 '
                  'environment variable.')
        nothing = self.path_with('nothing')
        failing = self.path_with('failing python2.7, pyenv without 2.7', python2_7=self.failing,
                                 pyenv_error='pyenv: version 2.7 not installed')
        cases = [
            ('nothing on PATH', nothing,
             'No CPython 2.7 interpreter found: there is no python2.7 on PATH; '
             'there is no pyenv on PATH.'),
            ('failing python2.7, pyenv without 2.7', failing,
             "No CPython 2.7 interpreter found: python2.7 on PATH (%s) does not run (exit status "
             "127: fake: python2.7: command not found); '%s prefix 2.7' names no 2.7 "
             "(pyenv: version 2.7 not installed)."
             % (os.path.join(failing, 'python2.7'), os.path.join(failing, 'pyenv'))),
        ]
        if self.python3:
            threes = self.path_with('python 3 everywhere', python2_7=self.python3_wrapper,
                                    pyenv_prefix=self.python3_wrapper)
            cases.append(
                ('python 3 everywhere', threes,
                 "No CPython 2.7 interpreter found: python2.7 on PATH (%s) is %s, not CPython "
                 "2.7; pyenv's 2.7 (%s) is %s, not CPython 2.7."
                 % (os.path.join(threes, 'python2.7'), self.python3[1],
                    os.path.join(threes, 'versions', '2.7', 'bin', 'python2.7'), self.python3[1])))
        for name, path_folder, message in cases:
            status, output = self.configure(name, path_folder)
            self.expect_refusal(name, output, status, message + advice)

    def test_the_first_candidate_that_is_cpython_2_7_is_taken(self):
        on_path = self.path_with('python2.7 on PATH', python2_7=sys.executable,
                                 pyenv_prefix=self.failing)
        from_pyenv = self.path_with('from pyenv', python2_7=self.failing,
                                    pyenv_prefix=sys.executable)
        empty = self.path_with('empty for a working setting')
        cases = [
            ('the setting', empty, self.python27, None, self.python27),
            ('the environment variable', empty, None, self.python27, self.python27),
            ('python2.7 on PATH', on_path, None, None, os.path.join(on_path, 'python2.7')),
            ('pyenv after a failing python2.7', from_pyenv, None, None,
             os.path.join(from_pyenv, 'versions', '2.7', 'bin', 'python2.7')),
        ]
        for name, path_folder, setting, environment, chosen in cases:
            status, output = self.configure(name, path_folder, setting, environment)
            self.assertEqual(status, 0, name + ':\n' + output)
            self.assertIn('-- Host interpreter: %s (headers ' % chosen, output, name)

    def test_the_build_itself_refuses_a_setting_that_does_not_run(self):
        missing = os.path.join(self.root, 'nonexistent', 'python2.7')
        status, output = self.configure('whole build', os.environ['PATH'], setting=missing,
                                        project=REPO)
        self.expect_refusal('whole build', output, status,
                            "PYTHON2 (CMake setting) is '%s', which does not run (No such file "
                            "or directory). Point PYTHON2 at a CPython 2.7 interpreter, or leave "
                            "it empty to have the build search one." % missing)


class CMakeInstall(unittest.TestCase):
    """cmake --install puts the module and its launcher where the interpreter imports them, and
    the command, its manual page and its completion below the prefix."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix='pelorim-cmake-install-')

    def tearDown(self):
        shutil.rmtree(self.root)

    def check_installed(self, site):
        self.assertEqual(sorted(os.listdir(site)), ['pelorim.so', PACKAGE])
        self.assertEqual(sorted(os.listdir(os.path.join(site, PACKAGE))), PACKAGE_MODULES)
        self.assertTrue(filecmp.cmp(os.path.join(site, 'pelorim.so'),
                                    os.path.join(build_dir, 'pelorim.so'), shallow=False))
        for name in PACKAGE_MODULES:
            self.assertTrue(filecmp.cmp(os.path.join(site, PACKAGE, name),
                                        os.path.join(REPO, 'launcher', PACKAGE, name),
                                        shallow=False))

    def install(self, arguments, env=None):
        status, out, err = run(['cmake', '--install', build_dir] + arguments, cwd=self.root,
                               env=env)
        self.assertEqual(status, 0, out + err)

    def test_under_a_prefix_in_the_interpreter_s_layout(self):
        prefix = os.path.join(self.root, 'prefix')
        self.install(['--prefix', prefix])
        self.check_installed(sysconfig.get_path('platlib', vars={'base': prefix,
                                                                  'platbase': prefix}))
        # The command, started by the build's interpreter, its manual page and completion.
        with open(os.path.join(prefix, 'bin', 'pelorim-restore')) as installed:
            first, rest = installed.read().split('\n', 1)
        with open(os.path.join(REPO, 'launcher', 'pelorim-restore')) as script:
            self.assertEqual(rest, script.read().split('\n', 1)[1])
        self.assertEqual(first, '#!%s -S' % sys.executable)
        self.assertTrue(os.access(os.path.join(prefix, 'bin', 'pelorim-restore'), os.X_OK))
        for name in SHARED_FILES:
            self.assertTrue(filecmp.cmp(os.path.join(prefix, name), os.path.join(REPO, name),
                                        shallow=False), name)

    def test_the_default_prefix_is_the_interpreter_s_and_a_chosen_one_is_kept(self):
        # A fresh configuration, since a build folder keeps the prefix it was first given.
        chosen = os.path.join(self.root, 'chosen')
        cases = [
            ('default', [], sys.exec_prefix, sysconfig.get_path('platlib')),
            ('chosen', ['-DCMAKE_INSTALL_PREFIX=' + chosen], chosen,
             sysconfig.get_path('platlib', vars={'base': chosen, 'platbase': chosen})),
        ]
        for name, arguments, prefix, site in cases:
            fresh = os.path.join(self.root, name)
            status, out, err = run(['cmake', '-S', REPO, '-B', fresh, '-DBUILD_TESTING=OFF',
                                    '-DPYTHON2=' + sys.executable] + arguments, cwd=self.root)
            self.assertEqual(status, 0, out + err)
            with open(os.path.join(fresh, 'CMakeCache.txt')) as cache:
                self.assertIn('\nCMAKE_INSTALL_PREFIX:PATH=%s\n' % prefix, cache.read(), name)
            self.assertIn('\n-- cmake --install puts pelorim.so into %s\n' % site, out, name)


# A block of the README that the packaging tests run as it stands: the variables named in its
# marker point at private folders, so that nothing is installed outside them.
README_BLOCK = re.compile(r'^<!-- packaging test, private: ([A-Z_ ]+) -->\n```sh\n(.*?)^```$',
                          re.M | re.S)
# What the marked blocks must hold between them, so that no install line goes untested.
README_INSTALL_LINES = ['-m pip install --user .', '-m pip install .',
                        '-m pip install --target ~/pelorim .', '-m pip uninstall --yes pelorim',
                        'setup.py build_ext --inplace', 'cmake --install build',
                        'rm -f -- < build/install_manifest.txt']
EXAMPLE_RESTORED = ['beach day.jpg', 'grandma.jpg', 'lighthouse.jpg', 'market stalls.jpg',
                    'sailing boat.jpg', 'sunset over the bay.jpg']


class ReadmeInstall(unittest.TestCase):
    """The README's install lines work as written on a machine whose python2.7 is a pyenv shim
    that fails: they run in their order, each block as one script, in a fresh copy of the
    tree, with a pyenv whose 'prefix 2.7' names this interpreter."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix='pelorim-readme-')
        self.addCleanup(shutil.rmtree, self.root)

    def fake_pyenv_path(self):
        """A PATH folder holding a python2.7 that fails as pyenv's shim does and a pyenv whose
        prefix holds bin/python2.7, this interpreter."""
        folder = os.path.join(self.root, 'path')
        prefix = os.path.join(self.root, 'pyenv-2.7')
        os.makedirs(os.path.join(prefix, 'bin'))
        os.mkdir(folder)
        os.symlink(sys.executable, os.path.join(prefix, 'bin', 'python2.7'))
        write_script(os.path.join(folder, 'python2.7'),
                     'echo "pyenv: python2.7: command not found" >&2\nexit 127')
        write_script(os.path.join(folder, 'pyenv'),
                     '[ "$1" = prefix ] && echo "%s" && exit 0\nexit 1' % prefix)
        return folder

    def test_the_install_lines_work_as_written(self):
        with open(os.path.join(REPO, 'README.md')) as readme:
            blocks = README_BLOCK.findall(readme.read())
        scripts = '\n'.join(script for _, script in blocks)
        for line in README_INSTALL_LINES:
            self.assertIn(line, scripts)
        tree = os.path.join(self.root, 'tree')
        status, out, err = run(['bash', '-c', '. "$0" && copy_working_tree "$1" "$2"',
                                os.path.join(HERE, 'working_tree.sh'), REPO, tree], cwd=self.root)
        self.assertEqual(status, 0, out + err)
        private = {}
        for name in ('HOME', 'PIP_PREFIX'):
            private[name] = os.path.join(self.root, name.lower())
            os.mkdir(private[name])
        env = dict(os.environ, PATH=self.fake_pyenv_path() + os.pathsep + os.environ['PATH'],
                   PIP_NO_INDEX='1', PIP_DISABLE_PIP_VERSION_CHECK='1', HOME=private['HOME'])
        # The user's site folder is the one the README installs into.
        for name in ('PYTHONPATH', 'PYTHON2', 'PIP_PREFIX', 'PIP_TARGET', 'PIP_USER', 'DESTDIR',
                     'PYTHONNOUSERSITE'):
            env.pop(name, None)
        for names, script in blocks:
            block_env = dict(env)
            block_env.update((name, private[name]) for name in names.split())
            status, out, err = run(['sh', '-e', '-c', script], cwd=tree, env=block_env)
            self.assertEqual(status, 0, '%s\n%s%s' % (script, out, err))

        # The install for every user, into the private prefix, is there and runs.
        scheme = {'base': private['PIP_PREFIX'], 'platbase': private['PIP_PREFIX']}
        status, out, err = run([os.path.join(sysconfig.get_path('scripts', vars=scheme),
                                             'pelorim-restore'), '--version'], cwd=self.root,
                               env=dict(env, PYTHONPATH=sysconfig.get_path('platlib', vars=scheme)))
        self.assertEqual((status, err), (0, ''))
        self.assertTrue(out.startswith('pelorim '), out)
        # The user's own install and folder are gone again.
        home = private['HOME']
        self.assertFalse(os.path.lexists(os.path.join(home, '.local', 'bin', 'pelorim-restore')))
        user_site = os.path.join(home, '.local', 'lib', 'python2.7', 'site-packages')
        self.assertEqual([name for name in os.listdir(user_site) if 'pelorim' in name], [])
        self.assertFalse(os.path.lexists(os.path.join(home, 'pelorim')))
        # build_ext --inplace left the module in the project folder, and the job found it.
        self.assertTrue(os.path.isfile(os.path.join(tree, 'pelorim.so')))
        self.assertFalse(os.path.lexists(os.path.join(tree, 'launcher', 'pelorim.so')))
        self.assertEqual(sorted(os.listdir(os.path.join(tree, 'restored'))), EXAMPLE_RESTORED)
        # cmake --install wrote into the user's site-packages what its manifest lists, and the
        # manifest's removal took it away again.
        with open(os.path.join(tree, 'build', 'install_manifest.txt')) as manifest:
            installed = manifest.read().splitlines()
        local = os.path.join(home, '.local')
        self.assertEqual(sorted(installed), sorted(
            [os.path.join(local, 'bin', 'pelorim-restore')] +
            [os.path.join(local, name) for name in SHARED_FILES] +
            [os.path.join(user_site, 'pelorim.so')] +
            [os.path.join(user_site, PACKAGE, name) for name in PACKAGE_MODULES]))
        self.assertEqual([path for path in installed if os.path.lexists(path)], [])


class PipInstallSkip(unittest.TestCase):
    """The pip install check is skipped, saying why, on an interpreter that cannot import pip."""

    def test_python_without_site_packages_skips(self):
        folder = tempfile.mkdtemp(prefix='pelorim-no-pip-')
        try:
            python = os.path.join(folder, 'python-without-site')
            write_script(python, 'exec "%s" -S "$@"' % sys.executable)
            status, out, err = run(['bash', os.path.join(HERE, 'check_pip_install.sh'), python],
                                   cwd=folder)
        finally:
            shutil.rmtree(folder)
        self.assertEqual((status, out, err), (
            77, 'install_pip: skipped: %s cannot import pip, so nothing can be installed with it\n'
            % python, ''))


# A user's own site folder holding pelorim twice: installed now, as the package, and long ago,
# as the modules beside it. Each raises on import, and any interpreter that reads the folder
# as it starts (usercustomize) writes down its command line.
USER_SITE_INSTALL = {
    'pelorim.py': 'raise RuntimeError("pelorim of the user\'s site folder was imported")\n',
    'pelorim_restore/__init__.py':
        'raise RuntimeError("pelorim_restore of the user\'s site folder was imported")\n',
    'pelorim_restore.py':
        'raise RuntimeError("the older pelorim_restore of the user\'s site folder was imported")\n',
    'pelorim_notes.py':
        'raise RuntimeError("the older pelorim_notes of the user\'s site folder was imported")\n',
    'pelorim-0.9-py2.7.egg-info': 'Metadata-Version: 1.0\nName: pelorim\nVersion: 0.9\n',
    'usercustomize.py': ('import os\n'
                         'with open(os.path.join(os.path.dirname(__file__), "seen"), "a") as seen:\n'
                         '    seen.write(open("/proc/self/cmdline").read() + "\\n")\n'),
}


class UserInstalls(unittest.TestCase):
    """The command's suites and the pip install's check pass where pelorim is installed in the
    user's own site folder, and leave that install as it was: pip does not take it for one to
    replace, and no interpreter they start reads the folder."""

    def test_the_suites_pass_beside_a_user_s_install(self):
        root = tempfile.mkdtemp(prefix='pelorim-user-site-')
        self.addCleanup(shutil.rmtree, root)
        user_site = os.path.join(root, '.local', 'lib', 'python2.7', 'site-packages')
        for name, text in USER_SITE_INSTALL.items():
            path = os.path.join(user_site, name)
            if not os.path.isdir(os.path.dirname(path)):
                os.makedirs(os.path.dirname(path))
            with open(path, 'w') as written:
                written.write(text)
        before = sorted(os.walk(user_site))
        env = dict(os.environ, HOME=root, PIP_NO_INDEX='1', PIP_DISABLE_PIP_VERSION_CHECK='1')
        # The suites themselves must keep the folder out.
        for name in ('PYTHONNOUSERSITE', 'PYTHONPATH'):
            env.pop(name, None)
        tests = os.path.join(REPO, 'tests', 'install')
        suites = [[sys.executable, os.path.join(tests, name), '--module-dir', build_dir]
                  for name in ('test_command.py', 'test_dry_run.py')]
        commands = suites + [['bash', os.path.join(tests, 'check_pip_install.sh'), sys.executable]]
        children = [subprocess.Popen(command, cwd=root, env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT) for command in commands]
        for command, child in zip(commands, children):
            out = child.communicate()[0]
            self.assertIn(child.returncode, (0, 77), '%s:\n%s' % (' '.join(command), out))
        seen = os.path.join(user_site, 'seen')
        # A suite's own interpreter reads it as it starts, before the suite can leave it out.
        with open(seen) as lines:
            self.assertEqual(sorted(lines.read().splitlines()),
                             sorted('\0'.join(command) + '\0' for command in suites))
        os.unlink(seen)
        self.assertEqual(sorted(os.walk(user_site)), before)

def main():
    global build_dir
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--build-dir', required=True, help='a built CMake build of this tree')
    options, rest = parser.parse_known_args()
    build_dir = os.path.abspath(options.build_dir)
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == '__main__':
    main()
