"""python2.7 -m pelorim_restore, or python2.7 on the package's folder."""
import os
import sys

if __package__:
    prog = os.path.basename(sys.executable) + ' -m pelorim_restore'
else:
    # Run as a folder, whose own path Python put first: the package is found in the folder
    # above it, and none of its modules is taken for a top-level one.
    sys.path[0] = os.path.dirname(os.path.abspath(sys.path[0]))
    prog = '%s %s' % (os.path.basename(sys.executable), sys.argv[0])

from pelorim_restore.command import main  # noqa: E402

sys.exit(main(prog=prog))
