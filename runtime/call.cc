#include "runtime/call.h"

namespace pelorim {

using call_detail::accounted;
using call_detail::call_with_tuple;
using call_detail::enters_directly;
using call_detail::generic;

namespace {

// A plain Python function runs its code in a new frame, as the host's function call does.
PyObject* run_function(PyObject* function, PyObject* const* arguments, Py_ssize_t count) {
  PyObject* defaults = PyFunction_GET_DEFAULTS(function);
  PyObject** first_default = nullptr;
  int default_count = 0;
  if (defaults != nullptr && PyTuple_Check(defaults)) {
    first_default = &PyTuple_GET_ITEM(defaults, 0);
    default_count = static_cast<int>(PyTuple_GET_SIZE(defaults));
  }
  return PyEval_EvalCodeEx(reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(function)),
                           PyFunction_GET_GLOBALS(function), nullptr,
                           const_cast<PyObject**>(arguments), static_cast<int>(count), nullptr, 0,
                           first_default, default_count, PyFunction_GET_CLOSURE(function));
}

}  // namespace

PyObject* invoke(PyObject* callee, PyObject* const* arguments, Py_ssize_t count,
                 PyObject* empty_tuple) {
  // The room bounds a method bound again over a bound method: each level adds a self.
  if (PyMethod_Check(callee) && PyMethod_GET_SELF(callee) != nullptr &&
      count <= static_cast<Py_ssize_t>(kMostArguments)) {
    // A bound method: its function with the self in front, one accounting level deeper, as
    // the host's method call goes through PyObject_Call once more.
    PyObject* with_self[kMostArguments + 1];
    with_self[0] = PyMethod_GET_SELF(callee);
    for (Py_ssize_t index = 0; index < count; ++index) with_self[index + 1] = arguments[index];
    PyObject* function = PyMethod_GET_FUNCTION(callee);
    return accounted([&] { return invoke(function, with_self, count + 1, empty_tuple); });
  }
  if (PyCFunction_Check(callee) && enters_directly(callee, count)) {
    return accounted([&] {
      return PyCFunction_GET_FUNCTION(callee)(PyCFunction_GET_SELF(callee),
                                              count == 1 ? arguments[0] : nullptr);
    });
  }
  if (PyFunction_Check(callee)) {
    return accounted([&] { return run_function(callee, arguments, count); });
  }
  return call_with_tuple(callee, arguments, count, empty_tuple);
}

Ref call_generic(PyObject* callee, PyObject* arguments) {
  return require(generic(callee, arguments));
}

}  // namespace pelorim
