// Calls with positional arguments. The callee and its arguments come as one braced list,
// callee first: C++ evaluates a braced list from left to right, as Python evaluates a call.
// When the callee returns, the arguments are dropped from the last to the first and then the
// callee, as the interpreter pops them, before the statement goes on with the result.
#pragma once
#include "runtime/context.h"
#include "runtime/reference.h"

#include <cstddef>

namespace pelorim {

inline constexpr std::size_t kMostArguments = 4;  // the progress line's format takes four

// Built-ins taking no argument or one object, plain Python functions and bound methods are
// entered directly, without an argument tuple; every other callee goes through the host's
// generic dispatch. Both give the same result, exception and recursion accounting.
Ref call_listed(const Context& context, Operand* callee_and_arguments, std::size_t size);

template <std::size_t Size>
Ref call(const Context& context, Operand (&&callee_and_arguments)[Size]) {
  static_assert(Size >= 1 && Size - 1 <= kMostArguments, "a callee and at most four arguments");
  return call_listed(context, callee_and_arguments, Size);
}

// The host's generic dispatch on its own: the callee's call slot with an argument tuple,
// inside the host's recursion accounting. The unit tests compare each direct path with it.
Ref call_generic(PyObject* callee, PyObject* arguments);

}  // namespace pelorim
