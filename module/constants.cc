/*
 * Fills the two constant structs from tables that pair a field with its text. build_constants
 * walks the names first, then the literals; each entry becomes a byte string, is hashed and goes
 * into its field. A failure stops the walk, and fields of later entries stay as they were.
 */
#include "module/constants.h"

#include "runtime/reference.h"

#include <string_view>

namespace pelorim {

namespace {

// Takes over the new reference of a creating call, whose null result means that the call failed. A
// byte string stores its hash in itself once computed, so one call here is enough. No string
// hashes to -1; that value reports an error.
Ref hashed(PyObject* created) {
  Ref text = require(created);
  if (PyObject_Hash(text.get()) == -1) throw HostError();
  return text;
}

struct NameEntry {
  // A pointer to member: it names a field without an object, so the table can be constexpr and
  // serve the struct passed in later.
  Ref Names::*field;
  const char* text;
};

// A new name needs both a field in the struct and a row here, else its Ref is never filled. The
// text is what lookups use and may differ from the field's name, as with "__import__" for import.
constexpr NameEntry kNames[] = {
    {&Names::import, "__import__"},     {&Names::test, "__test__"},
    {&Names::altsep, "altsep"},         {&Names::argv, "argv"},
    {&Names::close, "close"},           {&Names::copy, "copy"},
    {&Names::endswith, "endswith"},     {&Names::exists, "exists"},
    {&Names::f, "f"},                   {&Names::file_name, "file_name"},
    {&Names::file_path, "file_path"},   {&Names::format, "format"},
    {&Names::from_dir, "from_dir"},     {&Names::from_jpg, "from_jpg"},
    {&Names::from_names, "from_names"}, {&Names::has_key, "has_key"},
    {&Names::i, "i"},                   {&Names::isfile, "isfile"},
    {&Names::islink, "islink"},         {&Names::item, "item"},
    {&Names::items, "items"},           {&Names::join, "join"},
    {&Names::lexists, "lexists"},       {&Names::line, "line"},
    {&Names::lines, "lines"},           {&Names::listdir, "listdir"},
    {&Names::n, "n"},                   {&Names::name, "name"},
    {&Names::name_dict, "name_dict"},   {&Names::num, "num"},
    {&Names::open, "open"},             {&Names::os, "os"},
    {&Names::partition, "partition"},   {&Names::path, "path"},
    {&Names::r, "r"},                   {&Names::range, "range"},
    {&Names::readlines, "readlines"},   {&Names::samefile, "samefile"},
    {&Names::sep, "sep"},               {&Names::shutil, "shutil"},
    {&Names::st_nlink, "st_nlink"},     {&Names::stat, "stat"},
    {&Names::strip, "strip"},           {&Names::sys, "sys"},
    {&Names::to_dir, "to_dir"},         {&Names::to_jpg, "to_jpg"},
};

struct LiteralEntry {
  Ref Literals::*field;
  std::string_view text;  // with its length, since one literal is a NUL byte
};

// A string_view made from a plain literal ends at the first NUL, so "\0" would come out empty; the
// last row therefore gives its length, 1, explicitly.
constexpr LiteralEntry kLiterals[] = {
    {&Literals::arrow, " -> "},
    {&Literals::line_end, "\n"},
    {&Literals::rename_file, "rename.txt"},
    {&Literals::missing_file, "[ERROR] rename file not exists: "},
    {&Literals::picture_suffix, ".jpg"},
    {&Literals::progress_format, "{}/{} {:30} -> {}"},
    {&Literals::not_found_format, "{}/{} {}: not found in rename file."},
    {&Literals::not_file_name_format,
     "{}/{} {}: earlier name is not a file name in the target folder: {}"},
    {&Literals::not_plain_file_format,
     "{}/{} {}: earlier name in the target folder is not a plain file: {}"},
    {&Literals::source_file_format,
     "{}/{} {}: earlier name would replace a file of the source folder: {}"},
    {&Literals::current_folder, "."},
    {&Literals::parent_folder, ".."},
    {&Literals::nul, std::string_view("\0", 1)},
};

}  // namespace

void build_constants(Names& names, Literals& literals) {
  for (const NameEntry& entry : kNames) {
    // Interning yields the one shared object for a text, so a dictionary lookup whose key is that
    // same object matches by pointer, without comparing characters.
    names.*entry.field = hashed(PyString_InternFromString(entry.text));
  }
  for (const LiteralEntry& entry : kLiterals) {
    literals.*entry.field =
        hashed(PyString_FromStringAndSize(entry.text.data(), entry.text.size()));
  }
}

}  // namespace pelorim
