"""The pelorim-restore command: restores the earlier names of the files a renaming tool renamed.

    pelorim-restore [OPTIONS] SRC DST [RENAME_FILE]
    python2.7 -m pelorim_restore [OPTIONS] SRC DST [RENAME_FILE]

The command runs in stages, each of which reads the plan that the arguments became (plan.py):
a mistake in them is one line on stderr and status 2, and nothing is done. Then the
temporaries that cut restores left in the target folder are removed (a dry run names them;
those a running restore may be writing are kept, and named), every note is printed on stderr, the job runs (job.py), and one line on stderr sums up what it
did (summary.py; -q drops it and the notes). Ctrl-C ends the command by SIGINT and a closed
output by SIGPIPE, as other Unix tools end.
"""
from __future__ import absolute_import

import os
import signal
import sys

from . import job
from .before_job import dry_run_line, every_note
from .encoding import TranscodedCopy
from .leftovers import cut_temporaries, remove_temporaries
from .plan import Refusal, make_plan, parse_arguments
from .room import Room
from .summary import Summary
from .text import NAME, say
from .tree_run import run_tree


def run_command(args, prog):
    options = parse_arguments(sys.argv[1:] if args is None else args, prog)
    # The rename file read in another encoding: the job reads its copy in UTF-8, which goes
    # when the command ends, however it ends.
    copy = TranscodedCopy()
    plan = None
    try:
        try:
            plan = make_plan(options, copy)
        except Refusal as refusal:
            say('%s: %s' % (NAME, refusal))
            return 2
        if plan.recursive:
            return run_tree(plan)
        return run_folder(plan)
    finally:
        copy.remove()
        if plan is not None:
            plan.pairs.remove()


def run_folder(plan):
    """The restore of the source folder alone, by the job in this process."""
    leftovers, kept = cut_temporaries(plan.target)
    if not plan.dry_run:
        leftovers = remove_temporaries(plan.target, leftovers)
    room = None
    if plan.dry_run and not plan.quiet:
        room = Room(plan.target, plan.move)
        # The restore removes them before it copies.
        room.free += sum(size for _, size in leftovers)
    notes = [] if plan.quiet else [note for _, note in every_note(plan, leftovers, kept, room)]
    for note in notes:
        say(note)
    if plan.dry_run:
        say(dry_run_line(plan))
    summary = Summary(plan, len(notes), room)
    if plan.paths is not None:
        # The records the job never sees get their lines first.
        print_lines(plan.paths.refusals)
        summary.refused_records = plan.paths.refused
    return job.run(plan, summary)


def print_lines(lines):
    for line in lines:
        sys.stdout.write(line + '\n')


def end_by_interrupt(summary_line=None):
    """Ends the process by SIGINT itself, so that a shell running it sees the interrupt, not an
    exit status, and stops a loop around it."""
    # A second Ctrl-C while the output drains ends the command at once.
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    job.flush_quietly()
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
