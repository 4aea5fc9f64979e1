// Rename files written on Windows end their lines with "\r\n"; the host's text mode here keeps
// both characters.
#pragma once
#include "runtime/reference.h"

namespace pelorim {

// Replaces each string (byte or text) in `lines` that ends with "\r\n" by one ending with
// "\n", as a Windows text mode reads it. A lone "\r" stays.
void read_crlf_as_lf(Borrowed lines);

}  // namespace pelorim
