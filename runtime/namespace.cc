#include "runtime/namespace.h"

#include "runtime/host_error.h"

namespace pelorim {

void store(const Context& context, Borrowed name, Borrowed value) {
  require_status(PyDict_SetItem(context.globals, name.get(), value.get()));
}

Ref load(const Context& context, Borrowed name) {
  // PyDict_GetItem treats a failing key comparison like a missing key, as global lookups do.
  if (PyObject* found = PyDict_GetItem(context.globals, name.get())) return Ref::borrow(found);
  return load_builtin(context.builtins, name);
}

Ref load_builtin(PyObject* builtins, Borrowed name) {
  if (PyObject* found = PyObject_GetAttr(builtins, name.get())) return Ref::steal(found);
  PyErr_Clear();
  PyErr_Format(PyExc_NameError, "name '%.200s' is not defined", PyString_AS_STRING(name.get()));
  throw HostError();
}

}  // namespace pelorim
