"""The restore job, run for the plan: the import of the pelorim extension module, with
sys.argv holding the program and the job's arguments and the environment asking for the
plan's choices. The summary's tally watches it; a failure that names a folder, a file or the
disk becomes one line on stderr, a fault keeps its traceback.

    status = run(plan, summary)    # 0, or 1 where a picture or the run failed

The restore is durable unless the plan says --no-sync: the job is asked (through
PELORIM_SYNC) to put each copy on the disk before it gets its earlier name, and the target
folder itself is synced once the job has copied anything (and the source folder too, once a
move has removed names from it).
"""
from __future__ import absolute_import

import os
import shutil
import sys

from . import dry_run
from .summary import statement_line
from .text import NAME, SEPARATOR, as_bytes, say

# Set for the job, each copy reaches the disk before it gets its earlier name.
SYNC_VARIABLE = 'PELORIM_SYNC'
# Asks the job to restore .jpg and .jpeg in any case.
ANY_CASE_VARIABLE = 'PELORIM_ANY_CASE'
# Asks the job to restore every file the rename file names, whatever its extension.
ALL_FILES_VARIABLE = 'PELORIM_ALL_FILES'
# Asks the job to go on past a picture whose failure concerns it alone.
KEEP_GOING_VARIABLE = 'PELORIM_KEEP_GOING'
# Asks the job to move each picture to its earlier name.
MOVE_VARIABLE = 'PELORIM_MOVE'


def run(plan, summary, when_ready=None):
    """Runs the job as the plan says, and sums it up. when_ready, where given, is called once
    all is set, just before the job starts: a tree's folder waits there for its turn."""
    # Each is read by the job as it starts.
    if plan.any_case:
        # Line 27 then keeps .jpg and .jpeg in any case.
        os.environ[ANY_CASE_VARIABLE] = '1'
    # With 1, line 27 also keeps every name the rename file knows; --jpg-only says 0, whatever
    # the caller's environment holds.
    os.environ[ALL_FILES_VARIABLE] = '1' if plan.all_files else '0'
    os.environ[KEEP_GOING_VARIABLE] = '0' if plan.stop_at_first_error else '1'
    if plan.move:
        os.environ[MOVE_VARIABLE] = '1'
    if plan.dry_run:
        # As the real run would: durable copies wait in batches, which changes what a
        # picture finds at an earlier name that a batch has yet to give.
        os.environ[SYNC_VARIABLE] = '0' if plan.no_sync else '1'
        dry_run.install(plan.move)
        return run_job(plan.job_args, plan.traceback, summary, when_ready)
    if plan.keep_times:
        # The job looks shutil.copy up at every copy, so it finds the one that keeps the times.
        shutil.copy = shutil.copy2
    if plan.no_sync:
        os.environ[SYNC_VARIABLE] = '0'
        return run_job(plan.job_args, plan.traceback, summary, when_ready)
    return run_durable_job(plan, summary, when_ready)


def picture_at_failure(trace):
    """For a failure of the job while it handled a picture, statement lines 32 to 40, the
    picture's current name and earlier name as its progress line shows them; None otherwise.
    At line 31 `name` still holds the picture before."""
    module = sys.modules.get('pelorim')
    if module is None or not 32 <= (statement_line(trace, module) or 0) <= 40:
        return None
    namespace = vars(module)
    name = namespace['name']
    earlier = namespace['name_dict'].get(name)
    if earlier is None:
        return as_bytes(name)
    return '%s%s%s' % (as_bytes(name), SEPARATOR, as_bytes(earlier))


def failure_line(error, trace):
    """One line for an EnvironmentError: what it is about, and its own words."""
    if error.strerror is not None:
        words = as_bytes(error.strerror)
    elif len(error.args) == 1:
        words = as_bytes(error.args[0])
    else:
        words = str(error)
    about = as_bytes(error.filename) if error.filename is not None else picture_at_failure(trace)
    return words if about is None else '%s: %s' % (about, words)


def flush_quietly():
    """The job's lines before the command's own on stderr, when both go to one place."""
    try:
        sys.stdout.flush()
    except IOError:
        pass


def copies_wait_in_batches():
    """Whether the job, as the environment asks it, syncs its copies a batch at a time: the
    lines of a batch then come as it ends."""
    return os.environ.get(SYNC_VARIABLE) not in (None, '', '0')


def run_job(job_args, show_traceback, summary=None, when_ready=None):
    sys.argv[1:] = job_args
    if summary is not None:
        summary.tally.install(copies_wait_in_batches())
    try:
        try:
            if when_ready is not None:
                when_ready()
            import pelorim  # noqa: F401 (importing the module runs the job)
        finally:
            if summary is not None:
                summary.tally.remove()
    except KeyboardInterrupt as interrupt:
        if summary is not None:
            interrupt.pelorim_summary = summary.interrupted(sys.exc_info()[2])
        raise
    except EnvironmentError as error:
        # IOError, OSError and shutil.Error: a folder, a file or the disk, which the user can
        # mend. Any other exception is a fault and keeps its traceback.
        trace = sys.exc_info()[2]
        flush_quietly()
        if show_traceback:
            return traceback_and_summary(summary)
        say('%s: %s' % (NAME, failure_line(error, trace)))
        say_summary(summary, trace, failed=True)
        return 1
    except ImportError as error:
        # The job never started when the module is not in the module table.
        if show_traceback or 'pelorim' in sys.modules:
            return traceback_and_summary(summary)
        say('%s: the pelorim module is not installed for this interpreter (%s): %s'
            % (NAME, sys.executable, as_bytes(error)))
        return 1
    except Exception:
        return traceback_and_summary(summary)
    # The job's last lines may still wait in the output's buffer.
    try:
        sys.stdout.flush()
    except IOError as error:
        if show_traceback:
            raise
        say('%s: standard output: %s' % (NAME, as_bytes(error.strerror)))
        say_summary(summary, failed=True)
        return 1
    say_summary(summary)
    # The job went on past each picture it could not restore; the run as a whole failed.
    return 1 if summary is not None and summary.tally.not_restored else 0


def traceback_and_summary(summary):
    """A fault, or a failure with --traceback: the traceback as the interpreter shows it for
    an exception that ends a program, then the summary, and status 1."""
    kind, error, trace = sys.exc_info()
    flush_quietly()
    sys.excepthook(kind, error, trace)
    say_summary(summary, trace, failed=True)
    return 1


def say_summary(summary, trace=None, failed=False):
    """The job has ended: failed, where it ended the run, a fault or a failure of a folder, a
    file or the disk."""
    if summary is not None:
        summary.end(trace, failed)


def run_durable_job(plan, summary=None, when_ready=None):
    """The job with each copy on the disk before its name, then the target folder's names on
    the disk too (and where the job moves, the source folder's), after a failure or Ctrl-C as
    well."""
    # The job reads it once, as it starts.
    os.environ[SYNC_VARIABLE] = '1'
    folders = [plan.target]
    if plan.move and not same_folder(plan.source, plan.target):
        folders.append(plan.source)
    listed_before = [listing(folder) for folder in folders]
    try:
        status = run_job(plan.job_args, plan.traceback, summary, when_ready)
    except KeyboardInterrupt:
        end_durably(plan, folders, listed_before)
        raise
    synced = end_durably(plan, folders, listed_before)
    if synced and summary is not None:
        summary.failed = True
    return synced or status


def end_durably(plan, folders, listed_before):
    """Syncs the folders whose names changed; for a folder of a tree, whose plan lists the
    folders to sync (folder_syncs), adds them to it instead: the command syncs a batch of
    folders at once, which costs little more than one."""
    changed = [folder for folder, before in zip(folders, listed_before)
               if before is not None and listing(folder) not in (None, before)]
    if plan.folder_syncs is not None:
        plan.folder_syncs.extend(changed)
        return 0
    return sync_folders(changed, plan.traceback)


def same_folder(first, second):
    try:
        return os.path.samefile(first, second)
    except OSError:
        return False


def sync_folders(folders, show_traceback):
    status = 0
    for folder in folders:
        status = sync_folder(folder, show_traceback) or status
    return status


def listing(folder):
    try:
        return frozenset(os.listdir(folder))
    except OSError:
        return None


def sync_folder(folder, show_traceback):
    """Syncs the folder, so that its names survive a power cut; 1 with a line on stderr when
    that fails, else 0."""
    try:
        descriptor = os.open(folder, os.O_RDONLY)
        try:
            os.fsync(descriptor)
        finally:
            os.close(descriptor)
    except OSError as error:
        if show_traceback:
            raise
        say('%s: %s: %s' % (NAME, as_bytes(folder), as_bytes(error.strerror)))
        return 1
    return 0
