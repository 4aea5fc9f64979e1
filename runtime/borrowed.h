// The two ways a service receives a host object.
//
// Borrowed lends an object for the length of a call: made from a Ref (often a temporary,
// which lives until the end of the calling statement) or from a borrowed pointer.
//
// Operand is an operand of an operation that, like the interpreter's evaluation stack, drops
// it as soon as the operation is done with it: a temporary Ref is taken over and released
// there, in the interpreter's order, so that a finalizer runs when it would in Python; an
// object that outlives the statement (a variable's owner, a constant, a cached built-in) is
// only lent.
#pragma once
#include "runtime/ref.h"

#include <utility>

namespace pelorim {

class Borrowed {
 public:
  Borrowed(const Ref& owner) noexcept : object_(owner.get()) {}  // NOLINT: lends implicitly
  Borrowed(PyObject* object) noexcept : object_(object) {}       // NOLINT: lends implicitly
  PyObject* get() const noexcept { return object_; }

 private:
  PyObject* object_;
};

class Operand {
 public:
  Operand(Ref&& temporary) noexcept  // NOLINT: takes over a temporary implicitly
      : object_(std::move(temporary).release()), owned_(true) {}
  Operand(const Ref& owner) noexcept : object_(owner.get()) {}  // NOLINT: lends implicitly
  Operand(PyObject* object) noexcept : object_(object) {}       // NOLINT: lends implicitly
  Operand(const Operand&) = delete;
  Operand& operator=(const Operand&) = delete;
  ~Operand() { drop(); }

  PyObject* get() const noexcept { return object_; }

  // Releases a taken-over temporary now; a lent object is only forgotten.
  void drop() noexcept {
    PyObject* object = object_;
    object_ = nullptr;
    if (owned_) {
      owned_ = false;
      Py_XDECREF(object);
    }
  }

 private:
  PyObject* object_;
  bool owned_ = false;
};

}  // namespace pelorim
