"""The command's arguments, turned into the restore's plan: the folders, the rename file as the
user named it and as the job will read it, the choice of files and how the job runs. Every
later stage (the notes, the job, the summary) reads the plan, and none changes it.

    options = parse_arguments(args, prog)    # argparse's own exit on a usage error
    plan = make_plan(options, copy)          # or Refusal: one line, status 2, nothing done
"""
from __future__ import absolute_import

import argparse
import os
import sys

from . import __version__
from .encoding import BYTES, TranscodedCopy, encoding_refusal
from .notes import candidates_of, list_folder, scan_rename_file
from .paths import read_path_records, write_pairs
from .tool_logs import tool_log_of

DEFAULT_RENAME_FILE = 'rename.txt'

DESCRIPTION = """\
Copies each file of SRC that the rename file names (pictures, RAW files,
videos) into the existing folder DST, under its earlier name; --jpg-only takes
.jpg pictures alone (with -i, .jpg and .jpeg in any case). RENAME_FILE
(rename.txt by default) is read from SRC, else from the current folder, or is
a full path: a line "earlier name -> current name" for each file, in UTF-8, or
UTF-16 with its byte order mark; --encoding cp1252 reads a file saved on
Windows, --encoding bytes takes names byte for byte. Nothing in SRC changes
(but for --move); DST only ever gets whole files added.
The output of mv -v, rename -v or exiftool -v, saved to a file, is read too."""

EPILOG = """\
Each picture gets a line on stdout, and the restore goes on:
  3/12 IMG_0001.jpg                   -> beach.jpg   (copied, or there already)
  4/12 IMG_0002.jpg: not found in rename file.
  5/12 IMG_0003.jpg: earlier name in the target folder holds another file: x.jpg
  6/12 IMG_0004.jpg: not restored: Permission denied: SRC/IMG_0004.jpg
Notes ("note: ...") come before, and a summary after, on stderr.
Exit status: 0 when every picture got its line and none was "not restored";
1 when one was not, or a folder, a file or the disk failed (one line says
which); 2 on a usage error or a rename file that is not UTF-8; Ctrl-C: SIGINT.
More: man pelorim-restore, and the README."""

# The options that take no value: (option strings, destination, help).
FLAGS = [
    (('-r', '--recursive'), 'recursive', "SRC's folders too, each into the same one in DST"),
    (('-n', '--dry-run'), 'dry_run', 'print what the restore would print; write nothing'),
    (('-p', '--keep-times'), 'keep_times', "copies keep the pictures' times, to the microsecond"),
    (('-a', '--all-files'), 'all_files', 'restore every file the rename file names (the default)'),
    (('--jpg-only',), 'jpg_only', 'restore .jpg pictures only (with -i: .jpeg, any case)'),
    (('-i', '--any-case'), 'any_case', 'take .jpg and .jpeg in any case too (DSC_0001.JPG)'),
    (('-q', '--quiet'), 'quiet', 'print no notes before the restore, no summary after it'),
    (('--move',), 'move', 'undo the renaming in place: move instead of copying'),
    (('--no-sync',), 'no_sync', "don't wait for the disk: a power cut may empty copies"),
    (('--stop-at-first-error',), 'stop_at_first_error',
     'stop at the first picture that cannot be restored'),
    (('--traceback',), 'traceback', 'on a failure, show the whole traceback'),
]
HELP_OPTIONS = ('-h', '--help')
VERSION_OPTION = '--version'
ENCODING_OPTION = '--encoding'
OPTION_STRINGS = frozenset(sum([list(strings) for strings, _, _ in FLAGS], []) +
                           list(HELP_OPTIONS) + [VERSION_OPTION, ENCODING_OPTION])


class Refusal(Exception):
    """Arguments the command cannot use, as the one line that says why, without its name."""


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
    # The usage names no option: they follow in the help, each on its line, and a usage that
    # listed them would fill a screen of its own.
    parser = argparse.ArgumentParser(prog=prog, usage='%(prog)s [OPTIONS] SRC DST [RENAME_FILE]',
                                     description=DESCRIPTION, epilog=EPILOG,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    for strings, dest, text in FLAGS:
        parser.add_argument(*strings, dest=dest, action='store_true', help=text)
    parser.add_argument(ENCODING_OPTION, metavar='NAME',
                        help="the rename file's, if not UTF-8: cp1252 (Windows), any other "
                        "Python knows, or bytes (names as they are)")
    parser.add_argument(VERSION_OPTION, action=PrintVersion)
    # The description says what they are.
    parser.add_argument('source', metavar='SRC', help=argparse.SUPPRESS)
    parser.add_argument('target', metavar='DST', help=argparse.SUPPRESS)
    parser.add_argument('rename_file', metavar='RENAME_FILE', nargs='?', help=argparse.SUPPRESS)
    return parser


def is_option(arg):
    if arg in OPTION_STRINGS or arg.startswith(ENCODING_OPTION + '='):
        return True
    # Short options can be given together, as in -np.
    return not arg.startswith('--') and all('-' + letter in OPTION_STRINGS for letter in arg[1:])


def dash_argument(args):
    """The first argument before '--' that begins with a dash and is no option, or None.
    argparse would take it for an unknown option, or -photos for -p followed by -h."""
    after_encoding = False
    for arg in args:
        if arg == '--':
            return None
        # The encoding option's value is no folder name.
        if not after_encoding and arg.startswith('-') and arg != '-' and not is_option(arg):
            return arg
        after_encoding = arg == ENCODING_OPTION
    return None


def parse_arguments(args, prog):
    """The options of args; a usage error ends the command as argparse ends it, status 2."""
    parser = make_parser(prog)
    dash = dash_argument(args)
    if dash is not None:
        parser.error('%s is no option: put -- before folder names that begin with a dash (%s '
                     '[OPTIONS] -- SRC DST)' % (dash, parser.prog))
    options = parser.parse_args(args)
    if options.all_files and options.jpg_only:
        parser.error('-a (--all-files) and --jpg-only ask for opposite choices: give one of them')
    return options


class Plan(object):
    """The restore the arguments ask for.

    source, target: the folders as given; rename_file: the third argument, or None;
    rename_path: the rename file as the command found it: joined onto the source folder as
    the job joins it (an absolute name stands for itself), or else, for a relative name that
    names no file there, that name in the current folder; outside_source: whether it is a
    full path or was found in the current folder; read_path: the file the job reads,
    rename_path or its copy in UTF-8; names: the source folder's listing, None where it
    cannot be listed; scan: the rename file's scan (notes.scan_rename_file), None where it
    cannot be read; job_args: the job's arguments after the program's name. The choice of
    files (all_files, which --jpg-only turns off, and any_case) and how the job runs (move,
    dry_run, quiet, keep_times, no_sync, stop_at_first_error, traceback) are the options'
    own."""

    def __init__(self, options):
        # For the folders of a tree, each of which gets a plan of its own.
        self.options = options
        self.source = options.source
        self.target = options.target
        self.rename_file = options.rename_file
        self.encoding = options.encoding
        self.any_case = options.any_case
        self.all_files = not options.jpg_only
        self.move = options.move
        self.dry_run = options.dry_run
        self.quiet = options.quiet
        self.keep_times = options.keep_times
        self.no_sync = options.no_sync
        self.stop_at_first_error = options.stop_at_first_error
        self.traceback = options.traceback
        self.recursive = options.recursive
        rename_name = DEFAULT_RENAME_FILE if self.rename_file is None else self.rename_file
        self.rename_path = os.path.join(self.source, rename_name)
        self.outside_source = self.rename_file is not None and os.path.isabs(self.rename_file)
        self.read_path = self.rename_path
        # The rename file's text as the job would read it but for the pairs of one folder:
        # the file, or its copy in UTF-8 or the job's format.
        self.text_path = self.rename_path
        self.names = list_folder(self.source) if os.path.isdir(self.source) else None
        self.scan = None
        # The log of mv -v, rename -v or exiftool -v, when the rename file is one (tool_logs.py).
        self.tool_log = None
        # The records by folder where the rename file names paths (paths.py), else None;
        # pairs: the copy that holds the folder's own pairs, written for the job.
        self.paths = None
        self.pairs = TranscodedCopy()
        self.named_also = frozenset()
        # For a folder of a tree: the folders whose names its job changed, which the command
        # syncs once the tree's next batch of folders is done; None: the job's end syncs them.
        self.folder_syncs = None
        self.job_args = [self.source, self.target]

    def named(self):
        """The files of the source folder that the rename file names as current names, but
        for pictures of the job's own rule."""
        named = self.scan.named if self.scan is not None else frozenset()
        return named | self.named_also if self.named_also else named

    def read_pairs(self, pairs):
        """The job is to read pairs ({current name: earlier name}) of this folder alone."""
        self.pairs.path = self.read_path = write_pairs(pairs)
        self.job_args[2:] = [self.pairs.path]
        candidates = candidates_of(self.source, self.names, self.any_case, self.rename_path)
        self.named_also = candidates.intersection(pairs)


def make_plan(options, copy):
    """The plan of options, or Refusal. A rename file in another encoding than UTF-8 is read
    into copy, which the job then reads in its place."""
    plan = Plan(options)
    problem = (folder_problem('source', plan.source) or
               folder_problem('target', plan.target, ' (make it first, with mkdir)'))
    if problem:
        raise Refusal(problem)
    if in_current_folder(plan):
        plan.rename_path = plan.read_path = plan.text_path = plan.rename_file
        plan.outside_source = True
    if plan.recursive and not os.path.lexists(plan.rename_path) and bare_name(plan):
        # The source folder's own rename file: where it has none, only folders below it
        # take part.
        return plan
    fill_plan(plan, copy)
    if plan.scan is not None:
        plan.paths = read_path_records(plan.read_path, rename_file_folder(plan), plan.source,
                                       plan.rename_path)
    if plan.paths is not None:
        plan.read_pairs(plan.paths.pairs.get('', {}))
    return plan


def bare_name(plan):
    """Whether the rename file is named as one in each folder: rename.txt, or a name alone."""
    return plan.rename_file is None or not (plan.outside_source or os.sep in plan.rename_file)


def rename_file_folder(plan):
    """The rename file's folder relative to the source folder, where its names are read
    from: '' for the source folder itself, and for a rename file outside it."""
    folder = os.path.dirname(os.path.realpath(plan.rename_path))
    relative = os.path.relpath(folder, os.path.realpath(plan.source))
    if relative == os.curdir or relative == os.pardir or relative.startswith(os.pardir + os.sep):
        return ''
    return relative


def fill_plan(plan, copy):
    """Reads the plan's rename file: its scan, its copy in UTF-8 or the job's format where it
    needs one, and the job's arguments; Refusal where the command cannot use it."""
    plan.scan = read_rename_file(plan, copy)
    plan.tool_log, plan.scan = tool_log_of(plan, copy)
    if copy.path is not None:
        plan.read_path = plan.text_path = copy.path
        plan.job_args.append(copy.path)
    elif plan.outside_source and not os.path.isabs(plan.rename_file):
        # The job joins its third argument onto the source folder, but for a full path.
        plan.job_args.append(os.path.abspath(plan.rename_file))
    elif plan.rename_file is not None:
        plan.job_args.append(plan.rename_file)


def folder_problem(role, path, hint=''):
    if not path:
        return 'the %s folder is an empty argument' % role
    if not os.path.exists(path):
        return 'no %s folder: %s%s' % (role, path, hint)
    if not os.path.isdir(path):
        return 'the %s is not a folder: %s' % (role, path)
    return None


def is_file(path):
    return os.path.exists(path) and not os.path.isdir(path)


def in_current_folder(plan):
    """Whether the rename file is to be read from the current folder: a relative third
    argument that names no file in the source folder, but one here. Refusal where it names
    two different files, one in each."""
    name = plan.rename_file
    if name is None or os.path.isabs(name) or not is_file(name):
        return False
    if not is_file(plan.rename_path):
        return True
    try:
        same = os.path.samefile(plan.rename_path, name)
    except OSError:
        same = False
    if same:
        return False
    raise Refusal('two rename files: %s in the source folder and %s in the current folder; name '
                  'the one to read by its full path' % (plan.rename_path, name))


def missing_rename_file_hint(plan):
    if plan.rename_file is None:
        if os.path.exists(os.path.join(plan.target, DEFAULT_RENAME_FILE)):
            return ' (the target folder holds one: name the source folder first)'
        return ' (name one as the third argument)'
    if not os.path.isabs(plan.rename_file):
        return ', nor %s in the current folder' % plan.rename_file
    return ''


def read_rename_file(plan, copy):
    """The scan of the rename file as the job will read it: the file itself, or where it is
    read in another encoding than UTF-8, copy, filled here with its records in UTF-8. None
    where the job is to fail on the file itself; Refusal where the command cannot use it."""
    rename_path = plan.rename_path
    if not os.path.exists(rename_path):
        raise Refusal('no rename file: %s%s' % (rename_path, missing_rename_file_hint(plan)))
    if os.path.isdir(rename_path):
        raise Refusal('the rename file is a folder: %s' % rename_path)
    encoding = plan.encoding
    if encoding is not None:
        refusal = encoding_refusal(encoding)
        if refusal:
            raise Refusal(refusal)
    candidates = candidates_of(plan.source, plan.names, plan.any_case, rename_path)
    if encoding is None or encoding.lower() == BYTES:
        scan = scan_rename_file(rename_path, candidates)
        if scan is None or not scan.utf16:
            if encoding is None and scan is not None and scan.not_utf8 is not None:
                raise Refusal(not_utf8_refusal(scan))
            return scan
        if encoding is not None:
            raise Refusal('the rename file is UTF-16 (it begins with its byte order mark): '
                          'leave out --encoding bytes to read it as UTF-16')
        encoding = 'utf-16'
    try:
        refusal = copy.fill(rename_path, encoding)
    except IOError:
        # The job then fails on the file itself, as it would without the option.
        copy.remove()
        return None
    if refusal:
        raise Refusal(refusal)
    return scan_rename_file(copy.path, candidates)


def not_utf8_refusal(scan):
    line = ('the rename file is not UTF-8 (line %d: %r): ' %
            (scan.not_utf8.line, scan.not_utf8.text))
    if scan.unmarked_utf16:
        return line + ('it looks like UTF-16 without a byte order mark: give --encoding %s'
                       % scan.unmarked_utf16)
    return line + ('give --encoding cp1252 for a file saved on Windows, or --encoding bytes '
                   'to use its names byte for byte')
