// A parameter that lends a host object for the length of a call: made from a Ref (often a
// temporary, which lives until the end of the calling statement) or from a borrowed pointer.
#pragma once
#include "runtime/ref.h"

namespace pelorim {

class Borrowed {
 public:
  Borrowed(const Ref& owner) noexcept : object_(owner.get()) {}  // NOLINT: lends implicitly
  Borrowed(PyObject* object) noexcept : object_(object) {}       // NOLINT: lends implicitly
  PyObject* get() const noexcept { return object_; }

 private:
  PyObject* object_;
};

}  // namespace pelorim
