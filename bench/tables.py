"""The benchmark's report: the module against the plain job and against the twin, and the
Ctrl-C delays, as Markdown tables, and their place in docs/benchmark.md."""
import statistics
from dataclasses import dataclass

import interrupt
import workloads

OWN_SHARE_TARGET = 0.053
# What makes the bare import put each copy on the disk; the compared sides run without it.
SYNC_VARIABLE = "PELORIM_SYNC"
# Per workload, the measure of the module against the plain job that has a bound, and the bound:
# instructions where the module's own work decides, wall time where the copies' host calls and
# the disk decide, which instructions do not show.
PLAIN_JOB_TARGETS = {"map": ("instructions", 0.82), "report": ("instructions", 0.84),
                     "copy": ("wall", 0.95), "rerun": ("wall", 0.80), "big": ("wall", 0.60),
                     "clone": ("wall", 0.05)}
# On clone, the space the module's restore takes against the plain job's.
SPACE_TARGET = 0.05
# The durable restore by the command against the plain job followed by sync, in wall time;
# durable workloads without a bound are reported for their cost a picture.
DURABLE_TARGETS = {"big": 1.00}
# The module's moves back in place, in wall time: against a plain loop of os.rename, and
# against the plain job, which copies.
MOVE_TARGETS = (1.50, 0.20)
DELAY_SLACK_SECONDS = 0.15
WAIT_TARGET = 1.10  # the module's longest wait of a thread beside it, to the plain job's
RSS_SLACK_MIB = 2.0
README_BEGIN = "<!-- benchmark: begin (written by bench/compare.py --readme) -->"
README_END = "<!-- benchmark: end -->"


class NoMarkers(Exception):
    """The file to write into lacks the benchmark markers."""


def mib(kib):
    return kib / 1024.0


def verdict(holds):
    return "yes" if holds else "**no**"


def millions(count):
    return "{:,.0f} M".format(count / 1e6)


@dataclass(frozen=True)
class Ratios:
    """The module against the side at `index` over the counted rounds."""
    wall: list
    cpu: float
    instruction_ratio: float
    instructions: str

    @classmethod
    def of(cls, measurement, index):
        rounds = measurement.rounds
        module_count = measurement.instructions[0].total
        other_count = measurement.instructions[index].total
        ratio = module_count / other_count
        return cls([each[0].wall / each[index].wall for each in rounds],
                   statistics.median(each[0].cpu / each[index].cpu for each in rounds),
                   ratio, "%s / %s = %.3f" % (millions(module_count), millions(other_count), ratio))

    def of_measure(self, measure):
        return statistics.median(self.wall) if measure == "wall" else self.instruction_ratio


def median_wall(measurement, index):
    return "%.3f s" % statistics.median(each[index].wall for each in measurement.rounds)


def peak_rss(measurement, index):
    return mib(max(each[index].peak_rss_kib for each in measurement.rounds))


def ratio_cells(ratios):
    return ["%.3f" % statistics.median(ratios.wall),
            "%.2f-%.2f" % (min(ratios.wall), max(ratios.wall)),
            "%.3f" % ratios.cpu, ratios.instructions]


PLAIN_HEADER = [
    "workload", "wall module / plain job", "range", "CPU module / plain job",
    "instructions module / plain job", "target", "met", "module's own share",
    "<= %.1f %%" % (100 * OWN_SHARE_TARGET), "wall module", "wall plain job",
    "peak RSS module / plain job", "within 2 MiB",
]
TWIN_HEADER = [
    "workload", "wall module / twin", "range", "CPU module / twin", "instructions module / twin",
    "wall twin", "peak RSS twin",
]


def plain_row(measurement, module_object):
    own = measurement.instructions[0].share_of(module_object)
    module_rss, plain_rss = peak_rss(measurement, 0), peak_rss(measurement, 1)
    ratios = Ratios.of(measurement, 1)
    measure, bound = PLAIN_JOB_TARGETS[measurement.workload.name]
    return ([measurement.workload.name] + ratio_cells(ratios)
            + ["%s <= %.2f" % (measure, bound), verdict(ratios.of_measure(measure) <= bound),
               "%.2f %%" % (100 * own), verdict(own <= OWN_SHARE_TARGET),
               median_wall(measurement, 0), median_wall(measurement, 1),
               "%.1f / %.1f MiB" % (module_rss, plain_rss),
               verdict(module_rss <= plain_rss + RSS_SLACK_MIB)])


def twin_row(measurement):
    return ([measurement.workload.name] + ratio_cells(Ratios.of(measurement, 2))
            + [median_wall(measurement, 2), "%.1f MiB" % peak_rss(measurement, 2)])


DELAY_HEADER = [
    "workload", "delay module", "range", "delay plain job", "range", "module - plain job",
    "<= %.2f s" % DELAY_SLACK_SECONDS, "interrupted at line, module / plain job",
    "CPU time at the signal / uncut, module / plain job",
]


def seconds_range(values):
    return "%.3f-%.3f s" % (min(values), max(values))


def delay_row(workload, delays):
    module, plain = delays
    module_delays = [each.delay for each in module.runs]
    plain_delays = [each.delay for each in plain.runs]
    excess = module.median() - plain.median()

    def lines(side):
        return ", ".join(str(line) for line in side.lines())

    def signal_time(side):
        return "%.2f of %.2f s" % (statistics.median(each.cpu_at_signal for each in side.runs),
                                  side.uncut_cpu)
    return [workload.name, "%.3f s" % module.median(), seconds_range(module_delays),
            "%.3f s" % plain.median(), seconds_range(plain_delays), "%+.3f s" % excess,
            verdict(excess <= DELAY_SLACK_SECONDS), "%s / %s" % (lines(module), lines(plain)),
            "%s / %s" % (signal_time(module), signal_time(plain))]


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    return lines + ["| " + " | ".join(row) + " |" for row in rows]


def report(measurements, interruption, runs, heading, module_object, waiting=None,
           durability=(), skipped=(), moves=None):
    """The report's lines: what ran (`heading` first), the tables, and what each workload held.
    `interruption` is the interrupt workload and its Delays, `waiting` the wait workload and
    its Waits, either None when it did not run; `durability` the command's durable restores;
    `moves` the Moves of the move measure, or None;
    `skipped` (workload, reason) pairs."""
    lines = [heading, ""]
    if measurements:
        lines += comparison(measurements, runs, module_object)
    lines += space_report(measurements)
    lines += ["- %s: skipped: %s" % pair for pair in skipped] + ([""] if skipped else [])
    if durability:
        lines += durable_report(durability, runs)
    if moves:
        lines += move_report(moves, runs)
    if interruption:
        lines += delay_report(interruption, runs)
    if waiting:
        lines += wait_report(waiting, runs)
    return lines[:-1]


WAIT_HEADER = [
    "workload", "longest wait module", "range", "longest wait plain job", "range",
    "module / plain job", "<= %.2f" % WAIT_TARGET, "job time module / plain job",
]


def wait_report(waiting, runs):
    workload, (module, plain) = waiting
    ratio = module.median_wait() / plain.median_wait()

    def wait_range(side):
        return seconds_range([longest for longest, _ in side.runs])
    row = [workload.name, "%.3f s" % module.median_wait(), wait_range(module),
           "%.3f s" % plain.median_wait(), wait_range(plain), "%.3f" % ratio,
           verdict(ratio <= WAIT_TARGET),
           "%.2f / %.2f s" % (module.median_time(), plain.median_time())]
    return [
        "Longest wait of a thread: a thread that wakes every millisecond runs beside each side, "
        "and records the longest time between two of its wakes while the job runs; median of %d "
        "runs per side after one warm-up round, the module and the plain job in turn. Both hold "
        "the lock through the one readlines call and the collector's passes; between them the "
        "plain job hands it over every check interval of its instructions, the module every "
        "check interval of its loops' steps." % runs,
        "",
    ] + table(WAIT_HEADER, [row]) + [
        "",
        "- %s: %s" % (workload.name, workloads.contents(workload)),
        "",
    ]


def comparison(measurements, runs, module_object):
    lines = [
        "Wall and CPU time: %d counted runs per side after one warm-up round, the module, the "
        "plain job and the twin in turn; ratios and times are medians, peak RSS the maximum over "
        "the counted runs. Instructions: one callgrind run per side on a tenth of the workload; "
        "the module's own share is that of %s among the module's instructions. Each run of "
        "rerun starts from a target folder that holds every restored picture, with its bytes, "
        "and must leave it so; each run of %s starts after a sync. No side has %s set."
        % (runs, module_object, " and ".join(workloads.SYNCED), SYNC_VARIABLE),
        "",
        "Against the plain job, `bench/plain_job.py`, the job as a user would run it without "
        "the module:",
        "",
    ]
    lines += table(PLAIN_HEADER, [plain_row(each, module_object) for each in measurements])
    lines += ["", "Against the twin, `job/restore.py`, which like the module reads CRLF line ends "
              "as LF and checks earlier names before a copy:", ""]
    lines += table(TWIN_HEADER, [twin_row(each) for each in measurements])
    lines.append("")
    for each in measurements:
        output = ("; ".join("stdout DIFFERS (%s)" % difference for difference in each.differences)
                  or "identical stdout on all three")
        lines.append("- %s: %s (instructions on %s); %s"
                     % (each.workload.name, workloads.contents(each.workload),
                        each.instructions_contents, output))
    return lines + [""]


def size_text(count):
    if abs(count) < 1024 * 1024:
        return "%.0f KiB" % (count / 1024.0)
    return "%.1f MiB" % mib(count / 1024.0)


SPACE_HEADER = [
    "workload", "space module", "range", "space plain job", "range", "module / plain job",
    "<= %.0f %%" % (100 * SPACE_TARGET),
]


def space_row(measurement):
    module = [each[0].space_bytes for each in measurement.rounds]
    plain = [each[1].space_bytes for each in measurement.rounds]
    share = statistics.median(module) / statistics.median(plain)
    return [measurement.workload.name, size_text(statistics.median(module)),
            "%s to %s" % (size_text(min(module)), size_text(max(module))),
            size_text(statistics.median(plain)),
            "%s to %s" % (size_text(min(plain)), size_text(max(plain))),
            "%.2f %%" % (100 * share), verdict(share <= SPACE_TARGET)]


def space_report(measurements):
    measured = [each for each in measurements if each.workload.measures_space]
    if not measured:
        return []
    return [
        "Space: what a run takes of its file system, the free space before it less the free "
        "space after it, each read after a sync; medians over the counted runs.",
        "",
    ] + table(SPACE_HEADER, [space_row(each) for each in measured]) + [""]


DURABLE_HEADER = [
    "workload", "wall command", "range", "wall plain job then sync",
    "command / plain job then sync", "range", "target", "met", "wall plain job",
    "a picture: command / plain job then sync / plain job", "command - plain job, a picture",
]


def durable_row(durability):
    rounds = durability.rounds
    name = durability.workload.name
    walls = [[each[index].wall for each in rounds] for index in range(3)]
    ratios = [each[0].wall / each[1].wall for each in rounds]
    medians = [statistics.median(side) for side in walls]
    pictures = durability.workload.expected_copies
    bound = DURABLE_TARGETS.get(name)
    return [name, "%.3f s" % medians[0], seconds_range(walls[0]), "%.3f s" % medians[1],
            "%.3f" % statistics.median(ratios), "%.2f-%.2f" % (min(ratios), max(ratios)),
            "wall <= %.2f" % bound if bound else "-",
            verdict(statistics.median(ratios) <= bound) if bound else "-",
            "%.3f s" % medians[2],
            " / ".join("%.2f ms" % (1000 * median / pictures) for median in medians),
            "%+.2f ms" % (1000 * (medians[0] - medians[2]) / pictures)]


def durable_report(durability, runs):
    lines = [
        "Durable restores: the `pelorim-restore` command as a user runs it, by default putting "
        "each copy on the disk before it gets its name and the target folder's names on the "
        "disk before it returns, against the plain job followed by `sync` (which puts "
        "everything on the disk) and the plain job alone; %d counted runs per side after one "
        "warm-up round, in turn, each run after a sync; medians." % runs,
        "",
    ] + table(DURABLE_HEADER, [durable_row(each) for each in durability]) + [""]
    for each in durability:
        output = ("; ".join("stdout DIFFERS (%s)" % difference for difference in each.differences)
                  or "identical stdout on all three")
        lines.append("- %s: %s; %s" % (each.workload.name, workloads.contents(each.workload),
                                       output))
    return lines + [""]


MOVE_HEADER = [
    "workload", "wall module", "range", "wall os.rename loop", "module / loop", "range",
    "<= %.2f" % MOVE_TARGETS[0], "wall plain job", "module / plain job", "range",
    "<= %.2f" % MOVE_TARGETS[1],
]


def move_row(moves):
    rounds = moves.rounds
    walls = [[each[index].wall for each in rounds] for index in range(3)]
    cells = ["move", "%.3f s" % statistics.median(walls[0]), seconds_range(walls[0])]
    for index, bound in zip((1, 2), MOVE_TARGETS):
        ratios = [each[0].wall / each[index].wall for each in rounds]
        cells += ["%.3f s" % statistics.median(walls[index]), "%.3f" % statistics.median(ratios),
                  "%.2f-%.2f" % (min(ratios), max(ratios)),
                  verdict(statistics.median(ratios) <= bound)]
    return cells


def move_report(moves, runs):
    output = ("; ".join("stdout DIFFERS (%s)" % difference for difference in moves.differences)
              or "identical stdout, module and plain job")
    return [
        "Moves back in place: the pictures of %s moved to their earlier names in their own "
        "folder, by the module with PELORIM_MOVE, by a plain Python 2.7 loop of os.rename over "
        "the same pairs, and by the plain job, which copies them beside; %d counted runs per "
        "side after one warm-up round, in turn, each from a folder laid out afresh; medians of "
        "the wall times and of the ratios." % (moves.workload.name, runs),
        "",
    ] + table(MOVE_HEADER, [move_row(moves)]) + [
        "",
        "- move: %s; %s" % (workloads.contents(moves.workload), output),
        "",
    ]


def delay_report(interruption, runs):
    workload, delays = interruption
    return [
        "Ctrl-C delay: from a SIGINT sent while the side reads the rename file into its name "
        "map to the end of its process, median of %d interrupted runs per side, the module and "
        "the plain job in turn. Each side gets the signal once its CPU time passes %.2f of the "
        "median of %d uncut runs of its own; both must end with KeyboardInterrupt, status %d. "
        "The line is the statement line of the job's traceback entry: the rename-file loops are "
        "lines %s." % (runs, interrupt.MARK_FRACTION, interrupt.UNCUT_RUNS,
                       interrupt.INTERRUPTED_STATUS,
                       ", ".join(str(line) for line in interrupt.RENAME_FILE_LOOP_LINES)),
        "",
    ] + table(DELAY_HEADER, [delay_row(workload, delays)]) + [
        "",
        "- %s: %s" % (workload.name, workloads.contents(workload)),
        "",
    ]


def readme_around(path):
    """The text of `path` before and after what stands between its benchmark markers."""
    with open(path, encoding="utf-8") as readme:
        text = readme.read()
    begin, end = text.find(README_BEGIN), text.find(README_END)
    if begin < 0 or end < begin:
        raise NoMarkers("%s has no lines %r and %r to write between"
                        % (path, README_BEGIN, README_END))
    return text[:begin + len(README_BEGIN)], text[end:]


def write_into_readme(path, lines):
    """Replaces what stands between the benchmark markers of `path` with `lines`."""
    before, after = readme_around(path)
    with open(path, "w", encoding="utf-8") as readme:
        readme.write(before + "\n" + "\n".join(lines) + "\n" + after)
