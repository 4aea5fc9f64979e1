#include "runtime/namespace.h"

#include "runtime/object.h"

namespace pelorim {

PyObject* namespace_detail::builtin_or_null(PyObject* builtins, PyObject* name) noexcept {
  if (PyObject* found = PyObject_GetAttr(builtins, name)) return found;
  PyErr_Clear();
  PyErr_Format(PyExc_NameError, "name '%.200s' is not defined", PyString_AS_STRING(name));
  return nullptr;
}

PyObject* namespace_detail::builtin(PyObject* builtins, PyObject* name) {
  if (PyObject* found = builtin_or_null(builtins, name)) return found;
  throw HostError();
}

Ref import_module(const Context& context, Borrowed module_name) {
  // A missing __import__ fails with the attribute lookup's own error, not a NameError.
  Ref import = attribute(context.builtins, context.import_name);
  Ref from_list = require(PyList_New(0));
  Ref locals = require(PyDict_New());
  Ref level = require(PyInt_FromLong(-1));  // relative import first, then absolute
  return require(PyObject_CallFunctionObjArgs(import.get(), module_name.get(), context.globals,
                                              locals.get(), from_list.get(), level.get(),
                                              nullptr));
}

}  // namespace pelorim
