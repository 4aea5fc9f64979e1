/*
 * Checks what print_line sends to sys.stdout by putting a small Python object in its place that
 * records each write. Each test prints through that recorder, or through a replacement of its own,
 * then compares the joined pieces, the softspace flag or the pending Python exception. The real
 * stdout is saved before the swap and put back before the base fixture tears down.
 */
#include "runtime/print.h"

#include "tests/unit/host_fixture.h"

namespace pelorim::testing {
namespace {

class PrintTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    saved_stdout_ = Ref::borrow(PySys_GetObject(const_cast<char*>("stdout")));
    objects_ = run_python(
        "class Stream(object):\n"
        "    def __init__(self): self.softspace = 0; self.written = []\n"
        "    def write(self, text): self.written.append(text)\n"
        "stream = Stream()\n");
    stream_ = value_of(objects_, "stream");
    PySys_SetObject(const_cast<char*>("stdout"), stream_.get());
  }
  void TearDown() override {
    PySys_SetObject(const_cast<char*>("stdout"), saved_stdout_.get());
    HostTest::TearDown();
  }
  // Joins everything written since SetUp, so a second print adds to the first. The explicit size
  // keeps any zero bytes.
  std::string written() {
    Ref pieces = require(PyObject_GetAttrString(stream_.get(), "written"));
    Ref empty = require(PyString_FromString(""));
    Ref joined = require(_PyString_Join(empty.get(), pieces.get()));
    return std::string(PyString_AS_STRING(joined.get()), PyString_GET_SIZE(joined.get()));
  }
  long soft_space() {
    Ref flag = require(PyObject_GetAttrString(stream_.get(), "softspace"));
    return PyInt_AsLong(flag.get());
  }

  Ref saved_stdout_;
  Ref objects_;
  Ref stream_;
};

TEST_F(PrintTest, WritesTheBytesUnchangedAndALineEnd) {
  // The byte \xff can't occur in UTF-8, so a print that decoded the text on the way would fail
  // here. Seven bytes go in and eight come out, the last being the line end.
  Ref text = require(PyString_FromStringAndSize("caf\xc3\xa9 \xff", 7));
  print_line(text);
  EXPECT_EQ(written(), std::string("caf\xc3\xa9 \xff\n", 8));
}

TEST_F(PrintTest, WritesTheStrFormOfOtherObjects) {
  Ref objects = run_python("value = ('a', 1)\n");
  print_line(value_of(objects, "value"));
  EXPECT_EQ(written(), "('a', 1)\n");
}

TEST_F(PrintTest, ASetSoftSpaceGivesOneBlankAndIsLeftCleared) {
  PyObject_SetAttrString(stream_.get(), "softspace", Py_True);
  Ref text = require(PyString_FromString("line"));
  print_line(text);
  EXPECT_EQ(written(), " line\n");
  EXPECT_EQ(soft_space(), 0);
  print_line(text);
  EXPECT_EQ(written(), " line\nline\n");
}

TEST_F(PrintTest, LostStdoutIsARuntimeErrorAndWritesNothing) {
  // stream_ still owns the recorder, so written() works after sys.stdout is gone.
  PySys_SetObject(const_cast<char*>("stdout"), nullptr);  // deletes sys.stdout
  Ref text = require(PyString_FromString("line"));
  EXPECT_THROW(print_line(text), HostError);
  expect_pending("RuntimeError", "lost sys.stdout");
  EXPECT_EQ(written(), "");
}

TEST_F(PrintTest, AFailingWriteStopsThePrint) {
  Ref objects = run_python(
      "class Full(object):\n"
      "    softspace = 0\n"
      "    def write(self, text): raise IOError(28, 'No space left on device')\n"
      "full = Full()\n");
  // sys takes its own reference, so the temporary may die with this statement.
  PySys_SetObject(const_cast<char*>("stdout"), value_of(objects, "full").get());
  Ref text = require(PyString_FromString("line"));
  EXPECT_THROW(print_line(text), HostError);
  expect_pending("IOError", "[Errno 28] No space left on device");
}

}  // namespace
}  // namespace pelorim::testing
