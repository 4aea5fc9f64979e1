// Attribute access, as the host's getattr does it.
#pragma once
#include "runtime/borrowed.h"
#include "runtime/host_error.h"

namespace pelorim {

inline Ref attribute(Borrowed object, Borrowed name) {
  return require(PyObject_GetAttr(object.get(), name.get()));
}

}  // namespace pelorim
