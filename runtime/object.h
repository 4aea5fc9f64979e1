// The small object services: attribute access, the truth test, comparisons and adding one.
#pragma once
#include "runtime/context.h"
#include "runtime/reference.h"

#include <climits>
#include <utility>

namespace pelorim {

// Attribute access, as the host's getattr does it. The object is dropped once its attribute
// has been fetched, as the interpreter drops it.
inline Ref attribute(Operand&& object, Borrowed name) {
  Ref found = require(PyObject_GetAttr(object.get(), name.get()));
  object.drop();
  return found;
}

// A name of the constant table, read only once the object is there: read before, it would be
// held across the host calls that make the object.
inline Ref attribute(Operand&& object, const Ref& name) {
  return attribute(std::move(object), Borrowed(name.get()));
}

// The truth test of an if statement or a comprehension's condition.
inline bool is_true(Borrowed object) {
  PyObject* value = object.get();
  if (value == Py_True) return true;
  if (value == Py_False || value == Py_None) return false;
  return require_status(PyObject_IsTrue(value)) != 0;
}

// A comparison's answer as an if statement takes it: `operation` is the host's Py_EQ, Py_GE, ...
inline bool compare(Borrowed left, Borrowed right, int operation) {
  return require_status(PyObject_RichCompareBool(left.get(), right.get(), operation)) == 1;
}

inline bool equals(Borrowed left, Borrowed right) { return compare(left, right, Py_EQ); }

namespace object_detail {

// Adding one to longs, floats, the largest integer and everything else: a new reference, or
// null with the exception pending.
PyObject* other_sum(const Context& context, PyObject* value);

}  // namespace object_detail

// The position plus one, as the host's addition gives it. The number is dropped once the sum
// exists, as the interpreter drops its operands. Inline, so that a call site drops only an
// operand that is a temporary.
[[gnu::always_inline]] inline Ref add_one(const Context& context, Operand&& number) {
  PyObject* value = number.get();
  // The largest integer overflows into a long: the host's number dispatch does that.
  PyObject* sum = PyInt_CheckExact(value) && PyInt_AS_LONG(value) < LONG_MAX
                      ? PyInt_FromLong(PyInt_AS_LONG(value) + 1)
                      : object_detail::other_sum(context, value);
  number.drop();
  return require(sum);
}

}  // namespace pelorim
