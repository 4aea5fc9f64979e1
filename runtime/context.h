// What the services read of the module-wide state. Every pointer is borrowed from that state,
// which outlives every service call; the loops' count-down is the one part they write.
#pragma once
#include "runtime/host.h"

namespace pelorim {

struct Context {
  PyObject* globals;      // the module namespace: the store of every script variable
  PyObject* builtins;     // the __builtin__ module, behind the namespace in lookups
  PyObject* empty_tuple;  // the arguments of a call without arguments
  PyObject* one;          // the integer 1
  PyObject* import_name;  // the interned name "__import__"
  int* ticks;             // the loop steps left before the next check interval (loops.h)
};

}  // namespace pelorim
