#include "job/line_ends.h"

#include "runtime/reference.h"

#include <cstring>

namespace pelorim {

namespace {

// The line with its "\r\n" read as "\n", or an empty Ref when it does not end so. Byte strings
// and text strings alike: an importer's open may yield either.
Ref with_lf_ending(PyObject* line) {
  if (PyString_Check(line)) {
    const Py_ssize_t size = PyString_GET_SIZE(line);
    const char* text = PyString_AS_STRING(line);
    if (size < 2 || text[size - 2] != '\r' || text[size - 1] != '\n') return Ref();
    Ref shortened = require(PyString_FromStringAndSize(nullptr, size - 1));
    char* target = PyString_AS_STRING(shortened.get());
    std::memcpy(target, text, static_cast<size_t>(size - 2));
    target[size - 2] = '\n';
    return shortened;
  }
  if (PyUnicode_Check(line)) {
    const Py_ssize_t size = PyUnicode_GET_SIZE(line);
    const Py_UNICODE* text = PyUnicode_AS_UNICODE(line);
    if (size < 2 || text[size - 2] != '\r' || text[size - 1] != '\n') return Ref();
    Ref shortened = require(PyUnicode_FromUnicode(nullptr, size - 1));
    Py_UNICODE* target = PyUnicode_AS_UNICODE(shortened.get());
    std::memcpy(target, text, static_cast<size_t>(size - 2) * sizeof(Py_UNICODE));
    target[size - 2] = '\n';
    return shortened;
  }
  return Ref();
}

}  // namespace

void read_crlf_as_lf(Borrowed lines) {
  PyObject* list = lines.get();
  if (!PyList_Check(list)) return;
  // The size and each line are read anew: replacing a line drops the old one, whose finalizer
  // (a string subclass's) may change the list.
  for (Py_ssize_t index = 0; index < PyList_GET_SIZE(list); ++index) {
    Ref shortened = with_lf_ending(PyList_GET_ITEM(list, index));
    if (shortened) require_status(PyList_SetItem(list, index, std::move(shortened).release()));
  }
}

}  // namespace pelorim
