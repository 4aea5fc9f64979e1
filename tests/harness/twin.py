"""Runs job/restore.py, the module's plain-Python twin, with the helpers its lines call.

    python2.7 tests/harness/twin.py SRC DST [RENAME_FILE]    # the twin as a command

    namespace = twin_namespace(script_path)    # a fresh namespace, helpers included
    run_twin(script_path, namespace)           # raises what the job raises
    is_runner_frame(frame)                     # True for the frames of this file's code

Some of the module's statements do more than one line of Python can: line 17 reads the lines
as written (CRLF as LF, no byte order mark); line 27 takes names in any case, and the names
the rename file knows, where the environment asks for them; line 32 asks several questions of
the picture's earlier name, binding paths the module does not bind, and prints a refusing line
inside its condition;
line 35 copies through a temporary, filling it itself when shutil.copy is the host's own, and
cleans up after a failure, or moves the picture where the environment asks for moves; where
the environment asks the job to keep going, lines 32 and 35 print the line of a picture whose
failure concerns it alone and go on; line 41 closes what a move opened; line 39's branch is
decided by what line 32 found, without asking again; and where each copy reaches the disk
before its name (PELORIM_SYNC), lines 32, 37 and 40 print through `say`, which keeps a line
while a batch of copies waits, and line 30's steps end the batches (the system's syncfs
reached through ctypes, as the module reaches it directly), and so does a failure that ends
the job, as run_twin sees it. So those lines call helpers, which make the same host calls in
the same order. The helpers run with the twin's namespace as
their globals, so they read the job's variables, os and os.path afresh at each use, as the
twin's own lines do; what they share for one run (line 32's finding, the runner's constants)
comes through their `run` argument, and so do the settings the job reads from the
environment as it starts (PELORIM_SYNC, PELORIM_ANY_CASE, PELORIM_ALL_FILES,
PELORIM_KEEP_GOING, PELORIM_MOVE), which run_twin reads, and the descriptor of the target
folder that a move opens, which run_twin closes as the job ends.

The helpers belong to the runner, not to the job: suites leave HELPER_NAMES out of the
variables they compare, and leave the runner's frames out of the traceback entries they
compare, so that a failure inside a helper reads as a failure of its line, as the module
reports it, and the twin's entries follow the caller's as the module's follow the importer's.
"""
import ctypes
import errno
import hashlib
import operator
import os
import random
import stat
import sys
import time
import types
import __builtin__

LIBC = ctypes.CDLL(None, use_errno=True)


def read_as_lf(lines, run=None):
    """Line 17: the lines as the module reads them. In a list (a subclass too, changed in place
    with the list's own operations, as the module does), a UTF-8 byte order mark at the very
    start of the file is taken off the first line, and a line that ends with "\r\n" ends with
    "\n" instead (a lone "\r" stays), byte lines and text lines alike, whatever their classes
    say of themselves. Anything else is kept as it is.

    It also notes the shutil module that line 3 imported, which the module keeps from the
    import itself: whether line 35's shutil.copy is the host's own is told by that module."""
    run.note_imported_shutil(shutil)
    if not isinstance(lines, list):
        return lines
    if list.__len__(lines) > 0:
        first = list.__getitem__(lines, 0)
        kind = str if isinstance(first, str) else unicode if isinstance(first, unicode) else None
        mark = u'\ufeff' if kind is unicode else '\xef\xbb\xbf'
        if kind is not None and kind.startswith(first, mark):
            first = kind.__getslice__(first, len(mark), kind.__len__(first))
            list.__setitem__(lines, 0, first)  # the old line goes now, as in the module
        del first
    index = 0
    while index < list.__len__(lines):
        line = list.__getitem__(lines, index)
        kind = str if isinstance(line, str) else unicode if isinstance(line, unicode) else None
        if kind is not None and kind.endswith(line, '\r\n'):
            line = kind.__getslice__(line, 0, kind.__len__(line) - 2) + kind('\n')
            list.__setitem__(lines, index, line)
        del line
        index += 1
    return lines


def is_picture(n, run=None):
    """Line 27's test: the trimmed name ends with .jpg; where the environment asks for names
    in any case, the trimmed name in lower case ends with .jpg or .jpeg. Where it asks for all
    files, a name the rule leaves is taken too when its trimmed form is a key of name_dict."""
    if run.any_case:
        lowered = n.strip().lower()
        if lowered.endswith('.jpg') or lowered.endswith('.jpeg'):
            return True
        del lowered  # let go before the second test, as the module lets go
    elif n.strip().endswith('.jpg'):
        return True
    return run.all_files and name_dict.has_key(n.strip())


def restorable(run=None):
    """Line 32: whether the picture `name` goes on to lines 33 to 37. A picture the rename
    file knows is checked at its earlier name, and a refused one gets its line here, as does
    one whose check failed where the job goes on past it. What line 32 found is remembered
    for lines 35 and 39."""
    run.enter_step()
    run.finding = 'unknown'
    if not name_dict.has_key(name):
        return False
    run.finding = run.check_earlier_name()
    if run.finding == 'not restored':
        run.report_not_restored()
    return run.finding not in ('refused', 'not restored')


def check_earlier_name(run=None):
    """The rules of line 32 in the module's order, each call made only when the ones before
    it left the answer open: 'free', 'restored' or 'refused' (its line printed); or 'not
    restored' where the comparison with the file at the earlier name failed and the job goes
    on past it (its words kept for the picture's line); 'kept' where the record of a cycle
    undone shows the picture under its earlier name already."""
    if run.is_kept():
        return 'kept'
    earlier = name_dict[name]
    if earlier in ('', '.', '..') or os.sep in earlier:
        is_file_name = False
    else:
        alternative = os.altsep
        is_file_name = (not (alternative is not None and alternative in earlier) and
                        '\0' not in earlier)
    if not is_file_name:
        return run.refuse('{}/{} {}: earlier name is not a file name in the target folder: {}')
    target = os.path.join(to_dir, earlier)
    run.end_batch_before(target, earlier)
    if not os.path.lexists(target):
        return 'free'
    if os.path.islink(target) or not os.path.isfile(target):
        return run.refuse('{}/{} {}: earlier name in the target folder is not a plain file: {}')
    # A parked picture is compared under its parking name.
    picture = run.parking_path()
    if picture is None:
        picture = os.path.join(from_dir, name)
    try:
        if os.path.samefile(picture, target):
            return 'restored'
        if (os.stat(picture).st_size == os.stat(target).st_size and
                run.same_bytes(picture, target)):
            return 'restored'
    except EnvironmentError:
        # Nothing is written there: every such failure concerns the picture alone.
        run.note_failure('picture')
        if not run.going_on:
            raise
        run.keep_failure(run.exc_info()[1])
        return 'not restored'
    return run.refuse('{}/{} {}: earlier name in the target folder holds another file: {}')


def report_not_restored(run=None):
    """The line of a picture the job goes on past: the error's words, then the file it names."""
    words, about = run.failure
    run.failure = None
    # The batch of copies before it ends first.
    run.end_batch()
    if about is not None:
        words = '{}: {}'.format(words, about)
    run.say('{}/{} {}: not restored: {}'.format(i + 1, num, name, words))


def refuse(refusal, run=None):
    run.say(refusal.format(i + 1, num, name, name_dict[name]))
    return 'refused'


def same_bytes(picture, target, run=None):
    """Whether target holds the picture's bytes. The picture's failures fail the statement
    (check_earlier_name decides whether the job goes on past them); the target's (it may be
    anything by now) answer no."""
    source = os.open(picture, run.READ_FLAGS)
    try:
        try:
            kept = os.open(target, run.READ_FLAGS)
        except EnvironmentError:
            return False
        try:
            if not run.is_regular(os.fstat(source).st_mode):
                return False
            try:
                regular = run.is_regular(os.fstat(kept).st_mode)
            except EnvironmentError:
                return False
            if not regular:
                return False
            while True:
                found = run.compare_blocks(source, kept)
                if found != 'same':
                    return found == 'end'
        finally:
            os.close(kept)
    finally:
        os.close(source)


def compare_blocks(source, kept, run=None):
    """The next block of each: 'differ', 'same', or 'end' where both ended together. A target
    that cannot be read differs."""
    block = os.read(source, run.BLOCK_SIZE)
    try:
        other = os.read(kept, run.BLOCK_SIZE)
    except EnvironmentError:
        return 'differ'
    if not block == other:
        return 'differ'
    return 'same' if block else 'end'


def copy_whole(from_jpg, to_jpg, run=None):
    """Line 35: for a free earlier name, the picture copied (or, where the environment asks
    for moves, moved) to it; nothing when line 32 found it restored, but where the job moves,
    the picture then loses its current name as a move would. False when the job goes on past
    the failure, once the picture's line is printed. A picture the record shows kept stays; a
    parked one moves from its parking name."""
    if run.finding == 'kept':
        return True
    parked = run.parking_path()
    if parked is not None:
        from_jpg = parked
    if not run.move:
        return run.finding != 'free' or run.copy_picture(from_jpg, to_jpg, run.sync_of_copies())
    if run.finding == 'free':
        return run.move_whole(from_jpg, to_jpg)
    run.finish_move(from_jpg, to_jpg)
    return True


def copy_picture(from_jpg, to_jpg, sync, leaving=None, run=None):
    """The picture copied into a new temporary of the target folder, which then gets the
    earlier name; with `sync` 'each', on the disk before that, and with 'batch', it joins the
    batch of copies, which names it as it ends (taking `leaving`, a moved picture, with it). The host's own shutil.copy or copy2
    is done here, through the temporary's descriptor; any other shutil.copy is called with the
    temporary's name. A failure removes the temporary and reports what the copy would about
    to_jpg (or about from_jpg, for the picture's side). False when the job goes on past the
    failure, once the picture's line is printed."""
    run.going_on = False
    copier = shutil.copy
    kind = run.host_copy(copier)
    tries = 1
    while True:
        temporary = os.path.join(to_dir, '.pelorim-' + run.random_part())
        try:
            descriptor = os.open(temporary, run.TEMPORARY_FLAGS, run.TEMPORARY_MODE)
        except EnvironmentError:
            if tries == run.TEMPORARY_TRIES or run.pending_errno() != run.EEXIST:
                run.fail_naming(to_jpg)
            tries += 1
            continue
        break
    # The descriptors still open: each goes as it is closed, as the module lets it go.
    still_open = [descriptor]
    del descriptor
    try:
        if kind is None:
            try:
                os.close(still_open.pop())
            except BaseException:
                run.fail_naming(to_jpg, 'copy')
            try:
                copier(from_jpg, temporary)
            except BaseException:
                del copier
                run.name_earlier_path(temporary, to_jpg, from_jpg)
            del copier
            size = 0
            if sync == 'each':
                run.sync_by_name(temporary, to_jpg)
        else:
            del copier
            size = run.fill_temporary(still_open, from_jpg, to_jpg, temporary, kind == 'copy2',
                                      sync)
        if sync == 'batch':
            # The temporary is the batch's once it has joined; until then a failure removes it.
            linked, at_once = None, run.join_batch(temporary, to_jpg, leaving, size)
        else:
            linked = run.put_in_place(temporary, to_jpg)
    except BaseException:
        kind, value, trace = run.exc_info()
        while still_open:
            try:
                os.close(still_open.pop())
            except BaseException:
                pass
        run.give_up_copy(temporary, kind, value, trace)
        del kind, value, trace
        run.report_not_restored()
        return False
    if linked is None:
        if at_once:
            run.end_batch()
    elif linked:
        os.unlink(temporary)
    return True


def give_up_copy(temporary, kind, value, trace, run=None):
    """A failed copy's temporary removed; then its failure (kind, value, trace) raised again,
    unless the job goes on past it, its words kept for the picture's line."""
    try:
        os.unlink(temporary)
    except BaseException:
        pass
    if not run.going_on:
        raise kind, value, trace
    run.keep_failure(value)


def fill_temporary(still_open, from_jpg, to_jpg, temporary, keep_times, sync, run=None):
    """Fills the temporary, still_open's descriptor, as shutil.copy (copy2: keep_times) fills
    it by name: a clone or the bytes, the permission bits (and the times), and with `sync`
    'each', the bytes on the disk. Then closes the picture's descriptor and its own; on a
    failure, the caller closes what is still open. Returns the picture's size for a batch,
    else 0."""
    try:
        still_open.append(os.open(from_jpg, run.PICTURE_FLAGS))
    except BaseException:
        run.fail_naming(from_jpg, 'picture')
    descriptor, source = still_open
    try:
        status = os.fstat(source)
    except BaseException:
        run.fail_naming(from_jpg, 'picture')
    mode = status.st_mode
    if run.S_ISDIR(mode):
        run.fail_with(IOError(run.EISDIR, run.strerror(run.EISDIR), from_jpg), 'picture')
    if not run.is_regular(mode):
        kind = 'named pipe' if run.S_ISFIFO(mode) else 'not regular'
        run.fail_with(shutil.SpecialFileError(run.SPECIAL_FILE_FORMATS[kind] % (from_jpg,)),
                      'picture')
    size = run.size_of(status.st_size) if sync == 'batch' else 0
    if not run.clone(descriptor, source, to_jpg):
        run.copy_blocks(descriptor, source, from_jpg, to_jpg)
    try:
        os.fchmod(descriptor, mode & run.PERMISSION_BITS)
    except BaseException:
        run.fail_naming(to_jpg)
    if keep_times:
        try:
            os.utime(temporary, (status.st_atime, status.st_mtime))
        except BaseException:
            run.fail_naming(to_jpg)
    del status
    if sync == 'each':
        try:
            os.fsync(descriptor)
        except BaseException:
            run.fail_naming(to_jpg)
    del descriptor, source
    run.close_naming(still_open.pop(), from_jpg, 'picture')
    run.close_naming(still_open.pop(), to_jpg, 'copy')
    return size


def clone(descriptor, source, to_jpg, run=None):
    """Asks the file system to let the temporary share the picture's blocks: whether it did.
    An answer that it cannot here leaves the bytes to be copied."""
    fcntl = run.host_fcntl()
    if fcntl is None:
        return False
    try:
        fcntl.ioctl(descriptor, run.CLONE_REQUEST, source)
    except BaseException:
        if run.pending_errno() in run.CANNOT_CLONE:
            return False
        run.fail_naming(to_jpg)
    return True


def copy_blocks(descriptor, source, from_jpg, to_jpg, run=None):
    """The picture's bytes block by block until a read gives none; a short write goes on with
    the rest of its block."""
    while True:
        try:
            block = os.read(source, run.BLOCK_SIZE)
        except BaseException:
            run.fail_naming(from_jpg, 'picture')
        if not block:
            return
        while True:
            try:
                written = os.write(descriptor, block)
            except BaseException:
                run.fail_naming(to_jpg, 'copy')
            # The count and each block go as soon as they are used, as the module lets go.
            count = run.count_of(written)
            del written
            if count >= len(block):
                break
            block = block[count:]
        del block


def host_fcntl(run=None):
    """The host's fcntl module, imported at the first clone asked for; None without one."""
    if run.fcntl is run.NOT_IMPORTED:
        try:
            run.fcntl = run.builtin_module.__import__('fcntl', globals(), {}, [], -1)
        except ImportError:
            run.fcntl = None
    return run.fcntl


def sync_by_name(temporary, to_jpg, run=None):
    """A temporary that an importer's copy filled, on the disk before it gets its name."""
    try:
        number = os.open(temporary, run.SYNC_FLAGS)
    except BaseException:
        run.fail_naming(to_jpg)
    try:
        os.fsync(number)
    except BaseException:
        kind, value, trace = run.exc_info()
        try:
            run.fail_naming(to_jpg)
        except BaseException:
            kind, value, trace = run.exc_info()
        try:
            os.close(number)
        except BaseException:
            pass
        raise kind, value, trace
    run.close_naming(number, to_jpg, 'copy')


def close_naming(number, path, where, run=None):
    try:
        os.close(number)
    except BaseException:
        run.fail_naming(path, where)


def put_in_place(temporary, to_jpg, run=None):
    """Gives the temporary the earlier name: a hard link (True), or, where the file system has
    none, a rename after one more look (False)."""
    try:
        os.link(temporary, to_jpg)
        return True
    except EnvironmentError:
        if run.pending_errno() not in run.NO_HARD_LINKS:
            run.fail_naming(to_jpg, 'earlier name')
    if os.path.lexists(to_jpg):
        run.fail_with(IOError(run.EEXIST, run.strerror(run.EEXIST), to_jpg), 'earlier name')
    try:
        os.rename(temporary, to_jpg)
    except BaseException:
        run.fail_naming(to_jpg, 'earlier name')
    return False


def move_whole(from_jpg, to_jpg, run=None):
    """A move to a free earlier name: a regular file gets it as a hard link and then loses its
    current name where both names show one file; where the two names cannot be one file, a
    copy on the disk, the target folder's entry on the disk, and then the current name goes.
    Anything else (a symbolic link) is copied and keeps its name. False when the job goes on
    past a failure, once the picture's line is printed."""
    run.going_on = False
    try:
        regular = run.is_regular(run.picture_status(from_jpg).st_mode)
    except BaseException:
        return run.gone_past()
    if not regular:
        return run.copy_picture(from_jpg, to_jpg, run.sync_of_copies())
    try:
        os.link(from_jpg, to_jpg)
    except BaseException:
        if run.pending_errno() not in run.CANNOT_LINK:
            try:
                run.fail_naming(to_jpg, 'earlier name')
            except BaseException:
                return run.gone_past()
    else:
        current = os.lstat(from_jpg)
        earlier = os.lstat(to_jpg)
        if run.same_file(current, earlier) and current.st_nlink >= 2:
            del current, earlier
            os.unlink(from_jpg)
        return True
    # Where copies wait in batches, the current name goes as the batch ends.
    if run.durable:
        return run.copy_picture(from_jpg, to_jpg, 'batch', from_jpg)
    if not run.copy_picture(from_jpg, to_jpg, 'each'):
        return False
    run.sync_target_folder()
    os.unlink(from_jpg)
    return True


def gone_past(run=None):
    """Inside an except clause: raises the exception handled, unless the job goes on past it;
    then the picture's line is printed, and False returned."""
    kind, value, trace = run.exc_info()
    if not run.going_on:
        raise kind, value, trace
    run.keep_failure(value)
    del kind, value, trace
    run.report_not_restored()
    return False


def finish_move(from_jpg, to_jpg, run=None):
    """An earlier name found restored: the picture itself under a second name (a move that was
    cut) or a file of its bytes (an earlier copy). The current name goes by the rules of a
    move; a symbolic link, or anything but a regular file at the earlier name by now, stays."""
    current = run.picture_status(from_jpg)
    if not run.is_regular(current.st_mode):
        return
    earlier = os.lstat(to_jpg)
    if not run.is_regular(earlier.st_mode):
        return
    if run.same_file(current, earlier):
        if current.st_nlink >= 2 and run.two_entries():
            del current, earlier
            os.unlink(from_jpg)
        return
    del current, earlier
    run.sync_file(to_jpg)
    run.sync_target_folder()
    os.unlink(from_jpg)


def sync_file(path, run=None):
    """The file at path on the disk; it was not written by this run."""
    number = os.open(path, run.SYNC_FLAGS)
    try:
        os.fsync(number)
    finally:
        os.close(number)


def picture_status(from_jpg, run=None):
    try:
        return os.lstat(from_jpg)
    except BaseException:
        run.fail_naming(from_jpg, 'picture')


def same_file(first, second, run=None):
    return first.st_ino == second.st_ino and first.st_dev == second.st_dev


def two_entries(run=None):
    """The two paths name two entries: not one entry named twice by a file system that
    ignores case, nor one name in a folder reached by two paths."""
    return not name == name_dict[name] or not os.path.samefile(from_dir, to_dir)


def open_target_folder(run=None):
    """The target folder's descriptor, opened once for the run."""
    if run.target_folder is None:
        run.target_folder = os.open(to_dir, run.FOLDER_FLAGS)
    return run.target_folder


def sync_target_folder(run=None):
    """The target folder's entries on the disk, through that descriptor."""
    os.fsync(run.open_target_folder())


def join_batch(temporary, to_jpg, leaving, size, run=None):
    """A filled temporary joins the batch, with the picture's i, num and name for its line
    where it cannot be named. Within one folder a later picture may take the name a move
    gives up. True where the batch cannot tell the copy's names from others': the caller then
    ends it at once."""
    if not run.copies:
        run.batch_started = run.clock()
    run.copies.append([temporary, to_jpg, leaving, i, num, name, len(run.lines)])
    run.batch_bytes += size
    known = type(to_jpg) is str
    if known:
        run.earlier_paths.add(to_jpg)
    if leaving is not None and run.order:
        current = run.copies[-1][5]
        known = known and type(current) is str
        if type(current) is str:
            run.leaving_names.add(current)
    return not known


def say(line, run=None):
    """A picture's line, printed, or kept for the end of the batch where copies wait."""
    if not run.copies:
        print line
        return
    run.lines.append(line)


def end_batch_before(target, earlier, run=None):
    """Line 32: the batch ends before the earlier name is looked at where a copy of it will
    get that path, or a move of it gives up that name."""
    if not run.copies:
        return
    taken = type(target) is not str or target in run.earlier_paths
    if not taken and run.leaving_names:
        taken = type(earlier) is not str or earlier in run.leaving_names
    if taken:
        run.end_batch()


def end_batch_if_due(run=None):
    if run.copies and (len(run.copies) >= run.BATCH_COPIES or
                       run.batch_bytes >= run.BATCH_BYTES or
                       run.clock() - run.batch_started >= run.BATCH_TIME):
        run.end_batch()


def end_batch(run=None):
    """The batch's copies made durable, named in order, the current names of its moves taken
    away, and its lines printed. Where that fails, the copies before the failing one are named
    and their lines printed, the rest removed, and the failure goes on."""
    copies, lines = run.copies, run.lines
    run.start_batch()
    named = 0
    try:
        if copies:
            run.sync_copies(copies)
        while named < len(copies):
            copy = copies[named]
            temporary, copy[0] = copy[0], None
            if not run.name_copy(temporary, copy[1]):
                copy[2] = None  # a move keeps its current name
                text = run.not_restored_line(copy[3], copy[4], copy[5])
                if copy[6] < len(lines):
                    lines[copy[6]] = text
            named += 1
    except BaseException:
        kind, value, trace = run.exc_info()
        run.discard_copies(copies, named)
        printed = min(copies[named][6], len(lines)) if named < len(copies) else len(lines)
        run.finish_copies(copies, lines, named, printed)
        raise kind, value, trace
    run.finish_copies(copies, lines, len(copies), len(lines))


def sync_copies(copies, run=None):
    """The file system of the target folder synced once; without the system's syncfs, each
    temporary by name. A failing sync names the target folder."""
    error = run.sync_file_system(run.open_target_folder())
    if error == 0:
        return
    if error != run.ENOSYS:
        raise IOError(error, run.strerror(error), to_dir)
    for copy in copies:
        run.sync_by_name(copy[0], copy[1])


def name_copy(temporary, to_jpg, run=None):
    """A filled temporary gets its earlier name, or is removed. False when the job goes on
    past the failure, its words kept for the picture's line."""
    run.going_on = False
    try:
        linked = run.put_in_place(temporary, to_jpg)
    except BaseException:
        kind, value, trace = run.exc_info()
        run.give_up_copy(temporary, kind, value, trace)
        del kind, value, trace
        return False
    if linked:
        os.unlink(temporary)
    return True


def not_restored_line(position, total, current, run=None):
    words, about = run.failure
    run.failure = None
    if about is not None:
        words = '{}: {}'.format(words, about)
    return '{}/{} {}: not restored: {}'.format(position + 1, total, current, words)


def discard_copies(copies, first, run=None):
    for copy in copies[first:]:
        temporary, copy[0] = copy[0], None
        if temporary is not None:
            try:
                os.unlink(temporary)
            except BaseException:
                pass


def finish_copies(copies, lines, named, printed, run=None):
    """The copies before `named` are named: their moves' current names go once the folder's
    entries are on the disk, and the lines before `printed` are printed."""
    leaving = [copy[2] for copy in copies[:named] if copy[2] is not None]
    if leaving:
        run.sync_target_folder()
        for picture in leaving:
            os.unlink(picture)
    for line in lines[:printed]:
        print line


def end_batch_on_failure(kind, run=None):
    """With a failure that ends the job: the batch ended first, or after Ctrl-C removed."""
    if not run.copies and not run.lines:
        return
    if issubclass(kind, KeyboardInterrupt):
        run.discard_copies(run.copies, 0)
        run.start_batch()
        return
    run.end_batch()


def batched(positions, run=None):
    """Line 30's steps where copies wait in batches: each step ends the batch where it is due,
    and the loop's end ends the last."""
    for position in positions:
        yield position
        run.end_batch_if_due()
    run.end_batch()


def close_target_folder(run=None):
    """Line 41, as the job ends: the pictures an earlier run left parked settled, and the
    descriptor of the target folder closed, where a move opened one."""
    run.settle_parked()
    run.close_folder()


def close_folder(run=None):
    """The target folder's descriptor closed, where a move opened one; run_twin closes it too
    where the job failed before line 41."""
    if run.target_folder is not None:
        number, run.target_folder = run.target_folder, None
        os.close(number)


def fail_naming(path, where=None, run=None):
    """Inside an except clause: raises the exception being handled, an EnvironmentError with
    an errno as the IOError that open(path) gives for it. `where` is the side of the
    picture's restore it failed on ('picture', 'earlier name', 'copy'; None for the target
    folder's own), which decides whether the job goes on past it."""
    kind, error, trace = run.exc_info()
    if isinstance(error, EnvironmentError) and isinstance(error.errno, int):
        error = IOError(error.errno, error.strerror, path)
        del trace
        run.fail_with(error, where)
    run.note_failure(where)
    raise kind, error, trace


def fail_with(error, where, run=None):
    """Raises the error, a failure on that side of the picture's restore."""
    try:
        raise error
    except BaseException:
        del error
        run.note_failure(where)
        raise


def name_earlier_path(temporary, to_jpg, from_jpg, run=None):
    """Inside an except clause: raises the exception being handled, an error about the
    temporary named for to_jpg. Where the job keeps going, an error that names the picture,
    or shutil's refusal of a file that is no regular file, is about the picture; any other,
    the copy's."""
    kind, error, trace = run.exc_info()
    if isinstance(error, EnvironmentError) and error.filename == temporary:
        error.filename = to_jpg
        run.note_failure('copy')
    elif run.keep_going and (isinstance(error, EnvironmentError) and error.filename == from_jpg or
                             issubclass(kind, shutil.SpecialFileError)):
        run.note_failure('picture')
    else:
        run.note_failure('copy')
    raise kind, error, trace


def handling_order(positions, run=None):
    """Line 30's order (see planned_order), its steps batched where each copy reaches the disk
    before it gets its earlier name."""
    ordered = run.planned_order(positions)
    return run.batched(ordered) if run.durable else ordered


def planned_order(positions, run=None):
    """Line 30's order: where the job moves pictures within one folder, each picture after the
    one that holds its earlier name now and moves away from it, along chains of names, and a
    cycle of names undone by parking one of its pictures first, its plan written into the
    folder's record beforehand; else the positions as they come. The names are read as the
    module reads them, without a host call: only from a list and a dictionary of the host's
    own types, and only plain byte strings take part in a chain. A picture the record shows
    under its earlier name keeps it."""
    if not run.move or type(positions) is not list or len(positions) < 2:
        return positions
    try:
        same = os.path.samefile(from_dir, to_dir)
    except EnvironmentError:
        return positions
    if not same:
        return positions
    del same
    # The positions as they stand now: the host calls below can run the importer's code, which
    # may change the range's list.
    listed = positions[:]
    names, table = from_names, name_dict
    if type(names) is not list or type(table) is not dict or len(names) < len(positions):
        return positions
    current = names[:len(positions)]
    del names
    earlier = run.earlier_names(current, table)
    del table
    run.kept = [False] * len(current)
    run.parked = [None] * len(current)
    digest = run.lines_digest(lines)
    usable = False
    if digest is not None:
        record_path = os.path.join(to_dir, run.RECORD_NAME)
        usable, entries = run.read_record(record_path, digest)
        run.apply_record(entries, current, earlier)
    order, cycles, chained = run.chain_order(current, earlier)
    if digest is not None and usable and (cycles or chained):
        run.write_plan(current, earlier, cycles, chained, entries, record_path, digest)
    run.order = order
    return [list.__getitem__(listed, position) for position in order]


def earlier_names(current, table, type=type, str=str, get=dict.get):
    """Each current name's earlier name where the rename file moves the picture, else None."""
    earlier = []
    for name in current:
        found = get(table, name) if type(name) is str else None
        earlier.append(found if type(found) is str and found != name else None)
    return earlier


def chain_order(current, earlier, len=len, xrange=xrange, reversed=reversed, set=set):
    """The positions, each after the one whose current name is its earlier name where that one
    moves; a chain ends at a name no position moves away from or one already handled. One that
    comes back to a position of its own chain is a cycle: its positions from there, the first
    to be parked, each taking the next one's name. The built-ins are this module's own, which
    the importer's code may have replaced since for the job."""
    moving_from = {}
    for position in xrange(len(current)):
        if earlier[position] is not None:
            moving_from.setdefault(current[position], position)
    handled = [False] * len(current)
    order, cycles, chained = [], [], []
    for start in xrange(len(current)):
        if handled[start]:
            continue
        chain = [start]
        on_the_chain = set(chain)
        while earlier[chain[-1]] is not None:
            holder = moving_from.get(earlier[chain[-1]])
            if holder is None or handled[holder]:
                break
            if holder in on_the_chain:
                cycles.append(chain[chain.index(holder):])
                break
            chain.append(holder)
            on_the_chain.add(holder)
        for position in reversed(chain):
            handled[position] = True
            order.append(position)
    # A picture of a chain, outside the cycles: one that moves to the name another moves away
    # from, or away from the name another moves to, whatever the listing's order.
    in_a_cycle = set(position for cycle in cycles for position in cycle)
    wanted = set(name for name in earlier if name is not None)
    for position in xrange(len(current)):
        if earlier[position] is None or position in in_a_cycle:
            continue
        holder = moving_from.get(earlier[position])
        if (holder is not None and holder != position) or current[position] in wanted:
            chained.append(position)
    return order, cycles, chained


def lines_digest(lines, type=type, str=str, sha256=hashlib.sha256):
    """The rename file's digest: hex SHA-256 of its lines in turn, where they are the host's own
    list of byte strings; else None."""
    if type(lines) is not list:
        return None
    digest = sha256()
    for line in lines:
        if type(line) is not str:
            return None
        digest.update(line)
    return digest.hexdigest()


def identity_of(status, str=str, isinstance=isinstance):
    """'inode:size' of a stat result, in decimal: the record lies on the files' own file
    system, whose device number may change from one mount to the next, and the size keeps one
    that numbers its inodes afresh at each mount from passing one picture off as another."""
    inode = str(status.st_ino)
    size = str(status.st_size)
    if not isinstance(inode, str) or not isinstance(size, str):
        raise TypeError("a file's identity is no byte string")
    return ':'.join((inode, size))


def is_identity(text):
    inode, colon, size = text.partition(':')
    return bool(colon and inode and size) and all('0' <= digit <= '9' for digit in inode + size)


def read_record(path, digest, run=None):
    """(usable, entries): the record's (identity, earlier name, parking name) of each picture,
    where it is a record for this digest; not usable where something that is no record, or
    cannot be read, stands at its name."""
    try:
        number = os.open(path, run.RECORD_READ_FLAGS)
    except EnvironmentError:
        return run.pending_errno() == run.ENOENT, []
    text = ''
    try:
        while True:
            block = os.read(number, run.BLOCK_SIZE)
            if type(block) is not str:
                raise TypeError('os.read gave no byte string')
            if not block:
                break
            text += block
    except BaseException:
        kind, value, trace = run.exc_info()
        try:
            os.close(number)
        except BaseException:
            pass
        if not isinstance(value, EnvironmentError):
            raise kind, value, trace
        return False, []
    try:
        os.close(number)
    except EnvironmentError:
        return False, []
    if not text.startswith(run.RECORD_HEADER):
        return False, []
    rest = text[len(run.RECORD_HEADER):]
    if len(rest) < 65 or rest[64] != '\n':
        return False, []
    same_digest = rest[:64] == digest
    rest = rest[65:]
    entries = []
    while rest:
        fields = rest.split('\0', 3)
        if len(fields) < 4:
            return False, []
        identity, earlier, parking, rest = fields
        if not run.is_identity(identity) or not earlier:
            return False, []
        entries.append((identity, earlier, parking))
    return True, entries if same_digest else []


def status_or_none(path, run=None):
    """os.lstat of path, or None where it fails with an EnvironmentError."""
    try:
        return os.lstat(path)
    except EnvironmentError:
        return None


def apply_record(entries, current, earlier, run=None):
    """The pictures the record shows under their earlier names keep them; those an earlier run
    left parked are noted, to go to their earlier names as the job ends."""
    names = set(entry[1] for entry in entries)
    kept = set(entry[:2] for entry in entries)
    for position in xrange(len(current)):
        name = current[position]
        if type(name) is not str or name not in names:
            continue
        status = run.status_or_none(os.path.join(from_dir, name))
        if status is None:
            continue
        identity = run.identity_of(status)
        del status
        if (identity, name) in kept:
            run.kept[position] = True
            earlier[position] = None
    for entry in entries:
        if not entry[2]:
            continue
        parking = os.path.join(to_dir, entry[2])
        status = run.status_or_none(parking)
        if status is None:
            continue
        identity = run.identity_of(status)
        del status
        if identity != entry[0]:
            continue
        run.left_parked.append((parking, os.path.join(to_dir, entry[1])))


def add_entries(found, entries):
    """The found entries added to the record's: a picture planned again is written down once,
    but one that waits under a parking name stays named there until it has left it."""
    again = set(entry[0] for entry in found)
    entries[:] = [entry for entry in entries if entry[2] or entry[0] not in again] + found


def regular_status(path, run=None):
    """os.lstat of path where it is a regular file, else None: a symbolic link is copied and
    keeps its name, so it frees none."""
    status = run.status_or_none(path)
    if status is not None and not run.is_regular(status.st_mode):
        return None
    return status


def write_plan(current, earlier, cycles, chained, entries, record_path, digest, run=None):
    """The plan of every cycle and the pictures of every chain written into the record, then
    the first picture of each cycle parked. A cycle whose picture cannot be looked at, or is no
    regular file, is left as it is."""
    # Whether the record showed a picture of an earlier run's undo kept or parked.
    recorded_before = bool(run.left_parked) or True in run.kept
    planned = []
    for cycle in cycles:
        parking_name = run.RECORD_PARKING_PREFIX + run.random_part()
        found = []
        for position in cycle:
            status = run.regular_status(os.path.join(from_dir, current[position]))
            if status is None:
                break
            found.append((run.identity_of(status), earlier[position],
                          parking_name if position == cycle[0] else ''))
            del status
        else:
            run.add_entries(found, entries)
            planned.append((cycle[0], parking_name))
    found = []
    for position in chained:
        if earlier[position] is None:
            continue
        status = run.regular_status(os.path.join(from_dir, current[position]))
        if status is None:
            continue
        found.append((run.identity_of(status), earlier[position], ''))
        del status
    run.add_entries(found, entries)
    if not planned and not found:
        return
    run.write_record(record_path, digest, entries)
    parked = 0
    for first, parking_name in planned:
        parked += run.park(current[first], parking_name, first)
    if planned and not parked and not found and not recorded_before:
        # No picture could be parked (a file system without hard links): a record of plans
        # that never began, beside no undo that did, would only mislead a later run.
        try:
            os.unlink(record_path)
        except EnvironmentError:
            pass


def write_record(path, digest, entries, run=None):
    """The record written whole: a temporary filled and on the disk, given the record's name,
    and the folder's entry on the disk."""
    text = run.RECORD_HEADER + digest + '\n' + ''.join(
        '%s\0%s\0%s\0' % entry for entry in entries)
    temporary = os.path.join(to_dir, '.pelorim-' + run.random_part())
    number = os.open(temporary, run.TEMPORARY_FLAGS, run.TEMPORARY_MODE)
    try:
        rest = text
        while rest:
            written = os.write(number, rest)
            count = run.count_of(written)
            del written
            rest = rest[count:]
        os.fsync(number)
    except BaseException:
        kind, value, trace = run.exc_info()
        for undo, made in ((os.close, number), (os.unlink, temporary)):
            try:
                undo(made)
            except BaseException:
                pass
        raise kind, value, trace
    try:
        os.close(number)
        os.rename(temporary, path)
    except BaseException:
        kind, value, trace = run.exc_info()
        try:
            os.unlink(temporary)
        except BaseException:
            pass
        raise kind, value, trace
    run.sync_target_folder()


def park(name, parking_name, position, run=None):
    """The first picture of a cycle under its parking name, a hard link, and its current name
    gone; whether it was parked. Where that fails it stays as it was: without hard links, the
    moves around the cycle would be copies, which the record could not tell by identity."""
    picture = os.path.join(from_dir, name)
    parking = os.path.join(to_dir, parking_name)
    try:
        os.link(picture, parking)
    except EnvironmentError:
        return False
    current = run.status_or_none(picture)
    parked = run.status_or_none(parking) if current is not None else None
    one_file = parked is not None and run.same_file(current, parked)
    two_names = one_file and current.st_nlink >= 2
    del current, parked
    if two_names:
        try:
            os.unlink(picture)
        except EnvironmentError:
            pass
        else:
            run.parked[position] = parking
            return True
    # The picture keeps its current name, and its second one goes again. Where the current name
    # no longer shows the picture, the parking name stays: the record names it.
    if one_file:
        try:
            os.unlink(parking)
        except EnvironmentError:
            pass
    return False


def settle_parked(run=None):
    """As the job ends: each picture an earlier run left parked goes to its earlier name where
    that is free, or loses its parking name where its earlier name holds it already."""
    left, run.left_parked = run.left_parked, []
    for parking, earlier_path in left:
        status = run.status_or_none(parking)
        if status is None:
            continue
        earlier = run.status_or_none(earlier_path)
        if earlier is None:
            # Parked only where hard links can be made: a link, never a rename over a name that
            # appeared meanwhile.
            try:
                os.link(parking, earlier_path)
            except EnvironmentError:
                continue
            earlier = run.status_or_none(earlier_path)
            if earlier is None:
                continue
        one_file = run.same_file(status, earlier)
        del status, earlier
        if one_file:
            try:
                os.unlink(parking)
            except EnvironmentError:
                pass


def not_in_rename_file(run=None):
    """Line 39: what line 32 found, remembered: the rename file does not know the picture."""
    return run.finding == 'unknown'


# The helpers the twin's lines call, by the names they call them.
LINE_HELPERS = (read_as_lf, is_picture, handling_order, restorable, copy_whole, say,
                not_in_rename_file, close_target_folder)
# The steps those helpers share; each reaches them through its `run` argument.
STEPS = (planned_order, open_target_folder, join_batch, say, end_batch_before, end_batch_if_due,
         end_batch, sync_copies, name_copy, not_restored_line, discard_copies, finish_copies,
         end_batch_on_failure, batched, read_record, status_or_none, regular_status,
         apply_record, write_plan, write_record, park, settle_parked, close_folder,
         check_earlier_name, report_not_restored, refuse, same_bytes, compare_blocks,
         copy_picture, give_up_copy, fill_temporary, clone, copy_blocks, host_fcntl,
         sync_by_name, close_naming, put_in_place, move_whole, gone_past, finish_move,
         picture_status, same_file, two_entries, sync_file, sync_target_folder, fail_naming,
         fail_with, name_earlier_path)
HELPER_NAMES = tuple(helper.__name__ for helper in LINE_HELPERS)


class Run(object):
    """What the helpers of one twin run share: line 32's finding for the picture at hand, the
    runner's own constants and functions, and the steps, bound to the twin's namespace."""
    READ_FLAGS = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK
    TEMPORARY_FLAGS = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW
    TEMPORARY_MODE = 0600
    TEMPORARY_TRIES = 5
    PICTURE_FLAGS = os.O_RDONLY | os.O_NONBLOCK
    SYNC_FLAGS = os.O_RDONLY | os.O_NOFOLLOW
    BLOCK_SIZE = 64 * 1024
    PERMISSION_BITS = 07777
    CLONE_REQUEST = 0x40049409  # FICLONE
    CANNOT_CLONE = (errno.EXDEV, errno.EOPNOTSUPP, errno.ENOTTY, errno.EINVAL, errno.ENOSYS)
    EEXIST = errno.EEXIST
    ENOSYS = errno.ENOSYS
    ENOENT = errno.ENOENT
    EISDIR = errno.EISDIR
    NO_HARD_LINKS = (errno.EPERM, errno.EOPNOTSUPP, errno.ENOSYS)
    # A name or a size the target file system cannot take, or a name taken since line 32.
    EARLIER_NAME_ERRORS = (errno.ENAMETOOLONG, errno.EILSEQ, errno.EINVAL, errno.EFBIG,
                           errno.EEXIST)
    SPECIAL_FILE_FORMATS = {'named pipe': '`%s` is a named pipe',
                            'not regular': '`%s` is not a regular file'}
    CANNOT_LINK = (errno.EXDEV, errno.EPERM, errno.EOPNOTSUPP, errno.ENOSYS, errno.EMLINK)
    FOLDER_FLAGS = os.O_RDONLY | os.O_DIRECTORY
    # A batch of copies ends at this many copies, bytes of pictures or seconds.
    BATCH_COPIES = 256
    BATCH_BYTES = 512 << 20
    BATCH_TIME = 1.0
    clock = staticmethod(time.time)
    NOT_IMPORTED = object()
    chain_order = staticmethod(chain_order)
    earlier_names = staticmethod(earlier_names)
    lines_digest = staticmethod(lines_digest)
    identity_of = staticmethod(identity_of)
    is_identity = staticmethod(is_identity)
    add_entries = staticmethod(add_entries)
    RECORD_NAME = '.pelorim-undone'
    RECORD_HEADER = 'pelorim-undone 1\n'
    RECORD_PARKING_PREFIX = '.pelorim-parked-'
    RECORD_READ_FLAGS = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK
    is_regular = staticmethod(stat.S_ISREG)
    S_ISDIR = staticmethod(stat.S_ISDIR)
    S_ISFIFO = staticmethod(stat.S_ISFIFO)
    exc_info = staticmethod(sys.exc_info)
    exc_clear = staticmethod(sys.exc_clear)
    strerror = staticmethod(os.strerror)
    builtin_module = __builtin__
    _random = random.SystemRandom()

    @staticmethod
    def count_of(written):
        """A write's count as the module reads it, its __index__ as a plain number: no object
        of the importer's class stays alive in it."""
        number = operator.index(written)
        return int.__int__(number) if isinstance(number, int) else long.__long__(number)

    def __init__(self, namespace):
        self.finding = 'unknown'
        self.durable = self.any_case = self.all_files = self.keep_going = self.move = False
        # Whether the job goes on past the failure being raised, and that failure's words.
        self.going_on = False
        self.failure = None
        self.target_folder = None
        # A move within one folder as line 30 planned it (see the module's InPlaceMoves).
        self.order, self.step, self.kept, self.parked, self.left_parked = [], 0, [], [], []
        self.shutil_globals = None
        self.fcntl = self.NOT_IMPORTED
        self.start_batch()
        for step in STEPS:
            setattr(self, step.__name__, with_namespace(step, namespace, self))

    def start(self):
        """The settings the job reads from the environment as it starts."""
        self.durable = environment_flag('PELORIM_SYNC')
        self.any_case = environment_flag('PELORIM_ANY_CASE')
        self.all_files = environment_flag('PELORIM_ALL_FILES')
        self.keep_going = environment_flag('PELORIM_KEEP_GOING')
        self.move = environment_flag('PELORIM_MOVE')

    def note_failure(self, where):
        """Inside an except clause: whether the job goes on past the exception handled, a
        failure on that side of the picture's restore (None: the target folder's own). The
        picture's own failures, any EnvironmentError; the earlier name's, a name or a size
        the file system cannot take or a name taken since; the copy's, a size."""
        error = sys.exc_info()[1]
        if not self.keep_going or where is None:
            self.going_on = False
        elif where == 'picture':
            self.going_on = isinstance(error, EnvironmentError)
        elif where == 'earlier name':
            self.going_on = self.pending_errno() in self.EARLIER_NAME_ERRORS
        else:
            self.going_on = self.pending_errno() == errno.EFBIG

    def keep_failure(self, error):
        """Inside an except clause: the words of the error, and the file it names, kept for
        the picture's line; the exception handled goes."""
        message = EnvironmentError.strerror.__get__(error)
        about = EnvironmentError.filename.__get__(error)
        self.failure = (error if message is None else message), about
        del error
        self.exc_clear()

    def start_batch(self):
        """No batch of copies: its copies (temporary, earlier path, leaving picture, i, num,
        name, index of its line), its lines and what the copies will give and take away."""
        self.copies, self.lines = [], []
        self.earlier_paths, self.leaving_names = set(), set()
        self.batch_bytes, self.batch_started = 0, None

    def sync_of_copies(self):
        return 'batch' if self.durable else 'none'

    @staticmethod
    def size_of(size):
        """A stat result's size as a batch counts it: a plain number, else 0."""
        if type(size) is int:
            return max(0, size)
        if type(size) is long:
            return size & 0xFFFFFFFFFFFFFFFF
        return 0

    @staticmethod
    def sync_file_system(descriptor):
        """The system's syncfs of the file system that holds the descriptor's file: 0, or
        the errno of its failure (ENOSYS without one)."""
        syncfs = getattr(LIBC, 'syncfs', None)
        if syncfs is None:
            return errno.ENOSYS
        if syncfs(descriptor) == 0:
            return 0
        return ctypes.get_errno()

    def enter_step(self):
        if self.order:
            self.step += 1

    def step_position(self):
        if 0 < self.step <= len(self.order):
            return self.order[self.step - 1]
        return -1

    def is_kept(self):
        position = self.step_position()
        return position >= 0 and self.kept[position]

    def parking_path(self):
        position = self.step_position()
        return None if position < 0 else self.parked[position]

    def note_imported_shutil(self, module):
        self.shutil_globals = vars(module) if isinstance(module, types.ModuleType) else None

    def random_part(self):
        return '%016x' % self._random.getrandbits(64)

    def host_copy(self, copier):
        """'copy' or 'copy2' for the host's own shutil.copy or shutil.copy2: a function of the
        shutil module that line 3 imported, by its name; None for any other."""
        if (self.shutil_globals is None or not isinstance(copier, types.FunctionType) or
                copier.func_globals is not self.shutil_globals):
            return None
        name = copier.func_name
        if isinstance(name, str):
            for known in ('copy', 'copy2'):
                if str.__eq__(name, known):
                    return known
        return None

    @staticmethod
    def pending_errno():
        """Inside an except clause: the errno of the exception handled, else -1."""
        error = sys.exc_info()[1]
        if isinstance(error, EnvironmentError) and isinstance(error.errno, int):
            return error.errno
        return -1


def environment_flag(variable):
    value = os.environ.get(variable)
    return value is not None and value not in ('', '0')


def with_namespace(function, namespace, run):
    """The function with the twin's namespace as its globals and `run` as its last argument."""
    defaults = function.func_defaults
    if defaults is not None:
        defaults = defaults[:-1] + (run,)
    return types.FunctionType(function.func_code, namespace, function.__name__, defaults)


def twin_namespace(script_path):
    """A namespace laid out like a __main__ module's, as the interpreter gives a script, with
    the helpers in it."""
    namespace = {'__name__': '__main__', '__doc__': None, '__file__': script_path,
                 '__package__': None, '__builtins__': __builtin__}
    run = Run(namespace)
    for helper in LINE_HELPERS:
        namespace[helper.__name__] = with_namespace(helper, namespace, run)
    RUNS[id(namespace)] = run
    return namespace


# Each namespace's Run, for run_twin: the namespace holds the job's variables only.
RUNS = {}


def run_twin(script_path, namespace):
    with open(script_path, 'rb') as script_file:
        source = script_file.read()
    code = compile(source, script_path, 'exec')
    run = RUNS[id(namespace)]
    run.start()
    try:
        exec code in namespace
    except BaseException:
        kind, value, trace = sys.exc_info()
        run.end_batch_on_failure(kind)
        raise kind, value, trace
    finally:
        run.close_folder()


def is_runner_frame(frame):
    return frame.f_code.co_filename == run_twin.func_code.co_filename


if __name__ == '__main__':
    # sys.argv stays as the interpreter made it: the job reads items 1 to 3 only.
    script = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..',
                                           '..', 'job', 'restore.py'))
    run_twin(script, twin_namespace(script))
