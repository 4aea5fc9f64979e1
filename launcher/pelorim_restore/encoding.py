"""The rename file read in its own encoding: pelorim-restore hands the job a rename file in
UTF-8, whose names are compared byte for byte with the folder's names and written as they are.
A file in another encoding (--encoding NAME, or UTF-16 found by its byte order mark) is read
in that encoding into a temporary copy in UTF-8, both names of each record, which the job reads
instead; --encoding bytes hands the job the file as it is.

    refusal = encoding_refusal(name)             # None for bytes or a text codec Python knows
    copy = TranscodedCopy()                      # removed by copy.remove(), however the run ends
    refusal = copy.fill(path, name)              # None once copy.path holds the records in UTF-8
"""
from __future__ import absolute_import

import codecs
import os
import tempfile

BYTES = 'bytes'
# The real os.unlink, which a dry run of moves replaces with a stand-in before the copy goes.
remove_file = os.unlink
READ_BLOCK = 1 << 16
TEMPORARY_PREFIX = 'pelorim-rename-'


def encoding_refusal(name):
    """Why the command cannot read a rename file in the encoding `name`, as one line without
    the command's name; None where it can."""
    if name.lower() == BYTES:
        return None
    try:
        decoder = codecs.getincrementaldecoder(name)()
    except LookupError:
        return ('unknown encoding: %s (give one that Python 2.7 knows, such as cp1252, '
                'latin-1 or utf-16, or bytes)' % name)
    # Codecs such as zlib or hex turn bytes into bytes.
    try:
        text = decoder.decode('', True)
    except Exception:
        text = None
    if not isinstance(text, unicode):
        return ('%s is no text encoding: give one such as cp1252, latin-1 or utf-16, or bytes'
                % name)
    return None


class TranscodedCopy(object):
    """A temporary copy of a rename file in UTF-8, in the system's temporary folder: nothing
    of the user's is beside it."""

    def __init__(self):
        self.path = None

    def fill(self, source, encoding):
        """Reads source in encoding and writes its text in UTF-8 to a new temporary; None, or
        the refusal as one line where the file cannot be read in that encoding (the temporary
        then removed)."""
        descriptor, self.path = tempfile.mkstemp(prefix=TEMPORARY_PREFIX, suffix='.txt')
        decoder = codecs.getincrementaldecoder(encoding)()
        read = 0
        with os.fdopen(descriptor, 'wb') as copy:
            with open(source, 'rb') as stream:
                while True:
                    block = stream.read(READ_BLOCK)
                    try:
                        text = decoder.decode(block, final=not block)
                    except UnicodeDecodeError as error:
                        return self.refused(source, encoding, error, read, block)
                    copy.write(text.encode('utf-8'))
                    if not block:
                        return None
                    read += len(block)

    def refused(self, source, encoding, error, read, block):
        self.remove()
        # The decoder reads what it held back from the block before, then the block.
        at = read - (len(error.object) - len(block)) + error.start
        return ('the rename file is not %s (line %d: %r cannot be read as %s): give the '
                'encoding it was saved in, or --encoding bytes to use its names byte for byte'
                % (encoding, line_at(source, encoding, at), error.object[error.start:error.end],
                   encoding))

    def remove(self):
        if self.path is not None:
            try:
                remove_file(self.path)
            except OSError:
                pass
            self.path = None


def line_at(path, encoding, at):
    """The number of the line that holds byte `at` of the file, read in encoding with what it
    cannot read replaced."""
    with open(path, 'rb') as stream:
        head = stream.read(at)
    return codecs.getincrementaldecoder(encoding)('replace').decode(head).count(u'\n') + 1
