/*
 * Checks how names and modules are looked up. A name is sought in the module namespace, which
 * starts empty for each test, and then among the built-ins; a name found in neither is a
 * NameError. Some import tests copy context_ and point the copy's builtins at a Python object,
 * which shows what an import hands over and how it fails.
 */
#include "runtime/namespace.h"

#include "tests/unit/host_fixture.h"

namespace pelorim::testing {
namespace {

using NamespaceTest = HostTest;

TEST_F(NamespaceTest, StoredVariableIsReadBackAndHidesTheBuiltin) {
  Ref len = name("len");
  Ref builtin_len = load(context_, len);
  // Compares identity: nothing is stored yet, so the lookup must fall through to the very object
  // among the built-ins.
  EXPECT_EQ(builtin_len.get(), PyDict_GetItemString(PyEval_GetBuiltins(), "len"));
  Ref value = require(PyInt_FromLong(7));
  store(context_, len, value);
  EXPECT_EQ(load(context_, len).get(), value.get());
}

TEST_F(NamespaceTest, MissingNameIsANameErrorCutTo200Characters) {
  EXPECT_THROW(load(context_, name("no_such_variable")), HostError);
  expect_pending("NameError", "name 'no_such_variable' is not defined");

  // Only the name is cut, from 300 characters to 200; the words around it in the message stay
  // whole.
  const std::string long_name(300, 'x');
  EXPECT_THROW(load(context_, name(long_name.c_str())), HostError);
  expect_pending("NameError", "name '" + long_name.substr(0, 200) + "' is not defined");
}

TEST_F(NamespaceTest, BuiltinLookupReplacesWhateverTheLookupRaised) {
  // This raises KeyError where a missing attribute normally gives AttributeError, so a lookup that
  // translated only AttributeError would let it through.
  Ref odd = run_python(
      "class Builtins(object):\n"
      "    def __getattr__(self, name): raise KeyError(name)\n"
      "builtins = Builtins()\n");
  Ref builtins = value_of(odd, "builtins");
  EXPECT_THROW(load_builtin(builtins.get(), name("open")), HostError);
  expect_pending("NameError", "name 'open' is not defined");
}

TEST_F(NamespaceTest, ImportCallsTheBuiltinImportWithTheModuleNamespaceAndLevelMinusOne) {
  Ref recorder = run_python(
      "import __builtin__\n"
      "calls = []\n"
      "class Builtins(object):\n"
      "    def __import__(self, *args):\n"
      "        calls.append(args)\n"
      "        return __builtin__.__import__(*args)\n"
      "builtins = Builtins()\n");
  Context context = context_;
  // The pointer stays valid after this temporary reference goes, because the recorder's namespace
  // still holds the object.
  context.builtins = value_of(recorder, "builtins").get();
  Ref os = import_module(context, name("os"));
  EXPECT_STREQ(PyModule_GetName(os.get()), "os");
  Ref calls = value_of(recorder, "calls");
  ASSERT_EQ(PyList_GET_SIZE(calls.get()), 1);
  PyObject* arguments = PyList_GET_ITEM(calls.get(), 0);
  ASSERT_EQ(PyTuple_GET_SIZE(arguments), 5);
  EXPECT_STREQ(PyString_AsString(PyTuple_GET_ITEM(arguments, 0)), "os");
  EXPECT_EQ(PyTuple_GET_ITEM(arguments, 1), globals_.get());
  EXPECT_TRUE(PyDict_CheckExact(PyTuple_GET_ITEM(arguments, 2)));
  EXPECT_TRUE(PyList_CheckExact(PyTuple_GET_ITEM(arguments, 3)));
  // Level -1 is Python 2's default: an implicit relative import is tried first, then the absolute
  // one.
  EXPECT_EQ(PyInt_AsLong(PyTuple_GET_ITEM(arguments, 4)), -1);
}

TEST_F(NamespaceTest, ImportWithoutImportFailsWithTheAttributeError) {
  Ref bare = run_python("class Bare(object): pass\nbuiltins = Bare()\n");
  Context context = context_;
  context.builtins = value_of(bare, "builtins").get();
  EXPECT_THROW(import_module(context, name("os")), HostError);
  expect_pending("AttributeError", "'Bare' object has no attribute '__import__'");
}

TEST_F(NamespaceTest, QuietImportLeavesTheFailureToItsCaller) {
  EXPECT_EQ(import_or_null(context_, name("no_such_module_here")), nullptr);
  // The null result comes with its exception still pending, and this check also clears it before
  // the next import.
  expect_pending("ImportError", "No module named no_such_module_here");
  // A successful result is a reference the caller owns, so it is stolen here and released with the
  // Ref.
  Ref os = Ref::steal(import_or_null(context_, name("os")));
  ASSERT_TRUE(os);
  EXPECT_STREQ(PyModule_GetName(os.get()), "os");
}

}  // namespace
}  // namespace pelorim::testing
