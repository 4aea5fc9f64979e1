#include "runtime/namespace.h"

namespace pelorim {

Ref load_builtin(PyObject* builtins, Borrowed name) {
  if (PyObject* found = PyObject_GetAttr(builtins, name.get())) return Ref::steal(found);
  PyErr_Clear();
  PyErr_Format(PyExc_NameError, "name '%.200s' is not defined", PyString_AS_STRING(name.get()));
  throw HostError();
}

}  // namespace pelorim
