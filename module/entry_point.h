// The body of initpelorim: version check, module and constants, the restore job, __test__.
#pragma once

namespace pelorim {

// Returns with the complete module in the host's module table, or with an exception pending.
// `host_version` is the host's version text, which the build's version is compared with.
void run_entry_point(const char* host_version);

}  // namespace pelorim
