#include "module/entry_point.h"

#include "job/job.h"
#include "module/failure_exit.h"
#include "module/state.h"
#include "module/version_check.h"
#include "runtime/namespace.h"
#include "runtime/reference.h"

#include <utility>

namespace pelorim {

namespace {

PyMethodDef no_functions[] = {{nullptr, nullptr, 0, nullptr}};

void initialise(ModuleState& state, const char* host_version) {
  state.error_line = 1;
  check_version(host_version);
  state.empty_tuple = require(PyTuple_New(0));
  state.empty_string = require(PyString_FromString(""));
  state.module = require_borrowed(
      Py_InitModule4(kModuleName, no_functions, nullptr, nullptr, PYTHON_API_VERSION));
  state.globals = require_borrowed(PyModule_GetDict(state.module.get()));
  state.builtins = require_borrowed(PyImport_AddModule("__builtin__"));
  require_status(PyDict_SetItemString(state.globals.get(), "__builtins__", state.builtins.get()));
  build_constants(state.names, state.texts);
  state.one = require(PyInt_FromLong(1));
  // A missing built-in is reported at the statement that would use it.
  state.error_line = 16;
  state.open = load_builtin(state.builtins.get(), state.names.open);
  state.error_line = 30;
  state.range = load_builtin(state.builtins.get(), state.names.range);
}

}  // namespace

void run_entry_point(const char* host_version) {
  ModuleState& state = module_state();
  // Python code that runs during the job (a write of sys.stdout, a replaced os.path.join) can
  // import the module again, or reload it. A second job there would replace the state that
  // the running one is using, so the nested import fails instead and the job goes on.
  if (state.entry_running) {
    PyErr_SetString(PyExc_ImportError, "the pelorim job is already running");
    return;
  }
  // A new import attempt replaces what an earlier one left. What it drops may run Python code
  // that imports the module, so the attempt counts as running before the old state goes.
  ModuleState earlier = std::exchange(state, ModuleState());
  state.entry_running = true;
  earlier = ModuleState();
  try {
    initialise(state, host_version);
    run_restore_job(state.job_context());
    state.error_line = 1;
    Ref test = require(PyDict_New());
    require_status(PyDict_SetItem(state.globals.get(), state.names.test.get(), test.get()));
  } catch (const HostError&) {
    failure_exit(state);
  }
  state.entry_running = false;
}

}  // namespace pelorim
