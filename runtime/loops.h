// The loops of for statements and list comprehensions.
#pragma once
#include "runtime/reference.h"
#include "runtime/namespace.h"

namespace pelorim {

// Runs the Python handler of a signal that arrived since the last step, as the interpreter's
// own loop does between instructions: no Python code runs inside these loops, so without it
// Ctrl-C would wait for the job's next call into Python. A handler that raises
// (KeyboardInterrupt) fails the statement of the step.
[[gnu::always_inline]] inline void answer_signals() {
  if (PyErr_CheckSignals() < 0) throw HostError();
}

// Runs `body` once per element of `iterable`, each time after storing the element under
// `variable` (the body reads it back from the namespace). Each step answers the signals first.
// Exact lists and tuples are walked by position with their size read anew at every step, so a
// list the body lengthens is followed to its new end; anything else goes through its iterator,
// and only the iterator is held.
template <class Body>
void for_each(const Context& context, Borrowed variable, Ref iterable, Body&& body) {
  PyObject* sequence = iterable.get();
  // One loop for each, so that a step reads its element without testing the type again.
  if (PyList_CheckExact(sequence)) {
    for (Py_ssize_t position = 0; answer_signals(), position < PyList_GET_SIZE(sequence);
         ++position) {
      store(context, variable, PyList_GET_ITEM(sequence, position));
      body();
    }
    return;
  }
  if (PyTuple_CheckExact(sequence)) {
    for (Py_ssize_t position = 0; answer_signals(), position < PyTuple_GET_SIZE(sequence);
         ++position) {
      store(context, variable, PyTuple_GET_ITEM(sequence, position));
      body();
    }
    return;
  }
  PyObject* made = PyObject_GetIter(sequence);
  // The interpreter drops the iterable as soon as it asked for the iterator, made or not.
  iterable.reset();
  Ref iterator = require(made);
  for (;;) {
    answer_signals();
    // PyIter_Next ends quietly on StopIteration and its subclasses, as the host's loops do.
    Ref element = Ref::steal(PyIter_Next(iterator.get()));
    if (!element) {
      if (PyErr_Occurred()) throw HostError();
      return;
    }
    store(context, variable, element);
    element.reset();
    body();
  }
}

// The list a comprehension builds.
inline Ref new_list() { return require(PyList_New(0)); }

// Appends into the list's spare capacity when there is some, else through the host.
inline void append(Borrowed list, Borrowed element) {
  auto* building = reinterpret_cast<PyListObject*>(list.get());
  const Py_ssize_t size = Py_SIZE(building);
  if (size < building->allocated) {
    Py_INCREF(element.get());
    PyList_SET_ITEM(building, size, element.get());
    Py_SIZE(building) = size + 1;
    return;
  }
  require_status(PyList_Append(list.get(), element.get()));
}

}  // namespace pelorim
