#include "runtime/object.h"

#include <climits>

namespace pelorim {

namespace {

Ref sum_with_one(const Context& context, PyObject* value) {
  if (PyInt_CheckExact(value)) {
    long integer = PyInt_AS_LONG(value);
    // The largest integer overflows into a long: the host's number dispatch does that.
    if (integer < LONG_MAX) return require(PyInt_FromLong(integer + 1));
  } else if (PyLong_CheckExact(value)) {
    int overflow = 0;
    long small = PyLong_AsLongAndOverflow(value, &overflow);
    if (small == -1 && PyErr_Occurred()) throw HostError();
    if (overflow == 0 && small < LONG_MAX) return require(PyLong_FromLong(small + 1));
  } else if (PyFloat_CheckExact(value)) {
    return require(PyFloat_FromDouble(PyFloat_AS_DOUBLE(value) + 1.0));
  }
  return require(PyNumber_Add(value, context.one));
}

}  // namespace

Ref add_one(const Context& context, Operand&& number) {
  Ref sum = sum_with_one(context, number.get());
  number.drop();
  return sum;
}

}  // namespace pelorim
