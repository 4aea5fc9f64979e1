// An owned reference to a host object. The spelling says which way a pointer goes: `steal`
// takes over a new reference, `borrow` adds a count to a borrowed one. Move-only, so a count
// is never added or dropped by accident.
#pragma once
#include "runtime/host.h"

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

}  // namespace pelorim
