"""The host calls the job makes, in order, and the prelude that makes one of them go wrong.

    from host_calls import Picture, fixture, job_events, effects, wrapping_prelude

A fixture is a source folder of pictures (and other files) with their rename file, and a
target folder holding what the pictures' earlier names find there. job_events(pictures,
listing) gives the job's host operations on it as Events, in the order the job makes them;
effects(events) what the job has done once those events have succeeded: its stdout, the
pictures copied whole under their earlier names, and whether a temporary of a copy is left.
Line 35's calls depend on the copy (HOST_COPY, HOST_COPY2: the host's own shutil.copy or copy2,
which the job does itself through the temporary's descriptor; IMPORTERS_COPY: any other, which
the job calls), on PELORIM_SYNC and on whether the fixtures' file system clones; PRELUDES
gives the prelude that makes each copy shutil.copy.

CUT_CHILD is the program of such a child: the job, module or twin, after its prelude;
environment(changes) the environment it runs in; CUT_STATUS the status it ends with when cut,
and SERIES how many series of cuts run side by side.

wrapping_prelude(operations, calls, root, action) is a child's prelude that replaces each
operation with a wrapper counting the job's calls of them (one count over all of them) and
runs `action` in place of the calls numbered `calls`: raise a fault, or end the process.
Wrapping shutil.copy makes it an importer's own.
"""
import fcntl
import os
import shutil
import tempfile

CUT_STATUS = 86
BATCH_COPIES = 256  # the most copies that wait in one batch
SERIES = 2  # of cuts per mode, side by side
# The child of a cut run: the job (module or twin) after the prelude, without the harness's
# report, which a child ended by os._exit cannot write.
CUT_CHILD = r'''
import sys
mode, module_dir, harness, script, prelude = sys.argv[1:6]
del sys.argv[1:6]
sys.path.insert(0, harness)
import twin
namespace = twin.twin_namespace(script) if mode == 'script' else None
exec compile(prelude, '<prelude>', 'exec') in {'__name__': '__prelude__'}
if mode == 'module':
    sys.path.insert(0, module_dir)
    import pelorim
else:
    twin.run_twin(script, namespace)
'''


def environment(changes):
    """This process's environment with the changes (None: the variable removed), for a cut
    run's child."""
    changed = dict(os.environ)
    for name, value in changes.items():
        if value is None:
            changed.pop(name, None)
        else:
            changed[name] = value
    return changed


# The earlier-name checks of line 32 and their refusals: the words after "earlier name".
NOT_A_FILE_NAME_REFUSAL = 'is not a file name in the target folder'
NOT_PLAIN_REFUSAL = 'in the target folder is not a plain file'
ANOTHER_FILE_REFUSAL = 'in the target folder holds another file'
BLOCK_SIZE = 65536  # the comparison of two files and the copy read this much at a time


class Finding(object):
    """What line 32's checks find at a picture's earlier name: the host operations they call,
    in order, and the words after "earlier name" in the line that refuses the picture (None:
    the picture is restored; `copies`: by a copy, else it is there already)."""

    def __init__(self, operations, refusal=None, copies=False):
        self.operations, self.refusal, self.copies = operations, refusal, copies


NOT_A_FILE_NAME = Finding([], NOT_A_FILE_NAME_REFUSAL)
FREE = Finding(['os.path.join', 'os.path.lexists'], copies=True)
LINK = Finding(FREE.operations + ['os.path.islink'], NOT_PLAIN_REFUSAL)
FOLDER = Finding(LINK.operations + ['os.path.isfile'], NOT_PLAIN_REFUSAL)
SAME_FILE = Finding(FOLDER.operations + ['os.path.join', 'os.path.samefile'])
ANOTHER_SIZE = Finding(SAME_FILE.operations + ['os.stat', 'os.stat'], ANOTHER_FILE_REFUSAL)


def compared(pairs, refusal):
    """Same sizes: both files opened and fstat'ed, then `pairs` reads of a block of each."""
    return Finding(ANOTHER_SIZE.operations + ['os.open', 'os.open', 'os.fstat', 'os.fstat'] +
                   ['os.read', 'os.read'] * pairs + ['os.close', 'os.close'], refusal)


def same_bytes(size):
    """A file of another inode with the picture's bytes: every block alike, then both empty."""
    return compared((size + BLOCK_SIZE - 1) // BLOCK_SIZE + 1, None)


def other_bytes(differing_block):
    """A file of the picture's size whose block number `differing_block` (from 1) differs."""
    return compared(differing_block, ANOTHER_FILE_REFUSAL)


class Picture(object):
    """A picture of a fixture: its name, its content, its earlier name in the rename file (None:
    not found there) and what the checks find at that earlier name."""

    def __init__(self, name, content, earlier=None, finding=FREE):
        self.name, self.content, self.earlier, self.finding = name, content, earlier, finding

    def line(self, position, total):
        """The job's line for the picture, without the line end."""
        prefix = '%d/%d ' % (position, total)
        if self.earlier is None:
            return prefix + '%s: not found in rename file.' % self.name
        if self.finding.refusal is not None:
            return prefix + '%s: earlier name %s: %s' % (self.name, self.finding.refusal,
                                                         self.earlier)
        return prefix + '%s -> %s' % (self.name.ljust(30), self.earlier)

    @property
    def restored(self):
        return self.earlier is not None and self.finding.refusal is None


def fixture(pictures, others=None, target=None):
    """The layout: the pictures and others in src with their rename file, target as dst (None:
    no dst, for a restore into src)."""
    records = ''.join('%s -> %s\n' % (p.earlier, p.name) for p in pictures if p.earlier)
    source = dict((p.name, p.content) for p in pictures)
    source.update(others or {})
    source['rename.txt'] = records + 'gone.jpg -> IMG_0.jpg\n'
    layout = {'src': source}
    if target is not None:
        layout['dst'] = dict(target)
    return layout


class Event(object):
    """One host operation of the job: its statement line, the bytes it writes to stdout when
    it succeeds, the picture it copies (at line 35), what it does to the copy's temporary and whether the
    picture's copy is whole under its earlier name once it has succeeded, the files of the
    traceback entries that the failing operation adds after the job's own, and whether it
    comes after the text of a print (when the print statement has set the soft-space flag)."""

    def __init__(self, operation, line, output='', picture=None, temporary=None,
                 completes_copy=False, host_files=('<prelude>',), after_text=False):
        self.operation, self.line, self.output = operation, line, output
        self.picture, self.temporary, self.completes_copy = picture, temporary, completes_copy
        self.host_files = list(host_files)
        self.after_text = after_text
        # The position of the picture whose step makes it; of a batch's end, that of the
        # picture whose copy or line it is for.
        self.position = self.batch_position = None


def print_events(line, text):
    """A print: the stream is fetched, then the text and the line end are each written with a
    fresh lookup of the stream's write."""
    return [Event('sys.stdout', line, host_files=()),
            Event('sys.stdout.write lookup', line), Event('sys.stdout.write', line, text),
            Event('sys.stdout.write lookup', line, after_text=True),
            Event('sys.stdout.write', line, '\n', after_text=True)]


def at_batch_end(events, position):
    """The events, made at the end of a batch (the loop's step, line 30) for the picture at
    that position."""
    for event in events:
        event.line, event.batch_position = 30, position
    return events


# How line 35 fills the temporary: the host's own shutil.copy or shutil.copy2 through the
# temporary's descriptor, or an importer's own shutil.copy (a wrapped one is one) by name.
HOST_COPY, HOST_COPY2, IMPORTERS_COPY = 'copy', 'copy2', 'importer'

# A prelude that makes shutil.copy an importer's own, which calls the host's.
IMPORTERS_COPY_PRELUDE = r'''
import shutil

def importers_copy(source, target, host_copy=shutil.copy):
    return host_copy(source, target)

shutil.copy = importers_copy
'''
# A prelude that makes shutil.copy the host's copy2, as the command's --keep-times does.
KEEP_TIMES_PRELUDE = 'import shutil\nshutil.copy = shutil.copy2\n'
PRELUDES = {HOST_COPY: '', HOST_COPY2: KEEP_TIMES_PRELUDE, IMPORTERS_COPY: IMPORTERS_COPY_PRELUDE}
CLONE_REQUEST = 0x40049409  # FICLONE


def clones_in(folder):
    """Whether the file system of folder clones a file there: the suites' copies then make no
    read and no write."""
    made = tempfile.mkdtemp(prefix='pelorim-clone-probe-', dir=folder)
    try:
        source = os.open(os.path.join(made, 'source'), os.O_RDWR | os.O_CREAT, 0600)
        target = os.open(os.path.join(made, 'target'), os.O_WRONLY | os.O_CREAT, 0600)
        try:
            os.write(source, 'a block\n' * 512)
            fcntl.ioctl(target, CLONE_REQUEST, source)
            return True
        except IOError:
            return False
        finally:
            os.close(source)
            os.close(target)
    finally:
        shutil.rmtree(made)


_clones = []


def clones_here():
    """clones_in the folder where the suites make their fixtures, asked once."""
    if not _clones:
        _clones.append(clones_in(tempfile.gettempdir()))
    return _clones[0]


def copy_events(picture, hard_links, copy=HOST_COPY, sync=False, first=True):
    """Line 35 for a free earlier name: a temporary of the target folder is made, filled and
    linked to the earlier name, then unlinked; without hard links it is renamed to the earlier
    name unless that exists. With `sync` the temporary waits in the batch, unsynced, and the
    naming events come apart, as (filling events, naming events). The host's own copy fills it through its descriptor: the picture
    opened and fstat'ed, the host's fcntl imported at the run's `first` such copy, a clone
    asked for, then (where the folder's file system cannot clone) block after block read and
    written until a read gives none; its mode set (for copy2 its times too), with `sync` an
    fsync, and both closed. An importer's copy is called with the temporary's name once the
    temporary is closed (shutil.copy's two opens are the built-in's), and with `sync` the
    temporary is opened again, fsync'ed and closed."""
    def step(operation, **details):
        return Event(operation, 35, picture=picture, **details)
    events = [step('os.path.join'), step('os.open', temporary='made')]
    if copy == IMPORTERS_COPY:
        inside_copy = ('<prelude>', 'shutil.py', '<prelude>')
        events += [step('os.close'), step('shutil.copy'),
                   step('open', host_files=inside_copy), step('open', host_files=inside_copy)]
    else:
        events += [step('os.open'), step('os.fstat')]
        if first:
            events.append(step('__import__'))
        events.append(step('fcntl.ioctl'))
        if not clones_here():
            blocks = (len(picture.content) + BLOCK_SIZE - 1) // BLOCK_SIZE
            events += [step('os.read'), step('os.write')] * blocks + [step('os.read')]
        events.append(step('os.fchmod'))
        if copy == HOST_COPY2:
            events.append(step('os.utime'))
        events += [step('os.close'), step('os.close')]
    naming = [step('os.link', completes_copy=hard_links)]
    if hard_links:
        naming.append(step('os.unlink', temporary='removed'))
    else:
        naming += [step('os.path.lexists'),
                   step('os.rename', temporary='removed', completes_copy=True)]
    return (events, naming) if sync else events + naming


def job_events(pictures, listing, hard_links=True, copy=HOST_COPY, sync=False):
    """The host operations the job makes, in order, on the fixture as the folder lists it;
    `hard_links`: whether os.link makes them, else the copy falls back to os.rename; `copy`
    and `sync` as copy_events takes them. With `sync`, the fixture's copies make one batch
    (the fixtures are small, and give no two pictures one earlier name): once the loop has
    ended, the target folder is opened, its file system synced (no host call), the copies
    named in order and the lines that waited printed; the folder is closed at line 41."""
    copies = 0
    events = [Event('__import__', 1), Event('__import__', 2), Event('__import__', 3),
              Event('os.path.join', 13), Event('os.path.exists', 15), Event('open', 16),
              Event('os.listdir', 26)]
    by_name = dict((p.name, p) for p in pictures)
    selected = [by_name[name] for name in listing if name in by_name]
    naming, waiting = [], []
    for position, current in enumerate(selected, 1):
        step = []
        text = current.line(position, len(selected))
        if current.earlier is None:
            line = 40
        else:
            step += [Event(operation, 32) for operation in current.finding.operations]
            line = 32 if current.finding.refusal is not None else 37
        if line == 37:
            step += [Event('os.path.join', 33), Event('os.path.join', 34)]
            if current.finding.copies:
                made = copy_events(current, hard_links, copy, sync, first=copies == 0)
                copies += 1
                if sync:
                    step += made[0]
                    if not naming:
                        naming += at_batch_end([Event('os.open', 30)], position)
                    naming += at_batch_end(made[1], position)
                else:
                    step += made
        for event in step:
            event.position = position
        events += step
        if naming:
            waiting += at_batch_end(print_events(line, text), position)
        else:
            events += print_events(line, text)
    if naming:
        events += naming + waiting + [Event('os.close', 41)]
    return events


def outcome_of_failure(events, failing):
    """(stdout, pictures copied whole) where the event at index `failing` fails and ends the
    job: what the events before it did, and where copies wait in a batch, what the batch's end
    does then: the copies of the pictures before the one at hand are named and their lines
    printed. A print of the batch's end that fails ends it there."""
    stdout, copied, _ = effects(events[:failing])
    if failing >= len(events):
        return stdout, copied
    failed = events[failing]
    at_hand = failed.position if failed.batch_position is None else failed.batch_position
    if at_hand is None or (failed.batch_position is not None and
                           failed.operation.startswith('sys.stdout')):
        return stdout, copied
    for event in events[failing + 1:]:
        if event.batch_position is None or event.batch_position >= at_hand:
            continue
        if event.completes_copy and event.picture not in copied:
            copied.append(event.picture)
        stdout += event.output
    return stdout, copied


def effects(events):
    """(stdout, pictures copied whole, how many temporaries are left) once these events have
    succeeded."""
    temporary = [event.temporary for event in events if event.temporary]
    return (''.join(event.output for event in events),
            [event.picture for event in events if event.completes_copy],
            temporary.count('made') - temporary.count('removed'))


def calls_of(events, operations):
    """The positions in `events` of the calls the wrapping prelude counts for `operations`."""
    return [index for index, event in enumerate(events) if event.operation in operations]


TEMPORARY_PREFIX = '.pelorim-'

# Replaces each of OPERATIONS with a wrapper that counts the job's calls of them, one count for
# all, and runs go_wrong in place of the calls numbered in CALLS. 'sys.stdout' is no call: the
# stream loses itself as sys.stdout before the print number CALLS[0].
WRAPPING = r'''
# fcntl is imported before __import__ may be wrapped: the job's own import of it is the count.
import errno, fcntl, os, shutil, sys, __builtin__

class InjectedFault(Exception):
    pass

OPERATIONS, CALLS, ROOT = %(operations)r, %(calls)r, %(root)r
# The host's own modules call some of the replaced functions too (shutil.copy asks
# os.path.samefile and os.stat, os.path.isfile asks os.stat): those calls are not the job's.
HOST_MODULES = ('os', 'posixpath', 'genericpath', 'shutil')
counted_calls = [0]


def go_wrong(operation, arguments):
    %(action)s


def reached(operation, arguments):
    if operation in OPERATIONS:
        counted_calls[0] += 1
        if counted_calls[0] in CALLS:
            go_wrong(operation, arguments)


def called_by_the_job(*arguments):
    return sys._getframe(2).f_globals.get('__name__') not in HOST_MODULES


def counting(operation, function, counted=lambda *arguments: True):
    def wrapper(*arguments, **keywords):
        if counted(*arguments):
            reached(operation, arguments)
        return function(*arguments, **keywords)
    return wrapper


class Stdout(object):
    """Writes through to the real stdout, counting the lookups of its write and the writes;
    loses itself as sys.stdout after the line end of the print before number CALLS[0]."""

    def __init__(self, stream):
        self.stream = stream
        self.lines = 0

    @property
    def write(self):
        reached('sys.stdout.write lookup', ())
        return self.write_through

    def write_through(self, text):
        reached('sys.stdout.write', (text,))
        self.stream.write(text)
        if text == '\n':
            self.lines += 1
            if 'sys.stdout' in OPERATIONS and self.lines == CALLS[0] - 1:
                del sys.stdout


for operation in OPERATIONS:
    if operation.startswith('os.path.'):
        function = operation[len('os.path.'):]
        setattr(os.path, function,
                counting(operation, getattr(os.path, function), called_by_the_job))
    elif operation.startswith('os.'):
        function = operation[len('os.'):]
        setattr(os, function, counting(operation, getattr(os, function), called_by_the_job))
    elif operation == 'shutil.copy':
        # A wrapper is an importer's own copy: the job calls it with the temporary's name.
        shutil.copy = counting(operation, shutil.copy)
    elif operation == 'fcntl.ioctl':
        fcntl.ioctl = counting(operation, fcntl.ioctl)
    elif operation == 'open':
        # Only the job's files count: the harness opens its own as well.
        __builtin__.open = counting(operation, open, lambda path, *rest: path.startswith(ROOT))
    elif operation == '__import__':
        # The harness's own import of the module does not count.
        __builtin__.__import__ = counting(operation, __import__,
                                          lambda name, *rest: name != 'pelorim')
if 'sys.stdout' in OPERATIONS and CALLS[0] == 1:
    del sys.stdout
elif [operation for operation in OPERATIONS if operation.startswith('sys.stdout')]:
    sys.stdout = Stdout(sys.stdout)
'''

INJECTED_FAULT = "raise InjectedFault('%s call %d' % (operation, counted_calls[0]))"
INJECTED = '__prelude__.InjectedFault'


def wrapping_prelude(operations, calls, root, action=INJECTED_FAULT):
    """The prelude: `action` is one statement run with `operation` and `arguments` (the call's
    positional arguments) at hand, and errno, os, sys imported."""
    return WRAPPING % {'operations': tuple(operations), 'calls': tuple(calls), 'root': root,
                       'action': action}


# The host without hard links: os.link refuses with an errno that says so.
WITHOUT_HARD_LINKS = r'''
import errno, os

def link_refused(source, link_name):
    raise OSError(errno.%s, os.strerror(errno.%s))

os.link = link_refused
'''


def without_hard_links(errno_name='EPERM'):
    return WITHOUT_HARD_LINKS % (errno_name, errno_name)
