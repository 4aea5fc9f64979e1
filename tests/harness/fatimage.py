"""A FAT file system in a loop image: no hard links, and names that differ only in case name
one entry, as on a camera's card.

    image = mount_fat(test, folder)   # mounted at folder/fat for the rest of a unittest test
    image.mount_point

Where dosfstools is missing or mounting is refused, mount_fat skips the test saying why
(.ci/run installs dosfstools where apt-get can reach its registry). Unmounting, detaching the
loop device and deleting the image happen when the test ends, after a failure too.
"""
import os

from xfsimage import _run, tool

IMAGE_SIZE = 32 << 20  # bytes; sparse


class FatImage(object):
    def __init__(self, test, folder):
        self.image = os.path.join(os.path.abspath(folder), 'fat.img')
        self.mount_point = os.path.join(os.path.abspath(folder), 'fat')
        tools = {}
        for name, package in (('mkfs.vfat', 'dosfstools'), ('losetup', 'mount'),
                              ('mount', 'mount'), ('umount', 'mount')):
            tools[name] = tool(name)
            if tools[name] is None:
                test.skipTest('no %s here (Debian package %s)' % (name, package))
        self.tools = tools
        with open(self.image, 'wb') as image:
            image.truncate(IMAGE_SIZE)
        test.addCleanup(os.remove, self.image)
        status, said = _run([tools['mkfs.vfat'], self.image])
        if status != 0:
            test.skipTest('mkfs.vfat cannot make an image here: %s' % said)
        status, said = _run([tools['losetup'], '--find', '--show', self.image])
        if status != 0:
            test.skipTest('no loop device for a FAT image here: %s' % said)
        device = said.splitlines()[-1]
        test.addCleanup(_run, [tools['losetup'], '-d', device])
        os.mkdir(self.mount_point)
        test.addCleanup(os.rmdir, self.mount_point)
        status, said = _run([tools['mount'], '-t', 'vfat', device, self.mount_point])
        if status != 0:
            test.skipTest('mounting a FAT loop image is refused here: %s' % said)
        test.addCleanup(self.unmount)

    def unmount(self):
        status, said = _run([self.tools['umount'], self.mount_point])
        if status != 0:
            _run([self.tools['umount'], '-l', self.mount_point])


def mount_fat(test, folder):
    return FatImage(test, folder)
