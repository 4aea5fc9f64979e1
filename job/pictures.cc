#include "job/pictures.h"

#include "job/earlier_name.h"
#include "job/global_item.h"
#include "runtime/object.h"
#include "runtime/call.h"
#include "runtime/loops.h"
#include "runtime/print.h"

namespace pelorim {

void restore_pictures(ModuleState& state) {
  const Context c = state.context();
  const Names& n = state.names;
  const Literals& text = state.literals;
  int& line = state.error_line;

  line = 26;  store(c, n.from_names, call(c, {attribute(load(c, n.os), n.listdir),  // from_names = os.listdir(from_dir)
                                              load(c, n.from_dir)}));
  line = 27;  {                                                           // from_names = [n.strip() for n in from_names
                Ref pictures = new_list();                                //              if n.strip().endswith('.jpg')]
                for_each(c, n.n, load(c, n.from_names), [&] {
                  if (is_true(call(c, {attribute(call(c, {attribute(load(c, n.n), n.strip)}), n.endswith),
                                       text.picture_suffix}))) {
                    append(pictures, call(c, {attribute(load(c, n.n), n.strip)}));
                  }
                });
                store(c, n.from_names, pictures);
              }
  line = 28;  {                                                           // num = len(from_names)
                const Py_ssize_t count = require_status(PyObject_Size(load(c, n.from_names).get()));
                store(c, n.num, require(PyInt_FromSsize_t(count)));
              }

  line = 30;  for_each(c, n.i, call(c, {state.range, load(c, n.num)}), [&] {  // for i in range(num):
  line = 31;    store(c, n.name, global_item(c, n.from_names, n.i));           //   name = from_names[i]
  line = 32;    if (is_true(call(c, {attribute(load(c, n.name_dict), n.has_key), load(c, n.name)}))) {  // if name_dict.has_key(name):
                  if (const Ref* refusal = earlier_name_refusal(state)) {      //   (refused: never copied)
                    print_line(call(c, {attribute(*refusal, n.format), add_one(c, load(c, n.i)),
                                        load(c, n.num), load(c, n.name), global_item(c, n.name_dict, n.name)}));
                  } else {
  line = 33;        store(c, n.from_jpg, call(c, {attribute(attribute(load(c, n.os), n.path), n.join),  // from_jpg = os.path.join(from_dir, name)
                                                  load(c, n.from_dir), load(c, n.name)}));
  line = 34;        store(c, n.to_jpg, call(c, {attribute(attribute(load(c, n.os), n.path), n.join),    // to_jpg = os.path.join(to_dir, name_dict[name])
                                                load(c, n.to_dir), global_item(c, n.name_dict, n.name)}));
  line = 35;        call(c, {attribute(load(c, n.shutil), n.copy), load(c, n.from_jpg), load(c, n.to_jpg)});  // shutil.copy(from_jpg, to_jpg)

  line = 37;        print_line(call(c, {attribute(text.progress_format, n.format), add_one(c, load(c, n.i)),  // print '{}/{} {:30} -> {}'.format(
                                        load(c, n.num), load(c, n.name), global_item(c, n.name_dict, n.name)}));  //   i + 1, num, name, name_dict[name])
                  }
                } else {
  line = 40;      print_line(call(c, {attribute(text.not_found_format, n.format), add_one(c, load(c, n.i)),  // print '{}/{} {}: not found in rename file.'.format(
                                      load(c, n.num), load(c, n.name)}));                                      //   i + 1, num, name)
                }
  line = 30;  });
}

}  // namespace pelorim
