"""The target folders of -r: the folder of DST at the same relative path as each folder of SRC,
made where it is missing, inside DST only, one level at a time, and never through a symbolic
link.

    refusal, existing = target_folder(target, relative, dry_run, sync)

refusal: None, or the words of the one line that refuses the folder's pictures, where a link
or a file stands at a level's place. existing: the nearest folder that exists, which a dry run,
making nothing, takes the missing ones for. Making a level fails with its OSError, a failure
of DST that ends the run.
"""
from __future__ import absolute_import

import errno
import os
import stat

from .dry_run import check_writable


def target_folder(target, relative, dry_run, sync):
    path = target
    existing = target
    for part in relative.split(os.sep) if relative else ():
        above, path = path, os.path.join(path, part)
        if existing != above:
            # A dry run's missing level: those below it are missing too.
            continue
        try:
            mode = os.lstat(path).st_mode
        except OSError as error:
            if error.errno != errno.ENOENT:
                raise
            if dry_run:
                # Fails as os.mkdir would.
                check_writable(above, path)
                continue
            os.mkdir(path)
            if sync:
                sync_folder(above)
            mode = os.lstat(path).st_mode
        if stat.S_ISLNK(mode):
            return 'the target folder is a symbolic link: %s' % path, existing
        if not stat.S_ISDIR(mode):
            return 'the target folder is not a folder: %s' % path, existing
        existing = path
    return None, existing


def sync_folder(folder):
    """Puts a new name of the folder on the disk, so that a power cut keeps the folder made."""
    descriptor = os.open(folder, os.O_RDONLY)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)
