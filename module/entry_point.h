// The body of initpelorim: version check, module and constants, the restore job, __test__.
#pragma once

namespace pelorim {

// Returns with the complete module in the host's module table, or with an exception pending.
void run_entry_point();

}  // namespace pelorim
