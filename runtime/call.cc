#include "runtime/call.h"

namespace pelorim {

using call_detail::accounted;
using call_detail::call_with_tuple;
using call_detail::enters_directly;
using call_detail::generic;

namespace {

bool is_bound_method(PyObject* callee) {
  return PyMethod_Check(callee) && PyMethod_GET_SELF(callee) != nullptr;
}

// The callee entered with borrowed arguments, as call_owned enters it.
PyObject* invoke(PyObject* callee, PyObject* const* arguments, Py_ssize_t count,
                 PyObject* empty_tuple);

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

// A bound method's function with the self in front, one accounting level deeper, as the
// host's method call goes through PyObject_Call once more.
PyObject* invoke_bound(PyObject* function, PyObject* self, PyObject* const* arguments,
                       Py_ssize_t count, PyObject* empty_tuple) {
  PyObject* with_self[kMostArguments + 1];
  with_self[0] = self;
  for (Py_ssize_t index = 0; index < count; ++index) with_self[index + 1] = arguments[index];
  return accounted([&] { return invoke(function, with_self, count + 1, empty_tuple); });
}

// The interpreter puts the self in the method's place before the call and tells a Python
// function apart: it goes as soon as the call returns, before the arguments and the self. Any
// other function is called with an argument tuple of the self and the arguments, which goes
// first. A function's type never changes, so it is told apart before the call.
PyObject* call_bound_method(PyObject* const* owned, Py_ssize_t count, PyObject* empty_tuple) {
  PyObject* method = owned[0];
  PyObject* self = PyMethod_GET_SELF(method);
  PyObject* function = PyMethod_GET_FUNCTION(method);
  Py_INCREF(self);
  Py_INCREF(function);
  Py_DECREF(method);
  const bool is_python_function = PyFunction_Check(function);
  PyObject* result = invoke_bound(function, self, owned + 1, count, empty_tuple);
  if (is_python_function) Py_DECREF(function);
  for (Py_ssize_t index = count; index >= 1; --index) Py_DECREF(owned[index]);
  Py_DECREF(self);
  if (!is_python_function) Py_DECREF(function);
  return result;
}

PyObject* invoke(PyObject* callee, PyObject* const* arguments, Py_ssize_t count,
                 PyObject* empty_tuple) {
  // The room bounds a method bound again over a bound method: each level adds a self.
  if (is_bound_method(callee) && count <= static_cast<Py_ssize_t>(kMostArguments)) {
    // A method bound over a bound method, reached from invoke_bound: the outer method's call
    // holds this one, which holds its self and its function.
    return invoke_bound(PyMethod_GET_FUNCTION(callee), PyMethod_GET_SELF(callee), arguments,
                        count, empty_tuple);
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

}  // namespace

PyObject* call_owned(PyObject* const* owned, Py_ssize_t count, PyObject* empty_tuple) {
  if (is_bound_method(owned[0])) return call_bound_method(owned, count, empty_tuple);
  PyObject* result = invoke(owned[0], owned + 1, count, empty_tuple);
  for (Py_ssize_t index = count; index >= 0; --index) Py_DECREF(owned[index]);
  return result;
}

Ref call_generic(PyObject* callee, PyObject* arguments) {
  return require(generic(callee, arguments));
}

}  // namespace pelorim
