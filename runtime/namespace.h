// The module namespace as the home of every script variable: stored the moment a value exists,
// read back at every use, with the built-in module behind it; and the import statement, whose
// module the job then stores under its name. The store and the lookup run several times per
// record and picture, so they are inline.
#pragma once
#include "runtime/context.h"
#include "runtime/reference.h"

namespace pelorim {

namespace namespace_detail {

// The built-in of that name as a new reference, never null: it throws a NameError when there is
// none, whatever the lookup raised. A plain pointer, so that a caller's result stays in a
// register.
[[gnu::returns_nonnull]] PyObject* builtin(PyObject* builtins, PyObject* name);

// The same, or null with that NameError pending.
PyObject* builtin_or_null(PyObject* builtins, PyObject* name) noexcept;

}  // namespace namespace_detail

// The built-in of that name; a NameError when there is none, whatever the lookup raised.
inline Ref load_builtin(PyObject* builtins, Borrowed name) {
  return Ref::steal(namespace_detail::builtin(builtins, name.get()));
}

inline void store(const Context& context, Borrowed name, Borrowed value) {
  require_status(PyDict_SetItem(context.globals, name.get(), value.get()));
}

// The variable from the namespace, else the built-in of that name.
inline Ref load(const Context& context, Borrowed name) {
  // PyDict_GetItem treats a failing key comparison like a missing key, as global lookups do.
  if (PyObject* found = PyDict_GetItem(context.globals, name.get())) return Ref::borrow(found);
  return load_builtin(context.builtins, name);
}

// `load` for clean-up code that must not throw: a new reference, or null with the NameError
// pending.
inline PyObject* load_or_null(const Context& context, Borrowed name) noexcept {
  if (PyObject* found = PyDict_GetItem(context.globals, name.get())) {
    Py_INCREF(found);
    return found;
  }
  return namespace_detail::builtin_or_null(context.builtins, name.get());
}

// The module the import statement gives: the built-in __import__, fetched afresh, called as
// the interpreter's own import statement calls it.
Ref import_module(const Context& context, Borrowed module_name);

// The same import for a caller that answers a failure itself: a new reference, or null with
// the exception pending.
PyObject* import_or_null(const Context& context, Borrowed module_name) noexcept;

}  // namespace pelorim
