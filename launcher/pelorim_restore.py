"""The pelorim-restore command: restores the earlier names of a folder of JPEG pictures.

    pelorim-restore [-n] [-p] [-i] [-a] [-q] [--move] [--no-sync] [--stop-at-first-error]
                    [--traceback] [--encoding NAME] SRC DST [RENAME_FILE]
    python2.7 -m pelorim_restore [OPTIONS] SRC DST [RENAME_FILE]

It checks its arguments (a mistake is one line on stderr and status 2, and nothing is done),
notes on stderr what would otherwise make nothing happen, removes the temporaries that cut
restores left in the target folder (a dry run names them), then runs the restore job, which is
the import of the pelorim extension module, with sys.argv holding the program and the given
arguments. The restore is durable unless --no-sync says otherwise: the job is asked (through
PELORIM_SYNC) to put each copy on the disk before it gets its earlier name, and the target
folder itself is synced once the job has copied anything (and the source folder too, once a
move has removed names from it). --move asks the job (through PELORIM_MOVE) to move each
picture to its earlier name instead of copying it. A picture that cannot be restored
on its own account (unreadable, a folder, an earlier name the target cannot take) gets its
line and the job goes on (through PELORIM_KEEP_GOING, unless --stop-at-first-error), and the
command ends with status 1 after the whole run. Any other failure that names a folder, a
file or the disk ends it with one line on stderr and status 1; Ctrl-C ends it by SIGINT and a
closed output by SIGPIPE, as other Unix tools end. After the job, however it ended, one line on
stderr sums up what it did (-q drops it and the notes). A rename file in another encoding than
UTF-8 is handed to the job as a temporary copy in UTF-8 (pelorim_encoding), removed when the
command ends; -a asks the job (through PELORIM_ALL_FILES) for every file the rename file names.
"""
import argparse
import os
import shutil
import signal
import sys

import pelorim_dry_run
from pelorim_encoding import BYTES, TranscodedCopy, encoding_refusal
from pelorim_leftovers import cut_temporaries, leftovers_note, remove_temporaries
from pelorim_notes import candidates_of, list_folder, notes_before_the_job, scan_rename_file
from pelorim_room import Room, room_note
from pelorim_summary import Summary, statement_line
from pelorim_text import NAME, SEPARATOR, as_bytes

# The one place of the package's version: setup.py reads it from here.
__version__ = '1.0'

DEFAULT_RENAME_FILE = 'rename.txt'
# Set for the job, each copy reaches the disk before it gets its earlier name.
SYNC_VARIABLE = 'PELORIM_SYNC'
# Asks the job to restore .jpg and .jpeg in any case.
ANY_CASE_VARIABLE = 'PELORIM_ANY_CASE'
# Asks the job to restore every file the rename file names, whatever its extension.
ALL_FILES_VARIABLE = 'PELORIM_ALL_FILES'
# Asks the job to go on past a picture whose failure concerns it alone.
KEEP_GOING_VARIABLE = 'PELORIM_KEEP_GOING'

# Asks the job to move each picture to its earlier name.
MOVE_VARIABLE = 'PELORIM_MOVE'

DESCRIPTION = """\
Copies each .jpg picture of SRC that the rename file knows into the existing
folder DST, under its earlier name; -i takes .jpg and .jpeg in any case too,
-a every file the rename file names. RENAME_FILE (rename.txt by default) is
read from SRC, or is a full path: a line "earlier name -> current name" for
each picture, in UTF-8, or UTF-16 with its byte order mark; --encoding cp1252
reads a file saved on Windows, --encoding bytes takes names byte for byte.
Nothing in SRC changes (but for --move); DST only ever gets whole files added."""

EPILOG = """\
Each picture gets a line on stdout, and the restore goes on:
  3/12 IMG_0001.jpg                   -> beach.jpg   (copied, or there already)
  4/12 IMG_0002.jpg: not found in rename file.
  5/12 IMG_0003.jpg: earlier name in the target folder holds another file: x.jpg
  6/12 IMG_0004.jpg: not restored: Permission denied: SRC/IMG_0004.jpg
Notes ("note: ...") come before, and a summary after, on stderr.
Exit status: 0 when every picture got its line and none was "not restored";
1 when one was not, or a folder, a file or the disk failed (one line says
which); 2 on a usage error or a rename file that is not UTF-8. Ctrl-C ends it
by SIGINT.
More: man pelorim-restore, and the README."""

# The options that take no value: (option strings, destination, help).
FLAGS = [
    (('-n', '--dry-run'), 'dry_run', 'print what the restore would print; write nothing'),
    (('-p', '--keep-times'), 'keep_times', "copies keep the pictures' times, to the microsecond"),
    (('-i', '--any-case'), 'any_case', 'restore .jpg and .jpeg in any case too (DSC_0001.JPG)'),
    (('-a', '--all-files'), 'all_files', 'restore every file the rename file names (.CR2, .mp4)'),
    (('-q', '--quiet'), 'quiet', 'print no notes before the restore, no summary after it'),
    (('--move',), 'move', "undo the renaming in place: move the pictures, don't copy"),
    (('--no-sync',), 'no_sync',
     "don't wait for copies to reach the disk (a power cut can empty them)"),
    (('--stop-at-first-error',), 'stop_at_first_error',
     'stop at the first picture that cannot be restored'),
    (('--traceback',), 'traceback', 'on a failure, show the whole traceback'),
]
HELP_OPTIONS = ('-h', '--help')
VERSION_OPTION = '--version'
ENCODING_OPTION = '--encoding'
OPTION_STRINGS = frozenset(sum([list(strings) for strings, _, _ in FLAGS], []) +
                           list(HELP_OPTIONS) + [VERSION_OPTION, ENCODING_OPTION])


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


def say(line):
    sys.stderr.write(line + '\n')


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


def refusal_and_scan(options, rename_path, names, copy):
    """What makes the arguments unusable, as one line without the command's name, or None; and
    the scan of the rename file as the job will read it: the file itself, or where it is read
    in another encoding than UTF-8, copy, filled here with its records in UTF-8."""
    problem = (folder_problem('source', options.source) or
               folder_problem('target', options.target, ' (make it first, with mkdir)'))
    if problem:
        return problem, None
    if not os.path.exists(rename_path):
        return 'no rename file: %s%s' % (rename_path, missing_rename_file_hint(options)), None
    if os.path.isdir(rename_path):
        return 'the rename file is a folder: %s' % rename_path, None
    encoding = options.encoding
    if encoding is not None:
        refusal = encoding_refusal(encoding)
        if refusal:
            return refusal, None
    candidates = candidates_of(options.source, names, options.any_case, rename_path)
    if encoding is None or encoding.lower() == BYTES:
        scan = scan_rename_file(rename_path, candidates)
        if scan is None or not scan.utf16:
            if encoding is None and scan is not None and scan.not_utf8 is not None:
                return not_utf8_refusal(scan), None
            return None, scan
        if encoding is not None:
            return ('the rename file is UTF-16 (it begins with its byte order mark): leave out '
                    '--encoding bytes to read it as UTF-16'), None
        encoding = 'utf-16'
    try:
        refusal = copy.fill(rename_path, encoding)
    except IOError:
        # The job then fails on the file itself, as it would without the option.
        copy.remove()
        return None, None
    if refusal:
        return refusal, None
    return None, scan_rename_file(copy.path, candidates)


def not_utf8_refusal(scan):
    line = ('the rename file is not UTF-8 (line %d: %r): ' %
            (scan.not_utf8.line, scan.not_utf8.text))
    if scan.unmarked_utf16:
        return line + ('it looks like UTF-16 without a byte order mark: give --encoding %s'
                       % scan.unmarked_utf16)
    return line + ('give --encoding cp1252 for a file saved on Windows, or --encoding bytes '
                   'to use its names byte for byte')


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


def flush_quietly():
    """The job's lines before the command's own on stderr, when both go to one place."""
    try:
        sys.stdout.flush()
    except IOError:
        pass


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
        if summary is not None and not summary.quiet:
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
    # The job went on past each picture it could not restore; the run as a whole failed.
    return 1 if summary is not None and summary.tally.not_restored else 0


def traceback_and_summary(summary):
    """A fault, or a failure with --traceback: the traceback as the interpreter shows it for
    an exception that ends a program, then the summary, and status 1."""
    kind, error, trace = sys.exc_info()
    flush_quietly()
    sys.excepthook(kind, error, trace)
    say_summary(summary, trace)
    return 1


def say_summary(summary, trace=None):
    if summary is not None and not summary.quiet:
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
    # The rename file read in another encoding: the job reads its copy in UTF-8, which goes
    # when the command ends, however it ends.
    copy = TranscodedCopy()
    try:
        return run_restore(options, copy)
    finally:
        copy.remove()


def run_restore(options, copy):
    rename_name = DEFAULT_RENAME_FILE if options.rename_file is None else options.rename_file
    # Joined as the job joins it: an absolute name stands for itself.
    rename_path = os.path.join(options.source, rename_name)
    names = list_folder(options.source) if os.path.isdir(options.source) else None
    refusal, scan = refusal_and_scan(options, rename_path, names, copy)
    if refusal:
        say('%s: %s' % (NAME, refusal))
        return 2
    job_args = [options.source, options.target]
    if copy.path is not None:
        job_args.append(copy.path)
    elif options.rename_file is not None:
        job_args.append(options.rename_file)
    # The rename file as the job reads it.
    read_path = copy.path or rename_path
    leftovers = cut_temporaries(options.target)
    if not options.dry_run:
        leftovers = remove_temporaries(options.target, leftovers)
    notes, room = [], None
    if not options.quiet:
        notes = notes_before_the_job(options, rename_path, scan, names, read_path)
        notes.append(leftovers_note(leftovers, options.dry_run))
        if options.dry_run:
            room = Room(options.target, options.move)
            # The restore removes them before it copies.
            room.free += sum(size for _, size in leftovers)
            named = scan.named if options.all_files and scan is not None else frozenset()
            notes.append(room_note(room, options.source, options.target, read_path,
                                   options.any_case, named))
        notes = [note for note in notes if note]
    for note in notes:
        say(note)
    if options.any_case:
        # Read by the job as it starts: line 27 then keeps .jpg and .jpeg in any case.
        os.environ[ANY_CASE_VARIABLE] = '1'
    if options.all_files:
        # Read by the job as it starts: line 27 then also keeps every name the rename file knows.
        os.environ[ALL_FILES_VARIABLE] = '1'
    # Read by the job as it starts.
    os.environ[KEEP_GOING_VARIABLE] = '0' if options.stop_at_first_error else '1'
    if options.move:
        os.environ[MOVE_VARIABLE] = '1'
    summary = Summary(options.target, options.dry_run, options.quiet, len(notes), room,
                      options.move)
    if options.dry_run:
        say('dry run: nothing is copied' + (' or moved' if options.move else ''))
        pelorim_dry_run.install(options.move)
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
    the disk too (and where the job moves, the source folder's), after a failure or Ctrl-C as
    well."""
    # The job reads it once, as it starts.
    os.environ[SYNC_VARIABLE] = '1'
    folders = [options.target]
    if options.move and not same_folder(options.source, options.target):
        folders.append(options.source)
    listed_before = [listing(folder) for folder in folders]
    try:
        status = run_job(job_args, options.traceback, summary)
    except KeyboardInterrupt:
        sync_changed_folders(folders, listed_before, options.traceback)
        raise
    return sync_changed_folders(folders, listed_before, options.traceback) or status


def same_folder(first, second):
    try:
        return os.path.samefile(first, second)
    except OSError:
        return False


def sync_changed_folders(folders, listed_before, show_traceback):
    status = 0
    for folder, before in zip(folders, listed_before):
        status = sync_folder_of_copies(folder, before, show_traceback) or status
    return status


def listing(folder):
    try:
        return frozenset(os.listdir(folder))
    except OSError:
        return None


def sync_folder_of_copies(folder, listed_before, show_traceback):
    """Syncs the folder when its names changed, so that they survive a power cut; 1 with a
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
        # The job and the summary need Ctrl-C as KeyboardInterrupt: the installed script's
        # handler, which ends its start at once, gives way to Python's own here.
        if callable(signal.getsignal(signal.SIGINT)):
            signal.signal(signal.SIGINT, signal.default_int_handler)
        return run_command(args, prog)
    except KeyboardInterrupt as interrupt:
        return end_by_interrupt(getattr(interrupt, 'pelorim_summary', None))


if __name__ == '__main__':
    sys.exit(main(prog=os.path.basename(sys.executable) + ' -m pelorim_restore'))
