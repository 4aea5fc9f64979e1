// The position plus one, as the host's addition gives it.
#pragma once
#include "runtime/borrowed.h"
#include "runtime/context.h"

namespace pelorim {

Ref add_one(const Context& context, Borrowed number);

}  // namespace pelorim
