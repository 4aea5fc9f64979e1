"""Bad input, randomised: the module and job/restore.py on random rename files and folders.

    python2.7 tests/reliability/test_bad_input.py --module-dir DIR [--cases N] [--seed S]
                                                   [--case I] [unittest options]

Every case (badinput.py) runs with the module and with the twin; they must agree on stdout,
exception, statement line and the fixture's tree afterwards, neither may crash or raise a
sanitizer report, and neither may change anything outside the target folder: not the source
folder, not the target folder's parent, nothing a link in the target folder points to. In an
in-place run no entry of the source folder may change; restored copies join them. One child
process runs both runs of each case of a batch (batch_child.py). Without --seed every run
draws a new seed; a failure names it, and --seed S --case I runs that one case again.
"""
import os
import pickle
import shutil
import subprocess
import tempfile
import unittest

from suite import HERE, child_trouble, jobrun, main, options  # puts tests/harness on the path
from shared import PYTHON2, outside, seed_of, within  # noqa: E402
from badinput import generate_case  # noqa: E402

BATCH_CHILD = os.path.join(HERE, 'batch_child.py')
CASES_PER_CHILD = 50
SHOWN_FAILURES = 5
COMPARED = ('stdout', 'exception', 'job_lines', 'after')


def add_options(parser):
    parser.add_argument('--cases', type=int, default=500, help='number of cases (default 500)')
    parser.add_argument('--seed', type=int, default=None, help='seed (default: a new one)')
    parser.add_argument('--case', type=int, default=None, help='run only this case of the seed')


def changed_in_place(before, after, folder):
    """Whether an entry of the folder that was there before is gone or different."""
    return any(after.get(path) != entry for path, entry in before.items()
               if within(path, folder))


def difference(module, script):
    """The two values, or for two trees only the entries in which they differ."""
    if isinstance(module, dict) and isinstance(script, dict):
        paths = sorted(path for path in set(module) | set(script)
                       if module.get(path) != script.get(path))
        module = dict((path, module.get(path)) for path in paths)
        script = dict((path, script.get(path)) for path in paths)
    return '  module %r\n  script %r' % (module, script)


def case_problems(case, runs):
    """What is wrong with one case's two runs, as lines of text."""
    problems = []
    for mode in ('module', 'script'):
        run = runs[mode]
        if outside(run['after'], case.target) != outside(run['before'],
                                                                        case.target):
            problems.append('%s changed something outside the target folder' % mode)
        if case.target is not None and changed_in_place(run['before'], run['after'],
                                                        case.target):
            problems.append('%s changed or replaced an entry that stood in the target folder'
                            % mode)
        if any(os.path.basename(path).startswith('.pelorim-') for path in run['after'] or ()):
            problems.append('%s left a temporary behind' % mode)
        if run['exception'] is None and run['job_lines']:
            problems.append('%s: job traceback entries without an exception' % mode)
        if run['exception'] is not None and len(run['job_lines']) != 1:
            problems.append('%s: %d job traceback entries' % (mode, len(run['job_lines'])))
    if runs['module']['listing'] != runs['script']['listing']:
        problems.append('the two fixtures listed differently; the runs cannot be compared')
        return problems
    for field in COMPARED:
        if runs['module'][field] != runs['script'][field]:
            problems.append('module and script disagree on %s:\n%s' % (
                field, difference(runs['module'][field], runs['script'][field])))
    return problems


class BadInput(unittest.TestCase):
    maxDiff = None

    def run_batch(self, cases):
        """The two runs of every case, from one child process."""
        scratch = tempfile.mkdtemp(prefix='pelorim-bad-input-')
        self.addCleanup(shutil.rmtree, scratch)
        paths = dict((name, os.path.join(scratch, name))
                     for name in ('config', 'results', 'progress', 'fixtures'))
        os.mkdir(paths['fixtures'])
        module = os.path.join(os.path.abspath(options.module_dir), 'pelorim.so')
        config = {'module': module, 'script': jobrun.SCRIPT_PATH, 'scratch': paths['fixtures'],
                  'cases': [(case.layout, case.args) for case in cases],
                  'results': paths['results'], 'progress': paths['progress']}
        with open(paths['config'], 'wb') as config_file:
            pickle.dump(config, config_file, 2)
        child = subprocess.Popen([PYTHON2, BATCH_CHILD, paths['config']],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        stdout, stderr = child.communicate()
        trouble = child_trouble(child.returncode, stderr, expected_statuses=(0,))
        if trouble is not None or not os.path.exists(paths['results']):
            index = 0
            if os.path.exists(paths['progress']):
                with open(paths['progress'], 'rb') as progress:
                    index = int(progress.read())
            self.fail('the child died at %r\n  rerun: --seed %d --case %d\n%s\nstdout %r' % (
                cases[index], cases[index].seed, cases[index].index,
                trouble or 'without results', stdout))
        with open(paths['results'], 'rb') as results:
            return pickle.load(results)

    def test_module_and_twin_agree_and_stay_in_the_target(self):
        seed = seed_of(options)
        indexes = [options.case] if options.case is not None else range(options.cases)
        cases = [generate_case(seed, index) for index in indexes]
        failures = []
        for start in range(0, len(cases), CASES_PER_CHILD):
            batch = cases[start:start + CASES_PER_CHILD]
            for case, runs in zip(batch, self.run_batch(batch)):
                problems = case_problems(case, runs)
                if problems:
                    failures.append('%r\n  rerun: --seed %d --case %d\n%s' % (
                        case, seed, case.index, '\n'.join(problems)))
        self.assertEqual(failures[:SHOWN_FAILURES], [],
                         '%d of %d cases failed with seed %d:\n\n%s' % (
                             len(failures), len(cases), seed,
                             '\n\n'.join(failures[:SHOWN_FAILURES])))


if __name__ == '__main__':
    main(add_options)
