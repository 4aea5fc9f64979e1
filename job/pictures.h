// The job's second half, statement lines 26 to 40: the pictures of the source folder listed,
// copied under their earlier names and reported.
#pragma once
#include "module/state.h"

namespace pelorim {

void restore_pictures(ModuleState& state);

}  // namespace pelorim
