# Builds the pelorim extension module with pip or distutils from the same source list and with
# the same C++ flags as the CMake build. Run from the repository root:
#   python2.7 -m pip install --no-build-isolation .
#   python2.7 setup.py build_ext --inplace
from distutils import sysconfig
from distutils.errors import CompileError, DistutilsExecError

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

SOURCE_LIST = 'pelorim_sources.txt'
CXX_SUFFIXES = ('.cpp', '.cc', '.cxx', '.C')
# The flags of the CMake build in its default build type (RelWithDebInfo). The interpreter's
# object headers reach objects through casts that strict aliasing forbids.
CXX_FLAGS = ['-std=c++17', '-O2', '-g', '-DNDEBUG', '-fvisibility=hidden',
             '-fvisibility-inlines-hidden', '-Wall', '-Wextra', '-fno-strict-aliasing']
# Keeps initpelorim the only exported symbol, and links the C++ runtime's few parts in, so
# that loading the module does not map the whole shared C++ library into the interpreter.
LINK_FLAGS = ['-Wl,--version-script=module/exports.map', '-static-libstdc++', '-static-libgcc']


def read_sources():
    """The C++ sources named in the shared source list, one path per line."""
    with open(SOURCE_LIST) as listing:
        lines = [line.strip() for line in listing]
    return [line for line in lines if line and not line.startswith('#')]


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
        python_includes = {'-I' + sysconfig.get_python_inc(plat_specific=plat)
                           for plat in (False, True)}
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


setup(
    name='pelorim',
    version='1.0',
    description='Restores the earlier names of a folder of JPEG pictures when imported',
    ext_modules=[Extension(
        'pelorim',
        sources=read_sources(),
        include_dirs=['.'],
        extra_link_args=LINK_FLAGS,
        depends=[SOURCE_LIST, 'module/exports.map'],
        # Links with the C++ compiler so that the C++ runtime comes along.
        language='c++',
    )],
    cmdclass={'build_ext': build_cxx_ext},
    # Keeps distutils' objects out of build/, the CMake build's folder.
    options={'build': {'build_base': 'build-setup'}},
    zip_safe=False,
)
