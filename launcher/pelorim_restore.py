"""The pelorim-restore command: restores the earlier names of a folder of JPEG pictures.

    pelorim-restore [-n] SRC DST [RENAME_FILE]
    python2.7 -m pelorim_restore [-n] SRC DST [RENAME_FILE]

It checks its arguments, then runs the restore job, which is the import of the pelorim
extension module, with sys.argv holding the program and the given arguments. It catches
nothing: a failing job ends the command with its traceback and status 1.
"""
import argparse
import errno
import os
import shutil
import stat
import sys

# The one place of the package's version: setup.py reads it from here.
__version__ = '1.0'

DESCRIPTION = """\
Restores the earlier names of the JPEG pictures in SRC from the rename file:
every .jpg picture whose current name the rename file knows is copied into DST
under its earlier name, and every picture gets one line. Nothing in SRC is
changed and nothing outside DST is written; a plain file in DST with an earlier
name is replaced, anything else there refuses the picture."""

EPILOG = """\
A dry run (-n) runs the same job and prints the same lines, but copies nothing.
It fails where the real run would fail on a picture that is missing, unreadable
or a folder, on a missing target folder and on a copy onto its own source. It
cannot foresee what only writing reveals (a full disk, a folder without write
permission), nor what an earlier copy of the same run changes: in an in-place
run (DST is SRC), of two pictures that share an earlier name the real run
restores the first and refuses the second; the dry run shows both restored.

Exit status: 0 when the job ran to its end, 1 when it failed (the traceback
says why), 2 for a usage error."""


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
    parser.add_argument('-n', '--dry-run', action='store_true',
                        help='print what the run would print, and write nothing')
    parser.add_argument('--version', action=PrintVersion)
    parser.add_argument('source', metavar='SRC', help='the folder of pictures')
    parser.add_argument('target', metavar='DST', help='the existing folder the copies go into')
    parser.add_argument('rename_file', metavar='RENAME_FILE', nargs='?',
                        help='the rename file, joined onto SRC (default: rename.txt)')
    return parser


def same_file(src, dst):
    try:
        return os.path.samefile(src, dst)
    except OSError:
        return False


def refuse_target_path(path):
    """Raises the IOError that open(path, 'wb') would raise because of the path alone: a
    missing folder or a file in place of one, a trailing separator, an existing folder.
    Write permission and free space are not looked at: only writing shows them."""
    name = path.rstrip(os.sep)
    folder = os.path.dirname(name) or os.curdir
    try:
        in_folder = stat.S_ISDIR(os.stat(folder).st_mode)
    except OSError as error:
        raise IOError(error.errno, error.strerror, path)
    if not in_folder:
        code = errno.ENOTDIR
    elif name != path or os.path.isdir(path):
        # Creating a file under a name that ends with a separator fails as on a folder.
        code = errno.EISDIR
    else:
        return
    raise IOError(code, os.strerror(code), path)


def dry_copy(src, dst):
    """Stands in for shutil.copy in a dry run: takes the steps of Python 2.7's shutil.copy
    up to its first write, so it raises what that copy raises before writing (same type,
    same message), and writes nothing."""
    if os.path.isdir(dst):
        dst = os.path.join(dst, os.path.basename(src))
    if same_file(src, dst):
        raise shutil.Error("`%s` and `%s` are the same file" % (src, dst))
    for path in (src, dst):
        try:
            mode = os.stat(path).st_mode
        except OSError:
            continue
        if stat.S_ISFIFO(mode):
            raise shutil.SpecialFileError("`%s` is a named pipe" % path)
    open(src, 'rb').close()
    refuse_target_path(dst)


def main(args=None, prog=None):
    """Runs the command for args (by default sys.argv[1:]) and returns its exit status."""
    options = make_parser(prog).parse_args(args)
    if options.dry_run:
        # The job looks shutil.copy up at every copy, so it finds the stand-in.
        shutil.copy = dry_copy
    job_args = [options.source, options.target]
    if options.rename_file is not None:
        job_args.append(options.rename_file)
    sys.argv[1:] = job_args
    import pelorim  # importing the module runs the job
    return 0


if __name__ == '__main__':
    sys.exit(main(prog=os.path.basename(sys.executable) + ' -m pelorim_restore'))
