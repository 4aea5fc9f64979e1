"""The table of end-to-end cases of the restore job.

Each Case describes one run, laid out below a fresh temporary folder that the table calls
<TMP> (in paths, arguments, file contents and expected texts alike):

    tree        the folders and files made below <TMP> before the run (trees.write_tree
                layout); by convention the source folder is src and the target folder dst
    args        the job's arguments
    pictures    {source entry name: (text, copy)} for every entry the job reports: text is
                the line after its "position/total " prefix, copy the name in the target
                folder that receives the entry's content (None: nothing copied). The runner
                orders them as os.listdir lists the fixture, numbers them and builds the
                expected stdout and target folder from that. A callable gets the fixture's
                source listing and returns them, for outcomes that depend on its order.
    fails_on    the picture entry whose handling fails: it gets no line, its copy (if any)
                is still expected, and the pictures after it are never handled
    stdout      the expected stdout when pictures is None
    error       None for a successful run, else (exception type, part of its message,
                statement line)
    variables   {name: expected value} for selected namespace variables; ABSENT for one
                that must not exist; a callable gets the fixture's source listing and
                returns the value
    prelude     Python source run in the child before the job
    env         {name: value} added to the child's environment (None: taken out)
    made        {target name: content} for files that something other than the job's copy
                leaves in the target folder (a prelude's stand-in, a parked picture); a
                callable gets the fixture's source listing and returns them
    removed     the source entries whose names a move removes (a callable gets the
                fixture's source listing and returns them); every other entry stays
    order       the reported entries in the order their lines come, where a move within one
                folder handles them in another order than the listing's (a callable gets the
                fixture's source listing); their positions stay the listing's
    record      the earlier names that the record of the cycles a move undid lists, in the
                target folder (None: no record there)

The tree may hold symbolic and hard links (trees.Symlink, trees.HardLink). When the target
folder is the source folder, the source entries must stay as they were and the copies are
expected beside them.
"""
import errno
import hashlib
import os
import shutil
import sys
import __builtin__

from describe import FileState
from shared import LOST_STDOUT, picture
from trees import PARKING_PREFIX, HardLink, NamedPipe, Symlink

TMP = '<TMP>'
SRC = TMP + '/src'
DST = TMP + '/dst'
ABSENT = object()
DELETE_STDOUT = 'import sys\ndel sys.stdout\n'
# The job runs without root's rights to read and search past permission bits, as any other
# user would, while the child keeps its own files (the interpreter's, the report) as owner.
AS_ANOTHER_USER = r'''
import ctypes
libc = ctypes.CDLL(None, use_errno=True)
class Header(ctypes.Structure):
    _fields_ = [('version', ctypes.c_uint32), ('pid', ctypes.c_int)]
class Sets(ctypes.Structure):
    _fields_ = [('effective', ctypes.c_uint32), ('permitted', ctypes.c_uint32),
                ('inheritable', ctypes.c_uint32)]
header, sets = Header(0x20080522, 0), (Sets * 2)()
DAC_OVERRIDE, DAC_READ_SEARCH = 1, 2
assert libc.capget(ctypes.byref(header), sets) == 0
sets[0].effective &= ~(1 << DAC_OVERRIDE | 1 << DAC_READ_SEARCH)
assert libc.capset(ctypes.byref(header), sets) == 0
'''


class Case(object):
    def __init__(self, name, tree, args=(SRC, DST), pictures=None, fails_on=None, stdout='',
                 error=None, variables=None, prelude=None, made=None, env=None, removed=(),
                 order=None, record=None):
        self.name = name
        self.tree = tree
        self.args = list(args)
        self.pictures = pictures
        self.fails_on = fails_on
        self.stdout = stdout
        self.error = error
        self.variables = variables or {}
        self.prelude = prelude
        self.made = made or {}
        self.env = env or {}
        self.removed = removed
        self.order = order
        self.record = record


def progress(current, earlier):
    return current.ljust(30) + ' -> ' + earlier


def not_found(current):
    return current + ': not found in rename file.'


def not_restored(current, words):
    return '%s: not restored: %s' % (current, words)


def not_a_file_name(current, earlier):
    return '%s: earlier name is not a file name in the target folder: %s' % (current, earlier)


def not_a_plain_file(current, earlier):
    return '%s: earlier name in the target folder is not a plain file: %s' % (current, earlier)


def holds_another_file(current, earlier):
    return '%s: earlier name in the target folder holds another file: %s' % (current, earlier)


def first_restored_then_refused(pictures, earlier):
    """The first of the pictures in listing order is restored under their one earlier name;
    the ones after it find another picture there, which is not replaced."""
    def outcome(listing):
        first = min(pictures, key=listing.index)
        return dict((name, (progress(name, earlier), earlier) if name == first else
                     (holds_another_file(name, earlier), None)) for name in pictures)
    return outcome


def in_listing_order(names):
    return lambda listing: sorted(names, key=listing.index)


def last_listed(listing):
    return listing[-1]


PIC_B, PIC_C, PIC_D, PIC_E, PIC_F = [picture(tag) for tag in 'bcdef']
# fcntl.ioctl, which the copy asks for a clone, answers with that errno.
CLONE_ANSWER = r'''
import errno, fcntl, os
def ioctl(*arguments):
    raise IOError(errno.%(errno)s, os.strerror(errno.%(errno)s))
fcntl.ioctl = ioctl
'''
# os.<call> fails with that errno.
FAILING_CALL = r'''
import errno, os
def failing(*arguments):
    raise OSError(errno.%(errno)s, os.strerror(errno.%(errno)s))
os.%(call)s = failing
'''
# A copy that runs on writes no more than a few bytes, and a write past it fails.
FILE_SIZE_LIMIT = r'''
import resource, signal
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 16, 1 << 16))
'''
ANY_CASE_SELECTED = ('b.jpg', 'c.JPG', 'd.Jpg', 'e.jpeg', 'f.JPEG', 'g.JpEg')
ANY_CASE_NAMES = ANY_CASE_SELECTED + ('h.jpgx', 'i.jp g', 'x.JPG.txt', 'jpg', 'k.jpe')
# Every file the rename file names, where the environment asks for all files: RAW, HEIC, PNG
# and video names in any case, and the rename file itself.
NAMED_FILES = ('a.CR2', 'b.cr2', 'c.NEF', 'd.ARW', 'e.dng', 'f.heic', 'g.HEIC', 'h.png',
               'i.MP4', 'j.mov', 'README', 'rename.txt')
# Beside them, files the rename file does not name: other files get no line, a picture does.
# x.CR2 and 'z.png ' are current names only alike to x.cr2 and z.png; '  y.png ' is not named.
UNNAMED_FILES = ('notes.txt', 'k.xmp', 'l.THM', 'x.cr2', 'z.png')
ALL_FILES_RENAMES = ''.join('old %s -> %s\n' % (name, name) for name in NAMED_FILES) + (
    'old x -> x.CR2\nold z -> z.png \n')
B_TO_A = 'a.jpg -> b.jpg\n'
KEEP_GOING = {'PELORIM_KEEP_GOING': '1'}
# Pictures beside the one that fails, restored whatever their place in the listing.
KEEP_GOING_OTHERS = {'c.jpg': PIC_C, 'd.jpg': PIC_D, 'e.jpg': PIC_E}
KEEP_GOING_RENAMES = 'old c.jpg -> c.jpg\nold d.jpg -> d.jpg\nold e.jpg -> e.jpg\n'
KEEP_GOING_RESTORED = dict((name, (progress(name, 'old ' + name), 'old ' + name))
                           for name in KEEP_GOING_OTHERS)
COPIED_B = {'b.jpg': (progress('b.jpg', 'a.jpg'), 'a.jpg')}
NAME_29 = 'p' * 25 + '.jpg'
NAME_30 = 'q' * 26 + '.jpg'
NAME_31 = 'r' * 27 + '.jpg'
SHORT_UTF8 = 'caf\xc3\xa9.jpg'         # 9 bytes, 8 characters
UTF8_30 = '\xc3\xa9' * 13 + '.jpg'     # 30 bytes, 17 characters

MOVE = {'PELORIM_MOVE': '1'}
# os.link of a picture (not of a copy's temporary) answers with that errno.
LINK_ANSWER = r'''
import errno, os
real_link = os.link
def link(source, target):
    if os.path.basename(source).startswith('.pelorim-'):
        return real_link(source, target)
    code = errno.%s
    raise OSError(code, os.strerror(code))
os.link = link
'''

# os.link of the one picture, or to the one name (side: source or target), answers with that
# errno.
LINK_ANSWER_FOR = r'''
import errno, os
real_link = os.link
def link(source, target):
    if os.path.basename(%(side)s) != %(name)r:
        return real_link(source, target)
    code = errno.%(code)s
    raise OSError(code, os.strerror(code))
os.link = link
'''
# os.link of a picture links it, and then another file takes the earlier name's place.
SWAPPED_AFTER_THE_LINK = r'''
import os
real_link = os.link
def link(source, target):
    real_link(source, target)
    if not os.path.basename(source).startswith('.pelorim-'):
        with open(target + '.new', 'wb') as other:
            other.write('swapped in')
        os.rename(target + '.new', target)
os.link = link
'''


def handled_in_order(waits_for):
    """The order of a move in place: in listing order, but an entry that waits for another
    (the one that holds its earlier name and moves away from it) comes right after it, the
    other's own wait first; a wait for an entry handled already, or on the same chain, ends
    the chain."""
    def order(listing):
        handled = []
        for start in listing:
            chain = [start]
            while waits_for.get(chain[-1]) is not None and waits_for[chain[-1]] not in chain \
                    and waits_for[chain[-1]] not in handled:
                chain.append(waits_for[chain[-1]])
            handled += [entry for entry in reversed(chain) if entry not in handled]
        return handled
    return order


def first_listed_of(names, listing):
    return min(names, key=listing.index)


def one_earlier_name_in_a_chain(listing):
    """IMG_3 and IMG_4 both had the earlier name IMG_2, which IMG_2 frees when it moves back to
    IMG_1: the first of them listed takes it, the other finds it taken."""
    first = first_listed_of(['IMG_3.jpg', 'IMG_4.jpg'], listing)
    other = 'IMG_4.jpg' if first == 'IMG_3.jpg' else 'IMG_3.jpg'
    return {'IMG_2.jpg': (progress('IMG_2.jpg', 'IMG_1.jpg'), 'IMG_1.jpg'),
            first: (progress(first, 'IMG_2.jpg'), 'IMG_2.jpg'),
            other: (holds_another_file(other, 'IMG_2.jpg'), None)}


def one_earlier_name_in_a_chain_removed(listing):
    return ['IMG_2.jpg', first_listed_of(['IMG_3.jpg', 'IMG_4.jpg'], listing)]


def swap_with_a_failing_link(listing):
    """a.jpg and b.jpg swapped, the link to a.jpg failing. The first listed is parked. Where
    that is a.jpg, b.jpg cannot take its name, and a.jpg, parked, finds its earlier name b.jpg
    still held; where it is b.jpg, a.jpg takes b.jpg's name, and b.jpg cannot leave its parking
    name for a.jpg."""
    failed = not_restored('b.jpg', 'File name too long: <TMP>/src/a.jpg')
    if first_listed_of(['a.jpg', 'b.jpg'], listing) == 'a.jpg':
        return {'a.jpg': (holds_another_file('a.jpg', 'b.jpg'), None), 'b.jpg': (failed, None)}
    return {'a.jpg': (progress('a.jpg', 'b.jpg'), 'b.jpg'), 'b.jpg': (failed, None)}


def swap_with_a_failing_link_removed(listing):
    """The parked picture's current name; where b.jpg is parked, a.jpg's too, which moved."""
    if first_listed_of(['a.jpg', 'b.jpg'], listing) == 'a.jpg':
        return ['a.jpg']
    return ['a.jpg', 'b.jpg']


def swap_with_a_failing_link_parked(listing):
    """The parked picture stays under its parking name, which the record names."""
    parked = first_listed_of(['a.jpg', 'b.jpg'], listing)
    content = PIC_B if parked == 'a.jpg' else PIC_C
    return {PARKING_PREFIX + hashlib.sha1(content).hexdigest(): content}


SHIFT = 'IMG_1.jpg -> IMG_2.jpg\nIMG_2.jpg -> IMG_3.jpg\nIMG_3.jpg -> IMG_4.jpg\n'
SHIFTED = {'IMG_2.jpg': PIC_B, 'IMG_3.jpg': PIC_C, 'IMG_4.jpg': PIC_D, 'IMG_5.jpg': PIC_E}
SHIFT_WAITS = {'IMG_3.jpg': 'IMG_2.jpg', 'IMG_4.jpg': 'IMG_3.jpg', 'IMG_5.jpg': 'IMG_4.jpg'}
SHIFTED_BACK = {'IMG_2.jpg': (progress('IMG_2.jpg', 'IMG_1.jpg'), 'IMG_1.jpg'),
                'IMG_3.jpg': (progress('IMG_3.jpg', 'IMG_2.jpg'), 'IMG_2.jpg'),
                'IMG_4.jpg': (progress('IMG_4.jpg', 'IMG_3.jpg'), 'IMG_3.jpg'),
                'IMG_5.jpg': (progress('IMG_5.jpg', 'IMG_4.jpg'), 'IMG_4.jpg')}


CASES = [
    # Arguments and the rename file.
    Case('default_rename_file_in_source',
         tree={'src': {'b.jpg': PIC_B, 'rename.txt': B_TO_A}, 'dst': {}},
         pictures=COPIED_B,
         variables={'os': os, 'sys': sys, 'shutil': shutil, '__builtins__': __builtin__,
                    'from_dir': SRC, 'to_dir': DST, 'file_name': 'rename.txt',
                    'file_path': SRC + '/rename.txt',
                    'f': FileState(SRC + '/rename.txt', closed=True),
                    'lines': [B_TO_A], 'line': B_TO_A,
                    'items': [('a.jpg', ' -> ', 'b.jpg\n')], 'item': ('a.jpg', ' -> ', 'b.jpg\n'),
                    'name_dict': {'b.jpg': 'a.jpg'}, 'from_names': ['b.jpg'], 'n': last_listed,
                    'num': 1, 'i': 0, 'name': 'b.jpg', 'from_jpg': SRC + '/b.jpg',
                    'to_jpg': DST + '/a.jpg', '__test__': {}}),
    Case('relative_rename_file_joined_onto_source',
         tree={'src': {'b.jpg': PIC_B, 'rename.txt': 'wrong.jpg -> b.jpg\n',
                       'lists': {'names.txt': B_TO_A}}, 'dst': {}},
         args=(SRC, DST, 'lists/names.txt'),
         pictures=COPIED_B,
         variables={'file_name': 'lists/names.txt', 'file_path': SRC + '/lists/names.txt',
                    'f': FileState(SRC + '/lists/names.txt', closed=True)}),
    Case('absolute_rename_file_replaces_source',
         tree={'src': {'b.jpg': PIC_B, 'rename.txt': 'wrong.jpg -> b.jpg\n'},
               'elsewhere': {'names.txt': B_TO_A}, 'dst': {}},
         args=(SRC, DST, TMP + '/elsewhere/names.txt'),
         pictures=COPIED_B,
         variables={'file_path': TMP + '/elsewhere/names.txt'}),
    Case('fourth_and_later_arguments_ignored',
         tree={'src': {'b.jpg': PIC_B, 'names.txt': B_TO_A,
                       'other.txt': 'wrong.jpg -> b.jpg\n'}, 'dst': {}},
         args=(SRC, DST, 'names.txt', 'other.txt', 'more'),
         pictures=COPIED_B,
         variables={'file_name': 'names.txt'}),
    Case('relative_source_and_target',
         tree={'src': {'b.jpg': PIC_B, 'rename.txt': B_TO_A}, 'dst': {}},
         args=('src', 'dst'),
         pictures=COPIED_B,
         variables={'from_dir': 'src', 'file_path': 'src/rename.txt',
                    'from_jpg': 'src/b.jpg', 'to_jpg': 'dst/a.jpg'}),
    Case('missing_default_rename_file',
         tree={'src': {'b.jpg': PIC_B}, 'dst': {}},
         stdout='[ERROR] rename file not exists: ' + SRC + '/rename.txt\n',
         variables={'file_path': SRC + '/rename.txt', 'f': ABSENT, 'lines': ABSENT,
                    'name_dict': ABSENT, 'from_names': ABSENT, '__test__': {}}),
    Case('missing_named_rename_file',
         tree={'src': {'b.jpg': PIC_B, 'rename.txt': B_TO_A}, 'dst': {}},
         args=(SRC, DST, 'absent.txt'),
         stdout='[ERROR] rename file not exists: ' + SRC + '/absent.txt\n',
         variables={'name_dict': ABSENT}),
    Case('no_arguments',
         tree={'src': {'b.jpg': PIC_B, 'rename.txt': B_TO_A}},
         args=(),
         error=('IndexError', 'list index out of range', 6),
         variables={'os': os, 'sys': sys, 'shutil': shutil, '__builtins__': __builtin__,
                    'from_dir': ABSENT, '__test__': ABSENT}),
    Case('one_argument',
         tree={'src': {'b.jpg': PIC_B, 'rename.txt': B_TO_A}},
         args=(SRC,),
         error=('IndexError', 'list index out of range', 7),
         variables={'from_dir': SRC, 'to_dir': ABSENT}),
    Case('rename_path_is_a_folder',
         tree={'src': {'b.jpg': PIC_B, 'rename.txt': {}}, 'dst': {}},
         error=('IOError', '[Errno 21] Is a directory', 16),
         variables={'file_path': SRC + '/rename.txt', 'f': ABSENT}),

    # Records of the rename file.
    Case('record_splits_at_first_arrow',
         tree={'src': {'y.jpg -> z.jpg': PIC_B, 'y.jpg': PIC_C,
                       'rename.txt': 'x.jpg -> y.jpg -> z.jpg\n'}, 'dst': {}},
         pictures={'y.jpg -> z.jpg': (progress('y.jpg -> z.jpg', 'x.jpg'), 'x.jpg'),
                   'y.jpg': (not_found('y.jpg'), None)},
         variables={'items': [('x.jpg', ' -> ', 'y.jpg -> z.jpg\n')],
                    'name_dict': {'y.jpg -> z.jpg': 'x.jpg'}}),
    Case('double_spaces_around_arrow',
         tree={'src': {'b.jpg': PIC_B, 'rename.txt': 'a.jpg  ->  b.jpg\n'}, 'dst': {}},
         pictures={'b.jpg': (not_found('b.jpg'), None)},
         variables={'name_dict': {' b.jpg': 'a.jpg '}}),
    Case('trailing_spaces_after_current_name',
         tree={'src': {'b.jpg': PIC_B, 'rename.txt': 'a.jpg -> b.jpg  \n'}, 'dst': {}},
         pictures={'b.jpg': (not_found('b.jpg'), None)},
         variables={'name_dict': {'b.jpg  ': 'a.jpg'}}),
    Case('line_without_arrow',
         tree={'src': {'b.jpg': PIC_B, 'rename.txt': 'just a note\n' + B_TO_A}, 'dst': {}},
         pictures=COPIED_B,
         variables={'items': [('just a note\n', '', ''), ('a.jpg', ' -> ', 'b.jpg\n')],
                    'name_dict': {'': 'just a note\n', 'b.jpg': 'a.jpg'}}),
    Case('empty_rename_file',
         tree={'src': {'b.jpg': PIC_B, 'c.jpg': PIC_C, 'rename.txt': ''}, 'dst': {}},
         pictures={'b.jpg': (not_found('b.jpg'), None), 'c.jpg': (not_found('c.jpg'), None)},
         variables={'lines': [], 'items': [], 'name_dict': {}, 'line': ABSENT,
                    'item': ABSENT, 'num': 2}),
    Case('later_record_wins',
         tree={'src': {'b.jpg': PIC_B, 'rename.txt': B_TO_A + 'c.jpg -> b.jpg\n'}, 'dst': {}},
         pictures={'b.jpg': (progress('b.jpg', 'c.jpg'), 'c.jpg')},
         variables={'name_dict': {'b.jpg': 'c.jpg'}}),
    Case('crlf_read_as_lf_lone_cr_kept',
         tree={'src': {'b.jpg': PIC_B, 'd.jpg': PIC_D, 'f.jpg': PIC_F,
                       'rename.txt': 'a.jpg -> b.jpg\r\nc.jpg -> d.jpg\r\ne.jpg -> f.jpg\r'},
               'dst': {}},
         pictures={'b.jpg': (progress('b.jpg', 'a.jpg'), 'a.jpg'),
                   'd.jpg': (progress('d.jpg', 'c.jpg'), 'c.jpg'),
                   'f.jpg': (not_found('f.jpg'), None)},
         variables={'lines': ['a.jpg -> b.jpg\n', 'c.jpg -> d.jpg\n', 'e.jpg -> f.jpg\r'],
                    'name_dict': {'b.jpg': 'a.jpg', 'd.jpg': 'c.jpg', 'f.jpg\r': 'e.jpg'}}),
    Case('byte_order_mark_read_off_the_first_line',
         tree={'src': {'b.jpg': PIC_B, 'd.jpg': PIC_D,
                       'rename.txt': '\xef\xbb\xbfa.jpg -> b.jpg\r\n\xef\xbb\xbfc.jpg -> d.jpg\r\n'},
               'dst': {}},
         pictures={'b.jpg': (progress('b.jpg', 'a.jpg'), 'a.jpg'),
                   'd.jpg': (progress('d.jpg', '\xef\xbb\xbfc.jpg'), '\xef\xbb\xbfc.jpg')},
         variables={'lines': ['a.jpg -> b.jpg\n', '\xef\xbb\xbfc.jpg -> d.jpg\n']}),
    Case('rename_file_holding_only_the_mark',
         tree={'src': {'b.jpg': PIC_B, 'rename.txt': '\xef\xbb\xbf'}, 'dst': {}},
         pictures={'b.jpg': (not_found('b.jpg'), None)},
         variables={'lines': [''], 'name_dict': {'': ''}}),
    Case('last_line_without_line_end',
         tree={'src': {'b.jpg': PIC_B, 'd.jpg': PIC_D,
                       'rename.txt': B_TO_A + 'c.jpg -> d.jpg'}, 'dst': {}},
         pictures={'b.jpg': (progress('b.jpg', 'a.jpg'), 'a.jpg'),
                   'd.jpg': (progress('d.jpg', 'c.jpg'), 'c.jpg')},
         variables={'lines': [B_TO_A, 'c.jpg -> d.jpg'], 'line': 'c.jpg -> d.jpg',
                    'name_dict': {'b.jpg': 'a.jpg', 'd.jpg': 'c.jpg'}}),

    # Pictures: selection, positions, lines.
    Case('positions_count_copied_and_not_found',
         tree={'src': {'b.jpg': PIC_B, 'c.jpg': PIC_C, 'd.jpg': PIC_D,
                       'rename.txt': B_TO_A + 'e.jpg -> d.jpg\n'}, 'dst': {}},
         pictures={'b.jpg': (progress('b.jpg', 'a.jpg'), 'a.jpg'),
                   'c.jpg': (not_found('c.jpg'), None),
                   'd.jpg': (progress('d.jpg', 'e.jpg'), 'e.jpg')},
         variables={'num': 3, 'i': 2,
                    'from_names': in_listing_order(['b.jpg', 'c.jpg', 'd.jpg'])}),
    Case('padding_to_30_bytes',
         tree={'src': {NAME_29: PIC_B, NAME_30: PIC_C, NAME_31: PIC_D, SHORT_UTF8: PIC_E,
                       UTF8_30: PIC_F,
                       'rename.txt': ''.join('%s -> %s\n' % pair for pair in [
                           ('p.jpg', NAME_29), ('q.jpg', NAME_30), ('r.jpg', NAME_31),
                           ('cafe.jpg', SHORT_UTF8), ('e.jpg', UTF8_30)])},
               'dst': {}},
         pictures={NAME_29: (NAME_29 + ' ' + ' -> p.jpg', 'p.jpg'),
                   NAME_30: (NAME_30 + ' -> q.jpg', 'q.jpg'),
                   NAME_31: (NAME_31 + ' -> r.jpg', 'r.jpg'),
                   SHORT_UTF8: (SHORT_UTF8 + ' ' * 21 + ' -> cafe.jpg', 'cafe.jpg'),
                   UTF8_30: (UTF8_30 + ' -> e.jpg', 'e.jpg')}),
    Case('other_suffixes_skipped_and_not_counted',
         tree={'src': {'a.JPG': PIC_B, 'b.jpeg': PIC_C, 'c.jpg': PIC_D, 'd.jpg.bak': PIC_E,
                       'e.Jpg': PIC_F,
                       'rename.txt': 'v.jpg -> a.JPG\nw.jpg -> b.jpeg\nx.jpg -> c.jpg\n'
                                     'y.jpg -> d.jpg.bak\nz.jpg -> e.Jpg\n'},
               'dst': {}},
         pictures={'c.jpg': (progress('c.jpg', 'x.jpg'), 'x.jpg')},
         variables={'num': 1, 'from_names': ['c.jpg']}),
    Case('no_pictures',
         tree={'src': {'notes.txt': 'x', 'rename.txt': B_TO_A}, 'dst': {}},
         variables={'from_names': [], 'num': 0, 'n': last_listed, 'i': ABSENT,
                    'name': ABSENT, '__test__': {}}),
    Case('empty_source_folder',
         tree={'src': {}, 'elsewhere': {'names.txt': B_TO_A}, 'dst': {}},
         args=(SRC, DST, TMP + '/elsewhere/names.txt'),
         variables={'from_names': [], 'num': 0, 'n': ABSENT, 'i': ABSENT}),
    Case('listed_name_used_trimmed',
         tree={'src': {' c.jpg\t': PIC_C, 'rename.txt': 'x.jpg -> d.jpg\n'}, 'dst': {}},
         pictures={' c.jpg\t': (not_found('c.jpg'), None)},
         variables={'from_names': ['c.jpg'], 'name': 'c.jpg', 'n': last_listed}),
    Case('trimmed_name_mapped_but_only_untrimmed_file',
         tree={'src': {'  b.jpg ': PIC_B, 'rename.txt': B_TO_A}, 'dst': {}},
         pictures={'  b.jpg ': (None, None)}, fails_on='  b.jpg ',
         error=('IOError', "[Errno 2] No such file or directory: '%s/b.jpg'" % SRC, 35),
         variables={'from_jpg': SRC + '/b.jpg', 'to_jpg': DST + '/a.jpg', '__test__': ABSENT}),
    Case('folder_named_like_picture_unmapped',
         tree={'src': {'d.jpg': {'inside.txt': 'x'}, 'b.jpg': PIC_B, 'rename.txt': B_TO_A},
               'dst': {}},
         pictures={'d.jpg': (not_found('d.jpg'), None),
                   'b.jpg': (progress('b.jpg', 'a.jpg'), 'a.jpg')}),
    Case('folder_named_like_picture_mapped',
         tree={'src': {'d.jpg': {}, 'rename.txt': 'e.jpg -> d.jpg\n'}, 'dst': {}},
         pictures={'d.jpg': (None, None)}, fails_on='d.jpg',
         error=('IOError', "[Errno 21] Is a directory: '%s/d.jpg'" % SRC, 35)),
    Case('pictures_before_failure_stay_handled',
         tree={'src': {'b.jpg': PIC_B, 'c.jpg': PIC_C, 'd.jpg': {},
                       'rename.txt': B_TO_A + 'e.jpg -> d.jpg\n'}, 'dst': {}},
         pictures={'b.jpg': (progress('b.jpg', 'a.jpg'), 'a.jpg'),
                   'c.jpg': (not_found('c.jpg'), None),
                   'd.jpg': (None, None)}, fails_on='d.jpg',
         error=('IOError', '[Errno 21] Is a directory', 35)),
    Case('missing_target_folder',
         tree={'src': {'b.jpg': PIC_B, 'rename.txt': B_TO_A}},
         pictures={'b.jpg': (None, None)}, fails_on='b.jpg',
         error=('IOError', "[Errno 2] No such file or directory: '%s/a.jpg'" % DST, 35)),
    Case('picture_restored_in_place_under_its_own_name',
         tree={'src': {'b.jpg': PIC_B, 'rename.txt': 'b.jpg -> b.jpg\n'}},
         args=(SRC, SRC),
         pictures={'b.jpg': (progress('b.jpg', 'b.jpg'), None)},
         variables={'from_jpg': SRC + '/b.jpg', 'to_jpg': SRC + '/b.jpg', '__test__': {}}),
    Case('second_picture_for_one_earlier_name_refused',
         tree={'src': {'b.jpg': PIC_B, 'c.jpg': PIC_C,
                       'rename.txt': B_TO_A + 'a.jpg -> c.jpg\n'}, 'dst': {}},
         pictures=first_restored_then_refused(['b.jpg', 'c.jpg'], 'a.jpg')),
    Case('two_pictures_of_the_same_bytes_for_one_earlier_name_restored',
         tree={'src': {'b.jpg': PIC_B, 'c.jpg': PIC_B,
                       'rename.txt': B_TO_A + 'a.jpg -> c.jpg\n'}, 'dst': {}},
         pictures={'b.jpg': (progress('b.jpg', 'a.jpg'), 'a.jpg'),
                   'c.jpg': (progress('c.jpg', 'a.jpg'), 'a.jpg')}),
    Case('file_of_the_users_own_kept',
         tree={'src': {'b.jpg': PIC_B, 'rename.txt': B_TO_A},
               'dst': {'a.jpg': ('an older picture', 0600)}},
         pictures={'b.jpg': (holds_another_file('b.jpg', 'a.jpg'), None)},
         variables={'from_jpg': ABSENT, 'to_jpg': ABSENT}),
    Case('edited_copy_of_the_same_size_kept',
         tree={'src': {'b.jpg': PIC_B, 'c.jpg': PIC_C, 'rename.txt': B_TO_A},
               'dst': {'a.jpg': PIC_D}},
         pictures={'b.jpg': (holds_another_file('b.jpg', 'a.jpg'), None),
                   'c.jpg': (not_found('c.jpg'), None)}),
    Case('earlier_copy_counts_as_restored',
         tree={'src': {'b.jpg': PIC_B, 'c.jpg': PIC_C,
                       'rename.txt': B_TO_A + 'c-old.jpg -> c.jpg\n'},
               'dst': {'a.jpg': (PIC_B, 0600)}},
         pictures={'b.jpg': (progress('b.jpg', 'a.jpg'), None),
                   'c.jpg': (progress('c.jpg', 'c-old.jpg'), 'c-old.jpg')},
         variables={'to_jpg': DST + '/c-old.jpg'}),
    Case('unreadable_file_of_the_same_size_kept',
         tree={'src': {'b.jpg': PIC_B, 'rename.txt': B_TO_A}, 'dst': {'a.jpg': (PIC_B, 0)}},
         prelude=AS_ANOTHER_USER,
         pictures={'b.jpg': (holds_another_file('b.jpg', 'a.jpg'), None)}),
    Case('unreadable_picture_fails_its_check',
         tree={'src': {'b.jpg': (PIC_B, 0), 'rename.txt': B_TO_A}, 'dst': {'a.jpg': PIC_C}},
         prelude=AS_ANOTHER_USER,
         pictures={'b.jpg': (None, None)}, fails_on='b.jpg',
         error=('OSError', "[Errno 13] Permission denied: '%s/b.jpg'" % SRC, 32),
         variables={'from_jpg': ABSENT}),
    Case('copy_renamed_into_place_without_hard_links',
         tree={'src': {'b.jpg': PIC_B, 'rename.txt': B_TO_A}, 'dst': {}},
         prelude='import errno, os\n'
                 'def link(source, target):\n'
                 '    raise OSError(errno.EPERM, os.strerror(errno.EPERM))\n'
                 'os.link = link\n',
         pictures=COPIED_B),
    Case('name_taken_while_copying_fails_and_is_kept',
         tree={'src': {'b.jpg': PIC_B, 'c.jpg': PIC_C, 'rename.txt': B_TO_A}, 'dst': {}},
         prelude='import os\n'
                 'real_link = os.link\n'
                 'def link(source, target):\n'
                 '    with open(target, "wb") as other:\n'
                 '        other.write("a restore of its own")\n'
                 '    real_link(source, target)\n'
                 'os.link = link\n',
         pictures={'b.jpg': (None, None), 'c.jpg': (not_found('c.jpg'), None)},
         fails_on='b.jpg', made={'a.jpg': 'a restore of its own'},
         error=('IOError', "[Errno 17] File exists: '%s/a.jpg'" % DST, 35)),
    Case('earlier_name_too_long_fails_at_the_copy',
         tree={'src': {'b.jpg': PIC_B, 'rename.txt': 'x' * 300 + '.jpg -> b.jpg\n'},
               'dst': {}},
         pictures={'b.jpg': (None, None)}, fails_on='b.jpg',
         error=('IOError', "[Errno 36] File name too long: '%s/%s.jpg'" % (DST, 'x' * 300),
                35)),
    Case('permission_bits_copied',
         tree={'src': {'b.jpg': (PIC_B, 0751), 'rename.txt': B_TO_A}, 'dst': {}},
         pictures=COPIED_B),
] + [
    # The copy: the host's own shutil.copy is done by the job through the temporary's
    # descriptor, a clone where the file system can and blocks where it cannot; any other
    # shutil.copy is called with the temporary's name.
    Case('clone_refused_with_%s_copies_blocks' % name,
         tree={'src': {'b.jpg': (PIC_B, 0640), 'rename.txt': B_TO_A}, 'dst': {}},
         prelude=CLONE_ANSWER % {'errno': name}, pictures=COPIED_B)
    for name in ('EXDEV', 'EOPNOTSUPP', 'ENOTTY', 'EINVAL', 'ENOSYS')
] + [
    Case('clone_taken_when_the_file_system_answers_yes',
         tree={'src': {'b.jpg': PIC_B, 'rename.txt': B_TO_A}, 'dst': {}},
         # A clone that shares the blocks: the bytes are there without a write.
         prelude='import fcntl, os\n'
                 'real_read = os.read\n'
                 'def ioctl(copy, request, picture):\n'
                 '    assert request == 0x40049409\n'
                 '    os.write(copy, real_read(picture, 1 << 20))\n'
                 'fcntl.ioctl = ioctl\n'
                 'os.read = None\n',
         pictures=COPIED_B),
    Case('host_without_fcntl_copies_blocks',
         tree={'src': {'b.jpg': PIC_B, 'rename.txt': B_TO_A}, 'dst': {}},
         prelude='import sys\nsys.modules["fcntl"] = None\n', pictures=COPIED_B),
    Case('short_writes_go_on_with_the_rest',
         tree={'src': {'b.jpg': ('\xff\xd8' + 'x' * 70000 + '\xff\xd9', 0600),
                       'rename.txt': B_TO_A}, 'dst': {}},
         prelude='import os\nreal_write = os.write\n'
                 'os.write = lambda number, data: real_write(number, data[:4099])\n',
         pictures=COPIED_B),
    Case('picture_linked_to_a_file_copied_as_that_file',
         tree={'src': {'b.jpg': Symlink('../elsewhere/real.jpg'), 'rename.txt': B_TO_A},
               'elsewhere': {'real.jpg': PIC_C}, 'dst': {}},
         pictures={'b.jpg': (progress('b.jpg', 'a.jpg'), None)}, made={'a.jpg': PIC_C}),
    Case('importers_copy_called_with_the_temporary',
         tree={'src': {'b.jpg': PIC_B, 'rename.txt': B_TO_A}, 'dst': {}},
         prelude='import os, shutil\n'
                 'real_copy = shutil.copy\n'
                 'def copy(source, target):\n'
                 '    assert os.path.basename(target).startswith(".pelorim-"), target\n'
                 '    real_copy(source, target)\n'
                 'shutil.copy = copy\n',
         pictures=COPIED_B),
    Case('copy_of_another_shutil_is_an_importers_copy',
         tree={'src': {'b.jpg': PIC_B, 'rename.txt': B_TO_A}, 'dst': {}},
         # The same function's code with other globals: not the host's own, so it is called.
         prelude='import shutil, types\n'
                 'def copyfile(source, target):\n'
                 '    with open(target, "wb") as copy:\n'
                 '        copy.write("another copyfile")\n'
                 'other = dict(vars(shutil), copyfile=copyfile)\n'
                 'shutil.copy = types.FunctionType(shutil.copy.func_code, other, "copy")\n',
         pictures={'b.jpg': (progress('b.jpg', 'a.jpg'), None)},
         made={'a.jpg': 'another copyfile'}),
    Case('sync_off_with_0_never_syncs',
         tree={'src': {'b.jpg': PIC_B, 'rename.txt': B_TO_A}, 'dst': {}},
         env={'PELORIM_SYNC': '0'},
         prelude=FAILING_CALL % {'call': 'fsync', 'errno': 'EIO'}, pictures=COPIED_B),
] + [
    # Failures of the copy: each names the file it is about, and no temporary stays.
    Case(name, tree={'src': {'b.jpg': picture_entry, 'rename.txt': B_TO_A}, 'dst': {}},
         prelude=prelude, env=env, pictures={'b.jpg': (None, None)}, fails_on='b.jpg',
         error=(kind, message, 35))
    for name, picture_entry, prelude, env, kind, message in [
        ('clone_failing_otherwise_fails_the_copy', PIC_B, CLONE_ANSWER % {'errno': 'EIO'},
         None, 'IOError', "[Errno 5] Input/output error: '%s/a.jpg'" % DST),
        ('read_error_names_the_picture', PIC_B,
         FAILING_CALL % {'call': 'read', 'errno': 'EIO'}, None,
         'IOError', "[Errno 5] Input/output error: '%s/b.jpg'" % SRC),
        ('write_error_names_the_earlier_path', PIC_B,
         FAILING_CALL % {'call': 'write', 'errno': 'ENOSPC'}, None,
         'IOError', "[Errno 28] No space left on device: '%s/a.jpg'" % DST),
        ('mode_error_names_the_earlier_path', PIC_B,
         FAILING_CALL % {'call': 'fchmod', 'errno': 'EPERM'}, None,
         'IOError', "[Errno 1] Operation not permitted: '%s/a.jpg'" % DST),
        ('picture_that_is_a_named_pipe_refused_before_a_byte', NamedPipe(), None, None,
         'shutil.SpecialFileError', "`%s/b.jpg` is a named pipe" % SRC),
        ('picture_linked_to_a_device_refused_before_a_byte', Symlink('/dev/zero'),
         FILE_SIZE_LIMIT, None,
         'shutil.SpecialFileError', "`%s/b.jpg` is not a regular file" % SRC),
        ('picture_that_is_a_dangling_link_fails_naming_it', Symlink('gone.jpg'), None, None,
         'IOError', "[Errno 2] No such file or directory: '%s/b.jpg'" % SRC),
    ]
] + [
    # Durability asked for through the environment: the copies wait in a batch, whose sync
    # comes as the loop ends (line 30). A failing sync fails the job, naming the target folder,
    # and leaves no temporary; without the system's syncfs each copy is synced by name, and its
    # failure names the earlier path.
    Case(name, tree={'src': {'b.jpg': PIC_B, 'rename.txt': B_TO_A}, 'dst': {}},
         prelude=prelude, env=dict(env, PELORIM_SYNCFS_ERRNO=str(error_number)),
         pictures={'b.jpg': (None, None)}, fails_on='b.jpg', error=('IOError', message, 30))
    for name, prelude, env, error_number, message in [
        ('sync_failure_fails_the_job', None, {'PELORIM_SYNC': '1'}, errno.EIO,
         "[Errno 5] Input/output error: '%s'" % DST),
        ('sync_failure_after_an_importers_copy_fails_it_too',
         'import shutil\nreal_copy = shutil.copy\n'
         'shutil.copy = lambda source, target: real_copy(source, target)\n',
         {'PELORIM_SYNC': 'yes'}, errno.EIO, "[Errno 5] Input/output error: '%s'" % DST),
        ('without_syncfs_a_failing_sync_by_name_names_the_earlier_path',
         FAILING_CALL % {'call': 'fsync', 'errno': 'EIO'}, {'PELORIM_SYNC': '1'}, errno.ENOSYS,
         "[Errno 5] Input/output error: '%s/a.jpg'" % DST),
    ]
] + [
    # Names in any case, where the environment asks for them.
    Case('any_case_selects_jpg_and_jpeg_endings',
         tree={'src': dict([(name, PIC_B) for name in ANY_CASE_NAMES],
                           **{'rename.txt': ''.join('old %s -> %s\n' % (name, name)
                                                    for name in ANY_CASE_NAMES)}),
               'dst': {}},
         env={'PELORIM_ANY_CASE': '1'},
         pictures=dict((name, (progress(name, 'old ' + name), 'old ' + name))
                       for name in ANY_CASE_SELECTED)),
    Case('any_case_off_with_0_selects_jpg_alone',
         tree={'src': dict([(name, PIC_B) for name in ANY_CASE_NAMES]), 'dst': {},
               'names.txt': B_TO_A},
         args=(SRC, DST, TMP + '/names.txt'), env={'PELORIM_ANY_CASE': '0'},
         pictures={'b.jpg': (progress('b.jpg', 'a.jpg'), 'a.jpg')}),
] + [
    # Every file the rename file names, where the environment asks for all files.
    Case('all_files_restores_every_named_file_and_reports_unnamed_pictures_alone',
         tree={'src': dict([(name, PIC_B) for name in NAMED_FILES + UNNAMED_FILES],
                           **{'rename.txt': ALL_FILES_RENAMES, 'm.jpg': PIC_C,
                              '  y.png ': PIC_D}),
               'dst': {}},
         env={'PELORIM_ALL_FILES': '1'},
         pictures=dict([(name, (progress(name, 'old ' + name), 'old ' + name))
                        for name in NAMED_FILES] + [('m.jpg', (not_found('m.jpg'), None))])),
    Case('all_files_takes_a_named_file_listed_untrimmed_under_its_trimmed_name',
         tree={'src': {'  y.png ': PIC_D, 'rename.txt': 'old y.png -> y.png\n'}, 'dst': {}},
         env={'PELORIM_ALL_FILES': 'yes'},
         pictures={'  y.png ': (None, None)}, fails_on='  y.png ',
         error=('IOError', "[Errno 2] No such file or directory: '%s/y.png'" % SRC, 35),
         variables={'from_names': ['y.png'], 'from_jpg': SRC + '/y.png'}),
    Case('all_files_with_any_case',
         tree={'src': {'A.JPG': PIC_B, 'b.JPEG': PIC_C, 'c.CR2': PIC_D, 'd.txt': PIC_E,
                       'e.jpg': PIC_F, 'rename.txt': 'old b.JPEG -> b.JPEG\nold c -> c.CR2\n'},
               'dst': {}},
         env={'PELORIM_ALL_FILES': '1', 'PELORIM_ANY_CASE': '1'},
         pictures={'A.JPG': (not_found('A.JPG'), None),
                   'b.JPEG': (progress('b.JPEG', 'old b.JPEG'), 'old b.JPEG'),
                   'c.CR2': (progress('c.CR2', 'old c'), 'old c'),
                   'e.jpg': (not_found('e.jpg'), None)}),
    Case('all_files_off_with_0_and_empty',
         tree={'src': {'b.jpg': PIC_B, 'c.CR2': PIC_C,
                       'rename.txt': B_TO_A + 'old c -> c.CR2\n'}, 'dst': {}},
         env={'PELORIM_ALL_FILES': '0', 'PELORIM_ANY_CASE': ''},
         pictures=COPIED_B),
] + [
    Case('missing_source_with_absolute_rename_file',
         tree={'elsewhere': {'names.txt': B_TO_A}, 'dst': {}},
         args=(TMP + '/missing', DST, TMP + '/elsewhere/names.txt'),
         error=('OSError', "[Errno 2] No such file or directory: '%s/missing'" % TMP, 26),
         variables={'name_dict': {'b.jpg': 'a.jpg'}, 'from_names': ABSENT}),

    # Earlier names that are no file name in the target folder: refused without a look at the
    # file system, and the job goes on.
    Case('refused_empty_earlier_name',
         tree={'src': {'b.jpg': PIC_B, 'c.jpg': PIC_C,
                       'rename.txt': ' -> b.jpg\nc-old.jpg -> c.jpg\n'}, 'dst': {}},
         pictures={'b.jpg': (not_a_file_name('b.jpg', ''), None),
                   'c.jpg': (progress('c.jpg', 'c-old.jpg'), 'c-old.jpg')},
         variables={'name_dict': {'b.jpg': '', 'c.jpg': 'c-old.jpg'}}),
    Case('refused_dot_and_kept_dots',
         tree={'src': {'b.jpg': PIC_B, 'c.jpg': PIC_C,
                       'rename.txt': '. -> b.jpg\n... -> c.jpg\n'}, 'dst': {}},
         pictures={'b.jpg': (not_a_file_name('b.jpg', '.'), None),
                   'c.jpg': (progress('c.jpg', '...'), '...')}),
    Case('refused_nul_in_earlier_name',
         tree={'src': {'b.jpg': PIC_B, 'c.jpg': PIC_C,
                       'rename.txt': 'nul\0byte.jpg -> b.jpg\nc-old.jpg -> c.jpg\n'},
               'dst': {}},
         pictures={'b.jpg': (not_a_file_name('b.jpg', 'nul\0byte.jpg'), None),
                   'c.jpg': (progress('c.jpg', 'c-old.jpg'), 'c-old.jpg')},
         variables={'__test__': {}}),
    Case('refused_parent_path',
         tree={'src': {'b.jpg': PIC_B, 'rename.txt': '../x.jpg -> b.jpg\n'}, 'dst': {}},
         pictures={'b.jpg': (not_a_file_name('b.jpg', '../x.jpg'), None)},
         variables={'i': 0, 'name': 'b.jpg', 'from_jpg': ABSENT, 'to_jpg': ABSENT,
                    '__test__': {}}),
    Case('refused_absolute_path',
         tree={'src': {'b.jpg': PIC_B, 'rename.txt': TMP + '/outside/abs.jpg -> b.jpg\n'},
               'dst': {}, 'outside': {}},
         pictures={'b.jpg': (not_a_file_name('b.jpg', TMP + '/outside/abs.jpg'), None)},
         variables={'from_jpg': ABSENT, 'to_jpg': ABSENT}),
    Case('refused_subfolder_path',
         tree={'src': {'b.jpg': PIC_B, 'rename.txt': 'sub/x.jpg -> b.jpg\n'},
               'dst': {'sub': {}}},
         pictures={'b.jpg': (not_a_file_name('b.jpg', 'sub/x.jpg'), None)},
         variables={'from_jpg': ABSENT, 'to_jpg': ABSENT}),
    Case('refused_parent_folder_itself',
         tree={'src': {'b.jpg': PIC_B, 'rename.txt': '.. -> b.jpg\n'}, 'dst': {}},
         pictures={'b.jpg': (not_a_file_name('b.jpg', '..'), None)},
         variables={'from_jpg': ABSENT, 'to_jpg': ABSENT}),
    Case('alternative_separator_is_a_name_byte_where_the_host_has_none',
         tree={'src': {'b.jpg': PIC_B, 'rename.txt': 'a\\b.jpg -> b.jpg\n'}, 'dst': {}},
         pictures={'b.jpg': (progress('b.jpg', 'a\\b.jpg'), 'a\\b.jpg')}),
    Case('refused_alternative_separator',
         tree={'src': {'b.jpg': PIC_B, 'rename.txt': 'a\\b.jpg -> b.jpg\n'}, 'dst': {}},
         prelude='import os\nos.altsep = "\\\\"\n',
         pictures={'b.jpg': (not_a_file_name('b.jpg', 'a\\b.jpg'), None)}),
    Case('refused_and_copied_mixed',
         tree={'src': {'b.jpg': PIC_B, 'c.jpg': PIC_C, 'd.jpg': PIC_D, 'e.jpg': PIC_E,
                       'f.jpg': PIC_F,
                       'rename.txt': '../up.jpg -> b.jpg\nc-old.jpg -> c.jpg\n'
                                     '.. -> e.jpg\nsub/f.jpg -> f.jpg\n'},
               'dst': {'sub': {}}},
         pictures={'b.jpg': (not_a_file_name('b.jpg', '../up.jpg'), None),
                   'c.jpg': (progress('c.jpg', 'c-old.jpg'), 'c-old.jpg'),
                   'd.jpg': (not_found('d.jpg'), None),
                   'e.jpg': (not_a_file_name('e.jpg', '..'), None),
                   'f.jpg': (not_a_file_name('f.jpg', 'sub/f.jpg'), None)}),

    # What stands at the earlier name in the target folder must be a plain file of its own.
    Case('refused_symbolic_links',
         tree={'src': {'b.jpg': PIC_B, 'c.jpg': PIC_C, 'd.jpg': PIC_D,
                       'rename.txt': 'x.jpg -> b.jpg\ny.jpg -> c.jpg\nz.jpg -> d.jpg\n'},
               'elsewhere': {'precious.txt': 'not to be written\n'},
               'dst': {'x.jpg': Symlink('../elsewhere/precious.txt'),
                       'y.jpg': Symlink('../elsewhere/new.txt'),
                       'z.jpg': Symlink('../src/c.jpg')}},
         pictures={'b.jpg': (not_a_plain_file('b.jpg', 'x.jpg'), None),
                   'c.jpg': (not_a_plain_file('c.jpg', 'y.jpg'), None),
                   'd.jpg': (not_a_plain_file('d.jpg', 'z.jpg'), None)},
         variables={'from_jpg': ABSENT, 'to_jpg': ABSENT, '__test__': {}}),
    Case('hard_links_to_other_files_kept_to_the_picture_restored',
         tree={'src': {'b.jpg': PIC_B, 'c.jpg': PIC_C, 'd.jpg': PIC_D, 'e.jpg': PIC_E,
                       'rename.txt': 'x.jpg -> b.jpg\ny.jpg -> c.jpg\nz.jpg -> e.jpg\n'},
               'backup': {'old.jpg': 'kept apart\n'},
               'dst': {'x.jpg': HardLink('src/d.jpg'), 'y.jpg': HardLink('backup/old.jpg'),
                       'z.jpg': HardLink('src/e.jpg')}},
         pictures={'b.jpg': (holds_another_file('b.jpg', 'x.jpg'), None),
                   'c.jpg': (holds_another_file('c.jpg', 'y.jpg'), None),
                   'd.jpg': (not_found('d.jpg'), None),
                   'e.jpg': (progress('e.jpg', 'z.jpg'), None)}),
    Case('refused_folders',
         tree={'src': {'b.jpg': PIC_B, 'c.jpg': PIC_C,
                       'rename.txt': 'x.jpg -> b.jpg\ny.jpg -> c.jpg\n'},
               'elsewhere': {},
               'dst': {'x.jpg': {}, 'y.jpg': Symlink('../elsewhere')}},
         pictures={'b.jpg': (not_a_plain_file('b.jpg', 'x.jpg'), None),
                   'c.jpg': (not_a_plain_file('c.jpg', 'y.jpg'), None)}),

    # Restoring into the source folder: copies beside the pictures, never in their place.
    Case('in_place_reused_names_refused',
         tree={'src': {'DSC_0412.jpg': PIC_B, 'DSC_0415.jpg': PIC_C,
                       'rename.txt': 'DSC_0415.jpg -> DSC_0412.jpg\n'
                                     'rename.txt -> DSC_0415.jpg\n'}},
         args=(SRC, SRC),
         pictures={'DSC_0412.jpg': (holds_another_file('DSC_0412.jpg', 'DSC_0415.jpg'), None),
                   'DSC_0415.jpg': (holds_another_file('DSC_0415.jpg', 'rename.txt'), None)},
         variables={'from_jpg': ABSENT, 'to_jpg': ABSENT, '__test__': {}}),
    Case('in_place_swap_refused',
         tree={'src': {'a.jpg': PIC_B, 'b.jpg': PIC_C,
                       'rename.txt': 'a.jpg -> b.jpg\nb.jpg -> a.jpg\n'}},
         args=(SRC, SRC),
         pictures={'a.jpg': (holds_another_file('a.jpg', 'b.jpg'), None),
                   'b.jpg': (holds_another_file('b.jpg', 'a.jpg'), None)}),
    Case('in_place_shifted_sequence_restores_the_free_name',
         tree={'src': {'IMG_1.jpg': PIC_B, 'IMG_2.jpg': PIC_C,
                       'rename.txt': 'IMG_2.jpg -> IMG_1.jpg\nIMG_3.jpg -> IMG_2.jpg\n'}},
         args=(SRC, SRC),
         pictures={'IMG_1.jpg': (holds_another_file('IMG_1.jpg', 'IMG_2.jpg'), None),
                   'IMG_2.jpg': (progress('IMG_2.jpg', 'IMG_3.jpg'), 'IMG_3.jpg')}),
    Case('in_place_second_picture_for_one_earlier_name_refused',
         tree={'src': {'b.jpg': PIC_B, 'c.jpg': PIC_C,
                       'rename.txt': B_TO_A + 'a.jpg -> c.jpg\n'}},
         args=(SRC, SRC),
         pictures=first_restored_then_refused(['b.jpg', 'c.jpg'], 'a.jpg')),
    Case('in_place_by_another_path',
         tree={'src': {'b.jpg': PIC_B, 'c.jpg': PIC_C, 'notes.txt': 'mine\n',
                       'rename.txt': 'notes.txt -> b.jpg\nc-old.jpg -> c.jpg\n'}},
         args=(SRC, SRC + '/.'),
         pictures={'b.jpg': (holds_another_file('b.jpg', 'notes.txt'), None),
                   'c.jpg': (progress('c.jpg', 'c-old.jpg'), 'c-old.jpg')},
         variables={'to_dir': SRC + '/.', 'to_jpg': SRC + '/./c-old.jpg'}),
    Case('in_place_picture_listed_untrimmed_fails_its_check',
         tree={'src': {'  b.jpg ': PIC_B, 'notes.txt': 'mine\n',
                       'rename.txt': 'notes.txt -> b.jpg\n'}},
         args=(SRC, SRC),
         pictures={'  b.jpg ': (None, None)}, fails_on='  b.jpg ',
         error=('OSError', "[Errno 2] No such file or directory: '%s/b.jpg'" % SRC, 32)),

    # Moves: each picture gets its earlier name back and then loses its current one.
    Case('move_into_another_folder',
         tree={'src': {'b.jpg': PIC_B, 'c.jpg': PIC_C, 'rename.txt': B_TO_A},
               'dst': {'keep.txt': 'mine\n'}},
         env=MOVE, removed=['b.jpg'],
         pictures={'b.jpg': (progress('b.jpg', 'a.jpg'), 'a.jpg'),
                   'c.jpg': (not_found('c.jpg'), None)}),
    # Moves in place: each picture after the one that holds its earlier name and moves away
    # from it, whatever the listing's order; a chain ends at a name nothing moves away from.
    # The pictures of a chain are written down in the folder's record too.
    Case('move_in_place_along_a_shifted_sequence',
         tree={'src': dict(SHIFTED, **{'rename.txt': SHIFT + 'IMG_4.jpg -> IMG_5.jpg\n'})},
         args=(SRC, SRC), env=MOVE, pictures=SHIFTED_BACK, removed=['IMG_5.jpg'],
         order=handled_in_order(SHIFT_WAITS),
         record=['IMG_1.jpg', 'IMG_2.jpg', 'IMG_3.jpg', 'IMG_4.jpg']),
    Case('move_in_place_along_a_chain_that_ends_at_a_user_s_file',
         tree={'src': dict(SHIFTED, **{'notes.txt': 'mine\n',
                                       'rename.txt': 'notes.txt -> IMG_2.jpg\n'
                                                     'IMG_2.jpg -> IMG_3.jpg\n'
                                                     'IMG_3.jpg -> IMG_4.jpg\n'
                                                     'IMG_4.jpg -> IMG_5.jpg\n'})},
         args=(SRC, SRC), env=MOVE,
         pictures=dict([('IMG_2.jpg', (holds_another_file('IMG_2.jpg', 'notes.txt'), None))] +
                       [(name, (holds_another_file(name, earlier), None))
                        for name, (_, earlier) in SHIFTED_BACK.items() if name != 'IMG_2.jpg']),
         order=handled_in_order(SHIFT_WAITS),
         record=['notes.txt', 'IMG_2.jpg', 'IMG_3.jpg', 'IMG_4.jpg']),
    Case('move_in_place_along_a_chain_that_ends_at_a_picture_keeping_its_name',
         tree={'src': {'IMG_1.jpg': PIC_B, 'IMG_2.jpg': PIC_C, 'IMG_3.jpg': PIC_D,
                       'rename.txt': 'IMG_1.jpg -> IMG_1.jpg\nIMG_1.jpg -> IMG_2.jpg\n'
                                     'IMG_2.jpg -> IMG_3.jpg\n'}},
         args=(SRC, SRC), env=MOVE,
         pictures={'IMG_1.jpg': (progress('IMG_1.jpg', 'IMG_1.jpg'), None),
                   'IMG_2.jpg': (holds_another_file('IMG_2.jpg', 'IMG_1.jpg'), None),
                   'IMG_3.jpg': (holds_another_file('IMG_3.jpg', 'IMG_2.jpg'), None)},
         order=handled_in_order({'IMG_3.jpg': 'IMG_2.jpg'}), record=['IMG_1.jpg', 'IMG_2.jpg']),
    Case('move_in_place_of_two_pictures_with_one_earlier_name_inside_a_chain',
         tree={'src': {'IMG_2.jpg': PIC_B, 'IMG_3.jpg': PIC_C, 'IMG_4.jpg': PIC_D,
                       'rename.txt': 'IMG_1.jpg -> IMG_2.jpg\nIMG_2.jpg -> IMG_3.jpg\n'
                                     'IMG_2.jpg -> IMG_4.jpg\n'}},
         args=(SRC, SRC), env=MOVE, pictures=one_earlier_name_in_a_chain,
         removed=one_earlier_name_in_a_chain_removed,
         order=handled_in_order({'IMG_3.jpg': 'IMG_2.jpg', 'IMG_4.jpg': 'IMG_2.jpg'}),
         record=['IMG_1.jpg', 'IMG_2.jpg']),
    # A cycle of names: one picture parked under a name of its own, written down first in the
    # folder's record, the others along it, the parked one last.
    Case('move_in_place_undoes_a_swap_and_a_cycle_of_three',
         tree={'src': {'a.jpg': PIC_B, 'b.jpg': PIC_C, 'c.jpg': PIC_D, 'd.jpg': PIC_E,
                       'e.jpg': PIC_F, 'f.jpg': PIC_B,
                       'rename.txt': 'a.jpg -> b.jpg\nb.jpg -> a.jpg\nc.jpg -> d.jpg\n'
                                     'd.jpg -> e.jpg\ne.jpg -> c.jpg\nf.jpg -> f.jpg\n'}},
         args=(SRC, SRC), env=MOVE,
         pictures={'a.jpg': (progress('a.jpg', 'b.jpg'), 'b.jpg'),
                   'b.jpg': (progress('b.jpg', 'a.jpg'), 'a.jpg'),
                   'c.jpg': (progress('c.jpg', 'e.jpg'), 'e.jpg'),
                   'd.jpg': (progress('d.jpg', 'c.jpg'), 'c.jpg'),
                   'e.jpg': (progress('e.jpg', 'd.jpg'), 'd.jpg'),
                   'f.jpg': (progress('f.jpg', 'f.jpg'), None)},
         order=handled_in_order({'a.jpg': 'b.jpg', 'b.jpg': 'a.jpg', 'c.jpg': 'e.jpg',
                                 'e.jpg': 'd.jpg', 'd.jpg': 'c.jpg'}),
         record=['a.jpg', 'b.jpg', 'c.jpg', 'd.jpg', 'e.jpg']),
    Case('move_in_place_of_two_pictures_with_one_earlier_name_inside_a_cycle',
         tree={'src': {'a.jpg': PIC_B, 'b.jpg': PIC_C, 'c.jpg': PIC_D,
                       'rename.txt': 'b.jpg -> a.jpg\na.jpg -> b.jpg\na.jpg -> c.jpg\n'}},
         args=(SRC, SRC), env=MOVE,
         pictures={'a.jpg': (progress('a.jpg', 'b.jpg'), 'b.jpg'),
                   'b.jpg': (progress('b.jpg', 'a.jpg'), 'a.jpg'),
                   'c.jpg': (holds_another_file('c.jpg', 'a.jpg'), None)},
         order=handled_in_order({'a.jpg': 'b.jpg', 'b.jpg': 'a.jpg', 'c.jpg': 'a.jpg'}),
         record=['a.jpg', 'b.jpg']),
    Case('move_in_place_of_a_swap_whose_link_fails_goes_on_past_it',
         tree={'src': {'a.jpg': PIC_B, 'b.jpg': PIC_C,
                       'rename.txt': 'b.jpg -> a.jpg\na.jpg -> b.jpg\n'}},
         args=(SRC, SRC), env=dict(MOVE, **KEEP_GOING),
         prelude=LINK_ANSWER_FOR % {'side': 'target', 'name': 'a.jpg', 'code': 'ENAMETOOLONG'},
         pictures=swap_with_a_failing_link, order=handled_in_order({'a.jpg': 'b.jpg',
                                                                     'b.jpg': 'a.jpg'}),
         removed=swap_with_a_failing_link_removed, made=swap_with_a_failing_link_parked,
         record=['a.jpg', 'b.jpg']),
    Case('move_of_a_picture_that_is_a_link_copies_it_and_keeps_the_link',
         tree={'src': {'b.jpg': Symlink('../elsewhere/p.jpg'), 'rename.txt': B_TO_A},
               'elsewhere': {'p.jpg': PIC_B}, 'dst': {}},
         env=MOVE, pictures={'b.jpg': (progress('b.jpg', 'a.jpg'), None)}, made={'a.jpg': PIC_B}),
    Case('move_to_a_taken_earlier_name_is_refused',
         tree={'src': {'b.jpg': PIC_B, 'rename.txt': B_TO_A}, 'dst': {'a.jpg': PIC_C}},
         env=MOVE, pictures={'b.jpg': (holds_another_file('b.jpg', 'a.jpg'), None)}),
    Case('move_of_two_pictures_with_one_earlier_name',
         tree={'src': {'b.jpg': PIC_B, 'c.jpg': PIC_C, 'rename.txt': B_TO_A + 'a.jpg -> c.jpg\n'},
               'dst': {}},
         env=MOVE, pictures=first_restored_then_refused(['b.jpg', 'c.jpg'], 'a.jpg'),
         removed=lambda listing: [min(['b.jpg', 'c.jpg'], key=listing.index)]),
    Case('move_in_place_to_the_current_name_keeps_it',
         tree={'src': {'b.jpg': PIC_B, 'rename.txt': 'b.jpg -> b.jpg\n'},
               'backup': {'b.jpg': HardLink('src/b.jpg')}},
         args=(SRC, SRC + '/.'), env=MOVE,
         pictures={'b.jpg': (progress('b.jpg', 'b.jpg'), None)}),
    Case('move_again_after_a_cut_between_link_and_unlink',
         tree={'src': {'b.jpg': PIC_B, 'rename.txt': B_TO_A},
               'dst': {'a.jpg': HardLink('src/b.jpg')}},
         env=MOVE, removed=['b.jpg'],
         pictures={'b.jpg': (progress('b.jpg', 'a.jpg'), None)}),
    Case('move_after_a_copy_restore_removes_the_duplicate',
         tree={'src': {'b.jpg': PIC_B, 'rename.txt': B_TO_A}, 'dst': {'a.jpg': PIC_B}},
         env=MOVE, removed=['b.jpg'],
         pictures={'b.jpg': (progress('b.jpg', 'a.jpg'), None)}),
    Case('move_across_file_systems_copies_and_then_removes',
         tree={'src': {'b.jpg': PIC_B, 'rename.txt': B_TO_A}, 'dst': {}},
         env=MOVE, removed=['b.jpg'], prelude=LINK_ANSWER % 'EXDEV', pictures=COPIED_B),
    Case('move_without_hard_links_copies_and_then_removes',
         tree={'src': {'b.jpg': PIC_B, 'rename.txt': B_TO_A}, 'dst': {}},
         env=MOVE, removed=['b.jpg'], prelude=LINK_ANSWER % 'EPERM', pictures=COPIED_B),
    Case('move_keeps_the_current_name_where_the_earlier_one_was_replaced_after_the_link',
         tree={'src': {'b.jpg': PIC_B, 'rename.txt': B_TO_A}, 'dst': {}},
         env=MOVE, prelude=SWAPPED_AFTER_THE_LINK, made={'a.jpg': 'swapped in'},
         pictures={'b.jpg': (progress('b.jpg', 'a.jpg'), None)}),
    Case('move_going_on_past_a_name_taken_meanwhile',
         tree={'src': {'b.jpg': PIC_B, 'c.jpg': PIC_C, 'd.jpg': PIC_D,
                       'rename.txt': B_TO_A + 'old c.jpg -> c.jpg\nold d.jpg -> d.jpg\n'},
               'dst': {}},
         env=dict(MOVE, **KEEP_GOING), prelude=LINK_ANSWER_FOR % {'side': 'source', 'name': 'b.jpg',
                                                                    'code': 'EEXIST'},
         removed=['c.jpg', 'd.jpg'],
         pictures={'b.jpg': (not_restored('b.jpg', 'File exists: %s/a.jpg' % DST), None),
                   'c.jpg': (progress('c.jpg', 'old c.jpg'), 'old c.jpg'),
                   'd.jpg': (progress('d.jpg', 'old d.jpg'), 'old d.jpg')}),
    Case('move_to_a_name_taken_meanwhile_fails_and_keeps_the_picture',
         tree={'src': {'b.jpg': PIC_B, 'rename.txt': B_TO_A}, 'dst': {}},
         env=MOVE, prelude=LINK_ANSWER % 'EEXIST',
         pictures={'b.jpg': (None, None)}, fails_on='b.jpg',
         error=('IOError', "[Errno 17] File exists: '%s/a.jpg'" % DST, 35)),

    # Keeping going: a picture that fails on its own side, or whose earlier name the target
    # file system cannot take, gets its line and the job goes on; a failure of the target
    # folder or the disk still ends it.
] + [
    Case('keep_going_past_' + name,
         tree={'src': dict(KEEP_GOING_OTHERS, **{listed: entry, 'rename.txt':
                                                 earlier + ' -> b.jpg\n' + KEEP_GOING_RENAMES}),
               'dst': {}},
         prelude=prelude, env=KEEP_GOING,
         pictures=dict(KEEP_GOING_RESTORED, **{listed: (not_restored('b.jpg', words), None)}),
         made=made or {})
    for name, listed, entry, earlier, prelude, words, made in [
        ('an_unreadable_picture', 'b.jpg', (PIC_B, 0), 'a.jpg', AS_ANOTHER_USER,
         'Permission denied: %s/b.jpg' % SRC, None),
        ('a_picture_that_is_a_folder', 'b.jpg', {}, 'a.jpg', None,
         'Is a directory: %s/b.jpg' % SRC, None),
        ('a_picture_that_is_a_named_pipe', 'b.jpg', NamedPipe(), 'a.jpg', None,
         '`%s/b.jpg` is a named pipe' % SRC, None),
        ('a_picture_linked_to_a_device', 'b.jpg', Symlink('/dev/zero'), 'a.jpg',
         FILE_SIZE_LIMIT, '`%s/b.jpg` is not a regular file' % SRC, None),
        ('a_dangling_link', 'b.jpg', Symlink('gone.jpg'), 'a.jpg', None,
         'No such file or directory: %s/b.jpg' % SRC, None),
        ('a_blank_edged_picture_name', ' b.jpg\t', PIC_B, 'a.jpg', None,
         'No such file or directory: %s/b.jpg' % SRC, None),
        ('an_earlier_name_too_long', 'b.jpg', PIC_B, 'x' * 300 + '.jpg', None,
         'File name too long: %s/%s.jpg' % (DST, 'x' * 300), None),
        ('a_picture_that_vanishes_before_its_copy', 'b.jpg', PIC_B, 'a.jpg',
         # Gone once line 32 found its earlier name free, back once its copy is cleaned up.
         'import os\nreal_lexists, real_unlink = os.path.lexists, os.unlink\n'
         'def lexists(path):\n'
         '    if path.endswith("/dst/a.jpg"):\n'
         '        os.rename(path[:-9] + "src/b.jpg", path[:-9] + "away.jpg")\n'
         '    return real_lexists(path)\n'
         'def unlink(path):\n'
         '    real_unlink(path)\n'
         '    away = os.path.join(os.path.dirname(os.path.dirname(path)), "away.jpg")\n'
         '    if real_lexists(away):\n'
         '        os.rename(away, away[:-8] + "src/b.jpg")\n'
         'os.path.lexists, os.unlink = lexists, unlink\n',
         'No such file or directory: %s/b.jpg' % SRC, None),
        ('a_picture_too_large_for_the_target', 'b.jpg', '\xff\xd8' + 'x' * 70000, 'a.jpg',
         FILE_SIZE_LIMIT, 'File too large: %s/a.jpg' % DST, None),
        ('an_earlier_name_taken_while_copying', 'b.jpg', PIC_B, 'a.jpg',
         'import os\nreal_link = os.link\n'
         'def link(source, target):\n'
         '    if target.endswith("/a.jpg"):\n'
         '        with open(target, "wb") as other:\n'
         '            other.write("a restore of its own")\n'
         '    real_link(source, target)\n'
         'os.link = link\n',
         'File exists: %s/a.jpg' % DST, {'a.jpg': 'a restore of its own'}),
    ]
] + [
    Case('keep_going_past_an_unreadable_picture_at_its_check',
         tree={'src': dict(KEEP_GOING_OTHERS, **{'b.jpg': (PIC_B, 0),
                                                 'rename.txt': B_TO_A + KEEP_GOING_RENAMES}),
               'dst': {'a.jpg': PIC_C}},
         prelude=AS_ANOTHER_USER, env=KEEP_GOING,
         pictures=dict(KEEP_GOING_RESTORED, **{'b.jpg': (not_restored(
             'b.jpg', 'Permission denied: %s/b.jpg' % SRC), None)})),
    Case('keep_going_past_a_picture_listed_untrimmed_in_place',
         tree={'src': {'  b.jpg ': PIC_B, 'c.jpg': PIC_C, 'notes.txt': 'mine\n',
                       'rename.txt': 'notes.txt -> b.jpg\nc-old.jpg -> c.jpg\n'}},
         args=(SRC, SRC), env=KEEP_GOING,
         pictures={'  b.jpg ': (not_restored('b.jpg', 'No such file or directory: %s/b.jpg'
                                             % SRC), None),
                   'c.jpg': (progress('c.jpg', 'c-old.jpg'), 'c-old.jpg')}),
] + [
    # What concerns every picture ends the run as before.
    Case('keep_going_ends_at_' + name,
         tree={'src': {'b.jpg': PIC_B, 'rename.txt': B_TO_A}, 'dst': {}},
         prelude=FAILING_CALL % {'call': call, 'errno': errno_name}, env=KEEP_GOING,
         pictures={'b.jpg': (None, None)}, fails_on='b.jpg',
         error=('IOError', "[Errno %d] %s: '%s/a.jpg'" % (number, words, DST), 35))
    for name, call, errno_name, number, words in [
        ('a_full_disk', 'write', 'ENOSPC', 28, 'No space left on device'),
        ('a_read_only_target', 'open', 'EROFS', 30, 'Read-only file system'),
        ('an_input_output_error_on_the_copy', 'write', 'EIO', 5, 'Input/output error'),
    ]
] + [
    Case('keep_going_ends_at_an_interrupt',
         tree={'src': {'b.jpg': PIC_B, 'rename.txt': B_TO_A}, 'dst': {}},
         prelude='import os\n'
                 'def read(*arguments):\n'
                 '    raise KeyboardInterrupt\n'
                 'os.read = read\n', env=KEEP_GOING,
         pictures={'b.jpg': (None, None)}, fails_on='b.jpg',
         error=('KeyboardInterrupt', '', 35)),
    Case('keep_going_off_with_0_ends_at_the_first_failure',
         tree={'src': {'b.jpg': {}, 'rename.txt': B_TO_A}, 'dst': {}},
         env={'PELORIM_KEEP_GOING': '0'},
         pictures={'b.jpg': (None, None)}, fails_on='b.jpg',
         error=('IOError', "[Errno 21] Is a directory: '%s/b.jpg'" % SRC, 35)),

    # Printing without sys.stdout.
    Case('lost_stdout_on_refused_picture',
         tree={'src': {'b.jpg': PIC_B, 'rename.txt': '../x.jpg -> b.jpg\n'}, 'dst': {}},
         prelude=DELETE_STDOUT,
         pictures={'b.jpg': (None, None)}, fails_on='b.jpg',
         error=('RuntimeError', LOST_STDOUT, 32),
         variables={'name': 'b.jpg', 'from_jpg': ABSENT, 'to_jpg': ABSENT}),
    Case('lost_stdout_on_missing_rename_file',
         tree={'src': {'b.jpg': PIC_B}, 'dst': {}},
         prelude=DELETE_STDOUT,
         error=('RuntimeError', LOST_STDOUT, 43)),
    Case('lost_stdout_after_copy',
         tree={'src': {'b.jpg': PIC_B, 'rename.txt': B_TO_A}, 'dst': {}},
         prelude=DELETE_STDOUT,
         pictures={'b.jpg': (None, 'a.jpg')}, fails_on='b.jpg',
         error=('RuntimeError', LOST_STDOUT, 37)),
    Case('lost_stdout_on_not_found_picture',
         tree={'src': {'b.jpg': PIC_B, 'rename.txt': ''}, 'dst': {}},
         prelude=DELETE_STDOUT,
         pictures={'b.jpg': (None, None)}, fails_on='b.jpg',
         error=('RuntimeError', LOST_STDOUT, 40)),
]
