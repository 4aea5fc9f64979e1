#include "runtime/item.h"

namespace pelorim::item_detail {

namespace {

// The key as a machine-word index, as the host's sequence subscript converts it; -1 with the
// exception pending when that fails.
Py_ssize_t index_of(PyObject* key) {
  Py_ssize_t index = PyNumber_AsSsize_t(key, PyExc_OverflowError);
  if (index == -1 && PyErr_Occurred() && PyErr_ExceptionMatches(PyExc_OverflowError)) {
    PyErr_Clear();
    PyErr_Format(PyExc_IndexError, "cannot fit '%.200s' into an index-sized integer",
                 Py_TYPE(key)->tp_name);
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

}  // namespace

PyObject* other_item_at(PyObject* container, Py_ssize_t index) {
  // The item slot takes an index from 0 upwards; the host's subscript adds the length to one
  // below 0.
  if (index >= 0 && !PyList_CheckExact(container) && !PyTuple_CheckExact(container)) {
    if (PySequenceMethods* sequence = item_slot_of(container)) {
      return sequence->sq_item(container, index);
    }
  }
  // The host's own subscript raises the IndexError of a list or tuple that is too short.
  PyObject* key = PyInt_FromSsize_t(index);
  if (key == nullptr) return nullptr;
  PyObject* found = PyObject_GetItem(container, key);
  Py_DECREF(key);
  return found;
}

PyObject* sequence_item(PyObject* container, PyObject* key) {
  if (item_slot_of(container) == nullptr) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object is not subscriptable",
                 Py_TYPE(container)->tp_name);
    return nullptr;
  }
  Py_ssize_t index = index_of(key);
  if (index == -1 && PyErr_Occurred()) return nullptr;
  PySequenceMethods* sequence = item_slot_of(container);
  if (sequence != nullptr && index < 0 && sequence->sq_length != nullptr) {
    Py_ssize_t length = sequence->sq_length(container);
    if (length >= 0) {
      index += length;
    } else if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();  // a length too large to report leaves the index as it is
    } else {
      return nullptr;
    }
    sequence = item_slot_of(container);
  }
  if (sequence == nullptr) {
    // The new class has no item access: the host's own error for that case.
    PyErr_Format(PyExc_TypeError, "'%.200s' object does not support indexing",
                 Py_TYPE(container)->tp_name);
    return nullptr;
  }
  return sequence->sq_item(container, index);
}

}  // namespace pelorim::item_detail
