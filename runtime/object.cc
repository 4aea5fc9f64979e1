/*
 * Adds one to the values that the inline path passes on, with shortcuts for longs and floats and
 * the host's addition for the rest.
 */
#include "runtime/object.h"

namespace pelorim::object_detail {

PyObject* other_sum(const Context& context, PyObject* value) {
  if (PyLong_CheckExact(value)) {
    int overflow = 0;
    long small = PyLong_AsLongAndOverflow(value, &overflow);
    if (small == -1 && PyErr_Occurred()) return nullptr;
    // LONG_MAX and anything beyond a C long go on to PyNumber_Add, since small + 1 would overflow.
    if (overflow == 0 && small < LONG_MAX) return PyLong_FromLong(small + 1);
  } else if (PyFloat_CheckExact(value)) {
    return PyFloat_FromDouble(PyFloat_AS_DOUBLE(value) + 1.0);
  }
  return PyNumber_Add(value, context.one);
}

}  // namespace pelorim::object_detail
