"""Reference leaks, measured from outside the module: no reference may be kept or lost per
record or per picture.

    python2.7 tests/reliability/test_reference_leaks.py --module-dir DIR [unittest options]

The job runs on a workload of N and on one of 2N records and pictures, each in a fresh
process (copying by its own copy, by its own copy2 with PELORIM_SYNC, and through an
importer's copy with PELORIM_SYNC), and the child measures when it exits, after the import.
First the counts of the module namespace and of name_dict; then, with the job's variables
deleted from the namespace (and from the copy of it that the host keeps), the counts that the
job's data still gets from outside itself, the counts of the objects every iteration touches (True, False, None,
the small integers, the host modules and functions the job calls, sys.stdout, the interned
names, the one-character strip argument), the number of objects the collector tracks and,
in a sanitized build, the bytes the allocator has handed out. A count kept or dropped per
iteration makes a figure differ between the two workloads; none of them may.
"""
import os
import pickle
import shutil
import tempfile
import unittest

from suite import child_trouble, jobrun, main, options
from host_calls import HOST_COPY, HOST_COPY2, IMPORTERS_COPY, PRELUDES

SMALL_WORKLOAD = 24
# Interned names the job passes to the namespace and attribute services at every iteration.
JOB_NAMES = ('__import__', 'argv', 'close', 'copy', 'endswith', 'exists', 'f', 'file_name',
             'file_path', 'format', 'from_dir', 'from_jpg', 'from_names', 'has_key', 'i',
             'item', 'items', 'join', 'line', 'lines', 'listdir', 'n', 'name', 'name_dict',
             'num', 'open', 'os', 'partition', 'path', 'r', 'range', 'readlines', 'shutil',
             'strip', 'sys', 'to_dir', 'to_jpg', 'sep', 'altsep', 'lexists', 'islink',
             'isfile', 'stat', 'st_size', 'st_mode', 'samefile', 'fstat', 'read', 'link',
             'unlink', 'rename', 'copy2', 'fcntl', 'ioctl', 'write', 'fchmod', 'utime',
             'fsync', 'st_atime', 'st_mtime')
HOST_NAMES = ('__name__', '__doc__', '__file__', '__package__', '__builtins__', '__test__',
              'os', 'sys', 'shutil')

# Runs in the child before the job; the measurement itself runs at the child's exit, after the
# import has finished and the harness has written its report.
MEASURE_AT_EXIT = r'''
import atexit, ctypes, gc, os, pickle, shutil, sys, __builtin__
# The job imports fcntl at its first copy. Imported here first, like the other host modules,
# its one-off allocations (which land at different points of the allocator's growth for a
# larger workload) stay out of the figures.
import fcntl

FIXED = [('True', True), ('False', False), ('None', None),
         ('module os', os), ('module sys', sys), ('module shutil', shutil),
         ('module os.path', os.path), ('sys.stdout', sys.stdout),
         ('os.path.join', os.path.join),
         ('os.path.exists', os.path.exists), ('os.listdir', os.listdir),
         ('os.path.lexists', os.path.lexists), ('os.path.islink', os.path.islink),
         ('os.path.isfile', os.path.isfile), ('os.stat', os.stat),
         ('os.path.samefile', os.path.samefile), ('os.open', os.open),
         ('os.fstat', os.fstat), ('os.read', os.read), ('os.close', os.close),
         ('os.link', os.link), ('os.unlink', os.unlink),
         ('os.write', os.write), ('os.fchmod', os.fchmod), ('os.utime', os.utime),
         ('os.fsync', os.fsync), ('module fcntl', fcntl), ('fcntl.ioctl', fcntl.ioctl),
         ('shutil.copy', shutil.copy), ('shutil.copy2', shutil.copy2),
         ('built-in open', __builtin__.open),
         ('built-in range', __builtin__.range),
         ("one-character string '\\n' (the strip argument)", '\n'),
         ("empty string", '')]
JOB_NAMES = %(job_names)r
HOST_NAMES = %(host_names)r


def shared(value):
    """Objects the whole process shares (cached small integers and one-character strings),
    whose counts are measured on their own."""
    return ((type(value) is int and -5 <= value <= 256) or
            (type(value) is str and len(value) <= 1))


def elements(value):
    if type(value) in (list, tuple):
        return list(value)
    if type(value) is dict:
        return [part for entry in value.items() for part in entry]
    return []


def contents(value, depth=3):
    yield value
    if depth > 0:
        for element in elements(value):
            for inner in contents(element, depth - 1):
                yield inner


def job_data(namespace):
    """Each object of the job's data once, grouped under the first variable (in name order)
    that reaches it."""
    seen, groups = set(), []
    for name in sorted(set(namespace) - set(HOST_NAMES)):
        objects = []
        for value in contents(namespace[name]):
            if id(value) not in seen and not shared(value):
                seen.add(id(value))
                objects.append(value)
        groups.append(('left over from ' + name, objects))
    return groups


def delete_job_variables(namespace):
    # After an extension module's first import the host keeps a copy of its namespace (for
    # a later reload); it holds the job's variables as well.
    copies = [holder for holder in gc.get_referrers(namespace.get('__test__'))
              if type(holder) is dict and holder is not namespace and
              holder.get('__name__') == 'pelorim']
    for holder in [namespace] + copies:
        for name in set(holder) - set(HOST_NAMES):
            del holder[name]


def left_over(groups):
    """The counts of each group beyond the ones this bookkeeping and the data's own
    containers hold; a control object that nothing else refers to shows the bookkeeping."""
    inside = {}
    for label, objects in groups:
        for value in objects:
            for element in elements(value):
                inside[id(element)] = inside.get(id(element), 0) + 1

    def held(objects):
        return sum(sys.getrefcount(value) - inside.get(id(value), 0) for value in objects)
    bookkeeping = held([object()])
    return dict((label, held(objects) - bookkeeping * len(objects))
                for label, objects in groups)


def allocator_count():
    """The count of bytes handed out by AddressSanitizer's allocator and not given back, or
    None without it (the C library's own figures vary from run to run). Objects above the
    interpreter's small-object limit come from there, so it sees leaked long strings, which
    the collector does not track and which hold no reference to anything measured here."""
    process = ctypes.CDLL(None)
    if not hasattr(process, '__sanitizer_get_current_allocated_bytes'):
        return None
    count = process.__sanitizer_get_current_allocated_bytes
    count.restype = ctypes.c_size_t
    return count


bytes_in_use = allocator_count()
# The interpreter allocates integer objects in blocks that it never returns. The bookkeeping
# below makes more of them for a larger workload (object identities), so the blocks are all
# made now, before the job, and later integers reuse them.
list(range(1 << 30, (1 << 30) + 20000))


def measure():
    namespace = sys.modules['pelorim'].__dict__
    figures = {'refcount of the module namespace': sys.getrefcount(namespace),
               'refcount of name_dict': sys.getrefcount(namespace.get('name_dict')),
               'pictures listed': len(namespace.get('from_names', ()))}
    groups = job_data(namespace)
    delete_job_variables(namespace)
    gc.collect()
    figures.update(left_over(groups))
    del groups
    gc.collect()
    for label, value in FIXED:
        figures['refcount of ' + label] = sys.getrefcount(value)
    figures['refcount of the small integers'] = sum(sys.getrefcount(number)
                                                   for number in range(-5, 257))
    for name in JOB_NAMES:
        figures['refcount of the name %%r' %% name] = sys.getrefcount(intern(name))
    figures['objects the collector tracks'] = len(gc.get_objects())
    if bytes_in_use is not None:
        figures['bytes in use'] = bytes_in_use()
    with open(%(figures_path)r, 'wb') as written:
        pickle.dump(figures, written, 2)

atexit.register(measure)
'''


# The fixture's folders lie two folders of this name deep, so that every path the job joins
# (and every variable that holds one) is too long for the small-object allocator as well.
DEEP_FOLDER = 'd' * 250


def long_name(stem, index, end='.jpg'):
    """A name of 248 bytes, so that a record line of two of them (and the progress line that
    names both) is too long for the interpreter's small-object allocator."""
    start = '%s_%03d_' % (stem, index)
    return start + 'x' * (244 - len(start)) + end


def workload(count, in_place=False):
    """A fixture of count records and count source entries, spread over every way an
    iteration can go: copied to a free name, a CRLF record whose earlier name holds a file
    (half of them another file of the same size, refused after its bytes are compared, half
    the picture's bytes, restored already), not found (with surrounding white space),
    refused, a record without the arrow, and a listed entry that is no picture. Of the
    refused pictures, half have an earlier name that is no file name, half one where a folder
    stands. In an in-place run those files and folders stand in the source folder."""
    source, target, records = {}, {}, []
    for index in range(count):
        picture = long_name('pic', index)
        kind = index % 4
        if kind in (0, 1):
            # What stands at an earlier name is no picture, even in the source folder.
            earlier = long_name('old', index, '.jpg' if kind == 0 else '.old')
            records.append('%s -> %s%s' % (earlier, picture, '\n' if kind == 0 else '\r\n'))
            source[picture] = 'p%d' % index
            if kind == 1:
                standing = 'p%d' % index if index % 8 == 5 else 'o%d' % index
                (source if in_place else target)[earlier] = standing
        elif kind == 2:
            records.append('no arrow on line %d %s\n' % (index, 'y' * 500))
            source[' %s\t' % long_name('lost', index)] = 'r%d' % index
        else:
            earlier = long_name('folder', index, '.d') if index % 8 == 7 else '../' + long_name(
                'up', index)
            records.append('%s -> %s\n' % (earlier, picture))
            source[picture] = 's%d' % index
            source[long_name('notes', index, '.txt')] = 't%d' % index
            if index % 8 == 7:
                (source if in_place else target)[earlier] = {}
    source['rename.txt'] = ''.join(records)
    if in_place:
        return {'src': source}
    return {'src': source, 'dst': target}


class ReferenceCounts(unittest.TestCase):
    maxDiff = None

    def run_measured(self, count, in_place, copy, sync, all_files=False):
        root = tempfile.mkdtemp(prefix='pelorim-refs-')
        self.addCleanup(shutil.rmtree, root)
        layout = workload(count, in_place)
        base = os.path.join(root, DEEP_FOLDER, DEEP_FOLDER)
        os.makedirs(base)
        jobrun.write_tree(base, layout)
        figures_path = os.path.join(root, 'figures')
        # The copy first, so that the shutil.copy measured is the one the job calls.
        prelude = PRELUDES[copy] + MEASURE_AT_EXIT % {
            'job_names': JOB_NAMES, 'host_names': HOST_NAMES, 'figures_path': figures_path}
        target = base + ('/src' if in_place else '/dst')
        result = jobrun.run_job('module', [base + '/src', target],
                                module_dir=options.module_dir, prelude=prelude, cwd=root,
                                env={'PELORIM_SYNC': '1' if sync else None,
                                     'PELORIM_ALL_FILES': '1' if all_files else None})
        label = 'workload of %d%s (%s%s%s)' % (count, ' in place' if in_place else '', copy,
                                               ', synced' if sync else '',
                                               ', all files' if all_files else '')
        trouble = child_trouble(result.status, result.stderr, expected_statuses=(0,))
        self.assertIsNone(trouble, '%s: %s' % (label, trouble))
        self.assertIsNone(result.exception_type, '%s: %s' % (label, result.stderr))
        # Every picture went its way, so the figures compare the iterations of two workloads.
        self.assertEqual(len(result.stdout.splitlines()), count, '%s: stdout' % label)
        # A copy to a free name is a new entry; the files at earlier names stay as they are.
        entries = len(layout['src']) + count // 4 if in_place else count // 2 + count // 8
        self.assertEqual(len(os.listdir(target)), entries, '%s: copies' % label)
        with open(figures_path, 'rb') as measured:
            return pickle.load(measured)

    def check_figures_do_not_grow(self, in_place, copy=HOST_COPY, sync=False, all_files=False):
        small = self.run_measured(SMALL_WORKLOAD, in_place, copy, sync, all_files)
        large = self.run_measured(2 * SMALL_WORKLOAD, in_place, copy, sync, all_files)
        self.assertEqual(large.pop('pictures listed') - small.pop('pictures listed'),
                         SMALL_WORKLOAD)
        self.assertEqual(sorted(small), sorted(large))
        grown = ['%s: %d with %d records and pictures, %d with %d' % (
                     label, small[label], SMALL_WORKLOAD, large[label], 2 * SMALL_WORKLOAD)
                 for label in sorted(small) if small[label] != large[label]]
        self.assertEqual(grown, [], 'figures that depend on the workload:\n' + '\n'.join(grown))

    def test_figures_do_not_grow_with_the_workload(self):
        self.check_figures_do_not_grow(in_place=False)

    def test_figures_do_not_grow_with_the_workload_in_place(self):
        self.check_figures_do_not_grow(in_place=True)

    def test_figures_do_not_grow_with_the_workload_taking_all_files(self):
        # The notes and the other files the rename file does not name are each asked of
        # name_dict at line 27.
        self.check_figures_do_not_grow(in_place=True, all_files=True)

    def test_figures_do_not_grow_with_the_workload_by_copy2_synced(self):
        self.check_figures_do_not_grow(in_place=False, copy=HOST_COPY2, sync=True)

    def test_figures_do_not_grow_with_the_workload_through_an_importers_copy_synced(self):
        self.check_figures_do_not_grow(in_place=False, copy=IMPORTERS_COPY, sync=True)


if __name__ == '__main__':
    main()
