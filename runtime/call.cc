#include "runtime/call.h"

#include "runtime/host_error.h"

namespace pelorim {

Ref call(const Context& context, std::initializer_list<Borrowed> callee_and_arguments) {
  const Borrowed* callee = callee_and_arguments.begin();
  const Py_ssize_t count = static_cast<Py_ssize_t>(callee_and_arguments.size()) - 1;
  if (count == 0) return call_with_tuple(callee->get(), context.empty_tuple);
  Ref arguments = require(PyTuple_New(count));
  for (Py_ssize_t index = 0; index < count; ++index) {
    PyObject* argument = callee[index + 1].get();
    Py_INCREF(argument);
    PyTuple_SET_ITEM(arguments.get(), index, argument);
  }
  return call_with_tuple(callee->get(), arguments.get());
}

Ref call_with_tuple(PyObject* callee, PyObject* arguments) {
  ternaryfunc call_slot = Py_TYPE(callee)->tp_call;
  // Without a call slot the host raises its own "object is not callable".
  if (call_slot == nullptr) return require(PyObject_Call(callee, arguments, nullptr));
  if (Py_EnterRecursiveCall(" while calling a Python object")) throw HostError();
  PyObject* result = call_slot(callee, arguments, nullptr);
  Py_LeaveRecursiveCall();
  if (result == nullptr && !PyErr_Occurred()) {
    PyErr_SetString(PyExc_SystemError, "NULL result without error in PyObject_Call");
  }
  return require(result);
}

}  // namespace pelorim
