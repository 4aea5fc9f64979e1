"""The job for one folder of a tree, in a child process of its own: the module's import runs the
job once in a process, so the command forks a child per folder, which imports it, and the
command's own process never does. What the child did comes back to the parent through a pipe.

    restore = FolderRestore(work)     # work: a FolderWork; its plan, and its leftovers found
    restore.ready(interrupt)          # leftovers removed, notes, and its child forked
    restore.begin(separated)          # its heading, and its job begins in the child
    result = restore.finish(interrupt)    # a dict: what the tree's run is to know of it

The folder gets its own plan (its rename file, or the pairs of names that the tree's rename
file gives it, or both), its notes (for the tree's notes), the cleanup of the temporaries that
cut restores left in its target folder and its heading where it prints any line, all in the
parent, whose own pages the child would copy as it wrote them. The child, forked ready for its
job, waits for its turn; the tree's run makes the next folder ready while a folder's job runs,
so that this costs no time of its own. Then the child runs the job, and sends back its
summary's counts instead of printing them, with the folders whose names it changed, for the
parent to sync.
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
    file gives it (or None); lines, the lines that come first (refused records)."""

    def __init__(self, tree, relative, shown, target, existing, pairs, lines):
        self.tree = tree
        self.relative = relative
        self.shown = shown
        self.target = target
        self.existing = existing
        self.pairs = pairs
        self.lines = lines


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


class FolderRestore(object):
    """A folder's restore, stage by stage. Made, it changes nothing, so that the tree's run may
    make it while the job of the folder before runs."""

    def __init__(self, work):
        self.work = work
        self.copy = TranscodedCopy()
        self.result = {'notes': [], 'printed': False}
        self.plan = None
        # The words of the folder's one line, where its restore cannot begin.
        self.refusal = None
        self.leftovers = self.kept = ()
        self.child = None
        try:
            self.plan = folder_plan(work, self.copy)
        except Refusal as refusal:
            self.refusal = str(refusal)
        except EnvironmentError as error:
            words = as_bytes(error.strerror or error)
            if error.filename is not None and error.filename != work.shown:
                words += ': ' + as_bytes(error.filename)
            self.refusal = words
        except BaseException:
            self.close()
            raise
        else:
            self.leftovers, self.kept = cut_temporaries(self.plan.target)

    def changes_target(self):
        """Whether ready() changes the target folder: it then waits for the folder's turn."""
        return bool(self.leftovers) and not self.plan.dry_run

    def ready(self, interrupt):
        """The leftovers removed, the notes made, and the child forked, waiting for its turn.
        interrupt: the tree's HeldInterrupt, which the child lets go of."""
        if self.refusal is not None:
            return
        plan = self.plan
        leftovers = self.leftovers
        if leftovers and not plan.dry_run:
            leftovers = remove_temporaries(plan.target, leftovers)
        if not plan.quiet:
            self.result['notes'] = every_note(plan, leftovers, self.kept, None, in_tree=True)
        self.child = FolderChild(self.work, plan, interrupt)

    def begin(self, separated):
        """Its turn: its heading (after a blank line where separated) or its one line, and
        its job begins, whatever the output does."""
        work = self.work
        if self.refusal is not None:
            sys.stdout.write('%s: not restored: %s\n' % (as_bytes(work.shown), self.refusal))
            self.result.update(printed=True, status=1, not_restored=True)
            return
        try:
            lines = list(work.lines)
            if lines or prints_lines(self.plan):
                self.result['printed'] = True
                lines.insert(0, '%s:' % as_bytes(work.shown))
                if separated:
                    lines.insert(0, '')
                sys.stdout.write(''.join(line + '\n' for line in lines))
            job.flush_quietly()
        finally:
            self.child.begin()

    def finish(self, interrupt):
        """Waits for the job's end: the result. The child's own end may still be under way
        (child.reap())."""
        try:
            if self.child is not None:
                self.result.update(self.child.result(interrupt))
            return self.result
        finally:
            self.close()

    def cancel(self):
        """The run ends before the folder's turn: its child ends without its job."""
        try:
            if self.child is not None:
                self.child.cancel()
        finally:
            self.close()

    def close(self):
        self.copy.remove()
        if self.plan is not None and self.plan is not self.work.tree.plan:
            self.plan.pairs.remove()


class HeldInterrupt(object):
    """Ctrl-C, held while the tree's run goes on: the command notes it instead of stopping
    wherever it is, and acts on it where it can (check(), and the waits for a child, which pass
    it on to the job). An interrupt ignored, as in a shell's background job, stays ignored.

    with HeldInterrupt() as interrupt:   # raises KeyboardInterrupt at its end, if caught
        ...
    """

    def __init__(self):
        self.caught = False
        self.held = False

    def __enter__(self):
        if signal.getsignal(signal.SIGINT) is signal.default_int_handler:
            signal.signal(signal.SIGINT, self.note)
            # A blocked call goes on: only the waits for a child look for an interrupt.
            signal.siginterrupt(signal.SIGINT, False)
            self.held = True
        return self

    def note(self, number, frame):
        self.caught = True

    def check(self):
        if self.caught:
            raise KeyboardInterrupt

    def let_go(self):
        """In a child: Ctrl-C stops its job as it would stop the command."""
        if self.held:
            signal.signal(signal.SIGINT, signal.default_int_handler)
            self.held = False

    def __exit__(self, kind, error, trace):
        self.let_go()
        if kind is None:
            self.check()


class FolderChild(object):
    """The child that runs a folder's job: forked ready for it, it waits until begin() (or ends
    without it, at cancel()), then runs it and sends back its result."""

    def __init__(self, work, plan, interrupt):
        # Made here, where the child would copy the pages it writes.
        summary = FolderSummary(plan)
        job.flush_quietly()
        sys.stderr.flush()
        turn_read, self.turn_write = os.pipe()
        self.result_read, result_write = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:
            interrupt.let_go()
            os.close(self.turn_write)
            os.close(self.result_read)
            child(work, plan, summary, turn_read, result_write)
        os.close(turn_read)
        os.close(result_write)

    def begin(self):
        # A child that ended already (by a Ctrl-C of its own, or killed) has closed its end of
        # the pipe: its result, or its lack of one, tells how. The command itself ends by
        # SIGPIPE only where its output is closed.
        previous = signal.signal(signal.SIGPIPE, signal.SIG_IGN)
        try:
            os.write(self.turn_write, TURN)
        except OSError as error:
            if error.errno != errno.EPIPE:
                raise
        finally:
            signal.signal(signal.SIGPIPE, previous)
            self.close_turn()

    def cancel(self):
        self.close_turn()
        os.close(self.result_read)
        self.reap()

    def close_turn(self):
        if self.turn_write is not None:
            os.close(self.turn_write)
            self.turn_write = None

    def result(self, interrupt):
        """Waits for the child's result: where it ended without one (killed by a signal), the
        signal's number as the result's 'signal'. A child that sent its result is left to end
        on its own, and reaped later (reap()). Where the interrupt is caught, the result says
        so: the child, given INTERRUPT_GRACE to end on the Ctrl-C it got from the terminal
        too, gets it passed on."""
        passed_on = False
        chunks = []
        try:
            while True:
                try:
                    if interrupt.caught and not passed_on:
                        passed_on = True
                        if not select.select([self.result_read], [], [], INTERRUPT_GRACE)[0]:
                            pass_on_interrupt(self.pid)
                    # Unlike a read, the wait ends at an interrupt.
                    select.select([self.result_read], [], [])
                    chunk = os.read(self.result_read, READ_BLOCK)
                except (OSError, select.error) as error:
                    if error.args[0] == errno.EINTR:
                        continue
                    raise
                if not chunk:
                    break
                chunks.append(chunk)
        finally:
            os.close(self.result_read)
        if chunks:
            result = marshal.loads(''.join(chunks))
        else:
            wait_status = self.reap()
            result = {'signal': os.WTERMSIG(wait_status) if os.WIFSIGNALED(wait_status)
                      else None}
        if interrupt.caught:
            result['interrupted'] = True
        return result

    def reap(self):
        """Waits for the child's end, which comes without the parent's help: its status."""
        while self.pid is not None:
            try:
                status = os.waitpid(self.pid, 0)[1]
            except OSError as error:
                if error.errno != errno.EINTR:
                    raise
            else:
                self.pid = None
                return status
        return None


# What gives a waiting child its turn.
TURN = '!'


def wait_for_turn(turn_read):
    """In the child: waits for its turn; where the run ends before it, the child ends, with
    nothing done."""
    while True:
        try:
            given = os.read(turn_read, 1)
        except OSError as error:
            if error.errno == errno.EINTR:
                continue
            raise
        if not given:
            os._exit(0)
        os.close(turn_read)
        return


def child(work, plan, summary, turn_read, result_write):
    """The child's whole life: the job in its turn, its lines flushed, its result sent, and its
    end, which runs none of the parent's cleanups. Its pipe is closed as it ends, so the parent
    goes on while the kernel lets go of the child's memory."""
    # The folders whose names the job changed, for the parent to sync.
    plan.folder_syncs = []
    status, interrupted = 0, False
    try:
        try:
            if plan.dry_run and work.existing != work.target:
                dry_run.pretend_folder(work.target, work.existing)
            status = job.run(plan, summary, lambda: wait_for_turn(turn_read))
        except KeyboardInterrupt:
            signal.signal(signal.SIGINT, signal.SIG_IGN)
            interrupted = True
            if summary.counted is None:
                # The interrupt came once the job had ended, before its summary.
                summary.interrupted(None)
        except BaseException:
            # A fault: its traceback, and the tree's run ends.
            traceback.print_exc()
            summary.failed = True
            status = 1
        # Nothing stops it now, between a result half sent and its end.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        send_result(work, plan, summary, status, interrupted, result_write)
    finally:
        os._exit(0)


def send_result(work, plan, summary, status, interrupted, result_write):
    result = {'counts': summary.counted, 'status': status, 'failed': summary.failed,
              'interrupted': interrupted, 'to_sync': plan.folder_syncs, 'copied_size': 0,
              'copies': 0}
    room = work.tree.room
    if room is not None:
        result['copied_size'] = sum(room.taken_by(picture) for picture in dry_run.copies.values())
        result['copies'] = len(dry_run.copies)
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except IOError:
            pass
    data = marshal.dumps(result)
    while data:
        data = data[os.write(result_write, data):]
    os.close(result_write)


def pass_on_interrupt(pid):
    try:
        os.kill(pid, signal.SIGINT)
    except OSError:
        pass
