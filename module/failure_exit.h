// The single way out of a failed import: the pending exception stays as it is and gains one
// traceback entry naming "init pelorim" at the failing statement's line.
#pragma once
#include "module/state.h"

namespace pelorim {

void failure_exit(ModuleState& state);

}  // namespace pelorim
