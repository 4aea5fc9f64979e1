"""Asks the command whether it can read a rename file in each encoding that the interpreter
ships, as --encoding NAME makes it ask: the bundle's trace then sees the codecs' own imports,
which no test of the command reaches, since they follow the name a user gives.

    python2.7 tools/bundle/every_codec.py LAUNCHER_DIR
"""
import os
import sys

sys.path.insert(0, sys.argv[1])
import encodings  # noqa: E402
from pelorim_restore.encoding import encoding_refusal  # noqa: E402

for entry in sorted(os.listdir(os.path.dirname(encodings.__file__))):
    name, extension = os.path.splitext(entry)
    if extension == '.py' and name != '__init__':
        encoding_refusal(name)
