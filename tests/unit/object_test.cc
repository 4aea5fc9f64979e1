/*
 * Checks the attribute, truth, comparison and add-one helpers against both written-out results and
 * the host's own operations. Each test builds its operands by running a few lines of Python and
 * fetches them from the resulting namespace, which keeps them alive. Failures are checked in two
 * steps: the helper must throw HostError, then expect_pending matches the Python exception left
 * behind and clears it, as the fixture requires nothing pending at the end of a test.
 */
#include "runtime/object.h"

#include "runtime/call.h"
#include "tests/unit/host_fixture.h"

#include <climits>

namespace pelorim::testing {
namespace {

using ObjectTest = HostTest;

// Compares by repr because 42 and 42L are equal in Python, while their reprs show whether the sum
// is an int or a long. The fetched value is a temporary, so add_one takes the path that releases
// its operand early.
std::string repr_of_sum(const Context& context, const Ref& objects, const char* variable) {
  Ref sum = add_one(context, value_of(objects, variable));
  Ref text = require(PyObject_Repr(sum.get()));
  return PyString_AsString(text.get());
}

// The largest integer must grow into a long. Its expected text is computed in unsigned long, since
// LONG_MAX + 1 would overflow a signed long; with 64 bits it is 9223372036854775808L.
TEST_F(ObjectTest, AddingOneGivesWhatTheHostsAdditionGives) {
  Ref objects = run_python(
      "import sys\n"
      "class Counting(int):\n"
      "    def __add__(self, other): return 'own add'\n"
      "small = 41\n"
      "largest = sys.maxint\n"
      "negative = -1\n"
      "big = 2 ** 64\n"
      "small_long = 41L\n"
      "negative_long = -1L\n"
      "largest_long = long(sys.maxint)\n"
      "real = 1.5\n"
      "flag = True\n"
      "counting = Counting(3)\n");
  const struct {
    const char* variable;
    std::string expected;
  } cases[] = {
      {"small", "42"},
      {"largest", std::to_string(static_cast<unsigned long>(LONG_MAX) + 1) + "L"},
      {"negative", "0"},
      {"big", "18446744073709551617L"},
      {"small_long", "42L"},
      {"negative_long", "0L"},
      {"largest_long", std::to_string(static_cast<unsigned long>(LONG_MAX) + 1) + "L"},
      {"real", "2.5"},
      {"flag", "2"},                // a bool is not exactly an int: the host's addition
      {"counting", "'own add'"},    // an int subclass keeps its own __add__
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repr_of_sum(context_, objects, c.variable), c.expected) << c.variable;
  }
}

TEST_F(ObjectTest, AddingOneToAStringIsTheHostsTypeError) {
  Ref text = require(PyString_FromString("1"));
  EXPECT_THROW(add_one(context_, text), HostError);
  expect_pending("TypeError", "cannot concatenate 'str' and 'int' objects");
}

TEST_F(ObjectTest, TruthOfConstantsAndObjects) {
  Ref objects = run_python(
      "class Failing(object):\n"
      "    def __nonzero__(self): raise ValueError('no truth')\n"
      "empty = ''\n"
      "full = [0]\n"
      "failing = Failing()\n");
  EXPECT_TRUE(is_true(Py_True));
  EXPECT_FALSE(is_true(Py_False));
  EXPECT_FALSE(is_true(Py_None));
  EXPECT_FALSE(is_true(value_of(objects, "empty")));
  // A list's truth is its length, so [0] is true although its one element is false.
  EXPECT_TRUE(is_true(value_of(objects, "full")));
  EXPECT_THROW(is_true(value_of(objects, "failing")), HostError);
  expect_pending("ValueError", "no truth");
}

TEST_F(ObjectTest, ComparisonsAnswerAsTheHostsOperatorsAndPassFailuresOn) {
  Ref objects = run_python(
      "class Failing(object):\n"
      "    def __eq__(self, other): raise ValueError('no answer')\n"
      "one = 1\n"
      "two = 2L\n"
      "failing = Failing()\n");
  // Both sides are the same object, which the host's rich comparison takes as equal without
  // calling `__eq__`; the failing case below therefore needs two different objects to reach its
  // `__eq__`.
  EXPECT_TRUE(equals(value_of(objects, "one"), value_of(objects, "one")));
  EXPECT_FALSE(equals(value_of(objects, "one"), value_of(objects, "two")));
  EXPECT_TRUE(compare(value_of(objects, "two"), value_of(objects, "one"), Py_GE));
  EXPECT_FALSE(compare(value_of(objects, "one"), value_of(objects, "two"), Py_GE));
  EXPECT_THROW(equals(value_of(objects, "failing"), value_of(objects, "one")), HostError);
  expect_pending("ValueError", "no answer");
}

// Adding one takes shortcuts for exact integers, longs and floats; each must agree with the
// host's addition, subclasses and limits included.
TEST_F(ObjectTest, AddingOneAgreesWithTheHostsAddition) {
  Ref objects = run_python(
      "import sys\n"
      "class Count(int):\n"
      "    def __add__(self, other): return 'own add'\n"
      "class Ratio(float): pass\n"
      "numbers = [0, -1, 41, sys.maxint, -sys.maxint - 1, 7L, -1L, long(sys.maxint),\n"
      "           2 ** 64, 1.5, float('inf'), True, Count(3), Ratio(0.5), 'text', None]\n");
  PyObject* numbers = PyDict_GetItemString(objects.get(), "numbers");
  for (Py_ssize_t position = 0; position < PyList_GET_SIZE(numbers); ++position) {
    // A borrowed pointer is only lent to add_one, whose drop leaves the count alone, so the same
    // number can be added again below.
    PyObject* number = PyList_GET_ITEM(numbers, position);
    // outcome turns an exception into text and clears it, so 'text' and None are compared by their
    // error type and message.
    const std::string fast = outcome([&] { return add_one(context_, number); });
    const std::string generic =
        outcome([&] { return require(PyNumber_Add(number, context_.one)); });
    EXPECT_EQ(fast, generic) << "item " << position;
  }
}

TEST_F(ObjectTest, AttributeAccessIsTheHostsGetattr) {
  Ref text = require(PyString_FromString("a b"));
  // A named Ref is lent, not released, so `text` is still usable for the failing lookup below.
  Ref split = attribute(text, name("split"));
  Ref parts = call(context_, {split});
  EXPECT_EQ(PyList_GET_SIZE(parts.get()), 2);
  EXPECT_THROW(attribute(text, name("no_such_method")), HostError);
  expect_pending("AttributeError", "'str' object has no attribute 'no_such_method'");
}

}  // namespace
}  // namespace pelorim::testing
