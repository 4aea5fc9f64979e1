"""How long the command takes to recognise an `mv -v` log and convert it to the job's format,
against the time the job then takes to read the converted file.

    python3 bench/tool_logs.py [--renames N] [--runs R] [--module-dir BUILD] [--python2 PATH]

It writes a log of N renames (`renamed 'IMG_n.JPG' -> 'trip n.JPG'`), then runs in turn, R
counted runs each after one round unmeasured: a Python 2.7 child that times
pelorim_restore.tool_logs reading the log and writing its copy (as the command does), and a
child that times the bare import of pelorim on that copy with an empty source folder (the job
reads the copy and lists the folder). Each child times its own work, not its start. It prints
the medians and ranges of both and their ratio as a Markdown table.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

CONVERT = """\
import sys, time
sys.path.insert(0, sys.argv[1])
from pelorim_restore import tool_logs
started = time.time()
log = tool_logs.recognise(sys.argv[2])
with open(sys.argv[3], 'wb') as copy:
    copy.write(log.text())
print(time.time() - started)
"""

READ = """\
import sys, time
sys.path.insert(0, sys.argv.pop(1))
started = time.time()
import pelorim
sys.stderr.write('%r\\n' % (time.time() - started))
"""


def python2_of(arguments):
    if arguments.python2:
        return arguments.python2
    with open(os.path.join(arguments.module_dir, "host_python")) as chosen:
        return chosen.read().strip()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--renames", type=int, default=100000, help="renames in the log")
    parser.add_argument("--runs", type=int, default=21, help="counted runs a side (default 21)")
    parser.add_argument("--python2", help="the Python 2.7 to run")
    parser.add_argument("--module-dir", default=os.path.join(REPO, "build"),
                        help="the build folder: its pelorim.so and host_python")
    arguments = parser.parse_args()
    python2 = python2_of(arguments)
    module_dir = os.path.abspath(arguments.module_dir)
    work = tempfile.mkdtemp(prefix="pelorim-tool-logs-")
    try:
        log = os.path.join(work, "rename.log")
        with open(log, "w") as stream:
            for number in range(arguments.renames):
                stream.write("renamed 'IMG_%06d.JPG' -> 'trip %06d.JPG'\n" % (number, number))
        copy = os.path.join(work, "copy.txt")
        source = os.path.join(work, "src")
        os.mkdir(source)
        convert = [python2, "-c", CONVERT, os.path.join(REPO, "launcher"), log, copy]
        read = [python2, "-c", READ, module_dir, source, source, copy]
        times = {"convert": [], "read": []}
        for run in range(arguments.runs + 1):
            converted = subprocess.run(convert, check=True, capture_output=True, text=True)
            job = subprocess.run(read, check=True, capture_output=True, text=True)
            if run:
                times["convert"].append(float(converted.stdout))
                times["read"].append(float(job.stderr))
    finally:
        shutil.rmtree(work)
    convert, read = (statistics.median(times[side]) for side in ("convert", "read"))
    print("| renames | recognised and converted | range | the job reads the copy | range "
          "| converted / read | <= 4 |")
    print("|---|---|---|---|---|---|---|")
    print("| %d | %.4f s | %.4f-%.4f s | %.4f s | %.4f-%.4f s | %.2f | %s |" % (
        arguments.renames, convert, min(times["convert"]), max(times["convert"]), read,
        min(times["read"]), max(times["read"]), convert / read,
        "yes" if convert <= 4 * read else "**no**"))


if __name__ == "__main__":
    sys.exit(main())
