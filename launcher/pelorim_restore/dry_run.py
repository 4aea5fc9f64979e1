"""The dry run of pelorim-restore: stand-ins for the calls the job writes with, which raise what
the real calls would raise on the same folders and write nothing, and for the calls with which
it checks an earlier name, which answer for the copies the dry run did not make.

    dry_run.install(move)    # in the command's own process, before the job runs

A copy of the job makes a temporary file in the target folder (os.open, os.close), copies the
picture into it (shutil.copy), gives it the earlier name (os.link, or os.rename where the file
system has no hard links) and removes the temporary name (os.unlink). install() replaces
shutil.copy, and os.open, os.link, os.rename and os.unlink for temporary files only; the job
looks each of them up at every use, so it finds the stand-ins. They raise the real calls'
exceptions, with the same numbers and file names, so that the job reports them as it reports
the real ones. What only writing shows (a full disk) they cannot foresee.

An earlier name that the dry run has given a picture stands, for the rest of the run, as the
copy would: the checks of later pictures (os.path.lexists, islink, isfile, samefile, os.stat,
and os.open of the earlier name to compare its bytes) find there a plain file of its own that
holds that picture's bytes. So a second picture with the same earlier name is found restored
when it holds the same bytes, and refused as holding another file otherwise, as in the real run.

Where the job moves pictures (install(True)), it also links a picture to its earlier name (os.link), looks at
both names (os.lstat) and removes the current one (os.unlink). Those stand-ins too raise what
the real calls would raise and write nothing: a linked earlier name stands as a second name of
the picture's own file, with one more link, and a removed name as nothing, so that a later
picture may take it, as in the real run. A link between two file systems is refused as the
real one is, which sends the job to the copy.
"""
from __future__ import absolute_import

import errno
import os
import re
import shutil
import stat

# The job names its temporary files TEMPORARY_PREFIX and 16 hex digits.
TEMPORARY_PREFIX = '.pelorim-'
TEMPORARY_NAME = re.compile(re.escape(TEMPORARY_PREFIX) + '[0-9a-f]{16}$')
# A move within one folder parks a picture of a cycle of names under PARKING_PREFIX and 16 hex
# digits, and keeps its record of the cycles it undid under RECORD_NAME.
PARKING_PREFIX = '.pelorim-parked-'
RECORD_NAME = '.pelorim-undone'
# The statvfs flag of a file system mounted read-only (POSIX's value), which Python 2.7's os
# module does not name.
ST_RDONLY = 1

real_open = os.open
real_link = os.link
real_rename = os.rename
real_unlink = os.unlink
real_stat = os.stat
real_lstat = os.lstat
real_lexists = os.path.lexists
real_islink = os.path.islink
real_isfile = os.path.isfile
real_samefile = os.path.samefile
real_fsync = os.fsync
real_close = os.close

# The copies the dry run stands for: {earlier path: the picture it holds}, and the temporaries
# on their way there: {temporary path: picture}.
copies = {}
temporaries = {}
# The moves it stands for: {earlier path: the picture it is a second name of}, and the names
# removed.
links = {}
removed = set()
# The descriptors that stand for temporaries the dry run did not make: their sync has nothing
# to do.
temporary_descriptors = set()
# Whether the job moves: only then do the links and removals of other files than temporaries
# stand for the job's; else they are the real calls.
moving = False
# A target folder of -r that the restore would make, and the nearest folder that exists, which
# stands for it: {folder: existing folder}.
missing_folders = {}


def pretend_folder(folder, existing):
    """The job's target folder is one that the restore would make: existing, the nearest folder
    that exists above it, answers for it, as an empty folder."""
    missing_folders[os.path.normpath(folder)] = existing


def existing_folder(folder):
    """The folder, or for one the restore would make, the existing one that stands for it."""
    if not missing_folders:
        return folder
    return missing_folders.get(os.path.normpath(folder), folder)


def install(move=False):
    global moving
    moving = move
    shutil.copy = dry_copy
    os.open = dry_open
    os.link = dry_link
    os.rename = dry_rename
    os.unlink = dry_unlink
    os.stat = dry_stat
    os.lstat = dry_lstat
    os.path.lexists = dry_lexists
    os.path.islink = dry_islink
    os.path.isfile = dry_isfile
    os.path.samefile = dry_samefile
    os.fsync = dry_fsync
    os.close = dry_close


def copy_at(path):
    """The picture whose copy the dry run stands for at path, or None."""
    if not copies:
        return None
    return copies.get(os.path.normpath(path))


def link_at(path):
    """The picture that the dry run has given path as a second name, or None."""
    if not links:
        return None
    return links.get(os.path.normpath(path))


def is_removed(path):
    return bool(removed) and os.path.normpath(path) in removed


def stood_in(path):
    """Whether the dry run stands for what is at path: a copy, a second name or nothing."""
    return copy_at(path) is not None or link_at(path) is not None or is_removed(path)


def fail_missing(path):
    fail(errno.ENOENT, path)


def dry_lexists(path):
    if not stood_in(path):
        return real_lexists(path)
    return not is_removed(path)


def dry_islink(path):
    return not stood_in(path) and real_islink(path)


def dry_isfile(path):
    if not stood_in(path):
        return real_isfile(path)
    return not is_removed(path)


def through_link(path):
    """For a call that follows a symbolic link: where the dry run stands for what the link
    leads to, that name; else path."""
    if not (copies or links or removed) or stood_in(path) or not real_islink(path):
        return path
    reached = os.path.realpath(path)
    for name in list(copies) + list(links) + list(removed):
        if os.path.realpath(name) == reached:
            return name
    return path


def file_behind(path, reached=None):
    """The real path whose file stands at path (a link to it reached that name), a copy's own
    mark, or a failure for a name the dry run removed."""
    reached = path if reached is None else reached
    if is_removed(reached):
        fail_missing(path)
    if copy_at(reached) is not None:
        return ('copy', os.path.normpath(reached))
    return link_at(reached) or reached


def dry_samefile(first, second):
    """A copy is a file of its own: the same file as itself alone. A second name is its
    picture's file."""
    reached = through_link(first), through_link(second)
    if not (stood_in(reached[0]) or stood_in(reached[1])):
        return real_samefile(first, second)
    first, second = file_behind(first, reached[0]), file_behind(second, reached[1])
    if isinstance(first, tuple) or isinstance(second, tuple):
        return first == second
    # os.path.samefile would ask the stand-in os.stat, which knows these names removed.
    return os.path.samestat(real_stat(first), real_stat(second))


def dry_stat(path):
    """A copy's status is its picture's, whose size it has."""
    reached = through_link(path)
    if is_removed(reached):
        fail_missing(path)
    picture = copy_at(reached) or link_at(reached)
    return real_stat(existing_folder(path) if picture is None else picture)


def dry_lstat(path):
    """A second name shows its picture's file with one more link; a copy, a file of its own
    (an inode number no real file has)."""
    if not stood_in(path):
        return with_links(path, real_lstat(path))
    if is_removed(path):
        fail_missing(path)
    picture = copy_at(path)
    if picture is not None:
        fields = list(real_stat(picture))
        fields[stat.ST_INO] = -1 - sorted(copies).index(os.path.normpath(path))
        fields[stat.ST_NLINK] = 1
        return os.stat_result(fields)
    picture = link_at(path)
    return with_links(picture, real_lstat(picture))


def with_links(path, status):
    """The status of the file at the real path, with the links and removals the dry run
    stands for."""
    if not (links or removed):
        return status
    name = os.path.normpath(path)
    added = sum(1 for picture in links.values() if picture == name)
    taken = 1 if name in removed else 0
    if not (added or taken):
        return status
    fields = list(status)
    fields[stat.ST_NLINK] += added - taken
    return os.stat_result(fields)


def given_name(temporary, earlier_path):
    """The temporary would now be the copy at earlier_path."""
    picture = temporaries.pop(os.path.normpath(temporary), None)
    if picture is not None:
        copies[os.path.normpath(earlier_path)] = picture
        removed.discard(os.path.normpath(earlier_path))


def is_temporary(path):
    return TEMPORARY_NAME.match(os.path.basename(path)) is not None


def fail(code, path=None):
    if path is None:
        raise OSError(code, os.strerror(code))
    raise OSError(code, os.strerror(code), path)


def check_folder_of(path, reported):
    """Fails as the kernel does on the way to a new name in path's folder: the folder missing or
    out of reach, a file in its place, no search permission. reported is the file name the real
    call's error carries (None for calls whose errors carry none)."""
    folder = os.path.dirname(path) or os.curdir
    try:
        mode = os.stat(folder).st_mode
    except OSError as error:
        fail(error.errno, reported)
    if not stat.S_ISDIR(mode):
        fail(errno.ENOTDIR, reported)
    if not os.access(existing_folder(folder), os.X_OK):
        fail(errno.EACCES, reported)
    return folder


def check_writable(folder, reported):
    """Fails as making a name in the folder does on a read-only file system, or without write
    permission."""
    folder = existing_folder(folder)
    if os.statvfs(folder).f_flag & ST_RDONLY:
        fail(errno.EROFS, reported)
    if not os.access(folder, os.W_OK):
        fail(errno.EACCES, reported)


def check_name_length(folder, name):
    if len(os.path.basename(name)) > os.pathconf(existing_folder(folder), 'PC_NAME_MAX'):
        fail(errno.ENAMETOOLONG)


def dry_open(path, flags, mode=0o777):
    """Stands in for os.open when it makes a temporary file: fails where the real one would, and
    otherwise returns a descriptor of os.devnull, so that the job's os.close has one to close.
    Any other open is the real one: the job also opens pictures to read them. A temporary
    that the dry run stands for, opened again to reach the disk, is os.devnull too."""
    if not flags & os.O_CREAT and os.path.normpath(path) in temporaries:
        return stand_in_descriptor()
    if not (flags & os.O_CREAT and is_temporary(path)):
        reached = path if flags & os.O_NOFOLLOW else through_link(path)
        if is_removed(reached):
            fail_missing(path)
        picture = copy_at(reached) or link_at(reached)
        if picture is not None:
            # A copy is a plain file, read as the picture it holds is read.
            return real_open(picture, flags & ~os.O_NOFOLLOW, mode)
        return real_open(existing_folder(path), flags, mode)
    folder = check_folder_of(path, path)
    if flags & os.O_EXCL and os.path.lexists(path):
        fail(errno.EEXIST, path)
    check_writable(folder, path)
    return stand_in_descriptor()


def stand_in_descriptor():
    descriptor = real_open(os.devnull, os.O_WRONLY)
    temporary_descriptors.add(descriptor)
    return descriptor


def dry_fsync(descriptor):
    """A temporary's sync, which the record of a move's cycles asks for, and a batch of copies
    on a system without syncfs, has nothing to reach the disk; any other is the real one."""
    if descriptor not in temporary_descriptors:
        real_fsync(descriptor)


def dry_close(descriptor):
    temporary_descriptors.discard(descriptor)
    real_close(descriptor)


def dry_link(source, link_name):
    """Stands in for os.link of a temporary file, or of a picture that is moved, to its earlier
    name: fails where the real one would, on the folder, on a name too long for the file system
    and on one that exists, and for a picture on a missing one and between two file systems."""
    if not (is_temporary(source) or moving):
        return real_link(source, link_name)
    if not is_temporary(source) and not dry_lexists(source):
        fail(errno.ENOENT)
    folder = check_folder_of(link_name, None)
    check_name_length(folder, link_name)
    if dry_lexists(link_name):
        fail(errno.EEXIST)
    check_writable(folder, None)
    if is_temporary(source):
        given_name(source, link_name)
        return
    picture = file_behind(source)
    if isinstance(picture, tuple):
        # A copy the dry run stands for: its picture's device.
        picture = copies[picture[1]]
    if real_stat(existing_folder(folder)).st_dev != real_lstat(picture).st_dev:
        fail(errno.EXDEV)
    links[os.path.normpath(link_name)] = os.path.normpath(picture)
    removed.discard(os.path.normpath(link_name))


def dry_rename(source, target):
    """Stands in for os.rename of a temporary file to its earlier name. Like the real one it
    replaces a file standing there, and refuses only a folder."""
    if not is_temporary(source):
        return real_rename(source, target)
    folder = check_folder_of(target, None)
    check_name_length(folder, target)
    if os.path.isdir(target) and not dry_islink(target):
        fail(errno.EISDIR)
    check_writable(folder, None)
    given_name(source, target)


def dry_unlink(path):
    """Stands in for os.unlink of a temporary file, which the dry run never made, and of a
    picture's current name, which stands removed for the rest of the run."""
    if is_temporary(path):
        return
    if not moving:
        return real_unlink(path)
    if not dry_lexists(path):
        fail_missing(path)
    folder = check_folder_of(path, path)
    check_writable(folder, path)
    name = os.path.normpath(path)
    links.pop(name, None)
    copies.pop(name, None)
    if real_lexists(path):
        removed.add(name)


def same_file(src, dst):
    try:
        return os.path.samefile(src, dst)
    except OSError:
        return False


def refuse_target_path(path):
    """Raises the IOError that open(path, 'wb') would raise because of the path alone: a
    missing folder or a file in place of one, a trailing separator, an existing folder.
    Write permission and free space are not looked at: the temporary file that the copy
    writes into was made, or refused, by os.open."""
    name = path.rstrip(os.sep)
    folder = os.path.dirname(name) or os.curdir
    try:
        in_folder = stat.S_ISDIR(os.stat(folder).st_mode)
    except OSError as error:
        raise IOError(error.errno, error.strerror, path)
    if not in_folder:
        code = errno.ENOTDIR
    elif name != path or os.path.isdir(path):
        # Creating a file under a name that ends with a separator fails as on a folder.
        code = errno.EISDIR
    else:
        return
    raise IOError(code, os.strerror(code), path)


def picture_kind(src):
    """The picture's mode, found as the job's own copy finds it: opened without blocking (a
    link is followed), then fstat. Fails as that open fails, naming the picture."""
    try:
        descriptor = dry_open(src, os.O_RDONLY | os.O_NONBLOCK)
    except OSError as error:
        raise IOError(error.errno, error.strerror, src)
    try:
        return os.fstat(descriptor).st_mode
    finally:
        os.close(descriptor)


def dry_copy(src, dst):
    """Stands in for shutil.copy: takes the steps of Python 2.7's shutil.copy up to its first
    write, so it raises what that copy raises before writing (same type, same message), and
    writes nothing. A picture that is no regular file is refused as the job's own copy refuses
    it: a folder, a named pipe, and any other kind (a device, a socket), which shutil.copy
    would read without end."""
    if os.path.isdir(dst):
        dst = os.path.join(dst, os.path.basename(src))
    if same_file(src, dst):
        raise shutil.Error("`%s` and `%s` are the same file" % (src, dst))
    for path in (src, dst):
        try:
            mode = real_stat(path).st_mode
        except OSError:
            continue
        if stat.S_ISFIFO(mode):
            raise shutil.SpecialFileError("`%s` is a named pipe" % path)
    mode = picture_kind(src)
    if stat.S_ISDIR(mode):
        raise IOError(errno.EISDIR, os.strerror(errno.EISDIR), src)
    if stat.S_ISFIFO(mode):
        raise shutil.SpecialFileError("`%s` is a named pipe" % src)
    if not stat.S_ISREG(mode):
        raise shutil.SpecialFileError("`%s` is not a regular file" % src)
    refuse_target_path(dst)
    if is_temporary(dst):
        temporaries[os.path.normpath(dst)] = src
