// The rename file is outside input: an earlier name must not lead a copy out of the target
// folder.
#pragma once
#include "module/state.h"

namespace pelorim {

// True when the earlier name of the picture `name` contains the host's path separator (or its
// alternative separator, where the host has one) or is "..". Reads os.sep and os.altsep from
// the host's os module at each check, as every global is read at each use.
bool leaves_target_folder(const ModuleState& state);

}  // namespace pelorim
