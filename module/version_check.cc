/*
 * Cuts both versions to three characters, so that "2.7.18" compares as "2.7", and issues a Python
 * warning on a mismatch.
 */
#include "module/version_check.h"

#include "module/state.h"
#include "runtime/reference.h"

#include <cstdio>

namespace pelorim {

void check_version(const char* host_version) {
  char build[4];
  char host[4];
  std::snprintf(build, sizeof build, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
  std::snprintf(host, sizeof host, "%s", host_version);  // keeps the first three characters
  if (build[0] == host[0] && build[2] == host[2]) return;
  char message[200];
  std::snprintf(message, sizeof message,
                "compiletime version %s of module '%.100s' does not match runtime version %s",
                build, kModuleName, host);
  // A null category means RuntimeWarning; under a filter that turns it into an error the call
  // returns -1, which becomes HostError.
  require_status(PyErr_WarnEx(nullptr, message, 1));
}

}  // namespace pelorim
