// Attribute access, as the host's getattr does it.
#pragma once
#include "runtime/borrowed.h"
#include "runtime/host_error.h"

namespace pelorim {

// The object is dropped once its attribute has been fetched, as the interpreter drops it.
inline Ref attribute(Operand&& object, Borrowed name) {
  Ref found = require(PyObject_GetAttr(object.get(), name.get()));
  object.drop();
  return found;
}

}  // namespace pelorim
