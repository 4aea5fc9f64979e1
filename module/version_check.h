// The comparison of the build's interpreter version with the host's.
#pragma once

namespace pelorim {

// Warns when the host's version text does not begin like the build's "2.7" (first and third
// character compared). Throws HostError only when issuing the warning raises.
void check_version(const char* host_version);

}  // namespace pelorim
