// The print statement with one value and no trailing comma, onto sys.stdout.
#pragma once
#include "runtime/reference.h"

namespace pelorim {

// Writes a blank when the stream's soft-space flag was set, the value's str form and a line
// end; the flag is left cleared.
void print_line(Borrowed value);

}  // namespace pelorim
