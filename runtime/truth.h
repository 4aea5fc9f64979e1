// The truth test of an if statement or a comprehension's condition.
#pragma once
#include "runtime/borrowed.h"
#include "runtime/host_error.h"

namespace pelorim {

inline bool is_true(Borrowed object) {
  PyObject* value = object.get();
  if (value == Py_True) return true;
  if (value == Py_False || value == Py_None) return false;
  return require_status(PyObject_IsTrue(value)) != 0;
}

}  // namespace pelorim
