#include "runtime/item.h"

#include "runtime/reference.h"

namespace pelorim {

namespace {

Ref fetch_at(PyObject* container, Py_ssize_t index) {
  if (PyList_CheckExact(container)) {
    if (index < PyList_GET_SIZE(container)) return Ref::borrow(PyList_GET_ITEM(container, index));
  } else if (PyTuple_CheckExact(container)) {
    if (index < PyTuple_GET_SIZE(container)) return Ref::borrow(PyTuple_GET_ITEM(container, index));
  } else if (PySequenceMethods* sequence = Py_TYPE(container)->tp_as_sequence;
             sequence != nullptr && sequence->sq_item != nullptr) {
    return require(sequence->sq_item(container, index));
  }
  // The host's own subscript raises the IndexError of a list or tuple that is too short.
  Ref key = require(PyInt_FromSsize_t(index));
  return require(PyObject_GetItem(container, key.get()));
}

// The key as a machine-word index, as the host's sequence subscript converts it.
Py_ssize_t index_of(PyObject* key) {
  Py_ssize_t index = PyNumber_AsSsize_t(key, PyExc_OverflowError);
  if (index == -1 && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();
      raise_error(PyExc_IndexError, "cannot fit '%.200s' into an index-sized integer",
                  Py_TYPE(key)->tp_name);
    }
    throw HostError();
  }
  return index;
}

// The type's sequence item slot as it is now, or null. It is read again after every step that
// can run Python code (the key's __index__, the container's __len__): such code may assign the
// container's __class__ and free the type that an earlier read pointed into.
PySequenceMethods* item_slot_of(PyObject* container) {
  PySequenceMethods* sequence = Py_TYPE(container)->tp_as_sequence;
  return sequence != nullptr && sequence->sq_item != nullptr ? sequence : nullptr;
}

Ref fetch(PyObject* container, PyObject* key) {
  PyTypeObject* type = Py_TYPE(container);
  if (type->tp_as_mapping != nullptr && type->tp_as_mapping->mp_subscript != nullptr) {
    return require(type->tp_as_mapping->mp_subscript(container, key));
  }
  if (item_slot_of(container) == nullptr) {
    raise_error(PyExc_TypeError, "'%.200s' object is not subscriptable", type->tp_name);
  }
  Py_ssize_t index = index_of(key);
  PySequenceMethods* sequence = item_slot_of(container);
  if (sequence != nullptr && index < 0 && sequence->sq_length != nullptr) {
    Py_ssize_t length = sequence->sq_length(container);
    if (length >= 0) {
      index += length;
    } else if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();  // a length too large to report leaves the index as it is
    } else {
      throw HostError();
    }
    sequence = item_slot_of(container);
  }
  if (sequence == nullptr) {
    // The new class has no item access: the host's own error for that case.
    raise_error(PyExc_TypeError, "'%.200s' object does not support indexing",
                Py_TYPE(container)->tp_name);
  }
  return require(sequence->sq_item(container, index));
}

}  // namespace

Ref item_at(Operand&& object, Py_ssize_t index) {
  Ref found = fetch_at(object.get(), index);
  object.drop();
  return found;
}

Ref item(Operand&& object, Operand&& key) {
  Ref found = fetch(object.get(), key.get());
  object.drop();
  key.drop();
  return found;
}

}  // namespace pelorim
