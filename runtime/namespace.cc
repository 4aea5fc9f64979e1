/*
 * Looks names up among the built-ins and makes the import statement's call, each in a form that
 * returns null with the exception pending and in a thin wrapper that turns that null into a
 * HostError.
 */
#include "runtime/namespace.h"

#include "runtime/object.h"

namespace pelorim {

PyObject* namespace_detail::builtin_or_null(PyObject* builtins, PyObject* name) noexcept {
  if (PyObject* found = PyObject_GetAttr(builtins, name)) return found;
  PyErr_Clear();
  // The message takes at most 200 bytes of the name. PyString_AS_STRING checks no type, so `name`
  // has to be a str object.
  PyErr_Format(PyExc_NameError, "name '%.200s' is not defined", PyString_AS_STRING(name));
  return nullptr;
}

PyObject* namespace_detail::builtin(PyObject* builtins, PyObject* name) {
  if (PyObject* found = builtin_or_null(builtins, name)) return found;
  throw HostError();
}

PyObject* import_or_null(const Context& context, Borrowed module_name) noexcept {
  // A missing __import__ fails with the attribute lookup's own error, not a NameError.
  Ref import = Ref::steal(PyObject_GetAttr(context.builtins, context.import_name));
  if (!import) return nullptr;
  // With an empty from-list, __import__ returns the top-level package for a dotted name: importing
  // `a.b` gives `a`.
  Ref from_list = Ref::steal(PyList_New(0));
  if (!from_list) return nullptr;
  Ref locals = Ref::steal(PyDict_New());
  if (!locals) return nullptr;
  Ref level = Ref::steal(PyInt_FromLong(-1));  // relative import first, then absolute
  if (!level) return nullptr;
  return PyObject_CallFunctionObjArgs(import.get(), module_name.get(), context.globals,
                                      locals.get(), from_list.get(), level.get(), nullptr);
}

Ref import_module(const Context& context, Borrowed module_name) {
  return require(import_or_null(context, module_name));
}

}  // namespace pelorim
