#include "job/earlier_name.h"

#include "job/global_item.h"
#include "runtime/object.h"

namespace pelorim {

namespace {

bool contains(Borrowed text, Borrowed part) {
  return require_status(PySequence_Contains(text.get(), part.get())) == 1;
}

}  // namespace

bool leaves_target_folder(const ModuleState& state) {
  const Context c = state.context();
  const Names& n = state.names;
  Ref earlier = global_item(c, n.name_dict, n.name);
  Ref os = load(c, n.os);
  if (contains(earlier, attribute(os, n.sep))) return true;
  Ref alternative = attribute(os, n.altsep);
  if (alternative.get() != Py_None && contains(earlier, alternative)) return true;
  return require_status(PyObject_RichCompareBool(earlier.get(), state.literals.parent_folder.get(),
                                                 Py_EQ)) == 1;
}

}  // namespace pelorim
