"""The job for one folder of a tree, in a child process of its own: the module's import runs the
job once in a process, so the command forks a child per folder, which imports it, and the
command's own process never does. What the child did comes back to the parent through a pipe.

    result = restore_folder(work)    # work: a FolderWork; the result, a dict

The folder gets its own plan (its rename file, or the pairs of names that the tree's rename
file gives it, or both), its notes (for the tree's notes), the cleanup of the temporaries that
cut restores left in its target folder and its heading where it prints any line, all in the
parent, whose own pages the child would copy as it wrote them. Then the child runs the job,
and sends back its summary's counts instead of printing them, with the folders whose names it
changed, for the parent to sync.
"""
from __future__ import absolute_import

import argparse
import errno
import marshal
import os
import select
import signal
import sys
import traceback

from . import dry_run, job
from .before_job import every_note
from .encoding import TranscodedCopy
from .leftovers import cut_temporaries, remove_temporaries
from .notes import is_picture
from .plan import Plan, Refusal, fill_plan
from .restored import records
from .summary import Summary
from .text import as_bytes

# How long the parent, interrupted, waits for the child to end on the Ctrl-C it got from the
# terminal too, before it passes the interrupt on.
INTERRUPT_GRACE = 0.5
READ_BLOCK = 1 << 16


class FolderWork(object):
    """One folder of the tree to restore: relative, its path relative to SRC; shown, its path as
    the user gave SRC; target, its target folder, and existing, the nearest folder that exists
    there (the target itself but in a dry run); pairs, the pairs of names the tree's rename
    file gives it (or None); lines, the lines that come first (refused records); separated,
    whether lines were printed before its heading."""

    def __init__(self, tree, relative, shown, target, existing, pairs, lines, separated):
        self.tree = tree
        self.relative = relative
        self.shown = shown
        self.target = target
        self.existing = existing
        self.pairs = pairs
        self.lines = lines
        self.separated = separated


class FolderSummary(Summary):
    """The job's counts, kept for the parent instead of printed."""
    counted = None

    def end(self, trace=None, failed=False):
        self.failed = self.failed or failed
        self.counted = self.counts(trace)

    def interrupted(self, trace):
        self.counted = self.counts(trace)
        return None


def folder_plan(work, copy):
    """The plan of the folder's job; Refusal or IOError where its rename file cannot be used."""
    tree = work.tree
    if not work.relative:
        if tree.plan.scan is None:
            check_readable(tree.plan.rename_path)
        return tree.plan
    options = argparse.Namespace(**vars(tree.plan.options))
    options.source, options.target = work.shown, work.target
    options.rename_file = tree.own_name
    plan = Plan(options)
    if plan.names is None:
        # Listed by the walk a moment ago: its error is the one the listing gives now.
        os.listdir(plan.source)
    if not os.path.lexists(plan.rename_path):
        plan.read_pairs(work.pairs)
        return plan
    check_readable(plan.rename_path)
    fill_plan(plan, copy)
    if work.pairs:
        # The folder's own rename file is nearer than the tree's: its records win.
        pairs = dict(work.pairs)
        pairs.update(records(plan.read_path))
        plan.read_pairs(pairs)
    return plan


def check_readable(path):
    """Fails with the IOError of opening the rename file, which the job would fail with,
    ending the tree's run; a named pipe is left to the job, which reads its lines once."""
    if os.path.isfile(path):
        open(path, 'rb').close()


def prints_lines(plan):
    """Whether the job prints a line: whether line 27 keeps a name of the folder."""
    named = plan.named() if plan.all_files else ()
    return any(is_picture(name.strip(), plan.any_case) or name.strip() in named
               for name in plan.names or ())


def restore_folder(work):
    """The folder's restore: its plan, notes, cleanup and heading here, its job in a child.
    The result: what the tree's run is to know of it."""
    result = {'notes': [], 'printed': False}
    copy = TranscodedCopy()
    plan = None
    try:
        try:
            plan = folder_plan(work, copy)
        except Refusal as refusal:
            return folder_not_restored(result, work, str(refusal))
        except EnvironmentError as error:
            words = as_bytes(error.strerror or error)
            if error.filename is not None and error.filename != work.shown:
                words += ': ' + as_bytes(error.filename)
            return folder_not_restored(result, work, words)
        leftovers, kept = cut_temporaries(plan.target)
        if not plan.dry_run:
            leftovers = remove_temporaries(plan.target, leftovers)
        if not plan.quiet:
            result['notes'] = every_note(plan, leftovers, kept, None, in_tree=True)
        lines = list(work.lines)
        if lines or prints_lines(plan):
            result['printed'] = True
            lines.insert(0, '%s:' % as_bytes(work.shown))
            if work.separated:
                lines.insert(0, '')
            sys.stdout.write(''.join(line + '\n' for line in lines))
        result.update(job_in_child(work, plan))
        return result
    finally:
        copy.remove()
        if plan is not None and plan is not work.tree.plan:
            plan.pairs.remove()


def folder_not_restored(result, work, words):
    """The one line of a folder whose restore cannot begin: the run goes on, with status 1."""
    sys.stdout.write('%s: not restored: %s\n' % (as_bytes(work.shown), words))
    result['printed'] = True
    result['status'] = 1
    result['not_restored'] = True
    return result


def run_job(work, plan, summary):
    """In the child: the job, and what the parent is to know of it."""
    result = {'counts': None, 'status': 0, 'failed': False, 'interrupted': False,
              'copied_size': 0, 'copies': 0}
    if plan.dry_run and work.existing != work.target:
        dry_run.pretend_folder(work.target, work.existing)
    plan.folder_syncs = result['to_sync'] = []
    try:
        result['status'] = job.run(plan, summary)
    except KeyboardInterrupt:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        result['interrupted'] = True
    result['counts'] = summary.counted
    result['failed'] = summary.failed
    room = work.tree.room
    if room is not None:
        result['copied_size'] = sum(room.taken_by(picture) for picture in dry_run.copies.values())
        result['copies'] = len(dry_run.copies)
    return result


def child(work, plan, summary, write_end):
    """The child's whole life: the job, its result sent, and its end, which runs none of the
    parent's cleanups."""
    try:
        try:
            result = run_job(work, plan, summary)
        except KeyboardInterrupt:
            signal.signal(signal.SIGINT, signal.SIG_IGN)
            result = {'interrupted': True}
        except BaseException:
            # A fault: its traceback, and the tree's run ends.
            traceback.print_exc()
            result = {'failed': True, 'status': 1}
        data = marshal.dumps(result)
        while data:
            data = data[os.write(write_end, data):]
    finally:
        for stream in (sys.stdout, sys.stderr):
            try:
                stream.flush()
            except (IOError, KeyboardInterrupt):
                pass
        os._exit(0)


def job_in_child(work, plan):
    """Forks the child that runs the folder's job and waits for it: its result, or where it
    ended without one (killed by a signal), the signal's number as the result's 'signal'."""
    # Made here, where the child would copy the pages it writes.
    summary = FolderSummary(plan)
    job.flush_quietly()
    sys.stderr.flush()
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        child(work, plan, summary, write_end)
    os.close(write_end)
    interrupted = passed_on = False
    chunks = []
    try:
        while True:
            try:
                if interrupted and not passed_on:
                    passed_on = True
                    if not select.select([read_end], [], [], INTERRUPT_GRACE)[0]:
                        pass_on_interrupt(pid)
                chunk = os.read(read_end, READ_BLOCK)
            except KeyboardInterrupt:
                interrupted = True
                continue
            except (OSError, select.error) as error:
                if error.args[0] == errno.EINTR:
                    continue
                raise
            if not chunk:
                break
            chunks.append(chunk)
    finally:
        os.close(read_end)
        wait_status = wait_for(pid)
    result = marshal.loads(''.join(chunks)) if chunks else None
    if result is None:
        result = {'signal': os.WTERMSIG(wait_status) if os.WIFSIGNALED(wait_status) else None}
    if interrupted:
        result['interrupted'] = True
    return result


def pass_on_interrupt(pid):
    try:
        os.kill(pid, signal.SIGINT)
    except OSError:
        pass


def wait_for(pid):
    while True:
        try:
            return os.waitpid(pid, 0)[1]
        except KeyboardInterrupt:
            pass_on_interrupt(pid)
        except OSError as error:
            if error.errno != errno.EINTR:
                raise
