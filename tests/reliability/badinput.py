"""Random bad input for the restore job: rename files and source folders, from a seed.

    case = generate_case(seed, index)

Each case depends on (seed, index) alone, so one case can be made again without the ones
before it. case.layout is a trees.write_tree layout below a fixture folder that holds the
source folder src, usually a target folder dst, a folder kept that links may point into, and
sometimes a rename file elsewhere; case.args are the job's arguments, relative to the fixture
folder (the job runs there), where '<TMP>' stands for the fixture folder's own path.
case.target is the target folder argument (None when the arguments stop short of it);
case.in_place tells a run into the source folder itself. Callers put tests/harness on the import
path (for trees).

Source folders get odd entry names (surrounding white space, bytes that are no UTF-8, control
characters, arrows, names of 255 bytes), .JPG and .jpeg beside .jpg, and folders named like
pictures. Rename files get random bytes, long lines, NUL bytes, invalid UTF-8, CRLF and lone
CR line ends, arrows with odd spacing, duplicate records, earlier names with path separators,
"..", ".", NUL bytes or nothing at all, and names of entries that exist in the source or the
target folder. Target folders hold plain files (other files, and copies of source pictures,
whole or edited), folders, symbolic links (to files and folders inside and outside it, and
dangling ones) and hard links (to source entries and to files of kept). In-place runs reuse the source folder's names as earlier names, as renamers do when
they shift a sequence.
"""
import random

from trees import HardLink, Symlink

SOURCE = 'src'
TARGET = 'dst'
ELSEWHERE = 'elsewhere'
KEPT = 'kept'
NAME_BYTES = 255

_PLAIN = 'abcxyzABC0123_-.'
_ODD = [' ', '\t', '\r', '\n', '\x0b', '\x0c', '\x01', '\x7f', '\\', '>', '-', '*', '?', ':',
        '"', "'", '\xc3\xa9', '\xe2\x86\x92', '\xff', '\xfe', '\x80', '\xc3']
_ODD_SUFFIXES = ['.JPG', '.jpeg', '.Jpg', '.jpg.txt', '', '.jpg.', 'jpg']
_PADDING = [' ', '  ', '\t', '\n', '\r', ' \r\n', '\x0b', '\x0c']
_ODD_SEPARATORS = ['->', ' ->', '-> ', '  ->  ', ' -> -> ', '\t->\t', ' => ', ' - > ', ' ->\t']
_ODD_LINE_ENDS = ['\r\n', '\r\n', '\r', '', '\n\r', '\r\r\n']
_ODD_EARLIER_NAMES = ['', ' ', '.', '..', '...', '../x.jpg', '../src/x.jpg', 'sub/x.jpg', 'a/',
                      '/', '/abs.jpg', '..\\x.jpg', 'nul\0byte.jpg', 'x\r', 'L' * 256, '../..',
                      './y.jpg', '~/z.jpg', '\0', 'x.jpg\0', '\0.jpg']


class Case(object):
    """One case: the seed and index it comes from, its fixture layout and its arguments."""

    def __init__(self, seed, index, layout, args):
        self.seed, self.index, self.layout, self.args = seed, index, layout, args
        self.target = args[1] if len(args) > 1 else None
        self.in_place = self.target == SOURCE

    def __repr__(self):
        return 'Case(seed=%d, index=%d, args=%r, layout=%r)' % (
            self.seed, self.index, self.args, self.layout)


def generate_case(seed, index):
    """A source folder, usually a target folder, and a rename file in one of the places the
    arguments can name (or none, or a folder in its place)."""
    rng = random.Random('%d/%d' % (seed, index))
    source = source_folder(rng)
    layout = {SOURCE: source, KEPT: {'precious.txt': 'not to be written\n'}}
    in_place = rng.random() < 0.15
    if in_place:
        args = [SOURCE, SOURCE]
        # The names of the pictures were reused: earlier names that stand in the folder.
        rename = rename_file(rng, source, source, reused=0.5)
    else:
        target = target_folder(rng, source)
        if target is not None:
            layout[TARGET] = target
        args = [SOURCE, TARGET]
        rename = rename_file(rng, source, target if isinstance(target, dict) else {})
    where = rng.random()
    if where < 0.65:
        source['rename.txt'] = rename
    elif where < 0.72:
        pass  # no rename file: the missing-file line
    elif where < 0.8:
        name = free_name(rng, source)
        source[name] = {'names.txt': rename}
        args.append(name + '/names.txt')
    elif where < 0.88:
        layout[ELSEWHERE] = {'names.txt': rename}
        args.append(rng.choice(['../%s/names.txt', '<TMP>/%s/names.txt']) % ELSEWHERE)
    elif where < 0.94:
        source['rename.txt'] = {'inside.txt': rename}  # a folder: open fails
    else:
        name = free_name(rng, source)
        source[name] = rename
        args.append(name)
    if rng.random() < 0.05:
        args.append(text(rng, 1, 6))
    if rng.random() < 0.03:
        args = args[:rng.randint(0, 1)]
    return Case(seed, index, layout, args)


def text(rng, shortest, longest, odd=0.3):
    return ''.join(rng.choice(_ODD) if rng.random() < odd else rng.choice(_PLAIN)
                   for _ in range(rng.randint(shortest, longest)))


def usually(rng, common, odd_ones, chance=0.85):
    """The common choice, else one of the odd ones: most of a case stays plausible, so that
    the job gets past its first oddity."""
    return common if rng.random() < chance else rng.choice(odd_ones)


def entry_name(rng):
    """A name the file system accepts: no slash, no NUL, not . or .., at most 255 bytes."""
    while True:
        if rng.random() < 0.08:
            stem = 'L' * rng.randint(NAME_BYTES - 12, NAME_BYTES - 4)
        else:
            stem = rng.choice(_PLAIN) + text(rng, 0, 11)  # white space at its ends is padding
        name = (usually(rng, '', _PADDING, 0.93) + stem +
                usually(rng, '.jpg', _ODD_SUFFIXES, 0.75) + usually(rng, '', _PADDING, 0.93))
        name = name[:NAME_BYTES]
        if name not in ('', '.', '..') and '/' not in name and '\0' not in name:
            return name


def free_name(rng, folder):
    while True:
        name = entry_name(rng)
        if name not in folder:
            return name


def picture_bytes(rng):
    return '\xff\xd8' + ''.join(chr(rng.randint(0, 255)) for _ in range(rng.randint(0, 24)))


def source_folder(rng):
    folder = {}
    for _ in range(rng.randint(0, 9)):
        name = free_name(rng, folder)
        if rng.random() < 0.12:
            # A folder named like a picture, empty or holding one.
            folder[name] = {} if rng.random() < 0.5 else {'inner.jpg': picture_bytes(rng)}
        else:
            folder[name] = picture_bytes(rng)
    return folder


def target_folder(rng, source):
    """The target folder's layout; None for a missing one, a byte string for a file there."""
    chance = rng.random()
    if chance < 0.07:
        return None
    if chance < 0.11:
        return 'a file where the target folder should be\n'
    folder = {}
    for _ in range(rng.randint(0, 4)):
        name = rng.choice(sorted(source)) if source and rng.random() < 0.5 else entry_name(rng)
        folder[name] = target_entry(rng, source)
    return folder


def target_entry(rng, source):
    """What stands at a name in the target folder: mostly a plain file (another file, or a
    copy of a source file's bytes, whole or edited), else a folder, a symbolic link or a hard
    link."""
    chance = rng.random()
    files = [name for name in sorted(source) if not isinstance(source[name], dict)]
    if files and chance < 0.3:
        copied = source[rng.choice(files)]
        if rng.random() < 0.5 or not copied:
            return copied
        return copied[:-1] + chr((ord(copied[-1]) + 1) % 256)
    if chance < 0.5:
        return 'old content\n'
    if chance < 0.62:
        return {}
    if chance < 0.85:
        source_name = rng.choice(sorted(source)) if source else 'gone.jpg'
        return Symlink(rng.choice(['../%s/precious.txt' % KEPT, '../%s/new.txt' % KEPT,
                                   '../%s' % KEPT, '../%s/%s' % (SOURCE, source_name),
                                   'missing.jpg', '.']))
    if files and rng.random() < 0.6:
        return HardLink('%s/%s' % (SOURCE, rng.choice(files)))
    return HardLink('%s/precious.txt' % KEPT)


def current_name(rng, source):
    """Mostly the trimmed name of a listed picture, which the job looks up."""
    existing = sorted(source)
    pictures = [name for name in existing if name.strip().endswith('.jpg')]
    chance = rng.random()
    if pictures and chance < 0.65:
        return rng.choice(pictures).strip()
    if existing and chance < 0.78:
        return rng.choice(existing)
    if existing and chance < 0.83:
        return rng.choice(existing).strip() + rng.choice([' ', '\t', '\r', '\n'])
    return entry_name(rng)


def earlier_name(rng, source, target, reused=0.0):
    if source and rng.random() < reused:
        return rng.choice(sorted(source)).strip() if rng.random() < 0.8 else 'rename.txt'
    chance = rng.random()
    if chance < 0.7:
        return text(rng, 1, 10, odd=0.1) + '.jpg'
    if target and chance < 0.8:
        return rng.choice(sorted(target))
    if source and chance < 0.85:
        return rng.choice(sorted(source))
    return rng.choice(_ODD_EARLIER_NAMES)


def record(rng, source, target, reused):
    return (earlier_name(rng, source, target, reused) + usually(rng, ' -> ', _ODD_SEPARATORS) +
            current_name(rng, source) + usually(rng, '\n', _ODD_LINE_ENDS, 0.8))


def rename_file(rng, source, target, reused=0.0):
    """The rename file's bytes: records and broken lines in random order; a share reused of
    the records give an earlier name of the source folder."""
    if rng.random() < 0.06:
        return ''.join(chr(rng.randint(0, 255)) for _ in range(rng.randint(0, 300)))
    lines = []
    for _ in range(rng.randint(0, 10)):
        kind = rng.random()
        if kind < 0.6:
            lines.append(record(rng, source, target, reused))
        elif kind < 0.68 and lines:
            lines.append(rng.choice(lines))  # a duplicate record
        elif kind < 0.74:
            lines.append(''.join(chr(rng.randint(0, 255)) for _ in range(rng.randint(1, 60))))
        elif kind < 0.8:
            lines.append('Z' * rng.randint(4000, 20000) + ' -> ' + entry_name(rng) + '\n')
        elif kind < 0.86:
            lines.append(rng.choice(['%s\0 -> %s\n', '%s -> \0%s\n', '%s -> %s\0\n']) % (
                entry_name(rng), current_name(rng, source)))
        elif kind < 0.92:
            lines.append(rng.choice(['\n', '\r\n', '\r', ' -> \n', ' -> ', '->\n']))
        else:
            lines.append(text(rng, 1, 30, odd=0.6) + usually(rng, '\n', _ODD_LINE_ENDS, 0.5))
    return ''.join(lines)
