// The job's first half, statement lines 1 to 24 and 43: the host modules, the arguments, and
// the rename file read into `name_dict`.
#pragma once
#include "module/state.h"

namespace pelorim {

// False when the rename file does not exist: the missing-file line is printed instead, and
// the job ends there.
bool read_rename_map(ModuleState& state);

}  // namespace pelorim
