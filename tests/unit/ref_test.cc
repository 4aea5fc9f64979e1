/*
 * Checks the reference counting of Ref by comparing Py_REFCNT with a count taken at the start, so
 * just the changes matter.
 */
#include "runtime/ref.h"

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
  // Leaving the block dropped the owner's count, and the extra one taken inside makes up for it.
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
  // The released pointer carries a count that someone must give up. Stealing it back lets reset()
  // free the list, so list must not be read after that.
  Ref again = Ref::steal(released);
  again.reset();
  EXPECT_FALSE(again);
}

}  // namespace
}  // namespace pelorim::testing
