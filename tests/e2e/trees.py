"""Folder trees for end-to-end tests: make them from a nested dict, snapshot them, compare.

write_tree(root, layout) makes files and folders below an existing folder root. layout maps
an entry name to
    a byte string            a file with that content and permission bits 0644
    (bytes, mode)            a file with that content and those permission bits
    a dict                   a folder (bits 0755) holding that layout

snapshot_tree(root) gives None when root does not exist, else a dict from each entry's path
relative to root ('.' for root itself, '/'-joined below it) to
    ('dir', mode)
    ('file', size, sha1 hex digest, mode)
    ('link', target)                       symbolic links are not followed
where mode is the permission bits. Two snapshots are equal exactly when the trees hold the
same names, contents and bits, so a test can assert that a folder is unchanged or compare a
target folder with the files it expects.

file_entry(data, mode) is the snapshot entry of a file with that content and those bits.
"""
import hashlib
import os
import stat

FILE_MODE = 0644
FOLDER_MODE = 0755


def file_entry(data, mode=FILE_MODE):
    return ('file', len(data), hashlib.sha1(data).hexdigest(), mode)


def write_tree(root, layout):
    for name, content in layout.items():
        path = os.path.join(root, name)
        if isinstance(content, dict):
            os.mkdir(path)
            write_tree(path, content)
            os.chmod(path, FOLDER_MODE)
            continue
        data, mode = content if isinstance(content, tuple) else (content, FILE_MODE)
        with open(path, 'wb') as written:
            written.write(data)
        os.chmod(path, mode)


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
    elif stat.S_ISDIR(status.st_mode):
        entries[relative] = ('dir', mode)
        for name in os.listdir(path):
            child = name if relative == '.' else relative + '/' + name
            _snapshot_into(entries, os.path.join(path, name), child)
    else:
        with open(path, 'rb') as content:
            data = content.read()
        entries[relative] = file_entry(data, mode)
