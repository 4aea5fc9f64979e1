"""Runs the restore job once in a fresh Python 2.7 child process and reports what it did.

    from jobrun import run_job
    result = run_job('module', [src, dst], module_dir=build_dir)
    result = run_job('script', [src, dst, 'names.txt'], prelude='import sys; del sys.stdout')

run_job(mode, args, module_dir=None, prelude=None, cwd=None, env=None, python=None)
    mode        'module': the child puts module_dir first on sys.path and imports pelorim.
                'script': the child runs job/restore.py, compiled with its own file name,
                in a fresh dict laid out like a __main__ module's namespace (__name__,
                __doc__, __file__, __package__, and __builtins__ bound to the __builtin__
                module), with the helper of its line 32 (twin.py) in it.
    args        the arguments after argv[0]; the child's sys.argv is ['-c'] + args.
    module_dir  folder holding the built pelorim module (module mode only); a child that
                does not find pelorim there fails instead of importing another one.
    prelude     Python source run in the child right before the job, in a namespace of its
                own (to replace host functions with failing wrappers, delete sys.stdout,
                turn warnings into errors, ...). A prelude that raises makes run_job raise
                JobRunError.
    cwd         the child's working folder (default: this process's).
    env         variables added to a copy of this process's environment; a value of None
                removes the variable. JOBRUN_DESCRIBE=name,name,... there limits the
                variables the result describes to those names.
    python      the interpreter to run (default: shared.PYTHON2, this one).

It returns a JobResult. The child's stdout carries the job's own bytes only; everything
else comes back through a report file. JobRunError means the child did not get to run the
job (no interpreter, no module in module_dir, a failing prelude, a crash).

SCRIPT_PATH is the twin's path, job/restore.py of this repository.

describe, FileState (describe.py) and write_tree, snapshot_tree, file_entry, Symlink,
HardLink, mount_tmpfs (trees.py) are re-exported here for suites that compare variables or
folder trees.
"""
import os
import pickle
import shutil
import subprocess
import tempfile

import shared
from describe import FileState, describe
from trees import HardLink, Symlink, file_entry, mount_tmpfs, snapshot_tree, write_tree

__all__ = ['run_job', 'JobResult', 'JobRunError', 'describe', 'FileState',
           'write_tree', 'snapshot_tree', 'file_entry', 'Symlink', 'HardLink', 'mount_tmpfs']

_HERE = os.path.dirname(os.path.abspath(__file__))
_CHILD_PATH = os.path.join(_HERE, 'jobchild.py')
SCRIPT_PATH = os.path.normpath(os.path.join(_HERE, '..', '..', 'job', 'restore.py'))

_found_python = []


class JobRunError(Exception):
    """The child could not run the job, so there is no result to compare."""


class JobResult(object):
    """What one run of the job did.

    status           the child's exit status (0 after a successful job)
    stdout, stderr   the child's output bytes; stdout holds the job's bytes only
    exception_type   None on success; the exception's class name, prefixed with its module
                     unless it is a built-in one ('IOError', 'shutil.Error')
    exception_message  str() of the exception, None on success
    traceback        (file name, line, function name) for every traceback entry, outermost
                     first: the child's own entries (file '<string>'), then the job's, then
                     those the failing host operation added (the twin's helper leaves none)
    job_entries      the entries of the job itself: for the module those of the function
                     'init pelorim', for the script those of job/restore.py
    job_line         the line of the first job entry: the failing statement's line (None on
                     success)
    variables        {name: describe(value)} for the namespace after the job (the module's
                     even when its import failed), without __name__, __doc__, __file__ and
                     __package__ (and the twin's helper); None when there is no namespace
                     (the module was never made)
    namespace_names  every name in that namespace, host attributes included (the twin's
                     helper left out), sorted
    callable_names   the names among variables whose values are callable, sorted
    """

    def __init__(self, status, stdout, stderr, report):
        self.status = status
        self.stdout = stdout
        self.stderr = stderr
        self.exception_type = report['exception_type']
        self.exception_message = report['exception_message']
        self.traceback = report['traceback']
        self.job_entries = report['job_entries']
        self.job_line = self.job_entries[0][1] if self.job_entries else None
        self.variables = report['variables']
        self.namespace_names = report['namespace_names']
        self.callable_names = report['callable_names']

    def __repr__(self):
        return ('JobResult(status=%r, exception=%r: %r, job_line=%r, stdout=%r)'
                % (self.status, self.exception_type, self.exception_message, self.job_line,
                   self.stdout))


def run_job(mode, args, module_dir=None, prelude=None, cwd=None, env=None, python=None):
    if mode not in ('module', 'script'):
        raise ValueError("mode must be 'module' or 'script', not %r" % (mode,))
    if mode == 'module' and not module_dir:
        raise ValueError('module mode needs module_dir')
    exchange = tempfile.mkdtemp(prefix='jobrun-')
    try:
        config_path = os.path.join(exchange, 'config')
        report_path = os.path.join(exchange, 'report')
        config = {'mode': mode, 'module_dir': module_dir and os.path.abspath(module_dir),
                  'script': SCRIPT_PATH, 'prelude': prelude, 'report': report_path,
                  'harness': _HERE}
        with open(config_path, 'wb') as config_file:
            pickle.dump(config, config_file, 2)
        with open(_CHILD_PATH, 'rb') as child_file:
            child_source = child_file.read()
        with open(os.devnull, 'rb') as no_input:
            child = subprocess.Popen(
                [python or shared.PYTHON2, '-c', child_source] + list(args), stdin=no_input,
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=cwd,
                env=_child_environment(env, config_path, module_dir))
            stdout, stderr = child.communicate()
        if not os.path.exists(report_path):
            raise JobRunError('the child ended with status %d and no report (it failed before'
                              ' the job, or crashed):\n%s' % (child.returncode, stderr))
        with open(report_path, 'rb') as report_file:
            report = pickle.load(report_file)
    finally:
        shutil.rmtree(exchange)
    return JobResult(child.returncode, stdout, stderr, report)


def _child_environment(extra, config_path, module_dir):
    environment = dict(os.environ)
    for name, value in (extra or {}).items():
        if value is None:
            environment.pop(name, None)
        else:
            environment[name] = value
    environment['JOBRUN_CONFIG'] = config_path
    return shared.with_failing_syncfs(environment, module_dir)
