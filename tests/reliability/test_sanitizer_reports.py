"""In the sanitized build: every kind of sanitizer report fails the child that raised it.

    python2.7 tests/reliability/test_sanitizer_reports.py --module-dir PROBE_DIR

PROBE_DIR holds sanitizer_probe (sanitizer_probe.cc), an extension module built with the
sanitizers like pelorim, which commits the fault named by its first argument. Run in the test
environment of the sanitized build, each fault must end the child with a non-zero status and
a report that suite.sanitizer_report finds; a fault of AddressSanitizer or
UndefinedBehaviorSanitizer must stop the child at once (the probe's "went on" line never
comes), which for UndefinedBehaviorSanitizer is halt_on_error=1 at work: the probe is built
so that nothing else makes its reports halt. A leak shows when the child exits, unless the
environment turns leak detection off.
"""
import os
import subprocess
import unittest

from suite import child_trouble, main, options, sanitizer_report
from shared import PYTHON2

# (fault, text of its report, whether the child must stop at the fault)
FAULTS = [
    ('heap-overflow', 'AddressSanitizer: heap-buffer-overflow', True),
    ('use-after-free', 'AddressSanitizer: heap-use-after-free', True),
    ('signed-overflow', 'runtime error: signed integer overflow', True),
    ('leak', 'LeakSanitizer: detected memory leaks', False),
]


def run_probe(fault):
    program = 'import sys; sys.path.insert(0, %r); import sanitizer_probe' % (
        os.path.abspath(options.module_dir),)
    child = subprocess.Popen([PYTHON2, '-c', program, fault],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    stdout, stderr = child.communicate()
    return child.returncode, stdout, stderr


def leak_detection_off():
    return 'detect_leaks=0' in os.environ.get('ASAN_OPTIONS', '')


class SanitizerReports(unittest.TestCase):

    def test_a_probe_without_fault_passes(self):
        status, stdout, stderr = run_probe('none')
        self.assertEqual((status, stdout, sanitizer_report(stderr)),
                         (0, 'went on after none\n', None), stderr)

    def check_fault(self, fault, report, stops):
        if fault == 'leak' and leak_detection_off():
            self.skipTest('ASAN_OPTIONS turns leak detection off')
        status, stdout, stderr = run_probe(fault)
        self.assertNotEqual(status, 0, '%s: exit status\n%s' % (fault, stderr))
        self.assertIn(report, sanitizer_report(stderr) or '', '%s: report\n%s' % (fault, stderr))
        self.assertIsNotNone(child_trouble(status, stderr), fault)
        if stops:
            self.assertEqual(stdout, '', '%s: the child went on after the report' % fault)


def add_fault_tests():
    for fault, report, stops in FAULTS:
        def test(self, fault=fault, report=report, stops=stops):
            self.check_fault(fault, report, stops)
        test.__name__ = 'test_%s_fails_the_child' % fault.replace('-', '_')
        setattr(SanitizerReports, test.__name__, test)


add_fault_tests()


if __name__ == '__main__':
    main()
