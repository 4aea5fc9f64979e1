// The module-wide state: one instance per process, kept for the life of the process and never
// destroyed, since the host objects it holds must not be released after the interpreter has
// finalised. The entry point writes it, but for the statement line, which the job records
// through the context it is handed.
#pragma once
#include "job/job.h"
#include "runtime/context.h"
#include "runtime/reference.h"

namespace pelorim {

inline constexpr char kModuleName[] = "pelorim";
inline constexpr char kScriptFile[] = "pelorim.py";    // the module name with the source suffix
inline constexpr char kEntryName[] = "init pelorim";  // the function its traceback entry names

struct ModuleState {
  Ref module;      // the entry point's reference; released by the failure exit
  Ref globals;     // the module namespace
  Ref builtins;    // the __builtin__ module
  Ref empty_tuple;
  Ref empty_string;
  JobNames names;
  JobTexts texts;
  Ref open;        // the built-in open, fetched once
  Ref range;       // the built-in range, fetched once
  Ref one;         // the integer 1
  JobRun run;      // what the job's run keeps to its end
  int error_line = 1;          // the statement line that the failure exit reports
  // The loops' count-down to the next check interval, shared by all of them as the
  // interpreter's ticker is by all its code; at 0 the first step checks, as the ticker starts.
  int ticks = 0;
  bool entry_running = false;  // set while an import attempt runs, to refuse a nested one

  Context context() {
    return Context{globals.get(), builtins.get(), empty_tuple.get(), one.get(),
                   names.import.get(), &ticks};
  }
  JobContext job_context() {
    return JobContext{context(), empty_string.get(), names, texts, open.get(), range.get(),
                      error_line, run};
  }
};

ModuleState& module_state();

// Creates every name and text the job declares, each a byte string of the host hashed right
// away, so that namespace and attribute lookups with it never hash again; throws HostError on
// the first that fails.
void build_constants(JobNames& names, JobTexts& texts);

}  // namespace pelorim
