// The rename file is outside input, and the target folder may be open to others: a copy under
// an earlier name must make or replace a plain file of the target folder and nothing else.
// It must not leave the folder, write through a link, land inside a folder, change the other
// names of a hard-linked file, or replace a file of the source folder.
#pragma once
#include "module/state.h"

namespace pelorim {

// The format of the line that refuses the earlier name of the picture `name`, or null when the
// copy may go ahead. The rules are checked in their order, and each host call is made only when
// the calls before it left the answer open: for a free earlier name, one os.path.join and one
// os.path.lexists. os and os.path are read at each use, as every global is; nothing is bound
// in the namespace.
const Ref* earlier_name_refusal(const ModuleState& state);

}  // namespace pelorim
