"""Rename files that are the output of a renaming tool, saved to a file: `mv -v` (GNU coreutils
quoting), `rename -v` (the Perl rename Debian installs) and `exiftool -v` (its rename by date,
among its own chatter). Such a log is converted to the job's format ("earlier name -> current
name") in a temporary copy, which the job reads instead; a file in the job's own format, or one
that mixes a tool's lines with other lines, is left as it is.

    log = recognise(path)      # ToolLog, or None for a file in no tool's format
    tool_log_of(plan, copy)    # the plan's hook: (log, scan of what the job is to read)

The names are bytes, as the tools wrote them. A file renamed twice in one log (a -> b, then
b -> c) gets its first name back: the log's records compose, which the job's own format does
not do (there, a later record with the same current name wins). A leading ./ goes; any other
folder in a name stays, for the job to refuse as it refuses such names. The copy keeps the log's
line numbers: a record stands on the line of the last rename that gave its current name, and
every other line is empty, so that the notes on the copy's lines name the log's lines.
"""
from __future__ import absolute_import

import os
import re
import tempfile

from .encoding import TEMPORARY_PREFIX
from .notes import candidates_of, plural, scan_rename_file
from .text import SEPARATOR

UTF8_MARK = '\xef\xbb\xbf'
FIRST_LOOK = 1 << 16

# A name as GNU coreutils quotes it for the shell: '...', "...", $'...' and \' (a quote outside
# quotes), concatenated.
SHELL_WORD = r"""(?:'[^']*'|"(?:[^"\\]|\\.)*"|\$'(?:[^'\\]|\\.)*'|\\.)+"""
SHELL_PIECE = re.compile(r"""'([^']*)'|"((?:[^"\\]|\\.)*)"|\$'((?:[^'\\]|\\.)*)'|\\(.)""",
                         re.S)
DOUBLE_QUOTED_ESCAPE = re.compile(r'\\([$`"\\\n])')
C_ESCAPE = re.compile(r'\\(?:([0-7]{1,3})|x([0-9A-Fa-f]{1,2})|(.))', re.S)
C_ESCAPES = {'a': '\a', 'b': '\b', 'e': '\x1b', 'E': '\x1b', 'f': '\f', 'n': '\n', 'r': '\r',
             't': '\t', 'v': '\v', '\\': '\\', "'": "'", '"': '"', '?': '?'}


def c_escape(match):
    octal, hexadecimal, other = match.groups()
    if octal is not None:
        return chr(int(octal, 8) & 0xff)
    if hexadecimal is not None:
        return chr(int(hexadecimal, 16))
    # The shell keeps a backslash that begins no escape.
    return C_ESCAPES.get(other, '\\' + other)


def shell_unquoted(word):
    if word[0] == "'" and word.find("'", 1) == len(word) - 1:
        return word[1:-1]
    parts = []
    for single, double, dollar, escaped in SHELL_PIECE.findall(word):
        if dollar:
            parts.append(C_ESCAPE.sub(c_escape, dollar))
        elif double:
            parts.append(DOUBLE_QUOTED_ESCAPE.sub(r'\1', double))
        else:
            parts.append(single or escaped)
    return ''.join(parts)


def as_is(name):
    return name


class ToolFormat(object):
    """One tool's lines: record matches a line that names a rename, its groups the earlier
    name, the current name and, for mv's backups, the name the replaced file got; chatter
    matches the tool's other lines. unquoted turns a name as written into its bytes, where the
    tool quotes names."""

    def __init__(self, name, record, chatter, unquoted=as_is):
        self.name = name
        # Written as they are, names with a line end break lines (see read_lines).
        self.bare_names = unquoted is as_is
        self.record = re.compile(record + r'\Z', re.S)
        self.chatter = re.compile(chatter, re.S)
        self.unquoted = unquoted

    def fits(self, line):
        return not line or self.chatter.match(line) is not None or (
            self.record.match(line) is not None)


MV = ToolFormat(
    'mv -v',
    # "copied" then "removed" is a move onto another file system; a backup (-b) is a rename of
    # the file that the move replaced.
    r'(?:renamed|copied) (%s) -> (%s)(?: \(backup: (%s)\))?' % (SHELL_WORD, SHELL_WORD,
                                                               SHELL_WORD),
    r'(?:removed (?:directory )?%s\Z|mv: )' % SHELL_WORD,
    shell_unquoted)
RENAME = ToolFormat(
    'rename -v',
    # Names are written bare: the current name is what follows the last "renamed as".
    r'(.+) renamed as (.+)()',
    r"(?:Can't rename |'.*' not renamed: '.*' already exists\Z)")
EXIFTOOL = ToolFormat(
    'exiftool -v',
    # Quoted with ', but a ' within a name is not escaped.
    r"'(.+)' --> '(.+)'()",
    r'(?:======== |Setting new values from |Nothing changed in |Created directory | +\d+ [a-z]'
    r'|Warning: |Error: )')
FORMATS = (MV, RENAME, EXIFTOOL)

# The common mv log, of names without a quote, read by the expression alone.
PLAIN_MV = re.compile(r"^renamed '([^'\n]*)' -> '([^'\n]*)'$", re.M)
PLAIN_MV_START = "renamed '"


def without_dot_folder(name):
    while name.startswith('./'):
        name = name[2:]
    return name


def unwritable(earlier, current):
    """Why a rename file cannot hold a record of these names, or None."""
    if '\n' in earlier or '\n' in current:
        return 'a name with a line end'
    if SEPARATOR in earlier:
        # The job takes the earlier name to end at the first separator.
        return 'an earlier name with "%s" in it' % SEPARATOR.strip()
    return None


class ToolLog(object):
    """A log recognised as a tool's output: tool, its ToolFormat; renames, the number of lines
    that name a rename; records, {current name: (earliest name, index of its line)} after
    composing, renames; lines, the log's number of lines; broken, the numbers of the lines that are
    none of the tool's (see read_lines); left_out: (line number, current name, why) of records
    a rename file cannot hold, which the copy leaves out; transcoded: whether the log was read
    from its copy in UTF-8 (see encoding.py)."""

    def __init__(self, tool, renames, records, lines, broken=()):
        self.tool = tool
        self.renames = renames
        self.lines = lines
        self.broken = list(broken)
        self.records = {}
        self.left_out = []
        for current, (earlier, index) in records.iteritems():
            why = unwritable(earlier, current)
            if why is None:
                self.records[current] = (earlier, index)
            else:
                self.left_out.append((index + 1, current, why))
        self.left_out.sort()

    def text(self):
        """The job's format, a record or an empty line for each line of the log."""
        lines = [''] * self.lines
        for current, (earlier, index) in self.records.iteritems():
            lines[index] = earlier + SEPARATOR + current
        return '\n'.join(lines) + '\n'

    def notes(self, rename_path):
        notes = ['note: %s is the output of %s: %s read' % (
            rename_path, self.tool.name, plural(self.renames, 'rename', 'renames'))]
        if self.broken:
            note = ('note: line %d of %s is none of the lines of %s, as a line end in a name '
                    'breaks a line in two: the renames beside it are left out' % (
                        self.broken[0], rename_path, self.tool.name))
            more = len(self.broken) - 1
            if more:
                note += '; %s' % plural(more, 'more such line', 'more such lines')
            notes.append(note)
        if self.left_out:
            number, current, why = self.left_out[0]
            note = ('note: line %d of %s: %r will be "not found": a rename file cannot hold %s'
                    % (number, rename_path, current, why))
            more = len(self.left_out) - 1
            if more:
                note += '; %s such a file' % plural(more, 'more line names',
                                                    'more lines name')
            notes.append(note)
        return notes


def candidate_tools(path):
    """The formats that the file's first line of a tool fits, among its first lines; none for
    a file whose first record is one of the job's own format."""
    with open(path, 'rb') as stream:
        head = stream.read(FIRST_LOOK)
    if head.startswith(UTF8_MARK):
        head = head[len(UTF8_MARK):]
    for line in head.split('\n'):
        line = line.rstrip('\r')
        if not line:
            continue
        tools = [tool for tool in FORMATS if tool.fits(line)]
        if tools or SEPARATOR in line:
            return tools
    return []


def log_lines(text):
    if text.startswith(UTF8_MARK):
        text = text[len(UTF8_MARK):]
    text = text.replace('\r\n', '\n')
    if text.endswith('\n'):
        text = text[:-1]
    return text.split('\n')


def read_lines(tool, lines):
    """The ToolLog of lines for tool, else None. Where the tool writes names as they are, a
    name with a line end breaks its line in two, which then fit none of the tool's lines, or fit
    a record of the wrong names: such broken lines, and the records beside them, are left out.
    A line of the job's own format is no broken line: the file then mixes formats."""
    found = []
    broken = set()
    record, chatter = tool.record.match, tool.chatter.match
    for index, line in enumerate(lines):
        if not line or chatter(line) is not None:
            continue
        match = record(line)
        if match is not None:
            found.append((index, match))
        elif tool.bare_names and SEPARATOR not in line:
            broken.add(index)
        else:
            return None
    records = {}
    renames = 0
    unquoted = tool.unquoted
    for index, match in found:
        if index - 1 in broken or index + 1 in broken:
            continue
        renames += 1
        earlier, current, backup = [without_dot_folder(unquoted(name)) if name else ''
                                    for name in match.groups()]
        if backup:
            records[backup] = (records.pop(current, (current, index))[0], index)
        records[current] = (records.pop(earlier, (earlier, index))[0], index)
    return ToolLog(tool, renames, records, len(lines),
                   sorted(index + 1 for index in broken))


def plain_mv_log(text):
    """The ToolLog of an mv log whose lines are all "renamed 'A' -> 'B'", with names free of
    quotes and of a leading ./, each renamed once; None for any other file. The expression reads
    the lines, and the records need no composing."""
    if not text.startswith(PLAIN_MV_START) or '\r' in text or "'./" in text:
        return None
    body = text[:-1] if text.endswith('\n') else text
    pairs = PLAIN_MV.findall(body)
    # A separator within a name would end the earlier name there for the job.
    if len(pairs) != body.count('\n') + 1 or body.count(SEPARATOR) != len(pairs):
        return None
    earlier_of = dict((current, earlier) for earlier, current in pairs)
    if len(earlier_of) != len(pairs) or not set(earlier for earlier, _ in pairs).isdisjoint(
            earlier_of):
        return None
    return PlainMvLog(body, len(pairs))


class PlainMvLog(ToolLog):
    """A plain mv log (see plain_mv_log), converted by taking its quotes and words away."""

    def __init__(self, body, renames):
        self.tool = MV
        self.renames = renames
        self.lines = renames
        self.body = body
        # plain_mv_log takes no name with a line end or a separator.
        self.broken = self.left_out = []

    def text(self):
        converted = self.body.replace("' -> '", SEPARATOR).replace("'\n" + PLAIN_MV_START, '\n')
        return converted[len(PLAIN_MV_START):-1] + '\n'


def recognise(path):
    """The ToolLog of the file at path, or None for a file in no tool's format."""
    tools = candidate_tools(path)
    if not tools:
        return None
    with open(path, 'rb') as stream:
        text = stream.read()
    if tools[0] is MV:
        plain = plain_mv_log(text)
        if plain is not None:
            return plain
    lines = log_lines(text)
    for tool in tools:
        log = read_lines(tool, lines)
        if log is not None:
            return log
    return None


def tool_log_of(plan, copy):
    """Where the rename file, as the job would read it, is a tool's log: the ToolLog and the
    scan of the copy that copy then holds in the job's format, which replaces any copy it held
    before. Else (None, plan.scan)."""
    if plan.scan is None:
        return None, plan.scan
    transcoded = copy.path is not None
    try:
        log = recognise(copy.path if transcoded else plan.rename_path)
    except IOError:
        return None, plan.scan
    if log is None:
        return None, plan.scan
    log.transcoded = transcoded
    text = log.text()
    copy.remove()
    descriptor, copy.path = tempfile.mkstemp(prefix=TEMPORARY_PREFIX, suffix='.txt')
    with os.fdopen(descriptor, 'wb') as stream:
        stream.write(text)
    candidates = candidates_of(plan.source, plan.names, plan.any_case, plan.rename_path)
    return log, scan_rename_file(copy.path, candidates)
