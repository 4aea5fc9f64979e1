#include "runtime/loops.h"

#include "runtime/call.h"
#include "tests/unit/host_fixture.h"

#include <csignal>

namespace pelorim::testing {
namespace {

class LoopsTest : public HostTest {
 protected:
  // Collects the loop variable as the body reads it back from the namespace.
  std::string visit(Ref iterable, const std::function<void()>& also = [] {}) {
    std::string seen;
    Ref variable = name("element");
    for_each(context_, variable, std::move(iterable), [&] {
      Ref element = load(context_, variable);
      Ref text = require(PyObject_Str(element.get()));
      seen += PyString_AsString(text.get());
      also();
    });
    return seen;
  }
};

TEST_F(LoopsTest, WalksListsAndTuplesAndStoresTheLoopVariable) {
  Ref objects = run_python("letters = ['a', 'b', 'c']\npair = ('x', 'y')\n");
  EXPECT_EQ(visit(value_of(objects, "letters")), "abc");
  EXPECT_EQ(visit(value_of(objects, "pair")), "xy");
  EXPECT_STREQ(PyString_AsString(PyDict_GetItemString(globals_.get(), "element")), "y");
}

TEST_F(LoopsTest, FollowsAListThatItsBodyLengthensOrShortens) {
  Ref objects = run_python("grows = ['a']\nshrinks = ['a', 'b', 'c', 'd']\n");
  Ref grows = value_of(objects, "grows");
  Ref added = require(PyString_FromString("+"));
  int extra = 2;
  EXPECT_EQ(visit(Ref::borrow(grows.get()),
                  [&] {
                    if (extra-- > 0) require_status(PyList_Append(grows.get(), added.get()));
                  }),
            "a++");
  Ref shrinks = value_of(objects, "shrinks");
  EXPECT_EQ(visit(Ref::borrow(shrinks.get()),
                  [&] { require_status(PyList_SetSlice(shrinks.get(), 2, 4, nullptr)); }),
            "ab");
}

TEST_F(LoopsTest, SubclassesGoThroughTheirOwnIterator) {
  Ref objects = run_python(
      "class Reversed(list):\n"
      "    def __iter__(self): return iter(list.__getslice__(self, 0, len(self))[::-1])\n"
      "backwards = Reversed(['a', 'b', 'c'])\n");
  EXPECT_EQ(visit(value_of(objects, "backwards")), "cba");
}

TEST_F(LoopsTest, AStopIterationSubclassEndsTheLoopAndOtherErrorsFailIt) {
  Ref objects = run_python(
      "class Done(StopIteration): pass\n"
      "def ending(): yield 'a'; raise Done()\n"
      "def failing(): yield 'a'; raise KeyError('broken')\n"
      "ends = ending()\n"
      "fails = failing()\n");
  EXPECT_EQ(visit(value_of(objects, "ends")), "a");
  EXPECT_THROW(visit(value_of(objects, "fails")), HostError);
  expect_pending("KeyError", "'broken'");
  Ref number = require(PyInt_FromLong(5));
  EXPECT_THROW(visit(std::move(number)), HostError);
  expect_pending("TypeError", "'int' object is not iterable");
}

TEST_F(LoopsTest, EachStepRunsTheHandlersOfSignalsThatArrived) {
  Ref objects = run_python(
      "import signal\n"
      "class Interrupted(Exception): pass\n"
      "def interrupt(number, frame): raise Interrupted('at the step')\n"
      "earlier = signal.signal(signal.SIGUSR1, interrupt)\n"
      "letters = ['a', 'b', 'c']\n"
      "numbers = iter('xyz')\n");
  // No Python code runs inside the loop, so only the step's own check can run the handler.
  for (const char* sequence : {"letters", "numbers"}) {
    int steps = 0;
    EXPECT_THROW(visit(value_of(objects, sequence),
                       [&] {
                         if (++steps == 2) raise(SIGUSR1);
                       }),
                 HostError);
    EXPECT_EQ(steps, 2) << sequence;
    expect_pending("Interrupted", "at the step");
  }
  run_python("signal.signal(signal.SIGUSR1, earlier)\n", objects);
}

TEST_F(LoopsTest, AppendFillsSpareCapacityThenGrowsTheList) {
  Ref list = new_list();
  for (long value = 0; value < 100; ++value) {
    Ref element = require(PyInt_FromLong(value));
    append(list, element);
    EXPECT_EQ(Py_REFCNT(element.get()) >= 2, true);
  }
  ASSERT_EQ(PyList_GET_SIZE(list.get()), 100);
  for (long value = 0; value < 100; ++value) {
    EXPECT_EQ(PyInt_AsLong(PyList_GET_ITEM(list.get(), value)), value);
  }
}

}  // namespace
}  // namespace pelorim::testing
