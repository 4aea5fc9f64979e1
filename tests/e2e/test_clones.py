"""Clones: on a file system that can share a file's blocks with a copy, a restore takes no room.

    python2.7 tests/e2e/test_clones.py --module-dir DIR [unittest options]

On an XFS loop image with reflinks (xfsimage.py; the test skips saying why where there is
none), a source folder on the image holds pictures of a few MiB, and links to more pictures
that lie on the disk the suite runs from. The module and job/restore.py each restore them
into a folder on the image: every copy holds its picture's bytes; a copy of a picture on the
image lies on that picture's own disk blocks, shared, and a picture from the other file system
(which cannot be cloned) is copied block by block onto blocks of its own. Once synced, the
file system has lost as much free space as those copies of blocks hold, and no more.
"""
import argparse
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'harness'))

from jobrun import run_job  # noqa: E402
from shared import picture, run_suite  # noqa: E402
from xfsimage import mount_xfs  # noqa: E402

options = argparse.Namespace(module_dir=None)

PICTURE_SIZE = 3 << 20  # bytes, a camera's JPEG
ON_THE_IMAGE = 12
ELSEWHERE = 4
# The room a restore's own metadata may take: its folder, inodes, and the reference counts of
# shared blocks; far less than one picture.
METADATA_ROOM = 1 << 20


class Clones(unittest.TestCase):
    maxDiff = None
    longMessage = True

    def test_clones_and_copies_of_blocks(self):
        root = tempfile.mkdtemp(prefix='pelorim-clones-')
        self.addCleanup(shutil.rmtree, root)
        image = mount_xfs(self, root)
        source = os.path.join(image.mount_point, 'src')
        elsewhere = os.path.join(root, 'elsewhere')
        os.mkdir(source)
        os.mkdir(elsewhere)
        contents, cloned, records = {}, [], []
        for index in range(ON_THE_IMAGE + ELSEWHERE):
            name, earlier = 'IMG_%04d.jpg' % index, 'earlier_%02d.jpg' % index
            content = picture(os.urandom(PICTURE_SIZE))
            if index < ON_THE_IMAGE:
                path = os.path.join(source, name)
                cloned.append(earlier)
            else:
                path = os.path.join(elsewhere, name)
                os.symlink(path, os.path.join(source, name))
            with open(path, 'wb') as written:
                written.write(content)
            contents[earlier] = (content, path)
            records.append('%s -> %s\n' % (earlier, name))
        with open(os.path.join(source, 'rename.txt'), 'wb') as rename_file:
            rename_file.write(''.join(records))

        for mode in ('module', 'script'):
            target = os.path.join(image.mount_point, 'dst-' + mode)
            os.mkdir(target)
            free = image.free_bytes()
            result = run_job(mode, [source, target], module_dir=options.module_dir, cwd=root)
            label = '[%s] ' % mode
            self.assertEqual((result.status, result.exception_type), (0, None),
                             label + result.stderr)
            used = free - image.free_bytes()
            self.assertEqual(sorted(os.listdir(target)), sorted(contents), label)
            for earlier, (content, path) in sorted(contents.items()):
                copy = os.path.join(target, earlier)
                with open(copy, 'rb') as restored:
                    self.assertTrue(restored.read() == content, label + earlier + ': its bytes')
                blocks = image.blocks(copy)
                if earlier in cloned:
                    self.assertEqual(blocks, image.blocks(path),
                                     label + earlier + ": not on its picture's shared blocks")
                    self.assertTrue(blocks and all(shared for _, _, shared in blocks),
                                    label + earlier + ': blocks not shared %r' % blocks)
                else:
                    self.assertTrue(blocks and not any(shared for _, _, shared in blocks),
                                    label + earlier + ': blocks shared %r' % blocks)
            copied = sum(len(contents[earlier][0]) for earlier in contents
                         if earlier not in cloned)
            self.assertGreaterEqual(used, copied, label + 'free space after the restore')
            self.assertLess(used, copied + METADATA_ROOM, label + 'free space after the restore')


if __name__ == '__main__':
    run_suite(options)
