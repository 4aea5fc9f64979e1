#include "job/earlier_name.h"

#include "job/global_item.h"
#include "runtime/call.h"
#include "runtime/object.h"

namespace pelorim {

namespace {

bool contains(Borrowed text, Borrowed part) {
  return require_status(PySequence_Contains(text.get(), part.get())) == 1;
}

bool equals(Borrowed left, Borrowed right) {
  return require_status(PyObject_RichCompareBool(left.get(), right.get(), Py_EQ)) == 1;
}

// A name of an entry inside the target folder: not empty, not one of the folder entries "."
// and "..", no separator (which would make it a path), no NUL (which the host's file
// functions refuse with a TypeError). No file-system call is needed for it.
bool is_file_name(const ModuleState& state, Borrowed earlier) {
  const Context c = state.context();
  const Names& n = state.names;
  const Literals& text = state.literals;
  if (equals(earlier, state.empty_string) || equals(earlier, text.current_folder) ||
      equals(earlier, text.parent_folder)) {
    return false;
  }
  if (contains(earlier, attribute(load(c, n.os), n.sep))) return false;
  Ref alternative = attribute(load(c, n.os), n.altsep);
  if (alternative.get() != Py_None && contains(earlier, alternative)) return false;
  return !contains(earlier, text.nul);
}

// os.path.<function>, looked up afresh: the function a call of the job names.
Ref path_function(const Context& c, const Names& n, Borrowed function) {
  return attribute(attribute(load(c, n.os), n.path), function);
}

// os.stat(path).st_nlink > 1: writing into the file would change every other name of it.
bool has_other_names(const Context& c, const Names& n, const Ref& path) {
  Ref status = call(c, {attribute(load(c, n.os), n.stat), path});
  return require_status(PyObject_RichCompareBool(attribute(status, n.st_nlink).get(), c.one,
                                                 Py_GT)) == 1;
}

}  // namespace

const Ref* earlier_name_refusal(const ModuleState& state) {
  const Context c = state.context();
  const Names& n = state.names;
  const Literals& text = state.literals;
  Ref earlier = global_item(c, n.name_dict, n.name);
  if (!is_file_name(state, earlier)) return &text.not_file_name_format;

  Ref target = call(c, {path_function(c, n, n.join), load(c, n.to_dir), earlier});
  // Only questions that answer False for a missing path come before it is known to exist;
  // lexists, so that a dangling link counts as something standing there.
  if (!is_true(call(c, {path_function(c, n, n.lexists), target}))) return nullptr;
  if (is_true(call(c, {path_function(c, n, n.islink), target}))) {
    return &text.not_plain_file_format;
  }
  if (!is_true(call(c, {path_function(c, n, n.isfile), target}))) {
    return &text.not_plain_file_format;
  }
  if (has_other_names(c, n, target)) return &text.not_plain_file_format;
  // A plain file of a target folder that is not the source folder is replaced, so that a
  // restore can be run again into the same folder.
  if (!is_true(call(c, {path_function(c, n, n.samefile), load(c, n.from_dir),
                        load(c, n.to_dir)}))) {
    return nullptr;
  }
  // The picture itself goes on to the copy, whose same-file error reports it.
  Ref picture = call(c, {path_function(c, n, n.join), load(c, n.from_dir), load(c, n.name)});
  if (is_true(call(c, {path_function(c, n, n.exists), picture})) &&
      is_true(call(c, {path_function(c, n, n.samefile), picture, target}))) {
    return nullptr;
  }
  return &text.source_file_format;
}

}  // namespace pelorim
