// Item access with a constant index and adding one take shortcuts for exact built-in types;
// each must agree with the host's generic operation, subclasses and limits included.
#include "runtime/add_one.h"
#include "runtime/item.h"
#include "tests/unit/host_fixture.h"

namespace pelorim::testing {
namespace {

// Each test runs the shortcut and the host's own call through outcome and compares the two
// strings, so a raised error must match in type and message just as a result must match in repr.
class FastPathsTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    objects_ = run_python(
        "import sys, collections\n"
        "class Listing(list):\n"
        "    def __getitem__(self, key): return 'own %r' % (key,)\n"
        "class Record(tuple): pass\n"
        "class Count(int):\n"
        "    def __add__(self, other): return 'own add'\n"
        "class Ratio(float): pass\n"
        "containers = [[10], (10, 20, 30, 40), Listing([1, 2]), Record((1, 2, 3)),\n"
        "              collections.deque([1, 2, 3]), 'abcd', {0: 'zero', 3: 'three'},\n"
        "              xrange(2), object()]\n"
        "numbers = [0, -1, 41, sys.maxint, -sys.maxint - 1, 7L, -1L, long(sys.maxint),\n"
        "           2 ** 64, 1.5, float('inf'), True, Count(3), Ratio(0.5), 'text', None]\n");
  }

  Ref objects_;
};

TEST_F(FastPathsTest, ConstantIndexAgreesWithTheHostsSubscript) {
  // Borrowed, as are the items taken from it; objects_ holds the namespace that keeps the list
  // alive during the loop.
  PyObject* containers = PyDict_GetItemString(objects_.get(), "containers");
  for (Py_ssize_t position = 0; position < PyList_GET_SIZE(containers); ++position) {
    PyObject* container = PyList_GET_ITEM(containers, position);
    // Indexes 0 to 3 reach inside and past the containers: [10] answers only 0, the four-item
    // tuple answers all four, xrange(2) stops after 1, and the dictionary has keys 0 and 3 but
    // raises KeyError for 1 and 2.
    for (Py_ssize_t index = 0; index <= 3; ++index) {
      const std::string fast = outcome([&] { return item_at(container, index); });
      const std::string generic = outcome([&] {
        Ref key = require(PyInt_FromSsize_t(index));
        return require(PyObject_GetItem(container, key.get()));
      });
      EXPECT_EQ(fast, generic) << Py_TYPE(container)->tp_name << "[" << index << "]";
    }
  }
}

TEST_F(FastPathsTest, AddingOneAgreesWithTheHostsAddition) {
  PyObject* numbers = PyDict_GetItemString(objects_.get(), "numbers");
  for (Py_ssize_t position = 0; position < PyList_GET_SIZE(numbers); ++position) {
    PyObject* number = PyList_GET_ITEM(numbers, position);
    const std::string fast = outcome([&] { return add_one(context_, number); });
    // For sys.maxint the host's sum is a long, so its repr ends in L; a shortcut that wrapped
    // round or gave the wrong integer type would produce another string. 'text' and None have no
    // sum, so their TypeErrors are compared.
    const std::string generic =
        outcome([&] { return require(PyNumber_Add(number, context_.one)); });
    EXPECT_EQ(fast, generic) << "item " << position;
  }
}

}  // namespace
}  // namespace pelorim::testing
