#include "runtime/reference.h"

#include <cstdarg>

namespace pelorim {

void raise_error(PyObject* kind, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  // What PyErr_Format does, which has no variant taking a va_list.
  PyObject* message = PyString_FromFormatV(format, arguments);
  va_end(arguments);
  if (message != nullptr) {
    PyErr_SetObject(kind, message);
    Py_DECREF(message);
  }
  throw HostError();
}

}  // namespace pelorim
