# Finds the CPython 2.7 interpreter the module is built for and takes its include directory,
# library and site-packages layout from that interpreter's own sysconfig. A PYTHON2 setting
# (cache variable or environment) is the interpreter to use, or the configuration stops;
# without one, the build searches a python2.7 on PATH, then pyenv's 2.7, and takes the first
# that runs and is CPython 2.7.

set(PYTHON2 "" CACHE FILEPATH "python2.7 executable to build the module for")

# Sets VERDICT to "" when CANDIDATE runs and is CPython 2.7, else to why it is not.
function(_pelorim_judge_python candidate verdict)
  execute_process(
    COMMAND "${candidate}" -c
      "import platform, sys; print(platform.python_implementation() + ' %d.%d' % sys.version_info[:2])"
    RESULT_VARIABLE status OUTPUT_VARIABLE found ERROR_VARIABLE errors
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_STRIP_TRAILING_WHITESPACE)
  if(NOT status STREQUAL "0")
    # A number is the exit status; anything else says why the program did not start.
    if(status MATCHES "^[0-9]+$")
      string(REGEX REPLACE "\n.*" "" first_error "${errors}")
      set(why "does not run (exit status ${status}: ${first_error})")
    else()
      set(why "does not run (${status})")
    endif()
  elseif(NOT found STREQUAL "CPython 2.7")
    set(why "is ${found}, not CPython 2.7")
  else()
    set(why "")
  endif()
  set(${verdict} "${why}" PARENT_SCOPE)
endfunction()

# Takes CANDIDATE as PELORIM_PYTHON2 when it runs and is CPython 2.7; else adds to _rejected,
# under LABEL, why not.
macro(_pelorim_consider candidate label)
  _pelorim_judge_python("${candidate}" _why)
  if(_why STREQUAL "")
    set(PELORIM_PYTHON2 "${candidate}")
  else()
    list(APPEND _rejected "${label} (${candidate}) ${_why}")
  endif()
endmacro()

set(PELORIM_PYTHON2 "")
if(NOT PYTHON2 STREQUAL "")
  set(_setting "${PYTHON2}")
  set(_setting_source "CMake setting")
elseif(NOT "$ENV{PYTHON2}" STREQUAL "")
  set(_setting "$ENV{PYTHON2}")
  set(_setting_source "environment variable")
else()
  set(_setting "")
endif()

if(NOT _setting STREQUAL "")
  _pelorim_judge_python("${_setting}" _why)
  if(NOT _why STREQUAL "")
    message(FATAL_ERROR
      "PYTHON2 (${_setting_source}) is '${_setting}', which ${_why}. "
      "Point PYTHON2 at a CPython 2.7 interpreter, or leave it empty to have the build search one.")
  endif()
  set(PELORIM_PYTHON2 "${_setting}")
else()
  set(_rejected "")
  find_program(_on_path NAMES python2.7 NO_CACHE)
  if(_on_path)
    _pelorim_consider("${_on_path}" "python2.7 on PATH")
  else()
    list(APPEND _rejected "there is no python2.7 on PATH")
  endif()

  if(NOT PELORIM_PYTHON2)
    find_program(_pyenv NAMES pyenv NO_CACHE)
    if(NOT _pyenv)
      list(APPEND _rejected "there is no pyenv on PATH")
    else()
      execute_process(COMMAND "${_pyenv}" prefix 2.7
        RESULT_VARIABLE _status OUTPUT_VARIABLE _prefix ERROR_VARIABLE _errors
        OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_STRIP_TRAILING_WHITESPACE)
      string(REGEX REPLACE "\n.*" "" _first_error "${_errors}")
      if(NOT _status STREQUAL "0" OR _prefix STREQUAL "")
        list(APPEND _rejected "'${_pyenv} prefix 2.7' names no 2.7 (${_first_error})")
      else()
        _pelorim_consider("${_prefix}/bin/python2.7" "pyenv's 2.7")
      endif()
    endif()
  endif()

  if(NOT PELORIM_PYTHON2)
    list(JOIN _rejected "; " _rejected_text)
    message(FATAL_ERROR
      "No CPython 2.7 interpreter found: ${_rejected_text}. "
      "Point the build at one with -DPYTHON2=/path/to/python2.7 or the PYTHON2 environment variable.")
  endif()
endif()

# The site-packages layout comes from the interpreter's install scheme with its prefix left
# out, so that an install under another prefix mirrors it.
execute_process(
  COMMAND "${PELORIM_PYTHON2}" -c
    "import sys, sysconfig as s; v = s.get_config_var; print(s.get_paths()['include']); print(v('LIBDIR')); print(v('LDLIBRARY')); print(sys.exec_prefix); print(s.get_path('platlib', vars={'base': '.', 'platbase': '.'}))"
  OUTPUT_VARIABLE _config OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _status)
if(NOT _status EQUAL 0)
  message(FATAL_ERROR "${PELORIM_PYTHON2} runs but its sysconfig could not be read")
endif()
string(REPLACE "\n" ";" _config "${_config}")
list(GET _config 0 PELORIM_PYTHON2_INCLUDE)
list(GET _config 1 _libdir)
list(GET _config 2 _ldlibrary)
list(GET _config 3 PELORIM_PYTHON2_PREFIX)
list(GET _config 4 PELORIM_PYTHON2_SITE_LAYOUT)
set(PELORIM_PYTHON2_LIBRARY "${_libdir}/${_ldlibrary}")
if(NOT EXISTS "${PELORIM_PYTHON2_INCLUDE}/Python.h")
  message(FATAL_ERROR "${PELORIM_PYTHON2} has no headers: ${PELORIM_PYTHON2_INCLUDE}/Python.h is missing")
endif()
message(STATUS "Host interpreter: ${PELORIM_PYTHON2} (headers ${PELORIM_PYTHON2_INCLUDE})")
