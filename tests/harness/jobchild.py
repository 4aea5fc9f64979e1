# The child side of jobrun.run_job. Its source is the -c program of a fresh interpreter, so
# sys.argv is already ['-c'] followed by the job's arguments. It runs the job once, writes a
# report for the parent and leaves stdout to the job alone. A failing job's exception is
# raised again after the report is written, so the child ends as the plain command would.
import os
import pickle
import sys
import __builtin__


def load_config():
    with open(os.environ.pop('JOBRUN_CONFIG'), 'rb') as config_file:
        return pickle.load(config_file)


CONFIG = load_config()
sys.path.insert(0, CONFIG['harness'])

import twin  # noqa: E402  (found through the harness folder)
from describe import describe  # noqa: E402
from shared import (HOST_ATTRIBUTES, JOB_FUNCTION, exception_text,  # noqa: E402
                    start_busy_thread)


def run_prelude(source):
    code = compile(source, '<prelude>', 'exec')
    exec code in {'__name__': '__prelude__', '__builtins__': __builtin__}


def find_module_or_fail(module_dir):
    # A pelorim found anywhere but module_dir would test the wrong build.
    import imp
    found_file = imp.find_module('pelorim', [module_dir])[0]
    if found_file is not None:
        found_file.close()


def run_module(module_dir):
    sys.path.insert(0, module_dir)
    import pelorim


def exception_type_name(kind):
    module = getattr(kind, '__module__', 'exceptions')
    return kind.__name__ if module == 'exceptions' else '%s.%s' % (module, kind.__name__)


def traceback_entries(traceback, is_runner_frame):
    # The twin's runner is left out: it stands where this child imports the module, and its
    # helpers for statements of the twin's lines, whose entries then report a failure inside a
    # helper as the module's entry does.
    entries = []
    while traceback is not None:
        if not is_runner_frame(traceback.tb_frame):
            code = traceback.tb_frame.f_code
            entries.append((code.co_filename, traceback.tb_lineno, code.co_name))
        traceback = traceback.tb_next
    return entries


def job_entries(mode, entries, script_path):
    if mode == 'module':
        return [entry for entry in entries if entry[2] == JOB_FUNCTION]
    return [entry for entry in entries if entry[0] == script_path]


def namespace_report(namespace, describe, helper_names):
    if namespace is None:
        return {'namespace_names': None, 'variables': None, 'callable_names': None}
    namespace = dict((name, value) for name, value in namespace.items()
                     if name not in helper_names)
    job_names = [name for name in namespace if name not in HOST_ATTRIBUTES]
    described = os.environ.get('JOBRUN_DESCRIBE')
    if described is not None:
        # A job over many records leaves variables that take long to describe.
        job_names = [name for name in job_names if name in described.split(',')]
    return {
        'namespace_names': sorted(namespace),
        'variables': dict((name, describe(namespace[name])) for name in job_names),
        'callable_names': sorted(name for name in job_names if callable(namespace[name])),
    }


def main(config):
    mode = config['mode']
    script_path = config['script']
    if mode == 'module':
        find_module_or_fail(config['module_dir'])
    namespace = twin.twin_namespace(script_path) if mode == 'script' else None
    # Before the prelude, whose wrappers of host functions (of __import__ too) count the job's
    # calls alone.
    stop_busy_thread = start_busy_thread()
    if config['prelude'] is not None:
        run_prelude(config['prelude'])

    failure = None
    try:
        if mode == 'module':
            run_module(config['module_dir'])
        else:
            twin.run_twin(script_path, namespace)
    except BaseException:
        failure = sys.exc_info()
    stop_busy_thread()

    if mode == 'module':
        module = sys.modules.get('pelorim')
        namespace = module.__dict__ if module is not None else None
    report = namespace_report(namespace, describe,
                              twin.HELPER_NAMES if mode == 'script' else ())
    if failure is None:
        report.update(exception_type=None, exception_message=None, traceback=[])
    else:
        report.update(exception_type=exception_type_name(failure[0]),
                      exception_message=exception_text(failure[1]),
                      traceback=traceback_entries(failure[2], twin.is_runner_frame))
    report['job_entries'] = job_entries(mode, report['traceback'], script_path)
    with open(config['report'], 'wb') as report_file:
        pickle.dump(report, report_file, 2)
    if failure is not None:
        raise failure[0], failure[1], failure[2]


main(CONFIG)
