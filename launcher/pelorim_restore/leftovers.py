"""The temporaries that restores which were cut (killed, or stopped by a crash or a power cut)
left in a target folder: found before the job, and removed with a note, or named by a dry run;
those that may be a running restore's are kept, and named with the command that removes them.

    leftovers, kept = cut_temporaries(target)   # [(name, size)] each
    remove_temporaries(target, leftovers)       # then leftovers_note(leftovers, dry_run)
    kept_note(target, kept)

A running restore holds its temporary open from the moment it makes it until it is whole, so
a temporary that no process has open is left over. On Linux, /proc/*/fd shows what every
process has open, to root. The job makes its temporary with mode 0600, owned by the user who
runs it, so only that user's processes (or root's) can have it open: a temporary of the user
who runs the command is left over once none of that user's processes holds it. Any other
temporary, where a process's table cannot be read (another user's, without root) or there is
no /proc, counts as left over only once it has not changed for an hour; till then it cannot be
told apart from a running restore's.
"""
from __future__ import absolute_import

import errno
import os
import pipes
import stat
import time

from .dry_run import TEMPORARY_NAME, TEMPORARY_PREFIX
from .notes import plural, shown_names
from .text import as_bytes

PROCESSES = '/proc'
# A temporary unchanged this long is no running restore's, even where /proc tells nothing.
UNCHANGED_FOR = 3600


def file_size(size):
    """A size as people read one: 3.9 MB, 612 MB (powers of 1000, as disks are sold)."""
    for unit in ('B', 'kB', 'MB', 'GB'):
        if size < 999.5:
            break
        size /= 1000.0
    else:
        unit = 'TB'
    if unit == 'B':
        return '%d B' % size
    shown = '%.1f' % size if size < 9.95 else '%d' % round(size)
    if shown.endswith('.0'):
        shown = shown[:-2]
    return '%s %s' % (shown, unit)


def temporaries_in(folder):
    """{(device, inode): (name, status)} of the plain files in folder named as temporaries."""
    found = {}
    try:
        names = os.listdir(folder)
    except OSError:
        return found
    for name in names:
        if not TEMPORARY_NAME.match(name):
            continue
        try:
            status = os.lstat(os.path.join(folder, name))
        except OSError:
            continue
        if stat.S_ISREG(status.st_mode):
            found[(status.st_dev, status.st_ino)] = (name, status)
    return found


# What process_user says of a process that ended meanwhile.
ENDED = 'ended'


def process_user(process):
    """The effective user of a process, from its status, which anyone may read: ENDED for one
    that ended meanwhile, None where it cannot be read."""
    try:
        with open(os.path.join(PROCESSES, process, 'status')) as status:
            for line in status:
                if line.startswith('Uid:'):
                    return int(line.split()[2])
    except IOError as error:
        if error.errno in (errno.ENOENT, errno.ESRCH):
            return ENDED
    except (IndexError, ValueError):
        pass
    return None


def held_open():
    """(device, inode) of the temporaries that processes have open, and the users of the
    processes whose tables could not be read (None among them for one whose user is not
    known either); None for the users where there is no /proc."""
    held = set()
    try:
        processes = [entry for entry in os.listdir(PROCESSES) if entry.isdigit()]
    except OSError:
        return held, None
    unread = set()
    for process in processes:
        table = os.path.join(PROCESSES, process, 'fd')
        try:
            descriptors = os.listdir(table)
        except OSError as error:
            # A process that ended meanwhile holds nothing.
            user = ENDED if error.errno in (errno.ENOENT, errno.ESRCH) else process_user(process)
            if user is not ENDED:
                unread.add(user)
            continue
        for descriptor in descriptors:
            path = os.path.join(table, descriptor)
            try:
                # Only names that look like a temporary are looked at further.
                if TEMPORARY_PREFIX not in os.readlink(path):
                    continue
                status = os.stat(path)
            except OSError:
                continue
            held.add((status.st_dev, status.st_ino))
    return held, unread


def seen_by_proc(owner, unread):
    """Whether /proc shows every process that can hold a temporary of the owner open: to
    root, where it read every table; to anyone else, for a temporary of their own, where it
    read the tables of all their processes."""
    if unread is None:
        return False
    user = os.geteuid()
    if user == 0:
        return not unread
    return owner == user and user not in unread and None not in unread


def cut_temporaries(folder, now=None):
    """([(name, size)] of the temporaries in folder that no running restore holds, [(name,
    size)] of those that may be a running restore's though no process seen holds them), each
    by name."""
    files = temporaries_in(folder)
    if not files:
        return [], []
    held, unread = held_open()
    now = time.time() if now is None else now
    left, kept = [], []
    for key, (name, status) in files.items():
        if key in held:
            continue
        if (seen_by_proc(status.st_uid, unread) or
                now - max(status.st_mtime, status.st_ctime) > UNCHANGED_FOR):
            left.append((name, status.st_size))
        else:
            kept.append((name, status.st_size))
    return sorted(left), sorted(kept)


def remove_temporaries(folder, leftovers):
    """Removes them; those gone meanwhile, or that cannot be removed, stay out of the result."""
    removed = []
    for name, size in leftovers:
        try:
            os.unlink(os.path.join(folder, name))
        except OSError:
            continue
        removed.append((name, size))
    return removed


def leftovers_note(leftovers, dry_run):
    """The note on them, or None when there are none."""
    if not leftovers:
        return None
    count = len(leftovers)
    what = '%s left by %s' % (plural(count, 'temporary', 'temporaries'),
                              'a restore that was cut' if count == 1 else 'restores that were cut')
    size = file_size(sum(size for _, size in leftovers))
    if dry_run:
        return 'note: the restore would remove %s: %s (%s)' % (
            what, shown_names([name for name, _ in leftovers]), size)
    return 'note: removed %s: %s' % (what, size)


def kept_note(folder, kept):
    """The note on temporaries kept because a running restore may be writing them, with the
    command that removes them once none is; None when there are none. A dry run says the
    same: the restore would keep them."""
    if not kept:
        return None
    one = len(kept) == 1
    paths = ' '.join(pipes.quote(os.path.join(folder, name)) for name, _ in kept)
    return ('note: kept %s that %s may still be writing: %s (%s); once no restore runs into '
            '%s, remove %s with: rm -- %s' % (
                plural(len(kept), 'temporary', 'temporaries'),
                'a running restore' if one else 'running restores',
                shown_names([name for name, _ in kept]), file_size(sum(size for _, size in kept)),
                as_bytes(folder), 'it' if one else 'them', as_bytes(paths)))
