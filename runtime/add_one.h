// The position plus one, as the host's addition gives it.
#pragma once
#include "runtime/borrowed.h"
#include "runtime/context.h"

namespace pelorim {

// The number is dropped once the sum exists, as the interpreter drops its operands.
Ref add_one(const Context& context, Operand&& number);

}  // namespace pelorim
