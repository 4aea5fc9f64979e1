"""How long the installed pelorim-restore takes to start: `--version` of the command that pip
installs, against the same through `python2.7 -m pelorim_restore` and the interpreter's own
start; with --bundle, the command of the bundle for systems without Python 2.7 too.

    python3 bench/command_start.py [--runs N] [--python2 PATH] [--module-dir BUILD]
                                   [--bundle dist/pelorim-VERSION-linux-ARCH.tar.gz]

It installs the project with pip (no index, nothing downloaded) into a new temporary prefix,
runs the three sides in turn, N counted runs each after one warm-up round, and prints a
Markdown table of their medians and ranges of wall time. The prefix is removed at the end.
The interpreter is the one the build chose (BUILD/host_python), unless --python2 names another.
The bundle (tools/make_bundle.sh) is unpacked into the same prefix.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def python2_of(arguments):
    if arguments.python2:
        return arguments.python2
    with open(os.path.join(arguments.module_dir, "host_python")) as chosen:
        return chosen.read().strip()


def installed(python2, prefix):
    """The installed command's path and the folder of its modules."""
    subprocess.run([python2, "-m", "pip", "install", "--quiet", "--no-index", "--no-deps",
                    "--prefix", prefix, REPO], check=True, stdout=subprocess.DEVNULL,
                   env=dict(os.environ, PIP_NO_PYTHON_VERSION_WARNING="1"))
    site = subprocess.run([python2, "-c", "import sys; print(sys.version[:3])"], check=True,
                          capture_output=True, text=True).stdout.strip()
    return (os.path.join(prefix, "bin", "pelorim-restore"),
            os.path.join(prefix, "lib", "python" + site, "site-packages"))


def wall_time(command, environment):
    started = time.perf_counter()
    subprocess.run(command, check=True, env=environment, stdout=subprocess.DEVNULL)
    return time.perf_counter() - started


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=41, help="counted runs a side (default 41)")
    parser.add_argument("--python2", help="the Python 2.7 to install into and run")
    parser.add_argument("--module-dir", default=os.path.join(REPO, "build"),
                        help="the build folder whose host_python names the interpreter")
    parser.add_argument("--bundle", help="a bundle made by tools/make_bundle.sh, to time too")
    arguments = parser.parse_args()
    python2 = python2_of(arguments)
    prefix = tempfile.mkdtemp(prefix="pelorim-start-")
    try:
        command, site_packages = installed(python2, prefix)
        environment = dict(os.environ, PYTHONPATH=site_packages)
        sides = [("installed `pelorim-restore --version`", [command, "--version"]),
                 ("`python2.7 -m pelorim_restore --version`",
                  [python2, "-m", "pelorim_restore", "--version"]),
                 ("`python2.7 -c pass`", [python2, "-c", "pass"])]
        if arguments.bundle:
            subprocess.run(["tar", "-xzf", os.path.abspath(arguments.bundle)], cwd=prefix,
                           check=True)
            unpacked = [name for name in os.listdir(prefix) if name.startswith("pelorim-")]
            sides.insert(1, ("the bundle's `pelorim-restore --version`",
                             [os.path.join(prefix, unpacked[0], "pelorim-restore"),
                              "--version"]))
        times = dict((label, []) for label, _ in sides)
        for round_number in range(arguments.runs + 1):
            for label, side in sides:
                taken = wall_time(side, environment)
                if round_number > 0:  # the first round only warms the caches
                    times[label].append(taken)
    finally:
        shutil.rmtree(prefix)
    shown = " --bundle %s" % os.path.basename(arguments.bundle) if arguments.bundle else ""
    print("`python3 bench/command_start.py --runs %d%s`: %d counted runs a side after one "
          "warm-up round, in turn; wall time, median and range." % (arguments.runs, shown,
                                                                   arguments.runs))
    print()
    print("| side | median | range |")
    print("|---|---|---|")
    for label, _ in sides:
        taken = times[label]
        print("| %s | %.4f s | %.4f-%.4f s |" % (label, statistics.median(taken), min(taken),
                                               max(taken)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
