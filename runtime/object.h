// The small object services: attribute access, the truth test and adding one.
#pragma once
#include "runtime/context.h"
#include "runtime/reference.h"

namespace pelorim {

// Attribute access, as the host's getattr does it. The object is dropped once its attribute
// has been fetched, as the interpreter drops it.
inline Ref attribute(Operand&& object, Borrowed name) {
  Ref found = require(PyObject_GetAttr(object.get(), name.get()));
  object.drop();
  return found;
}

// The truth test of an if statement or a comprehension's condition.
inline bool is_true(Borrowed object) {
  PyObject* value = object.get();
  if (value == Py_True) return true;
  if (value == Py_False || value == Py_None) return false;
  return require_status(PyObject_IsTrue(value)) != 0;
}

// The position plus one, as the host's addition gives it. The number is dropped once the sum
// exists, as the interpreter drops its operands.
Ref add_one(const Context& context, Operand&& number);

}  // namespace pelorim
