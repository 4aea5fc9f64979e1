# Finds the CPython 2.7 interpreter the module is built for and takes its include directory
# and library from that interpreter's own sysconfig. Order: a PYTHON2 setting (cache variable or
# environment), a python2.7 on PATH that actually runs, then pyenv's 2.7.

set(PYTHON2 "" CACHE FILEPATH "python2.7 executable to build the module for")

function(_pelorim_runs_python27 candidate result)
  execute_process(
    COMMAND "${candidate}" -c "import sys; sys.exit(sys.version_info[:2] != (2, 7))"
    RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
  if(status EQUAL 0)
    set(${result} TRUE PARENT_SCOPE)
  else()
    set(${result} FALSE PARENT_SCOPE)
  endif()
endfunction()

set(_tried "")
set(PELORIM_PYTHON2 "")

if(PYTHON2)
  set(_setting "${PYTHON2}")
elseif(DEFINED ENV{PYTHON2} AND NOT "$ENV{PYTHON2}" STREQUAL "")
  set(_setting "$ENV{PYTHON2}")
endif()
if(_setting)
  _pelorim_runs_python27("${_setting}" _ok)
  list(APPEND _tried "PYTHON2 setting '${_setting}'")
  if(_ok)
    set(PELORIM_PYTHON2 "${_setting}")
  endif()
endif()

if(NOT PELORIM_PYTHON2)
  find_program(_on_path NAMES python2.7 NO_CACHE)
  list(APPEND _tried "python2.7 on PATH ('${_on_path}')")
  if(_on_path)
    _pelorim_runs_python27("${_on_path}" _ok)
    if(_ok)
      set(PELORIM_PYTHON2 "${_on_path}")
    endif()
  endif()
endif()

if(NOT PELORIM_PYTHON2)
  find_program(_pyenv NAMES pyenv NO_CACHE)
  if(_pyenv)
    execute_process(COMMAND "${_pyenv}" prefix 2.7
      OUTPUT_VARIABLE _prefix OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    list(APPEND _tried "pyenv prefix 2.7 ('${_prefix}')")
    if(_prefix AND EXISTS "${_prefix}/bin/python2.7")
      _pelorim_runs_python27("${_prefix}/bin/python2.7" _ok)
      if(_ok)
        set(PELORIM_PYTHON2 "${_prefix}/bin/python2.7")
      endif()
    endif()
  else()
    list(APPEND _tried "pyenv (not installed)")
  endif()
endif()

if(NOT PELORIM_PYTHON2)
  list(JOIN _tried "; " _tried_text)
  message(FATAL_ERROR
    "No CPython 2.7 interpreter found. Tried: ${_tried_text}. "
    "Point the build at one with -DPYTHON2=/path/to/python2.7 or the PYTHON2 environment variable.")
endif()

execute_process(
  COMMAND "${PELORIM_PYTHON2}" -c
    "import sysconfig as s; v = s.get_config_var; print(s.get_paths()['include']); print(v('LIBDIR')); print(v('LDLIBRARY'))"
  OUTPUT_VARIABLE _config OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _status)
if(NOT _status EQUAL 0)
  message(FATAL_ERROR "${PELORIM_PYTHON2} runs but its sysconfig could not be read")
endif()
string(REPLACE "\n" ";" _config "${_config}")
list(GET _config 0 PELORIM_PYTHON2_INCLUDE)
list(GET _config 1 _libdir)
list(GET _config 2 _ldlibrary)
set(PELORIM_PYTHON2_LIBRARY "${_libdir}/${_ldlibrary}")
if(NOT EXISTS "${PELORIM_PYTHON2_INCLUDE}/Python.h")
  message(FATAL_ERROR "${PELORIM_PYTHON2} has no headers: ${PELORIM_PYTHON2_INCLUDE}/Python.h is missing")
endif()
message(STATUS "Host interpreter: ${PELORIM_PYTHON2} (headers ${PELORIM_PYTHON2_INCLUDE})")
