"""Host faults: every host operation the job uses fails at its k-th call.

    python2.7 tests/reliability/test_host_faults.py --module-dir DIR [unittest options]

Before the import, the child's prelude replaces one operation (os.path.join, os.path.exists,
the earlier-name checks' os.path.lexists, os.path.islink, os.path.isfile, os.stat and
os.path.samefile, os.listdir, shutil.copy, the built-in open, __builtin__.__import__,
sys.stdout's write and its lookup, or sys.stdout itself) with a wrapper that raises
InjectedFault on call k. Both the module and job/restore.py must then fail with that
exception, with one traceback entry at the statement that made the call, standing between the
importer's entries and the operation's own; the pictures handled before it are copied and
reported, nothing else is written, and the source folder is unchanged. One past the job's
last call, the job runs to its end. A real fault closes the table: a file-size limit makes a
copy fail half way.

Three fixtures: the first takes every operation through its pictures; the other two have an
earlier name for each thing that can stand in the target folder, in a separate target folder
and in an in-place run, and fail the operations of the earlier-name checks.
"""
import errno
import os
import shutil
import tempfile
import unittest

from suite import child_trouble, jobrun, main, options
from shared import LOST_STDOUT, outside, picture, within

INJECTED = '__prelude__.InjectedFault'
KEPT_IN_TARGET = {'keep.txt': 'was here before\n'}


class Finding(object):
    """What line 32's checks find at a picture's earlier name: the host operations they call,
    in order, and the words after "earlier name" in the line that refuses the picture (None:
    the copy goes ahead)."""

    def __init__(self, operations, refusal=None):
        self.operations, self.refusal = operations, refusal


NOT_PLAIN = 'in the target folder is not a plain file'
NOT_A_FILE_NAME = Finding([], 'is not a file name in the target folder')
FREE = Finding(['os.path.join', 'os.path.lexists'])
LINK = Finding(FREE.operations + ['os.path.islink'], NOT_PLAIN)
FOLDER = Finding(LINK.operations + ['os.path.isfile'], NOT_PLAIN)
HARD_LINK = Finding(FOLDER.operations + ['os.stat'], NOT_PLAIN)
PLAIN_FILE = Finding(HARD_LINK.operations + ['os.path.samefile'])
SOURCE_FILE = Finding(PLAIN_FILE.operations + ['os.path.join', 'os.path.exists',
                                               'os.path.samefile'],
                      'would replace a file of the source folder')
CHECK_OPERATIONS = sorted(set(SOURCE_FILE.operations))


class Picture(object):
    """A picture of the fixture: its name, its content, its earlier name in the rename file
    (None: not found there) and what the checks find at that earlier name."""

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


def fixture(pictures, others=None, target=KEPT_IN_TARGET):
    """The layout: the pictures and others in src, target as dst (None: no dst)."""
    records = ''.join('%s -> %s\n' % (p.earlier, p.name) for p in pictures if p.earlier)
    source = dict((p.name, p.content) for p in pictures)
    source.update(others or {})
    source['rename.txt'] = records + 'gone.jpg -> IMG_0.jpg\n'
    layout = {'src': source}
    if target is not None:
        layout['dst'] = dict(target)
    return layout


class Fixture(object):
    """A fixture of the table: its pictures, its layout, the folder the job restores into
    ('dst', or 'src' for an in-place run) and the operations its tests fail (None: all)."""

    def __init__(self, pictures, layout, target='dst', operations=None):
        self.pictures, self.layout, self.target = pictures, layout, target
        self.operations = operations


PICTURES = [Picture('IMG_1.jpg', picture('1'), 'one.jpg'),
            Picture('IMG_2.jpg', picture('2')),
            Picture('IMG_3.jpg', picture('3'), '../up.jpg', NOT_A_FILE_NAME),
            Picture('IMG_4.jpg', picture('4'), 'four.jpg')]
LAYOUT = fixture(PICTURES, {'notes.txt': 'not a picture\n'})
EVERY_OPERATION = Fixture(PICTURES, LAYOUT)

AT_EARLIER_NAMES = [Picture('IMG_1.jpg', picture('1'), 'new.jpg'),
                    Picture('IMG_2.jpg', picture('2'), 'old.jpg', PLAIN_FILE),
                    Picture('IMG_3.jpg', picture('3'), 'link.jpg', LINK),
                    Picture('IMG_4.jpg', picture('4'), 'folder.jpg', FOLDER),
                    Picture('IMG_5.jpg', picture('5'), 'linked.jpg', HARD_LINK)]
IN_TARGET = Fixture(AT_EARLIER_NAMES, fixture(
    AT_EARLIER_NAMES, {'notes.txt': 'not a picture\n'},
    dict(KEPT_IN_TARGET, **{'old.jpg': 'an older copy\n',
                            'link.jpg': jobrun.Symlink('../src/notes.txt'),
                            'folder.jpg': {}, 'linked.jpg': jobrun.HardLink('src/notes.txt')})),
    operations=CHECK_OPERATIONS)

RESTORED_BESIDE = [Picture('IMG_1.jpg', picture('1'), 'new.jpg'),
                   Picture('IMG_2.jpg', picture('2'), 'notes.txt', SOURCE_FILE),
                   Picture('IMG_3.jpg', picture('3'))]
IN_PLACE = Fixture(RESTORED_BESIDE, fixture(RESTORED_BESIDE, {'notes.txt': 'not a picture\n'},
                                            target=None),
                   target='src', operations=CHECK_OPERATIONS)


class Event(object):
    """One host operation of the job: its statement line, the bytes it writes to stdout when
    it succeeds, the picture it handles and whether that picture's copy is complete once it
    has succeeded, the files of the traceback entries that the failing operation adds after
    the job's own, and whether it comes after the text of a print (when the print statement
    has set the soft-space flag)."""

    def __init__(self, operation, line, output='', picture=None, completes_copy=False,
                 host_files=('<prelude>',), after_text=False):
        self.operation, self.line, self.output = operation, line, output
        self.picture, self.completes_copy = picture, completes_copy
        self.host_files = list(host_files)
        self.after_text = after_text


def print_events(line, text):
    """A print: the stream is fetched, then the text and the line end are each written with a
    fresh lookup of the stream's write."""
    return [Event('sys.stdout', line, host_files=()),
            Event('sys.stdout.write lookup', line), Event('sys.stdout.write', line, text),
            Event('sys.stdout.write lookup', line, after_text=True),
            Event('sys.stdout.write', line, '\n', after_text=True)]


def job_events(pictures, listing):
    """The host operations the job makes, in order, on the fixture as the folder lists it."""
    events = [Event('__import__', 1), Event('__import__', 2), Event('__import__', 3),
              Event('os.path.join', 13), Event('os.path.exists', 15), Event('open', 16),
              Event('os.listdir', 26)]
    by_name = dict((p.name, p) for p in pictures)
    selected = [by_name[name] for name in listing if name in by_name]
    for position, current in enumerate(selected, 1):
        text = current.line(position, len(selected))
        if current.earlier is None:
            events += print_events(40, text)
            continue
        events += [Event(operation, 32) for operation in current.finding.operations]
        if current.finding.refusal is not None:
            events += print_events(32, text)
        else:
            inside_copy = ('shutil.py', '<prelude>')
            events += [Event('os.path.join', 33), Event('os.path.join', 34),
                       Event('shutil.copy', 35, picture=current),
                       Event('open', 35, picture=current, host_files=inside_copy),
                       Event('open', 35, picture=current, completes_copy=True,
                             host_files=inside_copy)]
            events += print_events(37, text)
    return events


def effects(events):
    """(stdout, copied pictures) once all of these events have succeeded."""
    return (''.join(event.output for event in events),
            [event.picture for event in events if event.completes_copy])


def expected_outcome(events, operation, call):
    """(failing event or None, stdout, copied pictures) when operation fails at that call."""
    calls = [index for index, event in enumerate(events) if event.operation == operation]
    if len(calls) < call:
        return (None,) + effects(events)
    failing = calls[call - 1]
    return (events[failing],) + effects(events[:failing])


INJECT = r'''
import os, shutil, sys, __builtin__

class InjectedFault(Exception):
    pass

OPERATION, CALL, ROOT = %(operation)r, %(call)d, %(root)r
# The host's own modules call some of the replaced functions too (shutil.copy asks
# os.path.samefile and os.stat, os.path.isfile asks os.stat): those calls are not the job's.
HOST_MODULES = ('os', 'posixpath', 'genericpath', 'shutil')


def called_by_the_job(*arguments):
    return sys._getframe(2).f_globals.get('__name__') not in HOST_MODULES


def failing_on_call(function, counted=lambda *arguments: True):
    calls = [0]

    def wrapper(*arguments, **keywords):
        if counted(*arguments):
            calls[0] += 1
            if calls[0] == CALL:
                raise InjectedFault('%%s call %%d' %% (OPERATION, CALL))
        return function(*arguments, **keywords)
    return wrapper


class Stdout(object):
    """Writes through to the real stdout, counting the lookups of its write, the writes and
    the finished lines; loses itself as sys.stdout before the print number CALL."""

    def __init__(self, stream):
        self.stream = stream
        self.lookups = self.writes = self.lines = 0

    @property
    def write(self):
        self.lookups += 1
        if OPERATION == 'sys.stdout.write lookup' and self.lookups == CALL:
            raise InjectedFault('%%s call %%d' %% (OPERATION, CALL))
        return self.write_through

    def write_through(self, text):
        self.writes += 1
        if OPERATION == 'sys.stdout.write' and self.writes == CALL:
            raise InjectedFault('%%s call %%d' %% (OPERATION, CALL))
        self.stream.write(text)
        if text == '\n':
            self.lines += 1
            if OPERATION == 'sys.stdout' and self.lines == CALL - 1:
                del sys.stdout


if OPERATION.startswith('os.path.'):
    function = OPERATION[len('os.path.'):]
    setattr(os.path, function, failing_on_call(getattr(os.path, function), called_by_the_job))
elif OPERATION.startswith('os.'):
    function = OPERATION[len('os.'):]
    setattr(os, function, failing_on_call(getattr(os, function), called_by_the_job))
elif OPERATION == 'shutil.copy':
    shutil.copy = failing_on_call(shutil.copy)
elif OPERATION == 'open':
    # Only the job's files count: the harness opens its own as well.
    __builtin__.open = failing_on_call(open, lambda path, *rest: path.startswith(ROOT))
elif OPERATION == '__import__':
    # The harness's own import of the module does not count.
    __builtin__.__import__ = failing_on_call(__import__, lambda name, *rest: name != 'pelorim')
elif OPERATION == 'sys.stdout' and CALL == 1:
    del sys.stdout
else:
    sys.stdout = Stdout(sys.stdout)
'''

FILE_SIZE_LIMIT = 32768
LIMIT_FILE_SIZE = r'''
import resource, signal
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (%d, %d))
''' % (FILE_SIZE_LIMIT, FILE_SIZE_LIMIT)


def entry_files(entries):
    """The file names of traceback entries, each run of one file given once."""
    names = [os.path.basename(entry[0]) for entry in entries]
    return [name for index, name in enumerate(names) if index == 0 or names[index - 1] != name]


class FaultCheck(unittest.TestCase):
    maxDiff = None

    def run_on_fixture(self, layout, mode, prelude_for_root, target='dst'):
        root = tempfile.mkdtemp(prefix='pelorim-faults-')
        self.addCleanup(shutil.rmtree, root)
        jobrun.write_tree(root, layout)
        source = os.path.join(root, 'src')
        listing = os.listdir(source)
        before = jobrun.snapshot_tree(root)
        result = jobrun.run_job(mode, [source, os.path.join(root, target)],
                                module_dir=options.module_dir, prelude=prelude_for_root(root),
                                cwd=root)
        return root, listing, before, result

    def check_trees(self, label, root, before, copies, target='dst'):
        """The source folder and everything beside the target folder as they were; the
        target folder as it was plus copies ({target name: snapshot entry}). In an in-place
        run the target folder is the source folder: its entries stay, the copies join them."""
        after = jobrun.snapshot_tree(root)
        self.assertEqual(outside(after, target), outside(before, target),
                         '%s: the source folder or something beside the target changed'
                         % label)
        expected = dict((path, entry) for path, entry in before.items() if within(path, target))
        expected.update((target + '/' + name, entry) for name, entry in copies.items())
        found = dict((path, entry) for path, entry in after.items() if within(path, target))
        self.assertEqual(found, expected, '%s: target folder' % label)

    def check_failure(self, label, result, exception, message, event, importer_files):
        self.assertEqual((result.exception_type, result.exception_message),
                         (exception, message), '%s: exception\n%s' % (label, result.stderr))
        self.assertEqual(result.status, 1, '%s: exit status' % label)
        self.assertEqual(len(result.job_entries), 1,
                         '%s: job entries in %r' % (label, result.traceback))
        self.assertEqual(result.job_line, event.line, '%s: statement line' % label)
        position = result.traceback.index(result.job_entries[0])
        self.assertEqual(entry_files(result.traceback[:position]), importer_files,
                         '%s: entries before the job: %r' % (label, result.traceback))
        self.assertEqual(entry_files(result.traceback[position + 1:]), event.host_files,
                         '%s: entries after the job: %r' % (label, result.traceback))


class HostFaults(FaultCheck):
    """One test per fixture, operation and call; the methods are added below from the job's
    calls."""

    def check_fault(self, fixture, operation, call):
        for mode in ('module', 'script'):
            label = '%s fails at call %d [%s]' % (operation, call, mode)
            prelude = lambda root: INJECT % {'operation': operation, 'call': call, 'root': root}
            root, listing, before, result = self.run_on_fixture(fixture.layout, mode, prelude,
                                                                fixture.target)
            trouble = child_trouble(result.status, result.stderr)
            self.assertIsNone(trouble, '%s: %s' % (label, trouble))
            event, stdout, copied = expected_outcome(job_events(fixture.pictures, listing),
                                                     operation, call)
            if mode == 'script' and event is not None and event.after_text:
                # The twin's print statement set the soft-space flag after the text, and the
                # host writes the pending line end when it reports the exception; the
                # module's print leaves the flag cleared.
                stdout += '\n'
            self.assertEqual(result.stdout, stdout, '%s: stdout' % label)
            self.check_trees(label, root, before, dict(
                (p.earlier, jobrun.file_entry(p.content)) for p in copied), fixture.target)
            if event is None:
                self.assertEqual(result.exception_type, None, '%s:\n%s' % (label, result.stderr))
                self.assertEqual(result.status, 0, '%s: exit status' % label)
                continue
            # The harness imports the module through a replaced __import__ as well.
            importer = ['<string>', '<prelude>'] if (mode, operation) == (
                'module', '__import__') else ['<string>']
            if operation == 'sys.stdout':
                self.check_failure(label, result, 'RuntimeError', LOST_STDOUT, event, importer)
            else:
                self.check_failure(label, result, INJECTED, '%s call %d' % (operation, call),
                                   event, importer)


FIXTURES = [('', EVERY_OPERATION), ('in_target_', IN_TARGET), ('in_place_', IN_PLACE)]


def add_fault_tests():
    for prefix, fixture in FIXTURES:
        counts = {}
        for event in job_events(fixture.pictures, sorted(fixture.layout['src'])):
            if fixture.operations is None or event.operation in fixture.operations:
                counts[event.operation] = counts.get(event.operation, 0) + 1
        for operation, count in sorted(counts.items()):
            for call in range(1, count + 2):
                def test(self, fixture=fixture, operation=operation, call=call):
                    self.check_fault(fixture, operation, call)
                words = operation.replace('.', ' ').replace('_', ' ').split()
                test.__name__ = 'test_%s%s_call_%d' % (prefix, '_'.join(words), call)
                test.__doc__ = '%s fails at call %d' % (operation, call)
                setattr(HostFaults, test.__name__, test)


add_fault_tests()


class CopyFailsHalfWay(FaultCheck):
    """A file-size limit on the child: the write that crosses it fails with EFBIG (SIGXFSZ
    ignored), inside the copy of the large picture."""

    def test_copy_beyond_the_file_size_limit(self):
        large = Picture('IMG_9.jpg', picture('9' * (4 * FILE_SIZE_LIMIT)), 'nine.jpg')
        pictures = [Picture('IMG_1.jpg', picture('1'), 'one.jpg'),
                    Picture('IMG_2.jpg', picture('2')), large,
                    Picture('IMG_4.jpg', picture('4'), 'four.jpg')]
        for mode in ('module', 'script'):
            label = 'copy beyond the file-size limit [%s]' % mode
            root, listing, before, result = self.run_on_fixture(
                fixture(pictures), mode, lambda root: LIMIT_FILE_SIZE)
            trouble = child_trouble(result.status, result.stderr)
            self.assertIsNone(trouble, '%s: %s' % (label, trouble))
            events = job_events(pictures, listing)
            copy = [index for index, event in enumerate(events)
                    if (event.operation, event.picture) == ('shutil.copy', large)][0]
            stdout, copied = effects(events[:copy])
            self.assertEqual(result.stdout, stdout, '%s: stdout' % label)
            # The part written before the limit stays in the target folder.
            partial = large.content[:FILE_SIZE_LIMIT]
            copies = dict((p.earlier, jobrun.file_entry(p.content)) for p in copied)
            copies[large.earlier] = jobrun.file_entry(partial)
            self.check_trees(label, root, before, copies)
            self.check_failure(label, result, 'IOError',
                               '[Errno %d] %s' % (errno.EFBIG, os.strerror(errno.EFBIG)),
                               Event('shutil.copy', 35, host_files=['shutil.py']),
                               ['<string>'])


if __name__ == '__main__':
    main()
