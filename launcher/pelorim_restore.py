"""The pelorim-restore command: restores the earlier names of a folder of JPEG pictures.

    pelorim-restore [-n] [-p] [-i] [-q] [--no-sync] [--traceback] SRC DST [RENAME_FILE]
    python2.7 -m pelorim_restore [OPTIONS] SRC DST [RENAME_FILE]

It checks its arguments (a mistake is one line on stderr and status 2, and nothing is done),
notes on stderr what would otherwise make nothing happen, then runs the restore job, which is
the import of the pelorim extension module, with sys.argv holding the program and the given
arguments. The restore is durable unless --no-sync says otherwise: the job is asked (through
PELORIM_SYNC) to put each copy on the disk before it gets its earlier name, and the target
folder itself is synced once the job has copied anything. A failure that names a folder, a
file or the disk ends it with one line on stderr and status 1; Ctrl-C ends it by SIGINT and a
closed output by SIGPIPE, as other Unix tools end. After the job, however it ended, one line on
stderr sums up what it did (-q drops it and the notes).
"""
import argparse
import collections
import functools
import os
import shutil
import signal
import sys

import pelorim_dry_run

# The one place of the package's version: setup.py reads it from here.
__version__ = '1.0'

NAME = 'pelorim-restore'
DEFAULT_RENAME_FILE = 'rename.txt'
# Set for the job, each copy reaches the disk before it gets its earlier name.
SYNC_VARIABLE = 'PELORIM_SYNC'
SEPARATOR = ' -> '
UTF16_MARKS = ('\xff\xfe', '\xfe\xff')
READ_BLOCK = 1 << 16
# Asks the job to restore .jpg and .jpeg in any case.
ANY_CASE_VARIABLE = 'PELORIM_ANY_CASE'

DESCRIPTION = """\
Restores the earlier names of the JPEG pictures in SRC. The rename file
(RENAME_FILE, read from SRC; rename.txt there by default) holds one line per
renamed picture, "earlier name -> current name". Every picture of SRC whose name
ends in .jpg, in lower case, and which the rename file knows is copied into DST
under its earlier name; names ending in .JPG, .jpeg or any other spelling are
left alone, unless -i is given. Nothing in SRC is changed, and a restore only
ever adds whole files to DST: it never replaces or changes what stands there."""

EPILOG = """\
Each picture gets one line on stdout:
  3/12 IMG_0001.jpg                   -> beach.jpg
      restored as DST/beach.jpg: copied, or found already restored (DST/beach.jpg
      is the picture itself or holds the same bytes), and then left as it is
  4/12 IMG_0002.jpg: not found in rename file.
      no line of the rename file names this picture
  5/12 IMG_0003.jpg: earlier name is not a file name in the target folder: ../x
      refused: the earlier name is empty, . or .., or holds a /; mend that line
      of the rename file
  6/12 IMG_0004.jpg: earlier name in the target folder is not a plain file: x.jpg
      refused: a folder or a link stands at DST/x.jpg; move it out of the way
  7/12 IMG_0005.jpg: earlier name in the target folder holds another file: x.jpg
      refused: DST/x.jpg is another file, for instance one that an earlier
      picture of the same run was restored as, or a copy of the picture as it was
      before it changed; to restore again after changing pictures, empty DST
A refused picture is not copied, and the restore goes on with the next one.
A last line on stderr sums up, also after a failure or Ctrl-C:
  pelorim-restore: 5 copied, 1 there already, 1 refused (holds another file),
  2 not in the rename file, into DST/
Notes before the restore (each "note: ...") say where the rename file or SRC
cannot give what was meant: another encoding than UTF-8, blanks at the ends of
names, names with folders, no picture in SRC, folders given the wrong way round.

A restore can be cut at any moment and run again. Each copy is written under a
temporary name, .pelorim- and 16 hex digits, and given its earlier name only
when it is whole. After Ctrl-C, DST holds whole restored pictures only; a run
that was killed may leave that one temporary file, which can be deleted.
Running the same restore again finishes it: restored pictures get their line
again and are not written again.

A restore survives a power cut: each copy is on the disk before it gets its
earlier name, and DST's names are on the disk when the command ends. After a
cut, DST holds whole pictures under earlier names, perhaps one .pelorim-
temporary, and the last names may be missing: run the restore again. That costs
about a millisecond a picture on a fast disk, more on a slow one. --no-sync
leaves the writing to the system: faster for many small pictures, but after a
power cut an earlier name may hold an empty or short file, which a second run
refuses ("holds another file"); find them with find DST -type f -empty and
delete them before running again.

On XFS, btrfs and other file systems that can share a file's blocks, each copy
is a clone of its picture: it takes no room until one of them is changed.

One gap remains, where others can write into DST: on a file system without
hard links the copy is renamed to its earlier name, which replaces a file that
appeared there after the check.

A dry run (-n) checks and prints what the restore would check and print, and
writes nothing, not even a temporary file. It fails where the restore would
fail on a picture that is missing, unreadable or a folder, on a target folder
that is missing, read-only or without write permission, and on an earlier name
too long for the file system, and on a picture that is a named pipe or a
device. It foresees what an earlier copy of the same run changes: of two
pictures with the same earlier name, the restore copies the first and refuses
the second (holds another file) unless it holds the same bytes, and so does the
dry run. It cannot foresee a full disk.

Exit status: 0 when every picture got its line, 1 when a folder, a file or the
disk failed (one line on stderr says which, --traceback shows the details) or
the pelorim module is not installed, 2 for a usage error or an argument that
cannot be used. Ctrl-C ends the command by SIGINT, a closed output (| head) by
SIGPIPE."""

# The options, none of which takes a value: (option strings, destination, help).
FLAGS = [
    (('-n', '--dry-run'), 'dry_run', 'print what the restore would print, and write nothing'),
    (('-p', '--keep-times'), 'keep_times',
     "give each copy the picture's modification and access times, as cp -p does"),
    (('-i', '--any-case'), 'any_case',
     'restore names ending in .jpg or .jpeg in any case too (DSC_0001.JPG, beach.jpeg)'),
    (('-q', '--quiet'), 'quiet', 'print neither the notes before the restore nor its summary'),
    (('--no-sync',), 'no_sync',
     "don't wait for each copy to reach the disk: faster for many small pictures, but a "
     "power cut can leave empty files under earlier names"),
    (('--traceback',), 'traceback', 'on a failure, show the whole traceback instead of one line'),
]
HELP_OPTIONS = ('-h', '--help')
VERSION_OPTION = '--version'
OPTION_STRINGS = frozenset(sum([list(strings) for strings, _, _ in FLAGS], []) +
                           list(HELP_OPTIONS) + [VERSION_OPTION])


class PrintVersion(argparse.Action):
    """--version on stdout with status 0; the argparse of Python 2.7 prints it on stderr."""

    def __init__(self, option_strings, dest, **kwargs):
        super(PrintVersion, self).__init__(option_strings, dest, nargs=0,
                                           default=argparse.SUPPRESS,
                                           help="print pelorim's version and exit")

    def __call__(self, parser, namespace, values, option_string=None):
        sys.stdout.write('pelorim %s\n' % __version__)
        parser.exit()


def make_parser(prog=None):
    parser = argparse.ArgumentParser(prog=prog, description=DESCRIPTION, epilog=EPILOG,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    for strings, dest, text in FLAGS:
        parser.add_argument(*strings, dest=dest, action='store_true', help=text)
    parser.add_argument(VERSION_OPTION, action=PrintVersion)
    parser.add_argument('source', metavar='SRC', help='the folder of pictures')
    parser.add_argument('target', metavar='DST', help='the existing folder the copies go into')
    parser.add_argument('rename_file', metavar='RENAME_FILE', nargs='?',
                        help='the rename file, read from SRC (default: %s)' % DEFAULT_RENAME_FILE)
    return parser


def is_option(arg):
    if arg in OPTION_STRINGS:
        return True
    # Short options can be given together, as in -np.
    return not arg.startswith('--') and all('-' + letter in OPTION_STRINGS for letter in arg[1:])


def dash_argument(args):
    """The first argument before '--' that begins with a dash and is no option, or None.
    argparse would take it for an unknown option, or -photos for -p followed by -h."""
    for arg in args:
        if arg == '--':
            return None
        if arg.startswith('-') and arg != '-' and not is_option(arg):
            return arg
    return None


def say(line):
    sys.stderr.write(line + '\n')


def as_bytes(text):
    """A file name or message as the bytes a terminal shows, not as its repr."""
    if isinstance(text, unicode):
        return text.encode(sys.getfilesystemencoding() or 'utf-8', 'replace')
    return str(text)


def folder_problem(role, path, hint=''):
    if not path:
        return 'the %s folder is an empty argument' % role
    if not os.path.exists(path):
        return 'no %s folder: %s%s' % (role, path, hint)
    if not os.path.isdir(path):
        return 'the %s is not a folder: %s' % (role, path)
    return None


def missing_rename_file_hint(options):
    if options.rename_file is None:
        if os.path.exists(os.path.join(options.target, DEFAULT_RENAME_FILE)):
            return ' (the target folder holds one: name the source folder first)'
        return ' (name one as the third argument)'
    if not os.path.isabs(options.rename_file):
        return (' (a third argument is read from the source folder; name a file elsewhere by '
                'its full path)')
    return ''


RenameFileScan = collections.namedtuple(
    'RenameFileScan', 'utf16 holds_separator unmarked_utf16 not_utf8 blanks folders')
# The first line that is not UTF-8, and whether it reads as Latin-1 text.
NotUtf8 = collections.namedtuple('NotUtf8', 'line latin1')
# Lines of one kind: how many, and the first one's number.
Lines = collections.namedtuple('Lines', 'count first')

# The line checks read this much of a rename file: they are hints, and a log of millions of
# records should not be read a second time at the speed of Python.
CHECKED_BYTES = 4 << 20
BLANKS = ' \t'
# Where a blank stands at the end of a record's name: before or after the separator, before
# the line end (the current name's end), after the line start (the earlier name's start).
BLANK_PLACES = tuple(place for blank in BLANKS
                     for place in (blank + SEPARATOR, SEPARATOR + blank, blank + '\n',
                                   blank + '\r\n', '\n' + blank))
FOLDER_SIGNS = ('/', '\\')


def looks_like_utf16(block):
    """Every second byte zero, as UTF-16 text in the Latin alphabets has without its mark."""
    pairs = len(block) // 2
    if pairs < 2:
        return False
    zeros = sorted((block[0::2].count('\0'), block[1::2].count('\0')))
    return zeros[1] * 2 >= pairs and zeros[0] * 8 < zeros[1]


def record_parts(line):
    """A line's earlier and current name as the job splits them, or None for a line without
    the separator."""
    if line.endswith('\r'):
        line = line[:-1]
    earlier, separator, current = line.partition(SEPARATOR)
    return (earlier, current) if separator else None


def has_blank_at_an_end(line):
    parts = record_parts(line)
    return parts is not None and any(name[0] in BLANKS or name[-1] in BLANKS
                                     for name in parts if name)


def holds_a_folder(line):
    parts = record_parts(line)
    return parts is not None and any(sign in name for name in parts for sign in FOLDER_SIGNS)


class LineChecks(object):
    """The records of a rename file whose names cannot match what the user meant, found in
    whole lines: each kind's places are found at the speed of str.find, and only the lines
    found there are split."""

    def __init__(self):
        self.lines_before = 0
        self.not_utf8 = None
        self.found = {'blanks': [0, None], 'folders': [0, None]}

    def check(self, text):
        """text: whole lines, following those checked before."""
        if self.not_utf8 is None:
            self.check_utf8(text)
        # Places with a tab or a carriage return are looked for only in text that holds one.
        absent = [character for character in '\t\r' if character not in text]
        for kind, places, wrong in (('blanks', BLANK_PLACES, has_blank_at_an_end),
                                    ('folders', FOLDER_SIGNS, holds_a_folder)):
            starts = set()
            if self.lines_before == 0 and text[:1] in BLANKS and text[:1]:
                first_end = text.find('\n')
                starts.add((0, len(text) if first_end < 0 else first_end))
            for place in places:
                if any(character in place for character in absent):
                    continue
                at = text.find(place)
                while at >= 0:
                    # A place that begins with the line end belongs to the next line.
                    start = text.rfind('\n', 0, at + (place[0] == '\n')) + 1
                    end = text.find('\n', at + 1)
                    end = len(text) if end < 0 else end
                    starts.add((start, end))
                    at = text.find(place, end)
            wrong_starts = sorted(start for start, end in starts if wrong(text[start:end]))
            if wrong_starts:
                counts = self.found[kind]
                if counts[1] is None:
                    counts[1] = self.lines_before + text.count('\n', 0, wrong_starts[0]) + 1
                counts[0] += len(wrong_starts)
        self.lines_before += text.count('\n')

    def check_utf8(self, text):
        # Only text with bytes beyond ASCII needs decoding, which is slow in Python 2.7.
        if not text.translate(None, ASCII):
            return
        try:
            text.decode('utf-8')
        except UnicodeDecodeError as error:
            start = text.rfind('\n', 0, error.start) + 1
            end = text.find('\n', error.start)
            line = text[start:] if end < 0 else text[start:end]
            number = self.lines_before + text.count('\n', 0, start) + 1
            self.not_utf8 = NotUtf8(number, reads_as_latin1(line))

    def lines(self, kind):
        count, first = self.found[kind]
        return Lines(count, first) if count else None


ASCII = ''.join(chr(code) for code in range(128))


def reads_as_latin1(line):
    """Whether a line that is not UTF-8 reads as text in Latin-1 (or Windows-1252): its bytes
    beyond ASCII all letters there, as in \\xc9t\\xe9 \\xe0 Nice.jpg."""
    try:
        text = line.decode('cp1252')
    except UnicodeDecodeError:
        return False
    return all(character.isalpha() for character in text if ord(character) >= 128)


def scan_rename_file(path):
    """What the notes need of a rename file: whether it begins with a UTF-16 byte order mark,
    whether a line holds the separator, whether it looks like UTF-16 without a mark, and the
    lines that are not UTF-8 or whose names hold blanks at their ends or folders. None for a
    file that is not regular or cannot be read: the job then fails on the file itself, and a
    named pipe gives its lines only once, to the job."""
    if not os.path.isfile(path):
        return None
    checks = LineChecks()
    try:
        with open(path, 'rb') as stream:
            block = stream.read(READ_BLOCK)
            utf16 = block[:2] in UTF16_MARKS
            unmarked_utf16 = not utf16 and looks_like_utf16(block)
            holds_separator = False
            checked = 0
            # Whole lines go to the checks: a line's end from one block waits for the next.
            carried = ''
            while block:
                text = carried + block
                holds_separator = holds_separator or SEPARATOR in text
                if checked >= CHECKED_BYTES or utf16 or unmarked_utf16:
                    if holds_separator:
                        break
                    carried = block[1 - len(SEPARATOR):]
                else:
                    cut = text.rfind('\n') + 1
                    checks.check(text[:cut])
                    checked += cut
                    carried = text[cut:]
                block = stream.read(READ_BLOCK)
            if carried and checked < CHECKED_BYTES and not (utf16 or unmarked_utf16):
                checks.check(carried)
    except IOError:
        return None
    return RenameFileScan(utf16, holds_separator, unmarked_utf16, checks.not_utf8,
                          checks.lines('blanks'), checks.lines('folders'))


def refusal_and_scan(options, rename_path):
    """What makes the arguments unusable, as one line without the command's name, or None; and
    the rename file's scan."""
    problem = (folder_problem('source', options.source) or
               folder_problem('target', options.target, ' (make it first, with mkdir)'))
    if problem:
        return problem, None
    if not os.path.exists(rename_path):
        return 'no rename file: %s%s' % (rename_path, missing_rename_file_hint(options)), None
    if os.path.isdir(rename_path):
        return 'the rename file is a folder: %s' % rename_path, None
    scan = scan_rename_file(rename_path)
    if scan is not None and scan.utf16:
        return 'the rename file is UTF-16: %s: save it as UTF-8' % rename_path, None
    return None, scan


# Shown of a list of names in a note; the rest are counted.
NAMES_SHOWN = 5
PICTURE_ENDINGS = ('.jpg', '.jpeg')


def is_picture(trimmed, any_case):
    """Line 27's test of a trimmed name, with the command's --any-case."""
    if any_case:
        return trimmed.lower().endswith(PICTURE_ENDINGS)
    return trimmed.endswith('.jpg')


def list_folder(folder):
    """The folder's names, or None when it cannot be listed (the job then fails on it)."""
    try:
        return os.listdir(folder)
    except OSError:
        return None


def plural(count, one, many):
    return '%d %s' % (count, one if count == 1 else many)


def shown_names(names):
    names = sorted(names)
    shown = ', '.join('"%s"' % as_bytes(name) for name in names[:NAMES_SHOWN])
    if len(names) > NAMES_SHOWN:
        shown += ' and %d more' % (len(names) - NAMES_SHOWN)
    return shown


def spelling_note(source, names):
    """The note for pictures whose names end in another spelling of .jpg, which the job leaves
    alone without --any-case; None when there are none."""
    counts = {}
    for name in names:
        # The job compares names with surrounding white space trimmed.
        name = name.strip()
        ending = name[name.rfind('.'):] if '.' in name else ''
        if ending.lower() in PICTURE_ENDINGS and ending != '.jpg':
            counts[ending] = counts.get(ending, 0) + 1
    if not counts:
        return None
    count = sum(counts.values())
    endings = sorted(counts)
    if len(endings) == 1:
        spelled = endings[0]
    else:
        spelled = '%s or %s' % (', '.join(endings[:-1]), endings[-1])
    return ('note: %s in %s %s in %s; only names ending in .jpg are restored, and -i '
            '(--any-case) restores these too' % (
                plural(count, 'picture', 'pictures'), source, 'ends' if count == 1 else 'end',
                spelled))


def subfolders_with_pictures(folder, names, any_case):
    found = []
    for name in names:
        path = os.path.join(folder, name)
        if os.path.isdir(path) and any(is_picture(entry.strip(), any_case)
                                       for entry in list_folder(path) or ()):
            found.append(name)
    return found


def no_picture_note(source, names, any_case):
    """The note for a source folder without a picture to restore, naming its subfolders that
    hold some; None when it holds one."""
    if any(is_picture(name.strip(), any_case) for name in names):
        return None
    kind = '.jpg or .jpeg picture (in any case)' if any_case else '.jpg picture'
    note = 'note: no %s in %s' % (kind, source)
    holding = subfolders_with_pictures(source, names, any_case)
    if len(holding) == 1:
        note += (', but its subfolder %s holds some: name that subfolder as the source folder'
                 % shown_names(holding))
    elif holding:
        note += (', but its subfolders %s hold some: name one of them as the source folder'
                 % shown_names(holding))
    return note


def blank_picture_note(source, names, any_case):
    """The note for pictures whose names begin or end with a blank: the job lists them
    trimmed, and looks for them under the trimmed name."""
    blank = [name for name in names
             if name != name.strip() and is_picture(name.strip(), any_case) and
             name.strip() not in names]
    if not blank:
        return None
    return ('note: %s in %s %s with a blank: %s; the restore looks for %s without the blank and '
            'stops there when the rename file names %s: rename %s first' % (
                plural(len(blank), 'picture', 'pictures'), source,
                'begins or ends' if len(blank) == 1 else 'begin or end', shown_names(blank),
                'it' if len(blank) == 1 else 'them', 'it' if len(blank) == 1 else 'one',
                'it' if len(blank) == 1 else 'them'))


def current_names(path):
    """The current names of a rename file's records, as the job reads them."""
    names = set()
    try:
        with open(path, 'rb') as stream:
            for line in stream:
                if line.endswith('\r\n'):
                    line = line[:-2] + '\n'
                earlier, separator, current = line.partition(SEPARATOR)
                if separator:
                    names.add(current.strip('\n'))
    except IOError:
        pass
    return names


def swapped_folders_note(options, rename_path, names, any_case):
    """For a rename file given by its full path: the note that the folders were given the
    wrong way round, when none of its current names is a picture of the source folder and
    most are names in the target folder."""
    if options.rename_file is None or not os.path.isabs(options.rename_file):
        return None
    current = current_names(rename_path)
    pictures = set(name.strip() for name in names if is_picture(name.strip(), any_case))
    if not current or current & pictures:
        return None
    in_target = len(current & set(name.strip() for name in list_folder(options.target) or ()))
    if in_target * 2 < len(current):
        return None
    return ('note: no current name of %s is in %s, but %d %s in %s: name the source folder '
            'first' % (rename_path, options.source, in_target,
                       'is' if in_target == 1 else 'are', options.target))


def rename_file_notes(rename_path, scan):
    """The notes on a rename file's text, in the order its reader meets them."""
    if scan is None:
        return []
    notes = []
    if scan.unmarked_utf16:
        notes.append('note: %s looks like UTF-16 without a byte order mark (every second byte '
                     'is zero): save it as UTF-8' % rename_path)
    if scan.not_utf8 is not None:
        note = ('note: line %d of %s is not UTF-8: names are restored byte for byte'
                % (scan.not_utf8.line, rename_path))
        if scan.not_utf8.latin1:
            note += ('; it reads as Latin-1, the older Windows encoding, whose names no file '
                     'manager shows right: save it as UTF-8 first')
        notes.append(note)
    if not scan.holds_separator:
        notes.append('note: no line of %s holds "%s", so no picture can match'
                     % (rename_path, SEPARATOR))
    if scan.blanks is not None:
        notes.append('note: %s of %s %s a name that begins or ends with a blank, around "%s" '
                     'or at the line end (the first: line %d); a current name matches only the '
                     'picture\'s name exactly, and an earlier name is restored with its blanks' % (
                         plural(scan.blanks.count, 'line', 'lines'), rename_path,
                         'has' if scan.blanks.count == 1 else 'have', SEPARATOR.strip(),
                         scan.blanks.first))
    if scan.folders is not None:
        notes.append('note: %s of %s %s a name with a folder in it, a / or \\ (the first: line '
                     '%d); the names are file names alone, as in "beach.jpg -> IMG_0001.jpg"' % (
                         plural(scan.folders.count, 'line', 'lines'), rename_path,
                         'has' if scan.folders.count == 1 else 'have', scan.folders.first))
    return notes


def notes_before_the_job(options, rename_path, scan):
    """Every note, as lines without their line end: on the source folder's pictures, on the
    rename file's text, then on the two folders."""
    names = list_folder(options.source)
    if names is None:
        return rename_file_notes(rename_path, scan)
    any_case = options.any_case
    notes = [None if any_case else spelling_note(options.source, names),
             no_picture_note(options.source, names, any_case),
             blank_picture_note(options.source, names, any_case)]
    notes += rename_file_notes(rename_path, scan)
    notes.append(swapped_folders_note(options, rename_path, names, any_case))
    return [note for note in notes if note]


def statement_line(trace, module):
    """The job's statement line that a failure's traceback names, or None."""
    while trace is not None:
        frame = trace.tb_frame
        if frame.f_code.co_name == 'init pelorim' and frame.f_globals is vars(module):
            return trace.tb_lineno
        trace = trace.tb_next
    return None


def picture_at_failure(trace):
    """For a failure of the job while it handled a picture, statement lines 32 to 40, the
    picture's current name and earlier name as its progress line shows them; None otherwise.
    At line 31 `name` still holds the picture before."""
    module = sys.modules.get('pelorim')
    if module is None or not 32 <= (statement_line(trace, module) or 0) <= 40:
        return None
    namespace = vars(module)
    name = namespace['name']
    earlier = namespace['name_dict'].get(name)
    if earlier is None:
        return as_bytes(name)
    return '%s%s%s' % (as_bytes(name), SEPARATOR, as_bytes(earlier))


def failure_line(error, trace):
    """One line for an EnvironmentError: what it is about, and its own words."""
    if error.strerror is not None:
        words = as_bytes(error.strerror)
    elif len(error.args) == 1:
        words = as_bytes(error.args[0])
    else:
        words = str(error)
    about = as_bytes(error.filename) if error.filename is not None else picture_at_failure(trace)
    return words if about is None else '%s: %s' % (about, words)


# The job's lines, as its statements format them (job/restore.py).
PROGRESS_FORMAT = '{}/{} {:30} -> {}'
NOT_FOUND_FORMAT = '{}/{} {}: not found in rename file.'
# Refusing lines of line 32 and the summary's word for each, in the order of its checks.
REFUSALS = (
    ('{}/{} {}: earlier name is not a file name in the target folder: {}', 'not a file name'),
    ('{}/{} {}: earlier name in the target folder is not a plain file: {}', 'not a plain file'),
    ('{}/{} {}: earlier name in the target folder holds another file: {}',
     'holds another file'),
)
NOT_A_FILE_NAME = REFUSALS[0][1]
TEMPORARY_PREFIX = '.pelorim-'
# Up to this many known names, each is counted in the listing by list.count.
FEW_KNOWN = 8


def is_file_name(earlier):
    """Line 32's first rule: an entry of the target folder, not a path."""
    return not (earlier in ('', os.curdir, os.pardir) or os.sep in earlier or
                (os.altsep is not None and os.altsep in earlier) or '\0' in earlier)


class Tally(object):
    """Counts what the job does, for the summary, without slowing its run over pictures that
    the rename file does not know, which is most of a large folder.

    Those pictures make no host call but their line. Their count, and that of the earlier
    names that are no file names (refused before any call), come from the job's namespace
    once it ends. Every other picture's check begins with os.path.lexists of its earlier
    name: while the job is among such pictures, sys.stdout is a watcher that reads each line
    against the job's variables, and it gives the stream back at the next not-found line. A
    copy is counted where it gets its earlier name, by os.link or os.rename of a temporary,
    whichever way line 35 filled it."""

    def __init__(self):
        self.copied = 0
        self.copied_at = None
        self.there_already = 0
        self.refused = dict((word, 0) for _, word in REFUSALS)
        self.stream = None
        self.watcher = None
        self.real = {}

    def namespace(self):
        module = sys.modules.get('pelorim')
        return vars(module) if module is not None else {}

    def install(self):
        """Puts the hooks in place: the job looks each of them up at every use."""
        self.real = {'lexists': os.path.lexists, 'link': os.link, 'rename': os.rename}
        self.stream = sys.stdout
        self.watcher = Watcher(self)
        tally = self

        def lexists(path):
            if sys.stdout is tally.stream:
                sys.stdout = tally.watcher
            return tally.real['lexists'](path)

        def link(source, link_name):
            try:
                tally.real['link'](source, link_name)
            except BaseException:
                # Ctrl-C surfaces as the call returns, perhaps after the link was made.
                if linked(source, link_name):
                    tally.count_copy(source)
                raise
            tally.count_copy(source)

        def rename(source, target):
            try:
                tally.real['rename'](source, target)
            except BaseException:
                if not tally.real['lexists'](source) and tally.real['lexists'](target):
                    tally.count_copy(source)
                raise
            tally.count_copy(source)

        def linked(source, link_name):
            try:
                return os.path.samefile(source, link_name)
            except EnvironmentError:
                return False

        # Each under the name of the function it wraps, which a job may look at.
        for hook in (lexists, link, rename):
            functools.update_wrapper(hook, self.real[hook.__name__])
        os.path.lexists, os.link, os.rename = lexists, link, rename

    def remove(self):
        if self.real:
            os.path.lexists, os.link, os.rename = (
                self.real['lexists'], self.real['link'], self.real['rename'])
        if sys.stdout is self.watcher:
            sys.stdout = self.stream

    def count_copy(self, source):
        if os.path.basename(source).startswith(TEMPORARY_PREFIX):
            self.copied += 1
            self.copied_at = self.namespace().get('i')

    def stop_watching(self):
        if sys.stdout is self.watcher:
            sys.stdout = self.stream

    def line(self, text):
        """A line the job printed while watched."""
        namespace = self.namespace()
        try:
            i, num, name = namespace['i'], namespace['num'], namespace['name']
            earlier = namespace['name_dict'].get(name)
            if text == NOT_FOUND_FORMAT.format(i + 1, num, name):
                self.stop_watching()
            elif earlier is None:
                return
            elif text == PROGRESS_FORMAT.format(i + 1, num, name, earlier):
                if self.copied_at != i:
                    self.there_already += 1
            else:
                for refusal, word in REFUSALS[1:]:
                    if text == refusal.format(i + 1, num, name, earlier):
                        self.refused[word] += 1
        except Exception:
            # The job's variables are its own; what cannot be read is not counted.
            pass

    def handled(self, trace):
        """How many pictures got their line: all of them after a job that ended; after a
        failure, those before the picture it stopped at, and that one too when it stopped at
        the loop's next step."""
        namespace = self.namespace()
        module = sys.modules.get('pelorim')
        num = namespace.get('num')
        if not isinstance(num, int):
            return 0
        if trace is None:
            return num
        line = statement_line(trace, module) if module is not None else None
        i = namespace.get('i')
        if line is None or line < 30 or not isinstance(i, int):
            return 0
        if line == 30:
            return i + 1
        return i if line <= 40 else num

    def counts(self, trace):
        """(copied, there already, {refusal: count}, not in the rename file)."""
        namespace = self.namespace()
        refused = dict(self.refused)
        not_found = 0
        handled = self.handled(trace)
        names = namespace.get('from_names')
        name_dict = namespace.get('name_dict')
        if handled and isinstance(names, list) and isinstance(name_dict, dict):
            if handled < len(names):
                names = names[:handled]
            # The names the rename file knows, once each: in a large folder, few or none.
            known = name_dict.viewkeys() & names
            if len(known) > FEW_KNOWN:
                known = filter(name_dict.__contains__, names)
                counted = [(name, 1) for name in known]
            else:
                # A name may be listed twice, once with blanks around it.
                counted = [(name, names.count(name)) for name in known]
            not_found = len(names) - sum(count for _, count in counted)
            refused[NOT_A_FILE_NAME] = sum(count for name, count in counted
                                           if not is_file_name(name_dict[name]))
        return self.copied, self.there_already, refused, not_found


class Watcher(object):
    """sys.stdout while the job is among the pictures the rename file knows: writes to the
    stream that was sys.stdout, and shows each line to the tally."""
    softspace = 0

    def __init__(self, tally):
        self.tally = tally

    def write(self, text):
        self.tally.stream.write(text)
        if text != '\n':
            self.tally.line(text)

    def __getattr__(self, name):
        return getattr(self.tally.stream, name)


def summary_line(counts, target, dry_run):
    copied, there_already, refused, not_found = counts
    parts = ['%d %s' % (copied, 'to copy' if dry_run else 'copied'),
             '%d there already' % there_already]
    kinds = [(refused[word], word) for _, word in REFUSALS if refused[word]]
    total = sum(count for count, _ in kinds)
    if len(kinds) == 1:
        parts.append('%d refused (%s)' % (total, kinds[0][1]))
    elif kinds:
        parts.append('%d refused (%s)' % (total, ', '.join('%d %s' % kind for kind in kinds)))
    else:
        parts.append('0 refused')
    parts.append('%d not in the rename file' % not_found)
    folder = as_bytes(target)
    if not folder.endswith(os.sep):
        folder += os.sep
    return '%s: %s%s, into %s' % (NAME, 'dry run: ' if dry_run else '', ', '.join(parts), folder)


def flush_quietly():
    """The job's lines before the command's own on stderr, when both go to one place."""
    try:
        sys.stdout.flush()
    except IOError:
        pass


class Summary(object):
    """The closing line: the tally of the job, written once it has ended, however it ended."""

    def __init__(self, target, dry_run):
        self.target = target
        self.dry_run = dry_run
        self.tally = Tally()

    def line(self, trace=None):
        return summary_line(self.tally.counts(trace), self.target, self.dry_run)


def run_job(job_args, show_traceback, summary=None):
    sys.argv[1:] = job_args
    if summary is not None:
        summary.tally.install()
    try:
        try:
            import pelorim  # noqa: F401 (importing the module runs the job)
        finally:
            if summary is not None:
                summary.tally.remove()
    except KeyboardInterrupt as interrupt:
        if summary is not None:
            interrupt.pelorim_summary = summary.line(sys.exc_info()[2])
        raise
    except EnvironmentError as error:
        # IOError, OSError and shutil.Error: a folder, a file or the disk, which the user can
        # mend. Any other exception is a fault and keeps its traceback.
        trace = sys.exc_info()[2]
        flush_quietly()
        if show_traceback:
            return traceback_and_summary(summary)
        say('%s: %s' % (NAME, failure_line(error, trace)))
        say_summary(summary, trace)
        return 1
    except ImportError as error:
        # The job never started when the module is not in the module table.
        if show_traceback or 'pelorim' in sys.modules:
            return traceback_and_summary(summary)
        say('%s: the pelorim module is not installed for this interpreter (%s): %s'
            % (NAME, sys.executable, as_bytes(error)))
        return 1
    except Exception:
        return traceback_and_summary(summary)
    # The job's last lines may still wait in the output's buffer.
    try:
        sys.stdout.flush()
    except IOError as error:
        if show_traceback:
            raise
        say('%s: standard output: %s' % (NAME, as_bytes(error.strerror)))
        say_summary(summary)
        return 1
    say_summary(summary)
    return 0


def traceback_and_summary(summary):
    """A fault, or a failure with --traceback: the traceback as the interpreter shows it for
    an exception that ends a program, then the summary, and status 1."""
    kind, error, trace = sys.exc_info()
    flush_quietly()
    sys.excepthook(kind, error, trace)
    say_summary(summary, trace)
    return 1


def say_summary(summary, trace=None):
    if summary is not None:
        say(summary.line(trace))


def run_command(args, prog):
    parser = make_parser(prog)
    if args is None:
        args = sys.argv[1:]
    dash = dash_argument(args)
    if dash is not None:
        parser.error('%s is no option: put -- before folder names that begin with a dash (%s '
                     '[OPTIONS] -- SRC DST)' % (dash, parser.prog))
    options = parser.parse_args(args)
    job_args = [options.source, options.target]
    if options.rename_file is not None:
        job_args.append(options.rename_file)
    rename_name = DEFAULT_RENAME_FILE if options.rename_file is None else options.rename_file
    # Joined as the job joins it: an absolute name stands for itself.
    rename_path = os.path.join(options.source, rename_name)
    refusal, scan = refusal_and_scan(options, rename_path)
    if refusal:
        say('%s: %s' % (NAME, refusal))
        return 2
    if not options.quiet:
        for note in notes_before_the_job(options, rename_path, scan):
            say(note)
    if options.any_case:
        # Read by the job as it starts: line 27 then keeps .jpg and .jpeg in any case.
        os.environ[ANY_CASE_VARIABLE] = '1'
    summary = None if options.quiet else Summary(options.target, options.dry_run)
    if options.dry_run:
        say('dry run: nothing is copied')
        pelorim_dry_run.install()
        return run_job(job_args, options.traceback, summary)
    if options.keep_times:
        # The job looks shutil.copy up at every copy, so it finds the one that keeps the times.
        shutil.copy = shutil.copy2
    if options.no_sync:
        os.environ[SYNC_VARIABLE] = '0'
        return run_job(job_args, options.traceback, summary)
    return run_durable_job(job_args, options, summary)


def run_durable_job(job_args, options, summary=None):
    """The job with each copy on the disk before its name, then the target folder's names on
    the disk too, after a failure or Ctrl-C as well."""
    # The job reads it once, as it starts.
    os.environ[SYNC_VARIABLE] = '1'
    listed_before = listing(options.target)
    try:
        status = run_job(job_args, options.traceback, summary)
    except KeyboardInterrupt:
        sync_folder_of_copies(options.target, listed_before, options.traceback)
        raise
    return sync_folder_of_copies(options.target, listed_before, options.traceback) or status


def listing(folder):
    try:
        return frozenset(os.listdir(folder))
    except OSError:
        return None


def sync_folder_of_copies(folder, listed_before, show_traceback):
    """Syncs the folder when it holds new names, so that they survive a power cut; 1 with a
    line on stderr when that fails, else 0."""
    if listed_before is None or listing(folder) in (None, listed_before):
        return 0
    try:
        descriptor = os.open(folder, os.O_RDONLY)
        try:
            os.fsync(descriptor)
        finally:
            os.close(descriptor)
    except OSError as error:
        if show_traceback:
            raise
        say('%s: %s: %s' % (NAME, as_bytes(folder), as_bytes(error.strerror)))
        return 1
    return 0


def end_by_interrupt(summary_line=None):
    """Ends the process by SIGINT itself, so that a shell running it sees the interrupt, not an
    exit status, and stops a loop around it."""
    # A second Ctrl-C while the output drains ends the command at once.
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    flush_quietly()
    say('%s: interrupted' % NAME)
    if summary_line is not None:
        say(summary_line)
    os.kill(os.getpid(), signal.SIGINT)
    # Reached only where SIGINT is blocked: the status a shell gives a process it ended.
    return 128 + signal.SIGINT


def main(args=None, prog=None):
    """Runs the command for args (by default sys.argv[1:]) and returns its exit status."""
    # Writing to a closed output ends the command quietly, as it ends other Unix tools;
    # Python ignores SIGPIPE and would raise an IOError instead.
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    try:
        return run_command(args, prog)
    except KeyboardInterrupt as interrupt:
        return end_by_interrupt(getattr(interrupt, 'pelorim_summary', None))


if __name__ == '__main__':
    sys.exit(main(prog=os.path.basename(sys.executable) + ' -m pelorim_restore'))
