#include "runtime/call.h"

#include "runtime/attribute.h"
#include "tests/unit/host_fixture.h"

namespace pelorim::testing {
namespace {

using CallTest = HostTest;

PyObject* null_without_error(PyObject*, PyObject*) { return nullptr; }
PyMethodDef null_without_error_def = {"null_without_error", null_without_error, METH_VARARGS,
                                      nullptr};

TEST_F(CallTest, PassesArgumentsInOrderAndNoneAsTheEmptyTuple) {
  Ref code = run_python("def record(*args): return args\n");
  Ref record = value_of(code, "record");
  Ref none = call(context_, {record});
  EXPECT_EQ(PyTuple_GET_SIZE(none.get()), 0);
  Ref a = require(PyInt_FromLong(1));
  Ref b = require(PyString_FromString("b"));
  Ref both = call(context_, {record, a, b});
  ASSERT_EQ(PyTuple_GET_SIZE(both.get()), 2);
  EXPECT_EQ(PyTuple_GET_ITEM(both.get(), 0), a.get());
  EXPECT_EQ(PyTuple_GET_ITEM(both.get(), 1), b.get());
}

TEST_F(CallTest, ACalleesExceptionPassesThrough) {
  Ref code = run_python("def fail(x): raise ValueError('bad %s' % x)\n");
  Ref argument = require(PyString_FromString("picture"));
  EXPECT_THROW(call(context_, {value_of(code, "fail"), argument}), HostError);
  expect_pending("ValueError", "bad picture");
}

TEST_F(CallTest, ANonCallableGetsTheHostsOwnError) {
  Ref number = require(PyInt_FromLong(3));
  EXPECT_THROW(call(context_, {number}), HostError);
  expect_pending("TypeError", "'int' object is not callable");
}

TEST_F(CallTest, NullWithoutErrorIsASystemError) {
  Ref function = require(PyCFunction_New(&null_without_error_def, nullptr));
  EXPECT_THROW(call(context_, {function}), HostError);
  expect_pending("SystemError", "NULL result without error in PyObject_Call");
}

TEST_F(CallTest, EnteringACallBeyondTheRecursionLimitFailsAndKeepsTheDepth) {
  Ref code = run_python("def ok(): return 1\n");
  Ref ok = value_of(code, "ok");
  PyThreadState* thread = PyThreadState_GET();
  const int depth = thread->recursion_depth;
  const int limit = Py_GetRecursionLimit();
  thread->recursion_depth = limit;
  EXPECT_THROW(call(context_, {ok}), HostError);
  thread->recursion_depth = depth;
  expect_pending("RuntimeError", "maximum recursion depth exceeded while calling a Python object");
  call(context_, {ok});
  EXPECT_EQ(thread->recursion_depth, depth);
}

TEST_F(CallTest, AttributeAccessIsTheHostsGetattr) {
  Ref text = require(PyString_FromString("a b"));
  Ref split = attribute(text, name("split"));
  Ref parts = call(context_, {split});
  EXPECT_EQ(PyList_GET_SIZE(parts.get()), 2);
  EXPECT_THROW(attribute(text, name("no_such_method")), HostError);
  expect_pending("AttributeError", "'str' object has no attribute 'no_such_method'");
}

}  // namespace
}  // namespace pelorim::testing
