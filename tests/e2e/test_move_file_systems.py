"""Moves where a picture cannot get its earlier name as a hard link.

    python2.7 tests/e2e/test_move_file_systems.py --module-dir DIR [unittest options]

With PELORIM_MOVE, the module and job/restore.py each move pictures from the disk the suite
runs from into a tmpfs, another file system, where each is copied and its current name goes
once the copy is on the disk; and within a FAT image (fatimage.py), which has no hard links
and takes names in any case: a picture is copied there too, and a rename that changed only
the case of a name finds the picture restored and removes nothing. Each test skips, saying
why, where mounting is refused.
"""
import argparse
import hashlib
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'harness'))

from fatimage import mount_fat  # noqa: E402
from jobrun import mount_tmpfs, run_job, snapshot_tree, write_tree  # noqa: E402
from shared import picture, run_suite  # noqa: E402

options = argparse.Namespace(module_dir=None)
MOVE = {'PELORIM_MOVE': '1'}
PIC_B, PIC_C = picture('b'), picture('c')


class MovesWithoutHardLinks(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix='pelorim-move-fs-')
        self.addCleanup(shutil.rmtree, self.root)

    def run_both(self, source, target, layout):
        """The module's and the twin's runs on fresh copies of the layout below source's
        parent, each with the tree it leaves; they must agree."""
        outcomes = []
        for mode in ('module', 'script'):
            folder = os.path.dirname(source)
            for name in os.listdir(folder):
                if name in layout:
                    shutil.rmtree(os.path.join(folder, name))
            for name in os.listdir(target) if os.path.isdir(target) else []:
                os.remove(os.path.join(target, name))
            write_tree(folder, layout)
            result = run_job(mode, [source, target], module_dir=options.module_dir,
                             cwd=self.root, env=MOVE)
            self.assertEqual((result.exception_type, result.status), (None, 0), result.stderr)
            outcomes.append((result.stdout, snapshot_tree(source), snapshot_tree(target)))
        self.assertEqual(outcomes[0], outcomes[1], 'module and twin disagree')
        return outcomes[0]

    def test_into_another_file_system(self):
        target = os.path.join(self.root, 'dst')
        os.mkdir(target)
        mount_tmpfs(self, target, 'size=1m')
        source = os.path.join(self.root, 'src')
        stdout, source_after, target_after = self.run_both(source, target, {'src': {
            'b.jpg': PIC_B, 'c.jpg': PIC_C, 'rename.txt': 'a.jpg -> b.jpg\nd.jpg -> c.jpg\n'}})
        self.assertEqual(sorted(line[4:] for line in stdout.splitlines()),
                         ['b.jpg                          -> a.jpg',
                          'c.jpg                          -> d.jpg'])
        self.assertEqual(sorted(source_after), ['.', 'rename.txt'])
        self.assertEqual(sorted(target_after), ['.', 'a.jpg', 'd.jpg'])
        self.assertEqual(target_after['a.jpg'][2], digest(PIC_B))
        self.assertEqual(target_after['d.jpg'][2], digest(PIC_C))

    def test_on_a_file_system_without_hard_links_that_ignores_case(self):
        image = mount_fat(self, self.root)
        source = os.path.join(image.mount_point, 'src')
        stdout, source_after, _ = self.run_both(source, source, {'src': {
            'IMG_1.jpg': PIC_B, 'c.jpg': PIC_C,
            'rename.txt': 'img_1.jpg -> IMG_1.jpg\nd.jpg -> c.jpg\n'}})
        self.assertEqual(sorted(line[4:] for line in stdout.splitlines()),
                         ['IMG_1.jpg                      -> img_1.jpg',
                          'c.jpg                          -> d.jpg'])
        # The case-only rename named the picture's one entry twice: it keeps its name.
        self.assertEqual(sorted(source_after), ['.', 'IMG_1.jpg', 'd.jpg', 'rename.txt'])
        self.assertEqual(source_after['IMG_1.jpg'][2], digest(PIC_B))
        self.assertEqual(source_after['d.jpg'][2], digest(PIC_C))


def digest(data):
    """A picture's bytes as a snapshot's file entry shows them."""
    return hashlib.sha1(data).hexdigest()


if __name__ == '__main__':
    run_suite(options)
