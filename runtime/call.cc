#include "runtime/call.h"


namespace pelorim {

namespace {

// Each path enters its callee inside the same recursion accounting as the host's
// PyObject_Call, and reports a null result without an exception as the host's SystemError.
// Like the host's calls these return a new reference, or null with an exception pending.
template <class Enter>
PyObject* accounted(Enter&& enter) {
  if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
  PyObject* result = enter();
  Py_LeaveRecursiveCall();
  if (result == nullptr && !PyErr_Occurred()) {
    PyErr_SetString(PyExc_SystemError, "NULL result without error in PyObject_Call");
  }
  return result;
}

// The host's generic dispatch: the callee's call slot with an argument tuple.
PyObject* generic(PyObject* callee, PyObject* arguments) {
  ternaryfunc call_slot = Py_TYPE(callee)->tp_call;
  // Without a call slot the host raises its own "object is not callable".
  if (call_slot == nullptr) return PyObject_Call(callee, arguments, nullptr);
  return accounted([&] { return call_slot(callee, arguments, nullptr); });
}

PyObject* pack_and_call(PyObject* callee, PyObject* const* arguments, Py_ssize_t count,
                        PyObject* empty_tuple) {
  if (count == 0) return generic(callee, empty_tuple);
  Ref tuple = Ref::steal(PyTuple_New(count));
  if (!tuple) return nullptr;
  for (Py_ssize_t index = 0; index < count; ++index) {
    Py_INCREF(arguments[index]);
    PyTuple_SET_ITEM(tuple.get(), index, arguments[index]);
  }
  return generic(callee, tuple.get());
}

// A built-in taking no argument or one object needs no argument tuple.
bool takes_arguments_directly(PyObject* callee, Py_ssize_t count) {
  if (!PyCFunction_Check(callee)) return false;
  const int convention =
      PyCFunction_GET_FLAGS(callee) & ~(METH_CLASS | METH_STATIC | METH_COEXIST);
  return (convention == METH_NOARGS && count == 0) || (convention == METH_O && count == 1);
}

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
  if (takes_arguments_directly(callee, count)) {
    return accounted([&] {
      return PyCFunction_GET_FUNCTION(callee)(PyCFunction_GET_SELF(callee),
                                              count == 1 ? arguments[0] : nullptr);
    });
  }
  if (PyFunction_Check(callee)) {
    return accounted([&] { return run_function(callee, arguments, count); });
  }
  return pack_and_call(callee, arguments, count, empty_tuple);
}

}  // namespace

Ref call_listed(const Context& context, Operand* callee_and_arguments, std::size_t size) {
  PyObject* arguments[kMostArguments];
  const Py_ssize_t count = static_cast<Py_ssize_t>(size) - 1;
  for (Py_ssize_t index = 0; index < count; ++index) {
    arguments[index] = callee_and_arguments[index + 1].get();
  }
  Ref result = require(invoke(callee_and_arguments[0].get(), arguments, count, context.empty_tuple));
  for (std::size_t index = size; index-- > 0;) callee_and_arguments[index].drop();
  return result;
}

Ref call_generic(PyObject* callee, PyObject* arguments) {
  return require(generic(callee, arguments));
}

}  // namespace pelorim
