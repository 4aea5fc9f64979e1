"""The notes pelorim-restore prints before the job, each "note: ..." on a line of its own: where
the rename file or the source folder cannot give what the user meant (blanks at the ends of
names, names with folders, earlier names with a "?" that an encoding put in place of a
character, files that --jpg-only leaves, pictures in other spellings of .jpg, no picture,
folders given the wrong way round). The job runs after them all the same. The scan of the
rename file also finds what the command refuses: a file that is not UTF-8.

    scan = scan_rename_file(path, candidates)     # one pass over the file's bytes
    notes_before_the_job(plan)                    # the notes, as lines (plan: see plan.py)
"""
from __future__ import absolute_import

import collections
import os
import re

from .restored import records, under_earlier_names
from .text import SEPARATOR, as_bytes

UTF16_MARKS = ('\xff\xfe', '\xfe\xff')
READ_BLOCK = 1 << 16

RenameFileScan = collections.namedtuple(
    'RenameFileScan',
    'utf16 holds_separator unmarked_utf16 not_utf8 blanks folders named')
# The first line that is not UTF-8, and the name in it (or the line) that is not.
NotUtf8 = collections.namedtuple('NotUtf8', 'line text')
# Lines of one kind: how many, and the first one's number and text.
Lines = collections.namedtuple('Lines', 'count first text')

BLANKS = ' \t'
# Where a blank stands at the end of a record's name: before or after the separator, before
# the line end (the current name's end), after the line start (the earlier name's start).
BLANK_PLACES = tuple(place for blank in BLANKS
                     for place in (blank + SEPARATOR, SEPARATOR + blank, blank + '\n',
                                   blank + '\r\n', '\n' + blank))
FOLDER_SIGNS = ('/', '\\')


def quick_check_table():
    """The first look at a block of lines: line ends and tabs read as spaces, and the bytes
    that need a closer look (beyond ASCII, a carriage return, a folder sign) deleted. A block
    whose look keeps its length, holds no two blanks together and does not begin with one has
    no blank at a name's end, no folder in a name, and is ASCII."""
    table = [chr(code) for code in range(256)]
    for blank in '\n\t':
        table[ord(blank)] = ' '
    deleted = ''.join(chr(code) for code in range(128, 256)) + '\r' + ''.join(FOLDER_SIGNS)
    return ''.join(table), deleted


QUICK_TABLE, QUICK_DELETED = quick_check_table()
# The expression's search finds a literal faster than str.find does a pattern of two bytes.
find_two_blanks = re.compile('  ').search
ASCII = ''.join(chr(code) for code in range(128))


def unmarked_utf16_codec(block):
    """Every second byte zero, as UTF-16 text in the Latin alphabets has without its mark: the
    codec that reads it (the zeros after each letter: little-endian), else None."""
    pairs = len(block) // 2
    if pairs < 2:
        return None
    even, odd = block[0::2].count('\0'), block[1::2].count('\0')
    low, high = sorted((even, odd))
    if high * 2 >= pairs and low * 8 < high:
        return 'utf-16-le' if odd > even else 'utf-16-be'
    return None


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


def name_key(name):
    """What the search for a current name looks for at the end of lines: its extension, or
    the whole name where it has none."""
    dot = name.rfind('.')
    return name[dot:] if dot > 0 else name


class LineChecks(object):
    """The records of a rename file whose names cannot match what the user meant, and the
    candidates (trimmed names of the source folder) that are current names of its records.
    Each block of whole lines gets a quick look first (see quick_check_table); only a block
    that it does not clear is searched kind by kind, at the speed of str.find, and only the
    lines found there are split. Places are kept as byte offsets of line starts and turned
    into line numbers at the end, so that a clean block costs no count of its lines."""

    def __init__(self, candidates):
        self.candidates = frozenset(candidates)
        self.searches = None
        self.not_utf8 = None  # (offset of the line, the text that is not UTF-8)
        self.found = {'blanks': [0, None, None], 'folders': [0, None, None]}
        self.named = set()

    def choose_searches(self, first_block):
        """Each current name sought after the separator, or where there are many, by its
        extension at line ends: a longer pattern is found faster, fewer patterns mean fewer
        passes."""
        keys = set(name_key(name) for name in self.candidates)
        if len(self.candidates) <= 3 * len(keys):
            self.searches = [SEPARATOR + name for name in sorted(self.candidates)]
        else:
            ends = ('\n', '\r\n') if '\r' in first_block else ('\n',)
            self.searches = [key + end for key in sorted(keys) for end in ends]

    def check(self, text, cut, offset, last=False):
        """text[:cut]: whole lines, from byte `offset` of the file; the rest of text begins the
        next line, which the next call checks again. The last call's text is its last line,
        which lacks its end."""
        if self.searches is None:
            self.choose_searches(text)
        # A look at the rest too only saves copying the lines: what it finds there is looked
        # at again with the next lines.
        looked = text.translate(QUICK_TABLE, QUICK_DELETED)
        if len(looked) != len(text) or find_two_blanks(looked) or looked[:1] == ' ' or (
                last and looked[-1:] == ' '):
            self.check_closely(text[:cut] if cut < len(text) else text, offset, last)
        for pattern in self.searches:
            self.find_named(text, cut, pattern)
        if last and self.candidates:
            # Sought at line ends, an extension misses the end of a file without its line end.
            self.note_named(text[text.rfind('\n') + 1:])

    def find_named(self, text, cut, pattern):
        at = text.find(pattern, 0, cut)
        while at >= 0:
            start = text.rfind('\n', 0, at) + 1
            end = text.find('\n', at, cut)
            end = cut if end < 0 else end
            self.note_named(text[start:end])
            at = text.find(pattern, end, cut)

    def note_named(self, line):
        parts = record_parts(line)
        if parts is not None and parts[1] in self.candidates:
            self.named.add(parts[1])

    def check_closely(self, text, offset, last):
        if self.not_utf8 is None:
            self.check_utf8(text, offset)
        # Places with a tab or a carriage return are looked for only in text that holds one.
        absent = [character for character in '\t\r' if character not in text]
        for kind, places, wrong in (('blanks', BLANK_PLACES, has_blank_at_an_end),
                                    ('folders', FOLDER_SIGNS, holds_a_folder)):
            starts = set()
            # The text begins at a line start, and the last ends the file without a line end.
            if text[:1] in BLANKS and text[:1]:
                first_end = text.find('\n')
                starts.add((0, len(text) if first_end < 0 else first_end))
            if last and text[-1:] in BLANKS and text[-1:]:
                starts.add((text.rfind('\n') + 1, len(text)))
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
                    counts[1] = offset + start
                    counts[2] = text[start:end]
                counts[0] += len(wrong_lines)

    def check_utf8(self, text, offset):
        # Only text with bytes beyond ASCII needs decoding, which is slow in Python 2.7.
        if not text.translate(None, ASCII):
            return
        try:
            text.decode('utf-8')
        except UnicodeDecodeError as error:
            start = text.rfind('\n', 0, error.start) + 1
            end = text.find('\n', error.start)
            line = text[start:] if end < 0 else text[start:end]
            self.not_utf8 = (offset + start, part_at(line, error.start - start))

    def results(self, path):
        """(not_utf8, blanks, folders) with their places as line numbers."""
        places = [self.found[kind][1] for kind in ('blanks', 'folders')]
        if self.not_utf8 is not None:
            places.append(self.not_utf8[0])
        numbers = line_numbers(path, [place for place in places if place is not None])
        not_utf8 = None
        if self.not_utf8 is not None:
            not_utf8 = NotUtf8(numbers[self.not_utf8[0]], self.not_utf8[1])
        found = []
        for kind in ('blanks', 'folders'):
            count, first, line = self.found[kind]
            found.append(Lines(count, numbers[first], line) if count else None)
        return [not_utf8] + found


def part_at(line, at):
    """The name of a record that holds byte `at` of its line, or the whole line where it is
    no record; without a Windows line end."""
    if line.endswith('\r'):
        line = line[:-1]
    separator = line.find(SEPARATOR)
    if separator < 0:
        return line
    if at < separator:
        return line[:separator]
    if at < separator + len(SEPARATOR):
        return line
    return line[separator + len(SEPARATOR):]


def line_numbers(path, offsets):
    """{offset: the number of the line that starts there}, read again from the file's start;
    only a file with something to note is read twice, up to the last place noted."""
    numbers = {}
    if not offsets:
        return numbers
    wanted = sorted(set(offsets))
    lines_before = 0
    read = 0
    with open(path, 'rb') as stream:
        while wanted:
            block = stream.read(READ_BLOCK)
            if not block:
                break
            while wanted and wanted[0] - read <= len(block):
                numbers[wanted[0]] = lines_before + block.count('\n', 0, wanted[0] - read) + 1
                wanted.pop(0)
            lines_before += block.count('\n')
            read += len(block)
    return numbers


def scan_rename_file(path, candidates=()):
    """What the command and the notes need of a rename file, in one pass over its bytes:
    whether it begins with a UTF-16 byte order mark, whether a line holds the separator,
    the codec of UTF-16 without a mark where it looks like that, the first line that is not UTF-8, the lines
    whose names hold blanks at their ends or folders, and which of the candidates are current
    names of its records. None for a file that is not regular or cannot be read: the job then
    fails on the file itself, and a named pipe gives its lines only once, to the job."""
    if not os.path.isfile(path):
        return None
    checks = LineChecks(candidates)
    try:
        with open(path, 'rb') as stream:
            block = stream.read(READ_BLOCK)
            utf16 = block[:2] in UTF16_MARKS
            unmarked_utf16 = None if utf16 else unmarked_utf16_codec(block)
            if utf16:
                # Read through its encoding instead (see pelorim_encoding).
                return RenameFileScan(True, False, None, None, None, None, frozenset())
            holds_separator = False
            # Whole lines go to the checks: a line's end from one block waits for the next.
            carried = ''
            offset = 0
            while block:
                text = carried + block if carried else block
                holds_separator = holds_separator or SEPARATOR in text
                cut = text.rfind('\n') + 1
                if cut:
                    checks.check(text, cut, offset)
                offset += cut
                carried = text[cut:]
                block = stream.read(READ_BLOCK)
            if carried:
                checks.check(carried, len(carried), offset, last=True)
            not_utf8, blanks, folders = checks.results(path)
    except IOError:
        return None
    return RenameFileScan(False, holds_separator, unmarked_utf16, not_utf8, blanks, folders,
                          frozenset(checks.named))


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


def spelling_note(source, names, restored):
    """The note for pictures whose names end in another spelling of .jpg, which --jpg-only
    leaves alone without --any-case; None when there are none. restored(): the names that
    stand restored already, which need no restore."""
    counts = {}
    spelled_otherwise = []
    for name in names:
        # The job compares names with surrounding white space trimmed.
        trimmed = name.strip()
        ending = trimmed[trimmed.rfind('.'):] if '.' in trimmed else ''
        if ending.lower() in PICTURE_ENDINGS and ending != '.jpg':
            spelled_otherwise.append((name, ending))
    if spelled_otherwise:
        standing = restored()
        for name, ending in spelled_otherwise:
            if name not in standing:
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


def blank_picture_note(source, names, any_case, named, stops):
    """The note for files whose names begin or end with a blank, pictures or (named) other
    files the rename file names: the job lists them trimmed, and looks for them under the
    trimmed name, which is no file. stops: whether the restore stops at the first picture it
    cannot restore, or goes on past it."""
    blank = [name for name in names
             if name != name.strip() and
             (is_picture(name.strip(), any_case) or name.strip() in named) and
             name.strip() not in names]
    if not blank:
        return None
    one = len(blank) == 1
    if stops:
        fate = 'stops there'
    else:
        fate = 'gives it a "not restored" line and goes on'
    return ('note: %s in %s %s with a blank: %s; the restore looks for %s without the blank, '
            'and where the rename file names %s, %s: rename %s first' % (
                plural(len(blank), 'file', 'files'), source,
                'begins or ends' if one else 'begin or end', shown_names(blank),
                'it' if one else 'them', 'it' if one else 'one', fate, 'it' if one else 'them'))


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


def swapped_folders_note(plan):
    """For a rename file outside the source folder: the note that the folders were given the
    wrong way round, when none of its current names is a picture of the source folder and
    most are names in the target folder."""
    if not plan.outside_source:
        return None
    current = current_names(plan.read_path)
    pictures = set(name.strip() for name in plan.names if is_picture(name.strip(), plan.any_case))
    if not current or current & pictures:
        return None
    in_target = len(current & set(name.strip() for name in list_folder(plan.target) or ()))
    if in_target * 2 < len(current):
        return None
    return ('note: no current name of %s is in %s, but %d %s in %s: name the source folder '
            'first' % (plan.rename_path, plan.source, in_target,
                       'is' if in_target == 1 else 'are', plan.target))


def other_files_note(source, names, named):
    """The note for files of the source folder that the rename file names and --jpg-only
    leaves for their extension, counted by extension; None when there are none. Other
    spellings of .jpg have a note of their own, which -i answers."""
    counts = {}
    for name in names:
        trimmed = name.strip()
        if (trimmed in named and not trimmed.lower().endswith(PICTURE_ENDINGS) and
                not os.path.isdir(os.path.join(source, name))):
            dot = trimmed.rfind('.')
            ending = trimmed[dot:] if dot > 0 else 'without an extension'
            counts[ending] = counts.get(ending, 0) + 1
    if not counts:
        return None
    count = sum(counts.values())
    endings = sorted(counts, key=lambda ending: (-counts[ending], ending))
    shown = ', '.join('%d %s' % (counts[ending], ending) for ending in endings[:NAMES_SHOWN])
    if len(endings) > NAMES_SHOWN:
        shown += ' and %d more' % sum(counts[ending] for ending in endings[NAMES_SHOWN:])
    if count == 1:
        files = '1 file that is not a .jpg picture'
    else:
        files = '%d files that are not .jpg pictures' % count
    return 'note: the rename file names %s (%s): leave out --jpg-only to restore %s too' % (
        files, shown, 'it' if count == 1 else 'them')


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


def question_marks(path):
    """Lines(count, first, text) of the records whose earlier name holds a "?", text being the
    first one's line; None where there are none. Only blocks that hold a "?" are split into
    lines."""
    count = lines_before = 0
    first = first_text = None
    carried = ''
    try:
        with open(path, 'rb') as stream:
            while True:
                block = stream.read(READ_BLOCK)
                text = carried + block
                cut = text.rfind('\n') + 1 if block else len(text)
                whole, carried = text[:cut], text[cut:]
                if '?' in whole:
                    for number, line in enumerate(whole.split('\n'), lines_before + 1):
                        parts = record_parts(line)
                        if parts is not None and '?' in parts[0]:
                            count += 1
                            if first is None:
                                first, first_text = number, line
                lines_before += whole.count('\n')
                if not block:
                    break
    except IOError:
        return None
    return Lines(count, first, first_text) if count else None


def question_marks_note(rename_path, marks):
    """The note on earlier names with a "?": what a program that saved the rename file in an
    encoding without some character writes in its place, and what the file then gets."""
    earlier, current = record_parts(marks.text)
    note = ('note: line %d of %s: %s will be restored as "%s": the program that saved the '
            'rename file may have written "?" for a character it could not store (saved as '
            'UTF-8 or "Unicode", a file keeps every character)' % (
                marks.first, rename_path, current, earlier))
    if marks.count > 1:
        note += '; %d more earlier %s "?"' % (
            marks.count - 1, 'name holds' if marks.count == 2 else 'names hold')
    return note


def rename_file_notes(plan):
    """The notes on a rename file's text, in the order its reader meets them, each as (kind,
    note)."""
    rename_path, scan = plan.rename_path, plan.scan
    if scan is None:
        return []
    notes = [] if plan.tool_log is None else [
        ('tool log', note) for note in plan.tool_log.notes(rename_path)]
    if scan.unmarked_utf16:
        notes.append(('unmarked UTF-16', 'note: %s looks like UTF-16 without a byte order mark '
                      '(every second byte is zero): give --encoding %s'
                      % (rename_path, scan.unmarked_utf16)))
    # A tool's log says what it read instead.
    if not scan.holds_separator and plan.tool_log is None:
        notes.append(('no separator', 'note: no line of %s holds "%s", so no picture can match'
                      % (rename_path, SEPARATOR)))
    if scan.blanks is not None:
        notes.append(('blanks', blanks_note(rename_path, scan.blanks)))
    if plan.paths is not None:
        # Its names with folders are read as paths.
        notes.append(('below', below_note(plan)))
    elif scan.folders is not None:
        notes.append(('folders', 'note: %s of %s %s a name with a folder in it, a / or \\ (the '
                      'first: line %d); the names are file names alone, as in "beach.jpg -> '
                      'IMG_0001.jpg"' % (
                          plural(scan.folders.count, 'line', 'lines'), rename_path,
                          'has' if scan.folders.count == 1 else 'have', scan.folders.first)))
    # Read in another encoding than UTF-8, the file's names may have lost characters.
    transcoded = (plan.text_path != plan.rename_path if plan.tool_log is None
                  else plan.tool_log.transcoded)
    if plan.encoding is not None or transcoded:
        marks = question_marks(plan.text_path)
        if marks is not None:
            notes.append(('question marks', question_marks_note(rename_path, marks)))
    return notes


def below_note(plan):
    """Without -r, the note on the records that name files in folders below the source folder,
    which only -r restores; None where there are none or -r is given."""
    below = plan.paths.below
    if plan.recursive or not below:
        return None
    return ('note: %s of %s %s files in folders below %s (the first: line %d), which -r '
            '(--recursive) restores too' % (
                plural(below, 'line', 'lines'), plan.rename_path,
                'names' if below == 1 else 'name', plan.source, plan.paths.first_below))


def reused_names_note(plan):
    """A copy in place of a renaming that reused names: how many earlier names other pictures
    of the folder hold now, which a copy never replaces; None where there are none."""
    if plan.move or not same_file(plan.source, plan.target):
        return None
    listed = set(name.strip() for name in plan.names)
    taken = [current for current, earlier in records(plan.read_path).items()
             if current in listed and earlier != current and earlier in listed]
    if not taken:
        return None
    return ('note: %s in %s %s now the current %s of other pictures there, which a copy in place '
            'never replaces: --move undoes such a renaming' % (
                plural(len(taken), 'earlier name', 'earlier names'), plan.source,
                'is' if len(taken) == 1 else 'are', 'name' if len(taken) == 1 else 'names'))


def notes_before_the_job(plan):
    """Every note on the source folder's pictures, on the rename file's text, then on the two
    folders, as lines without their line end."""
    return [note for _, note in kinded_notes(plan)]


def kinded_notes(plan, in_tree=False):
    """The notes of notes_before_the_job, each as (kind, note). in_tree: for a folder of a
    tree, which leaves out the note on a folder without pictures (a tree's folders may hold
    none of their own)."""
    names, source, any_case = plan.names, plan.source, plan.any_case
    if names is None:
        return [note for note in rename_file_notes(plan) if note[1]]
    named = plan.named()
    found = []

    def restored():
        # Read from the rename file only where a note would name such files.
        if not found:
            found.append(restored_in_source(plan))
        return found[0]

    no_picture = None
    if not in_tree and not (plan.all_files and named):
        no_picture = no_picture_note(source, names, any_case)
    if no_picture is not None and restored():
        # A finished undo: its pictures are under their earlier names.
        no_picture = None
    notes = [('spelling',
              None if plan.all_files or any_case else spelling_note(source, names, restored)),
             ('other files', None if plan.all_files else other_files_note(source, names, named)),
             ('no picture', no_picture),
             ('blank pictures', blank_picture_note(source, names, any_case,
                                                   named if plan.all_files else (),
                                                   plan.stop_at_first_error))]
    notes += rename_file_notes(plan)
    notes.append(('swapped folders', swapped_folders_note(plan)))
    notes.append(('reused names', reused_names_note(plan)))
    return [note for note in notes if note[1]]


def picture_rule(all_files, any_case):
    """Whether the restore takes a current name of the rename file: with every file the
    rename file names, all of them; else those that line 27's rule keeps."""
    if all_files:
        return lambda current: True
    return lambda current: is_picture(current, any_case)


def restored_in_source(plan):
    """The names of the source folder that stand restored already (see restored.py)."""
    return under_earlier_names(records(plan.read_path), plan.source, plan.names,
                               picture_rule(plan.all_files, plan.any_case),
                               rename_name=rename_file_in(plan.source, plan.rename_path))


def rename_file_in(source, rename_path):
    """The rename file's name where it lies in the source folder, else None."""
    name = os.path.basename(rename_path)
    return name if same_file(os.path.join(source, name), rename_path) else None


def candidates_of(source, names, any_case, rename_path):
    """The trimmed names of the source folder that line 27 leaves by its rule: the scan looks
    for them among the rename file's current names. The rename file itself is left out: it is
    the log of the renaming, not one of the files renamed."""
    rename_name = os.path.basename(rename_path)
    candidates = set()
    for name in names or ():
        trimmed = name.strip()
        if is_picture(trimmed, any_case):
            continue
        if name == rename_name and rename_file_in(source, rename_path) is not None:
            continue
        candidates.add(trimmed)
    return frozenset(candidates)


def same_file(path, other):
    try:
        return os.path.samefile(path, other)
    except OSError:
        return False
