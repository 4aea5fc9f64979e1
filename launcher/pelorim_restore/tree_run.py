"""The restore of a tree, -r: SRC and every folder below it (walk.py), each into the folder at
the same relative path in DST (target_tree.py), each by the job for that folder alone, in a
child of its own (per_folder.py).

    status = run_tree(plan)

A folder takes part where its own rename file exists (the bare RENAME_FILE name, or
rename.txt), or where the tree's rename file (SRC's own, or the one given) names files in it
by a path. The lines of each folder that prints any come after a heading, FOLDER:, as ls -R
shows them. The notes come after the folders, one for each kind over the whole tree, naming
the first folders; then one summary sums up every folder. A folder that cannot be listed, or
whose rename file cannot be used, gets one line and the run goes on, with status 1; a failure
of DST or the disk, or a picture not restored with --stop-at-first-error, ends it, as Ctrl-C
does.
"""
from __future__ import absolute_import

import collections
import os
import signal
import sys
# Imported by the job at its first copy: imported once here, each folder's child finds it.
import fcntl  # noqa: F401

from .before_job import dry_run_line
from .job import sync_folders
from .notes import plural
from .per_folder import FolderRestore, FolderWork, HeldInterrupt
from .plan import DEFAULT_RENAME_FILE, bare_name
from .room import Room, full_disk_note
from .summary import NO_TARGET_FOLDER, added_counts, summary_line
from .target_tree import target_folder
from .text import NAME, as_bytes, say
from .walk import Walk, lies_inside

# Named in a note of a kind that comes from more folders than one; the rest are counted.
FOLDERS_SHOWN = 3
# The folders whose names changed are synced together once this many are waiting: the first
# sync puts the file system's journal on the disk, and the rest find little left to do.
FOLDERS_A_SYNC = 64
NO_COUNTS = (0, 0, {}, 0, (0, None), 0, 0)


class Tree(object):
    """What every folder's child reads: the plan of the arguments (SRC's own, with its rename
    file), the name of each folder's own rename file, the pairs of names the tree's rename file
    gives each folder, and, for a dry run, the room in DST."""

    def __init__(self, plan):
        self.plan = plan
        self.own_name = plan.rename_file if plan.rename_file is not None and bare_name(
            plan) else None
        self.own_file = self.own_name or DEFAULT_RENAME_FILE
        self.pairs = plan.paths.pairs if plan.paths is not None else {}
        self.room = Room(plan.target, plan.move) if plan.dry_run and not plan.quiet else None

    def takes_part(self, folder):
        if not folder.relative:
            return os.path.lexists(self.plan.rename_path)
        if folder.relative in self.pairs:
            return True
        return self.own_file in folder.names and not os.path.isdir(
            os.path.join(self.plan.source, folder.relative, self.own_file))


class TreeNotes(object):
    """The folders' notes by kind, in the order their kinds came: the first one's note, and the
    folders of the others."""

    def __init__(self):
        self.kinds = collections.OrderedDict()

    def add(self, shown, notes):
        for kind, note in notes:
            if kind in self.kinds:
                self.kinds[kind][1].append(shown)
            else:
                self.kinds[kind] = (note, [])
            del self.kinds[kind][1][FOLDERS_SHOWN + 1:]

    def lines(self, counts):
        """counts: {kind: how many folders}."""
        found = []
        for kind, (note, more) in self.kinds.items():
            others = counts[kind] - 1
            if others:
                shown = ', '.join(as_bytes(folder) for folder in more[:FOLDERS_SHOWN])
                if others > FOLDERS_SHOWN:
                    shown += ' and %d more' % (others - FOLDERS_SHOWN)
                note += ' (the same in %s: %s)' % (plural(others, 'more folder', 'more folders'),
                                                   shown)
            found.append(note)
        return found


class TreeRun(object):
    """The run over the tree: its counts, its notes, and what it printed."""

    def __init__(self, plan):
        self.plan = plan
        self.tree = Tree(plan)
        self.counts = NO_COUNTS
        if plan.paths is not None:
            self.counts = added_counts(self.counts, (0, 0, plan.paths.refused, 0, (0, None),
                                                     0, 0))
        self.folders = 0
        self.notes = TreeNotes()
        self.note_counts = collections.Counter()
        self.printed = False
        self.status = 0
        # For a dry run: the copies it stands for, and the bytes they would take of DST's
        # file system.
        self.copies = self.copied_size = 0
        self.to_sync = []
        # The folder whose job runs; the next one, made ready meanwhile, waiting for its turn;
        # the children that sent their results, yet to be reaped as they end.
        self.running = self.waiting = None
        self.ended = []
        self.interrupt = HeldInterrupt()
        # Whether the walk goes on while a folder's job runs, making the next folder ready. A
        # folder's job changes its own source and target folders, which are no other folder's,
        # unless SRC lies inside DST: a target folder may then be a source folder.
        self.ahead = not lies_inside(plan.source, plan.target)

    def shown(self, relative):
        return os.path.join(self.plan.source, relative) if relative else self.plan.source

    def line(self, text):
        """A line of the tree's own on stdout, among the folders' lines."""
        sys.stdout.write(text + '\n')
        self.printed = True

    def not_restored(self, relative):
        """A folder not restored, named in the summary as the pictures are, from SRC."""
        self.status = 1
        first = relative + os.sep if relative else self.plan.source
        self.counts = added_counts(self.counts, (0, 0, {}, 0, (1, first), 0, 0))

    def walk(self, walk):
        """The folders one by one; False where the run is to end. Each folder's restore is
        made ready while the job of the folder before it runs, and begins once that job has
        ended; whatever prints or changes a folder waits for that end."""
        plan = self.plan
        for folder in walk.folders():
            self.interrupt.check()
            shown = self.shown(folder.relative)
            if folder.error is not None:
                if not self.finish_running():
                    return False
                self.line('%s: not restored: %s' % (as_bytes(shown),
                                                    as_bytes(folder.error.strerror)))
                self.not_restored(folder.relative)
                continue
            if not self.tree.takes_part(folder):
                continue
            target = os.path.join(plan.target, folder.relative) if folder.relative else \
                plan.target
            if not (plan.dry_run or os.path.isdir(target)) and not self.finish_running():
                return False
            refusal, existing = target_folder(plan.target, folder.relative, plan.dry_run,
                                              not plan.no_sync)
            if refusal is not None:
                if not self.finish_running():
                    return False
                self.line('%s: refused: %s' % (as_bytes(shown), as_bytes(refusal)))
                self.counts = added_counts(self.counts, (0, 0, {NO_TARGET_FOLDER: 1}, 0,
                                                         (0, None), 0, 0))
                continue
            lines = plan.paths.refusals if plan.paths is not None and not folder.relative \
                else []
            self.waiting = FolderRestore(FolderWork(
                self.tree, folder.relative, shown, target, existing,
                self.tree.pairs.get(folder.relative), lines))
            if self.waiting.changes_target() and not self.finish_running():
                return False
            self.waiting.ready(self.interrupt)
            if not self.finish_running():
                return False
            self.interrupt.check()
            self.running, self.waiting = self.waiting, None
            self.running.begin(self.printed)
            if not self.ahead and not self.finish_running():
                # Not even the walk lists a folder while the job runs.
                return False
        return self.finish_running()

    def finish_running(self):
        """Waits for the end of the job that runs, and takes in its folder's result; False
        where the run is to end."""
        restore, self.running = self.running, None
        if restore is None:
            return True
        # Children that ended their jobs end meanwhile: each is reaped as the job waited for
        # runs.
        self.reap()
        result = restore.finish(self.interrupt)
        if restore.child is not None:
            self.ended.append(restore.child)
        return self.folder_done(result, restore.work.relative, restore.work.shown)

    def end(self):
        """The walk has ended, however it ended: the folder waiting for its turn ends without
        its job, and the job that runs ends first, so that its lines come before the run's
        own."""
        waiting, self.waiting = self.waiting, None
        try:
            if waiting is not None:
                waiting.cancel()
            self.finish_running()
        finally:
            self.reap()

    def reap(self):
        while self.ended:
            self.ended.pop().reap()

    def folder_done(self, result, relative, shown):
        """Takes in a folder's result; False where the run is to end."""
        self.printed = self.printed or result.get('printed', False)
        self.notes.add(shown, result.get('notes', ()))
        self.note_counts.update(kind for kind, _ in result.get('notes', ()))
        self.copied_size += result.get('copied_size', 0)
        self.copies += result.get('copies', 0)
        self.to_sync.extend(result.get('to_sync', ()))
        if len(self.to_sync) >= FOLDERS_A_SYNC and not self.sync():
            return False
        counts = result.get('counts')
        if counts is not None:
            self.folders += 1
            not_restored, first = counts[4]
            if first is not None:
                counts = counts[:4] + ((not_restored, os.path.join(relative, first)),) + \
                    counts[5:]
            self.counts = added_counts(self.counts, counts)
        if result.get('not_restored'):
            self.not_restored(relative)
        self.status = self.status or result.get('status', 0)
        if result.get('interrupted'):
            raise KeyboardInterrupt
        if result.get('signal') == signal.SIGPIPE:
            # The output was closed: this process ends as its child did.
            os.kill(os.getpid(), signal.SIGPIPE)
        if 'signal' in result:
            say('%s: %s: the restore of the folder ended%s' % (
                NAME, as_bytes(shown), '' if result['signal'] is None
                else ' by signal %d' % result['signal']))
            self.status = 1
            return False
        if result.get('failed'):
            self.status = 1
            return False
        return True

    def sync(self):
        """Syncs the folders waiting; False, with a line that says why, where it fails."""
        to_sync, self.to_sync = self.to_sync, []
        if sync_folders(to_sync, self.plan.traceback):
            self.status = 1
            return False
        return True

    def note_lines(self, walk):
        if self.plan.quiet:
            return []
        lines = self.notes.lines(self.note_counts)
        if walk.linked_count:
            shown = ', '.join('"%s"' % as_bytes(self.shown(link)) for link in walk.linked)
            if walk.linked_count > len(walk.linked):
                shown += ' and %d more' % (walk.linked_count - len(walk.linked))
            lines.append('note: %s to folders %s not walked: %s; name the folder %s to as '
                         'SRC to restore it' % (
                             plural(walk.linked_count, 'symbolic link', 'symbolic links'),
                             'is' if walk.linked_count == 1 else 'are', shown,
                             'it leads' if walk.linked_count == 1 else 'each leads'))
        room = self.tree.room
        if room is not None and self.copied_size > room.free:
            # Known once every folder's dry run has foreseen its copies.
            lines.append(full_disk_note(room, self.plan.target, self.copies, self.copied_size))
        return lines

    def summary_line(self, notes):
        room = ''
        if self.tree.room is not None:
            room = self.tree.room.summary_part_of(self.copied_size)
        plan = self.plan
        return summary_line(self.counts, plan.target, plan.dry_run, notes, room, plan.move,
                            self.folders)


def run_tree(plan):
    """The restore of the tree: its exit status."""
    run = TreeRun(plan)
    walk = Walk(plan.source, plan.target)
    if plan.dry_run:
        say(dry_run_line(plan))
    try:
        with run.interrupt:
            try:
                try:
                    run.walk(walk)
                finally:
                    run.end()
            except EnvironmentError as error:
                # A target folder that cannot be made: DST or the disk failed.
                say('%s: %s: %s' % (NAME, as_bytes(error.filename), as_bytes(error.strerror)))
                run.status = 1
            finally:
                run.sync()
    except KeyboardInterrupt as interrupt:
        if not plan.quiet:
            interrupt.pelorim_summary = run.summary_line(0)
        raise
    if run.folders == 0 and run.status == 0 and not run.printed:
        say('%s: no rename file: %s, nor a %s in a folder below it' % (
            NAME, as_bytes(plan.rename_path), run.tree.own_file))
        return 2
    notes = run.note_lines(walk)
    for note in notes:
        say(note)
    if not plan.quiet:
        say(run.summary_line(len(notes)))
    return run.status or (1 if run.counts[4][0] else 0)
