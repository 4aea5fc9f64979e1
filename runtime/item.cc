#include "runtime/item.h"

#include "runtime/host_error.h"

namespace pelorim {

Ref item_at(Borrowed object, Py_ssize_t index) {
  PyObject* container = object.get();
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

namespace {

// The key as a machine-word index, as the host's sequence subscript converts it.
Py_ssize_t index_of(PyObject* key) {
  Py_ssize_t index = PyNumber_AsSsize_t(key, PyExc_OverflowError);
  if (index == -1 && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_IndexError, "cannot fit '%.200s' into an index-sized integer",
                   Py_TYPE(key)->tp_name);
    }
    throw HostError();
  }
  return index;
}

}  // namespace

Ref item(Borrowed object, Borrowed key) {
  PyObject* container = object.get();
  PyTypeObject* type = Py_TYPE(container);
  if (type->tp_as_mapping != nullptr && type->tp_as_mapping->mp_subscript != nullptr) {
    return require(type->tp_as_mapping->mp_subscript(container, key.get()));
  }
  PySequenceMethods* sequence = type->tp_as_sequence;
  if (sequence == nullptr || sequence->sq_item == nullptr) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object is not subscriptable", type->tp_name);
    throw HostError();
  }
  Py_ssize_t index = index_of(key.get());
  if (index < 0 && sequence->sq_length != nullptr) {
    Py_ssize_t length = sequence->sq_length(container);
    if (length >= 0) {
      index += length;
    } else if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();  // a length too large to report leaves the index as it is
    } else {
      throw HostError();
    }
  }
  return require(sequence->sq_item(container, index));
}

}  // namespace pelorim
