"""Traps: the importer's own Python code changing what the job is working on.

    python2.7 tests/reliability/test_host_traps.py --module-dir DIR [unittest options]

Every host call the job makes can run Python code that the importer set up before the
import: a replaced built-in, a stream's write, an __index__, a finalizer. Each trap below is
such a prelude. The module must run it without a crash or a sanitizer report and, where the
plain job defines the result, with the stdout, exception, statement line and variables that
job/restore.py gives under the same trap.
"""
import shutil
import tempfile
import unittest

from suite import child_trouble, jobrun, main, options
from shared import picture


def fixture(records, pictures):
    source = dict((name, picture(name)) for name in pictures)
    source['rename.txt'] = records
    return {'src': source, 'dst': {}}


# The job's namespace from inside a trap: the module's while it is being imported, else the
# twin's, which is the namespace of the frame that called the trapped function.
JOB_NAMESPACE = r'''
import sys

def job_namespace(depth=2):
    module = sys.modules.get('pelorim')
    return module.__dict__ if module is not None else sys._getframe(depth).f_globals
'''

# `range` gives keys whose __index__ assigns the picture list's __class__ and collects the
# class it had, while the job is subscripting that list (a deque subclass: item access by the
# sequence slot, not by a mapping subscript).
FREED_CLASS_DURING_INDEX = JOB_NAMESPACE + r'''
import collections, gc, __builtin__
real_range = range

class Later(collections.deque):
    pass

def short_lived_class():
    class First(collections.deque):
        pass
    return First

class Key(object):
    def __init__(self, value, names):
        self.value, self.names = value, names
    def __index__(self):
        listed = self.names['from_names']
        if type(listed).__name__ == 'First':
            listed.__class__ = Later
            gc.collect()
        return self.value
    def __add__(self, other):
        return self.value + other

def trapped_range(count):
    names = job_namespace()
    names['from_names'] = short_lived_class()(names['from_names'])
    return [Key(value, names) for value in real_range(count)]

__builtin__.range = trapped_range
'''

# A stream that records in its own soft-space flag, as a file does, that its text ended
# without a line end.
SOFT_SPACE_RECORDING_STREAM = r'''
import sys

class Recording(object):
    softspace = 0
    def __init__(self, stream):
        self.stream = stream
    def write(self, text):
        self.stream.write(text)
        if not text.endswith('\n'):
            self.softspace = 1

sys.stdout = Recording(sys.stdout)
'''

# Finalizers that write to stdout show when the job releases what a statement made: the first
# strip() of each listed name (line 27), and the position i + 1 handed to format (lines 37
# and 40). Python releases both as soon as the call that used them has returned.
RELEASE_ORDER = r'''
import os, sys, __builtin__
real_listdir, real_range = os.listdir, range

class Trimmed(str):
    def __del__(self):
        sys.stdout.write('[released %s]' % str.__str__(self))

class Listed(str):
    strips = 0
    def strip(self, *characters):
        self.strips += 1
        sys.stdout.write('[strip %d]' % self.strips)
        trimmed = str.strip(self, *characters)
        return Trimmed(trimmed) if self.strips == 1 else trimmed

class Position(int):
    def __add__(self, other):
        return Counted(int(self) + other)

class Counted(int):
    def __del__(self):
        sys.stdout.write('[released position %d]' % self)

os.listdir = lambda folder: [Listed(name) for name in real_listdir(folder)]
__builtin__.range = lambda count: [Position(value) for value in real_range(count)]
'''

# `range` gives neither a list nor a tuple (line 30): the interpreter drops it as soon as it
# holds its iterator, before the loop's first step.
RANGE_RESULT_RELEASED = r'''
import sys, __builtin__
real_range = range

class Positions(object):
    def __init__(self, count):
        self.count = count
    def __iter__(self):
        return iter(real_range(self.count))
    def __del__(self):
        sys.stdout.write('[released the positions]')

__builtin__.range = Positions
'''

# The rename file's records give a fresh value and an unhashable fresh key at each subscript,
# so line 24's item store fails and the finalizers show when the statement releases them: the
# interpreter drops the value, the dictionary, then the key, on failure as on success.
FAILING_ITEM_STORE = r'''
import sys, __builtin__
real_open = open

class Noted(object):
    def __init__(self, text):
        self.text = text
    def __del__(self):
        sys.stdout.write('[released %s]' % self.text)

class Unhashable(Noted):
    __hash__ = None

class Current(str):
    def strip(self, characters):
        return Unhashable('key ' + str.strip(self, characters))

class Record(object):
    def __init__(self, line):
        self.parts = str.partition(line, ' -> ')
    def __getitem__(self, index):
        if index == 0:
            return Noted('value ' + self.parts[0])
        return Current(self.parts[index])

class Line(str):
    def partition(self, separator):
        return Record(self)

class RenameFile(object):
    def __init__(self, path):
        with real_open(path) as opened:
            self.lines = opened.readlines()
    def readlines(self):
        return [Line(line) for line in self.lines]
    def close(self):
        pass

def trapped_open(path, mode='r'):
    return RenameFile(path) if path.endswith('rename.txt') else real_open(path, mode)

__builtin__.open = trapped_open
'''

# os.path is replaced: its join is a fresh bound method over a fresh self, and the method alone
# owns its function (FUNCTION 'function': a plain Python function; 'callable': an object with
# __call__). From line 26 on, name_dict gives a fresh earlier name at each lookup. Their
# finalizers show when line 34's call releases them. The interpreter drops the method before
# the call; after it, a Python function goes at once, then the arguments last to first and the
# self last; any other callable goes with its argument tuple, after the arguments and the self.
BOUND_METHOD_CALL = JOB_NAMESPACE + r'''
import os, sys, types
FUNCTION = %(function)r
real_path, real_listdir = os.path, os.listdir

class Noted(object):
    def __init__(self, text):
        self.text = text
    def __del__(self):
        sys.stdout.write('[released %%s]' %% self.text)

class Joining(Noted):
    def __call__(self, owner, *parts):
        return real_path.join(*parts)

class Earlier(str):
    def __del__(self):
        sys.stdout.write('[released earlier %%s]' %% str.__str__(self))

class FreshEarlierNames(dict):
    def __getitem__(self, name):
        return Earlier(dict.__getitem__(self, name))

def new_join():
    if FUNCTION == 'callable':
        return Joining('function')
    def join(owner, *parts):
        return real_path.join(*parts)
    join.marker = Noted('function')
    return join

class Path(object):
    def __getattr__(self, attribute):
        return getattr(real_path, attribute)
    @property
    def join(self):
        return types.MethodType(new_join(), Noted('self'))

def trapped_listdir(folder):
    names = job_namespace()
    names['name_dict'] = FreshEarlierNames(names['name_dict'])
    return real_listdir(folder)

os.path = Path()
os.listdir = trapped_listdir
'''

# Finalizers on what line 32's checks and line 35's copy make: the paths os.path.join gives,
# the stat results and sizes, the descriptors, the blocks read and the counts written, each
# writing to stdout when released; over a free name, a restored picture, another file of the
# same size and one of another size, and over a second free name. The copy's first write is
# whole; every later one is short (half of what it is given and one byte), so that the rest of
# a block is written again.
EARLIER_NAME_RELEASES = r'''
import atexit, os, sys
# What the process releases as it ends (the job's variables among it) is not the job's.
job_over = []
atexit.register(job_over.append, True)

def note(text):
    if not job_over:
        sys.stdout.write(text)

def shown(value):
    """What a finalizer says of a value: the name a path ends in (a temporary's with its random
    part left out), the bytes read; not a descriptor's number, since the host's import keeps
    the module's own file open."""
    if isinstance(value, int):
        return ''
    text = str.__str__(value)
    if text.startswith('\xff'):
        return repr(text)
    name = os.path.basename(text)
    return '.pelorim-' if name.startswith('.pelorim-') else name

def noted(kind, make):
    class Noted(kind):
        def __del__(self):
            note('[%s %s]' % (make.__name__, shown(self)))
    def made(*arguments):
        return Noted(make(*arguments))
    return made

class Status(object):
    def __init__(self, status, label):
        self.status, self.label = status, label
    def __getattr__(self, name):
        return getattr(self.status, name)
    def __del__(self):
        note('[%s released]' % self.label)

real_stat, real_fstat, real_write = os.stat, os.fstat, os.write

writes = []

def short_write(number, block):
    writes.append(len(block))
    return real_write(number, block if len(writes) == 1 else block[:len(block) // 2 + 1])

os.stat = lambda path: Status(real_stat(path), 'stat')
os.fstat = lambda number: Status(real_fstat(number), 'fstat')
os.path.join = noted(str, os.path.join)
os.open = noted(int, os.open)
os.read = noted(str, os.read)
os.write = noted(int, short_write)
'''
AT_EARLIER_NAMES = {'src': {'b.jpg': picture('b'), 'c.jpg': picture('c'), 'd.jpg': picture('d'),
                            'e.jpg': picture('e'), 'f.jpg': picture('f'),
                            'rename.txt': 'free.jpg -> b.jpg\nsame.jpg -> c.jpg\n'
                                          'edited.jpg -> d.jpg\nother.jpg -> e.jpg\n'
                                          'also free.jpg -> f.jpg\n'},
                    'dst': {'same.jpg': picture('c'), 'edited.jpg': picture('x'),
                            'other.jpg': 'longer than the picture\n'}}

# The first block read replaces shutil.copy with an importer's own, which says when it is
# called: the copy under way was decided when it started and goes on through the descriptor;
# the next copy calls the importer's.
COPY_REPLACED_WHILE_COPYING = r'''
import os, shutil, sys
real_read, host_copy = os.read, shutil.copy

def importers_copy(source, target):
    sys.stdout.write('[importer copies %s]' % os.path.basename(source))
    return host_copy(source, target)

def replacing_read(number, size):
    shutil.copy = importers_copy
    return real_read(number, size)

os.read = replacing_read
'''
COPIED_IN_TURN = {'src': {'b.jpg': picture('b'), 'c.jpg': picture('c'),
                          'rename.txt': 'first.jpg -> b.jpg\nsecond.jpg -> c.jpg\n'},
                  'dst': {}}

# The host's fcntl module has no ioctl: the clone request fails the copy, as any lookup that
# fails does.
NO_CLONE_REQUEST = r'''
import fcntl
del fcntl.ioctl
'''

# The importer's open gives lines as a tuple, or as a list of its own class whose lines say
# they end otherwise than they do and tell when they are released.
OTHER_LINE_CONTAINERS = r'''
import atexit, sys, __builtin__
real_open = open
KIND = %(kind)r
job_over = []  # what the process releases as it ends is not the job's
atexit.register(job_over.append, True)

class Line(str):
    def endswith(self, *arguments):
        return False
    def startswith(self, *arguments):
        return False
    def __del__(self):
        if not job_over:
            sys.stdout.write('[line %%r released]' %% str.__str__(self))

class Lines(list):
    def __setitem__(self, index, value):
        raise AssertionError('not the list the importer made')

class Reader(object):
    def __init__(self, path):
        self.opened = real_open(path, 'rb')
    def readlines(self):
        lines = [Line(line) for line in self.opened.readlines()]
        return tuple(lines) if KIND == 'tuple' else Lines(lines)
    def close(self):
        self.opened.close()

def trapped_open(path, mode='r', *rest):
    if path.endswith('rename.txt'):
        return Reader(path)
    return real_open(path, mode, *rest)

__builtin__.open = trapped_open
'''

# The importer's open yields text strings (a codecs reader in place of the built-in).
UNICODE_LINES = r'''
import codecs, __builtin__
real_open = open

def text_open(path, mode='r', *rest):
    if path.endswith('rename.txt'):
        return codecs.getreader('utf-8')(real_open(path, 'rb'))
    return real_open(path, mode, *rest)

__builtin__.open = text_open
'''

# A write of sys.stdout imports the module again while its job runs: after taking it out of
# sys.modules (WAY 'import'), or through reload (WAY 'reload'). The refusal is reported on
# stderr and the module table is put back, or (ESCAPES) the refusal is let through.
NESTED_ENTRY = r'''
import sys
WAY, ESCAPES = %(way)r, %(escapes)r

class Reentering(object):
    def __init__(self, stream):
        self.stream, self.tried = stream, False
    def write(self, text):
        if not self.tried and 'pelorim' in sys.modules:
            self.tried = True
            outer = sys.modules['pelorim']
            try:
                if WAY == 'import':
                    del sys.modules['pelorim']
                    import pelorim
                else:
                    reload(outer)
            except ImportError as refusal:
                sys.stderr.write('refused: %%s\n' %% refusal)
                if ESCAPES:
                    raise
            finally:
                sys.modules['pelorim'] = outer
        self.stream.write(text)

sys.stdout = Reentering(sys.stdout)
'''
REFUSAL = 'the pelorim job is already running'

# Where all files are asked for, line 27 asks name_dict about the names the rule leaves. Each
# strip() gives a key whose hash and release show in stdout; the first hash puts another
# name_dict in the namespace, which the next names are asked of.
ALL_FILES_KEYS = JOB_NAMESPACE + r'''
import os, sys
os.environ['PELORIM_ALL_FILES'] = '1'
real_listdir = os.listdir

class Key(str):
    hashed = []
    def __hash__(self):
        sys.stdout.write('[hash %s]' % str.__str__(self))
        if not Key.hashed:
            Key.hashed.append(self)
            namespace = job_namespace()
            namespace['name_dict'] = dict(namespace['name_dict'], **{'c.txt': 'c-old.txt'})
        return str.__hash__(self)
    def __del__(self):
        sys.stdout.write('[released %s]' % str.__str__(self))

class Listed(str):
    def strip(self, *characters):
        return Key(str.strip(self, *characters))

os.listdir = lambda folder: [Listed(name) for name in sorted(real_listdir(folder))]
'''

# Keeping going past a picture whose importer's copy fails with an error of its own: the file
# name's comparisons, the words' formatting and the error's finalizer are the importer's code,
# which changes the job's variables and writes to the output as it runs.
KEEP_GOING_PAST_A_TRAPPED_ERROR = JOB_NAMESPACE + r'''
import errno, os, shutil
os.environ['PELORIM_KEEP_GOING'] = '1'
real_copy = shutil.copy

class Named(str):
    def __eq__(self, other):
        names = job_namespace()
        names['compared'] = names.get('compared', ()) + (os.path.basename(other)[:9],)
        return str.__eq__(self, other)
    __hash__ = str.__hash__

class Words(object):
    def __format__(self, spec):
        job_namespace()['num'] = 99
        return 'trapped words'

class Failure(IOError):
    def __del__(self):
        sys.stdout.write('failure gone\n')

def importers_copy(source, target):
    if source.endswith('b.jpg'):
        raise Failure(errno.EACCES, Words(), Named(source))
    return real_copy(source, target)

shutil.copy = importers_copy
'''

# The job's first os.path.join (line 13) takes the module out of sys.modules, so that the
# entry point's reference is its last, and puts a key into its namespace whose hash is that of
# `to_jpg` and whose __eq__ runs Python code: it handles an exception of its own (WAY
# 'handled') or runs the collector (WAY 'collect'). Line 35 then fails on a full disk. Freeing
# the module clears its namespace, which compares that key; the job's exception must reach the
# importer all the same.
MODULE_GONE_WITH_A_COLLIDING_KEY = JOB_NAMESPACE + r"""
import errno, gc, os, shutil
real_join = os.path.join
WAY = %(way)r

class Collider(object):
    def __hash__(self):
        return hash('to_jpg')
    def __eq__(self, other):
        if WAY == 'collect':
            gc.collect()
        else:
            try:
                raise ValueError('handled inside __eq__')
            except ValueError:
                pass
        return False
    def __reduce__(self):  # so that the twin's report, which names it, can be written
        return (str, ('Collider()',))

def first_join(*parts):
    os.path.join = real_join
    job_namespace()[Collider()] = 'collides with to_jpg'
    sys.modules.pop('pelorim', None)
    return real_join(*parts)

def full_disk(source, target):
    raise IOError(errno.ENOSPC, 'No space left on device', target)

os.path.join = first_join
shutil.copy = full_disk
"""

# Where all files are asked for, a key that cannot be hashed fails line 27's second test; its
# finalizer runs as the statement lets it go, with the failure set aside.
ALL_FILES_UNHASHABLE_KEY = r'''
import os, sys
os.environ['PELORIM_ALL_FILES'] = '1'
real_listdir = os.listdir

class Unhashable(str):
    __hash__ = None
    def __del__(self):
        sys.stdout.write('[released %s]' % str.__str__(self))

class Listed(str):
    def strip(self, *characters):
        return Unhashable(str.strip(self, *characters))

os.listdir = lambda folder: [Listed(name) for name in sorted(real_listdir(folder))]
'''

# Where names are taken in any case, each endswith answer tells its truth test on stdout: the
# test is made once for each answer, as the interpreter makes it for `a or b` in a condition.
ANY_CASE_TRUTH_TESTS = r'''
import os, sys
os.environ['PELORIM_ANY_CASE'] = '1'
real_listdir = os.listdir

class Answer(object):
    def __init__(self, name, suffix, value):
        self.name, self.suffix, self.value = name, suffix, value
    def __nonzero__(self):
        sys.stdout.write('[%s %s? %s]' % (self.name, self.suffix, self.value))
        return self.value

class Lowered(str):
    def endswith(self, suffix):
        return Answer(str.__str__(self), suffix, str.endswith(self, suffix))

class Trimmed(str):
    def lower(self):
        return Lowered(str.lower(self))

class Listed(str):
    def strip(self, *characters):
        return Trimmed(str.strip(self, *characters))

os.listdir = lambda folder: [Listed(name) for name in sorted(real_listdir(folder))]
'''

MAPPED_AND_NOT = fixture('a.jpg -> b.jpg\nc.jpg -> d.jpg\n', ['b.jpg', 'd.jpg', 'e.jpg'])

# (name, fixture, prelude, failure): the module under the trap must match the twin under the
# same trap, and fail as `failure` says: None, or the exception's type and the statement line.
# The same releases where the job moves pictures: the stat results of os.lstat too, and each
# name os.link makes and os.unlink removes said as it happens.
MOVE_RELEASES = r'''
import os
os.environ['PELORIM_MOVE'] = '1'
''' + EARLIER_NAME_RELEASES + r'''
real_lstat, real_link, real_unlink = os.lstat, os.link, os.unlink

def link(source, target):
    note('[link %s %s]' % (shown(source), shown(target)))
    return real_link(source, target)

def unlink(path):
    note('[unlink %s]' % shown(path))
    return real_unlink(path)

os.lstat = lambda path: Status(real_lstat(path), 'lstat')
os.link, os.unlink = link, unlink
'''

# Where the job moves pictures, the second look at a picture's names takes the job's paths out
# of its namespace and puts another os.unlink in the place of the host's, which keeps the name:
# the move goes on with the paths its statement began with, and looks os.unlink up afresh.
NAMES_TAKEN_WHILE_MOVING = JOB_NAMESPACE + r'''
import os, sys
os.environ['PELORIM_MOVE'] = '1'
real_lstat = os.lstat
looks = []

def kept(path):
    sys.stdout.write('[kept %s]' % os.path.basename(path))

def lstat(path):
    if sys._getframe(1).f_globals.get('__name__') in ('posixpath', 'genericpath'):
        return real_lstat(path)  # os.path.lexists of line 32
    looks.append(path)
    if len(looks) % 3 == 2:
        namespace = job_namespace()
        del namespace['from_jpg'], namespace['to_jpg']
        if len(looks) > 3:
            namespace['os'].unlink = kept
    return real_lstat(path)

os.lstat = lstat
'''

# Where the job moves pictures, line 30 asks whether the two folders are one before it orders
# the pictures; the answer's truth test changes what the order is read from. The question is
# answered "one folder" for the fixture's two, so the move along the chain goes into dst.
ORDER_READ_AFTER_ITS_QUESTION = JOB_NAMESPACE + r'''
import os
os.environ['PELORIM_MOVE'] = '1'
real_samefile = os.path.samefile
asked = []

class Answer(object):
    def __init__(self, namespace):
        self.namespace = namespace
    def __nonzero__(self):
        namespace = self.namespace
        %(change)s
        return True

def samefile(first, second):
    if not asked and first.endswith('/src') and second.endswith('/dst'):
        asked.append(True)
        return Answer(job_namespace())
    return real_samefile(first, second)

os.path.samefile = samefile
'''
# The same question answered "one folder", while every os.lstat empties the lists that `range`
# gave: the order is built from the positions as they stood before its own host calls.
RANGE_EMPTIED_WHILE_ORDERING = r'''
import os, __builtin__
os.environ['PELORIM_MOVE'] = '1'
real_samefile, real_lstat, real_range = os.path.samefile, os.lstat, range
ranges = []

def kept_range(*arguments):
    positions = real_range(*arguments)
    ranges.append(positions)
    return positions

def samefile(first, second):
    if first.endswith('/src') and second.endswith('/dst'):
        return True
    return real_samefile(first, second)

def lstat(path):
    for positions in ranges:
        del positions[:]
    return real_lstat(path)

__builtin__.range = kept_range
os.path.samefile, os.lstat = samefile, lstat
'''
ALONG_A_CHAIN = fixture('a.jpg -> b.jpg\nb.jpg -> c.jpg\nc.jpg -> d.jpg\n',
                        ['b.jpg', 'c.jpg', 'd.jpg', 'e.jpg'])

LIKE_THE_TWIN = [
    ('freed_class_during_index', MAPPED_AND_NOT, FREED_CLASS_DURING_INDEX, None),
    ('stream_sets_its_soft_space', MAPPED_AND_NOT, SOFT_SPACE_RECORDING_STREAM, None),
    ('statement_temporaries_released_in_order', MAPPED_AND_NOT, RELEASE_ORDER, None),
    ('text_lines_with_crlf', fixture(u'a.jpg -> b.jpg\r\nc.jpg -> d.jpg\r\n'.encode('utf-8'),
                                     ['b.jpg', 'd.jpg']), UNICODE_LINES, None),
    ('earlier_name_checks_and_copy_release_in_order', AT_EARLIER_NAMES, EARLIER_NAME_RELEASES,
     None),
    ('copy_replaced_while_copying', COPIED_IN_TURN, COPY_REPLACED_WHILE_COPYING, None),
    ('moves_release_in_order', AT_EARLIER_NAMES, MOVE_RELEASES, None),
    ('names_taken_while_moving', COPIED_IN_TURN, NAMES_TAKEN_WHILE_MOVING, None),
    ('no_clone_request', COPIED_IN_TURN, NO_CLONE_REQUEST, ('AttributeError', 35)),
    ('lines_in_a_tuple', fixture('a.jpg -> b.jpg\r\nc.jpg -> d.jpg\n', ['b.jpg', 'd.jpg']),
     OTHER_LINE_CONTAINERS % {'kind': 'tuple'}, None),
    ('lines_in_a_list_of_its_own_class',
     fixture('\xef\xbb\xbfa.jpg -> b.jpg\r\nc.jpg -> d.jpg\r\n', ['b.jpg', 'd.jpg']),
     OTHER_LINE_CONTAINERS % {'kind': 'list'}, None),
    ('text_lines_with_a_byte_order_mark',
     fixture(u'\ufeffa.jpg -> b.jpg\r\nc.jpg -> d.jpg\r\n'.encode('utf-8'), ['b.jpg', 'd.jpg']),
     UNICODE_LINES, None),
    ('range_result_released_once_its_iterator_exists', MAPPED_AND_NOT, RANGE_RESULT_RELEASED,
     None),
    ('failing_item_store_releases_value_dictionary_key', MAPPED_AND_NOT, FAILING_ITEM_STORE,
     ('TypeError', 24)),
    ('bound_function_released_before_the_arguments', MAPPED_AND_NOT,
     BOUND_METHOD_CALL % {'function': 'function'}, None),
    ('bound_callable_released_after_the_self', MAPPED_AND_NOT,
     BOUND_METHOD_CALL % {'function': 'callable'}, None),
    ('all_files_asks_the_name_dict_of_the_moment',
     fixture('a.CR2 -> b.CR2\n', ['b.CR2', 'c.txt', 'd.jpg', 'e.png']), ALL_FILES_KEYS, None),
    ('any_case_tests_each_answer_once',
     fixture('a.jpg -> B.JPG\nc.jpeg -> d.JPEG\n', ['B.JPG', 'd.JPEG', 'e.png']),
     ANY_CASE_TRUTH_TESTS, None),
    ('all_files_key_that_cannot_be_hashed',
     fixture('a.CR2 -> b.CR2\n', ['b.CR2', 'd.jpg']), ALL_FILES_UNHASHABLE_KEY, ('TypeError', 27)),
    ('keep_going_past_a_trapped_error', MAPPED_AND_NOT, KEEP_GOING_PAST_A_TRAPPED_ERROR, None),
    ('order_read_after_its_question_from_a_shorter_listing', ALONG_A_CHAIN,
     ORDER_READ_AFTER_ITS_QUESTION % {'change': "del namespace['from_names'][1:]"},
     ('IndexError', 31)),
    ('order_read_after_its_question_from_a_listing_of_its_own_class', ALONG_A_CHAIN,
     ORDER_READ_AFTER_ITS_QUESTION % {
         'change': "namespace['from_names'] = type('Listed', (list,), {})("
                   "reversed(namespace['from_names']))"}, None),
    ('order_built_from_positions_that_the_importer_empties', ALONG_A_CHAIN,
     RANGE_EMPTIED_WHILE_ORDERING, None),
    ('order_read_after_its_question_from_another_name_dict', ALONG_A_CHAIN,
     ORDER_READ_AFTER_ITS_QUESTION % {
         'change': "namespace['name_dict'] = {'b.jpg': u'a.jpg', 'c.jpg': 'b.jpg', "
                   "'d.jpg': 'c.jpg', 'e.jpg': 'd.jpg', 5: 'x.jpg'}"}, None),
]


class TrapRun(unittest.TestCase):
    maxDiff = None

    def run_trapped(self, mode, layout, prelude, env=None):
        root = tempfile.mkdtemp(prefix='pelorim-traps-')
        self.addCleanup(shutil.rmtree, root)
        jobrun.write_tree(root, layout)
        result = jobrun.run_job(mode, [root + '/src', root + '/dst'],
                                module_dir=options.module_dir, prelude=prelude, cwd=root,
                                env=env)
        trouble = child_trouble(result.status, result.stderr)
        self.assertIsNone(trouble, '[%s] %s' % (mode, trouble))
        return root, result

    def comparable(self, root, result):
        def without_root(value):
            if isinstance(value, str):
                return value.replace(root, '<TMP>')
            if isinstance(value, (list, tuple)):
                return type(value)(without_root(element) for element in value)
            if isinstance(value, dict):
                return dict((without_root(key), without_root(element))
                            for key, element in value.items())
            return value
        return without_root({'stdout': result.stdout, 'exception': result.exception_type,
                             'message': result.exception_message,
                             'line': result.job_line, 'variables': result.variables,
                             'source': jobrun.snapshot_tree(root + '/src'),
                             'target': jobrun.snapshot_tree(root + '/dst')})



class Traps(TrapRun):
    """One test per trap; the methods are added below from the tables."""

    def check_like_the_twin(self, layout, prelude, failure):
        module = self.comparable(*self.run_trapped('module', layout, prelude))
        twin = self.comparable(*self.run_trapped('script', layout, prelude))
        self.assertEqual(module, twin)
        self.assertEqual((module['exception'], module['line']), failure or (None, None), module)

    def check_nested_entry(self, way):
        root, module = self.run_trapped('module', MAPPED_AND_NOT,
                                        NESTED_ENTRY % {'way': way, 'escapes': False})
        twin = self.comparable(*self.run_trapped('script', MAPPED_AND_NOT, None))
        self.assertEqual(module.stderr, 'refused: %s\n' % REFUSAL)
        # The outer job ran to its end in its own namespace, as the untrapped twin does.
        self.assertEqual(self.comparable(root, module), twin)


def add_trap_tests():
    for name, layout, prelude, failure in LIKE_THE_TWIN:
        def test(self, layout=layout, prelude=prelude, failure=failure):
            self.check_like_the_twin(layout, prelude, failure)
        test.__name__ = 'test_' + name
        setattr(Traps, test.__name__, test)
    for way in ('import', 'reload'):
        def test(self, way=way):
            self.check_nested_entry(way)
        test.__name__ = 'test_nested_entry_by_%s_refused' % way
        setattr(Traps, test.__name__, test)


add_trap_tests()


# As a batch of durable copies ends, each link empties the job's namespace of the variables a
# picture's line is made of, and the second fails as a name taken since: the job goes on past
# it, and its line is made of what the picture's step left.
BATCH_NAMESPACE_EMPTIED = JOB_NAMESPACE + r'''
import errno, os
real_link = os.link
links = []

def emptying_link(source, link_name):
    namespace = job_namespace()
    for variable in ('i', 'num', 'name', 'from_jpg', 'to_jpg', 'from_names'):
        namespace.pop(variable, None)
    namespace['name_dict'].clear()
    links.append(link_name)
    if len(links) == 2:
        raise OSError(errno.EEXIST, os.strerror(errno.EEXIST))
    return real_link(source, link_name)

os.link = emptying_link
'''


class BatchTraps(TrapRun):
    """The importer's code while a batch of durable copies ends."""

    def test_namespace_emptied_while_the_batch_is_named(self):
        layout = fixture('a.jpg -> b.jpg\nc.jpg -> d.jpg\ne.jpg -> f.jpg\n',
                         ['b.jpg', 'd.jpg', 'f.jpg'])
        env = {'PELORIM_SYNC': '1', 'PELORIM_KEEP_GOING': '1'}
        module, twin = [self.comparable(*self.run_trapped(mode, layout,
                                                          BATCH_NAMESPACE_EMPTIED, env))
                        for mode in ('module', 'script')]
        self.assertEqual(module, twin)
        self.assertEqual(module['exception'], None, module)
        self.assertEqual(module['stdout'].count(': not restored: File exists'), 1, module)
        self.assertEqual(len(module['stdout'].splitlines()), 3, module)


class ModuleGoneBeforeTheJobFails(TrapRun):
    """The importer gets the job's exception, as from a plain module whose statement fails
    after its module left sys.modules, whatever freeing the module runs."""

    def check_way(self, way):
        prelude = MODULE_GONE_WITH_A_COLLIDING_KEY % {'way': way}
        layout = fixture('a.jpg -> b.jpg\n', ['b.jpg'])
        module, twin = [self.comparable(*self.run_trapped(mode, layout, prelude))
                        for mode in ('module', 'script')]
        self.assertEqual((module['exception'], module['line']), ('IOError', 35), module)
        for outcome in ('stdout', 'exception', 'message', 'line', 'target'):
            self.assertEqual(module[outcome], twin[outcome], outcome)

    def test_key_that_handles_an_exception_of_its_own(self):
        self.check_way('handled')

    def test_key_that_runs_the_collector(self):
        self.check_way('collect')


class NestedEntryEscapes(TrapRun):
    def test_refusal_let_through_fails_the_print(self):
        root, result = self.run_trapped('module', fixture('a.jpg -> b.jpg\n', ['b.jpg']),
                                        NESTED_ENTRY % {'way': 'import', 'escapes': True})
        self.assertEqual((result.exception_type, result.exception_message, result.job_line),
                         ('ImportError', REFUSAL, 37))
        self.assertEqual(len(result.job_entries), 1, result.traceback)
        self.assertEqual(result.variables['name'], "'b.jpg'")
        self.assertNotIn('__test__', result.variables)
        self.assertEqual(sorted(jobrun.snapshot_tree(root + '/dst')), ['.', 'a.jpg'])


if __name__ == '__main__':
    main()
