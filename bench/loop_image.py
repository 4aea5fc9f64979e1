"""An XFS file system with reflinks, in a sparse image file of the work folder mounted through a
loop device, for the clone workload: its source and target folders both lie on it, so that a
copy can share the picture's blocks instead of writing them.

The image is made once (mkfs.xfs -m reflink=1, from Debian's xfsprogs) and kept in the work
folder with the workloads, so a later run given the same --workdir mounts it again and finds
the clone workload made. It is unmounted and its loop device released when the measurement
ends, however it ends.
"""
import contextlib
import os
import shutil
import subprocess
import time

IMAGE_NAME = "xfs-reflink.img"
MOUNT_NAME = "xfs-reflink"
# Room for the workload's pictures, a tenth of them for the profile, and one run's copies by the
# plain job, which shares no blocks; the file is sparse, so only what is written takes room.
IMAGE_BYTES = 4 << 30
# A file system that is still busy just after a child ended (the kernel closing its last
# descriptors) is tried again a few times before the unmount counts as failed.
UNMOUNT_TRIES = 5
UNMOUNT_PAUSE_SECONDS = 0.2


class Unavailable(Exception):
    """This machine cannot give the benchmark an XFS image with reflinks; the reason is the
    text, shown where the clone workload is skipped."""


class ImageFailure(Exception):
    """The image was mounted but could not be unmounted or its loop device released."""


# The tools the image needs, and the Debian package of each.
TOOLS = {"mkfs.xfs": "xfsprogs", "losetup": "mount", "mount": "mount", "umount": "mount"}


def run(argv):
    """Runs a system tool; returns its exit code and the first line of its stderr, which says
    what failed (mount's later lines only point to dmesg)."""
    done = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    lines = done.stderr.strip().splitlines()
    return done.returncode, (lines[0].strip() if lines else "")


def tools():
    missing = [tool for tool in TOOLS if shutil.which(tool) is None]
    if missing:
        raise Unavailable("not found: %s" % ", ".join(
            "%s (Debian package %s)" % (tool, TOOLS[tool]) for tool in missing))


def make_image(path, log):
    log("making an XFS image with reflinks in %s ..." % path)
    with open(path, "wb") as image:
        image.truncate(IMAGE_BYTES)
    code, said = run(["mkfs.xfs", "-q", "-f", "-m", "reflink=1", path])
    if code != 0:
        os.unlink(path)
        raise Unavailable("mkfs.xfs -m reflink=1 failed: %s"
                          % said.replace(os.path.dirname(path) + os.sep, ""))


def attach(image):
    done = subprocess.run(["losetup", "--find", "--show", image], capture_output=True, text=True)
    if done.returncode != 0:
        said = done.stderr.strip().splitlines() or [""]
        raise Unavailable("no loop device for the image: %s"
                          % said[0].replace(os.path.dirname(image) + os.sep, ""))
    return done.stdout.strip()


def detach(device):
    code, said = run(["losetup", "-d", device])
    if code != 0:
        raise ImageFailure("losetup -d %s failed: %s" % (device, said))


def unmount(mount_point):
    for attempt in range(UNMOUNT_TRIES):
        code, said = run(["umount", mount_point])
        if code == 0:
            return
        time.sleep(UNMOUNT_PAUSE_SECONDS)
    raise ImageFailure("umount %s failed: %s" % (mount_point, said))


@contextlib.contextmanager
def mounted(workdir, log):
    """Mounts the work folder's image, made first where it is missing, and yields its mount
    point; raises Unavailable, with nothing left mounted or attached, where this machine
    refuses it."""
    tools()
    image = os.path.join(workdir, IMAGE_NAME)
    mount_point = os.path.join(workdir, MOUNT_NAME)
    if not os.path.exists(image):
        make_image(image, log)
    os.makedirs(mount_point, exist_ok=True)
    device = attach(image)
    code, said = run(["mount", "-t", "xfs", device, mount_point])
    if code != 0:
        detach(device)
        # The reason goes into the report, which names no folder of this machine.
        raise Unavailable("mounting the image was refused: %s"
                          % said.replace(workdir + os.sep, ""))
    log("mounted %s on %s through %s" % (image, mount_point, device))
    try:
        yield mount_point
    finally:
        try:
            unmount(mount_point)
        finally:
            detach(device)
        log("unmounted %s, released %s" % (mount_point, device))


def free_bytes(path):
    """The file system's free space for an unprivileged writer, after everything written or
    removed so far has reached it: XFS counts freed blocks once its log is written."""
    os.sync()
    state = os.statvfs(path)
    return state.f_bavail * state.f_frsize
