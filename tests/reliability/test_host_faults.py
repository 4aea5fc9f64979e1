"""Host faults: every host operation the job uses fails at its k-th call.

    python2.7 tests/reliability/test_host_faults.py --module-dir DIR [unittest options]

Before the import, the child's prelude replaces one operation (os.path.join, os.path.exists,
the earlier-name checks' os.path.lexists, os.path.islink, os.path.isfile, os.path.samefile,
os.stat, os.open, os.fstat, os.read and os.close, os.listdir, the copy's os.open, os.fstat,
fcntl.ioctl, os.read, os.write, os.fchmod, os.utime, os.fsync, os.close, os.link, os.unlink
and os.rename, the built-in open, __builtin__.__import__ (the job's imports, fcntl's at the
first copy among them), sys.stdout's write and its lookup, or sys.stdout itself) with a
wrapper that raises InjectedFault on call k (host_calls.py). Both the module and job/restore.py must then fail
with that exception, with one traceback entry at the statement that made the call, standing
between the importer's entries and the operation's own; the pictures handled before it are
restored and reported, nothing else is written (no temporary of a copy is left), and the
source folder is unchanged. One past the job's last call, the job runs to its end. With
PELORIM_KEEP_GOING, each call fails again with an IOError of EFBIG: the job then either ends
as it does without keep-going, or gives the picture at hand its line (not restored, or refused
where the file at its earlier name could not be read) and restores all the others, with no
temporary left and no descriptor open, as the twin does.

Six fixtures: the first takes every operation through its pictures; the second has an
earlier name for each thing that can stand in the target folder, the third the same in an
in-place run, the fourth copies on a host without hard links, the fifth with copy2 (kept
times) and PELORIM_SYNC, block after block, and the sixth through an importer's own
shutil.copy (which the job calls by the temporary's name, as a wrapped shutil.copy is) with
PELORIM_SYNC; the last five fail the operations of lines 32 and 35. The host's own
shutil.copy is never wrapped but where the importer's copy is the case. A table then puts the host's own errors where the copy and
the comparison meet them, and a real fault closes it: a file-size limit stops a copy half way.
"""
import errno
import os
import re
import shutil
import tempfile
import unittest

from suite import child_trouble, jobrun, main, options, side_by_side
from shared import LOST_STDOUT, SYNCFS_ERRNO, outside, picture, within
from host_calls import (ANOTHER_FILE_REFUSAL, ANOTHER_SIZE, BLOCK_SIZE, FOLDER, HOST_COPY,
                        HOST_COPY2, IMPORTERS_COPY, IMPORTERS_COPY_PRELUDE, INJECTED,
                        KEEP_TIMES_PRELUDE, LINK, NOT_A_FILE_NAME, PRELUDES, SAME_FILE, Finding,
                        Picture, calls_of, effects, fixture, job_events, other_bytes,
                        outcome_of_failure, same_bytes, without_hard_links, wrapping_prelude,
                        TEMPORARY_PREFIX)

KEPT_IN_TARGET = {'keep.txt': 'was here before\n'}
NOTES = {'notes.txt': 'not a picture\n'}


SYNC = {'PELORIM_SYNC': '1'}
NO_SYNC = {'PELORIM_SYNC': None}


class Fixture(object):
    """A fixture of the table: its pictures, its layout, the folder the job restores into
    ('dst', or 'src' for an in-place run), the operations its tests fail (None: all), a
    prelude that comes before the failing wrapper, whether the host makes hard links, the copy
    that shutil.copy is (host_calls' HOST_COPY, HOST_COPY2, IMPORTERS_COPY; its prelude comes
    first) and whether PELORIM_SYNC is set."""

    def __init__(self, pictures, layout, target='dst', operations=None, prelude='',
                 hard_links=True, copy=HOST_COPY, sync=False):
        self.pictures, self.layout, self.target = pictures, layout, target
        self.operations, self.hard_links = operations, hard_links
        self.prelude = PRELUDES[copy] + prelude
        self.copy, self.sync = copy, sync

    def events(self, listing):
        return job_events(self.pictures, listing, self.hard_links, self.copy, self.sync)

    @property
    def environment(self):
        return SYNC if self.sync else NO_SYNC


CHECK_AND_COPY_OPERATIONS = ['os.path.join', 'os.path.lexists', 'os.path.islink',
                             'os.path.isfile', 'os.path.samefile', 'os.stat', 'os.open',
                             'os.fstat', 'fcntl.ioctl', 'os.read', 'os.write', 'os.fchmod',
                             'os.close', 'os.link', 'os.unlink']

PICTURES = [Picture('IMG_1.jpg', picture('1'), 'one.jpg'),
            Picture('IMG_2.jpg', picture('2')),
            Picture('IMG_3.jpg', picture('3'), '../up.jpg', NOT_A_FILE_NAME),
            Picture('IMG_4.jpg', picture('4'), 'four.jpg')]
EVERY_OPERATION = Fixture(PICTURES, fixture(PICTURES, NOTES, KEPT_IN_TARGET))

# Two blocks and a part of a third, so that the comparison goes block after block.
LARGE = picture('6' * (2 * BLOCK_SIZE + 100))
LARGE_OTHER_TAIL = LARGE[:BLOCK_SIZE + 10] + 'x' + LARGE[BLOCK_SIZE + 11:]
AT_EARLIER_NAMES = [Picture('IMG_1.jpg', picture('1'), 'new.jpg'),
                    Picture('IMG_2.jpg', picture('2'), 'same.jpg', same_bytes(len(picture('2')))),
                    Picture('IMG_3.jpg', picture('3'), 'linked.jpg', SAME_FILE),
                    Picture('IMG_4.jpg', picture('4'), 'old.jpg', ANOTHER_SIZE),
                    Picture('IMG_5.jpg', picture('5'), 'rival.jpg', other_bytes(1)),
                    Picture('IMG_6.jpg', LARGE, 'large.jpg', same_bytes(len(LARGE))),
                    Picture('IMG_7.jpg', LARGE, 'tail.jpg', other_bytes(2)),
                    Picture('IMG_8.jpg', picture('8'), 'link.jpg', LINK),
                    Picture('IMG_9.jpg', picture('9'), 'folder.jpg', FOLDER)]
IN_TARGET = Fixture(AT_EARLIER_NAMES, fixture(
    AT_EARLIER_NAMES, NOTES,
    dict(KEPT_IN_TARGET, **{'same.jpg': picture('2'),
                            'linked.jpg': jobrun.HardLink('src/IMG_3.jpg'),
                            'old.jpg': 'an older copy\n', 'rival.jpg': picture('R'),
                            'large.jpg': LARGE, 'tail.jpg': LARGE_OTHER_TAIL,
                            'link.jpg': jobrun.Symlink('../src/notes.txt'), 'folder.jpg': {}})),
    operations=CHECK_AND_COPY_OPERATIONS)

RESTORED_BESIDE = [Picture('IMG_1.jpg', picture('1'), 'new.jpg'),
                   Picture('X.jpg', picture('X'), 'X.jpg', SAME_FILE),
                   Picture('IMG_2.jpg', picture('2'), 'notes.txt', ANOTHER_SIZE),
                   Picture('IMG_3.jpg', picture('3'), 'rival.txt', other_bytes(1)),
                   Picture('IMG_4.jpg', picture('4'))]
IN_PLACE = Fixture(RESTORED_BESIDE, fixture(RESTORED_BESIDE, dict(NOTES, **{
    'rival.txt': picture('R')})), target='src', operations=CHECK_AND_COPY_OPERATIONS)

COPIED = [Picture('IMG_1.jpg', picture('1'), 'one.jpg'),
          Picture('IMG_2.jpg', picture('2'), 'two.jpg')]
WITHOUT_HARD_LINKS = Fixture(COPIED, fixture(COPIED, target={}), operations=[
    'os.path.join', 'os.open', 'os.close', 'os.link', 'os.path.lexists', 'os.rename'],
    prelude=without_hard_links(), hard_links=False)
COPIED_IN_BLOCKS = [Picture('IMG_1.jpg', LARGE, 'one.jpg'),
                    Picture('IMG_2.jpg', picture('2'), 'two.jpg')]
KEPT_TIMES_SYNCED = Fixture(COPIED_IN_BLOCKS, fixture(COPIED_IN_BLOCKS, target={}), operations=[
    '__import__', 'os.open', 'os.fstat', 'fcntl.ioctl', 'os.read', 'os.write', 'os.fchmod',
    'os.utime', 'os.fsync', 'os.close', 'os.link'], copy=HOST_COPY2, sync=True)
IMPORTERS_COPY_SYNCED = Fixture(COPIED, fixture(COPIED, target={}), operations=[
    'os.path.join', 'os.open', 'os.close', 'shutil.copy', 'open', 'os.fsync', 'os.link',
    'os.unlink'], copy=IMPORTERS_COPY, sync=True)


def expected_outcome(events, operation, call):
    """(failing event or None, stdout, copied pictures) when operation fails at that call."""
    calls = calls_of(events, [operation])
    if len(calls) < call:
        return (None,) + effects(events)[:2]
    failing = calls[call - 1]
    return (events[failing],) + outcome_of_failure(events, failing)


def entry_files(entries):
    """The file names of traceback entries, each run of one file given once."""
    names = [os.path.basename(entry[0]) for entry in entries]
    return [name for index, name in enumerate(names) if index == 0 or names[index - 1] != name]


class FaultCheck(unittest.TestCase):
    maxDiff = None
    longMessage = True

    def runs_on_fixture(self, layout, prelude_for_root, target='dst', env=NO_SYNC):
        """(mode, root, listing, tree before, result) of a run with the module and one with
        the twin, each on a fixture of its own, side by side; env as run_job takes it."""
        def run(mode):
            root = tempfile.mkdtemp(prefix='pelorim-faults-')
            self.addCleanup(shutil.rmtree, root)
            jobrun.write_tree(root, layout)
            source = os.path.join(root, 'src')
            listing = os.listdir(source)
            before = jobrun.snapshot_tree(root)
            return mode, root, listing, before, jobrun.run_job(
                mode, [source, os.path.join(root, target)], module_dir=options.module_dir,
                prelude=prelude_for_root(root), cwd=root, env=env)
        runs = side_by_side(run, ['module', 'script'])
        for mode, _, _, _, result in runs:
            trouble = child_trouble(result.status, result.stderr)
            self.assertIsNone(trouble, '[%s] %s' % (mode, trouble))
        return runs

    def check_trees(self, label, root, before, copies, target='dst', temporaries=()):
        """The source folder and everything beside the target folder as they were; the
        target folder as it was plus copies ({target name: snapshot entry}) and the
        temporaries left (their snapshot entries: their names are drawn at random). In an
        in-place run the target folder is the source folder: its entries stay, the copies
        join them."""
        after = jobrun.snapshot_tree(root)
        self.assertEqual(outside(after, target), outside(before, target),
                         '%s: the source folder or something beside the target changed'
                         % label)
        expected = dict((path, entry) for path, entry in before.items() if within(path, target))
        expected.update((target + '/' + name, entry) for name, entry in copies.items())
        found = dict((path, entry) for path, entry in after.items() if within(path, target))
        left = sorted(found.pop(path) for path in list(found)
                      if os.path.basename(path).startswith(TEMPORARY_PREFIX))
        self.assertEqual(found, expected, '%s: target folder' % label)
        self.assertEqual(left, sorted(temporaries), '%s: temporaries left' % label)

    def check_failure(self, label, result, exception, message, line, host_files,
                      importer_files=('<string>',)):
        """The exception (its message a pattern when `message` is compiled), the exit status,
        one job entry at `line`, the importer's entries before it and the host's after it."""
        found = (result.exception_type, result.exception_message)
        if hasattr(message, 'match'):
            self.assertTrue(result.exception_type == exception and
                            message.match(result.exception_message or ''),
                            '%s: exception %r, not %s %r\n%s' % (label, found, exception,
                                                                 message.pattern, result.stderr))
        else:
            self.assertEqual(found, (exception, message),
                             '%s: exception\n%s' % (label, result.stderr))
        self.assertEqual(result.status, 1, '%s: exit status' % label)
        self.assertEqual(len(result.job_entries), 1,
                         '%s: job entries in %r' % (label, result.traceback))
        self.assertEqual(result.job_line, line, '%s: statement line' % label)
        position = result.traceback.index(result.job_entries[0])
        self.assertEqual(entry_files(result.traceback[:position]), list(importer_files),
                         '%s: entries before the job: %r' % (label, result.traceback))
        self.assertEqual(entry_files(result.traceback[position + 1:]), list(host_files),
                         '%s: entries after the job: %r' % (label, result.traceback))


class HostFaults(FaultCheck):
    """One test per fixture, operation and call; the methods are added below from the job's
    calls."""

    def check_fault(self, fixture, operation, call):
        prelude = lambda root: fixture.prelude + wrapping_prelude([operation], [call], root)
        for mode, root, listing, before, result in self.runs_on_fixture(
                fixture.layout, prelude, fixture.target, fixture.environment):
            label = '%s fails at call %d [%s]' % (operation, call, mode)
            event, stdout, copied = expected_outcome(fixture.events(listing), operation, call)
            if mode == 'script' and event is not None and event.after_text:
                # The twin's print statement set the soft-space flag after the text, and the
                # host writes the pending line end when it reports the exception; the
                # module's print leaves the flag cleared.
                stdout += '\n'
            self.assertEqual(result.stdout, stdout, '%s: stdout' % label)
            # Once the earlier name is linked, the picture is restored: a failing unlink of the
            # temporary leaves it behind, a second name of the picture.
            left = [jobrun.file_entry(event.picture.content)] if (
                event is not None and event.operation == 'os.unlink') else []
            self.check_trees(label, root, before, dict(
                (p.earlier, jobrun.file_entry(p.content)) for p in copied), fixture.target,
                left)
            if event is None:
                self.assertEqual(result.exception_type, None, '%s:\n%s' % (label, result.stderr))
                self.assertEqual(result.status, 0, '%s: exit status' % label)
                continue
            # The harness imports the module through a replaced __import__ as well.
            importer = ['<string>', '<prelude>'] if (mode, operation) == (
                'module', '__import__') else ['<string>']
            if operation == 'sys.stdout':
                self.check_failure(label, result, 'RuntimeError', LOST_STDOUT, event.line,
                                   event.host_files, importer)
            else:
                self.check_failure(label, result, INJECTED, '%s call %d' % (operation, call),
                                   event.line, event.host_files, importer)


FIXTURES = [('', EVERY_OPERATION), ('in_target_', IN_TARGET), ('in_place_', IN_PLACE),
            ('without_hard_links_', WITHOUT_HARD_LINKS),
            ('kept_times_synced_', KEPT_TIMES_SYNCED),
            ('importers_copy_synced_', IMPORTERS_COPY_SYNCED)]


def add_fault_tests(cases, kept=lambda operation: True, said=''):
    """Adds to `cases` a test for each call of each operation that the fixtures make and
    `kept` keeps, and one for the call after the last."""
    for prefix, fixture in FIXTURES:
        counts = {}
        for event in fixture.events(sorted(fixture.layout['src'])):
            if ((fixture.operations is None or event.operation in fixture.operations) and
                    kept(event.operation)):
                counts[event.operation] = counts.get(event.operation, 0) + 1
        for operation, count in sorted(counts.items()):
            for call in range(1, count + 2):
                def test(self, fixture=fixture, operation=operation, call=call):
                    self.check_fault(fixture, operation, call)
                words = operation.replace('.', ' ').replace('_', ' ').split()
                test.__name__ = 'test_%s%s_call_%d' % (prefix, '_'.join(words), call)
                test.__doc__ = '%s fails at call %d%s' % (operation, call, said)
                setattr(cases, test.__name__, test)


add_fault_tests(HostFaults)

KEEP_GOING = {'PELORIM_KEEP_GOING': '1'}
# A size the target cannot take: the error of a picture's own that the job goes on past on
# every side of its copy, and one that ends the job where it hits the target folder itself.
# A failing close releases its descriptor all the same, as the kernel's does; a descriptor is
# no file name (the two runs number theirs differently).
KEPT_GOING_PAST = (
    "if operation == 'os.close':\n"
    "        os.closerange(arguments[0], arguments[0] + 1)\n"
    "    raise IOError(errno.EFBIG, os.strerror(errno.EFBIG),\n"
    "                  *[path for path in arguments[:1] if isinstance(path, str)])")
# Before the wrappers, so that its own calls are not the job's: the descriptors the child
# holds once the job is over, beyond those it held before, written to a file beside the tree.
LEFT_OPEN = r'''
import atexit, os

def open_descriptors(fstat=os.fstat):
    found = set()
    for number in range(3, 1024):
        try:
            fstat(number)
        except OSError:
            continue
        found.add(number)
    return found

def report_left_open(path=%r, before=open_descriptors(), write_to=open):
    left = sorted(open_descriptors() - before)
    with write_to(path, 'w') as report:
        report.write(' '.join(os.readlink('/proc/self/fd/%%d' %% number) for number in left))
atexit.register(report_left_open)
'''


TEMPORARY_NAME = re.compile(re.escape(TEMPORARY_PREFIX) + '[0-9a-f]{16}')


class HostFaultsKeepingGoing(FaultCheck):
    """The host faults again with PELORIM_KEEP_GOING, each an IOError of EFBIG: the job either
    ends as it ends without keep-going, or prints the failing picture's line (not restored,
    or refused where the file at its earlier name could not be read) in the place of the
    line it prints on success, and restores every other picture as the whole run does. The
    module and the twin agree, no temporary is left, and no descriptor stays open."""

    def check_fault(self, fixture, operation, call):
        def prelude(root):
            return (LEFT_OPEN % (root + '.open') + fixture.prelude +
                    wrapping_prelude([operation], [call], root, KEPT_GOING_PAST))
        env = dict(fixture.environment, **KEEP_GOING)
        runs = self.runs_on_fixture(fixture.layout, prelude, fixture.target, env)
        for mode, root, listing, before, result in runs:
            label = '%s fails at call %d, keeping going [%s]' % (operation, call, mode)
            with open(root + '.open') as report:
                self.assertEqual(report.read(), '', '%s: descriptors left open' % label)
            os.remove(root + '.open')
            events = fixture.events(listing)
            event, stdout, copied = expected_outcome(events, operation, call)
            if result.exception_type is not None:
                self.check_ended(label, result, event, stdout, copied, mode)
            else:
                stdout, copied = self.expected_going_on(label, result, events, stdout)
                self.assertEqual(result.stdout, stdout, '%s: stdout' % label)
            left = [jobrun.file_entry(event.picture.content)] if (
                result.exception_type is not None and event.operation == 'os.unlink') else []
            self.check_trees(label, root, before, dict(
                (p.earlier, jobrun.file_entry(p.content)) for p in copied), fixture.target,
                left)
        (_, module_root, _, _, module), (_, twin_root, _, _, twin) = runs

        def comparable(result, root, field):
            # The temporaries' names are drawn at random.
            return TEMPORARY_NAME.sub(TEMPORARY_PREFIX, str(getattr(result, field)).replace(
                root, '<root>'))
        for field in ('stdout', 'exception_type', 'exception_message', 'job_line'):
            self.assertEqual(
                comparable(module, module_root, field), comparable(twin, twin_root, field),
                '%s fails at call %d: module and twin disagree on %s' % (operation, call, field))

    def check_ended(self, label, result, event, stdout, copied, mode):
        """Ended as without keep-going: at the failing call's line, after the pictures
        before it."""
        self.assertIsNotNone(event, '%s: failed past the last call\n%s' % (label, result.stderr))
        if mode == 'script' and event.after_text:
            stdout += '\n'
        self.assertEqual(result.stdout, stdout, '%s: stdout' % label)
        self.assertIn(result.exception_type, ('IOError', 'OSError'), label)
        self.assertEqual(result.job_line, event.line, '%s: statement line' % label)

    def expected_going_on(self, label, result, events, stdout_before):
        """(stdout, pictures copied) of a job that went on: the whole run's, but for the
        picture it failed on, whose line the job's own stands for and which is not copied."""
        whole_stdout, whole_copied, _ = effects(events)
        expected = whole_stdout.splitlines(True)
        failed_at = len(stdout_before.splitlines())
        found = result.stdout.splitlines(True)
        if found == expected:
            return whole_stdout, whole_copied
        self.assertEqual(len(found), len(expected), '%s: stdout\n%s' % (label, result.stdout))
        line = found[failed_at]
        prefix = expected[failed_at].split(' ', 1)[0]
        self.assertTrue(re.match(r'^%s \S+: (not restored: |earlier name %s: )' % (
            re.escape(prefix), ANOTHER_FILE_REFUSAL), line), '%s: line %r' % (label, line))
        current = line.split(' ')[1].rstrip(':')
        expected[failed_at] = line
        return ''.join(expected), [p for p in whole_copied if p.name != current]


add_fault_tests(HostFaultsKeepingGoing, lambda operation: not operation.startswith('sys.stdout'),
                ', keeping going')


def host_error(kind, errno_name, filename=True):
    """The wrapper's action: the host's error of that kind, with the call's first argument as
    its filename."""
    return 'raise %s(errno.%s, os.strerror(errno.%s)%s)' % (
        kind, errno_name, errno_name, ', arguments[0]' if filename else '')


def error_text(errno_name, filename_field):
    """An EnvironmentError's text with the filename field of the failing case ({to_jpg},
    {from_jpg} or {temporary}; None: no filename)."""
    code = getattr(errno, errno_name)
    text = '[Errno %d] %s' % (code, os.strerror(code))
    return text + ': %r' % filename_field if filename_field else text


# A writer beside the job makes the earlier name between the job's checks and its os.link.
ANOTHER_WRITER = r'''
import os
link_of_the_host = os.link

def another_writer_first(source, link_name):
    written = os.open(link_name, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0644)
    os.write(written, 'written beside the job\n')
    os.close(written)
    return link_of_the_host(source, link_name)

os.link = another_writer_first
'''
BESIDE = jobrun.file_entry('written beside the job\n')


class Environment(dict):
    """A part of a case's preludes that is the child's environment instead."""


SYNCED = Environment(SYNC)
WITHOUT_SYNCFS = Environment({SYNCFS_ERRNO: str(errno.ENOSYS)})


class Case(object):
    """A host error at a named call: the pictures (each Finding as the case leaves it), the
    target folder, the prelude's parts (source, or the operations, calls and action of a
    wrapping prelude, or an Environment for the child), the picture whose statement fails (None: the job ends; FIRST: the first
    in the listing), the exception's type and text (filename fields filled in for that
    picture), the statement line, the files of the entries the failure leaves after the job's,
    what else the target folder then holds, and whether the failing picture's temporary stays
    (once linked, a temporary whose unlink fails is a second name of the restored picture)."""

    def __init__(self, name, pictures, target, preludes, failing=None, exception=None,
                 text=None, line=None, host_files=(), created=None, leaves_temporary=False):
        self.name, self.pictures, self.target, self.preludes = name, pictures, target, preludes
        self.failing, self.exception, self.text, self.line = failing, exception, text, line
        self.host_files, self.created = list(host_files), created or {}
        self.leaves_temporary = leaves_temporary


FIRST = object()
IN_IMPORTERS_COPY = ['<prelude>', 'shutil.py', '<prelude>']
TEMPORARY_MARK = '<temporary>'
REFUSED = Finding([], ANOTHER_FILE_REFUSAL)
SAME = [Picture('IMG_1.jpg', picture('1'), 'same.jpg', REFUSED), Picture('IMG_2.jpg', picture('2'))]
SAME_TARGET = {'same.jpg': picture('1')}
ERROR_CASES = [Case(*arguments) for arguments in [
    # Making the temporary, linking it and renaming it: the host's OSError becomes the IOError
    # that opening the earlier name would raise.
    ('temporary_not_made', COPIED, {}, [(['os.open'], [1], host_error('OSError', 'EACCES'))],
     FIRST, 'IOError', error_text('EACCES', '{to_jpg}'), 35),
    ('temporary_not_closed_for_an_importers_copy', COPIED, {},
     [IMPORTERS_COPY_PRELUDE, (['os.close'], [1], host_error('OSError', 'EIO', False))],
     FIRST, 'IOError', error_text('EIO', '{to_jpg}'), 35),
    ('link_refused', COPIED, {}, [(['os.link'], [1], host_error('OSError', 'EACCES'))],
     FIRST, 'IOError', error_text('EACCES', '{to_jpg}'), 35),
    ('link_finds_the_name_taken', COPIED, {}, [(['os.link'], [1],
                                                host_error('OSError', 'EEXIST'))],
     FIRST, 'IOError', error_text('EEXIST', '{to_jpg}'), 35),
    ('rename_refused', COPIED, {}, [without_hard_links(),
                                    (['os.rename'], [1], host_error('OSError', 'EACCES'))],
     FIRST, 'IOError', error_text('EACCES', '{to_jpg}'), 35),
    # Another writer takes the earlier name first: it is neither replaced nor removed.
    ('another_writer_takes_the_name', COPIED, {}, [ANOTHER_WRITER],
     FIRST, 'IOError', error_text('EEXIST', '{to_jpg}'), 35, (), {FIRST: BESIDE}),
    ('another_writer_takes_the_name_without_hard_links', COPIED, {},
     [without_hard_links(), ANOTHER_WRITER],
     FIRST, 'IOError', error_text('EEXIST', '{to_jpg}'), 35, (), {FIRST: BESIDE}),
    # Inside an importer's copy the temporary's name in an error is the earlier name's.
    ('temporary_not_opened_by_an_importers_copy', COPIED, {},
     [IMPORTERS_COPY_PRELUDE, (['open'], [3], host_error('IOError', 'ENOSPC'))],
     FIRST, 'IOError', error_text('ENOSPC', '{to_jpg}'), 35, IN_IMPORTERS_COPY),
    ('picture_not_opened_by_an_importers_copy', COPIED, {},
     [IMPORTERS_COPY_PRELUDE, (['open'], [2], host_error('IOError', 'EACCES'))],
     FIRST, 'IOError', error_text('EACCES', '{from_jpg}'), 35, IN_IMPORTERS_COPY),
    ('interrupted_inside_an_importers_copy', COPIED, {},
     [IMPORTERS_COPY_PRELUDE, (['open'], [3], 'raise KeyboardInterrupt')],
     FIRST, 'KeyboardInterrupt', '', 35, IN_IMPORTERS_COPY),
    # Durable copies wait in a batch, synced once as the loop ends (line 30): a failing sync
    # ends the job, naming the target folder. Without the system's syncfs each temporary is
    # opened again, fsync'ed and closed, and a failure of that names the earlier path. No copy
    # of the batch gets its name, and none leaves its temporary.
    ('batch_not_synced', COPIED, {}, [SYNCED, Environment({SYNCFS_ERRNO: str(errno.EIO)})],
     FIRST, 'IOError', error_text('EIO', '{to_dir}'), 30),
    ('temporary_not_opened_again_to_sync', COPIED, {},
     [SYNCED, WITHOUT_SYNCFS, IMPORTERS_COPY_PRELUDE,
      (['os.open'], [4], host_error('OSError', 'EACCES'))],
     FIRST, 'IOError', error_text('EACCES', '{to_jpg}'), 30),
    ('temporary_not_synced_by_name', COPIED, {},
     [SYNCED, WITHOUT_SYNCFS, IMPORTERS_COPY_PRELUDE,
      (['os.fsync'], [1], host_error('OSError', 'EIO', False))],
     FIRST, 'IOError', error_text('EIO', '{to_jpg}'), 30),
    ('temporary_opened_to_sync_not_closed', COPIED, {},
     [SYNCED, WITHOUT_SYNCFS, IMPORTERS_COPY_PRELUDE,
      (['os.close'], [3], host_error('OSError', 'EIO', False))],
     FIRST, 'IOError', error_text('EIO', '{to_jpg}'), 30),
    # The host's own copy, through the temporary's descriptor: the picture's errors name the
    # picture, the temporary's the earlier name, whatever name the host gave them.
    ('picture_not_opened_for_the_copy', COPIED, {}, [(['os.open'], [2],
                                                     host_error('OSError', 'EACCES'))],
     FIRST, 'IOError', error_text('EACCES', '{from_jpg}'), 35),
    ('picture_not_fstated_for_the_copy', COPIED, {}, [(['os.fstat'], [1],
                                                      host_error('OSError', 'EIO', False))],
     FIRST, 'IOError', error_text('EIO', '{from_jpg}'), 35),
    ('picture_not_read_for_the_copy', COPIED, {}, [(['os.read'], [1],
                                                   host_error('OSError', 'EIO', False))],
     FIRST, 'IOError', error_text('EIO', '{from_jpg}'), 35),
    ('picture_not_closed_after_the_copy', COPIED, {}, [(['os.close'], [1],
                                                       host_error('OSError', 'EIO', False))],
     FIRST, 'IOError', error_text('EIO', '{from_jpg}'), 35),
    ('temporary_not_written', COPIED, {}, [(['os.write'], [1],
                                           host_error('OSError', 'ENOSPC', False))],
     FIRST, 'IOError', error_text('ENOSPC', '{to_jpg}'), 35),
    ('temporary_mode_not_set', COPIED, {}, [(['os.fchmod'], [1],
                                             host_error('OSError', 'EPERM', False))],
     FIRST, 'IOError', error_text('EPERM', '{to_jpg}'), 35),
    ('temporary_times_not_set', COPIED, {}, [KEEP_TIMES_PRELUDE, (['os.utime'], [1],
                                                                  host_error('OSError', 'EPERM'))],
     FIRST, 'IOError', error_text('EPERM', '{to_jpg}'), 35),
    ('temporary_not_closed_after_the_copy', COPIED, {}, [(['os.close'], [2],
                                                          host_error('OSError', 'EIO', False))],
     FIRST, 'IOError', error_text('EIO', '{to_jpg}'), 35),
    ('interrupted_between_blocks', COPIED, {}, [(['os.read'], [1], 'raise KeyboardInterrupt')],
     FIRST, 'KeyboardInterrupt', '', 35, ['<prelude>']),
    # Ctrl-C as the second copy of a batch begins: the first copy's temporary goes too, and
    # its picture gets no line.
    ('interrupted_inside_a_batch', COPIED, {},
     [SYNCED, (['os.open'], [2], 'raise KeyboardInterrupt')],
     FIRST, 'KeyboardInterrupt', '', 35, ['<prelude>']),
    # The earlier name is linked whole; only the temporary's unlink fails, and the temporary
    # stays beside the restored picture, a second name of it.
    ('temporary_not_unlinked', COPIED, {}, [(['os.unlink'], [1],
                                             host_error('OSError', 'EACCES'))],
     FIRST, 'OSError', error_text('EACCES', '{temporary}'), 35, ['<prelude>'],
     {FIRST: 'restored'}, True),
    # A temporary's name that is taken is drawn again, five times at most.
    ('temporary_name_taken_four_times', COPIED, {}, [(['os.open'], [1, 2, 3, 4],
                                                      host_error('OSError', 'EEXIST'))]),
    ('temporary_name_taken_five_times', COPIED, {}, [(['os.open'], [1, 2, 3, 4, 5],
                                                      host_error('OSError', 'EEXIST'))],
     FIRST, 'IOError', error_text('EEXIST', '{to_jpg}'), 35),
    # A host without hard links renames the temporary to the earlier name.
    ('without_hard_links_eperm', COPIED, {}, [without_hard_links('EPERM')]),
    ('without_hard_links_eopnotsupp', COPIED, {}, [without_hard_links('EOPNOTSUPP')]),
    ('without_hard_links_enosys', COPIED, {}, [without_hard_links('ENOSYS')]),
    # Comparing a file of the same size: the target's errors refuse the picture, the
    # picture's fail line 32.
    ('target_not_opened', SAME, SAME_TARGET, [(['os.open'], [2],
                                               host_error('OSError', 'EACCES'))]),
    ('target_not_fstated', SAME, SAME_TARGET, [(['os.fstat'], [2],
                                                host_error('OSError', 'EIO', False))]),
    ('target_not_read', SAME, SAME_TARGET, [(['os.read'], [2],
                                             host_error('OSError', 'EIO', False))]),
    ('picture_not_stated', SAME, SAME_TARGET, [(['os.stat'], [1],
                                                host_error('OSError', 'EACCES'))],
     'IMG_1.jpg', 'OSError', error_text('EACCES', '{from_jpg}'), 32, ['<prelude>']),
    ('picture_not_opened', SAME, SAME_TARGET, [(['os.open'], [1],
                                                host_error('OSError', 'EACCES'))],
     'IMG_1.jpg', 'OSError', error_text('EACCES', '{from_jpg}'), 32, ['<prelude>']),
    ('picture_not_read', SAME, SAME_TARGET, [(['os.read'], [1],
                                              host_error('OSError', 'EIO', False))],
     'IMG_1.jpg', 'OSError', error_text('EIO', None), 32, ['<prelude>']),
]]


class HostErrors(FaultCheck):
    """One test per case of ERROR_CASES, each with the module and the twin."""

    def check_case(self, case):
        def prelude(root):
            return ''.join(part if isinstance(part, str) else
                           wrapping_prelude(part[0], part[1], root, part[2])
                           for part in case.preludes if not isinstance(part, Environment))
        env = dict(NO_SYNC)
        for part in case.preludes:
            if isinstance(part, Environment):
                env.update(part)
        layout = fixture(case.pictures, target=case.target)
        for mode, root, listing, before, result in self.runs_on_fixture(layout, prelude,
                                                                        env=env):
            label = '%s [%s]' % (case.name, mode)
            by_name = dict((p.name, p) for p in case.pictures)
            selected = [by_name[name] for name in listing if name in by_name]
            failing = selected[0] if case.failing is FIRST else by_name.get(case.failing)
            handled = selected[:selected.index(failing)] if failing else selected
            self.assertEqual(result.stdout, ''.join(
                p.line(position, len(selected)) + '\n'
                for position, p in enumerate(handled, 1)), '%s: stdout' % label)
            copies = dict((p.earlier, jobrun.file_entry(p.content)) for p in handled
                          if p.restored and p.earlier not in case.target)
            for which, entry in case.created.items():
                made = failing if which is FIRST else by_name[which]
                copies[made.earlier] = (jobrun.file_entry(made.content) if entry == 'restored'
                                        else entry)
            self.check_trees(label, root, before, copies, temporaries=[
                jobrun.file_entry(failing.content)] if case.leaves_temporary else [])
            if failing is None:
                self.assertEqual((result.status, result.exception_type), (0, None),
                                 '%s:\n%s' % (label, result.stderr))
                continue
            text = case.text.format(to_dir=os.path.join(root, 'dst'),
                                    to_jpg=os.path.join(root, 'dst', failing.earlier),
                                    from_jpg=os.path.join(root, 'src', failing.name),
                                    temporary=TEMPORARY_MARK)
            if TEMPORARY_MARK in text:
                # The temporary's name is drawn at random: its text is a pattern.
                start, end = text.split(repr(TEMPORARY_MARK))
                text = re.compile(re.escape(start + "'" + os.path.join(root, 'dst', '')) +
                                  r'\.pelorim-[0-9a-f]{16}' + re.escape("'" + end) + '$')
            self.check_failure(label, result, case.exception, text, case.line, case.host_files)


def add_error_tests():
    for case in ERROR_CASES:
        def test(self, case=case):
            self.check_case(case)
        test.__name__ = 'test_' + case.name
        setattr(HostErrors, test.__name__, test)


add_error_tests()


FILE_SIZE_LIMIT = 32768
LIMIT_FILE_SIZE = r'''
import resource, signal
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (%d, %d))
''' % (FILE_SIZE_LIMIT, FILE_SIZE_LIMIT)


class CopyFailsHalfWay(FaultCheck):
    """A file-size limit on the child: the write that crosses it fails with EFBIG (SIGXFSZ
    ignored), inside the copy of the large picture; by the job's own copy and by an
    importer's."""

    def check_copy_beyond_the_limit(self, copy, message, host_files):
        large = Picture('IMG_9.jpg', picture('9' * (4 * FILE_SIZE_LIMIT)), 'nine.jpg')
        pictures = [Picture('IMG_1.jpg', picture('1'), 'one.jpg'),
                    Picture('IMG_2.jpg', picture('2')), large,
                    Picture('IMG_4.jpg', picture('4'), 'four.jpg')]
        for mode, root, listing, before, result in self.runs_on_fixture(
                fixture(pictures, target={}), lambda root: PRELUDES[copy] + LIMIT_FILE_SIZE):
            label = 'copy beyond the file-size limit [%s]' % mode
            events = job_events(pictures, listing, copy=copy)
            copy_start = [index for index, event in enumerate(events)
                          if event.picture is large][0]
            stdout, copied, _ = effects(events[:copy_start])
            self.assertEqual(result.stdout, stdout, '%s: stdout' % label)
            # Neither the part written before the limit nor the temporary that held it stays.
            self.check_trees(label, root, before, dict(
                (p.earlier, jobrun.file_entry(p.content)) for p in copied))
            self.check_failure(label, result, 'IOError', message.format(
                to_jpg=os.path.join(root, 'dst', large.earlier)), 35, host_files)

    def check_copy_beyond_the_limit_keeping_going(self, copy, words):
        """With PELORIM_KEEP_GOING, the large picture gets its line, nothing of its copy stays,
        and the pictures after it are restored."""
        large = Picture('IMG_9.jpg', picture('9' * (4 * FILE_SIZE_LIMIT)), 'nine.jpg')
        pictures = [Picture('IMG_1.jpg', picture('1'), 'one.jpg'), large,
                    Picture('IMG_4.jpg', picture('4'), 'four.jpg')]
        for mode, root, listing, before, result in self.runs_on_fixture(
                fixture(pictures, target={}), lambda root: PRELUDES[copy] + LIMIT_FILE_SIZE,
                env=dict(NO_SYNC, **KEEP_GOING)):
            label = 'copy beyond the file-size limit, keeping going [%s]' % mode
            stdout, copied, _ = effects(job_events(pictures, listing, copy=copy))
            position = [name for name in listing if name.endswith('.jpg')].index(large.name)
            lines = stdout.splitlines(True)
            lines[position] = '%d/%d IMG_9.jpg: not restored: %s\n' % (
                position + 1, len(lines), words.format(to_jpg=os.path.join(root, 'dst',
                                                                           large.earlier)))
            self.assertEqual((result.exception_type, result.stdout), (None, ''.join(lines)),
                             '%s\n%s' % (label, result.stderr))
            self.check_trees(label, root, before, dict(
                (p.earlier, jobrun.file_entry(p.content)) for p in copied if p is not large))

    def test_by_the_jobs_own_copy_keeping_going(self):
        self.check_copy_beyond_the_limit_keeping_going(HOST_COPY, 'File too large: {to_jpg}')

    def test_by_an_importers_copy_keeping_going(self):
        # An error that names no file is the copy's, whose size the target cannot take.
        self.check_copy_beyond_the_limit_keeping_going(IMPORTERS_COPY, 'File too large')

    def test_by_the_jobs_own_copy(self):
        # The write through the temporary's descriptor names the earlier name.
        self.check_copy_beyond_the_limit(HOST_COPY, error_text('EFBIG', '{to_jpg}'), [])

    def test_by_an_importers_copy(self):
        # A write's error inside shutil names no file, so it has no temporary's name to be
        # renamed.
        self.check_copy_beyond_the_limit(IMPORTERS_COPY, error_text('EFBIG', None),
                                         ['<prelude>', 'shutil.py'])


if __name__ == '__main__':
    main()
