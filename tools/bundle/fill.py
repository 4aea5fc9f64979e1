"""Fills the bundle's folder from a build and a trace of the command's runs: the interpreter that
runs this script, its library, the standard-library and extension modules the traced runs of
the command opened, pelorim's module and command, the manual page, the completion, licences and
a README. tools/make_bundle.sh makes the trace, runs this with the build's interpreter, and packs
the folder.

    python2.7 tools/bundle/fill.py --trace DIR --build-dir BUILD --folder FOLDER

The trace is strace's, a file per process (-ff): the processes that ran the command are those
started as `-m pelorim_restore`, as a script named pelorim-restore, or as every_codec.py.
"""
import argparse
import glob
import os
import py_compile
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
LAUNCHER = os.path.join(REPO, 'launcher')
STANDARD_LIBRARY = os.path.join(sys.prefix, 'lib', 'python%d.%d' % sys.version_info[:2])
BUNDLED_LIBRARY = os.path.join('lib', os.path.basename(STANDARD_LIBRARY))
LIBPYTHON = 'libpython%d.%d.so.1.0' % sys.version_info[:2]
# The C library's own parts, which every system has: any other shared library a packed binary
# needs is packed beside libpython.
C_LIBRARY = re.compile(r'^(libc|libm|libpthread|libdl|librt|libutil|libresolv|ld-linux[^.]*)'
                       r'\.so(\.\d+)+$')
SANITIZERS = ('libasan', 'libubsan', 'libtsan', 'liblsan')

EXECVE = re.compile(r'^execve\("[^"]*", \[(.*)\], ')
OPENED = re.compile(r'^open(?:at)?\((?:AT_FDCWD, )?"((?:[^"\\]|\\.)*)", (O_[A-Z_|]+)')


class Refusal(Exception):
    """What keeps the bundle from being made, as the line that says so."""


def command_started(arguments):
    """Whether a process whose execve arguments are these (strace's text) ran the command."""
    return ('"-m", "pelorim_restore"' in arguments or
            re.search(r'pelorim-restore", ', arguments + ', ') is not None or
            'every_codec.py"' in arguments)


def traced_modules(trace):
    """The standard library's files that the command's processes opened for reading, as paths
    relative to it: sources (.py) and extension modules (.so)."""
    found = set()
    for path in glob.glob(os.path.join(trace, 'process.*')):
        with open(path) as lines:
            lines = lines.read().splitlines()
        started = [EXECVE.match(line) for line in lines]
        started = [match.group(1) for match in started if match]
        if not started or not command_started(started[-1]):
            continue
        for line in lines:
            opened = OPENED.match(line)
            if opened is None or 'O_RDONLY' not in opened.group(2):
                continue
            name = opened.group(1).decode('string_escape')
            if not name.startswith(STANDARD_LIBRARY + os.sep):
                continue
            relative = name[len(STANDARD_LIBRARY) + 1:]
            if relative.endswith('.pyc'):
                relative = relative[:-1]
            if relative.endswith(('.py', '.so')) and os.path.isfile(
                    os.path.join(STANDARD_LIBRARY, relative)):
                found.add(relative)
    if not found:
        raise Refusal('the trace in %s shows no run of the command' % trace)
    return sorted(found)


def compiled(source, target, shown_name):
    """source compiled to the .pyc target, its tracebacks naming shown_name (a path within the
    bundle, not this machine's)."""
    if not os.path.isdir(os.path.dirname(target)):
        os.makedirs(os.path.dirname(target))
    py_compile.compile(source, target, shown_name, doraise=True)


def copied(source, target, mode=0644):
    if not os.path.isdir(os.path.dirname(target)):
        os.makedirs(os.path.dirname(target))
    shutil.copyfile(source, target)
    os.chmod(target, mode)
    return target


def binary_copy(source, target, mode=0755):
    """A shared object or executable copied without its debugging sections."""
    copied(source, target, mode)
    subprocess.check_call(['strip', '--strip-debug', target])
    return target


def needed_libraries(binary):
    """{soname: path} of the shared libraries the binary needs, as the loader finds them here."""
    found = {}
    output = subprocess.check_output(['ldd', binary])
    for line in output.splitlines():
        parts = line.split()
        if len(parts) >= 3 and parts[1] == '=>':
            found[parts[0]] = parts[2] if parts[2] != 'not' else None
    return found


def c_library_versions(binary):
    """The versions of the GNU C library's symbols that the binary needs, as tuples."""
    output = subprocess.check_output(['readelf', '--version-info', '--wide', binary])
    return set(tuple(int(part) for part in version.split('.'))
               for version in re.findall(r'Name: GLIBC_(\d+(?:\.\d+)*)', output))


def package_copyright(path):
    """The Debian copyright file of the package that installed path, or None. The package
    knows the file by the name it installed, which a merged /usr may reach by another."""
    real = os.path.realpath(path)
    names = [path, os.path.join(os.path.dirname(path), os.path.basename(real)), real]
    names += [name[len('/usr'):] for name in names if name.startswith('/usr/')]
    for name in names:
        try:
            with open(os.devnull, 'w') as quiet:
                owner = subprocess.check_output(['dpkg-query', '--search', name], stderr=quiet)
        except (OSError, subprocess.CalledProcessError):
            continue
        copyright_file = os.path.join('/usr/share/doc', owner.split(':')[0], 'copyright')
        if os.path.isfile(copyright_file):
            return copyright_file
    return None


def pack_dependencies(folder, binaries):
    """Packs into lib/ each shared library beyond the C library that the binaries need, with its
    package's licence; returns the packed libraries and the names of the licence files."""
    library_folder = os.path.join(folder, 'lib')
    packed, licences = [], []
    waiting = list(binaries)
    while waiting:
        binary = waiting.pop()
        needed = [(soname, path) for soname, path in sorted(needed_libraries(binary).items())
                  if not C_LIBRARY.match(soname)]
        if needed and binary != binaries[0]:
            # The interpreter's run path does not reach what a module it loads needs.
            subprocess.check_call(['patchelf', '--force-rpath', '--set-rpath', os.path.join(
                '$ORIGIN', os.path.relpath(library_folder, os.path.dirname(binary))), binary])
        for soname, path in needed:
            if os.path.exists(os.path.join(library_folder, soname)):
                continue
            if path is None:
                raise Refusal('%s needs %s, which is not installed here' % (binary, soname))
            packed.append(binary_copy(path, os.path.join(library_folder, soname), 0644))
            waiting.append(packed[-1])
            copyright_file = package_copyright(path)
            if copyright_file is None:
                raise Refusal('no licence found for %s (%s)' % (soname, path))
            licence = 'LICENSE-' + soname.split('.so')[0]
            copied(copyright_file, os.path.join(folder, licence))
            licences.append((soname + "'s", licence))
    return packed, licences


def version():
    with open(os.path.join(LAUNCHER, 'pelorim_restore', '__init__.py')) as launcher:
        return re.search(r"^__version__ = '([^']+)'$", launcher.read(), re.M).group(1)


def fill(folder, build_dir, trace):
    if os.path.exists(folder):
        raise Refusal('%s exists already' % folder)
    if any(name.startswith(SANITIZERS) for name in needed_libraries(
            os.path.join(build_dir, 'pelorim.so'))):
        raise Refusal('the module of %s is built with the sanitizers: make the bundle from a '
                      'normal build' % build_dir)
    interpreter = os.path.realpath(sys.executable)
    binaries = [binary_copy(interpreter, os.path.join(folder, 'bin', 'python2.7'))]
    # Its library comes from lib/ beside bin/, before anything LD_LIBRARY_PATH names: a run
    # path (RPATH) that the loader reads first, not a RUNPATH.
    subprocess.check_call(['patchelf', '--force-rpath', '--set-rpath', '$ORIGIN/../lib',
                           binaries[0]])
    binaries.append(binary_copy(os.path.join(sys.prefix, 'lib', LIBPYTHON),
                                os.path.join(folder, 'lib', LIBPYTHON), 0644))
    for relative in traced_modules(trace):
        source = os.path.join(STANDARD_LIBRARY, relative)
        target = os.path.join(folder, BUNDLED_LIBRARY, relative)
        if relative.endswith('.so'):
            binaries.append(binary_copy(source, target, 0644))
        else:
            compiled(source, target + 'c', os.path.join(BUNDLED_LIBRARY, relative))
    # The interpreter finds its standard library by os.py(c) and lib-dynload beside it.
    for landmark in ('os.py', 'lib-dynload'):
        if not os.path.exists(os.path.join(folder, BUNDLED_LIBRARY, landmark + 'c')) and \
                not os.path.isdir(os.path.join(folder, BUNDLED_LIBRARY, landmark)):
            raise Refusal('the trace shows no import of %s' % landmark)

    pelorim = os.path.join(folder, 'lib', 'pelorim')
    binaries.append(binary_copy(os.path.join(build_dir, 'pelorim.so'),
                                os.path.join(pelorim, 'pelorim.so'), 0644))
    for module in sorted(glob.glob(os.path.join(LAUNCHER, 'pelorim_restore', '*.py'))):
        name = os.path.join('pelorim_restore', os.path.basename(module))
        compiled(module, os.path.join(pelorim, name + 'c'), os.path.join('lib', 'pelorim', name))
    copied(os.path.join(LAUNCHER, 'pelorim-restore'), os.path.join(pelorim, 'pelorim-restore'))
    copied(os.path.join(HERE, 'pelorim-restore'), os.path.join(folder, 'pelorim-restore'), 0755)
    for shared in ('man/man1/pelorim-restore.1', 'bash-completion/completions/pelorim-restore'):
        copied(os.path.join(REPO, 'share', shared), os.path.join(folder, 'share', shared))

    libraries, licences = pack_dependencies(folder, binaries)
    copied(os.path.join(REPO, 'LICENSE'), os.path.join(folder, 'LICENSE'))
    copied(os.path.join(STANDARD_LIBRARY, 'LICENSE.txt'), os.path.join(folder, 'LICENSE-python'))
    newest = max(needed for binary in binaries + libraries
                 for needed in c_library_versions(binary))
    with open(os.path.join(HERE, 'README')) as template:
        readme = template.read()
    others = ''.join('    %-16s %s\n' % (licence, library) for library, licence in licences)
    readme = (readme.replace('@VERSION@', version()).replace('@ARCH@', os.uname()[4])
              .replace('@LIBC@', '.'.join(map(str, newest))).replace('@OTHER_LICENCES@', others))
    with open(os.path.join(folder, 'README'), 'w') as written:
        written.write(readme)
    return '.'.join(map(str, newest))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--trace', required=True)
    parser.add_argument('--build-dir', required=True)
    parser.add_argument('--folder', required=True)
    arguments = parser.parse_args()
    try:
        sys.stdout.write('%s\n' % fill(arguments.folder, arguments.build_dir, arguments.trace))
    except Refusal as refusal:
        sys.stderr.write('make_bundle: %s\n' % refusal)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
