#include "job/job.h"
#include "runtime/call.h"
#include "runtime/item.h"
#include "runtime/loops.h"
#include "runtime/namespace.h"
#include "runtime/object.h"
#include "runtime/print.h"

#include <utility>

namespace pelorim {

namespace {

// `container[key]` where both are script variables, looked up in that order.
Ref global_item(const JobContext& job, Borrowed container_name, Borrowed key_name) {
  Ref container = load(job, container_name);
  return item(std::move(container), load(job, key_name));
}

// The checks of line 32 before a picture is copied. The rename file is outside input, and the
// target folder may be open to others: a copy under an earlier name must make or replace a
// plain file of the target folder and nothing else. It must not leave the folder, write
// through a link, land inside a folder, change the other names of a hard-linked file, or
// replace a file of the source folder.

bool contains(Borrowed text, Borrowed part) {
  return require_status(PySequence_Contains(text.get(), part.get())) == 1;
}

bool equals(Borrowed left, Borrowed right) {
  return require_status(PyObject_RichCompareBool(left.get(), right.get(), Py_EQ)) == 1;
}

// A name of an entry inside the target folder: not empty, not one of the folder entries "."
// and "..", no separator (which would make it a path), no NUL (which the host's file
// functions refuse with a TypeError). No file-system call is needed for it.
bool is_file_name(const JobContext& job, Borrowed earlier) {
  const JobNames& names = job.names;
  const JobTexts& texts = job.texts;
  if (equals(earlier, job.empty_string) || equals(earlier, texts.current_folder) ||
      equals(earlier, texts.parent_folder)) {
    return false;
  }
  if (contains(earlier, attribute(load(job, names.os), names.sep))) return false;
  Ref alternative = attribute(load(job, names.os), names.altsep);
  if (alternative.get() != Py_None && contains(earlier, alternative)) return false;
  return !contains(earlier, texts.nul);
}

// os.path.<function>, looked up afresh: the function a call of the job names.
Ref path_function(const JobContext& job, Borrowed function) {
  return attribute(attribute(load(job, job.names.os), job.names.path), function);
}

// os.stat(path).st_nlink > 1: writing into the file would change every other name of it.
// The stat result is dropped once its link count is fetched, as the interpreter drops it.
bool has_other_names(const JobContext& job, const Ref& path) {
  Ref links = attribute(call(job, {attribute(load(job, job.names.os), job.names.stat), path}),
                        job.names.st_nlink);
  return require_status(PyObject_RichCompareBool(links.get(), job.one, Py_GT)) == 1;
}

// The format of the line that refuses the earlier name of the picture `name`, or null when the
// copy may go ahead. The rules are checked in their order, and each host call is made only when
// the calls before it left the answer open: for a free earlier name, one os.path.join and one
// os.path.lexists. os and os.path are read at each use, as every global is; nothing is bound
// in the namespace.
const Ref* earlier_name_refusal(const JobContext& job) {
  const JobNames& names = job.names;
  const JobTexts& texts = job.texts;
  Ref earlier = global_item(job, names.name_dict, names.name);
  if (!is_file_name(job, earlier)) return &texts.not_file_name_format;

  Ref target = call(job, {path_function(job, names.join), load(job, names.to_dir), earlier});
  // Only questions that answer False for a missing path come before it is known to exist;
  // lexists, so that a dangling link counts as something standing there.
  if (!is_true(call(job, {path_function(job, names.lexists), target}))) return nullptr;
  if (is_true(call(job, {path_function(job, names.islink), target}))) {
    return &texts.not_plain_file_format;
  }
  if (!is_true(call(job, {path_function(job, names.isfile), target}))) {
    return &texts.not_plain_file_format;
  }
  if (has_other_names(job, target)) return &texts.not_plain_file_format;
  // A plain file of a target folder that is not the source folder is replaced, so that a
  // restore can be run again into the same folder.
  if (!is_true(call(job, {path_function(job, names.samefile), load(job, names.from_dir),
                          load(job, names.to_dir)}))) {
    return nullptr;
  }
  // The picture itself goes on to the copy, whose same-file error reports it.
  Ref picture =
      call(job, {path_function(job, names.join), load(job, names.from_dir), load(job, names.name)});
  if (is_true(call(job, {path_function(job, names.exists), picture})) &&
      is_true(call(job, {path_function(job, names.samefile), picture, target}))) {
    return nullptr;
  }
  return &texts.source_file_format;
}

}  // namespace

[[gnu::flatten]] void restore_pictures(const JobContext job) {
  const JobNames& names = job.names;
  const JobTexts& texts = job.texts;

  job.line = 26;  store(job, names.from_names, call(job, {attribute(load(job, names.os), names.listdir),  // from_names = os.listdir(from_dir)
                                                  load(job, names.from_dir)}));
  job.line = 27;  {                                                           // from_names = [n.strip() for n in from_names
                    Ref pictures = new_list();                                //              if n.strip().endswith('.jpg')]
                    for_each(job, names.n, load(job, names.from_names), [&] {
                      if (is_true(call(job, {attribute(call(job, {attribute(load(job, names.n), names.strip)}), names.endswith),
                                           texts.picture_suffix}))) {
                        append(pictures, call(job, {attribute(load(job, names.n), names.strip)}));
                      }
                    });
                    store(job, names.from_names, pictures);
                  }
  job.line = 28;  {                                                           // num = len(from_names)
                    const Py_ssize_t count = require_status(PyObject_Size(load(job, names.from_names).get()));
                    store(job, names.num, require(PyInt_FromSsize_t(count)));
                  }

  job.line = 30;  for_each(job, names.i, call(job, {job.range, load(job, names.num)}), [&] {  // for i in range(num):
  job.line = 31;    store(job, names.name, global_item(job, names.from_names, names.i));           //   name = from_names[i]
  job.line = 32;    if (is_true(call(job, {attribute(load(job, names.name_dict), names.has_key), load(job, names.name)}))) {  // if name_dict.has_key(name):
                      if (const Ref* refusal = earlier_name_refusal(job)) {      //   (refused: never copied)
                        print_line(call(job, {attribute(*refusal, names.format), add_one(job, load(job, names.i)),
                                            load(job, names.num), load(job, names.name), global_item(job, names.name_dict, names.name)}));
                      } else {
  job.line = 33;        store(job, names.from_jpg, call(job, {attribute(attribute(load(job, names.os), names.path), names.join),  // from_jpg = os.path.join(from_dir, name)
                                                      load(job, names.from_dir), load(job, names.name)}));
  job.line = 34;        store(job, names.to_jpg, call(job, {attribute(attribute(load(job, names.os), names.path), names.join),    // to_jpg = os.path.join(to_dir, name_dict[name])
                                                    load(job, names.to_dir), global_item(job, names.name_dict, names.name)}));
  job.line = 35;        call(job, {attribute(load(job, names.shutil), names.copy), load(job, names.from_jpg), load(job, names.to_jpg)});  // shutil.copy(from_jpg, to_jpg)

  job.line = 37;        print_line(call(job, {attribute(texts.progress_format, names.format), add_one(job, load(job, names.i)),  // print '{}/{} {:30} -> {}'.format(
                                            load(job, names.num), load(job, names.name), global_item(job, names.name_dict, names.name)}));  //   i + 1, num, name, name_dict[name])
                      }
                    } else {
  job.line = 40;      print_line(call(job, {attribute(texts.not_found_format, names.format), add_one(job, load(job, names.i)),  // print '{}/{} {}: not found in rename file.'.format(
                                          load(job, names.num), load(job, names.name)}));                                      //   i + 1, num, name)
                    }
  job.line = 30;  });  // the loop's next step is line 30's again
}

}  // namespace pelorim
