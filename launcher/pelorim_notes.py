"""The notes pelorim-restore prints before the job, each "note: ..." on a line of its own: where
the rename file or the source folder cannot give what the user meant (another encoding than
UTF-8, blanks at the ends of names, names with folders, pictures the job leaves alone, no
picture, folders given the wrong way round). The job runs after them all the same.

    scan = scan_rename_file(path)                       # also says if it is UTF-16 with a mark
    notes_before_the_job(options, rename_path, scan)    # the notes, as lines
"""
import collections
import os

from pelorim_text import SEPARATOR, as_bytes

UTF16_MARKS = ('\xff\xfe', '\xfe\xff')
READ_BLOCK = 1 << 16

RenameFileScan = collections.namedtuple(
    'RenameFileScan', 'utf16 holds_separator unmarked_utf16 not_utf8 blanks folders')
# The first line that is not UTF-8, and whether it reads as Latin-1 text.
NotUtf8 = collections.namedtuple('NotUtf8', 'line latin1')
# Lines of one kind: how many, and the first one's number and text.
Lines = collections.namedtuple('Lines', 'count first text')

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
        self.found = {'blanks': [0, None, None], 'folders': [0, None, None]}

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
            wrong_lines = sorted((start, end) for start, end in starts
                                 if wrong(text[start:end]))
            if wrong_lines:
                counts = self.found[kind]
                if counts[1] is None:
                    start, end = wrong_lines[0]
                    counts[1] = self.lines_before + text.count('\n', 0, start) + 1
                    counts[2] = text[start:end]
                counts[0] += len(wrong_lines)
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
        count, first, text = self.found[kind]
        return Lines(count, first, text) if count else None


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


def blank_places(earlier, current):
    """Where a record's names have blanks at their ends, as a reader of the line sees them."""
    def extra(blank):
        # The separator has a space of its own on each side.
        return 'two spaces' if blank == ' ' else 'a tab'

    def lone(blank):
        return 'a space' if blank == ' ' else 'a tab'

    places = []
    before = earlier[-1:] if earlier[-1:] in tuple(BLANKS) else None
    after = current[:1] if current[:1] in tuple(BLANKS) else None
    if before and after and before == after:
        places.append('%s around the arrow' % extra(before))
    else:
        places += ['%s %s the arrow' % (extra(blank), side)
                   for blank, side in ((before, 'before'), (after, 'after')) if blank]
    if earlier[:1] in tuple(BLANKS):
        places.append('%s at its start' % lone(earlier[0]))
    if len(current) > 1 and current[-1] in BLANKS:
        places.append('%s at its end' % lone(current[-1]))
    return ' and '.join(places)


def blanks_note(rename_path, blanks):
    """The note on lines whose names begin or end with a blank, naming the picture that the
    first of them concerns and what becomes of it."""
    earlier, current = record_parts(blanks.text)
    picture = current.strip(BLANKS)
    if picture != current:
        # The pictures' names are compared trimmed, the rename file's as they stand.
        fate = '%s will be "not found"' % picture
    else:
        fate = '%s will be restored as "%s", blanks included' % (picture, earlier)
    note = 'note: line %d of %s: %s: its line has %s' % (
        blanks.first, rename_path, fate, blank_places(earlier, current))
    if blanks.count > 1:
        note += '; %d more %s names that begin or end with a blank' % (
            blanks.count - 1, 'line has' if blanks.count == 2 else 'lines have')
    return note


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
        notes.append(blanks_note(rename_path, scan.blanks))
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
