"""Tests of rename files that are a renaming tool's output: mv -v, rename -v (Debian's Perl
rename) and exiftool -v, launcher/pelorim_restore/tool_logs.py.

    python2.7 tests/install/test_tool_logs.py --module-dir DIR [unittest options and test names]

DIR is the folder holding the built pelorim module. Conversion reads logs written here, in this
process; RealRuns renames folders with the tools themselves (each skipped, saying why, where its
tool is missing), saves their output as the log and runs the command on it in child processes;
Documents checks --help, the manual page and the README.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from distutils.spawn import find_executable

sys.dont_write_bytecode = True
# commandrun puts the shared harness on the path too.
from commandrun import EXAMPLE, LAUNCHER_DIR, REPO, run_command  # noqa: E402
from shared import picture, run_suite  # noqa: E402
from trees import snapshot_tree  # noqa: E402

sys.path.insert(0, LAUNCHER_DIR)
from pelorim_restore import tool_logs  # noqa: E402 (its folder is put on the path just above)

options = argparse.Namespace(module_dir=None)

# Names that each tool must hand on byte for byte.
ODD_NAMES = ['a b.jpg', "it's.jpg", 'say "hi".jpg', 'tab\tx.jpg', 'back\\slash.jpg',
             'dol$lar.jpg', 'caf\xc3\xa9.jpg', 'both\'"$q.jpg']
NEWLINE_NAME = 'nl\nx.jpg'
# The locales mv runs in: it writes UTF-8 names as they are in the one, as $'\NNN' in the other.
MV_LOCALES = ('C.UTF-8', 'C')


def records_of(text):
    """{current name: earlier name} of a rename file's text in the job's format, where every
    line is a record or empty."""
    records = {}
    for line in text.split('\n'):
        if line:
            earlier, separator, current = line.partition(' -> ')
            assert separator, repr(line)
            records[current] = earlier
    return records


class LogCase(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix='pelorim-tool-logs-')
        self.addCleanup(shutil.rmtree, self.root)

    def write_log(self, text, name='rename.log'):
        path = os.path.join(self.root, name)
        with open(path, 'wb') as log:
            log.write(text)
        return path


class Conversion(LogCase):
    # (what, log, tool, {current: earlier}, renames read)
    LOGS = [
        ('mv, plain', "renamed 'IMG_0001.JPG' -> 'trip 1.JPG'\nrenamed 'b.jpg' -> 'c.jpg'\n",
         'mv -v', {'trip 1.JPG': 'IMG_0001.JPG', 'c.jpg': 'b.jpg'}, 2),
        ('mv, each quoting',
         "renamed \"it's.jpg\" -> \"r_it's.jpg\"\n"
         "renamed 'nl'$'\\n''x.jpg' -> 'r_nl'$'\\n''x'$'\\t''.jpg'\n"
         "renamed 'a'\\''b.jpg' -> 'c'$'\\\\'$'\\''\"\\$\\\"\"'.jpg'\n"
         "renamed 'caf'$'\\303\\251''.jpg' -> 'x'$'\\x41\\101\\e'\n",
         'mv -v', {"r_it's.jpg": "it's.jpg", "c\\'$\".jpg": "a'b.jpg",
                   'xAA\x1b': 'caf\xc3\xa9.jpg'}, 4),
        ('mv, twice, a backup, ./ and a folder, across file systems',
         "renamed './a.jpg' -> './b.jpg'\nrenamed 'b.jpg' -> 'c.jpg' (backup: 'c.jpg~')\n"
         "renamed 'c.jpg~' -> 'd.jpg'\ncopied 'e.jpg' -> 'sub/e.jpg'\nremoved 'e.jpg'\n"
         "mv: cannot stat 'f.jpg': No such file or directory\n",
         'mv -v', {'c.jpg': 'a.jpg', 'd.jpg': 'c.jpg', 'sub/e.jpg': 'e.jpg'}, 4),
        ('rename, split at the last "renamed as"',
         'x renamed as y.jpg renamed as z.jpg\nit\'s "q" $1.jpg renamed as r_it\'s.jpg\n'
         "Can't rename a.jpg b.jpg: No such file or directory\n"
         "'c.jpg' not renamed: 'd.jpg' already exists\n",
         'rename -v', {'z.jpg': 'x renamed as y.jpg', "r_it's.jpg": 'it\'s "q" $1.jpg'}, 2),
        ('rename, twice', 'a.jpg renamed as b.jpg\nb.jpg renamed as c.jpg\n'
         'c.jpg renamed as d.jpg\n', 'rename -v', {'d.jpg': 'a.jpg'}, 3),
        ('rename, a name broken by its line end, with its neighbours left out',
         'a.jpg renamed as r_a.jpg\nnl\nx.jpg renamed as r_nl\nx.jpg\nb.jpg renamed as r_b.jpg\n'
         'c.jpg renamed as r_c.jpg\n', 'rename -v', {'r_c.jpg': 'c.jpg'}, 1),
        ('exiftool, with its chatter and a quote in a name',
         "======== ./IMG_0003.JPG\nSetting new values from ./IMG_0003.JPG\n"
         "'./IMG_0003.JPG' --> './20260713_101503.JPG'\n======== ./it's.jpg\n"
         "'./it's.jpg' --> './20260713_101503-1.jpg'\nWarning: [minor] odd - ./x.jpg\n"
         "Created directory sub\n    1 directories scanned\n    2 image files updated\n",
         'exiftool -v', {'20260713_101503.JPG': 'IMG_0003.JPG',
                         '20260713_101503-1.jpg': "it's.jpg"}, 2),
        ('exiftool, chatter alone',
         '======== ./a.jpg\nNothing changed in ./a.jpg\n    1 image files unchanged\n',
         'exiftool -v', {}, 0),
        ('exiftool, Windows line ends and a UTF-8 mark',
         "\xef\xbb\xbf======== a.jpg\r\n'a.jpg' --> 'b.jpg'\r\n", 'exiftool -v',
         {'b.jpg': 'a.jpg'}, 1),
    ]

    def test_each_tool_s_log_becomes_its_records(self):
        for what, text, tool, records, renames in self.LOGS:
            log = tool_logs.recognise(self.write_log(text))
            self.assertIsNotNone(log, what)
            self.assertEqual((log.tool.name, records_of(log.text()), log.renames),
                             (tool, records, renames), what)

    def test_the_copy_keeps_the_log_s_line_numbers(self):
        log = tool_logs.recognise(self.write_log(
            '======== ./a.jpg\n\'./a.jpg\' --> \'b.jpg\'\n======== ./b.jpg\n'
            '\'b.jpg\' --> \'c.jpg\'\n    2 image files updated\n'))
        # b.jpg got its name on line 2, and lost it on line 4 to c.jpg, whose record stands there.
        self.assertEqual(log.text(), '\n\n\na.jpg -> c.jpg\n\n')

    def test_files_of_no_tool_are_left_to_the_job(self):
        for what, text in [
                ('the job\'s own', 'beach.jpg -> IMG_0001.jpg\n'),
                ('mv mixed with the job\'s own',
                 "renamed 'a.jpg' -> 'b.jpg'\nbeach.jpg -> IMG_0001.jpg\n"),
                ('rename mixed with the job\'s own',
                 'a.jpg renamed as b.jpg\nbeach.jpg -> IMG_0001.jpg\n'),
                ('exiftool mixed with the job\'s own',
                 "'a.jpg' --> 'b.jpg'\nbeach.jpg -> IMG_0001.jpg\n"),
                ('mv with a line of no tool', "renamed 'a.jpg' -> 'b.jpg'\nhello\n"),
                ('an mv line unquoted', 'renamed a.jpg -> b.jpg\n'),
                ('empty', ''),
                ('blank lines', '\n\n')]:
            self.assertIsNone(tool_logs.recognise(self.write_log(text)), what)

    def test_names_a_rename_file_cannot_hold_are_left_out(self):
        log = tool_logs.recognise(self.write_log(
            "renamed 'a.jpg' -> 'r_nl'$'\\n''x.jpg'\nrenamed 'b -> c.jpg' -> 'd.jpg'\n"
            "renamed 'e.jpg' -> 'f -> g.jpg'\n"))
        self.assertEqual(records_of(log.text()), {'f -> g.jpg': 'e.jpg'})
        self.assertEqual([(number, current) for number, current, _ in log.left_out],
                         [(1, 'r_nl\nx.jpg'), (2, 'd.jpg')])

    def test_the_plain_mv_reading_agrees_with_the_full_one(self):
        plain = ''.join("renamed 'IMG_%04d.jpg' -> 'trip %d.jpg'\n" % (number, number)
                        for number in range(50))
        fast = tool_logs.plain_mv_log(plain)
        self.assertEqual(fast.text(), tool_logs.read_lines(
            tool_logs.MV, tool_logs.log_lines(plain)).text())
        # Each of these lines leaves the plain reading for the full one.
        for what, line, added in [
                ('a quote', "renamed 'it'\\''s.jpg' -> 'its.jpg'\n", {'its.jpg': "it's.jpg"}),
                ('a ./', "renamed './x.jpg' -> 'y.jpg'\n", {'y.jpg': 'x.jpg'}),
                ('a second rename', "renamed 'trip 7.jpg' -> 'seven.jpg'\n",
                 {'seven.jpg': 'IMG_0007.jpg'}),
                ('a separator in a name', "renamed 'a.jpg' -> 'b -> c.jpg'\n",
                 {'b -> c.jpg': 'a.jpg'}),
                ('a line end of Windows', "renamed 'x.jpg' -> 'y.jpg'\r\n", {'y.jpg': 'x.jpg'})]:
            text = plain + line
            self.assertIsNone(tool_logs.plain_mv_log(text), what)
            expected = records_of(fast.text())
            if what == 'a second rename':
                del expected['trip 7.jpg']
            expected.update(added)
            self.assertEqual(records_of(tool_logs.recognise(self.write_log(text)).text()),
                             expected, what)


def entry_of(path):
    return snapshot_tree(path)['.']


def files_of(folder):
    """The folder's snapshot without its own entry."""
    tree = snapshot_tree(folder)
    del tree['.']
    return tree


def tool_or_skip(test, name, package):
    if find_executable(name) is None:
        test.skipTest('no %s here (Debian: %s)' % (name, package))


class RealRuns(LogCase):
    """Folders renamed by the tools, then restored from their output: a copy into another
    folder and --move in place, in a fresh copy of the renamed folder each."""

    def make_folder(self, names, dated=False):
        """A folder src of the names, each holding bytes of its own; with dated, a copy of an
        example picture each, taken a second after the one before (exiftool's rename reads
        it)."""
        source = os.path.join(self.root, 'src')
        os.mkdir(source)
        contents = {}
        for number, name in enumerate(names):
            path = os.path.join(source, name)
            if dated:
                shutil.copy(os.path.join(EXAMPLE, 'DSC_0412.jpg'), path)
                subprocess.check_call(['exiftool', '-q', '-overwrite_original',
                                       '-DateTimeOriginal=2026:07:13 10:15:%02d' % number, path])
            else:
                with open(path, 'wb') as stream:
                    stream.write(picture(name))
            with open(path, 'rb') as stream:
                contents[name] = stream.read()
        return source, contents

    def tool_output(self, command, cwd, locale='C.UTF-8'):
        environment = dict(os.environ, LC_ALL=locale)
        child = subprocess.Popen(command, cwd=cwd, env=environment, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT)
        out, _ = child.communicate()
        self.assertEqual(child.returncode, 0, out)
        return out

    def restore(self, args, renamed, log, expected_tree):
        """Restores a copy of the renamed folder with args (SRC DST filled in: into a new folder
        or, for --move, in place) and checks the tree it leaves, the notes and that no copy of
        the log is left in the temporary folder. Returns stderr."""
        work = tempfile.mkdtemp(dir=self.root)
        source = os.path.join(work, 'src')
        shutil.copytree(renamed, source)
        target = source if '--move' in args else os.path.join(work, 'dst')
        if target != source:
            os.mkdir(target)
        temporaries = os.path.join(work, 'temporaries')
        os.mkdir(temporaries)
        status, out, err = run_command(args + [source, target, log], options.module_dir,
                                       work, env={'TMPDIR': temporaries})
        self.assertEqual(status, 0, err)
        self.assertEqual(files_of(target), expected_tree, (args, out, err))
        self.assertEqual(os.listdir(temporaries), [])
        return err

    def check_restores(self, renamed, log, first_names, contents, left=(), args=()):
        """Both restores, with args: every file of first_names (current name: earliest name in
        the log) back under that name, and with its bytes where it is a first name of contents;
        the current names of left stay as they are. Returns the two runs' stderr."""
        after_copy, after_move = {}, {}
        for current, first in first_names.items():
            after_copy[first] = after_move[first] = entry_of(os.path.join(renamed, current))
            if first in contents:
                with open(os.path.join(renamed, current), 'rb') as stream:
                    self.assertEqual(stream.read(), contents[first], first)
        for current in left:
            after_move[current] = entry_of(os.path.join(renamed, current))
        return [self.restore(list(args), renamed, log, after_copy),
                self.restore(list(args) + ['--move'], renamed, log, after_move)]

    def mv_loop(self, folder, pairs, locale):
        return ''.join(self.tool_output(['mv', '-v', '--', old, new], folder, locale)
                       for old, new in pairs)

    def test_mv_v_twice(self):
        tool_or_skip(self, 'mv', 'coreutils')
        for locale in MV_LOCALES:
            names = ODD_NAMES + [NEWLINE_NAME]
            source, contents = self.make_folder(names)
            output = self.mv_loop(source, [(name, 'r_' + name) for name in names], locale)
            # The second loop renames each file again.
            second = [('r_' + name, 'z_%d.jpg' % number) for number, name in enumerate(names)]
            output += self.mv_loop(source, second, locale)
            log = self.write_log(output)
            first_names = dict(('z_%d.jpg' % number, name)
                               for number, name in enumerate(ODD_NAMES))
            newline_current = 'z_%d.jpg' % len(ODD_NAMES)
            notes = self.check_restores(source, log, first_names, contents, [newline_current])
            for err in notes:
                self.assertIn('note: %s is the output of mv -v: %d renames read\n'
                              % (log, 2 * len(names)), err, locale)
                # Its first name cannot stand in a rename file.
                self.assertIn("'z_%d.jpg' will be \"not found\"" % len(ODD_NAMES), err)
            shutil.rmtree(source)

    def test_rename_v_twice(self):
        tool_or_skip(self, 'rename', 'rename')
        source, contents = self.make_folder(ODD_NAMES)
        output = self.tool_output(['rename', '-v', 's/^/r_/'] + ODD_NAMES, source)
        output += self.tool_output(['rename', '-v', 's/^r_/z_/'] +
                                   ['r_' + name for name in ODD_NAMES], source)
        log = self.write_log(output)
        for err in self.check_restores(source, log, dict(('z_' + name, name)
                                                         for name in ODD_NAMES), contents):
            self.assertIn('note: %s is the output of rename -v: %d renames read\n'
                          % (log, 2 * len(ODD_NAMES)), err)

    def test_rename_v_with_a_name_that_breaks_its_line(self):
        tool_or_skip(self, 'rename', 'rename')
        # rename writes names as they are: the line end breaks the first record in two, and
        # the record after it is left out with it.
        names = [NEWLINE_NAME] + ODD_NAMES
        source, contents = self.make_folder(names)
        log = self.write_log(self.tool_output(['rename', '-v', 's/^/r_/'] + names,
                                              source))
        first_names = dict(('r_' + name, name) for name in ODD_NAMES[1:])
        for err in self.check_restores(source, log, first_names, contents,
                                       ['r_' + NEWLINE_NAME, 'r_' + ODD_NAMES[0]]):
            self.assertIn('note: %s is the output of rename -v: %d renames read\n'
                          % (log, len(ODD_NAMES) - 1), err)
            self.assertIn('note: line 1 of %s is none of the lines of rename -v' % log, err)

    def test_a_rename_v_log_that_is_not_utf8_needs_encoding_bytes(self):
        tool_or_skip(self, 'rename', 'rename')
        source, contents = self.make_folder(['caf\xe9.jpg', 'a b.jpg'])
        log = self.write_log(self.tool_output(
            ['rename', '-v', 's/^/r_/', 'caf\xe9.jpg', 'a b.jpg'], source))
        status, out, err = run_command([source, source, log], options.module_dir, self.root)
        self.assertEqual((status, out), (2, ''))
        self.assertIn('is not UTF-8', err)
        self.assertIn('--encoding', err)
        self.check_restores(source, log, {'r_caf\xe9.jpg': 'caf\xe9.jpg', 'r_a b.jpg': 'a b.jpg'},
                            contents, args=['--encoding', 'bytes'])

    def exiftool_by_date(self, folder, date_format):
        return self.tool_output(['exiftool', '-v', '-FileName<DateTimeOriginal', '-d',
                                 date_format, '.'], folder)

    def test_exiftool_v_twice(self):
        tool_or_skip(self, 'exiftool', 'libimage-exiftool-perl')
        names = ODD_NAMES + [NEWLINE_NAME]
        source, contents = self.make_folder(names, dated=True)
        output = self.exiftool_by_date(source, '%Y%m%d_%H%M%S%%-c.%%e')
        output += self.exiftool_by_date(source, 'trip %S.%%e')
        log = self.write_log(output)
        first_names = dict(('trip %02d.jpg' % number, name)
                           for number, name in enumerate(ODD_NAMES))
        # The line end breaks the first rename of its picture, whose second rename then gives
        # it back the name of the first.
        newline_number = len(ODD_NAMES)
        first_names['trip %02d.jpg' % newline_number] = '20260713_1015%02d.jpg' % newline_number
        for err in self.check_restores(source, log, first_names, contents):
            self.assertIn('note: %s is the output of exiftool -v: %d renames read\n'
                          % (log, 2 * len(names) - 1), err)
            self.assertIn('none of the lines of exiftool -v', err)

    def test_exiftool_v_that_renamed_nothing(self):
        tool_or_skip(self, 'exiftool', 'libimage-exiftool-perl')
        # Without the date the rename reads, exiftool only says what it looked at.
        source = os.path.join(self.root, 'src')
        shutil.copytree(EXAMPLE, source)
        log = self.write_log(self.exiftool_by_date(source, '%Y%m%d_%H%M%S%%-c.%%e'))
        before = snapshot_tree(source)
        status, out, err = run_command(['--move', source, source, log], options.module_dir,
                                       self.root)
        self.assertEqual(status, 0, err)
        self.assertEqual(snapshot_tree(source), before)
        self.assertIn('note: %s is the output of exiftool -v: 0 renames read\n' % log, err)
        self.assertNotIn('no line of', err)

    def test_a_log_mixed_with_the_job_s_own_lines_is_read_as_the_job_s(self):
        tool_or_skip(self, 'mv', 'coreutils')
        source, contents = self.make_folder(['a b.jpg', 'beach.jpg'])
        output = self.mv_loop(source, [('a b.jpg', 'IMG_0001.jpg'),
                                       ('beach.jpg', 'IMG_0002.jpg')], 'C.UTF-8')
        log = self.write_log(output + 'beach.jpg -> IMG_0002.jpg\n')
        status, out, err = run_command(['--move', source, source, log], options.module_dir,
                                       self.root)
        self.assertEqual(status, 0, err)
        self.assertEqual(sorted(os.listdir(source)), ['IMG_0001.jpg', 'beach.jpg'])
        self.assertNotIn('is the output of', err)
        self.assertIn('IMG_0001.jpg: not found in rename file.', out)

    def test_a_log_with_folders(self):
        tool_or_skip(self, 'mv', 'coreutils')
        # Run from the folder above: the names hold the folder, read from the log's own
        # folder; a leading ./ goes.
        source, contents = self.make_folder(['a.jpg', 'b.jpg', 'c.jpg'])
        output = self.mv_loop(self.root, [('src/a.jpg', 'src/r_a.jpg')], 'C')
        output += self.mv_loop(source, [('./b.jpg', './r_b.jpg')], 'C')
        output += self.mv_loop(self.root, [('src/c.jpg', 'r_c.jpg')], 'C')
        log = self.write_log(output)
        status, out, err = run_command(['--move', source, source, log], options.module_dir,
                                       self.root)
        self.assertEqual(status, 0, err)
        self.assertEqual(sorted(os.listdir(source)), ['a.jpg', 'b.jpg'])
        self.assertIn('line 3 of %s: names a file outside the source folder: src/c.jpg -> r_c.jpg'
                      % log, out)
        self.assertNotIn('folder in it', err)

    def test_a_dry_run_foresees_the_restore(self):
        tool_or_skip(self, 'mv', 'coreutils')
        source, contents = self.make_folder(ODD_NAMES)
        log = self.write_log(self.mv_loop(source, [(name, 'r_' + name) for name in ODD_NAMES],
                                          'C'))
        runs = []
        for args in (['--dry-run', '--move'], ['--move']):
            status, out, err = run_command(args + [source, source, log], options.module_dir,
                                           self.root)
            runs.append((status, sorted(out.splitlines()), err.splitlines()[0]))
        self.assertEqual(runs[0], runs[1])
        self.assertEqual(sorted(os.listdir(source)), sorted(ODD_NAMES))


class Documents(unittest.TestCase):
    TOOLS = ('mv -v', 'rename -v', 'exiftool -v')

    def test_help_names_the_tools_and_stays_short(self):
        status, out, err = run_command(['--help'], options.module_dir, REPO)
        self.assertEqual(status, 0, err)
        self.assertLessEqual(len(out.splitlines()), 40, out)
        self.assertLessEqual(max(len(line) for line in out.splitlines()), 80, out)
        for tool in self.TOOLS:
            self.assertIn(tool, out)

    def test_the_manual_page_names_the_tools(self):
        with open(os.path.join(REPO, 'share', 'man', 'man1', 'pelorim-restore.1')) as page:
            text = page.read().replace('\\-', '-')
        for tool in self.TOOLS:
            self.assertTrue(tool in text, tool)

    def test_the_readme_s_lines_are_read_as_their_tool_s(self):
        with open(os.path.join(REPO, 'README.md')) as readme:
            text = readme.read()
        section = text[text.index('## Logs of renaming tools'):]
        section = section[:section.index('\n## ', 1)]
        blocks = re.findall(r'```\n(.*?)```', section, re.S)
        self.assertEqual(len(blocks), len(self.TOOLS))
        root = tempfile.mkdtemp(prefix='pelorim-tool-logs-')
        self.addCleanup(shutil.rmtree, root)
        for tool, block in zip(self.TOOLS, blocks):
            path = os.path.join(root, 'log')
            with open(path, 'w') as log:
                log.write(block)
            read = tool_logs.recognise(path)
            self.assertEqual(read and read.tool.name, tool, block)
            self.assertIn(' -> ', read.text(), block)
            self.assertIn(tool, section)


def main():
    run_suite(options)


if __name__ == '__main__':
    main()
