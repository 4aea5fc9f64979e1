#include "runtime/reference.h"

#include "tests/unit/host_fixture.h"

namespace pelorim::testing {
namespace {

using RefTest = HostTest;

TEST_F(RefTest, StealTakesOverAndBorrowAddsACount) {
  PyObject* list = PyList_New(0);
  const Py_ssize_t created = Py_REFCNT(list);
  {
    Ref owner = Ref::steal(list);
    EXPECT_EQ(Py_REFCNT(list), created);
    {
      Ref second = Ref::borrow(list);
      EXPECT_EQ(Py_REFCNT(list), created + 1);
    }
    EXPECT_EQ(Py_REFCNT(list), created);
    Py_INCREF(list);  // keeps the list alive past its owner for the check below
  }
  EXPECT_EQ(Py_REFCNT(list), created);
  Py_DECREF(list);
}

TEST_F(RefTest, MovingKeepsOneCountAndReleaseHandsItOver) {
  Ref owner = require(PyList_New(0));
  PyObject* list = owner.get();
  const Py_ssize_t count = Py_REFCNT(list);
  Ref moved = std::move(owner);
  EXPECT_FALSE(owner);  // NOLINT(bugprone-use-after-move): a moved-from Ref is empty
  EXPECT_EQ(moved.get(), list);
  EXPECT_EQ(Py_REFCNT(list), count);
  PyObject* released = std::move(moved).release();
  EXPECT_FALSE(moved);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(Py_REFCNT(released), count);
  Ref again = Ref::steal(released);
  again.reset();
  EXPECT_FALSE(again);
}

// An operand made from a temporary releases it when the operation drops it, not at the end of
// the statement; one made from an owner that outlives the statement is only lent.
TEST_F(RefTest, AnOperandReleasesATakenOverTemporaryWhenDropped) {
  Ref owner = require(PyList_New(0));
  PyObject* list = owner.get();
  const Py_ssize_t count = Py_REFCNT(list);
  auto drop_and_count = [list](Operand&& operand) {
    const Py_ssize_t before = Py_REFCNT(list);
    operand.drop();
    EXPECT_EQ(operand.get(), nullptr);
    return before - Py_REFCNT(list);
  };
  EXPECT_EQ(drop_and_count(owner), 0);                // lent: the owner keeps its count
  EXPECT_EQ(drop_and_count(Ref::borrow(list)), 1);    // a temporary: released by the drop
  EXPECT_EQ(Py_REFCNT(list), count);
  auto keep = [](Operand&& operand) { return operand.get(); };
  EXPECT_EQ(keep(Ref::borrow(list)), list);           // not dropped: released with the statement
  EXPECT_EQ(Py_REFCNT(list), count);
}

// Taking an operand gives a reference of its own: a temporary's is handed over, so the
// temporary is left empty; a lent object gets a count, and its owner keeps its own.
TEST_F(RefTest, TakingAnOperandHandsOverATemporaryAndCountsALentObject) {
  Ref owner = require(PyList_New(0));
  PyObject* list = owner.get();
  const Py_ssize_t count = Py_REFCNT(list);
  Ref temporary = Ref::borrow(list);
  PyObject* handed_over = Operand(std::move(temporary)).take();
  EXPECT_FALSE(temporary);  // NOLINT(bugprone-use-after-move): the operand emptied it
  EXPECT_EQ(handed_over, list);
  EXPECT_EQ(Py_REFCNT(list), count + 1);
  Ref::steal(handed_over).reset();
  PyObject* counted = Operand(owner).take();
  EXPECT_EQ(counted, list);
  EXPECT_EQ(Py_REFCNT(list), count + 1);
  Ref::steal(counted).reset();
  EXPECT_EQ(Py_REFCNT(list), count);
}

TEST_F(RefTest, SetAsideKeepsTheExceptionWhileCleanUpFailsOfItsOwn) {
  PyErr_SetString(PyExc_KeyboardInterrupt, "");
  {
    SetAside interrupt;
    EXPECT_EQ(PyErr_Occurred(), nullptr);
    PyErr_SetString(PyExc_OSError, "clean-up failed");
    PyErr_Clear();
    interrupt.restore();
  }
  expect_pending("KeyboardInterrupt", "");
  PyErr_SetString(PyExc_KeyboardInterrupt, "");
  {
    SetAside interrupt;
    PyErr_SetString(PyExc_OSError, "clean-up failed");
  }  // never restored: the clean-up's own failure stands
  expect_pending("OSError", "clean-up failed");
}

TEST_F(RefTest, RaiseErrorSetsTheFormattedExceptionAndThrows) {
  EXPECT_THROW(raise_error(PyExc_ValueError, "no '%.3s' here", "pictures"), HostError);
  expect_pending("ValueError", "no 'pic' here");
}

}  // namespace
}  // namespace pelorim::testing
