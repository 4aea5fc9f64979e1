// The restore job: the module's top-level statements, run once while it is imported.
#pragma once
#include "module/state.h"

namespace pelorim {

// Reads the arguments and the rename file, then restores the pictures. Each statement first
// records its statement line in `state.error_line`; a failing one throws HostError.
void run_restore_job(ModuleState& state);

}  // namespace pelorim
