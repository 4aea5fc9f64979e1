// The module namespace as the home of every script variable: stored the moment a value exists,
// read back at every use, with the built-in module behind it.
#pragma once
#include "runtime/borrowed.h"
#include "runtime/context.h"

namespace pelorim {

void store(const Context& context, Borrowed name, Borrowed value);

// The variable from the namespace, else the built-in of that name.
Ref load(const Context& context, Borrowed name);

// The built-in of that name; a NameError when there is none, whatever the lookup raised.
Ref load_builtin(PyObject* builtins, Borrowed name);

}  // namespace pelorim
