// The restore job: the module's top-level statements, run once while the module is imported.
// The job declares what its statements use: the names and texts they are written with and the
// context they run in. The module makes the names and texts once at initialisation, keeps them
// for the life of the process, and hands the job its context.
#pragma once
#include "runtime/context.h"
#include "runtime/item.h"
#include "runtime/namespace.h"
#include "runtime/reference.h"

#include <string_view>
#include <utility>

namespace pelorim {

// Names of variables, modules, attributes and methods: interned.
struct JobNames {
  Ref import, test, altsep, argv, close, copy, endswith, exists, f, file_name, file_path, format,
      from_dir, from_jpg, from_names, fstat, has_key, i, isfile, islink, item, items, join, lexists,
      line, lines, link, listdir, n, name, name_dict, num, open, os, partition, path, r, range, read,
      readlines, rename, samefile, sep, shutil, st_mode, st_size, stat, strip, sys, to_dir, to_jpg,
      unlink;
};

// The job's texts: plain strings (the mode "r" is the interned name).
struct JobTexts {
  Ref arrow;             // " -> ", the separator of a rename-file record
  Ref line_end;          // "\n", stripped from both ends of a current name
  Ref rename_file;       // "rename.txt", the default rename-file name
  Ref missing_file;      // start of the missing-file line
  Ref picture_suffix;    // ".jpg"
  Ref progress_format;   // a copied picture
  Ref not_found_format;  // a picture the rename file does not know
  // Refused pictures, one line for each rule that refuses an earlier name.
  Ref not_file_name_format;   // empty, a folder's own entry, a path, or a NUL inside
  Ref not_plain_file_format;  // a link, a folder or anything but a regular file stands there
  Ref another_file_format;    // a regular file stands there, and not the picture's bytes
  Ref temporary_prefix;       // ".pelorim-", the start of a copy's temporary name
  Ref current_folder;         // ".", which names the target folder itself
  Ref parent_folder;          // "..", which names the folder above it
  Ref nul;                    // "\0", which no file name holds
};

// Each name and text with the characters the module makes it from.
struct JobNameEntry {
  Ref JobNames::*field;
  const char* characters;
};

inline constexpr JobNameEntry kJobNames[] = {
    {&JobNames::import, "__import__"},     {&JobNames::test, "__test__"},
    {&JobNames::altsep, "altsep"},         {&JobNames::argv, "argv"},
    {&JobNames::close, "close"},           {&JobNames::copy, "copy"},
    {&JobNames::endswith, "endswith"},     {&JobNames::exists, "exists"},
    {&JobNames::f, "f"},                   {&JobNames::file_name, "file_name"},
    {&JobNames::file_path, "file_path"},   {&JobNames::format, "format"},
    {&JobNames::from_dir, "from_dir"},     {&JobNames::from_jpg, "from_jpg"},
    {&JobNames::from_names, "from_names"}, {&JobNames::fstat, "fstat"},
    {&JobNames::has_key, "has_key"},       {&JobNames::i, "i"},
    {&JobNames::isfile, "isfile"},         {&JobNames::islink, "islink"},
    {&JobNames::item, "item"},             {&JobNames::items, "items"},
    {&JobNames::join, "join"},             {&JobNames::lexists, "lexists"},
    {&JobNames::line, "line"},             {&JobNames::lines, "lines"},
    {&JobNames::link, "link"},             {&JobNames::listdir, "listdir"},
    {&JobNames::n, "n"},                   {&JobNames::name, "name"},
    {&JobNames::name_dict, "name_dict"},   {&JobNames::num, "num"},
    {&JobNames::open, "open"},             {&JobNames::os, "os"},
    {&JobNames::partition, "partition"},   {&JobNames::path, "path"},
    {&JobNames::r, "r"},                   {&JobNames::range, "range"},
    {&JobNames::read, "read"},             {&JobNames::readlines, "readlines"},
    {&JobNames::rename, "rename"},         {&JobNames::samefile, "samefile"},
    {&JobNames::sep, "sep"},               {&JobNames::shutil, "shutil"},
    {&JobNames::st_mode, "st_mode"},       {&JobNames::st_size, "st_size"},
    {&JobNames::stat, "stat"},             {&JobNames::strip, "strip"},
    {&JobNames::sys, "sys"},               {&JobNames::to_dir, "to_dir"},
    {&JobNames::to_jpg, "to_jpg"},         {&JobNames::unlink, "unlink"},
};

struct JobTextEntry {
  Ref JobTexts::*field;
  std::string_view characters;  // with its length, since one text is a NUL byte
};

inline constexpr JobTextEntry kJobTexts[] = {
    {&JobTexts::arrow, " -> "},
    {&JobTexts::line_end, "\n"},
    {&JobTexts::rename_file, "rename.txt"},
    {&JobTexts::missing_file, "[ERROR] rename file not exists: "},
    {&JobTexts::picture_suffix, ".jpg"},
    {&JobTexts::progress_format, "{}/{} {:30} -> {}"},
    {&JobTexts::not_found_format, "{}/{} {}: not found in rename file."},
    {&JobTexts::not_file_name_format,
     "{}/{} {}: earlier name is not a file name in the target folder: {}"},
    {&JobTexts::not_plain_file_format,
     "{}/{} {}: earlier name in the target folder is not a plain file: {}"},
    {&JobTexts::another_file_format,
     "{}/{} {}: earlier name in the target folder holds another file: {}"},
    {&JobTexts::temporary_prefix, ".pelorim-"},
    {&JobTexts::current_folder, "."},
    {&JobTexts::parent_folder, ".."},
    {&JobTexts::nul, std::string_view("\0", 1)},
};

// What the statements run in: the services' context (the module namespace, the built-ins and
// the shared values), the shared empty string (an earlier name must not be it), the job's
// names and texts, the cached built-ins `open` and `range`, and the statement line, which each
// statement records before it runs so that a failure reports it. Everything is lent by the
// module, which outlives the job.
struct JobContext : Context {
  PyObject* empty_string;
  const JobNames& names;
  const JobTexts& texts;
  PyObject* open;
  PyObject* range;
  int& line;
};

// `container[key]` where both are script variables, looked up in that order.
inline Ref global_item(const JobContext& job, Borrowed container_name, Borrowed key_name) {
  Ref container = load(job, container_name);
  return item(std::move(container), load(job, key_name));
}

// Each half takes its context by value: a copy of its own, which no host call can reach, lets
// the compiler keep what it points to in registers across the statements' host calls.

// Statement lines 1 to 24 and 43: the host modules, the arguments, and the rename file read
// into `name_dict`. False when the rename file does not exist: the missing-file line is printed
// instead, and the job ends there.
bool read_rename_map(JobContext job);

// Statement lines 26 to 40: the pictures of the source folder listed, copied under their
// earlier names and reported.
void restore_pictures(JobContext job);

// A failing statement throws HostError, with its line recorded in `job.line`.
inline void run_restore_job(const JobContext& job) {
  if (read_rename_map(job)) restore_pictures(job);
}

}  // namespace pelorim
