"""Instruction counts under callgrind, which repeat from run to run where wall times on a shared
machine do not: the total of a run, and the share of each object file and function.

callgrind_annotate 3.19 cannot group by object file, but it names each function's object in
brackets, and with --inclusive=no the self counts add up to the total; Costs does the grouping.
"""
import os
import re
import shutil
import subprocess

ANNOTATED_FUNCTION = re.compile(r"^\s*([\d,]+)\s+\(\s*[\d.]+%\)\s+(.*?)(?:\s+\[(.+)\])?\s*$")
SHOWN_FUNCTIONS = 15
MINOR_OBJECT_SHARE = 0.001
SHOWN_NAME_LENGTH = 90


class MissingTool(Exception):
    """valgrind or callgrind_annotate is not installed."""


def tools():
    """The paths of valgrind and callgrind_annotate."""
    found = [shutil.which(tool) for tool in ("valgrind", "callgrind_annotate")]
    for tool, path in zip(("valgrind", "callgrind_annotate"), found):
        if path is None:
            raise MissingTool("%s not found (Debian package valgrind)" % tool)
    return found


def metered(argv, out_file):
    """`argv` run under callgrind, its counts written to `out_file`."""
    return [tools()[0], "--tool=callgrind", "--callgrind-out-file=" + out_file] + argv


class Costs:
    """Self instruction counts by (function, object file) of one callgrind run."""

    def __init__(self, by_function):
        self.by_function = by_function
        self.total = sum(by_function.values())

    def per_object(self):
        counts = {}
        for (_, obj), count in self.by_function.items():
            counts[obj] = counts.get(obj, 0) + count
        return counts

    def share_of(self, obj):
        return self.per_object().get(obj, 0) / self.total


def self_costs(annotation):
    """Costs from callgrind_annotate's function list.

    Code inlined from another source file is listed without its object, under the name of the
    function it was inlined into, so that function's object is used.
    """
    listed = []
    object_of = {}
    for line in annotation.splitlines():
        match = ANNOTATED_FUNCTION.match(line)
        if not match or match.group(2) == "PROGRAM TOTALS":
            continue
        function = match.group(2).split(":", 1)[-1]
        if match.group(3):
            object_of[function] = os.path.basename(match.group(3))
        listed.append((function, int(match.group(1).replace(",", ""))))
    costs = {}
    for function, count in listed:
        key = (function, object_of.get(function, "?"))
        costs[key] = costs.get(key, 0) + count
    return Costs(costs)


def read_costs(out_file):
    annotate = subprocess.run(
        [tools()[1], "--inclusive=no", "--auto=no", "--show=Ir", "--threshold=100", out_file],
        capture_output=True, text=True, check=True)
    return self_costs(annotate.stdout)


def share(count, total):
    return "%s | %.1f%%" % ("{:,}".format(count), 100.0 * count / total)


def print_profile(costs, own_object):
    """The instructions per object file, the functions that spend most, and those of
    `own_object` (the module) that spend most, as Markdown tables."""
    total = costs.total
    print("| object file | instructions (self) | share |")
    print("|---|---|---|")
    minor = 0
    for obj, count in sorted(costs.per_object().items(), key=lambda item: -item[1]):
        if count < total * MINOR_OBJECT_SHARE:
            minor += count
        else:
            print("| %s | %s |" % (obj, share(count, total)))
    if minor:
        print("| (objects under %.1f%% each) | %s |"
              % (100 * MINOR_OBJECT_SHARE, share(minor, total)))
    ranked = sorted(costs.by_function.items(), key=lambda item: -item[1])
    for title, rows in (("all objects", ranked),
                        (own_object, [row for row in ranked if row[0][1] == own_object])):
        print()
        print("| function (%s) | object file | instructions (self) | share |" % title)
        print("|---|---|---|---|")
        for (function, obj), count in rows[:SHOWN_FUNCTIONS]:
            print("| %s | %s | %s |" % (function[:SHOWN_NAME_LENGTH], obj, share(count, total)))
