"""Runs a batch of cases with the module and with its twin, in this one process.

    python2.7 batch_child.py CONFIG

CONFIG is a pickle of {'module': path of the built module, 'script': job/restore.py,
'scratch': an empty folder, 'cases': [(layout, args)], 'results': path, 'progress': path}.
Each case is laid out afresh at the same folder below scratch before each of its two runs,
so the runs see the same paths; the job runs there as its working folder, with '<TMP>' in
the arguments standing for that folder. The results pickle holds, per case and mode, the
source listing, stdout, exception, the job's traceback entries and the fixture's tree before
and after. The progress file names the case being run, for a child that dies on the way.

The module runs at import, once per import of a new file: every run imports it under a new
symbolic link to the built module, which the loader maps onto the one already loaded and
whose entry point it calls again.
"""
import os
import pickle
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'harness'))

from shared import JOB_FUNCTION, exception_text, start_busy_thread  # noqa: E402
from trees import snapshot_tree, write_tree  # noqa: E402
from twin import run_twin, twin_namespace  # noqa: E402

HOME = os.getcwd()


def import_module_anew(module_path, links_folder, count):
    folder = os.path.join(links_folder, str(count))
    os.mkdir(folder)
    os.symlink(module_path, os.path.join(folder, 'pelorim.so'))
    sys.modules.pop('pelorim', None)
    sys.path.insert(0, folder)
    try:
        __import__('pelorim')
    finally:
        sys.path.remove(folder)


def job_entries(traceback, mode, script_path):
    entries = []
    while traceback is not None:
        code = traceback.tb_frame.f_code
        if (code.co_name == JOB_FUNCTION if mode == 'module'
                else code.co_filename == script_path):
            entries.append(traceback.tb_lineno)
        traceback = traceback.tb_next
    return entries


def run_once(config, mode, layout, args, count):
    root = os.path.join(config['scratch'], 'case')
    if os.path.lexists(root):
        shutil.rmtree(root)
    os.mkdir(root)
    write_tree(root, layout)
    source = os.path.join(root, args[0]) if args else root
    report = {'listing': os.listdir(source) if os.path.isdir(source) else None,
              'before': snapshot_tree(root)}
    stdout_path = os.path.join(config['scratch'], 'stdout')
    real_stdout, failure = sys.stdout, None
    sys.argv = ['-c'] + [argument.replace('<TMP>', root) for argument in args]
    os.chdir(root)
    try:
        with open(stdout_path, 'wb') as captured:
            sys.stdout = captured
            try:
                if mode == 'module':
                    import_module_anew(config['module'], config['links'], count)
                else:
                    run_twin(config['script'], twin_namespace(config['script']))
            except BaseException:
                failure = sys.exc_info()
            finally:
                sys.stdout = real_stdout
    finally:
        os.chdir(HOME)
    with open(stdout_path, 'rb') as captured:
        report['stdout'] = captured.read()
    if failure is None:
        report.update(exception=None, job_lines=[])
    else:
        report.update(exception=(failure[0].__name__, exception_text(failure[1])),
                      job_lines=job_entries(failure[2], mode, config['script']))
    del failure
    sys.exc_clear()
    report['after'] = snapshot_tree(root)
    return report


def main():
    with open(sys.argv[1], 'rb') as config_file:
        config = pickle.load(config_file)
    config['links'] = os.path.join(config['scratch'], 'links')
    os.mkdir(config['links'])
    results = []
    stop_busy_thread = start_busy_thread()
    for index, (layout, args) in enumerate(config['cases']):
        with open(config['progress'], 'wb') as progress:
            progress.write(str(index))
        results.append(dict((mode, run_once(config, mode, layout, args, index))
                            for mode in ('module', 'script')))
    stop_busy_thread()
    with open(config['results'], 'wb') as results_file:
        pickle.dump(results, results_file, 2)


main()
