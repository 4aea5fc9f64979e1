"""What the reliability suites share: the end-to-end harness on the import path, the command
line, and the check that a child process ended without a sanitizer report.

    from suite import jobrun, main, sanitizer_report
    main(ExtraOptions)   # parses --module-dir DIR (and the suite's own options), runs unittest
    side_by_side(run, ['module', 'script'])   # run(mode) for both, their children at once

A sanitized module reports through the sanitizer runtimes on the child's stderr. The test
environment makes every report end the child (AddressSanitizer and UndefinedBehaviorSanitizer
abort); sanitizer_report also finds the text, so a report fails a test even where a child's
exit status alone would pass for a job's ordinary failure.
"""
import argparse
import os
import re
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
HARNESS_DIR = os.path.normpath(os.path.join(HERE, '..', 'harness'))
sys.path.insert(0, HARNESS_DIR)

import jobrun  # noqa: E402  (found through HARNESS_DIR)
from shared import run_suite  # noqa: E402

_REPORT_LINE = re.compile(
    r'^.*(ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error: |'
    r'SUMMARY: (AddressSanitizer|UndefinedBehaviorSanitizer)).*$', re.M)

options = argparse.Namespace(module_dir=None)


def sanitizer_report(stderr):
    """The first line of a sanitizer report in a child's stderr, or None when there is none."""
    found = _REPORT_LINE.search(stderr or '')
    return found.group(0) if found else None


def child_trouble(status, stderr, expected_statuses=(0, 1)):
    """What went wrong with a child beyond the job's own outcome, or None: a sanitizer report,
    or an exit status that neither a finished job (0) nor a failed one (1) gives."""
    report = sanitizer_report(stderr)
    if report is not None:
        return 'sanitizer report: %s\n%s' % (report, stderr)
    if status not in expected_statuses:
        return 'exit status %r\n%s' % (status, stderr)
    return None


def side_by_side(function, arguments):
    """[function(argument) for argument in arguments], each call in a thread of its own, so
    that the child processes they run run at the same time; the first exception is raised
    again once all have ended."""
    outcomes = [None] * len(arguments)

    def run(index):
        try:
            outcomes[index] = (None, function(arguments[index]))
        except BaseException:
            outcomes[index] = (sys.exc_info(), None)
    threads = [threading.Thread(target=run, args=(index,)) for index in range(len(arguments))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for failure, _ in outcomes:
        if failure is not None:
            raise failure[0], failure[1], failure[2]
    return [result for _, result in outcomes]


def main(add_options=None):
    run_suite(options, add_options)
