"""What the command says before a job, for one folder and for each folder of a tree: the notes
of every stage, each with its kind, and the dry run's line.

    every_note(plan, leftovers, kept, room)   # [(kind, note)], in the order they are printed
    dry_run_line(plan)
"""
from __future__ import absolute_import

import os

from .dry_run import RECORD_NAME
from .leftovers import kept_note, leftovers_note
from .notes import kinded_notes
from .room import room_note
from .summary import has_record
from .text import as_bytes


def every_note(plan, leftovers, kept, room, in_tree=False):
    """The notes before the job, in the order they are printed, each as (kind, note)."""
    notes = kinded_notes(plan, in_tree)
    notes.append(('removed temporaries', leftovers_note(leftovers, plan.dry_run)))
    notes.append(('kept temporaries', kept_note(plan.target, kept)))
    notes.append(('record', record_note(plan)))
    if room is not None:
        notes.append(('room', room_note(room, plan)))
    return [note for note in notes if note[1]]


def record_note(plan):
    """Where a move finds the record of a renaming it undid: how to undo it once more."""
    if not plan.move or not has_record(plan.target):
        return None
    return ('note: %s records a renaming of reused names that --move undid there; the pictures '
            'it shows under their earlier names stay: remove it to undo that renaming once more'
            % as_bytes(os.path.join(plan.target, RECORD_NAME)))


def dry_run_line(plan):
    return 'dry run: nothing is copied' + (' or moved' if plan.move else '')
