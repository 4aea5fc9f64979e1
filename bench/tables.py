"""The benchmark's report: the module against the plain job and against the twin, as Markdown
tables, and their place in the README."""
import statistics
from dataclasses import dataclass

import workloads

OWN_SHARE_TARGET = 0.05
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
    instructions: str

    @classmethod
    def of(cls, measurement, index):
        rounds = measurement.rounds
        module_count = measurement.instructions[0].total
        other_count = measurement.instructions[index].total
        return cls([each[0].wall / each[index].wall for each in rounds],
                   statistics.median(each[0].cpu / each[index].cpu for each in rounds),
                   "%s / %s = %.3f" % (millions(module_count), millions(other_count),
                                       module_count / other_count))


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
    "instructions module / plain job", "module's own share", "<= 5 %", "wall module",
    "wall plain job", "peak RSS module / plain job", "within 2 MiB",
]
TWIN_HEADER = [
    "workload", "wall module / twin", "range", "CPU module / twin", "instructions module / twin",
    "wall twin", "peak RSS twin",
]


def plain_row(measurement, module_object):
    own = measurement.instructions[0].share_of(module_object)
    module_rss, plain_rss = peak_rss(measurement, 0), peak_rss(measurement, 1)
    return ([measurement.workload.name] + ratio_cells(Ratios.of(measurement, 1))
            + ["%.2f %%" % (100 * own), verdict(own <= OWN_SHARE_TARGET),
               median_wall(measurement, 0), median_wall(measurement, 1),
               "%.1f / %.1f MiB" % (module_rss, plain_rss),
               verdict(module_rss <= plain_rss + RSS_SLACK_MIB)])


def twin_row(measurement):
    return ([measurement.workload.name] + ratio_cells(Ratios.of(measurement, 2))
            + [median_wall(measurement, 2), "%.1f MiB" % peak_rss(measurement, 2)])


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    return lines + ["| " + " | ".join(row) + " |" for row in rows]


def report(measurements, runs, heading, module_object):
    """The report's lines: what ran (`heading` first), the two tables, and what each workload
    held."""
    lines = [
        heading,
        "",
        "Wall and CPU time: %d counted runs per side after one warm-up round, the module, the "
        "plain job and the twin in turn; ratios and times are medians, peak RSS the maximum over "
        "the counted runs. Instructions: one callgrind run per side on a tenth of the workload; "
        "the module's own share is that of %s among the module's instructions."
        % (runs, module_object),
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
    return lines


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
