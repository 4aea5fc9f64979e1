// Subscripts: with a constant index (the job's 0 to 3) and with a key object.
#pragma once
#include "runtime/reference.h"

namespace pelorim {

// Both drop the object, then the key, once the item is fetched, as the interpreter does.

// object[index]: exact lists and tuples by position, other sequences through their item slot,
// everything else (and a list or tuple too short) through the host's own subscript.
Ref item_at(Operand&& object, Py_ssize_t index);

// object[key]: the mapping subscript when the type has one, else the sequence item slot.
Ref item(Operand&& object, Operand&& key);

}  // namespace pelorim
