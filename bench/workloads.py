"""The benchmark's workloads, each a source folder, a target folder and the number of
pictures a correct run restores.

  map        a rename file of 1,000,000 records and 10 matching small pictures:
             dominated by reading the rename file into the name map
  report     100,000 empty pictures and a one-line rename file that knows none of them:
             dominated by the listing and the not-found lines
  copy       3,000 pictures of 64 KiB, all in the rename file: dominated by copying
  rerun      the pictures of copy, restored once already: each run starts from a target
             folder that holds every restored picture, as the restore run a second time does
  big        300 pictures of 3 MiB, the size of a camera's JPEG, all in the rename file:
             dominated by moving their bytes
  clone      the pictures of big on an XFS file system with reflinks (bench/loop_image.py),
             source and target folders both on it, where a copy can share a picture's blocks
  interrupt  the records of map, three times as many: the Ctrl-C delay is measured on its
             rename-file loops
  wait       the records of interrupt and 20,000 empty pictures the rename file does not
             know: the longest wait of a thread beside the job is measured on it

Each run of map, report, copy, big and clone starts from an empty target folder; each run of
rerun from one that holds exactly the restored pictures. Each run of big and clone also starts
after a sync, so that none pays for writing out what the run before it left in the page cache;
on clone the space each run takes on its file system is measured too.

A workload is made once and reused: its folder holds a marker naming what was made,
so a later run with the same sizes finds it complete and does not rebuild it.
"""
import os
import shutil
from dataclasses import dataclass

NAMES = ("map", "report", "copy", "rerun", "big", "clone", "interrupt", "wait")
# The workloads whose runs start from a target folder holding every restored picture.
STARTS_RESTORED = ("rerun",)
# The workloads whose runs each write hundreds of MiB: each starts from a synced disk.
SYNCED = ("big", "clone")
# The workload whose file system is its own, so that its free space shows what a run takes.
MEASURES_SPACE = ("clone",)

MARKER = "made.txt"
SMALL_PICTURE_BYTES = 1024
COPY_PICTURE_BYTES = 64 * 1024
BIG_PICTURE_BYTES = 3 * 1024 * 1024


@dataclass(frozen=True)
class Workload:
    name: str
    folder: str
    expected_copies: int
    synced: bool = False  # each run starts after a sync
    made: str = ""  # what its source folder holds, in words

    @property
    def starts_restored(self):
        return self.name in STARTS_RESTORED

    @property
    def measures_space(self):
        return self.name in MEASURES_SPACE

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


def make_records(src, count):
    write_rename_file(src, range(1, count + 1), 7)
    # Matching pictures spread over the whole file, so no early record is favoured.
    for number in range(1, count + 1, count // 10):
        write_picture(os.path.join(src, current_name(number, 7)), SMALL_PICTURE_BYTES)
    return 10, "%d records, 10 pictures" % count


def make_map(src, divisor):
    return make_records(src, 1_000_000 // divisor)


def make_interrupt(src, divisor):
    return make_records(src, 3_000_000 // divisor)


def make_wait(src, divisor):
    count = 20_000 // divisor
    write_rename_file(src, range(1, 3_000_000 // divisor + 1), 7)
    for number in range(1, count + 1):
        open(os.path.join(src, "IMG_%06d.jpg" % number), "wb").close()
    return 0, "%d records, %d empty pictures, none in the rename file" % (
        3_000_000 // divisor, count)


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


def make_rerun(src, divisor):
    expected, made = make_copy(src, divisor)
    return expected, made + ", each restored already in the target folder"


def make_big(src, divisor):
    count = 300 // divisor
    write_rename_file(src, range(1, count + 1), 4)
    for number in range(1, count + 1):
        write_picture(os.path.join(src, current_name(number, 4)), BIG_PICTURE_BYTES)
    return count, "%d pictures of %d MiB" % (count, BIG_PICTURE_BYTES // (1024 * 1024))


def make_clone(src, divisor):
    expected, made = make_big(src, divisor)
    return expected, made + " on XFS with reflinks"


MAKERS = {"map": make_map, "report": make_report, "copy": make_copy, "rerun": make_rerun,
          "big": make_big, "clone": make_clone, "interrupt": make_interrupt,
          "wait": make_wait}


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
        expected, made = marker.splitlines()[1:3]
        return Workload(name, folder, int(expected), name in SYNCED, made)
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
    return Workload(name, folder, expected, name in SYNCED, made)


def contents(workload):
    """What the workload's source folder holds, in words; kept from its making, since the
    folder may be gone (unmounted) when the report is written."""
    return workload.made


def restored_names(workload):
    """Earlier name -> current name, for every picture of the source folder that the rename
    file knows."""
    pictures = set(os.listdir(workload.src))
    with open(os.path.join(workload.src, "rename.txt"), encoding="utf-8", newline="\n") as records:
        pairs = (record.rstrip("\n").partition(" -> ") for record in records)
        return {earlier: current for earlier, _, current in pairs if current in pictures}


def lay_out_restored(workload):
    """Fills the empty target folder with what a first restore leaves there: each picture's
    bytes under its earlier name. Each is a file of its own, as a copy is: a link to the
    picture would let the second run stop at its same-file test, without comparing bytes."""
    for earlier, current in restored_names(workload).items():
        shutil.copyfile(os.path.join(workload.src, current), os.path.join(workload.dst, earlier))


def same_bytes(path, other_path):
    with open(path, "rb") as one, open(other_path, "rb") as other:
        return one.read() == other.read()


def unlike_restored(workload):
    """How the target folder differs from one holding exactly the restored pictures, each a
    plain file with its picture's bytes; None when it does not."""
    restored = restored_names(workload)
    held = set(os.listdir(workload.dst))
    if held != set(restored):
        extra, missing = sorted(held - set(restored)), sorted(set(restored) - held)
        return "%d names too many (%s), %d missing (%s)" % (
            len(extra), ", ".join(extra[:3]), len(missing), ", ".join(missing[:3]))
    for earlier, current in sorted(restored.items()):
        target = os.path.join(workload.dst, earlier)
        if os.path.islink(target) or not os.path.isfile(target):
            return "%s is not a plain file" % earlier
        if not same_bytes(os.path.join(workload.src, current), target):
            return "%s does not hold the bytes of %s" % (earlier, current)
    return None
