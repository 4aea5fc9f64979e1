"""The benchmark's three workloads, each a source folder, an empty target folder and
the number of copies a correct run leaves in the target folder.

  map     a rename file of 1,000,000 records and 10 matching small pictures:
          dominated by reading the rename file into the name map
  report  100,000 empty pictures and a one-line rename file that knows none of them:
          dominated by the listing and the not-found lines
  copy    3,000 pictures of 64 KiB, all in the rename file: dominated by copying

A workload is made once and reused: its folder holds a marker naming what was made,
so a later run with the same sizes finds it complete and does not rebuild it.
"""
import os
import shutil
from dataclasses import dataclass

NAMES = ("map", "report", "copy")

MARKER = "made.txt"
SMALL_PICTURE_BYTES = 1024
COPY_PICTURE_BYTES = 64 * 1024


@dataclass(frozen=True)
class Workload:
    name: str
    folder: str
    expected_copies: int

    @property
    def src(self):
        return os.path.join(self.folder, "src")

    @property
    def dst(self):
        return os.path.join(self.folder, "dst")


class ForeignFolder(Exception):
    """The workload's folder exists but was not made here, so it is left alone."""


def current_name(number, width):
    return "DSC_%0*d.jpg" % (width, number)


def write_rename_file(src, numbers, width):
    """One record per number, "holiday 0000001.jpg -> DSC_0000001.jpg" for 1 at width 7."""
    with open(os.path.join(src, "rename.txt"), "w", encoding="utf-8", newline="\n") as out:
        out.writelines("holiday %0*d.jpg -> %s\n" % (width, number, current_name(number, width))
                       for number in numbers)


def write_picture(path, size):
    with open(path, "wb") as out:
        out.write(os.urandom(size))


def make_map(src, divisor):
    count = 1_000_000 // divisor
    write_rename_file(src, range(1, count + 1), 7)
    # Matching pictures spread over the whole file, so no early record is favoured.
    for number in range(1, count + 1, count // 10):
        write_picture(os.path.join(src, current_name(number, 7)), SMALL_PICTURE_BYTES)
    return 10, "%d records, 10 pictures" % count


def make_report(src, divisor):
    count = 100_000 // divisor
    write_rename_file(src, [1], 7)
    for number in range(1, count + 1):
        open(os.path.join(src, "IMG_%06d.jpg" % number), "wb").close()
    return 0, "%d empty pictures, none in the rename file" % count


def make_copy(src, divisor):
    count = 3_000 // divisor
    write_rename_file(src, range(1, count + 1), 4)
    for number in range(1, count + 1):
        write_picture(os.path.join(src, current_name(number, 4)), COPY_PICTURE_BYTES)
    return count, "%d pictures of %d KiB" % (count, COPY_PICTURE_BYTES // 1024)


MAKERS = {"map": make_map, "report": make_report, "copy": make_copy}


def describe(name, divisor):
    """The marker text of a complete workload; it changes whenever the sizes do."""
    return "complete %s 1/%d\n" % (name, divisor)


def read_marker(folder):
    try:
        with open(os.path.join(folder, MARKER), encoding="utf-8") as marker:
            return marker.read()
    except FileNotFoundError:
        return None


def prepare(root, name, divisor, log):
    """Returns the workload `name` under `root`, making it unless it is already complete.

    `divisor` shrinks every count (used for the profile, which runs many times slower).
    """
    folder = os.path.join(root, name)
    wanted = describe(name, divisor)
    marker = read_marker(folder)
    if marker is not None and marker.startswith(wanted):
        expected = int(marker.splitlines()[1])
        return Workload(name, folder, expected)
    if marker is None and os.path.exists(folder) and os.listdir(folder):
        raise ForeignFolder("%s exists and was not made by this benchmark" % folder)
    if os.path.exists(folder):
        shutil.rmtree(folder)
    os.makedirs(os.path.join(folder, "src"))
    os.makedirs(os.path.join(folder, "dst"))
    # An interrupted making leaves this marker, so the next run remakes the folder.
    with open(os.path.join(folder, MARKER), "w", encoding="utf-8") as out:
        out.write("making %s" % wanted)
    log("making workload %s in %s ..." % (name, folder))
    expected, made = MAKERS[name](os.path.join(folder, "src"), divisor)
    with open(os.path.join(folder, MARKER), "w", encoding="utf-8") as out:
        out.write("%s%d\n%s\n" % (wanted, expected, made))
    return Workload(name, folder, expected)


def contents(workload):
    """What the workload's source folder holds, in words."""
    return read_marker(workload.folder).splitlines()[2]
