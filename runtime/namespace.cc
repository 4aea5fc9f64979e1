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

PyObject* import_or_null(const Context& context, Borrowed module_name) noexcept {
  // A missing __import__ fails with the attribute lookup's own error, not a NameError.
  PyObject* import = PyObject_GetAttr(context.builtins, context.import_name);
  if (import == nullptr) return nullptr;
  PyObject* result = nullptr;
  PyObject* from_list = PyList_New(0);
  PyObject* locals = PyDict_New();
  PyObject* level = PyInt_FromLong(-1);  // relative import first, then absolute
  if (from_list != nullptr && locals != nullptr && level != nullptr) {
    result = PyObject_CallFunctionObjArgs(import, module_name.get(), context.globals, locals,
                                          from_list, level, nullptr);
  }
  // Released last made first, the import's temporaries unwound in reverse.
  Py_XDECREF(level);
  Py_XDECREF(locals);
  Py_XDECREF(from_list);
  Py_DECREF(import);
  return result;
}

Ref import_module(const Context& context, Borrowed module_name) {
  return require(import_or_null(context, module_name));
}

}  // namespace pelorim
