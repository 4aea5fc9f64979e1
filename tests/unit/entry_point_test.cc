/*
 * Runs the module's entry point on temporary folders and checks what it leaves: the module, the
 * files in the target folder, and the pending exception with its traceback. One Python namespace,
 * `folders_`, ties the steps together: SetUp puts the paths there, run_and_keep_error adds the
 * outcome, and `inspect` evaluates expressions in it. The arguments have to be set before the run,
 * and the exception taken aside before any inspection runs more Python code.
 */
#include "module/entry_point.h"

#include "module/state.h"
#include "tests/unit/host_fixture.h"

namespace pelorim::testing {
namespace {

// Each test runs the entry point directly (the host would not run it twice once an import
// has succeeded) on a temporary source folder, then inspects the module it left.
class EntryPointTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    // The one line of rename.txt gives the new name first and the old one second, so a full run
    // yields {'IMG_1.jpg': 'beach.jpg'} and a target folder holding beach.jpg. The getattr default
    // covers an interpreter in which sys.argv was never set.
    folders_ = run_python(
        "import sys, os, tempfile, shutil\n"
        "saved_argv = getattr(sys, 'argv', [])\n"
        "top = tempfile.mkdtemp()\n"
        "source = os.path.join(top, 'source')\n"
        "target = os.path.join(top, 'target')\n"
        "os.mkdir(source); os.mkdir(target)\n"
        "open(os.path.join(source, 'IMG_1.jpg'), 'w').write('picture')\n"
        "open(os.path.join(source, 'rename.txt'), 'w').write('beach.jpg -> IMG_1.jpg\\r\\n')\n");
  }
  void TearDown() override {
    // Undoes what outlasts a test: sys.argv, the module table's entry and the folders on disk. The
    // default given to pop allows for a run that left no module.
    run_python(
        "import sys, shutil\n"
        "sys.argv = saved_argv\n"
        "sys.modules.pop('pelorim', None)\n"
        "shutil.rmtree(top)\n",
        folders_);
    HostTest::TearDown();
  }
  // The list is Python source evaluated in `folders_`, so `source` and `target` in it mean the
  // paths made by SetUp.
  void set_argv(const char* python_list) {
    run_python((std::string("import sys\nsys.argv = ") + python_list + "\n").c_str(), folders_);
  }
  // Evaluates a Python expression with `pelorim` (the module left in the module table),
  // `error` (the exception the entry point left pending, or None) and the folders at hand.
  std::string inspect(const char* expression) {
    run_python((std::string("import sys\npelorim = sys.modules.get('pelorim')\n"
                            "answer = repr(") + expression + ")\n").c_str(),
               folders_);
    // The text belongs to the str object, and the returned std::string copies it before the
    // temporary Ref lets that object go.
    return PyString_AsString(value_of(folders_, "answer").get());
  }
  void run_and_keep_error() {
    run_entry_point(Py_GetVersion());
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    // The fetched value may be a bare message instead of an instance; `type(error)` and
    // `str(error)` need the instance. With nothing pending all three pointers are null and this
    // does nothing.
    PyErr_NormalizeException(&type, &value, &traceback);
    // PyErr_Fetch hands over its references, so each is stolen. None gets a count first, to be
    // owned in the same way.
    Ref error = Ref::steal(value ? value : (Py_INCREF(Py_None), Py_None));
    Ref owned_type = Ref::steal(type);
    Ref owned_traceback = Ref::steal(traceback);
    PyDict_SetItemString(folders_.get(), "error", error.get());
    PyDict_SetItemString(folders_.get(), "error_traceback",
                         traceback ? traceback : Py_None);
  }
  Ref folders_;
};

TEST_F(EntryPointTest, ASuccessfulRunLeavesTheCompleteModule) {
  set_argv("['-c', source, target]");
  run_and_keep_error();
  EXPECT_EQ(inspect("error"), "None");
  EXPECT_EQ(inspect("pelorim.__test__"), "{}");
  EXPECT_EQ(inspect("pelorim.__builtins__ is __import__('__builtin__')"), "True");
  EXPECT_EQ(inspect("pelorim.name_dict"), "{'IMG_1.jpg': 'beach.jpg'}");
  EXPECT_EQ(inspect("os.listdir(target)"), "['beach.jpg']");
  EXPECT_EQ(inspect("[k for k, v in vars(pelorim).items() if callable(v)]"), "[]");
  EXPECT_EQ(module_state().module.get() != nullptr, true);
}

TEST_F(EntryPointTest, AFailingStatementAddsOneEntryAtItsLine) {
  set_argv("['-c', source]");
  run_and_keep_error();
  EXPECT_EQ(inspect("type(error).__name__"), "'IndexError'");
  run_python(
      "entries = []\n"
      "entry = error_traceback\n"
      "while entry is not None:\n"
      "    code = entry.tb_frame.f_code\n"
      "    entries.append((code.co_name, code.co_filename, entry.tb_lineno,\n"
      "                    entry.tb_frame.f_globals is vars(sys.modules['pelorim'])))\n"
      "    entry = entry.tb_next\n",
      folders_);
  EXPECT_EQ(inspect("entries"), "[('init pelorim', 'pelorim.py', 7, True)]");
  // Work done before the failure remains: the module is still in the module table, with the
  // variable already stored.
  EXPECT_EQ(inspect("pelorim.from_dir == source"), "True");
  EXPECT_EQ(module_state().module.get(), nullptr);  // the entry point's reference is gone
}

TEST_F(EntryPointTest, AMissingBuiltinFailsAtTheStatementThatUsesIt) {
  const struct {
    const char* builtin;
    int line;
  } cases[] = {{"open", 16}, {"range", 30}};
  for (const auto& c : cases) {
    set_argv("['-c', source, target]");
    // Hides the built-in from the whole interpreter, so it is put back right after the run, before
    // anything is inspected.
    run_python((std::string("import __builtin__\nhidden = __builtin__.") + c.builtin +
                "\ndel __builtin__." + c.builtin + "\n").c_str(),
               folders_);
    run_and_keep_error();
    run_python((std::string("import __builtin__\n__builtin__.") + c.builtin + " = hidden\n").c_str(),
               folders_);
    EXPECT_EQ(inspect("str(error)"), std::string("\"name '") + c.builtin + "' is not defined\"");
    EXPECT_EQ(inspect("error_traceback.tb_lineno"), std::to_string(c.line));
    EXPECT_EQ(inspect("error_traceback.tb_frame.f_code.co_name"), "'init pelorim'");
  }
}

TEST_F(EntryPointTest, AVersionMismatchAsAnErrorFailsBeforeTheModuleExists) {
  set_argv("['-c', source, target]");
  run_python("import warnings\nsaved_filters = warnings.filters[:]\nwarnings.simplefilter('error')\n",
             folders_);
  // Under the 'error' filter the version warning becomes an exception. Only major and minor appear
  // in its message: "2.6.9" is reported as 2.6.
  run_entry_point("2.6.9");
  PyObject *type, *value, *traceback;
  // The exception is held aside while Python code restores the filters, then made pending again
  // for the check.
  PyErr_Fetch(&type, &value, &traceback);
  run_python("import warnings\nwarnings.filters[:] = saved_filters\n", folders_);
  PyErr_Restore(type, value, traceback);
  expect_pending("RuntimeWarning",
                 "compiletime version 2.7 of module 'pelorim' does not match runtime version 2.6");
  EXPECT_EQ(inspect("pelorim"), "None");
}

}  // namespace
}  // namespace pelorim::testing
