/*
 * Checks that calls made through `call` and `attempt` behave as the interpreter's own do, in their
 * arguments, exceptions, recursion limit and release of temporaries. Callees are written as Python
 * snippets, and each test fetches them by name from the namespace the snippet leaves. The first
 * group makes single calls and looks at the result or the pending exception. The second runs one
 * table of callees and arguments through `call` and through `call_generic`, and compares the two
 * outcomes as text. Tests that move the thread's recursion counter have to put it back before they
 * go on to other work.
 */
#include "runtime/call.h"

#include "runtime/object.h"
#include "tests/unit/host_fixture.h"

#include <functional>
#include <vector>

namespace pelorim::testing {
namespace {

using CallTest = HostTest;

// A C function that returns null is required to have set an exception. This one sets none, which
// is the state that NullWithoutErrorIsASystemError needs.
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
  // Pointers are compared, not values: the callee has to receive the very objects that were
  // passed, in their order.
  EXPECT_EQ(PyTuple_GET_ITEM(both.get(), 0), a.get());
  EXPECT_EQ(PyTuple_GET_ITEM(both.get(), 1), b.get());
}

// The callee formats its argument into the message, so the expected text shows both that the
// argument arrived and that the exception was still pending after the throw.
TEST_F(CallTest, ACalleesExceptionPassesThrough) {
  Ref code = run_python("def fail(x): raise ValueError('bad %s' % x)\n");
  Ref argument = require(PyString_FromString("picture"));
  EXPECT_THROW(call(context_, {value_of(code, "fail"), argument}), HostError);
  expect_pending("ValueError", "bad picture");
}

TEST_F(CallTest, AnAttemptLeavesAFailureToItsCaller) {
  Ref code = run_python("def fail(text): raise OSError(2, text)\ndef echo(text): return text\n");
  Ref text = require(PyString_FromString("gone"));
  Ref failed = attempt(context_, {value_of(code, "fail"), text});
  // Here the failure is an empty Ref instead of a HostError, and the OSError stays pending for the
  // caller to deal with.
  EXPECT_FALSE(failed);
  expect_pending("OSError", "[Errno 2] gone");
  Ref echoed = attempt(context_, {value_of(code, "echo"), text});
  EXPECT_EQ(echoed.get(), text.get());
}

TEST_F(CallTest, ANonCallableGetsTheHostsOwnError) {
  Ref number = require(PyInt_FromLong(3));
  EXPECT_THROW(call(context_, {number}), HostError);
  expect_pending("TypeError", "'int' object is not callable");
}

TEST_F(CallTest, NullWithoutErrorIsASystemError) {
  // The function object keeps a pointer to the method definition instead of copying it, so the
  // definition has to outlive it; static storage sees to that. The null self does no harm, as the
  // function ignores its parameters.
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
  // With the counter already at the limit, the next level entered would go one past it, so the
  // call is refused without any real recursion.
  thread->recursion_depth = limit;
  EXPECT_THROW(call(context_, {ok}), HostError);
  // Put back before the pending exception is examined, so that host calls made from here on are
  // not refused as well.
  thread->recursion_depth = depth;
  expect_pending("RuntimeError", "maximum recursion depth exceeded while calling a Python object");
  call(context_, {ok});
  // A call that completes has to give back every level it entered.
  EXPECT_EQ(thread->recursion_depth, depth);
}

// Finalizers show when a call releases its callee and its arguments, all temporaries of the
// statement. For each kind of callee a call and an attempt release them as the interpreter's
// own call does: `interpreted` makes the same call in Python and records the same releases.
TEST_F(CallTest, TemporariesAreReleasedInTheInterpretersOrderForEachCallee) {
  // A Noted object appends its text to `released` when its last reference goes, so the list
  // records the order of release. A plain function has no finalizer of its own; the Noted in its
  // `marker` attribute dies with it and speaks for it. `interpreted` returns a copy of the list,
  // because the list itself is emptied and filled again by the runs that follow.
  Ref code = run_python(
      "import types\n"
      "released = []\n"
      "class Noted(object):\n"
      "    def __init__(self, text): self.text = text\n"
      "    def __del__(self): released.append(self.text)\n"
      "class Calling(Noted):\n"
      "    def __call__(self, *arguments): return len(arguments)\n"
      "def function():\n"
      "    def counting(*arguments): return len(arguments)\n"
      "    counting.marker = Noted('function')\n"
      "    return counting\n"
      "def bound(function, self_name='self'): return types.MethodType(function, Noted(self_name))\n"
      "CALLEES = {\n"
      "    'function': function,\n"
      "    'callable': lambda: Calling('function'),\n"
      "    'bound function': lambda: bound(function()),\n"
      "    'bound callable': lambda: bound(Calling('function')),\n"
      "    'bound method': lambda: bound(bound(function(), 'inner self')),\n"
      "    'bound built-in': lambda: bound(len),\n"  // fails: len takes one argument, not three
      "}\n"
      "def make(kind): return CALLEES[kind]()\n"
      "def interpreted(kind):\n"
      "    del released[:]\n"
      "    try:\n"
      "        make(kind)(Noted('first'), Noted('second'))\n"
      "    except TypeError:\n"
      "        released.append('failed')\n"
      "    return released[:]\n");
  Ref make = value_of(code, "make");
  Ref noted = value_of(code, "Noted");
  Ref released = value_of(code, "released");
  Ref first = require(PyString_FromString("first"));
  Ref second = require(PyString_FromString("second"));
  for (const char* kind : {"function", "callable", "bound function", "bound callable",
                           "bound method", "bound built-in"}) {
    Ref kind_name = require(PyString_FromString(kind));
    // The interpreter's own record is the expected value, taken anew for each kind, so no order of
    // release is written down here.
    const std::string expected =
        outcome([&] { return call(context_, {value_of(code, "interpreted"), kind_name}); });
    // Empties the list, makes one call and returns the record as text. `call_succeeds` has to
    // destroy its temporaries before it returns: 'failed' then comes after their releases, as it
    // does from the except clause in `interpreted`.
    auto released_by = [&](const std::function<bool()>& call_succeeds) {
      // A null replacement deletes the slice, here the whole list. The list object stays the same
      // one, which matters because the finalizers append to it.
      require_status(PyList_SetSlice(released.get(), 0, PyList_GET_SIZE(released.get()), nullptr));
      if (!call_succeeds()) {
        // Only a TypeError is accepted, as in `interpreted`. It is cleared so that the host calls
        // below do not run with an exception pending.
        EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_TypeError)) << kind;
        PyErr_Clear();
        Ref failed = require(PyString_FromString("failed"));
        require_status(PyList_Append(released.get(), failed.get()));
      }
      // The end index is clamped to the list's length, so this copies the whole list.
      return outcome([&] { return require(PyList_GetSlice(released.get(), 0, PY_SSIZE_T_MAX)); });
    };
    EXPECT_EQ(released_by([&] {
                try {
                  // A braced list is evaluated from left to right, so the callee is made before
                  // the first and the second argument, as in Python. Each is a temporary that this
                  // statement alone owns, so the moment its finalizer runs depends on the call.
                  call(context_, {call(context_, {make, kind_name}), call(context_, {noted, first}),
                                  call(context_, {noted, second})});
                  return true;
                } catch (const HostError&) {
                  return false;
                }
              }),
              expected)
        << kind << " called";
    // `attempt` reports a failure as an empty Ref, so no try block is needed. The result and the
    // temporaries are gone once the return expression is complete.
    EXPECT_EQ(released_by([&] {
                return static_cast<bool>(attempt(context_, {call(context_, {make, kind_name}),
                                                            call(context_, {noted, first}),
                                                            call(context_, {noted, second})}));
              }),
              expected)
        << kind << " attempted";
  }
}

// The direct call paths and the host's generic dispatch must not be told apart: same result,
// same exception, same recursion depth at which a call is refused.
class CallPathsTest : public HostTest {
 protected:
  // Puts callees and arguments into one namespace, so that both paths work on the same objects.
  // The callees differ in how they are called: Python functions with and without defaults, a
  // closure, built-ins of several argument conventions, bound and unbound methods, and an integer
  // that cannot be called.
  void SetUp() override {
    HostTest::SetUp();
    objects_ = run_python(
        "import types\n"
        "class Picture(object):\n"
        "    def __init__(self, name): self.name = name\n"
        "    def renamed(self, prefix='old '): return prefix + self.name\n"
        "    def broken(self): raise ValueError('broken ' + self.name)\n"
        "def pair(a, b=2): return (a, b)\n"
        "def four(a, b, c, d='d'): return (a, b, c, d)\n"
        "def outer():\n"
        "    seen = 'closure'\n"
        "    def inner(x): return (seen, x)\n"
        "    return inner\n"
        "def fails(x): raise KeyError(x)\n"
        "def recurses(x): return recurses(x)\n"
        "upper = 'abc'.upper\n"              // a built-in without arguments
        "has_key = {'a': 1}.has_key\n"       // a built-in taking one object
        "length = len\n"
        "endswith = 'a.jpg'.endswith\n"      // a built-in taking an argument tuple
        "line = '{}/{} {} -> {}'.format\n"   // the job's format, with three and four arguments
        "inner = outer()\n"
        "renamed = Picture('beach').renamed\n"
        "picture_four = types.MethodType(four, 'self')\n"
        "broken = Picture('beach').broken\n"
        "unbound = Picture.renamed\n"
        "picture = Picture('x')\n"
        "one = 1\n"
        "text = 'a'\n"
        "suffix = '.jpg'\n"
        "unhashable = []\n");
  }

  Ref get(const char* variable) { return value_of(objects_, variable); }

  // Makes the call with a braced list, whose length is fixed in the source; hence one case for
  // each count. The default case stands for exactly four arguments, the longest list in kCases, so
  // a longer entry there needs a case of its own here.
  std::string direct(const char* callee, const std::vector<const char*>& arguments) {
    return outcome([&] {
      Ref function = get(callee);
      std::vector<Ref> values;
      for (const char* argument : arguments) values.push_back(get(argument));
      switch (values.size()) {
        case 0: return call(context_, {function});
        case 1: return call(context_, {function, values[0]});
        case 2: return call(context_, {function, values[0], values[1]});
        case 3: return call(context_, {function, values[0], values[1], values[2]});
        default: return call(context_, {function, values[0], values[1], values[2], values[3]});
      }
    });
  }

  // Makes the same call from a real argument tuple. The lookups happen inside `outcome` here as in
  // `direct`, so the two strings can be compared directly.
  std::string generic(const char* callee, const std::vector<const char*>& arguments) {
    return outcome([&] {
      Ref tuple = require(PyTuple_New(static_cast<Py_ssize_t>(arguments.size())));
      for (size_t index = 0; index < arguments.size(); ++index) {
        Ref value = get(arguments[index]);
        // PyTuple_SET_ITEM steals the reference, so the Ref has to give it up; otherwise the
        // object would be released twice. Slots not yet filled are null, which the tuple's own
        // clean-up accepts if a lookup throws halfway.
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(index), std::move(value).release());
      }
      return call_generic(get(callee).get(), tuple.get());
    });
  }

  Ref objects_;
};

// Both fields hold names of variables from SetUp, not values: {"pair", {"one", "text"}} stands for
// pair(1, 'a').
struct Case {
  const char* callee;
  std::vector<const char*> arguments;
};

// No outcome is listed, because the generic path supplies it. For example, `four` with "one",
// "text" and "suffix" is four(1, 'a', '.jpg') and gives (1, 'a', '.jpg', 'd').
const std::vector<Case> kCases = {
    {"upper", {}},                 {"upper", {"one"}},      // wrong count: the host's error
    {"has_key", {"text"}},         {"has_key", {"unhashable"}},
    {"length", {"text"}},          {"length", {}},
    {"endswith", {"suffix"}},      {"pair", {"one"}},
    {"pair", {"one", "text"}},     {"pair", {}},
    {"inner", {"one"}},            {"fails", {"text"}},
    {"renamed", {}},               {"renamed", {"text"}},
    {"broken", {}},                {"unbound", {"picture"}},
    {"unbound", {}},               {"one", {}},             // not callable
    {"line", {"one", "one", "text"}},                        // format: too few for its fields
    {"line", {"one", "one", "text", "suffix"}},
    {"four", {"one", "text", "suffix"}},                     // a default filled in
    {"four", {"one", "text", "suffix", "one"}},
    {"picture_four", {"one", "text", "suffix"}},             // a method: the self makes four
    {"picture_four", {"one", "text", "suffix", "one"}},      // ... and five: too many
};

TEST_F(CallPathsTest, DirectPathsGiveTheGenericResultOrException) {
  for (const Case& c : kCases) {
    EXPECT_EQ(direct(c.callee, c.arguments), generic(c.callee, c.arguments)) << c.callee;
  }
  // The loop would also pass if both paths were wrong in the same way, so two results are compared
  // with literals: the default prefix 'old ' joined to 'beach', and the closure's `seen` beside
  // the argument.
  EXPECT_EQ(direct("renamed", {}), "'old beach'");
  EXPECT_EQ(direct("inner", {"one"}), "('closure', 1)");
}

TEST_F(CallPathsTest, DirectPathsAreRefusedAtTheSameRecursionDepth) {
  PyThreadState* thread = PyThreadState_GET();
  const int depth = thread->recursion_depth;
  const int limit = Py_GetRecursionLimit();
  for (const Case& c : kCases) {
    // Headroom is the number of levels left below the limit. At 0 the first level entered is
    // refused, at 1 the second, and so on, so a path that entered more or fewer levels than the
    // other would fail at a different step.
    for (int headroom = 0; headroom <= 4; ++headroom) {
      thread->recursion_depth = limit - headroom;
      const std::string fast = direct(c.callee, c.arguments);
      // Also makes sure that the generic call below starts from the same depth as the direct one
      // did.
      EXPECT_EQ(thread->recursion_depth, limit - headroom) << c.callee;
      const std::string slow = generic(c.callee, c.arguments);
      EXPECT_EQ(fast, slow) << c.callee << " with headroom " << headroom;
    }
  }
  // The last check recurses for real and needs the true depth back.
  thread->recursion_depth = depth;
  // The message lacks the words "while calling a Python object" because `recurses` calls itself
  // inside the interpreter loop, where entering the next frame is what fails.
  EXPECT_EQ(direct("recurses", {"one"}),
            "raised RuntimeError: maximum recursion depth exceeded");
}

}  // namespace
}  // namespace pelorim::testing
