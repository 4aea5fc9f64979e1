// References to host objects and the failure of a host call.
//
// Ref owns a reference. The spelling says which way a pointer goes: `steal` takes over a new
// reference, `borrow` adds a count to a borrowed one. Move-only, so a count is never added or
// dropped by accident.
//
// A service receives an object in one of two ways. Borrowed lends it for the length of the
// call: made from a Ref (often a temporary, which lives until the end of the calling statement)
// or from a borrowed pointer. Operand is an operand of an operation that, like the
// interpreter's evaluation stack, drops it as soon as the operation is done with it: a
// temporary Ref is released there, in the interpreter's order, so that a finalizer runs when
// it would in Python; an object that outlives the statement (a variable's owner, a constant, a
// cached built-in) is only lent. An Operand lives only within the statement that makes it.
//
// A failing host call leaves its exception pending and throws HostError, which carries
// nothing: the exception stays with the host, untouched, until the entry point reports it.
#pragma once
#include "runtime/host.h"

#include <utility>

namespace pelorim {

class Ref {
 public:
  Ref() noexcept = default;
  static Ref steal(PyObject* new_reference) noexcept { return Ref(new_reference); }
  static Ref borrow(PyObject* borrowed) noexcept {
    Py_XINCREF(borrowed);
    return Ref(borrowed);
  }

  Ref(Ref&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      PyObject* old = object_;
      object_ = other.object_;
      other.object_ = nullptr;
      Py_XDECREF(old);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(object_); }

  PyObject* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }

  // Hands the reference to a host call that steals it.
  [[nodiscard]] PyObject* release() && noexcept {
    PyObject* object = object_;
    object_ = nullptr;
    return object;
  }
  void reset() noexcept { Py_CLEAR(object_); }

 private:
  explicit Ref(PyObject* object) noexcept : object_(object) {}
  PyObject* object_ = nullptr;
};

static_assert(sizeof(Ref) == sizeof(PyObject*), "a Ref is a bare pointer");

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
  // The temporary lives to the end of the calling statement, so its Ref still releases it when
  // the operation fails before dropping it; Operand itself needs no destructor, which lets the
  // compiler keep a call's operands in registers.
  Operand(Ref&& temporary) noexcept  // NOLINT: takes over a temporary implicitly
      : object_(temporary.get()), temporary_(&temporary) {}
  Operand(const Ref& owner) noexcept : object_(owner.get()) {}  // NOLINT: lends implicitly
  Operand(Borrowed lent) noexcept : object_(lent.get()) {}       // NOLINT: lends implicitly
  Operand(PyObject* object) noexcept : object_(object) {}       // NOLINT: lends implicitly
  Operand(const Operand&) = delete;
  Operand& operator=(const Operand&) = delete;

  PyObject* get() const noexcept { return object_; }

  // Releases a taken-over temporary now; a lent object is only forgotten.
  void drop() noexcept {
    object_ = nullptr;
    if (temporary_ != nullptr) {
      Ref* temporary = temporary_;
      temporary_ = nullptr;
      temporary->reset();
    }
  }

  // A reference of its own, for an operation that releases it itself: a taken-over temporary
  // is handed over, a lent object gets a count.
  [[nodiscard]] PyObject* take() noexcept {
    PyObject* object = object_;
    object_ = nullptr;
    if (temporary_ == nullptr) {
      Py_INCREF(object);
      return object;
    }
    Ref* temporary = temporary_;
    temporary_ = nullptr;
    return std::move(*temporary).release();
  }

 private:
  PyObject* object_;
  Ref* temporary_ = nullptr;
};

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

// The pending exception, taken aside while clean-up code runs host calls of its own, and put
// back by `restore`; dropped if it never is (the clean-up's own exception then stands).
class SetAside {
 public:
  SetAside() noexcept { PyErr_Fetch(&type_, &value_, &traceback_); }
  SetAside(const SetAside&) = delete;
  SetAside& operator=(const SetAside&) = delete;
  ~SetAside() {
    Py_XDECREF(type_);
    Py_XDECREF(value_);
    Py_XDECREF(traceback_);
  }
  void restore() noexcept {
    PyErr_Restore(type_, value_, traceback_);
    type_ = value_ = traceback_ = nullptr;
  }

 private:
  PyObject* type_;
  PyObject* value_;
  PyObject* traceback_;
};

// Raises an exception of the module's own: `kind` with the message that `format` gives (the
// host's PyErr_Format conventions), and throws.
[[noreturn]] void raise_error(PyObject* kind, const char* format, ...);

}  // namespace pelorim
