/*
 * Runs add_one and is_true on host objects and compares them with fixed answers. Sums are compared
 * by repr, which tells 42 from 42L and a number from a string; failures are checked through the
 * host exception they leave pending.
 */
#include <climits>

#include "runtime/add_one.h"
#include "runtime/truth.h"
#include "tests/unit/host_fixture.h"

namespace pelorim::testing {
namespace {

using NumberAndTruthTest = HostTest;

std::string repr_of_sum(const Context& context, const Ref& objects, const char* variable) {
  Ref sum = add_one(context, value_of(objects, variable));
  Ref text = require(PyObject_Repr(sum.get()));
  return PyString_AsString(text.get());
}

TEST_F(NumberAndTruthTest, AddingOneGivesWhatTheHostsAdditionGives) {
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
  // The unsigned sum avoids signed overflow while the expected text is built: with a 64-bit long,
  // both largest cases give 9223372036854775808L, the int having become a long.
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

TEST_F(NumberAndTruthTest, AddingOneToAStringIsTheHostsTypeError) {
  Ref text = require(PyString_FromString("1"));
  EXPECT_THROW(add_one(context_, text), HostError);
  // The text holds a digit but is not converted; the message is the one str gives when asked to
  // concatenate.
  expect_pending("TypeError", "cannot concatenate 'str' and 'int' objects");
}

TEST_F(NumberAndTruthTest, TruthOfConstantsAndObjects) {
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
  // A list is true by its length, whatever it holds, so a single zero is enough.
  EXPECT_TRUE(is_true(value_of(objects, "full")));
  // An error is a third outcome beside true and false, and must not be taken for either.
  EXPECT_THROW(is_true(value_of(objects, "failing")), HostError);
  expect_pending("ValueError", "no truth");
}

}  // namespace
}  // namespace pelorim::testing
