// Calls with positional arguments. The callee and its arguments come as one braced list,
// callee first: C++ evaluates a braced list from left to right, as Python evaluates a call.
#pragma once
#include <initializer_list>

#include "runtime/borrowed.h"
#include "runtime/context.h"

namespace pelorim {

Ref call(const Context& context, std::initializer_list<Borrowed> callee_and_arguments);

// The callee's call slot with an argument tuple, inside the host's recursion accounting.
Ref call_with_tuple(PyObject* callee, PyObject* arguments);

}  // namespace pelorim
