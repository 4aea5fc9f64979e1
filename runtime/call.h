// Calls with positional arguments. The callee and its arguments come as one braced list,
// callee first: C++ evaluates a braced list from left to right, as Python evaluates a call.
// When the callee returns, the arguments are dropped from the last to the first and then the
// callee, as the interpreter pops them, before the statement goes on with the result. A bound
// method is dropped in the interpreter's order for it: the method before the call, since the
// interpreter puts its self in its place; after the call a Python function at once, then the
// arguments and the self; any other function after those, as it goes with its argument tuple.
#pragma once
#include "runtime/context.h"
#include "runtime/reference.h"

#include <cstddef>
#include <utility>

namespace pelorim {

inline constexpr std::size_t kMostArguments = 4;  // the progress line's format takes four

// Calls `owned[0]` with the `count` arguments after it and releases each of them, whose
// references it takes over, in the interpreter's order (above). Built-ins taking no argument or
// one object, plain Python functions and bound methods are entered directly, without an
// argument tuple; every other callee through the host's generic dispatch, as `call_generic`.
// All give the same result, exception and recursion accounting. A new reference, or null with
// the exception pending. Only a call without arguments uses `empty_tuple`, its argument tuple.
PyObject* call_owned(PyObject* const* owned, Py_ssize_t count, PyObject* empty_tuple);

namespace call_detail {

// Whether a built-in function takes this many arguments without an argument tuple: none for
// one taking no argument, one for one taking one object.
[[gnu::always_inline]] inline bool enters_directly(PyObject* builtin, Py_ssize_t count) {
  const int convention =
      PyCFunction_GET_FLAGS(builtin) & ~(METH_CLASS | METH_STATIC | METH_COEXIST);
  return convention == (count == 0 ? METH_NOARGS : count == 1 ? METH_O : -1);
}

// Each path enters its callee inside the same recursion accounting as the host's
// PyObject_Call, and reports a null result without an exception as the host's SystemError.
// The thread state is read once: the callee returns on the thread that called it, holding the
// interpreter lock again if it let it go, so the current thread state is the same again.
template <class Enter>
[[gnu::always_inline]] inline PyObject* accounted(Enter&& enter) {
  PyThreadState* thread = PyThreadState_GET();
  // Py_EnterRecursiveCall and Py_LeaveRecursiveCall, on that thread state.
  if (_Py_MakeRecCheck(thread->recursion_depth) &&
      _Py_CheckRecursiveCall(" while calling a Python object")) {
    return nullptr;
  }
  PyObject* result = enter();
  --thread->recursion_depth;
  if (result == nullptr && !PyErr_Occurred()) {
    PyErr_SetString(PyExc_SystemError, "NULL result without error in PyObject_Call");
  }
  return result;
}

// The host's generic dispatch: the callee's call slot with an argument tuple. A caller that
// knows the slot passes it; otherwise it is read from the callee's type.
[[gnu::always_inline]] inline PyObject* generic(PyObject* callee, PyObject* arguments,
                                                ternaryfunc call_slot = nullptr) {
  if (call_slot == nullptr) call_slot = Py_TYPE(callee)->tp_call;
  // Without a call slot the host raises its own "object is not callable".
  if (call_slot == nullptr) return PyObject_Call(callee, arguments, nullptr);
  return accounted([&] { return call_slot(callee, arguments, nullptr); });
}

// The generic dispatch with the arguments packed into a new tuple, or the empty one. Inline,
// so that at a call site the count is a constant and the packing unrolled.
[[gnu::always_inline]] inline PyObject* call_with_tuple(PyObject* callee,
                                                        PyObject* const* arguments,
                                                        Py_ssize_t count, PyObject* empty_tuple,
                                                        ternaryfunc call_slot = nullptr) {
  if (count == 0) return generic(callee, empty_tuple, call_slot);
  PyObject* tuple = PyTuple_New(count);
  if (tuple == nullptr) return nullptr;
  for (Py_ssize_t index = 0; index < count; ++index) {
    Py_INCREF(arguments[index]);
    PyTuple_SET_ITEM(tuple, index, arguments[index]);
  }
  PyObject* result = generic(callee, tuple, call_slot);
  Py_DECREF(tuple);
  return result;
}

// A built-in with the count known: the one convention that this count can enter directly is
// the only one tested. The arguments come one by one and each path lists them itself.
template <class... Arguments>
[[gnu::always_inline]] inline PyObject* enter_builtin(PyObject* builtin, PyObject* empty_tuple,
                                                      Arguments... arguments) {
  constexpr std::size_t count = sizeof...(Arguments);
  if constexpr (count <= 1) {
    if (enters_directly(builtin, count)) {
      PyObject* const object[] = {arguments..., nullptr};
      return accounted([&] {
        return PyCFunction_GET_FUNCTION(builtin)(PyCFunction_GET_SELF(builtin), object[0]);
      });
    }
  }
  PyObject* const packed[count > 0 ? count : 1] = {arguments...};
  // A built-in's call slot is the host's PyCFunction_Call: the slots of a type written in C
  // cannot be replaced from Python.
  return call_with_tuple(builtin, packed, count, empty_tuple, PyCFunction_Call);
}

// Unrolled, so that at each call site the compiler knows which operands are temporaries: it
// drops those and emits nothing for a lent one.
template <std::size_t Size, std::size_t... Index>
[[gnu::always_inline]] inline void drop_all(Operand (&operands)[Size],
                                            std::index_sequence<Index...>) {
  (operands[Size - 1 - Index].drop(), ...);  // the arguments, last to first
  operands[0].drop();
}

// Whether the callee is a built-in, the job's usual callee, is told apart at the call site.
// Unlikely not, so that the compiler keeps the other path's setup out of a built-in's path.
[[gnu::always_inline]] inline bool is_other_callee(PyObject* callee) {
  return __builtin_expect(!PyCFunction_Check(callee), 0);
}

// Any other callee goes out of line, on references of its own, so that only this path keeps the
// operands in memory. The result, or null with the exception pending.
template <std::size_t Size, std::size_t... Index>
[[gnu::always_inline]] inline PyObject* enter_other(const Context& context,
                                                    Operand (&operands)[Size],
                                                    std::index_sequence<Index...>) {
  PyObject* owned[Size] = {operands[0].take(), operands[Index + 1].take()...};
  // The empty tuple only where it is used: a call site with arguments then does not fetch it.
  return call_owned(owned, Size - 1, Size == 1 ? context.empty_tuple : nullptr);
}

template <std::size_t Size, std::size_t... Index>
[[gnu::always_inline]] inline Ref enter(const Context& context, Operand (&operands)[Size],
                                        std::index_sequence<Index...> order) {
  if (is_other_callee(operands[0].get())) return require(enter_other(context, operands, order));
  PyObject* result =
      enter_builtin(operands[0].get(), context.empty_tuple, operands[Index + 1].get()...);
  // Tested before the drops, next to the null test of the call itself, which the compiler
  // then makes once.
  if (result == nullptr) {
    drop_all(operands, order);
    throw HostError();
  }
  drop_all(operands, order);
  return Ref::steal(result);
}

// The same call, with a failure left to the caller: the result, or null with the exception
// pending.
template <std::size_t Size, std::size_t... Index>
[[gnu::always_inline]] inline PyObject* enter_quietly(const Context& context,
                                                      Operand (&operands)[Size],
                                                      std::index_sequence<Index...> order) {
  if (is_other_callee(operands[0].get())) return enter_other(context, operands, order);
  PyObject* result =
      enter_builtin(operands[0].get(), context.empty_tuple, operands[Index + 1].get()...);
  drop_all(operands, order);
  return result;
}

}  // namespace call_detail

template <std::size_t Size>
[[gnu::always_inline]] inline Ref call(const Context& context,
                                       Operand (&&callee_and_arguments)[Size]) {
  static_assert(Size >= 1 && Size - 1 <= kMostArguments, "a callee and at most four arguments");
  return call_detail::enter(context, callee_and_arguments, std::make_index_sequence<Size - 1>());
}

// `call` for a statement that answers some failures itself: a failing callee gives an empty
// Ref with its exception pending instead of throwing.
template <std::size_t Size>
[[gnu::always_inline]] inline Ref attempt(const Context& context,
                                          Operand (&&callee_and_arguments)[Size]) {
  static_assert(Size >= 1 && Size - 1 <= kMostArguments, "a callee and at most four arguments");
  constexpr auto order = std::make_index_sequence<Size - 1>();
  PyObject* result = call_detail::enter_quietly(context, callee_and_arguments, order);
  return Ref::steal(result);
}

// The host's generic dispatch on its own: the callee's call slot with an argument tuple,
// inside the host's recursion accounting. The unit tests compare each direct path with it.
Ref call_generic(PyObject* callee, PyObject* arguments);

}  // namespace pelorim
