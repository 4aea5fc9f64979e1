// Calls with positional arguments. The callee and its arguments come as one braced list,
// callee first: C++ evaluates a braced list from left to right, as Python evaluates a call.
#pragma once
#include <initializer_list>

#include "runtime/borrowed.h"
#include "runtime/context.h"

namespace pelorim {

Ref call(const Context& context, std::initializer_list<Borrowed> callee_and_arguments);

// Built-ins taking no argument or one object, plain Python functions and bound methods are
// entered directly, without an argument tuple; every other callee goes through
// `call_generic`. Both give the same result, exception and recursion accounting.

// The host's generic dispatch: the callee's call slot with an argument tuple, inside the
// host's recursion accounting.
Ref call_generic(PyObject* callee, PyObject* arguments);

}  // namespace pelorim
