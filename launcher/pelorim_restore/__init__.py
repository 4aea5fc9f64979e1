"""The pelorim-restore command, over the pelorim extension module: restores the earlier names
of renamed pictures, RAW files and videos from the log of their renaming.

    from pelorim_restore.command import main; sys.exit(main(prog='pelorim-restore'))
    python2.7 -m pelorim_restore [OPTIONS] SRC DST [RENAME_FILE]

Its stages, each a module: plan (the arguments become the restore's plan), encoding (a rename
file in another encoding, copied in UTF-8), leftovers (the temporaries of cut restores),
notes and room (what the user should know before the job), restored (the files under their
earlier names already, which the notes and the summary read), job (the job run for the plan,
with dry_run's stand-ins for a dry run), summary (the closing line), and command, which runs
them; with -r, tree_run runs them for each folder of a tree (walk, target_tree, per_folder,
paths for a rename file that names paths, before_job for what is said before a job).
"""

# The one place of the package's version: setup.py reads it from here.
__version__ = '1.0'
