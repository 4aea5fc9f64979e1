"""The pelorim-restore command: restores the earlier names of a folder of JPEG pictures.

    pelorim-restore [-n] [-p] [-i] [-q] [--move] [--no-sync] [--traceback] SRC DST [RENAME_FILE]
    python2.7 -m pelorim_restore [OPTIONS] SRC DST [RENAME_FILE]

It checks its arguments (a mistake is one line on stderr and status 2, and nothing is done),
notes on stderr what would otherwise make nothing happen, then runs the restore job, which is
the import of the pelorim extension module, with sys.argv holding the program and the given
arguments. The restore is durable unless --no-sync says otherwise: the job is asked (through
PELORIM_SYNC) to put each copy on the disk before it gets its earlier name, and the target
folder itself is synced once the job has copied anything (and the source folder too, once a
move has removed names from it). --move asks the job (through PELORIM_MOVE) to move each
picture to its earlier name instead of copying it. A failure that names a folder, a
file or the disk ends it with one line on stderr and status 1; Ctrl-C ends it by SIGINT and a
closed output by SIGPIPE, as other Unix tools end. After the job, however it ended, one line on
stderr sums up what it did (-q drops it and the notes).
"""
import argparse
import os
import shutil
import signal
import sys

import pelorim_dry_run
from pelorim_notes import notes_before_the_job, scan_rename_file
from pelorim_summary import Summary, statement_line
from pelorim_text import NAME, SEPARATOR, as_bytes

# The one place of the package's version: setup.py reads it from here.
__version__ = '1.0'

DEFAULT_RENAME_FILE = 'rename.txt'
# Set for the job, each copy reaches the disk before it gets its earlier name.
SYNC_VARIABLE = 'PELORIM_SYNC'
# Asks the job to restore .jpg and .jpeg in any case.
ANY_CASE_VARIABLE = 'PELORIM_ANY_CASE'
# Asks the job to move each picture to its earlier name.
MOVE_VARIABLE = 'PELORIM_MOVE'

DESCRIPTION = """\
Restores the earlier names of the JPEG pictures in SRC. The rename file
(RENAME_FILE, read from SRC; rename.txt there by default) holds one line per
renamed picture, "earlier name -> current name". Every picture of SRC whose name
ends in .jpg, in lower case, and which the rename file knows is copied into DST
under its earlier name; names ending in .JPG, .jpeg or any other spelling are
left alone, unless -i is given. Nothing in SRC is changed, unless --move is
given, and a restore only ever adds whole files to DST: it never replaces or
changes what stands there."""

EPILOG = """\
Each picture gets one line on stdout:
  3/12 IMG_0001.jpg                   -> beach.jpg
      restored as DST/beach.jpg: copied, or found already restored (DST/beach.jpg
      is the picture itself or holds the same bytes), and then left as it is
  4/12 IMG_0002.jpg: not found in rename file.
      no line of the rename file names this picture
  5/12 IMG_0003.jpg: earlier name is not a file name in the target folder: ../x
      refused: the earlier name is empty, . or .., or holds a /; mend that line
      of the rename file
  6/12 IMG_0004.jpg: earlier name in the target folder is not a plain file: x.jpg
      refused: a folder or a link stands at DST/x.jpg; move it out of the way
  7/12 IMG_0005.jpg: earlier name in the target folder holds another file: x.jpg
      refused: DST/x.jpg is another file, for instance one that an earlier
      picture of the same run was restored as, or a copy of the picture as it was
      before it changed; to restore again after changing pictures, empty DST
A refused picture is not copied, and the restore goes on with the next one.
A last line on stderr sums up, also after a failure or Ctrl-C:
  pelorim-restore: 5 copied, 1 there already, 1 refused (holds another file),
  2 not in the rename file, into DST/
Notes before the restore (each "note: ...") say where the rename file or SRC
cannot give what was meant: another encoding than UTF-8, blanks at the ends of
names, names with folders, no picture in SRC, folders given the wrong way round.

A restore can be cut at any moment and run again. Each copy is written under a
temporary name, .pelorim- and 16 hex digits, and given its earlier name only
when it is whole. After Ctrl-C, DST holds whole restored pictures only; a run
that was killed may leave that one temporary file, which can be deleted.
Running the same restore again finishes it: restored pictures get their line
again and are not written again.

A restore survives a power cut: each copy is on the disk before it gets its
earlier name, and DST's names are on the disk when the command ends. After a
cut, DST holds whole pictures under earlier names, perhaps one .pelorim-
temporary, and the last names may be missing: run the restore again. That costs
about a millisecond a picture on a fast disk, more on a slow one. --no-sync
leaves the writing to the system: faster for many small pictures, but after a
power cut an earlier name may hold an empty or short file, which a second run
refuses ("holds another file"); find them with find DST -type f -empty and
delete them before running again.

On XFS, btrfs and other file systems that can share a file's blocks, each copy
is a clone of its picture: it takes no room until one of them is changed.

One gap remains, where others can write into DST: on a file system without
hard links the copy is renamed to its earlier name, which replaces a file that
appeared there after the check.

--move undoes the renaming in place: each picture gets its earlier name back
and loses its current one, as the renaming tool's own undo would do it, with
the same checks as a copy (nothing is replaced). Within one file system the
earlier name is a hard link, which takes neither time nor room; into another
file system, or one without hard links, the picture is copied, on the disk
before its name, and its current name goes only once the copy is on the disk
too. A picture that is a symbolic link is copied and keeps its name; RAW files
and any other file the restore does not select stay where they are. A picture
whose earlier name already holds it, or a file of its bytes, loses its current
name: running --move again finishes a move that was cut, and --move after a
copy restore removes the duplicates. A cut leaves each picture under its
current name, under both names, or under its earlier name, never without a
name. On a file system that ignores case, a rename that only changed the case
(IMG_1.JPG -> img_1.jpg) is reported restored and nothing is removed.

A dry run (-n) checks and prints what the restore would check and print, and
writes nothing, not even a temporary file. It fails where the restore would
fail on a picture that is missing, unreadable or a folder, on a target folder
that is missing, read-only or without write permission, and on an earlier name
too long for the file system, and on a picture that is a named pipe or a
device. It foresees what an earlier copy of the same run changes: of two
pictures with the same earlier name, the restore copies the first and refuses
the second (holds another file) unless it holds the same bytes, and so does the
dry run. It cannot foresee a full disk.

Exit status: 0 when every picture got its line, 1 when a folder, a file or the
disk failed (one line on stderr says which, --traceback shows the details) or
the pelorim module is not installed, 2 for a usage error or an argument that
cannot be used. Ctrl-C ends the command by SIGINT, a closed output (| head) by
SIGPIPE."""

# The options, none of which takes a value: (option strings, destination, help).
FLAGS = [
    (('-n', '--dry-run'), 'dry_run', 'print what the restore would print, and write nothing'),
    (('-p', '--keep-times'), 'keep_times',
     "give each copy the picture's modification and access times, as cp -p does"),
    (('-i', '--any-case'), 'any_case',
     'restore names ending in .jpg or .jpeg in any case too (DSC_0001.JPG, beach.jpeg)'),
    (('-q', '--quiet'), 'quiet', 'print neither the notes before the restore nor its summary'),
    (('--move',), 'move',
     'move each picture to its earlier name instead of copying it: the undo of a renaming, '
     'in place'),
    (('--no-sync',), 'no_sync',
     "don't wait for each copy to reach the disk: faster for many small pictures, but a "
     "power cut can leave empty files under earlier names"),
    (('--traceback',), 'traceback', 'on a failure, show the whole traceback instead of one line'),
]
HELP_OPTIONS = ('-h', '--help')
VERSION_OPTION = '--version'
OPTION_STRINGS = frozenset(sum([list(strings) for strings, _, _ in FLAGS], []) +
                           list(HELP_OPTIONS) + [VERSION_OPTION])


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
    parser = argparse.ArgumentParser(prog=prog, description=DESCRIPTION, epilog=EPILOG,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    for strings, dest, text in FLAGS:
        parser.add_argument(*strings, dest=dest, action='store_true', help=text)
    parser.add_argument(VERSION_OPTION, action=PrintVersion)
    parser.add_argument('source', metavar='SRC', help='the folder of pictures')
    parser.add_argument('target', metavar='DST', help='the existing folder the copies go into')
    parser.add_argument('rename_file', metavar='RENAME_FILE', nargs='?',
                        help='the rename file, read from SRC (default: %s)' % DEFAULT_RENAME_FILE)
    return parser


def is_option(arg):
    if arg in OPTION_STRINGS:
        return True
    # Short options can be given together, as in -np.
    return not arg.startswith('--') and all('-' + letter in OPTION_STRINGS for letter in arg[1:])


def dash_argument(args):
    """The first argument before '--' that begins with a dash and is no option, or None.
    argparse would take it for an unknown option, or -photos for -p followed by -h."""
    for arg in args:
        if arg == '--':
            return None
        if arg.startswith('-') and arg != '-' and not is_option(arg):
            return arg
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


def refusal_and_scan(options, rename_path):
    """What makes the arguments unusable, as one line without the command's name, or None; and
    the rename file's scan."""
    problem = (folder_problem('source', options.source) or
               folder_problem('target', options.target, ' (make it first, with mkdir)'))
    if problem:
        return problem, None
    if not os.path.exists(rename_path):
        return 'no rename file: %s%s' % (rename_path, missing_rename_file_hint(options)), None
    if os.path.isdir(rename_path):
        return 'the rename file is a folder: %s' % rename_path, None
    scan = scan_rename_file(rename_path)
    if scan is not None and scan.utf16:
        return 'the rename file is UTF-16: %s: save it as UTF-8' % rename_path, None
    return None, scan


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
        if summary is not None:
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
    return 0


def traceback_and_summary(summary):
    """A fault, or a failure with --traceback: the traceback as the interpreter shows it for
    an exception that ends a program, then the summary, and status 1."""
    kind, error, trace = sys.exc_info()
    flush_quietly()
    sys.excepthook(kind, error, trace)
    say_summary(summary, trace)
    return 1


def say_summary(summary, trace=None):
    if summary is not None:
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
    job_args = [options.source, options.target]
    if options.rename_file is not None:
        job_args.append(options.rename_file)
    rename_name = DEFAULT_RENAME_FILE if options.rename_file is None else options.rename_file
    # Joined as the job joins it: an absolute name stands for itself.
    rename_path = os.path.join(options.source, rename_name)
    refusal, scan = refusal_and_scan(options, rename_path)
    if refusal:
        say('%s: %s' % (NAME, refusal))
        return 2
    if not options.quiet:
        for note in notes_before_the_job(options, rename_path, scan):
            say(note)
    if options.any_case:
        # Read by the job as it starts: line 27 then keeps .jpg and .jpeg in any case.
        os.environ[ANY_CASE_VARIABLE] = '1'
    if options.move:
        os.environ[MOVE_VARIABLE] = '1'
    summary = None if options.quiet else Summary(options.target, options.dry_run, options.move)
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
        return run_command(args, prog)
    except KeyboardInterrupt as interrupt:
        return end_by_interrupt(getattr(interrupt, 'pelorim_summary', None))


if __name__ == '__main__':
    sys.exit(main(prog=os.path.basename(sys.executable) + ' -m pelorim_restore'))
