"""An XFS file system in a loop image, for the tests that need what only a disk's own file
system does: clones that share a file's blocks, and a shutdown that drops whatever has not
reached the disk, as a power cut does.

    image = mount_xfs(test, folder)   # mounted at folder/xfs for the rest of a unittest test
    image = XfsImage(folder); ...; image.release()   # the same, released by the caller
    image.mount_point
    image.shut_down()                  # xfs_io -x -c shutdown: stops it without a log flush
    image.mount_again()                # unmount, mount afresh: the log is recovered
    image.free_bytes()                 # after a sync of the file system
    image.blocks(path)                 # the disk blocks under a file's bytes, and their flags

The image is a sparse file beside the mount point, made with reflinks on (mkfs.xfs -m
reflink=1) and attached to a loop device of its own; releasing unmounts it, detaches the device
and deletes the image, and runs on every path, after a failure to make or mount it too.
Where xfsprogs is missing or mounting is refused, XfsImage raises Unavailable, and mount_xfs
skips the test saying why.

A shut-down file system stays alive while anything holds it: a file open on it (the unmount
fails until it is closed), a lazily unmounted tree, or a copy of its mount in a mount namespace
made while it was mounted (unshare --mount, a sandbox), which an unmount here does not reach.
Mounting its device again then gives that same instance back, which answers EIO to everything.
So mount_again tries the unmount again while it fails, detaches the loop device, waits until no
loop device holds the image (HOLD_PATIENCE at most in all), attaches it to a new one and checks
that the new mount reads; where it cannot, it fails saying that the image could not be mounted
afresh, and why.
"""
import os
import subprocess
import time

FIEMAP_EXTENT_SHARED = 0x2000  # <linux/fiemap.h>
IMAGE_SIZE = 1 << 30  # bytes; sparse, so only what is written takes room
HOLD_PATIENCE = 60  # seconds that mount_again waits for whatever holds the shut-down image
HOLD_POLL_INTERVAL = 0.05  # seconds
SYS_BLOCK = '/sys/block'
# Root's tools live in the sbin folders, which a test's PATH may leave out.
TOOL_FOLDERS = ('/usr/sbin', '/sbin', '/usr/bin', '/bin')


class Unavailable(Exception):
    """This machine cannot give an XFS loop image; the text says why."""


def tool(name):
    """The path of a tool on PATH or in root's folders, or None."""
    for folder in os.environ.get('PATH', '').split(os.pathsep) + list(TOOL_FOLDERS):
        path = os.path.join(folder, name)
        if folder and os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    return None


def _run(arguments):
    """(exit status, what it said) of a tool run to its end."""
    # A sanitized build's tests preload the sanitizer runtimes into every process they start;
    # these tools are not built for them, and a leak report would fail them.
    environment = dict(os.environ)
    environment.pop('LD_PRELOAD', None)
    child = subprocess.Popen(arguments, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             env=environment)
    said = child.communicate()[0]
    return child.returncode, said.strip()


def _tools():
    tools = {}
    for name, package in (('mkfs.xfs', 'xfsprogs'), ('xfs_io', 'xfsprogs'),
                          ('losetup', 'mount'), ('mount', 'mount'), ('umount', 'mount')):
        tools[name] = tool(name)
        if tools[name] is None:
            raise Unavailable('no %s here (Debian package %s; .ci/run installs xfsprogs where '
                              'apt-get can reach its registry)' % (name, package))
    return tools


class XfsImage(object):
    def __init__(self, folder, size=IMAGE_SIZE):
        self.tools = _tools()
        self.image = os.path.join(os.path.abspath(folder), 'xfs.img')
        self.mount_point = os.path.join(os.path.abspath(folder), 'xfs')
        self.device = None
        self.mounted = False
        try:
            self._make(size)
        except BaseException:
            self.release()
            raise

    def _make(self, size):
        with open(self.image, 'wb') as image:
            image.truncate(size)
        status, said = _run([self.tools['mkfs.xfs'], '-q', '-f', '-m', 'reflink=1', self.image])
        if status != 0:
            raise Unavailable('mkfs.xfs cannot make an image with reflinks: %s' % said)
        self._attach()
        os.mkdir(self.mount_point)
        self._mount()

    def _attach(self):
        status, said = _run([self.tools['losetup'], '--find', '--show', self.image])
        if status != 0:
            raise Unavailable('no loop device for an XFS image here: %s' % said)
        self.device = said.splitlines()[-1]

    def _mount(self):
        status, said = _run([self.tools['mount'], '-t', 'xfs', self.device, self.mount_point])
        if status != 0:
            raise Unavailable('mounting an XFS loop image is refused here: %s' % said)
        self.mounted = True

    def _unmount(self, deadline):
        """Unmounts, trying again until the deadline while it fails (a file still open)."""
        while True:
            status, said = _run([self.tools['umount'], self.mount_point])
            if status == 0:
                break
            if time.time() >= deadline:
                raise AssertionError('the XFS image could not be mounted afresh: umount %s '
                                     'failed: %s' % (self.mount_point, said))
            time.sleep(HOLD_POLL_INTERVAL)
        self.mounted = False

    def _detach(self):
        """Detaches the loop device; one that something still holds goes by itself when that
        lets go (the kernel clears it on its last close), so it is not detached again."""
        status, said = _run([self.tools['losetup'], '-d', self.device])
        if status != 0:
            raise AssertionError('the XFS image could not be mounted afresh: losetup -d %s '
                                 'failed: %s' % (self.device, said))
        self.device = None

    def _loop_devices(self):
        """The loop devices that the image is still attached to."""
        image = os.path.realpath(self.image)
        devices = []
        for name in sorted(os.listdir(SYS_BLOCK)):
            try:
                with open(os.path.join(SYS_BLOCK, name, 'loop', 'backing_file')) as backing:
                    attached = backing.read().rstrip('\n') == image
            except IOError:  # not a loop device, or one that nothing is attached to
                continue
            if attached:
                devices.append('/dev/' + name)
        return devices

    def shut_down(self):
        """Stops the file system as a power cut would: what the log holds on the disk stays,
        the rest is lost; every later call on it fails with EIO."""
        status, said = _run([self.tools['xfs_io'], '-x', '-c', 'shutdown', self.mount_point])
        if status != 0:
            raise AssertionError('xfs_io shutdown failed: %s' % said)

    def mount_again(self, patience=HOLD_PATIENCE):
        """Unmounts, detaches the loop device and, once nothing holds the file system any more
        (waiting up to patience seconds), mounts the image afresh on a new loop device, which
        recovers the log on the disk. Raises AssertionError saying why where the file system is
        still held then, or the new mount cannot be read; called again, it goes on from there."""
        deadline = time.time() + patience
        if self.mounted:
            self._unmount(deadline)
        if self.device is not None:
            self._detach()
        held = self._loop_devices()
        while held and time.time() < deadline:
            time.sleep(HOLD_POLL_INTERVAL)
            held = self._loop_devices()
        if held:
            raise AssertionError(
                'the XFS image could not be mounted afresh: after %g s its shut-down file system '
                'is still held on %s (a mount of it in another mount namespace, a lazy unmount, '
                'an open file)' % (patience, ', '.join(held)))
        try:
            self._attach()
            self._mount()
        except Unavailable as reason:
            raise AssertionError('the XFS image could not be mounted afresh: %s' % reason)
        try:
            os.listdir(self.mount_point)
        except OSError as error:
            raise AssertionError('the XFS image could not be mounted afresh: its root cannot be '
                                 'read: %s' % error)

    def free_bytes(self):
        """The file system's free space once everything written has reached it."""
        # syncfs is not in Python 2.7's os; sync -f makes that call.
        status, said = _run([tool('sync') or 'sync', '-f', self.mount_point])
        if status != 0:
            raise AssertionError('sync -f failed: %s' % said)
        figures = os.statvfs(self.mount_point)
        return figures.f_bfree * figures.f_frsize

    def blocks(self, path):
        """[(first, last, shared)] for each extent of the file, in the file's order: the range
        of 512-byte disk blocks it lies on, and whether another file shares them (a clone)."""
        status, said = _run([self.tools['xfs_io'], '-r', '-c', 'fiemap -v', path])
        if status != 0:
            raise AssertionError('xfs_io fiemap %s failed: %s' % (path, said))
        extents = []
        # " 0: [0..6143]:   192..6335   6144 0x2001", after the file's name and a heading.
        for line in said.splitlines()[2:]:
            fields = line.split()
            if len(fields) == 5 and fields[2] != 'hole':
                first, last = fields[2].split('..')
                extents.append((int(first), int(last.rstrip(':')),
                                bool(int(fields[4], 16) & FIEMAP_EXTENT_SHARED)))
        return extents

    def release(self):
        """Unmounts, detaches the loop device and deletes the image, whatever of that was
        made; a busy mount is detached lazily, so that the device still goes."""
        if self.mounted:
            status, _ = _run([self.tools['umount'], self.mount_point])
            if status != 0:
                _run([self.tools['umount'], '-l', self.mount_point])
            self.mounted = False
        if self.device is not None:
            _run([self.tools['losetup'], '-d', self.device])
            self.device = None
        if os.path.isdir(self.mount_point) and not os.path.ismount(self.mount_point):
            os.rmdir(self.mount_point)
        if os.path.exists(self.image):
            os.remove(self.image)


def mount_xfs(test, folder, size=IMAGE_SIZE):
    """An XfsImage below the existing folder for the rest of a unittest test, released when the
    test ends; skips the test where this machine cannot give one."""
    try:
        image = XfsImage(folder, size)
    except Unavailable as reason:
        test.skipTest(str(reason))
    test.addCleanup(image.release)
    return image
