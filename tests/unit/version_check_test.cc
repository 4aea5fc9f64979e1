/*
 * Runs check_version from Python code under a chosen warnings filter and turns the result into one
 * string: warnings shown, then any exception raised. An empty string means that the version was
 * accepted silently.
 */
#include "module/version_check.h"

#include "tests/unit/host_fixture.h"

namespace pelorim::testing {
namespace {

// check(version_text): the version check, callable from the test's Python.
PyObject* check(PyObject*, PyObject* version) {
  // A C++ exception must not pass through the interpreter's C frames. Returning null instead tells
  // Python to raise the error already set.
  try {
    check_version(PyString_AsString(version));
  } catch (const HostError&) {
    return nullptr;
  }
  Py_RETURN_NONE;
}
// Function objects keep a pointer to this entry, so it has to outlive them; hence it is not a
// local.
PyMethodDef check_def = {"check", check, METH_O, nullptr};

class VersionCheckTest : public HostTest {
 protected:
  // What the check shows and raises under the warnings filter `action`.
  std::string outcome(const char* action, const char* host_version) {
    Ref globals = require(PyDict_New());
    Ref function = require(PyCFunction_New(&check_def, nullptr));
    require_status(PyDict_SetItemString(globals.get(), "check", function.get()));
    Ref version = require(PyString_FromString(host_version));
    require_status(PyDict_SetItemString(globals.get(), "version", version.get()));
    Ref filter = require(PyString_FromString(action));
    require_status(PyDict_SetItemString(globals.get(), "action", filter.get()));
    // With "always" a warning lands in shown and check returns normally. With "error" it is raised
    // instead, so shown stays empty and only the raised part is left.
    run_python(
        "import warnings\n"
        "with warnings.catch_warnings(record=True) as shown:\n"
        "    warnings.simplefilter(action)\n"
        "    try:\n"
        "        check(version)\n"
        "        raised = ''\n"
        "    except Exception as error:\n"
        "        raised = 'raised %s: %s' % (type(error).__name__, error)\n"
        "outcome = ''.join('shown %s: %s' % (w.category.__name__, w.message) for w in shown)"
        " + raised\n",
        globals);
    return PyString_AsString(value_of(globals, "outcome").get());
  }
};

constexpr char kMismatch[] =
    "compiletime version 2.7 of module 'pelorim' does not match runtime version ";

TEST_F(VersionCheckTest, MatchingFirstAndThirdCharactersGiveNoWarning) {
  EXPECT_EQ(outcome("error", "2.7.18 (default, May  9 2026, 07:29:50)"), "");
  EXPECT_EQ(outcome("error", "2.7"), "");
}

TEST_F(VersionCheckTest, AMismatchWarnsAndGoesOn) {
  const struct {
    const char* host;
    // 2.6.9 differs from 2.7 in the third character and 3.7.1 in the first. 2.10.1 is reported as
    // 2.1, since the text stops after three characters.
    const char* shown;
  } cases[] = {{"2.6.9", "2.6"}, {"3.7.1", "3.7"}, {"2.10.1", "2.1"}};
  for (const auto& c : cases) {
    EXPECT_EQ(outcome("always", c.host), std::string("shown RuntimeWarning: ") + kMismatch + c.shown)
        << c.host;
  }
}

TEST_F(VersionCheckTest, WithWarningsAsErrorsTheMismatchIsRaised) {
  EXPECT_EQ(outcome("error", "2.6.9"), std::string("raised RuntimeWarning: ") + kMismatch + "2.6");
}

}  // namespace
}  // namespace pelorim::testing
