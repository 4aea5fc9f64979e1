"""Runs the pelorim-restore command of launcher/ in child processes for the command's suites,
and gives them the file systems and the user their cases need.

    run_command(args, module_folder, cwd, ...)   # python2.7 -m pelorim_restore ARGS
    module_copy(module_folder, folder)           # the module where that user reaches it
    example_tree(root, name, ...)                # the shipped example to restore, in a folder
    mount_tmpfs(test, folder, options)           # a small tmpfs, or the test skipped
    drop_privileges()                            # in a child: become the unprivileged user
    spare_ids()                                  # a user of no one else, for this run alone

A child run as the unprivileged user starts as this user and drops its privileges itself, once
it has imported what it needs: the interpreter's own folders may be out of that user's reach.
"""
import os
import pwd
import random
import shutil
import signal
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, 'tests', 'harness'))
import shared  # noqa: E402 (its folder is put on the path just above)
from trees import mount_tmpfs, write_tree  # noqa: E402,F401 (its folder is put on the path just above)

LAUNCHER_DIR = os.path.join(REPO, 'launcher')
EXAMPLE = os.path.join(REPO, 'example', 'photos')
PROG = os.path.basename(sys.executable) + ' -m pelorim_restore'
UNPRIVILEGED_USER = 'nobody'

# Runs the command as the (uid, gid) filled in, or the unprivileged user for None, under the name
# the installed command has.
UNPRIVILEGED_RUN = """\
import sys
import commandrun
from pelorim_restore.command import main
commandrun.drop_privileges(%r)
sys.exit(main(sys.argv[1:], prog='pelorim-restore'))
"""
# The users spare_ids draws from: above those that systems hand out.
SPARE_USERS = (1 << 20, 1 << 30)


def unprivileged_ids():
    """(uid, gid) of the unprivileged user, or None where there is none or this process could
    not become it."""
    if os.geteuid() != 0:
        return None
    try:
        entry = pwd.getpwnam(UNPRIVILEGED_USER)
    except KeyError:
        return None
    return entry.pw_uid, entry.pw_gid


def spare_ids():
    """(uid, gid) of a user that no account and no other process has, drawn for this run, or
    None where this process could not become it. A test that looks at one user's processes
    runs as such a user: the unprivileged user's may be other tests'."""
    if os.geteuid() != 0:
        return None
    while True:
        uid = random.randrange(*SPARE_USERS)
        try:
            pwd.getpwuid(uid)
        except KeyError:
            return uid, uid


def drop_privileges(ids=None):
    """Becomes the user and group of ids, by default the unprivileged user's."""
    uid, gid = ids or unprivileged_ids()
    os.setgroups([])
    os.setgid(gid)
    os.setuid(uid)


def default_signals():
    # A test run from a shell's background job inherits an ignored SIGINT, and the interpreter
    # then installs no handler of its own; the child gets the default, as from a terminal.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def own_group():
    """As default_signals, in a process group of its own, which a test may signal as a
    terminal signals its foreground job: the command and every process it starts."""
    default_signals()
    os.setpgid(0, 0)


def command_environment(module_folder, env=None):
    """This process's environment with pelorim from module_folder and the launcher on the
    path; env adds variables, and removes those it gives None."""
    environment = dict(os.environ)
    environment['PYTHONPATH'] = os.pathsep.join([LAUNCHER_DIR, module_folder, HERE])
    # argparse wraps its usage text to the terminal's width.
    environment['COLUMNS'] = '80'
    environment['PYTHONDONTWRITEBYTECODE'] = '1'
    for name, value in (env or {}).items():
        if value is None:
            environment.pop(name, None)
        else:
            environment[name] = value
    return shared.with_failing_syncfs(environment, module_folder)


def command_line(unprivileged=False):
    """unprivileged: True for the unprivileged user, or the (uid, gid) to run as."""
    if unprivileged:
        return [sys.executable, '-c',
                UNPRIVILEGED_RUN % (None if unprivileged is True else tuple(unprivileged),)]
    return [sys.executable, '-m', 'pelorim_restore']


def module_copy(module_folder, folder):
    """A copy of the built module in a new folder below folder, for a child that runs as the
    unprivileged user, which loads the module after dropping its privileges: the build's folder
    may be out of its reach. Returns the new folder."""
    copy = os.path.join(folder, 'module')
    os.mkdir(copy)
    shutil.copy(os.path.join(module_folder, 'pelorim.so'), copy)
    return copy


def start_command(args, module_folder, cwd, env=None, unprivileged=False, group=False,
                  **popen_options):
    """Starts python2.7 -m pelorim_restore ARGS with pelorim from module_folder (the same
    command run as the unprivileged user when asked, or as the user of the (uid, gid) given,
    which needs module_folder within its reach); env adds variables; group: in a process group
    of its own, whose id is the command's. Returns the Popen."""
    popen_options.setdefault('stdout', subprocess.PIPE)
    popen_options.setdefault('stderr', subprocess.PIPE)
    return subprocess.Popen(command_line(unprivileged) + list(args), cwd=cwd,
                            env=command_environment(module_folder, env),
                            preexec_fn=own_group if group else default_signals, **popen_options)


def run_command(args, module_folder, cwd, **options):
    """Runs the command as start_command starts it; returns (exit status, stdout, stderr)."""
    child = start_command(args, module_folder, cwd, **options)
    out, err = child.communicate()
    return child.returncode, out, err


def remount(folder, options):
    subprocess.check_call(['mount', '-o', 'remount,' + options, folder])


def example_tree(root, name, rename_lines=None, pictures=None, restored=None):
    """A folder below root holding photos/, the example with rename_lines as its rename file
    when given and the pictures' layout added, and restored/ holding its layout when given."""
    tree = os.path.join(root, name)
    os.mkdir(tree)
    photos = os.path.join(tree, 'photos')
    shutil.copytree(EXAMPLE, photos)
    if rename_lines is not None:
        with open(os.path.join(photos, 'rename.txt'), 'w') as rename_file:
            rename_file.write(rename_lines)
    write_tree(photos, pictures or {})
    if restored is not None:
        os.mkdir(os.path.join(tree, 'restored'))
        write_tree(os.path.join(tree, 'restored'), restored)
    return tree
