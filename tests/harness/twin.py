"""Runs job/restore.py, the module's plain-Python twin, with the helper its line 32 calls.

    python2.7 tests/harness/twin.py SRC DST [RENAME_FILE]    # the twin as a command

    namespace = twin_namespace(script_path)    # a fresh namespace, helper included
    run_twin(script_path, namespace)           # raises what the job raises
    is_runner_frame(frame)                     # True for the frames of this file's code

At line 32 the module checks a picture's earlier name before the copy: it joins the target
path once and asks several questions of it, and it prints the refusing line there. The twin
can do neither on that line: it would have to bind the path to a name the module does not
bind, and a print statement cannot stand inside an if condition. So its line 32 calls
earlier_name_refused(), which makes the same calls in the same order and prints the same
line. The helper runs with the twin's namespace as its globals, so it reads the job's
variables, os and os.path afresh at each use, as the twin's own lines do.

The helper belongs to the runner, not to the job: suites leave HELPER_NAME out of the variables
they compare, and leave the runner's frames out of the traceback entries they compare, so that
a failure inside the helper reads as a failure of line 32, as the module reports it, and the
twin's entries follow the caller's as the module's follow the importer's.
"""
import os
import types
import __builtin__

HELPER_NAME = 'earlier_name_refused'


def earlier_name_refused():
    """Applies line 32's rules to the earlier name of `name`, in the module's order. The first
    rule that applies prints the refusing line and the answer is True; otherwise the copy goes
    ahead and the answer is False. Every call is made only when those before it left the
    answer open, so that each host operation is called as often as the module calls it."""
    earlier = name_dict[name]
    if earlier in ('', '.', '..') or os.sep in earlier:
        is_file_name = False
    else:
        alternative = os.altsep
        is_file_name = (not (alternative is not None and alternative in earlier) and
                        '\0' not in earlier)
    if not is_file_name:
        refusal = '{}/{} {}: earlier name is not a file name in the target folder: {}'
    else:
        target = os.path.join(to_dir, earlier)
        if not os.path.lexists(target):
            return False
        if os.path.islink(target) or not os.path.isfile(target) or os.stat(target).st_nlink > 1:
            refusal = '{}/{} {}: earlier name in the target folder is not a plain file: {}'
        elif not os.path.samefile(from_dir, to_dir):
            return False
        else:
            picture = os.path.join(from_dir, name)
            if os.path.exists(picture) and os.path.samefile(picture, target):
                return False
            refusal = '{}/{} {}: earlier name would replace a file of the source folder: {}'
    print refusal.format(i + 1, num, name, name_dict[name])
    return True


def twin_namespace(script_path):
    """A namespace laid out like a __main__ module's, as the interpreter gives a script, with
    the helper in it."""
    namespace = {'__name__': '__main__', '__doc__': None, '__file__': script_path,
                 '__package__': None, '__builtins__': __builtin__}
    namespace[HELPER_NAME] = types.FunctionType(earlier_name_refused.func_code, namespace,
                                                HELPER_NAME)
    return namespace


def run_twin(script_path, namespace):
    with open(script_path, 'rb') as script_file:
        source = script_file.read()
    exec compile(source, script_path, 'exec') in namespace


def is_runner_frame(frame):
    return frame.f_code.co_filename == run_twin.func_code.co_filename


if __name__ == '__main__':
    # sys.argv stays as the interpreter made it: the job reads items 1 to 3 only.
    script = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..',
                                           '..', 'job', 'restore.py'))
    run_twin(script, twin_namespace(script))
