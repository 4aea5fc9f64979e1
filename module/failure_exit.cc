#include "module/failure_exit.h"

namespace pelorim {

namespace {

// The frame of "init pelorim" at the statement line, with the module namespace as its
// globals. In 2.7 a traceback reads its line from the code object, so the code's first line
// is the statement line too.
Ref statement_frame(const ModuleState& state) {
  Ref file_name = Ref::steal(PyString_FromString(kScriptFile));
  Ref function_name = Ref::steal(PyString_FromString(kEntryName));
  if (!file_name || !function_name) return Ref();
  PyObject* empty = state.empty_tuple.get();
  Ref code = Ref::steal(reinterpret_cast<PyObject*>(
      PyCode_New(0, 0, 0, 0, state.empty_string.get(), empty, empty, empty, empty, empty,
                 file_name.get(), function_name.get(), state.error_line,
                 state.empty_string.get())));
  if (!code) return Ref();
  PyFrameObject* frame = PyFrame_New(PyThreadState_GET(),
                                     reinterpret_cast<PyCodeObject*>(code.get()),
                                     state.globals.get(), nullptr);
  if (frame == nullptr) return Ref();
  frame->f_lineno = state.error_line;
  return Ref::steal(reinterpret_cast<PyObject*>(frame));
}

void add_traceback_entry(const ModuleState& state) {
  PyObject* type;
  PyObject* value;
  PyObject* traceback;
  PyErr_Fetch(&type, &value, &traceback);
  Ref frame = statement_frame(state);
  // Should the entry itself fail to build, the job's own exception still goes to the importer.
  PyErr_Clear();
  PyErr_Restore(type, value, traceback);
  if (frame) PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

}  // namespace

void failure_exit(ModuleState& state) {
  if (state.module) {
    // A host call that failed without saying why still fails the import.
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_SystemError, "error return without exception set");
    }
    if (state.globals) add_traceback_entry(state);
    // The module stays in the host's module table; only the entry point's reference goes.
    // Where the job's callbacks took the module out of that table, the reference is its
    // last: freeing the module clears its namespace, which compares keys and so can run the
    // importer's code. The job's exception is set aside meanwhile, and what that code leaves
    // pending is dropped, so that the importer gets the job's exception.
    SetAside pending;
    state.module.reset();
    PyErr_Clear();
    pending.restore();
    return;
  }
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init pelorim");
}

}  // namespace pelorim
