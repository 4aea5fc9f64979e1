// The module's only exported symbol, called by the host on `import pelorim`.
#include "module/entry_point.h"
#include "runtime/host.h"

extern "C" __attribute__((visibility("default"))) void initpelorim(void) {
  pelorim::run_entry_point(Py_GetVersion());
}
