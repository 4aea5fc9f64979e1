"""What a dry run foresees of the room in the target folder: the bytes the restore would copy
against the free space of the target's file system.

    room = Room(target, move)
    room_note(room, plan)              # None, or the note (plan: see plan.py)
    room.summary_part(pictures)        # after the job: '' or ' (612 MB), 5 MB free'

A copy takes its picture's size, but none where the target's file system clones it (both on
one XFS or btrfs file system: the copy shares the picture's blocks); the link that gives a
temporary its earlier name takes nothing, and so does a move within one file system, which
gives the picture its earlier name as a link.
"""
from __future__ import absolute_import

import os

from .leftovers import file_size
from .notes import is_picture, list_folder, plural
from .restored import records
from .summary import is_file_name
from .text import as_bytes

# File systems on which the job's copy is a clone of its picture.
CLONING = frozenset(['xfs', 'btrfs'])
MOUNTS = '/proc/self/mountinfo'


def unescaped(field):
    """A mount point as mountinfo writes it, with blanks and backslashes as octal escapes."""
    for escape in ('\\040', '\\011', '\\012', '\\134'):
        field = field.replace(escape, chr(int(escape[1:], 8)))
    return field


def file_system_type(path):
    """The type of the file system that holds path, from the mount table; '' where unknown."""
    path = os.path.realpath(path)
    found, found_type = '', ''
    try:
        with open(MOUNTS) as mounts:
            for line in mounts:
                fields = line.split()
                if '-' not in fields:
                    continue
                point = unescaped(fields[4])
                inside = path == point or path.startswith(point.rstrip('/') + '/')
                if inside and len(point) >= len(found):
                    found, found_type = point, fields[fields.index('-') + 1]
    except (IOError, IndexError):
        return ''
    return found_type


class Room(object):
    """The target folder's free space, and what a copy of a picture takes of it."""

    def __init__(self, target, move=False):
        status = os.statvfs(target)
        self.free = status.f_bavail * status.f_frsize
        self.device = os.stat(target).st_dev
        self.clones = file_system_type(target) in CLONING
        self.move = move

    def taken_by(self, picture):
        try:
            status = os.stat(picture)
        except OSError:
            return 0
        if (self.clones or self.move) and status.st_dev == self.device:
            return 0
        return status.st_size

    def summary_part(self, pictures):
        """For the dry run's summary, after its count of copies: their size and the free
        space, where they do not fit; else ''."""
        return self.summary_part_of(sum(self.taken_by(picture) for picture in pictures))

    def summary_part_of(self, size):
        """The same, for copies of that many bytes in all."""
        if size <= self.free:
            return ''
        return ' (%s), %s free' % (file_size(size), file_size(self.free))


def foreseen_copies(room, source, target, rename_path, any_case, named):
    """(how many, bytes) the restore would copy: a picture the rename file knows (or, unless
    --jpg-only, one of the other files it names, `named`), whose earlier name is a free file
    name in the target folder, the first picture of that name."""
    pictures = [name.strip() for name in list_folder(source) or ()
                if is_picture(name.strip(), any_case) or name.strip() in named]
    paths = [os.path.join(source, name) for name in pictures]
    # Reading a rename file of millions of lines is worth it only where all of them would not
    # fit.
    if sum(room.taken_by(path) for path in paths) <= room.free:
        return None
    names = records(rename_path)
    taken = set()
    count = size = 0
    for name, path in zip(pictures, paths):
        earlier = names.get(name)
        if earlier is None or not is_file_name(earlier) or earlier in taken or \
                os.path.lexists(os.path.join(target, earlier)):
            continue
        taken.add(earlier)
        count += 1
        size += room.taken_by(path)
    return count, size


def room_note(room, plan):
    """The note before a dry run whose copies would not fit; None where they would."""
    named = plan.named() if plan.all_files else frozenset()
    foreseen = foreseen_copies(room, plan.source, plan.target, plan.read_path, plan.any_case,
                               named)
    if foreseen is None or foreseen[1] <= room.free:
        return None
    return full_disk_note(room, plan.target, *foreseen)


def full_disk_note(room, target, count, size):
    """The note on count copies of size bytes in all, which do not fit into target."""
    return ('note: the restore would copy %s (%s) into %s, whose file system has %s free: it '
            'would stop with "No space left on device"' % (
                plural(count, 'picture', 'pictures'), file_size(size), as_bytes(target),
                file_size(room.free)))
