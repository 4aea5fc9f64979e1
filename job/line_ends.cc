#include "job/line_ends.h"

#include <cstring>

#include "runtime/host_error.h"

namespace pelorim {

void read_crlf_as_lf(Borrowed lines) {
  PyObject* list = lines.get();
  if (!PyList_Check(list)) return;
  for (Py_ssize_t index = 0; index < PyList_GET_SIZE(list); ++index) {
    PyObject* line = PyList_GET_ITEM(list, index);
    if (!PyString_Check(line)) continue;
    const Py_ssize_t size = PyString_GET_SIZE(line);
    const char* text = PyString_AS_STRING(line);
    if (size < 2 || text[size - 2] != '\r' || text[size - 1] != '\n') continue;
    Ref shortened = require(PyString_FromStringAndSize(nullptr, size - 1));
    char* target = PyString_AS_STRING(shortened.get());
    std::memcpy(target, text, static_cast<size_t>(size - 2));
    target[size - 2] = '\n';
    require_status(PyList_SetItem(list, index, std::move(shortened).release()));
  }
}

}  // namespace pelorim
