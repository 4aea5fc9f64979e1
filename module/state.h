// The module-wide state: one instance per process, written only by the entry point. It is
// never destroyed, since the host objects it holds must not be released after the
// interpreter has finalised.
#pragma once
#include "module/constants.h"
#include "runtime/context.h"

namespace pelorim {

struct ModuleState {
  Ref module;      // the entry point's reference; released by the failure exit
  Ref globals;     // the module namespace
  Ref builtins;    // the __builtin__ module
  Ref empty_tuple;
  Ref empty_string;
  Names names;
  Literals literals;
  Ref open;        // the built-in open, fetched once
  Ref range;       // the built-in range, fetched once
  Ref one;         // the integer 1
  int error_line = 1;  // the statement line that the failure exit reports
  bool entry_running = false;  // set while an import attempt runs, to refuse a nested one

  Context context() const {
    return Context{globals.get(), builtins.get(), empty_tuple.get(), one.get(),
                   names.import.get()};
  }
};

ModuleState& module_state();

}  // namespace pelorim
