// Subscripts: with a constant index (the job's 0 to 3) and with a key object.
#pragma once
#include "runtime/reference.h"

namespace pelorim {

namespace item_detail {

// The ways that item_at and item leave to the host: a new reference, or null with the
// exception pending.
PyObject* other_item_at(PyObject* container, Py_ssize_t index);
PyObject* sequence_item(PyObject* container, PyObject* key);

}  // namespace item_detail

// Both drop the object, then the key, once the item is fetched, as the interpreter does. They
// are inline, so that a call site drops only the operands that are temporaries.

// object[index]: exact lists and tuples by position, other sequences through their item slot,
// everything else (and a list or tuple too short) through the host's own subscript.
[[gnu::always_inline]] inline Ref item_at(Operand&& object, Py_ssize_t index) {
  PyObject* container = object.get();
  PyObject* found;
  // Tuples first, and expected: the job reads the records of the rename map this way, a list
  // only in sys.argv.
  // An index below 0 is never read by position: the host's subscript counts it from the end.
  if (__builtin_expect(PyTuple_CheckExact(container) && index >= 0 &&
                           index < PyTuple_GET_SIZE(container), 1)) {
    found = PyTuple_GET_ITEM(container, index);
    Py_INCREF(found);
  } else if (PyList_CheckExact(container) && index >= 0 && index < PyList_GET_SIZE(container)) {
    found = PyList_GET_ITEM(container, index);
    Py_INCREF(found);
  } else {
    found = item_detail::other_item_at(container, index);
  }
  object.drop();
  return require(found);
}

// object[key]: the mapping subscript when the type has one, else the sequence item slot. An
// exact list with an exact integer key from 0 to its last position (line 31's from_names[i])
// is read by position, as the interpreter's own subscript reads it: the item that the list's
// subscript gives, without converting the key.
[[gnu::always_inline]] inline Ref item(Operand&& object, Operand&& key) {
  PyObject* container = object.get();
  PyObject* index = key.get();
  PyObject* found = nullptr;
  if (PyList_CheckExact(container) && PyInt_CheckExact(index)) {
    const long position = PyInt_AS_LONG(index);
    if (position >= 0 && position < PyList_GET_SIZE(container)) {
      found = PyList_GET_ITEM(container, position);
      Py_INCREF(found);
    }
  }
  if (found == nullptr) {
    PyMappingMethods* mapping = Py_TYPE(container)->tp_as_mapping;
    found = mapping != nullptr && mapping->mp_subscript != nullptr
                ? mapping->mp_subscript(container, index)
                : item_detail::sequence_item(container, index);
  }
  object.drop();
  key.drop();
  return require(found);
}

}  // namespace pelorim
