# Builds and installs pelorim: the extension module, built from the same source list and with
# the same C++ flags as the CMake build, and the pelorim-restore command over it. From any
# folder (setup.py works in its own folder, so relative paths in its options are read from
# there):
#   python2.7 -m pip install PROJECT_FOLDER
#   python2.7 PROJECT_FOLDER/setup.py build_ext --inplace    (pelorim.so in PROJECT_FOLDER)
import os
import platform
import sys

# Before anything else: the module is written for the C API of CPython 2.7, and any other
# interpreter would only get as far as compiler errors.
if sys.version_info[:2] != (2, 7) or platform.python_implementation() != 'CPython':
    sys.exit('pelorim builds only for CPython 2.7, not for %s %s (%s): run setup.py or pip '
             'with a CPython 2.7 interpreter' % (platform.python_implementation(),
                                                 platform.python_version(), sys.executable))

import re
from distutils import sysconfig
from distutils.errors import CompileError, DistutilsExecError
from distutils.file_util import copy_file

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

os.chdir(os.path.dirname(os.path.abspath(__file__)))

SOURCE_LIST = 'pelorim_sources.txt'
PACKAGE = 'pelorim_restore'
VERSION_FILE = 'launcher/pelorim_restore/__init__.py'
COMMAND = 'launcher/pelorim-restore'
MANUAL_PAGE = 'share/man/man1/pelorim-restore.1'
COMPLETION = 'share/bash-completion/completions/pelorim-restore'
CXX_SUFFIXES = ('.cpp', '.cc', '.cxx', '.C')
# The flags of the CMake build in its default build type (RelWithDebInfo). The interpreter's
# object headers reach objects through casts that strict aliasing forbids; -fno-plt calls the
# host through its address table directly, one jump less per host call.
CXX_FLAGS = ['-std=c++17', '-O2', '-g', '-DNDEBUG', '-fvisibility=hidden',
             '-fvisibility-inlines-hidden', '-Wall', '-Wextra', '-fno-strict-aliasing',
             '-fno-plt']
# Keeps initpelorim the only exported symbol, and links the C++ runtime's few parts in, so
# that loading the module does not map the whole shared C++ library into the interpreter.
LINK_FLAGS = ['-Wl,--version-script=module/exports.map', '-static-libstdc++', '-static-libgcc']


def read_sources():
    """The C++ sources named in the shared source list, one path per line."""
    with open(SOURCE_LIST) as listing:
        lines = [line.strip() for line in listing]
    return [line for line in lines if line and not line.startswith('#')]


def read_version():
    """The version the command's package declares, the one place of it."""
    with open(VERSION_FILE) as launcher:
        return re.search(r"^__version__ = '([^']+)'$", launcher.read(), re.M).group(1)


def read_readme():
    with open('README.md') as readme:
        return readme.read()


class build_cxx_ext(build_ext):
    """Compiles C++ sources with the C++ compiler and the C++ flags alone.

    distutils compiles every source with the C compiler line of the interpreter's own build,
    whose flags include C-only ones such as -Wstrict-prototypes. C++ sources instead get the
    interpreter's C++ compiler, its flag for position-independent code and CXX_FLAGS, with the
    interpreter's headers included as system headers so that their warnings are not reported,
    as the CMake build builds them; any other source keeps the C line.
    """

    def build_extensions(self):
        compiler = self.compiler
        position_independent = [flag for flag in compiler.compiler_so if flag in ('-fPIC', '-fpic')]
        cxx_command = compiler.compiler_cxx + position_independent + CXX_FLAGS
        # set() rather than a set display: Python 2.6 would stop at the display with a
        # SyntaxError instead of reaching the refusal at the top.
        python_includes = set(['-I' + sysconfig.get_python_inc(plat_specific=plat)
                               for plat in (False, True)])
        compile_other = compiler._compile

        def compile_by_language(obj, src, ext, cc_args, extra_postargs, pp_opts):
            if ext not in CXX_SUFFIXES:
                return compile_other(obj, src, ext, cc_args, extra_postargs, pp_opts)
            args = []
            for arg in cc_args:
                args += ['-isystem', arg[2:]] if arg in python_includes else [arg]
            try:
                compiler.spawn(cxx_command + args + [src, '-o', obj] + extra_postargs)
            except DistutilsExecError as error:
                raise CompileError(error)

        compiler._compile = compile_by_language
        build_ext.build_extensions(self)

    def copy_extensions_to_source(self):
        """--inplace leaves pelorim.so in the project folder, where python2.7 -c 'import pelorim'
        run there finds it; setuptools would put it into the folder of the package's Python
        modules, launcher/."""
        for extension in self.extensions:
            built = self.get_ext_filename(self.get_ext_fullname(extension.name))
            copy_file(os.path.join(self.build_lib, built), built, verbose=self.verbose,
                      dry_run=self.dry_run)


setup(
    name='pelorim',
    version=read_version(),
    description=('Restores the earlier names of a folder of JPEG pictures from the log of '
                 'their renaming'),
    long_description=read_readme(),
    long_description_content_type='text/markdown',
    author='The pelorim developers',
    license='MIT',
    classifiers=[
        'Environment :: Console',
        'License :: OSI Approved :: MIT License',
        'Operating System :: POSIX',
        'Programming Language :: C++',
        'Programming Language :: Python :: 2',
        'Programming Language :: Python :: 2 :: Only',
        'Programming Language :: Python :: 2.7',
        'Programming Language :: Python :: Implementation :: CPython',
    ],
    python_requires='==2.7.*',
    ext_modules=[Extension(
        'pelorim',
        sources=read_sources(),
        include_dirs=['.'],
        extra_link_args=LINK_FLAGS,
        depends=[SOURCE_LIST, 'module/exports.map'],
        # Links with the C++ compiler so that the C++ runtime comes along.
        language='c++',
    )],
    package_dir={'': 'launcher'},
    packages=[PACKAGE],
    # A script of the package's own rather than an entry point, whose wrapper would import
    # pkg_resources before the command.
    scripts=[COMMAND],
    data_files=[('share/man/man1', [MANUAL_PAGE]),
                ('share/bash-completion/completions', [COMPLETION])],
    cmdclass={'build_ext': build_cxx_ext},
    # Keeps distutils' objects out of build/, the CMake build's folder.
    options={'build': {'build_base': 'build-setup'}},
    zip_safe=False,
)
