#include "runtime/item.h"

#include "tests/unit/host_fixture.h"

namespace pelorim::testing {
namespace {

class ItemTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    objects_ = run_python(
        "import collections\n"
        "class Logged(list):\n"
        "    def __getitem__(self, key): return ('own', key)\n"
        "class TupleKind(tuple): pass\n"
        "class Plain(object): pass\n"
        "one = [10]\n"
        "pair = (10, 20)\n"
        "logged = Logged([10, 20])\n"
        "tuple_kind = TupleKind((10, 20))\n"
        "queue = collections.deque([10, 20, 30])\n"
        "mapping = {'a': 'A'}\n"
        "text = 'abc'\n"
        "plain = Plain()\n"
        "huge = 2 ** 70\n");
  }
  Ref get(const char* variable) { return value_of(objects_, variable); }
  Ref objects_;
};

std::string repr(const Ref& object) {
  Ref text = require(PyObject_Repr(object.get()));
  return PyString_AsString(text.get());
}

TEST_F(ItemTest, ConstantIndexTakesEachPath) {
  struct Case {
    const char* container;
    Py_ssize_t index;
    const char* expected;
  } cases[] = {
      {"pair", 1, "20"},              // exact tuple, by position
      {"one", 0, "10"},               // exact list, by position
      {"logged", 1, "('own', 1)"},    // a list subclass goes through its own item access
      {"tuple_kind", 0, "10"},        // a tuple subclass through its sequence slot
      {"queue", 2, "30"},             // a sequence without a mapping subscript
      {"text", 1, "'b'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(repr(item_at(get(c.container), c.index)), c.expected) << c.container;
  }
}

TEST_F(ItemTest, ConstantIndexBeyondAListOrTupleIsTheHostsIndexError) {
  EXPECT_THROW(item_at(get("one"), 1), HostError);
  expect_pending("IndexError", "list index out of range");
  EXPECT_THROW(item_at(get("pair"), 3), HostError);
  expect_pending("IndexError", "tuple index out of range");
  EXPECT_THROW(item_at(get("mapping"), 0), HostError);
  expect_pending("KeyError", "0");
}

TEST_F(ItemTest, ObjectIndexUsesTheMappingSubscriptFirst) {
  Ref key = require(PyString_FromString("a"));
  EXPECT_EQ(repr(item(get("mapping"), key)), "'A'");
  Ref position = require(PyInt_FromLong(-1));
  EXPECT_EQ(repr(item(get("pair"), position)), "20");
  EXPECT_EQ(repr(item(get("logged"), position)), "('own', -1)");
  Ref missing = require(PyString_FromString("b"));
  EXPECT_THROW(item(get("mapping"), missing), HostError);
  expect_pending("KeyError", "'b'");
}

TEST_F(ItemTest, ObjectIndexOnASequenceOnlyTypeConvertsTheKey) {
  Ref last = require(PyInt_FromLong(-1));
  EXPECT_EQ(repr(item(get("queue"), last)), "30");  // negative: the length is added
  Ref long_one = require(PyLong_FromLong(1));
  EXPECT_EQ(repr(item(get("queue"), long_one)), "20");
  EXPECT_THROW(item(get("queue"), get("huge")), HostError);
  expect_pending("IndexError", "cannot fit 'long' into an index-sized integer");
  Ref text_key = require(PyString_FromString("x"));
  EXPECT_THROW(item(get("queue"), text_key), HostError);
  expect_pending("TypeError", "'str' object cannot be interpreted as an index");
}

// Code run by the key's __index__ or the container's __len__ assigns the container's class and
// collects the class it had; the item slot must be read from the class it has now.
TEST_F(ItemTest, ObjectIndexReadsTheItemSlotAgainAfterPythonCodeRan) {
  Ref traps = run_python(
      "import collections, gc\n"
      "class Later(collections.deque):\n"
      "    def __len__(self): return 3\n"
      "def short_lived(**methods):\n"
      "    return type('First', (collections.deque,), methods)\n"
      "class Swapping(object):\n"
      "    def __init__(self, value): self.value = value\n"
      "    def __index__(self):\n"
      "        swap()\n"
      "        return self.value\n"
      "def swap():\n"
      "    target.__class__ = Later\n"
      "    gc.collect()\n"
      "def swapping_len(self):\n"
      "    swap()\n"
      "    return 3\n"
      "by_index = short_lived()([10, 20, 30])\n"
      "by_length = short_lived(__len__=swapping_len)([10, 20, 30])\n");
  struct Case {
    const char* container;
    const char* key;
    const char* expected;
  } cases[] = {
      {"by_index", "Swapping(1)", "20"},     // swapped while the key is converted
      {"by_length", "-1", "30"},             // swapped while a negative index gets the length
  };
  for (const Case& c : cases) {
    run_python((std::string("target = ") + c.container + "\nkey = " + c.key + "\n").c_str(),
               traps);
    Ref target = value_of(traps, "target");
    Ref key = value_of(traps, "key");
    EXPECT_EQ(outcome([&] { return item(target, key); }), c.expected) << c.container;
  }
}

TEST_F(ItemTest, ObjectIndexOnAnUnsubscriptableTypeNamesIt) {
  Ref key = require(PyInt_FromLong(0));
  EXPECT_THROW(item(get("plain"), key), HostError);
  expect_pending("TypeError", "'Plain' object is not subscriptable");
}

// An exact list read with an integer key takes a shortcut; it must agree with the list's own
// subscript for every key, in and out of range, and leave other keys and subclasses to it.
TEST_F(ItemTest, ObjectIndexOnAListAgreesWithTheHostsSubscript) {
  Ref objects = run_python(
      "class Listing(list):\n"
      "    def __getitem__(self, key): return 'own %r' % (key,)\n"
      "containers = [[10, 20, 30], [], Listing([1, 2])]\n"
      "keys = range(-4, 4) + [True, False, 1L, -1L, 2 ** 70, -2 ** 70, 'x', slice(1, None)]\n");
  PyObject* containers = PyDict_GetItemString(objects.get(), "containers");
  PyObject* keys = PyDict_GetItemString(objects.get(), "keys");
  for (Py_ssize_t position = 0; position < PyList_GET_SIZE(containers); ++position) {
    PyObject* container = PyList_GET_ITEM(containers, position);
    for (Py_ssize_t index = 0; index < PyList_GET_SIZE(keys); ++index) {
      PyObject* key = PyList_GET_ITEM(keys, index);
      const std::string fast = outcome([&] { return item(container, key); });
      const std::string generic = outcome([&] { return require(PyObject_GetItem(container, key)); });
      EXPECT_EQ(fast, generic) << repr(Ref::borrow(container)) << "[" << repr(Ref::borrow(key))
                               << "]";
    }
  }
}

// The constant index takes shortcuts for exact lists and tuples; it must agree with the host's
// subscript, subclasses and limits included, below 0 as beyond the end.
TEST_F(ItemTest, ConstantIndexAgreesWithTheHostsSubscript) {
  Ref objects = run_python(
      "import collections\n"
      "class Listing(list):\n"
      "    def __getitem__(self, key): return 'own %r' % (key,)\n"
      "class Record(tuple): pass\n"
      "containers = [[10], (10, 20, 30, 40), Listing([1, 2]), Record((1, 2, 3)),\n"
      "              collections.deque([1, 2, 3]), 'abcd', {0: 'zero', 3: 'three'},\n"
      "              xrange(2), object()]\n");
  PyObject* containers = PyDict_GetItemString(objects.get(), "containers");
  for (Py_ssize_t position = 0; position < PyList_GET_SIZE(containers); ++position) {
    PyObject* container = PyList_GET_ITEM(containers, position);
    for (Py_ssize_t index = -5; index <= 3; ++index) {
      const std::string fast = outcome([&] { return item_at(container, index); });
      const std::string generic = outcome([&] {
        Ref key = require(PyInt_FromSsize_t(index));
        return require(PyObject_GetItem(container, key.get()));
      });
      EXPECT_EQ(fast, generic) << Py_TYPE(container)->tp_name << "[" << index << "]";
    }
  }
}

}  // namespace
}  // namespace pelorim::testing
