#include "job/rename_map.h"

#include "job/line_ends.h"
#include "runtime/object.h"
#include "runtime/call.h"
#include "runtime/namespace.h"
#include "runtime/item.h"
#include "runtime/loops.h"
#include "runtime/print.h"

namespace pelorim {

bool read_rename_map(ModuleState& state) {
  const Context c = state.context();
  const Names& n = state.names;
  const Literals& text = state.literals;
  int& line = state.error_line;

  line = 1;   store(c, n.os, import_module(c, n.os));          // import os
  line = 2;   store(c, n.sys, import_module(c, n.sys));        // import sys
  line = 3;   store(c, n.shutil, import_module(c, n.shutil));  // import shutil

  line = 6;   store(c, n.from_dir, item_at(attribute(load(c, n.sys), n.argv), 1));  // from_dir = sys.argv[1]
  line = 7;   store(c, n.to_dir, item_at(attribute(load(c, n.sys), n.argv), 2));    // to_dir = sys.argv[2]

  line = 9;   store(c, n.file_name, text.rename_file);                  // file_name = 'rename.txt'
  line = 10;  if (require_status(PyObject_Size(attribute(load(c, n.sys), n.argv).get())) > 3) {  // if len(sys.argv) > 3:
  line = 11;    store(c, n.file_name, item_at(attribute(load(c, n.sys), n.argv), 3));  // file_name = sys.argv[3]
              }

  line = 13;  store(c, n.file_path, call(c, {attribute(attribute(load(c, n.os), n.path), n.join),  // file_path = os.path.join(
                                             load(c, n.from_dir), load(c, n.file_name)}));         //     from_dir, file_name)

  line = 15;  if (!is_true(call(c, {attribute(attribute(load(c, n.os), n.path), n.exists),  // if os.path.exists(file_path):
                                    load(c, n.file_path)}))) {
  line = 43;    Ref missing_line = require(PyNumber_Add(text.missing_file.get(),         // print '[ERROR] rename file not exists: '
                                                        load(c, n.file_path).get()));       //     + file_path
                print_line(missing_line);
                return false;
              }
  line = 16;  store(c, n.f, call(c, {state.open, load(c, n.file_path), n.r}));  // f = open(file_path, 'r')
  line = 17;  {                                                                  // lines = f.readlines()
                Ref lines = call(c, {attribute(load(c, n.f), n.readlines)});
                read_crlf_as_lf(lines);
                store(c, n.lines, lines);
              }
  line = 18;  call(c, {attribute(load(c, n.f), n.close)});                       // f.close()

  line = 20;  {                                                                  // items = [line.partition(' -> ')
                Ref items = new_list();                                          //          for line in lines]
                for_each(c, n.line, load(c, n.lines), [&] {
                  append(items, call(c, {attribute(load(c, n.line), n.partition), text.arrow}));
                });
                store(c, n.items, items);
              }

  line = 22;  store(c, n.name_dict, require(PyDict_New()));                      // name_dict = {}
  line = 23;  for_each(c, n.item, load(c, n.items), [&] {                       // for item in items:
  line = 24;    Ref earlier = item_at(load(c, n.item), 0);                      //   name_dict[item[2].strip('\n')] = item[0]
                Ref name_dict = load(c, n.name_dict);
                Ref current = call(c, {attribute(item_at(load(c, n.item), 2), n.strip), text.line_end});
                require_status(PyObject_SetItem(name_dict.get(), current.get(), earlier.get()));
                earlier.reset();  // the value, the dictionary, then the key, as the interpreter
                name_dict.reset();  // drops them after an item assignment
  line = 23;  });
  return true;
}

}  // namespace pelorim
