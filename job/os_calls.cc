/*
 * Calls the host's os functions through the job's namespace and turns their failures into the
 * IOError a user would expect. A failure travels as Python's pending exception, and the functions
 * that may throw add a HostError to unwind the C++ frames. The readers and renamers of an error
 * start from pending_environment_error, which makes it a real instance whose errno, message and
 * file name can be read. The syncfs and getrandom calls go straight to the system.
 */
#include "job/os_calls.h"

#include "runtime/namespace.h"
#include "runtime/object.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace pelorim {

namespace {

// IOError called with three arguments fills its errno, strerror and filename. PyErr_SetObject
// takes its own reference, so `converted` may drop its one on return.
void set_as_opening(PyObject* error_number, PyObject* message, Borrowed path) {
  Ref converted = require(
      PyObject_CallFunctionObjArgs(PyExc_IOError, error_number, message, path.get(), nullptr));
  PyErr_SetObject(PyExc_IOError, converted.get());
}

}  // namespace

PyEnvironmentErrorObject* pending_environment_error() {
  if (!PyErr_ExceptionMatches(PyExc_EnvironmentError)) return nullptr;
  PyObject* type;
  PyObject* value;
  PyObject* traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  // Restore takes back all three references, so the pointer returned below is borrowed from the
  // pending exception and lasts only while that stays pending.
  PyErr_Restore(type, value, traceback);
  // A failed normalisation leaves its own exception in the place of the old one.
  if (value == nullptr ||
      !PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(PyExc_EnvironmentError))) {
    return nullptr;
  }
  return reinterpret_cast<PyEnvironmentErrorObject*>(value);
}

Ref integer(long value) { return require(PyInt_FromLong(value)); }

int sync_file_system(int descriptor) {
  // Without the interpreter's lock: other threads go on while the disk writes back.
  int result;
  Py_BEGIN_ALLOW_THREADS
  result = ::syncfs(descriptor);
  Py_END_ALLOW_THREADS
  return result == 0 ? 0 : errno;
}

Ref random_name(const Ref& prefix) {
  unsigned long long part;
  if (getrandom(&part, sizeof part, 0) != static_cast<ssize_t>(sizeof part)) {
    PyErr_SetFromErrno(PyExc_OSError);
    throw HostError();
  }
  // Room for a prefix of 47 bytes, 16 digits and the closing null; a longer prefix would cut
  // digits off. A `part` of 42 gives the prefix and 000000000000002a.
  char name[64];
  std::snprintf(name, sizeof name, "%s%016llx", PyString_AS_STRING(prefix.get()), part);
  return require(PyString_FromString(name));
}

long file_mode(const JobContext& job, Operand&& status) {
  Ref mode = attribute(std::move(status), job.names.st_mode);
  const long bits = PyInt_AsLong(mode.get());
  // -1 alone is ambiguous, so the pending exception decides whether the conversion failed.
  if (bits == -1 && PyErr_Occurred()) throw HostError();
  return bits;
}

Ref os_function(const JobContext& job, Borrowed function) {
  return attribute(load(job, job.names.os), function);
}

Ref path_function(const JobContext& job, Borrowed function) {
  return attribute(attribute(load(job, job.names.os), job.names.path), function);
}

bool os_call_quietly(const JobContext& job, Borrowed function, Borrowed argument) noexcept {
  // Plain pointers and hand-counted references here: a throw out of a noexcept function would end
  // the process.
  PyObject* os = load_or_null(job, job.names.os);
  if (os == nullptr) return false;
  PyObject* callee = PyObject_GetAttr(os, function.get());
  Py_DECREF(os);
  if (callee == nullptr) return false;
  PyObject* result = PyObject_CallFunctionObjArgs(callee, argument.get(), nullptr);
  Py_DECREF(callee);
  Py_XDECREF(result);
  return result != nullptr;
}

long pending_errno() {
  PyEnvironmentErrorObject* error = pending_environment_error();
  // The -1 equals no errno, so callers that compare it with a list of errnos find no match.
  if (error == nullptr || error->myerrno == nullptr || !PyInt_Check(error->myerrno)) return -1;
  return PyInt_AS_LONG(error->myerrno);
}

void name_pending_error(Borrowed path) {
  PyEnvironmentErrorObject* error = pending_environment_error();
  if (error == nullptr || error->myerrno == nullptr || !PyInt_Check(error->myerrno)) return;
  // Both are held before the clear, which may free the exception that owns them.
  Ref error_number = Ref::borrow(error->myerrno);
  Ref message = Ref::borrow(error->strerror != nullptr ? error->strerror : Py_None);
  PyErr_Clear();
  set_as_opening(error_number.get(), message.get(), path);
}

void fail_naming(Borrowed path) {
  name_pending_error(path);
  throw HostError();
}

// Unlike name_pending_error it needs no exception to start from: a bare number, such as
// sync_file_system returns, is enough.
void set_errno_error(int error_number, Borrowed path) {
  Ref number = integer(error_number);
  Ref message = require(PyString_FromString(std::strerror(error_number)));
  set_as_opening(number.get(), message.get(), path);
}

bool pending_error_names(Borrowed path) {
  PyEnvironmentErrorObject* error = pending_environment_error();
  if (error == nullptr || error->filename == nullptr) return false;
  // Held on its own, since the comparison may run host code that changes the error's file name.
  Ref named = Ref::borrow(error->filename);
  SetAside pending;
  const bool same = equals(named, path);
  pending.restore();
  return same;
}

bool rename_pending_error(Borrowed temporary, Borrowed path) {
  if (!pending_error_names(temporary)) return false;
  // Still the pending exception: the comparison ran with it set aside, and it came back.
  PyEnvironmentErrorObject* error = pending_environment_error();
  // The new name is counted and in place before the old one is dropped, so a finalizer run by that
  // drop finds the error whole.
  Py_INCREF(path.get());
  PyObject* old = error->filename;
  error->filename = path.get();
  Py_XDECREF(old);
  return true;
}

}  // namespace pelorim
