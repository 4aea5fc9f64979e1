// A failing host call leaves its exception pending and throws HostError, which carries
// nothing: the exception stays with the host, untouched, until the entry point reports it.
#pragma once
#include "runtime/ref.h"

namespace pelorim {

class HostError {};

// Takes over a new reference from a host call, or throws when the call failed.
inline Ref require(PyObject* new_reference) {
  if (new_reference == nullptr) throw HostError();
  return Ref::steal(new_reference);
}

// Adds a count to a borrowed reference from a host call, or throws when the call failed.
inline Ref require_borrowed(PyObject* borrowed) {
  if (borrowed == nullptr) throw HostError();
  return Ref::borrow(borrowed);
}

// Checks a host call's status or count, where a negative value marks a failure.
template <class Integer>
Integer require_status(Integer status) {
  if (status < 0) throw HostError();
  return status;
}

}  // namespace pelorim
