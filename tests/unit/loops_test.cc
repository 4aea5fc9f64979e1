/*
 * Runs for_each over lists, tuples, iterators and generators and watches what happens between its
 * steps. The fixture's visit joins the loop variable as each body run reads it back, so one string
 * shows both the order of the elements and that each was stored before the body ran. Its second
 * argument lets a test change the list, raise a signal or count steps. The count-down to the next
 * interval check is ticks_, which the loop reaches through context_.
 */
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
  // The body appends in its first two runs only, as extra goes from 2 to 0. The walk must read "a"
  // and then both added signs, so the size has to be read afresh at each step.
  EXPECT_EQ(visit(Ref::borrow(grows.get()),
                  [&] {
                    if (extra-- > 0) require_status(PyList_Append(grows.get(), added.get()));
                  }),
            "a++");
  Ref shrinks = value_of(objects, "shrinks");
  // The first run cuts four letters to two; in the second the slice is already empty and nothing
  // changes. A loop that kept the first size would read past the end.
  EXPECT_EQ(visit(Ref::borrow(shrinks.get()),
                  [&] { require_status(PyList_SetSlice(shrinks.get(), 2, 4, nullptr)); }),
            "ab");
}

TEST_F(LoopsTest, SubclassesGoThroughTheirOwnIterator) {
  Ref objects = run_python(
      "class Reversed(list):\n"
      "    def __iter__(self): return iter(list.__getslice__(self, 0, len(self))[::-1])\n"
      "backwards = Reversed(['a', 'b', 'c'])\n");
  // The stored items are a, b, c, so "abc" here would mean that the loop read the list's storage
  // and passed over __iter__.
  EXPECT_EQ(visit(value_of(objects, "backwards")), "cba");
}

TEST_F(LoopsTest, AStopIterationSubclassEndsTheLoopAndOtherErrorsFailIt) {
  Ref objects = run_python(
      "class Done(StopIteration): pass\n"
      "def ending(): yield 'a'; raise Done()\n"
      "def failing(): yield 'a'; raise KeyError('broken')\n"
      "ends = ending()\n"
      "fails = failing()\n");
  // Done is not StopIteration itself, so the end has to be recognised by subclass.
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
                         // The C-level handler only records the signal; the Python handler runs at
                         // the check before a third body run, so steps stays at 2.
                         if (++steps == 2) raise(SIGUSR1);
                       }),
                 HostError);
    EXPECT_EQ(steps, 2) << sequence;
    expect_pending("Interrupted", "at the step");
  }
  run_python("signal.signal(signal.SIGUSR1, earlier)\n", objects);
}

// The check interval's tests run with threads, as an importer that started one does; the
// interval is set small so that the tests take few steps.
class CheckIntervalTest : public LoopsTest {
 protected:
  void SetUp() override {
    LoopsTest::SetUp();
    PyEval_InitThreads();
    // _Py_CheckInterval belongs to the whole process, so TearDown puts it back for the tests that
    // follow.
    earlier_interval_ = _Py_CheckInterval;
    _Py_CheckInterval = 1;
  }
  void TearDown() override {
    _Py_CheckInterval = earlier_interval_;
    LoopsTest::TearDown();
  }

  int earlier_interval_ = 0;
};

// A pending call reports failure by returning -1 with an exception set.
int fail_pending(void*) {
  PyErr_SetString(PyExc_RuntimeError, "pending call ran");
  return -1;
}

TEST_F(CheckIntervalTest, PendingCallsRunWhenTheCountDownRunsOut) {
  Ref objects = run_python("letters = ['a', 'b', 'c', 'd']\n");
  ticks_ = 2;  // two steps before the interval, as a count-down left by an earlier loop
  ASSERT_EQ(Py_AddPendingCall(fail_pending, nullptr), 0);
  int steps = 0;
  EXPECT_THROW(visit(value_of(objects, "letters"), [&] { ++steps; }), HostError);
  EXPECT_EQ(steps, 2);
  expect_pending("RuntimeError", "pending call ran");
  // The count-down is reloaded although that step failed, so the next loop begins with a full
  // interval.
  EXPECT_EQ(ticks_, _Py_CheckInterval);
}

TEST_F(CheckIntervalTest, AnotherThreadRunsBetweenStepsAndTheNextStepSeesItsChange) {
  // The body lengthens the list at every step, so only the other thread, which empties it,
  // ends the loop; it can run only where the loop hands the lock over.
  Ref objects = run_python(
      "import threading\n"
      "grows = ['a']\n"
      "def empty(): del grows[:]\n"
      "worker = threading.Thread(target=empty)\n"
      "worker.start()\n");
  Ref grows = value_of(objects, "grows");
  Ref added = require(PyString_FromString("+"));
  long steps = 0;
  constexpr long kMostSteps = 10000000;
  visit(Ref::borrow(grows.get()), [&] {
    if (++steps == kMostSteps) raise_error(PyExc_RuntimeError, "the other thread never ran");
    require_status(PyList_Append(grows.get(), added.get()));
  });
  // Still empty, so the body did not run again after the list was cleared: the loop read the size
  // after it got the lock back.
  EXPECT_EQ(PyList_GET_SIZE(grows.get()), 0);
  EXPECT_LT(steps, kMostSteps);
  run_python("worker.join()\n", objects);
}

TEST_F(CheckIntervalTest, AnExceptionSentToTheThreadFailsTheStep) {
  Ref objects = run_python(
      "class Sent(Exception): pass\n"
      "letters = ['a', 'b', 'c']\n");
  // Lets one body run pass before the check that delivers the exception.
  ticks_ = 1;
  const long thread_id = PyThreadState_GET()->thread_id;
  // The result is the number of threads changed, so 1 means this thread was found. The class is
  // sent without arguments, hence the empty message below.
  ASSERT_EQ(PyThreadState_SetAsyncExc(thread_id, value_of(objects, "Sent").get()), 1);
  int steps = 0;
  EXPECT_THROW(visit(value_of(objects, "letters"), [&] { ++steps; }), HostError);
  EXPECT_EQ(steps, 1);
  expect_pending("Sent", "");
}

TEST_F(LoopsTest, AppendFillsSpareCapacityThenGrowsTheList) {
  Ref list = new_list();
  for (long value = 0; value < 100; ++value) {
    Ref element = require(PyInt_FromLong(value));
    append(list, element);
    // One reference is held here and one by the list; the interpreter shares small integers, so
    // the count can be higher.
    EXPECT_EQ(Py_REFCNT(element.get()) >= 2, true);
  }
  ASSERT_EQ(PyList_GET_SIZE(list.get()), 100);
  for (long value = 0; value < 100; ++value) {
    EXPECT_EQ(PyInt_AsLong(PyList_GET_ITEM(list.get(), value)), value);
  }
}

}  // namespace
}  // namespace pelorim::testing
