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

// An operand made from a temporary is released when the operation drops it, not at the end of
// the statement; one made from an owner that outlives the statement is only lent.
TEST_F(RefTest, AnOperandReleasesATakenOverTemporaryWhenDropped) {
  Ref owner = require(PyList_New(0));
  PyObject* list = owner.get();
  const Py_ssize_t count = Py_REFCNT(list);
  {
    Operand lent(owner);
    lent.drop();
    EXPECT_EQ(Py_REFCNT(list), count);
  }
  EXPECT_EQ(Py_REFCNT(list), count);
  {
    Operand taken(Ref::borrow(list));
    EXPECT_EQ(Py_REFCNT(list), count + 1);
    taken.drop();
    EXPECT_EQ(Py_REFCNT(list), count);
    EXPECT_EQ(taken.get(), nullptr);
  }
  EXPECT_EQ(Py_REFCNT(list), count);
  {
    Operand never_dropped(Ref::borrow(list));
  }
  EXPECT_EQ(Py_REFCNT(list), count);
}

TEST_F(RefTest, RaiseErrorSetsTheFormattedExceptionAndThrows) {
  EXPECT_THROW(raise_error(PyExc_ValueError, "no '%.3s' here", "pictures"), HostError);
  expect_pending("ValueError", "no 'pic' here");
}

}  // namespace
}  // namespace pelorim::testing
