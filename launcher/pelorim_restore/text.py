"""What the command's own lines share: the name they begin with, the separator of a rename
file's records, which the job's lines show too, and names written as a terminal shows them."""
from __future__ import absolute_import

import sys

NAME = 'pelorim-restore'
SEPARATOR = ' -> '


def as_bytes(text):
    """A file name or message as the bytes a terminal shows, not as its repr."""
    if isinstance(text, unicode):
        return text.encode(sys.getfilesystemencoding() or 'utf-8', 'replace')
    return str(text)


def say(line):
    """One of the command's own lines, on stderr."""
    sys.stderr.write(line + '\n')
