// A deliberately faulty extension module, built in the sanitized build only. Imported with a
// fault's name as its first argument, it commits that fault while it initialises, then says
// on stdout that it went on. test_sanitizer_reports.py uses it to see that the sanitized test
// environment turns every kind of report into a failed child.
#include <Python.h>

#include <climits>
#include <cstdio>
#include <cstring>

namespace {

PyMethodDef no_functions[] = {{nullptr, nullptr, 0, nullptr}};

// Read at run time, so that the compiler cannot see a fault coming and fold it away.
volatile int opaque_one = 1;

void commit(const char* fault) {
  if (std::strcmp(fault, "heap-overflow") == 0) {
    char* block = new char[8];
    char* volatile unsized = block;  // leaves the overflow to AddressSanitizer alone
    volatile char past_the_end = unsized[7 + opaque_one];
    static_cast<void>(past_the_end);
    delete[] block;
  } else if (std::strcmp(fault, "use-after-free") == 0) {
    char* block = new char[8];
    delete[] block;
    volatile char freed = block[opaque_one];
    static_cast<void>(freed);
  } else if (std::strcmp(fault, "signed-overflow") == 0) {
    volatile int largest = INT_MAX;
    volatile int beyond = largest + opaque_one;
    static_cast<void>(beyond);
  } else if (std::strcmp(fault, "leak") == 0) {
    char* volatile lost = new char[64];
    lost = nullptr;
  }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void initsanitizer_probe(void) {
  if (Py_InitModule4("sanitizer_probe", no_functions, nullptr, nullptr, PYTHON_API_VERSION) ==
      nullptr) {
    return;
  }
  PyObject* arguments = PySys_GetObject(const_cast<char*>("argv"));
  const char* fault = "none";
  if (arguments != nullptr && PyList_Check(arguments) && PyList_GET_SIZE(arguments) > 1 &&
      PyString_Check(PyList_GET_ITEM(arguments, 1))) {
    fault = PyString_AS_STRING(PyList_GET_ITEM(arguments, 1));
  }
  commit(fault);
  std::printf("went on after %s\n", fault);
  std::fflush(stdout);
}
