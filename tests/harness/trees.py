"""Folder trees for end-to-end tests: make them from a nested dict, snapshot them, compare.

write_tree(root, layout) makes files, folders and links below an existing folder root.
layout maps an entry name to
    a byte string            a file with that content and permission bits 0644
    (bytes, mode)            a file with that content and those permission bits
    a dict                   a folder (bits 0755) holding that layout
    Symlink(target)          a symbolic link holding target as it is (it may dangle)
    HardLink(path)           another name of the file at path, which is relative to root and
                             names a file of the same layout; hard links are made last
    NamedPipe()              a named pipe (bits as the process's umask leaves them)

snapshot_tree(root) gives None when root does not exist, else a dict from each entry's path
relative to root ('.' for root itself, '/'-joined below it) to
    ('dir', mode)
    ('file', size, sha1 hex digest, mode)
    ('link', target)                       symbolic links are not followed
    ('fifo', mode)                         named pipes are not opened
    ('record', earlier names, mode)        a move's record of the cycles it undid
where mode is the permission bits. A picture parked by a move is named by its prefix and the
sha1 digest of its bytes, which do not change from run to run as its random name does. A hard link is a file like any other, so a write through
one shows at each of its names. Two snapshots are equal exactly when the trees hold the same
names, contents and bits, so a test can assert that a folder is unchanged or compare a target
folder with the files it expects.

file_entry(data, mode) is the snapshot entry of a file with that content and those bits.

mount_tmpfs(test, folder, options) makes an existing folder a tmpfs (a small one is a full
disk) for the rest of a unittest test, or skips the test where mounting is refused.
"""
import hashlib
import os
import stat
import subprocess

FILE_MODE = 0644
FOLDER_MODE = 0755


def file_entry(data, mode=FILE_MODE):
    return ('file', len(data), hashlib.sha1(data).hexdigest(), mode)


class Symlink(object):
    def __init__(self, target):
        self.target = target

    def __repr__(self):
        return 'Symlink(%r)' % (self.target,)


class HardLink(object):
    def __init__(self, path):
        self.path = path

    def __repr__(self):
        return 'HardLink(%r)' % (self.path,)


class NamedPipe(object):
    def __repr__(self):
        return 'NamedPipe()'


class Sparse(object):
    """A file of `size` bytes that are all zero and take no room: a hole."""

    def __init__(self, size):
        self.size = size


def write_tree(root, layout):
    hard_links = []
    _write_into(root, layout, hard_links)
    for path, link in hard_links:
        os.link(os.path.join(root, link.path), path)


def _write_into(folder, layout, hard_links):
    for name, content in layout.items():
        path = os.path.join(folder, name)
        if isinstance(content, dict):
            os.mkdir(path)
            _write_into(path, content, hard_links)
            os.chmod(path, FOLDER_MODE)
        elif isinstance(content, Symlink):
            os.symlink(content.target, path)
        elif isinstance(content, HardLink):
            hard_links.append((path, content))
        elif isinstance(content, NamedPipe):
            os.mkfifo(path)
        elif isinstance(content, Sparse):
            with open(path, 'wb') as written:
                written.truncate(content.size)
        else:
            data, mode = content if isinstance(content, tuple) else (content, FILE_MODE)
            with open(path, 'wb') as written:
                written.write(data)
            os.chmod(path, mode)


# What a move within one folder leaves there that differs from run to run: the record of the
# cycles of names it undid, which names files by their inodes, and a picture parked under a
# random name.
RECORD_NAME = '.pelorim-undone'
PARKING_PREFIX = '.pelorim-parked-'


def recorded_names(data):
    """The earlier names a record of cycles undone lists, once each and sorted; None for a file
    that is no such record."""
    header, _, rest = data.partition('\n')
    digest, _, entries = rest.partition('\n')
    fields = entries.split('\0')
    if header != 'pelorim-undone 1' or len(digest) != 64 or fields[-1] != '' or \
            len(fields) % 3 != 1:
        return None
    return tuple(sorted(set(fields[1:-1:3])))


def snapshot_tree(root):
    if not os.path.lexists(root):
        return None
    entries = {}
    _snapshot_into(entries, root, '.')
    return entries


def _snapshot_into(entries, path, relative):
    status = os.lstat(path)
    mode = stat.S_IMODE(status.st_mode)
    if stat.S_ISLNK(status.st_mode):
        entries[relative] = ('link', os.readlink(path))
    elif stat.S_ISFIFO(status.st_mode):
        entries[relative] = ('fifo', mode)
    elif stat.S_ISDIR(status.st_mode):
        entries[relative] = ('dir', mode)
        for name in os.listdir(path):
            child = name if relative == '.' else relative + '/' + name
            _snapshot_into(entries, os.path.join(path, name), child)
    else:
        with open(path, 'rb') as content:
            data = content.read()
        folder, name = relative.rpartition('/')[::2]
        if name == RECORD_NAME and recorded_names(data) is not None:
            entries[relative] = ('record', recorded_names(data), mode)
        elif name.startswith(PARKING_PREFIX):
            parked = (folder + '/' if folder else '') + PARKING_PREFIX + hashlib.sha1(data).hexdigest()
            entries[parked] = file_entry(data, mode)
        else:
            entries[relative] = file_entry(data, mode)


def mount_tmpfs(test, folder, options):
    """Mounts a tmpfs with the mount options on the existing folder, unmounted when the test
    ends; skips the test where mounting is refused."""
    folder = os.path.abspath(folder)
    try:
        mount = subprocess.Popen(['mount', '-t', 'tmpfs', '-o', options, 'tmpfs', folder],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    except OSError as error:
        test.skipTest('no mount command to mount a tmpfs: %s' % error)
    said = mount.communicate()[0]
    if mount.returncode != 0:
        test.skipTest('mounting a tmpfs is refused here: %s' % said.strip())
    test.addCleanup(subprocess.check_call, ['umount', folder])
