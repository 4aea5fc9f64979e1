"""The temporaries that restores which were cut (killed, or stopped by a crash or a power cut)
left in a target folder: found before the job, and removed with a note, or named by a dry run.

    leftovers = cut_temporaries(target)      # [(name, size)] that no running process holds
    remove_temporaries(target, leftovers)    # then leftovers_note(leftovers, dry_run)

A running restore holds its temporary open from the moment it makes it until it is whole, so
a temporary that no process has open is left over. On Linux, /proc/*/fd shows what every
process has open; where a process's table cannot be read (another user's, without root) or
there is no /proc, a temporary counts as left over only once it has not changed for an hour.
"""
from __future__ import absolute_import

import errno
import os
import re
import stat
import time

from .dry_run import TEMPORARY_PREFIX
from .notes import plural, shown_names

# The job's names for temporaries: the prefix and 16 hex digits.
TEMPORARY_NAME = re.compile(re.escape(TEMPORARY_PREFIX) + '[0-9a-f]{16}$')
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


def held_open():
    """(device, inode) of the temporaries that processes have open, and whether every
    process's table could be read."""
    held = set()
    try:
        processes = [entry for entry in os.listdir(PROCESSES) if entry.isdigit()]
    except OSError:
        return held, False
    complete = True
    for process in processes:
        table = os.path.join(PROCESSES, process, 'fd')
        try:
            descriptors = os.listdir(table)
        except OSError as error:
            # A process that ended meanwhile holds nothing.
            complete = complete and error.errno in (errno.ENOENT, errno.ESRCH)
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
    return held, complete


def cut_temporaries(folder, now=None):
    """[(name, size)] of the temporaries in folder that no running restore holds, by name."""
    files = temporaries_in(folder)
    if not files:
        return []
    held, complete = held_open()
    now = time.time() if now is None else now
    left = []
    for key, (name, status) in files.items():
        if key in held:
            continue
        if complete or now - max(status.st_mtime, status.st_ctime) > UNCHANGED_FOR:
            left.append((name, status.st_size))
    return sorted(left)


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
