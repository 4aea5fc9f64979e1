"""The files restored already: those that stand under an earlier name the rename file gives
while their current name is gone from the source folder, as a finished or a cut move leaves
them. The job gives them a not-found line, or none; the summary counts them apart from the
files the rename file does not name, and the notes leave them out.

    names = records(path)      # {current name: earlier name}, as the job reads the rename file
    standing = under_earlier_names(names, source, source_names, selects, target, target_names)
"""
from __future__ import absolute_import

import os

from .text import SEPARATOR

UTF8_MARK = '\xef\xbb\xbf'


def records(path):
    """{current name: earlier name} as the job reads the rename file: the later line wins."""
    found = {}
    try:
        with open(path, 'rb') as stream:
            text = stream.read()
    except IOError:
        return found
    if text.startswith(UTF8_MARK):
        text = text[len(UTF8_MARK):]
    for line in text.replace('\r\n', '\n').split('\n'):
        earlier, separator, current = line.partition(SEPARATOR)
        if separator:
            found[current] = earlier
    return found


def under_earlier_names(names, source, source_names, selects, target=None, target_names=(),
                        rename_name=None):
    """The earlier names of `names` ({current name: earlier name}) that are files of the source
    folder, or of the target folder where that is another one, while their current name is no
    name of the source folder (trimmed, as the job compares them). Only current names that
    `selects` keeps count: those the restore would take. source_names and target_names are
    the folders' listings from before the job; rename_name, the rename file's name where it
    lies in the source folder, is the log of the renaming, no file renamed.

    A name of the source folder that is a current name is the job's to handle, even where it
    is another record's earlier name too. Each set is built of the smaller side, the records or
    the listings, and the other side only looked through; the records themselves only where
    a folder holds one of their earlier names."""
    if target is None:
        target_names = ()
    if len(names) < len(source_names) + len(target_names):
        earlier = frozenset(names.itervalues())
        in_source = earlier.intersection(source_names)
        in_target = earlier.intersection(target_names)
    else:
        in_source = frozenset(source_names)
        in_target = frozenset(target_names)
    in_source = frozenset(name for name in in_source
                          if name not in names and name != rename_name)
    found = in_source.union(in_target)
    if not found:
        return frozenset()
    if len(found) < len(names):
        found = found.intersection(names.itervalues())
    if not found:
        return frozenset()
    present = frozenset(name.strip() for name in source_names)
    found = set(name for current, name in names.iteritems()
                if name in found and current not in present and selects(current))
    return frozenset(name for name in found if os.path.isfile(
        os.path.join(source if name in in_source else target, name)))
