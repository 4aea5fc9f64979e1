"""The walk of -r over the source folder: SRC and every folder below it, top-down, each folder's
subfolders in the order of their names (bytes), as ls -R lists them.

    walk = Walk(source, target)
    for folder in walk.folders():    # Folder(relative, names, error)
        ...
    walk.linked                      # the links to folders, which are not walked
    lies_inside(source, target)      # whether SRC lies below DST

Not walked: symbolic links to folders, the target folder where it lies inside SRC, and the
system's temporary folder. A folder that cannot be listed comes with its error, and no names.
"""
from __future__ import absolute_import

import collections
import os
import stat
import tempfile

# relative: the folder's path relative to SRC, '' for SRC itself; names: its listing, sorted.
Folder = collections.namedtuple('Folder', 'relative names error')


def identity(path):
    try:
        status = os.stat(path)
    except OSError:
        return None
    return status.st_dev, status.st_ino


def lies_inside(path, folder):
    """Whether path lies below folder, as the folders above it show it, links followed."""
    found = identity(folder)
    path = os.path.realpath(path)
    while True:
        above = os.path.dirname(path)
        if above == path:
            return False
        path = above
        if found is not None and identity(path) == found:
            return True


class Walk(object):

    def __init__(self, source, target):
        self.source = source
        self.skipped = set()
        for folder in (target, tempfile.gettempdir()):
            found = identity(folder)
            if found is not None and found != identity(source):
                self.skipped.add(found)
        # The links to folders met, by their paths relative to SRC: the first few, and how
        # many.
        self.linked = []
        self.linked_count = 0

    def folders(self):
        pending = ['']
        while pending:
            relative = pending.pop()
            path = os.path.join(self.source, relative) if relative else self.source
            try:
                names = sorted(os.listdir(path))
            except OSError as error:
                yield Folder(relative, None, error)
                continue
            below = []
            for name in names:
                try:
                    status = os.lstat(os.path.join(path, name))
                except OSError:
                    continue
                if stat.S_ISDIR(status.st_mode):
                    if (status.st_dev, status.st_ino) not in self.skipped:
                        below.append(os.path.join(relative, name))
                elif stat.S_ISLNK(status.st_mode) and os.path.isdir(os.path.join(path, name)):
                    self.add_link(os.path.join(relative, name))
            yield Folder(relative, names, None)
            pending.extend(reversed(below))

    def add_link(self, relative):
        self.linked_count += 1
        if len(self.linked) < LINKS_SHOWN:
            self.linked.append(relative)


LINKS_SHOWN = 5
