#include "runtime/print.h"

#include "runtime/reference.h"

namespace pelorim {

void print_line(Borrowed value) {
  PyObject* current = PySys_GetObject(const_cast<char*>("stdout"));
  if (current == nullptr) raise_error(PyExc_RuntimeError, "lost sys.stdout");
  // Held for the whole print: a write may replace sys.stdout.
  Ref stream = Ref::borrow(current);
  if (PyFile_SoftSpace(stream.get(), 0)) require_status(PyFile_WriteString(" ", stream.get()));
  require_status(PyFile_WriteObject(value.get(), stream.get(), Py_PRINT_RAW));
  require_status(PyFile_WriteString("\n", stream.get()));
  // A stream's own write may have set the flag again (a wrapper that records, as a file does,
  // that its text ended without a line end); the line is complete, so it is cleared.
  PyFile_SoftSpace(stream.get(), 0);
}

}  // namespace pelorim
