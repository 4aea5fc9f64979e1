"""The XFS image's mount after a power cut (xfsimage.py): while something still holds the
shut-down file system, mount_again refuses, saying why, instead of mounting that same instance
again (which answers EIO to everything); once nothing holds it, the image mounts afresh and
shows what reached its disk before the cut.

    python2.7 tests/reliability/test_xfs_image.py --module-dir DIR [unittest options]

The holders: a file open in this process, and a copy of the mount in the mount namespace of a
child (util-linux's unshare --mount; that case skips saying why where it cannot be made). The
tests skip as the power cuts do where there is no XFS loop image.
"""
import os
import shutil
import subprocess
import tempfile
import unittest

from suite import main
from shared import picture
from xfsimage import mount_xfs, tool


class MountAgainWhileHeld(unittest.TestCase):
    def setUp(self):
        root = tempfile.mkdtemp(prefix='pelorim-xfs-image-')
        self.addCleanup(shutil.rmtree, root)
        self.image = mount_xfs(self, root)
        self.kept = os.path.join(self.image.mount_point, 'kept.jpg')
        with open(self.kept, 'wb') as written:
            written.write(picture('kept'))
        self.image.free_bytes()  # a sync: the picture is on the disk before the shutdown

    def check_refused_then_fresh(self, let_go, reason):
        self.image.shut_down()
        with self.assertRaises(AssertionError) as refusal:
            self.image.mount_again(patience=0)
        self.assertIn('could not be mounted afresh', str(refusal.exception))
        self.assertIn(reason, str(refusal.exception))
        let_go()
        self.image.mount_again()
        with open(self.kept, 'rb') as kept:
            self.assertEqual(kept.read(), picture('kept'))

    def test_held_by_an_open_file(self):
        held = open(self.kept, 'rb')
        self.addCleanup(held.close)
        self.check_refused_then_fresh(held.close, 'umount')

    def test_held_by_a_mount_in_another_namespace(self):
        unshare = tool('unshare')
        if unshare is None:
            self.skipTest('no unshare here (Debian package util-linux)')
        # Not sanitized: the runtimes that a sanitized build preloads are for the module's
        # children.
        environment = dict(os.environ)
        environment.pop('LD_PRELOAD', None)
        # Its namespace holds a copy of every mount as it was made, the image's too, until
        # its stdin closes.
        holder = subprocess.Popen([unshare, '--mount', '--propagation', 'private', 'sh', '-c',
                                   'echo ready && exec cat'], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  env=environment)

        def let_go():
            if holder.returncode is None:
                holder.stdin.close()
                holder.wait()
        self.addCleanup(let_go)
        said = holder.stdout.readline()
        if said != 'ready\n':
            self.skipTest('unshare --mount is refused here: %s' %
                          (said + holder.communicate()[0]).strip())
        self.check_refused_then_fresh(let_go, 'still held')


if __name__ == '__main__':
    main()
