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

// What the interpreter's loop does at its check interval, when its ticker runs out: where
// threads exist, the pending calls, then the lock handed to the other threads and taken back,
// and an exception one of them sent this thread (PyThreadState_SetAsyncExc) raised. Without it
// no other thread would run until the job next calls Python code, which the loops of lines 20,
// 23 and 27 do not on the host's own strings. Out of line: it runs once per check interval.
[[gnu::cold, gnu::noinline]] inline void reach_check_interval(int& ticks) {
  // Read at each reset, so that a new sys.setcheckinterval() counts from the next interval.
  ticks = _Py_CheckInterval;
  if (!PyEval_ThreadsInitialized()) return;
  if (Py_MakePendingCalls() < 0) throw HostError();
  PyThreadState* thread = PyEval_SaveThread();
  // Other threads run here, and may change anything the next step reads.
  PyEval_RestoreThread(thread);
  if (PyObject* sent = thread->async_exc) {
    thread->async_exc = nullptr;
    PyErr_SetNone(sent);
    Py_DECREF(sent);
    throw HostError();
  }
}

// The start of each step, before it reads its element: the count-down to the check interval,
// then the signals. No step is cut by another thread: it runs only here, where the step reads
// everything it uses afresh.
[[gnu::always_inline]] inline void begin_step(const Context& context) {
  if (--*context.ticks < 0) reach_check_interval(*context.ticks);
  answer_signals();
}

// Runs `body` once per element of `iterable`, each time after storing the element under
// `variable` (the body reads it back from the namespace). Each step begins with the count-down
// and the signals (begin_step).
// Exact lists and tuples are walked by position with their size read anew at every step, so a
// list the body lengthens is followed to its new end; anything else goes through its iterator,
// and only the iterator is held.
template <class Body>
void for_each(const Context& context, Borrowed variable, Ref iterable, Body&& body) {
  PyObject* sequence = iterable.get();
  // One loop for each, so that a step reads its element without testing the type again.
  if (PyList_CheckExact(sequence)) {
    for (Py_ssize_t position = 0; begin_step(context), position < PyList_GET_SIZE(sequence);
         ++position) {
      store(context, variable, PyList_GET_ITEM(sequence, position));
      body();
    }
    return;
  }
  if (PyTuple_CheckExact(sequence)) {
    for (Py_ssize_t position = 0; begin_step(context), position < PyTuple_GET_SIZE(sequence);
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
    begin_step(context);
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
