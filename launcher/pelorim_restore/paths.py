"""Rename files that name paths, as the log of a renamer that renamed a tree does
("2026/07/DSC_0701.jpg -> 2026/07/2026-07-01_000.jpg"). A record with a folder in a name is
read relative to the rename file's own folder, an absolute name as the path it is, which must
lie inside SRC; a record without one names files of the rename file's folder (of SRC, for a
rename file outside it), as a rename file for one folder does. The
job is a job for one folder: the records are dealt out to the folders they name, and each
folder's job reads its own pairs of names from a copy in the job's format.

    records = read_path_records(path, base, source, rename_path)  # None: no name has a folder
    records.pairs[folder]          # {current name: earlier name}; folder relative to SRC
    records.refusals               # the lines of the records that are never restored
    path = write_pairs(pairs)      # a temporary rename file of them, which its caller removes

A record whose earlier name lies in another folder than its current name, or that leaves SRC
(a .. that climbs out, an absolute path elsewhere), is refused: no job sees it.
"""
from __future__ import absolute_import

import os
import tempfile

from .encoding import TEMPORARY_PREFIX
from .restored import UTF8_MARK
from .summary import IN_ANOTHER_FOLDER, OUTSIDE_THE_SOURCE
from .text import SEPARATOR, as_bytes


class PathRecords(object):
    """The records of one rename file, by the folder (relative to SRC, '' for SRC itself)
    whose files they name."""

    def __init__(self, rename_path):
        # The rename file as the user named it, for the lines that name its records.
        self.rename_path = rename_path
        self.pairs = {}
        self.refusals = []
        self.refused = {}
        # The first line that names a file below SRC, and how many do.
        self.below = 0
        self.first_below = None

    def refuse(self, number, earlier, current, word, reason):
        self.refusals.append('line %d of %s: %s: %s%s%s' % (
            number, as_bytes(self.rename_path), reason, as_bytes(earlier), SEPARATOR,
            as_bytes(current)))
        self.refused[word] = self.refused.get(word, 0) + 1

    def add(self, number, folder, current, earlier):
        if folder:
            self.below += 1
            if self.first_below is None:
                self.first_below = number
        # A later record with the same current name wins, as in the job.
        self.pairs.setdefault(folder, {})[current] = earlier


def record_lines(path):
    """(line number, earlier name, current name) of each record, as the job reads the file."""
    with open(path, 'rb') as stream:
        text = stream.read()
    if text.startswith(UTF8_MARK):
        text = text[len(UTF8_MARK):]
    for number, line in enumerate(text.replace('\r\n', '\n').split('\n'), 1):
        earlier, separator, current = line.partition(SEPARATOR)
        if separator:
            yield number, earlier, current


def source_roots(source):
    """The source folder as absolute paths: as given, and with its links resolved."""
    roots = []
    for root in (os.path.abspath(source), os.path.realpath(source)):
        root = root.rstrip(os.sep) + os.sep
        if root not in roots:
            roots.append(root)
    return roots


def resolved(name, folder, roots):
    """(folder relative to SRC, file name) of a name with a folder in it, read from the
    rename file's folder; None where it lies outside SRC (or is SRC itself)."""
    path = os.path.normpath(os.path.join(folder, name))
    for root in roots:
        if path.startswith(root):
            return os.path.split(path[len(root):])
    return None


def read_path_records(path, base, source, rename_path):
    """The records of the rename file rename_path, read by the job at path (its copy in UTF-8
    or the job's format, or the file itself), dealt out to folders; None where no name of it
    holds a folder, so that it is the job's rename file as it stands. The records whose names
    hold no folder are those of the folder base (relative to SRC): the rename file's own, or
    SRC for one outside it."""
    with open(path, 'rb') as stream:
        if os.sep not in stream.read():
            return None
    roots = source_roots(source)
    folder = os.path.dirname(os.path.abspath(rename_path))
    records = PathRecords(rename_path)
    for number, earlier, current in record_lines(path):
        if os.sep not in earlier and os.sep not in current:
            records.add(number, base, current, earlier)
            continue
        # Beside a name with a folder, one without lies in the rename file's own folder too.
        at, was = resolved(current, folder, roots), resolved(earlier, folder, roots)
        if at is None or was is None:
            records.refuse(number, earlier, current, OUTSIDE_THE_SOURCE,
                           'names a file outside the source folder')
        elif at[0] != was[0]:
            records.refuse(number, earlier, current, IN_ANOTHER_FOLDER,
                           'earlier name is in another folder')
        else:
            records.add(number, at[0], at[1], was[1])
    return records


def write_pairs(pairs):
    """A new temporary rename file in the job's format of pairs ({current name: earlier
    name}), in the order of the current names, so that the same pairs give the same file."""
    descriptor, path = tempfile.mkstemp(prefix=TEMPORARY_PREFIX, suffix='.txt')
    with os.fdopen(descriptor, 'wb') as stream:
        stream.write(''.join('%s%s%s\n' % (pairs[current], SEPARATOR, current)
                             for current in sorted(pairs)))
    return path
