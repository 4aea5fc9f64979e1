// Subscripts: with a constant index (the job's 0 to 3) and with a key object.
#pragma once
#include "runtime/borrowed.h"

namespace pelorim {

// object[index]: exact lists and tuples by position, other sequences through their item slot,
// everything else (and a list or tuple too short) through the host's own subscript.
Ref item_at(Borrowed object, Py_ssize_t index);

// object[key]: the mapping subscript when the type has one, else the sequence item slot.
Ref item(Borrowed object, Borrowed key);

}  // namespace pelorim
