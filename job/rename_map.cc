#include "job/job.h"
#include "runtime/call.h"
#include "runtime/item.h"
#include "runtime/loops.h"
#include "runtime/namespace.h"
#include "runtime/object.h"
#include "runtime/print.h"

#include <cstring>
#include <utility>

namespace pelorim {

namespace {

// Byte strings and text strings alike: an importer's open may yield either.
bool ends_with_crlf(PyObject* line) {
  if (PyString_Check(line)) {
    const Py_ssize_t size = PyString_GET_SIZE(line);
    const char* text = PyString_AS_STRING(line);
    return size >= 2 && text[size - 2] == '\r' && text[size - 1] == '\n';
  }
  if (PyUnicode_Check(line)) {
    const Py_ssize_t size = PyUnicode_GET_SIZE(line);
    const Py_UNICODE* text = PyUnicode_AS_UNICODE(line);
    return size >= 2 && text[size - 2] == '\r' && text[size - 1] == '\n';
  }
  return false;
}

// The line, which ends with "\r\n", with that end read as "\n".
Ref with_lf_ending(PyObject* line) {
  if (PyString_Check(line)) {
    const Py_ssize_t size = PyString_GET_SIZE(line);
    Ref shortened = require(PyString_FromStringAndSize(nullptr, size - 1));
    char* target = PyString_AS_STRING(shortened.get());
    std::memcpy(target, PyString_AS_STRING(line), static_cast<size_t>(size - 2));
    target[size - 2] = '\n';
    return shortened;
  }
  const Py_ssize_t size = PyUnicode_GET_SIZE(line);
  Ref shortened = require(PyUnicode_FromUnicode(nullptr, size - 1));
  Py_UNICODE* target = PyUnicode_AS_UNICODE(shortened.get());
  std::memcpy(target, PyUnicode_AS_UNICODE(line), static_cast<size_t>(size - 2) * sizeof(Py_UNICODE));
  target[size - 2] = '\n';
  return shortened;
}

// The first line without the UTF-8 byte order mark that a Windows editor writes at the start
// of a file, or null when it has none: the mark would become part of the first earlier name.
Ref without_mark(PyObject* line) {
  if (PyString_Check(line)) {
    static constexpr char kMark[] = "\xef\xbb\xbf";
    const Py_ssize_t size = PyString_GET_SIZE(line);
    if (size < 3 || std::memcmp(PyString_AS_STRING(line), kMark, 3) != 0) return Ref();
    return require(PyString_FromStringAndSize(PyString_AS_STRING(line) + 3, size - 3));
  }
  if (PyUnicode_Check(line)) {
    const Py_ssize_t size = PyUnicode_GET_SIZE(line);
    if (size < 1 || PyUnicode_AS_UNICODE(line)[0] != 0xfeff) return Ref();
    return require(PyUnicode_FromUnicode(PyUnicode_AS_UNICODE(line) + 1, size - 1));
  }
  return Ref();
}

// Reads `lines` (byte or text strings) as written: a byte order mark at the start of the file
// is taken off the first line, and each line that ends with "\r\n" ends with "\n" instead, as
// a Windows text mode reads it; the host's text mode here keeps both characters. A lone "\r"
// stays.
void read_as_lf(Borrowed lines) {
  PyObject* list = lines.get();
  if (!PyList_Check(list)) return;
  // The size and each line are read anew: replacing a line drops the old one, whose finalizer
  // (a string subclass's) may change the list.
  if (PyList_GET_SIZE(list) > 0) {
    if (Ref first = without_mark(PyList_GET_ITEM(list, 0))) {
      require_status(PyList_SetItem(list, 0, std::move(first).release()));
    }
  }
  for (Py_ssize_t index = 0; index < PyList_GET_SIZE(list); ++index) {
    PyObject* line = PyList_GET_ITEM(list, index);
    if (!ends_with_crlf(line)) continue;
    require_status(PyList_SetItem(list, index, with_lf_ending(line).release()));
  }
}

// The interpreter drops the value, the dictionary, then the key after a failed item
// assignment too: the key goes last, while the failure unwinds. Out of line, so that the
// compiler keeps this path apart from the success path's releases.
[[noreturn, gnu::cold, gnu::noinline]] void fail_item_store(Ref value, Ref dictionary) {
  value.reset();
  dictionary.reset();
  throw HostError();
}

}  // namespace

[[gnu::flatten]] bool read_rename_map(const JobContext job) {
  const JobNames& names = job.names;
  const JobTexts& texts = job.texts;

  job.line = 1;   store(job, names.os, import_module(job, names.os));          // import os
  job.line = 2;   store(job, names.sys, import_module(job, names.sys));        // import sys
  job.line = 3;   {                                                            // import shutil
                    Ref shutil = import_module(job, names.shutil);
                    if (PyModule_Check(shutil.get())) {
                      job.run.shutil_globals = Ref::borrow(PyModule_GetDict(shutil.get()));
                    }
                    store(job, names.shutil, shutil);
                  }

  job.line = 6;   store(job, names.from_dir, item_at(attribute(load(job, names.sys), names.argv), 1));  // from_dir = sys.argv[1]
  job.line = 7;   store(job, names.to_dir, item_at(attribute(load(job, names.sys), names.argv), 2));    // to_dir = sys.argv[2]

  job.line = 9;   store(job, names.file_name, texts.rename_file);                  // file_name = 'rename.txt'
  job.line = 10;  if (require_status(PyObject_Size(attribute(load(job, names.sys), names.argv).get())) > 3) {  // if len(sys.argv) > 3:
  job.line = 11;    store(job, names.file_name, item_at(attribute(load(job, names.sys), names.argv), 3));  // file_name = sys.argv[3]
                  }

  job.line = 13;  store(job, names.file_path, call(job, {attribute(attribute(load(job, names.os), names.path), names.join),  // file_path = os.path.join(
                                                 load(job, names.from_dir), load(job, names.file_name)}));         //     from_dir, file_name)

  job.line = 15;  if (!is_true(call(job, {attribute(attribute(load(job, names.os), names.path), names.exists),  // if os.path.exists(file_path):
                                        load(job, names.file_path)}))) {
  job.line = 43;    Ref missing_line = require(PyNumber_Add(texts.missing_file.get(),         // print '[ERROR] rename file not exists: '
                                                            load(job, names.file_path).get()));       //     + file_path
                    print_line(missing_line);
                    return false;
                  }
  job.line = 16;  store(job, names.f, call(job, {job.open, load(job, names.file_path), names.r}));  // f = open(file_path, 'r')
  job.line = 17;  {                                                                  // lines = f.readlines()
                    Ref lines = call(job, {attribute(load(job, names.f), names.readlines)});
                    read_as_lf(lines);
                    store(job, names.lines, lines);
                  }
  job.line = 18;  call(job, {attribute(load(job, names.f), names.close)});                       // f.close()

  job.line = 20;  {                                                                  // items = [line.partition(' -> ')
                    Ref items = new_list();                                          //          for line in lines]
                    for_each(job, names.line, load(job, names.lines), [&] {
                      append(items, call(job, {attribute(load(job, names.line), names.partition), texts.arrow}));
                    });
                    store(job, names.items, items);
                  }

  job.line = 22;  store(job, names.name_dict, require(PyDict_New()));                      // name_dict = {}
  job.line = 23;  for_each(job, names.item, load(job, names.items), [&] {                       // for item in items:
  job.line = 24;    Ref earlier = item_at(load(job, names.item), 0);                      //   name_dict[item[2].strip('\n')] = item[0]
                    Ref name_dict = load(job, names.name_dict);
                    Ref current = call(job, {attribute(item_at(load(job, names.item), 2), names.strip), texts.line_end});
                    if (PyObject_SetItem(name_dict.get(), current.get(), earlier.get()) < 0) {
                      fail_item_store(std::move(earlier), std::move(name_dict));
                    }
                    earlier.reset();  // the value, the dictionary, then the key, as the interpreter
                    name_dict.reset();  // drops them after an item assignment
  job.line = 23;  });  // the loop's next step is line 23's again
  return true;
}

}  // namespace pelorim
