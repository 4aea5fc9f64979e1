"""Comparable, printable descriptions of the values a job leaves in its namespace.

describe(value) turns a value into plain data (strings, lists, tuples, dicts) that can be
pickled out of the child, compared with ==, and printed in a failure message:

    str, unicode, int, long, float, bool, None  their repr: "'a.jpg'", '0', '1L', 'None'
    list, tuple                                 a list or tuple of the elements' descriptions
    dict                                        a dict from key descriptions to value descriptions
    module                                      '<module NAME>'
    file (or a FileState)                       "<file 'NAME' open>" or "<file 'NAME' closed>"
    function, method, built-in function         '<TYPE NAME>'
    anything else                               '<TYPE object>'

Types are matched exactly, so a subclass of str or list is described by its type name
rather than passing for the base type. Tests describe the value they expect in the same
way and compare the two descriptions.
"""
import types

_REPR_TYPES = (str, unicode, int, long, float, bool, type(None))
_ROUTINE_TYPES = (types.FunctionType, types.BuiltinFunctionType, types.MethodType)


class FileState(object):
    """Stands for a file object in an expectation: the name it was opened with and whether it
    is closed."""

    def __init__(self, name, closed):
        self.name = name
        self.closed = closed


def describe(value):
    kind = type(value)
    if kind in _REPR_TYPES:
        return repr(value)
    if kind is list:
        return [describe(element) for element in value]
    if kind is tuple:
        return tuple(describe(element) for element in value)
    if kind is dict:
        return dict((describe(key), describe(element)) for key, element in value.items())
    if kind is types.ModuleType:
        return '<module %s>' % value.__name__
    if kind in (file, FileState):
        return '<file %r %s>' % (value.name, 'closed' if value.closed else 'open')
    if kind in _ROUTINE_TYPES:
        return '<%s %s>' % (kind.__name__, value.__name__)
    return '<%s object>' % kind.__name__
