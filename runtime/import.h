// The import statement: the built-in __import__, fetched afresh, called as the interpreter's
// own import statement calls it.
#pragma once
#include "runtime/borrowed.h"
#include "runtime/context.h"

namespace pelorim {

Ref import_module(const Context& context, Borrowed module_name);

}  // namespace pelorim
