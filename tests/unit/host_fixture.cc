/*
 * Brings up the host interpreter before the first test, runs Python source for the tests and turns
 * host failures into text. A failed operation leaves an exception pending; pending_description
 * takes it, clears it and words it for the other helpers. The fixture's context_ holds raw
 * pointers taken from its own references, so SetUp makes those first.
 */
#include "tests/unit/host_fixture.h"

namespace pelorim::testing {

namespace {

class Interpreter : public ::testing::Environment {
 public:
  void SetUp() override { Py_InitializeEx(0); }
  // The interpreter stays up until the process ends: module state never dies before it.
};

// Registered while statics are initialised, before the tests run; GoogleTest owns the environment
// from then on.
const auto* const interpreter = ::testing::AddGlobalTestEnvironment(new Interpreter);

// An exception must be pending on entry, because the fetched type is dereferenced at once.
std::string pending_description() {
  PyObject* type;
  PyObject* value;
  PyObject* traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  // Built-in exceptions are named "exceptions.X" in 2.7; the test names them X.
  std::string text = reinterpret_cast<PyTypeObject*>(type)->tp_name;
  // For "exceptions.KeyError" this keeps "KeyError"; with no dot, rfind gives npos, which wraps to
  // 0 when one is added and so keeps the whole name.
  text = text.substr(text.rfind('.') + 1);
  if (PyObject* message = value ? PyObject_Str(value) : nullptr) {
    text += ": ";
    text += PyString_AsString(message);
    Py_DECREF(message);
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  return text;
}

}  // namespace

Ref run_python(const char* source, const Ref& globals) {
  Ref namespace_ = globals ? Ref::borrow(globals.get()) : require(PyDict_New());
  // Without this entry the source would run with almost no built-ins, and even len would be
  // unknown.
  require_status(PyDict_SetItemString(namespace_.get(), "__builtins__", PyEval_GetBuiltins()));
  Ref result =
      Ref::steal(PyRun_String(source, Py_file_input, namespace_.get(), namespace_.get()));
  if (!result) ADD_FAILURE() << "Python source failed: " << pending_description();
  return namespace_;
}

Ref value_of(const Ref& namespace_, const char* name) {
  return Ref::borrow(PyDict_GetItemString(namespace_.get(), name));
}

Ref name(const char* text) {
  Ref interned = require(PyString_InternFromString(text));
  PyObject_Hash(interned.get());
  return interned;
}

void expect_pending(const char* type_name, const std::string& message) {
  ASSERT_TRUE(PyErr_Occurred()) << "expected " << type_name << ": " << message;
  EXPECT_EQ(pending_description(), std::string(type_name) + ": " + message);
}

std::string outcome(const std::function<Ref()>& operation) {
  try {
    // The repr is taken inside the try as well, so an object whose __repr__ fails is reported as
    // raised.
    Ref result = operation();
    Ref text = require(PyObject_Repr(result.get()));
    return PyString_AsString(text.get());
  } catch (const HostError&) {
    return "raised " + pending_description();
  }
}

void expect_no_pending() {
  if (PyErr_Occurred()) ADD_FAILURE() << "exception left pending: " << pending_description();
}

void HostTest::SetUp() {
  globals_ = require(PyDict_New());
  builtins_ = require_borrowed(PyImport_AddModule("__builtin__"));
  empty_tuple_ = require(PyTuple_New(0));
  one_ = require(PyInt_FromLong(1));
  import_name_ = name("__import__");
  context_ = Context{globals_.get(), builtins_.get(), empty_tuple_.get(), one_.get(),
                     import_name_.get(), &ticks_};
}

void HostTest::TearDown() { expect_no_pending(); }

}  // namespace pelorim::testing
