"""The closing summary of pelorim-restore: a tally of what the job did, read from the calls it
makes and the lines it prints, and the one line that sums it up.

    summary = Summary(plan, notes, room)  # tally.install() before the job, remove() after
    summary.line(trace)                   # once the job has ended, however it ended
"""
from __future__ import absolute_import

import functools
import os
import sys

from .dry_run import PARKING_PREFIX, RECORD_NAME, TEMPORARY_NAME, copies
from .notes import list_folder, picture_rule, rename_file_in, same_file
from .restored import under_earlier_names
from .text import NAME, as_bytes, say

# The job's lines, as its statements format them (job/restore.py).
PROGRESS_FORMAT = '{}/{} {:30} -> {}'
NOT_FOUND_FORMAT = '{}/{} {}: not found in rename file.'
# The start of the line of a picture the job went on past; the error's words follow.
NOT_RESTORED_START = '{}/{} {}: not restored: '
# Refusing lines of line 32 and the summary's word for each, in the order of its checks.
REFUSALS = (
    ('{}/{} {}: earlier name is not a file name in the target folder: {}', 'not a file name'),
    ('{}/{} {}: earlier name in the target folder is not a plain file: {}', 'not a plain file'),
    ('{}/{} {}: earlier name in the target folder holds another file: {}',
     'holds another file'),
)
NOT_A_FILE_NAME = REFUSALS[0][1]
# Refusals of the command's own, before any job: records of a rename file that names paths
# (paths.py) and folders of a tree whose target folder cannot be one (tree_run.py).
IN_ANOTHER_FOLDER = 'in another folder'
OUTSIDE_THE_SOURCE = 'outside the source folder'
NO_TARGET_FOLDER = 'no target folder'
REFUSAL_WORDS = [word for _, word in REFUSALS] + [IN_ANOTHER_FOLDER, OUTSIDE_THE_SOURCE,
                                                  NO_TARGET_FOLDER]
# Up to this many known names, each is counted in the listing by list.count.
FEW_KNOWN = 8


def statement_line(trace, module):
    """The job's statement line that a failure's traceback names, or None."""
    while trace is not None:
        frame = trace.tb_frame
        if frame.f_code.co_name == 'init pelorim' and frame.f_globals is vars(module):
            return trace.tb_lineno
        trace = trace.tb_next
    return None


def is_file_name(earlier):
    """Line 32's first rule: an entry of the target folder, not a path."""
    return not (earlier in ('', os.curdir, os.pardir) or os.sep in earlier or
                (os.altsep is not None and os.altsep in earlier) or '\0' in earlier)


class Tally(object):
    """Counts what the job does, for the summary, without slowing its run over pictures that
    the rename file does not know, which is most of a large folder.

    Those pictures make no host call but their line. Their count, and that of the earlier
    names that are no file names (refused before any call), come from the job's namespace
    once it ends. Every other picture's check begins with os.path.lexists of its earlier
    name: while the job is among such pictures, sys.stdout is a watcher that reads each line
    against the job's variables for the picture the line names by its position, and it gives
    the stream back at the next not-found line. Where the job's copies wait in batches, their
    lines come later than the pictures' checks, so every line is read and counted. A copy is
    counted where it gets its earlier name, by os.link or os.rename of a temporary,
    whichever way line 35 filled it, or by os.link of the picture itself where the job moves;
    a move where the picture's current name goes, by os.unlink of a name that is no
    temporary's, and the copy to that picture's earlier name, if any, is then counted as the
    move. A progress line after neither counts the picture there already. A picture the job
    went on past is counted by its line, and the first one's name kept."""

    def __init__(self):
        self.copied = 0
        self.moved = 0
        # By earlier name: the copies and moves whose progress line has not come yet, and the
        # copies that may still turn out to be moves.
        self.unreported = {}
        self.copies_to = {}
        # The earlier name that a picture, or its parking name, was linked to.
        self.linked_to = {}
        self.there_already = 0
        # Where every line is read: the names of the not-found lines, and how many earlier
        # names were refused as no file names.
        self.not_found_names = []
        self.not_file_names = 0
        self.refused = dict((word, 0) for _, word in REFUSALS)
        self.not_restored = 0
        self.first_not_restored = None
        self.stream = None
        self.watcher = None
        self.real = {}
        # The pictures a move linked to a parking name, whose current name goes next.
        self.parking = set()
        # Set where the job's record of cycles undone may keep pictures under their earlier
        # names: their lines come without a look at the earlier name, so every line is read.
        self.watch_all = False

    def namespace(self):
        module = sys.modules.get('pelorim')
        return vars(module) if module is not None else {}

    def install(self, batches=False):
        """Puts the hooks in place: the job looks each of them up at every use. batches:
        whether the job's copies wait in batches, their lines with them."""
        self.watch_all = self.watch_all or batches
        self.real = {'lexists': os.path.lexists, 'link': os.link, 'rename': os.rename,
                     'unlink': os.unlink}
        self.stream = sys.stdout
        self.watcher = Watcher(self)
        tally = self
        if self.watch_all:
            sys.stdout = self.watcher

        def lexists(path):
            if sys.stdout is tally.stream:
                sys.stdout = tally.watcher
            return tally.real['lexists'](path)

        def link(source, link_name):
            if os.path.basename(link_name).startswith(PARKING_PREFIX):
                # A picture of a cycle parked: the removal of its current name that follows
                # is no move yet; the link from its parking name will be.
                tally.parking.add(source)
                return tally.real['link'](source, link_name)
            try:
                tally.real['link'](source, link_name)
            except BaseException:
                # Ctrl-C surfaces as the call returns, perhaps after the link was made.
                if linked(source, link_name):
                    tally.count_copy(source, link_name, True)
                raise
            tally.count_copy(source, link_name, True)

        def unlink(path):
            if path in tally.parking:
                tally.parking.discard(path)
                return tally.real['unlink'](path)
            try:
                tally.real['unlink'](path)
            except BaseException:
                if not tally.real['lexists'](path):
                    tally.count_move(path)
                raise
            tally.count_move(path)

        def rename(source, target):
            if os.path.basename(target) == RECORD_NAME:
                return tally.real['rename'](source, target)
            try:
                tally.real['rename'](source, target)
            except BaseException:
                if not tally.real['lexists'](source) and tally.real['lexists'](target):
                    tally.count_copy(source, target)
                raise
            tally.count_copy(source, target)

        def linked(source, link_name):
            try:
                return os.path.samefile(source, link_name)
            except EnvironmentError:
                return False

        # Each under the name of the function it wraps, which a job may look at.
        for hook in (lexists, link, rename, unlink):
            functools.update_wrapper(hook, self.real[hook.__name__])
        os.path.lexists, os.link, os.rename, os.unlink = lexists, link, rename, unlink

    def remove(self):
        if self.real:
            os.path.lexists, os.link, os.rename, os.unlink = (
                self.real['lexists'], self.real['link'], self.real['rename'],
                self.real['unlink'])
        self.stop_watching()

    def count_copy(self, source, earlier_path, by_link=False):
        """A temporary given its earlier name, or (by_link) a picture linked to it."""
        if by_link or is_temporary(source):
            earlier = os.path.basename(earlier_path)
            self.copied += 1
            add_one(self.unreported, earlier)
            add_one(self.copies_to, earlier)
            if by_link:
                self.linked_to[source] = earlier

    def count_move(self, path):
        """A picture's current name removed: the copy to its earlier name, if any, is its
        move."""
        if is_temporary(path):
            return
        earlier = self.linked_to.pop(path, None)
        if earlier is None:
            name_dict = self.namespace().get('name_dict')
            if isinstance(name_dict, dict):
                earlier = name_dict.get(os.path.basename(path))
        if self.copies_to.get(earlier):
            self.copies_to[earlier] -= 1
            self.copied -= 1
        else:
            # Its earlier name held its bytes already.
            add_one(self.unreported, earlier)
        self.moved += 1

    def stop_watching(self):
        if sys.stdout is self.watcher:
            sys.stdout = self.stream

    def line(self, text):
        """A line the job printed while watched."""
        namespace = self.namespace()
        try:
            i = int(text[:text.index('/')]) - 1
            if i < 0:
                return
            num, name = namespace['num'], namespace['from_names'][i]
            earlier = namespace['name_dict'].get(name)
            if text == NOT_FOUND_FORMAT.format(i + 1, num, name):
                if self.watch_all:
                    self.not_found_names.append(name)
                else:
                    self.stop_watching()
            elif earlier is None:
                return
            elif text == PROGRESS_FORMAT.format(i + 1, num, name, earlier):
                if self.unreported.get(earlier):
                    self.unreported[earlier] -= 1
                else:
                    self.there_already += 1
            elif text.startswith(NOT_RESTORED_START.format(i + 1, num, name)):
                self.not_restored += 1
                if self.first_not_restored is None:
                    self.first_not_restored = name
            elif text == REFUSALS[0][0].format(i + 1, num, name, earlier):
                self.not_file_names += 1
            else:
                for refusal, word in REFUSALS[1:]:
                    if text == refusal.format(i + 1, num, name, earlier):
                        self.refused[word] += 1
        except Exception:
            # The job's variables are its own; what cannot be read is not counted.
            pass

    def handled(self, trace):
        """How many pictures got their line: all of them after a job that ended; after a
        failure, those before the picture it stopped at, and that one too when it stopped at
        the loop's next step."""
        namespace = self.namespace()
        module = sys.modules.get('pelorim')
        num = namespace.get('num')
        if not isinstance(num, int):
            return 0
        if trace is None:
            return num
        line = statement_line(trace, module) if module is not None else None
        i = namespace.get('i')
        if line is None or line < 30 or not isinstance(i, int):
            return 0
        if line == 30:
            return i + 1
        return i if line <= 40 else num

    def counts(self, trace, standing=None):
        """(copied, there already, {refusal: count}, not in the rename file, (not restored,
        the first of them), moved, already under their earlier names). standing: a function
        of the job's name_dict that gives the earlier names standing restored already (see
        restored.py); they are not counted among the names not in the rename file."""
        namespace = self.namespace()
        refused = dict(self.refused)
        not_found = 0
        handled = self.handled(trace)
        names = namespace.get('from_names')
        name_dict = namespace.get('name_dict')
        restored = frozenset()
        if standing is not None and isinstance(name_dict, dict):
            restored = standing(name_dict)
        if self.watch_all:
            not_found = sum(1 for name in self.not_found_names if name not in restored)
            refused[NOT_A_FILE_NAME] = self.not_file_names
        elif handled and isinstance(names, list) and isinstance(name_dict, dict):
            if handled < len(names):
                names = names[:handled]
            # The names the rename file knows, once each: in a large folder, few or none.
            known = name_dict.viewkeys() & names
            if len(known) > FEW_KNOWN:
                known = filter(name_dict.__contains__, names)
                counted = [(name, 1) for name in known]
            else:
                # A name may be listed twice, once with blanks around it.
                counted = [(name, names.count(name)) for name in known]
            not_found = len(names) - sum(count for _, count in counted)
            if restored:
                not_found -= sum(1 for name in names if name in restored)
            refused[NOT_A_FILE_NAME] = sum(count for name, count in counted
                                           if not is_file_name(name_dict[name]))
        return (self.copied, self.there_already, refused, not_found,
                (self.not_restored, self.first_not_restored), self.moved, len(restored))


def add_one(counts, key):
    counts[key] = counts.get(key, 0) + 1


def has_record(folder):
    """Whether the folder holds a move's record of the cycles of names it undid."""
    return os.path.isfile(os.path.join(folder, RECORD_NAME))


def is_temporary(path):
    return TEMPORARY_NAME.match(os.path.basename(path)) is not None


class Watcher(object):
    """sys.stdout while the job is among the pictures the rename file knows: writes to the
    stream that was sys.stdout, and shows each line to the tally."""
    softspace = 0

    def __init__(self, tally):
        self.tally = tally

    def write(self, text):
        self.tally.stream.write(text)
        if text != '\n':
            self.tally.line(text)

    def __getattr__(self, name):
        return getattr(self.tally.stream, name)


def added_counts(total, counts):
    """The counts of two runs of the job (Tally.counts) summed; the first picture not restored
    stays the first run's."""
    if total is None:
        return counts
    refused = dict(total[2])
    for word, count in counts[2].items():
        refused[word] = refused.get(word, 0) + count
    (not_restored, first), (more, their_first) = total[4], counts[4]
    return (total[0] + counts[0], total[1] + counts[1], refused, total[3] + counts[3],
            (not_restored + more, first if first is not None else their_first),
            total[5] + counts[5], total[6] + counts[6])


def summary_line(counts, target, dry_run, notes=0, room='', move=False, folders=None):
    """room: for a dry run, what its copies would take where that is more than is free;
    folders: for a tree, how many folders took part."""
    (copied, there_already, refused, not_found, (not_restored, first_not_restored), moved,
     already) = counts
    parts = ['%d %s' % (moved, 'to move' if dry_run else 'moved')] if move else []
    parts += ['%d %s%s' % (copied, 'to copy' if dry_run else 'copied', room),
              '%d there already' % there_already]
    if already:
        parts.append('%d already under their earlier names' % already)
    kinds = [(refused.get(word, 0), word) for word in REFUSAL_WORDS if refused.get(word)]
    total = sum(count for count, _ in kinds)
    if len(kinds) == 1:
        parts.append('%d refused (%s)' % (total, kinds[0][1]))
    elif kinds:
        parts.append('%d refused (%s)' % (total, ', '.join('%d %s' % kind for kind in kinds)))
    else:
        parts.append('0 refused')
    if not_restored:
        parts.append('%d not restored (the first: %s)' % (not_restored,
                                                           as_bytes(first_not_restored)))
    parts.append('%d not in the rename file' % not_found)
    folder = as_bytes(target)
    if not folder.endswith(os.sep):
        folder += os.sep
    if folders is not None:
        parts.append('in %s' % ('1 folder' if folders == 1 else '%d folders' % folders))
    line = '%s: %s%s, into %s' % (NAME, 'dry run: ' if dry_run else '', ', '.join(parts), folder)
    if notes:
        # The notes came before the pictures' lines, which may have scrolled them away.
        line += ', %d %s above' % (notes, 'note' if notes == 1 else 'notes')
    return line


class Summary(object):
    """The closing line: the tally of the job, written once it has ended, however it ended.
    Quiet, it keeps its tally (the exit status counts the pictures not restored) and writes
    nothing. notes: how many came before the job; room: the dry run's Room, or None. Made
    before the job, it lists the target folder as the job finds it, for the files that stand
    restored already."""

    def __init__(self, plan, notes=0, room=None):
        self.target = plan.target
        self.dry_run = plan.dry_run
        self.quiet = plan.quiet
        self.move = plan.move
        self.notes = notes
        self.room = room
        self.tally = Tally()
        # Set where the job ended the run: a fault, or a failure of a folder, a file or the disk.
        self.failed = False
        # {refusal: count} of the rename file's records that no job sees (paths.py).
        self.refused_records = {}
        self.tally.watch_all = plan.move and has_record(plan.target)
        self.source = plan.source
        self.source_names = plan.names
        self.target_names = None
        self.selects = picture_rule(plan.all_files, plan.any_case)
        self.rename_name = rename_file_in(plan.source, plan.rename_path)
        if not self.quiet and self.source_names is not None and not same_file(
                plan.source, plan.target):
            self.target_names = list_folder(plan.target) or ()

    def standing(self, name_dict):
        """The earlier names of name_dict that stand restored already."""
        if self.source_names is None:
            return frozenset()
        target = None if self.target_names is None else self.target
        return under_earlier_names(name_dict, self.source, self.source_names, self.selects,
                                   target, self.target_names or (), self.rename_name)

    def end(self, trace=None, failed=False):
        """The job has ended, after a failure that ended it where failed."""
        self.failed = self.failed or failed
        if not self.quiet:
            say(self.line(trace))

    def interrupted(self, trace):
        """The line to give after Ctrl-C, or None."""
        return None if self.quiet else self.line(trace)

    def counts(self, trace=None):
        """The tally's counts, with the refusals of records before the job."""
        counts = self.tally.counts(trace, self.standing)
        if self.refused_records:
            counts = added_counts(counts, (0, 0, self.refused_records, 0, (0, None), 0, 0))
        return counts

    def line(self, trace=None):
        room = '' if self.room is None else self.room.summary_part(copies.values())
        return summary_line(self.counts(trace), self.target, self.dry_run, self.notes, room,
                            self.move)
